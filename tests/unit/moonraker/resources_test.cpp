#include "moonraker/moonraker_shapes.hpp"

#include "expect_error.hpp"
#include "platform/errors.hpp"
#include "relay/relay_protocol.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>

namespace quorvel::moonraker {
namespace {

using json::parse;
using testing::expect_error;

TEST(TemperatureHistory, KeepsRequestedSeriesTail) {
    auto data = parse(R"({"objectNames": ["extruder", "heater_bed", "probe", "temperature_fan exhaust_fan",
                                          "heater_generic chamber_heater", "fan"], "maxSamples": 3})").as_object();
    auto store = parse(R"({"result": {
        "extruder": {"temperatures": [1, 2, 3, 4, 5], "targets": [0, 0], "powers": [1, 1]},
        "heater_bed": {"temperatures": "x", "targets": [9]},
        "probe": {"temperatures": [1]},
        "temperature_fan exhaust_fan": {"speeds": [1]},
        "heater_generic chamber_heater": [1, 2]}})");
    EXPECT_EQ(json::value(shape_temperature_history(store, data)), parse(R"({"result": {
        "extruder": {"temperatures": [3, 4, 5], "targets": [0, 0]},
        "heater_bed": {"targets": [9]},
        "temperature_fan exhaust_fan": {}}})"));
    EXPECT_EQ(json::value(shape_temperature_history(parse("{}"), data)), parse(R"({"result": {}})"));
    EXPECT_THROW(shape_temperature_history(parse(R"({"result": []})"), data), TypeError);
    // Nothing passes the allow-list: the odd result is never looked at.
    auto refused = parse(R"({"objectNames": ["probe"], "maxSamples": 3})").as_object();
    EXPECT_EQ(json::value(shape_temperature_history(parse(R"({"result": []})"), refused)),
              parse(R"({"result": {}})"));
    EXPECT_THROW(shape_temperature_history(store, parse(R"({"maxSamples": 3})").as_object()), KeyError);
}

TEST(PrintHistory, JobsAndTotals) {
    auto jobs = shape_print_history_jobs(parse(R"({"result": {"count": 3, "jobs": [
        {"job_id": "000001", "filename": "a.gcode", "status": "completed", "metadata": {"size": 1}, "exists": true},
        "text",
        {"job_id": "000002", "auxiliary_data": []},
        {"job_id": "000003"}]}})"), 1);
    EXPECT_EQ(json::value(jobs), parse(R"([{"job_id": "000001", "filename": "a.gcode", "status": "completed",
                                           "exists": true}])"));
    EXPECT_EQ(shape_print_history_jobs(parse(R"({"result": {}})"), 10).size(), 0u);
    expect_error<ValueError>([] { shape_print_history_jobs(parse(R"({"result": {"jobs": {}}})"), 10); },
                             "Invalid Moonraker print history");
    EXPECT_THROW(shape_print_history_jobs(parse(R"({"result": []})"), 10), TypeError);

    EXPECT_EQ(shape_print_history_totals(parse(R"({"result": {"job_totals": {"total_jobs": 2.0, "x": 1,
        "longest_print": 12.5}}})")), parse(R"({"job_totals": {"total_jobs": 2.0, "longest_print": 12.5}})"));
    EXPECT_EQ(shape_print_history_totals(parse(R"({"result": {"job_totals": {}}})")), parse(R"({"job_totals": {}})"));
    for (const char* body : {R"({"result": {"job_totals": []}})", R"({"result": []})", R"({})"}) {
        EXPECT_EQ(shape_print_history_totals(parse(body)), json::value(nullptr)) << body;
    }
}

// An entry the relay limits refuse is skipped and the rest answered, as the
// files resource does; the depth counts from the relay message's top.
TEST(ResourceEntries, EntriesTheRelayCannotCarryAreSkipped) {
    const std::string refused_entries = R"({"job_id": "000002", "filename": "b\udcc3ad.gcode"},
        {"job_id": "000003", "filename": "c.gcode", "filament_used": NaN},
        {"job_id": "000004", "filename": "d.gcode", "print_duration": [[[[[[[[[[[[1]]]]]]]]]]]]},
        {"job_id": "000005", "filename": "e.gcode", "print_duration": [[[[[[[[[[[1]]]]]]]]]]]})";
    auto jobs = shape_print_history_jobs(
        parse(R"({"result": {"jobs": [{"job_id": "000001", "filename": "a.gcode"}, )" + refused_entries + "]}}"), 10);
    std::vector<std::string> ids;
    for (const auto& job : jobs) ids.emplace_back(json::sv(job.at("job_id").as_string()));
    EXPECT_EQ(ids, (std::vector<std::string>{"000001", "000005"}));

    auto queue = shape_job_queue_resource(parse(R"({"result": {"queue_state": "ready", "queued_jobs": [
        {"filename": "a.gcode", "job_id": "J1", "time_added": 1},
        {"filename": "b\udcc3ad.gcode", "job_id": "J2", "time_added": 1},
        {"filename": "nul\u0000.gcode", "job_id": "J3", "time_added": 1},
        {"filename": "c.gcode", "job_id": "J4", "time_added": NaN},
        {"filename": "d.gcode", "job_id": "J5", "time_added": 2}]}})"));
    ids.clear();
    for (const auto& job : queue.at("result").at("queued_jobs").as_array()) ids.emplace_back(json::sv(job.at("job_id").as_string()));
    EXPECT_EQ(ids, (std::vector<std::string>{"J1", "J5"}));
}

std::string raw_jobs(std::size_t count) {
    std::string jobs;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) jobs += ",";
        jobs += R"({"filename": "a.gcode", "job_id": ")" + std::to_string(i) + R"(", "time_added": 1, "time_in_queue": 2})";
    }
    return jobs;
}

TEST(JobQueueResource, FiltersAndPassesState) {
    auto answer = shape_job_queue_resource(parse(R"({"result": {"queue_state": "paused", "queued_jobs": [
        {"filename": "a.gcode", "job_id": "J1", "time_added": 1.5, "time_in_queue": 0.1}, 7]}})"));
    EXPECT_EQ(json::write_relay(answer),
              R"({"result":{"queue_state":"paused","queued_jobs":[{"filename":"a.gcode","job_id":"J1",)"
              R"("time_added":1.5}],"truncated":false}})");
    EXPECT_EQ(shape_job_queue_resource(parse(R"({"result": {}})")).at("result").at("queue_state"), "unknown");
    EXPECT_EQ(shape_job_queue_resource(parse(R"({"result": {"queue_state": 5}})")).at("result").at("queue_state"), 5);
    auto full = shape_job_queue_resource(parse(R"({"result": {"queued_jobs": [)" + raw_jobs(501) + "]}}"));
    EXPECT_EQ(full.at("result").at("queued_jobs").as_array().size(), 500u);
    EXPECT_EQ(full.at("result").at("truncated"), true);
    auto exact = shape_job_queue_resource(parse(R"({"result": {"queued_jobs": [)" + raw_jobs(500) + "]}}"));
    EXPECT_EQ(exact.at("result").at("truncated"), false);
    expect_error<ValueError>([] { shape_job_queue_resource(parse(R"({"result": {"queued_jobs": "x"}})")); },
                             "Invalid Moonraker job queue");
    EXPECT_THROW(shape_job_queue_resource(parse(R"({"result": []})")), TypeError);
}

TEST(Spools, UnwrapsAndCopiesKnownMembers) {
    auto shaped = shape_spools(parse(R"({"result": {"response": [
        {"id": 1, "registered": "2024", "remaining_weight": 750.5, "used_weight": 249.5, "comment": "x",
         "filament": {"name": "PLA Black", "vendor": {"name": "Acme", "id": 3, "extra": 1}, "id": 7,
                      "color_hex": "000000", "material": "PLA", "density": 1.24, "diameter": 1.75, "price": 20}},
        {"id": 2, "filament": null},
        {"id": 3, "filament": {"id": 8}}], "error": null}})"));
    EXPECT_EQ(json::write_relay(shaped),
              R"({"available":true,"spools":[{"id":1,"remaining_weight":750.5,"used_weight":249.5,)"
              R"("filament":{"name":"PLA Black","id":7,"color_hex":"000000","material":"PLA","density":1.24,)"
              R"("diameter":1.75,"vendor":{"name":"Acme","id":3}}},{"id":2},{"id":3,"filament":{"id":8}}]})");
}

TEST(Spools, Shapes) {
    struct Case {
        const char* answer;
        const char* expected_spools;  // null: error below
        const char* error;
    };
    const Case cases[] = {
        {R"({"result": {"response": []}})", "[]", nullptr},
        {R"({"result": {"response": {"response": [{"id": 4}]}}})", R"([{"id": 4}])", nullptr},
        {R"({"result": {"response": {"response": {"response": [{"id": 4}]}}}})", "[]", nullptr},
        {R"({"result": {"5": {"id": 5}, "6": {"id": 6}}})", R"([{"id": 5}, {"id": 6}])", nullptr},
        {R"({"result": [{"id": 0}, {"id": -1}, {"id": 2.0}, {"id": "3"}, {"id": true}, {}, [1], "x", {"id": 9}]})",
         R"([{"id": 9}])", nullptr},
        {R"({"result": {"response": [], "error": "text"}})", "[]", nullptr},
        {R"({"result": {"response": null, "error": {"status_code": 503, "message": "down"}}})", nullptr,
         "Spoolman is unavailable"},
        {R"({"result": {"response": {"error": {}, "response": []}}})", nullptr, "Spoolman is unavailable"},
        {R"({"result": {"response": {"response": {"error": {}}}}})", nullptr, "Spoolman is unavailable"},
        {R"({})", nullptr, "Spoolman returned an invalid response"},
        {R"({"result": null})", nullptr, "Spoolman returned an invalid response"},
        {R"({"result": 5})", nullptr, "Spoolman returned an invalid response"},
        {R"({"result": "spools"})", nullptr, "Spoolman returned an invalid response"},
        {R"({"result": [{"id": 1, "remaining_weight": "750"}, {"id": 2}]})", R"([{"id": 2}])", nullptr},
    };
    for (const auto& c : cases) {
        if (c.expected_spools != nullptr) {
            EXPECT_EQ(json::value(shape_spools(parse(c.answer)).at("spools")), parse(c.expected_spools)) << c.answer;
        } else {
            expect_error<ValueError>([&] { shape_spools(parse(c.answer)); }, c.error);
        }
    }
    EXPECT_THROW(shape_spools(parse("[]")), TypeError);

    // A spool the relay limits refuse is left out; the others are published.
    auto spool = [](int id, json::value name, json::value weight) {
        return json::object{{"id", id}, {"remaining_weight", weight}, {"filament", json::object{{"name", name}}}};
    };
    json::array spools{spool(1, json::value(std::string(257, 'n')), 1.0),
                       spool(2, json::value("b\xED\xB3\x83" "ad"), 1.0),  // a lone surrogate, as read from JSON
                       spool(3, json::value("PLA"), std::nan("")),
                       spool(4, json::value(std::string(256, 'n')), 2.5)};
    json::object result{{"result", spools}};
    EXPECT_EQ(json::value(shape_spools(result).at("spools")), json::value(json::array{spools[3]}));
}

TEST(Spools, LooksAtTheFirst256EntriesOnly) {
    json::array list;
    for (int i = 1; i <= 300; ++i) {
        json::object spool;
        spool["id"] = i % 2 == 0 ? json::value(i) : json::value("skip");
        list.push_back(spool);
    }
    json::object answer;
    answer["result"] = list;
    auto spools = shape_spools(answer).at("spools").as_array();
    EXPECT_EQ(spools.size(), 128u);
    EXPECT_EQ(spools.back().at("id"), 256);
}

json::object subscription(const char* text) { return parse(text).as_object(); }

TEST(RequestedObjects, DefaultSelectionWithoutSubscription) {
    ObjectSet available{"webhooks", "toolhead", "extruder", "extruder1", "heater_bed", "probe", "gcode_macro START",
                        "tmc2209 stepper_x", "led status", "output_pin beeper"};
    EXPECT_EQ(json::write_local(requested_objects(nullptr, available)),
              R"({"extruder": null, "extruder1": null, "heater_bed": null, "led status": null, )"
              R"("output_pin beeper": null, "tmc2209 stepper_x": null, "toolhead": null, "webhooks": null})");
}

TEST(RequestedObjects, MergesSubscriptionSafetyAndExtruders) {
    auto relay = subscription(R"({"profile": "dashboard", "objects": {"heater_bed": ["temperature", "target"]}})");
    EXPECT_EQ(json::write_local(requested_objects(&relay, {"webhooks", "print_stats", "toolhead", "heater_bed",
                                                           "extruder"})),
              R"({"webhooks": ["hostname", "state", "state_message"], )"
              R"("print_stats": ["filename", "message", "print_duration", "state", "total_duration"], )"
              R"("heater_bed": ["target", "temperature"], "toolhead": ["extruder"], "extruder": ["can_extrude"]})");

    auto extruder = subscription(R"({"profile": "monitor", "objects": {"extruder": ["temperature", "can_extrude"]}})");
    auto requested = requested_objects(&extruder, {"extruder", "extruder1", "extruder_stepper belt", "led"});
    EXPECT_EQ(json::write_local(requested), R"({"extruder": ["can_extrude", "temperature"], "extruder1": ["can_extrude"]})");
}

TEST(RequestedObjects, InvalidSubscriptionRequestsSafetyObjects) {
    // The refused subscription adds nothing, not even the order of its objects.
    auto invalid = subscription(R"({"profile": "fast", "objects": {"exclude_object": ["objects"],
                                    "heater_bed": ["temperature"], "toolhead": ["position"]}})");
    ObjectSet available{"webhooks", "toolhead", "heater_bed", "exclude_object"};
    EXPECT_EQ(json::write_local(requested_objects(&invalid, available)),
              R"({"webhooks": ["hostname", "state", "state_message"], "toolhead": ["extruder"], )"
              R"("exclude_object": ["current_object", "excluded_objects", "objects"]})");
}

TEST(RequestedObjects, OversizedUnionFallsBackToSafetyObjects) {
    // 256 objects are valid on their own; with the base and safety objects
    // the union passes the relay limits.
    json::object objects;
    objects["exclude_object"] = json::array{"objects"};
    for (int i = 0; i < 255; ++i) {
        objects["temperature_sensor s" + std::to_string(i)] = json::array{"temperature"};
    }
    json::object relay;
    relay["profile"] = "monitor";
    relay["objects"] = objects;
    ASSERT_TRUE(relay::valid_subscription(relay));
    ASSERT_THROW(relay::merge_subscriptions({json::value(relay), json::value(parse(R"({"profile": "monitor",
        "objects": {"toolhead": ["extruder"]}})"))}), ValueError);
    ObjectSet available{"webhooks", "print_stats", "virtual_sdcard", "display_status", "toolhead",
                        "exclude_object", "extruder", "temperature_sensor s1"};
    EXPECT_EQ(json::write_local(requested_objects(&relay, available)),
              R"({"webhooks": ["hostname", "state", "state_message"], )"
              R"("print_stats": ["filename", "message", "print_duration", "state", "total_duration"], )"
              R"("virtual_sdcard": ["is_active", "progress"], "display_status": ["progress"], )"
              R"("toolhead": ["extruder"], "exclude_object": ["current_object", "excluded_objects", "objects"], )"
              R"("extruder": ["can_extrude"]})");

    // Too many fields on a base object fall back the same way.
    json::array fields;
    for (int i = 0; i < 128; ++i) {
        fields.push_back(json::value("f" + std::to_string(i)));
    }
    json::object wide;
    wide["profile"] = "dashboard";
    wide["objects"] = json::object{{"webhooks", fields}};
    ASSERT_TRUE(relay::valid_subscription(wide));
    EXPECT_EQ(requested_objects(&wide, {"webhooks"}).at("webhooks"), parse(R"(["hostname", "state", "state_message"])"));
}

}  // namespace
}  // namespace quorvel::moonraker
