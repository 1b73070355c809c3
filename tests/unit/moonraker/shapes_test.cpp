#include "moonraker/moonraker_shapes.hpp"

#include "expect_error.hpp"
#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::moonraker {
namespace {

using json::parse;
using testing::expect_error;

TEST(Urls, BaseAndWebSocketUrl) {
    EXPECT_EQ(strip_trailing_slashes("http://127.0.0.1:7125/"), "http://127.0.0.1:7125");
    EXPECT_EQ(strip_trailing_slashes("http://127.0.0.1:7125//"), "http://127.0.0.1:7125");
    EXPECT_EQ(strip_trailing_slashes("http://h/moonraker"), "http://h/moonraker");
    struct Case {
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {"http://127.0.0.1:7125", "ws://127.0.0.1:7125/websocket"},
        {"http://127.0.0.1:7125//", "ws://127.0.0.1:7125/websocket"},
        {"https://printer.local/moonraker/", "wss://printer.local/moonraker/websocket"},
        {"HTTPS://h/moonraker/?q=1#frag", "wss://h/moonraker/websocket"},
        {"http://user:pw@[::1]:7125/a#x", "ws://user:pw@[::1]:7125/a/websocket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(websocket_url(c.base), c.expected) << c.base;
    }
}

TEST(PrinterInfo, KnownStatesPassOthersBecomeDisconnected) {
    struct Case {
        const char* body;
        PrinterInfo expected;
    };
    const Case cases[] = {
        {R"({"result": {"state": "ready", "state_message": "Printer is ready", "hostname": "h"}})",
         {"ready", "Printer is ready"}},
        {R"({"result": {"state": "booting", "state_message": "x"}})", {"disconnected", "x"}},
        {R"({"result": {"state": "error", "state_message": 42}})", {"error", ""}},
        {R"({"result": {"state": null}})", {"disconnected", ""}},
        {R"({"result": {}})", {"disconnected", ""}},
        {R"({})", {"disconnected", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_printer_info(parse(c.body)), c.expected) << c.body;
    }
    EXPECT_THROW(parse_printer_info(parse(R"({"result": []})")), TypeError);
    EXPECT_THROW(parse_printer_info(parse(R"([])")), TypeError);
}

TEST(Objects, NamesOfTheObjectList) {
    EXPECT_EQ(parse_objects(parse(R"({"result": {"objects": ["webhooks", "extruder", "webhooks"]}})")),
              (ObjectSet{"extruder", "webhooks"}));
    EXPECT_EQ(parse_objects(parse(R"({})")), ObjectSet{});
    EXPECT_EQ(parse_objects(parse(R"({"result": {}})")), ObjectSet{});
    EXPECT_THROW(parse_objects(parse(R"({"result": []})")), TypeError);
    EXPECT_THROW(parse_objects(parse(R"({"result": {"objects": "webhooks"}})")), TypeError);
}

TEST(ConfigurationSettings, OnlyAnObjectAtTheEndOfTheWalk) {
    auto settings = parse_configuration_settings(
        parse(R"({"result": {"eventtime": 1.0, "status": {"configfile": {"settings": {"fan": {"pin": "PA0"}}}}}})"));
    ASSERT_TRUE(settings);
    EXPECT_EQ(json::value(*settings), parse(R"({"fan": {"pin": "PA0"}})"));
    for (const char* body : {R"({"result": {"status": {"configfile": {"settings": []}}}})",
                             R"({"result": {"status": {"configfile": "text"}}})", R"({"result": {}})",
                             R"({"result": {"status": []}})"}) {
        EXPECT_EQ(parse_configuration_settings(parse(body)), std::nullopt) << body;
    }
}

TEST(FeatureSupport, HelpCatalogue) {
    auto reply = parse_gcode_help(parse(
        R"({"result": {"EXCLUDE_OBJECT": "Exclude objects", "g28": "  Home  ", "M117": "   ", "PAUSE": 5}})"));
    EXPECT_EQ(reply.commands, (std::set<std::string>{"EXCLUDE_OBJECT", "G28", "M117", "PAUSE"}));
    EXPECT_EQ(reply.help, (GcodeHelp{{"EXCLUDE_OBJECT", "Exclude objects"}, {"G28", "Home"}}));

    std::string long_text = " " + std::string(300, 'a') + " ";
    std::string two_byte;
    for (int i = 0; i < 256; ++i) {
        two_byte += "\xc3\xa9";
    }
    json::object result;
    result["long"] = long_text;
    result["wide"] = two_byte;
    result["later"] = "first";
    result["LATER"] = "second";
    json::object payload;
    payload["result"] = result;
    reply = parse_gcode_help(payload);
    EXPECT_EQ(reply.help["LONG"], std::string(256, 'a'));
    EXPECT_EQ(reply.help["WIDE"], two_byte);
    EXPECT_EQ(reply.help["LATER"], "second");
    EXPECT_TRUE(parse_gcode_help(parse(R"({"result": ["G28"]})")).commands.empty());
}

TEST(FeatureSupport, Flags) {
    auto components = parse_server_components(
        parse(R"({"result": {"components": ["history", 5, null, "spoolman"]}})"));
    EXPECT_EQ(components, (std::set<std::string>{"history", "spoolman"}));
    EXPECT_TRUE(parse_server_components(parse(R"({"result": {"components": "history"}})")).empty());

    auto flags = feature_flags({"exclude_object", "output_pin beeper", "multitool"}, components, {"EXCLUDE_OBJECT"});
    EXPECT_EQ(flags, (FeatureFlags{{"excludeObject", true}, {"printHistory", true}, {"jobQueue", false},
                                   {"toolchanger", true}, {"spoolman", true}, {"lighting", true}}));
    flags = feature_flags({"exclude_object", "led", "multitool_clamp"}, {"job_queue"}, {});
    EXPECT_EQ(flags, (FeatureFlags{{"excludeObject", false}, {"printHistory", false}, {"jobQueue", true},
                                   {"toolchanger", false}, {"spoolman", false}, {"lighting", false}}));
    EXPECT_FALSE(feature_flags({"led status"}, {}, {"EXCLUDE_OBJECT"})["excludeObject"]);
    EXPECT_TRUE(feature_flags({"led status"}, {}, {})["lighting"]);
}

TEST(ConsoleHistory, CountAndFilter) {
    EXPECT_EQ(gcode_history_count(100), 100);
    EXPECT_EQ(gcode_history_count(0), 1);
    EXPECT_EQ(gcode_history_count(-7), 1);
    EXPECT_EQ(gcode_history_count(500), 200);

    auto kept = filter_gcode_history(parse(
        R"({"result": {"gcode_store": [{"message": "ok", "time": 1.5, "type": "response"},
                                       {"message": "   ", "time": 2}, {"message": 7}, "text",
                                       {"message": "  G28  ", "type": "command"}]}})"));
    EXPECT_EQ(json::value(kept), parse(R"([{"message": "ok", "time": 1.5, "type": "response"},
                                           {"message": "  G28  ", "type": "command"}])"));
    EXPECT_EQ(filter_gcode_history(parse(R"({"result": [{"message": "x"}, {"message": ""}]})")).size(), 1u);
    for (const char* body : {R"({"result": {}})", R"({"result": null})", R"({})",
                             R"({"result": {"gcode_store": {"message": "x"}}})"}) {
        EXPECT_TRUE(filter_gcode_history(parse(body)).empty()) << body;
    }
    EXPECT_THROW(filter_gcode_history(parse("[]")), TypeError);
}

json::value files_body(const std::string& entries) { return parse(R"({"result": [)" + entries + "]}"); }

TEST(GcodeFiles, ConvertsSizesAndTimes) {
    struct Case {
        const char* entry;
        const char* expected;  // null: dropped
    };
    const Case cases[] = {
        {R"({"path": "a.gcode", "size": "12", "modified": 5})", R"({"path": "a.gcode", "size": 12, "modified": 5})"},
        {R"({"path": "a.gcode", "size": 12.5, "modified": 17.9})", R"({"path": "a.gcode", "size": 12, "modified": 17})"},
        {R"({"path": "a.gcode", "size": " -5 ", "modified": "17.9"})",
         R"({"path": "a.gcode", "size": 0, "modified": 17})"},
        {R"({"path": "a.gcode", "size": -5, "modified": -3.5})", R"({"path": "a.gcode", "size": 0, "modified": 0})"},
        {R"({"path": "a.gcode"})", R"({"path": "a.gcode", "size": 0, "modified": 0})"},
        {R"({"path": "a.gcode", "size": true, "modified": false})",
         R"({"path": "a.gcode", "size": 1, "modified": 0})"},
        {R"({"path": "a.gcode", "size": "12.5"})", nullptr},
        {R"({"path": "a.gcode", "size": null})", nullptr},
        {R"({"path": "a.gcode", "modified": NaN})", nullptr},
        {R"({"path": "a.gcode", "modified": "inf"})", nullptr},
        {R"({"path": "a.gcode", "modified": [1]})", nullptr},
        {R"({"path": "a.gcode", "size": 1e300})", nullptr},
        {R"({"path": "/etc/passwd", "size": 1})", nullptr},
        {R"({"size": 1})", nullptr},
        {R"("a.gcode")", nullptr},
    };
    for (const auto& c : cases) {
        auto list = shape_gcode_files(files_body(c.entry));
        if (c.expected == nullptr) {
            EXPECT_TRUE(list.files.empty()) << c.entry;
        } else {
            ASSERT_EQ(list.files.size(), 1u) << c.entry;
            EXPECT_EQ(list.files[0], parse(c.expected)) << c.entry;
            // Keys come out in this order on the wire.
            EXPECT_EQ(json::write_relay(list.files[0]).substr(0, 8), "{\"path\":");
        }
        EXPECT_FALSE(list.truncated);
    }
}

TEST(GcodeFiles, NewestFirstThenPathDescending) {
    auto list = shape_gcode_files(files_body(
        R"({"path": "a.gcode", "modified": 10}, {"path": "b.gcode", "modified": 10},
           {"path": "old.gcode", "modified": 1}, {"path": "new.gcode", "modified": 99.9})"));
    std::vector<std::string> order;
    for (const auto& file : list.files) {
        order.emplace_back(file.at("path").as_string());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"new.gcode", "b.gcode", "a.gcode", "old.gcode"}));
}

TEST(GcodeFiles, ShapeErrors) {
    auto empty = shape_gcode_files(parse("{}"));
    EXPECT_TRUE(empty.files.empty());
    EXPECT_FALSE(empty.truncated);
    expect_error<ValueError>([] { shape_gcode_files(parse(R"({"result": {}})")); },
                             "Moonraker returned an invalid file list");
    EXPECT_THROW(shape_gcode_files(parse("[]")), TypeError);
}

std::string many_files(std::size_t count) {
    std::string entries;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) entries += ",";
        entries += R"({"path": "f)" + std::to_string(i) + R"(.gcode", "size": 1, "modified": )" + std::to_string(i) + "}";
    }
    return entries;
}

TEST(GcodeFiles, CountCap) {
    auto list = shape_gcode_files(files_body(many_files(1001)));
    EXPECT_EQ(list.files.size(), 1000u);
    EXPECT_TRUE(list.truncated);
    EXPECT_EQ(list.files.back().at("path"), "f1.gcode");
    list = shape_gcode_files(files_body(many_files(1000)));
    EXPECT_EQ(list.files.size(), 1000u);
    EXPECT_FALSE(list.truncated);
}

std::size_t probe_bytes(const GcodeFileList& list) {
    json::object probe;
    probe["requestId"] = std::string(80, 'x');
    probe["files"] = list.files;
    probe["truncated"] = list.truncated;
    return json::wire_bytes(probe);
}

// 990 entries whose path lengths are spread so that the probe measures
// exactly the bound plus `extra` bytes.
json::value files_at_bound(std::size_t extra) {
    const std::size_t count = 990;
    auto entry_bytes = [](std::size_t path_bytes, std::int64_t modified) {
        json::object entry;
        entry["path"] = std::string(path_bytes, 'p');
        entry["size"] = 1;
        entry["modified"] = modified;
        return json::wire_bytes(entry);
    };
    json::object probe;
    probe["requestId"] = std::string(80, 'x');
    probe["files"] = json::array();
    probe["truncated"] = false;
    std::size_t total = json::wire_bytes(probe) + count - 1;
    std::vector<std::size_t> lengths(count, 1000);
    for (std::size_t i = 0; i < count; ++i) {
        total += entry_bytes(1000, 1000000 + static_cast<std::int64_t>(i));
    }
    std::size_t missing = GCODE_FILES_MAX_WIRE_BYTES + extra - total;
    for (std::size_t i = 0; missing > 0; i = (i + 1) % count) {
        std::size_t step = std::min<std::size_t>(missing, 1024 - lengths[i]);
        lengths[i] += step;
        missing -= step;
    }
    json::array result;
    for (std::size_t i = 0; i < count; ++i) {
        // Unique paths: a numeric prefix in front of the padding.
        std::string path = std::to_string(100000 + i) + std::string(lengths[i] - 6, 'p');
        json::object entry;
        entry["path"] = path;
        entry["size"] = 1;
        entry["modified"] = 1000000 + static_cast<std::int64_t>(i);
        result.push_back(entry);
    }
    json::object body;
    body["result"] = result;
    return body;
}

TEST(GcodeFiles, WireBoundIsExact) {
    auto list = shape_gcode_files(files_at_bound(0));
    EXPECT_EQ(list.files.size(), 990u);
    EXPECT_FALSE(list.truncated);
    EXPECT_EQ(probe_bytes(list), GCODE_FILES_MAX_WIRE_BYTES);

    list = shape_gcode_files(files_at_bound(1));
    ASSERT_EQ(list.files.size(), 989u);
    EXPECT_TRUE(list.truncated);
    EXPECT_LE(probe_bytes(list), GCODE_FILES_MAX_WIRE_BYTES);
    // The oldest entry went.
    EXPECT_EQ(list.files.back().at("modified"), 1000001);
}

TEST(JobQueue, NormalizesJobs) {
    auto job = normalize_job_queue_job(
        parse(R"({"filename": "a.gcode", "job_id": "00007F53343C3F90", "time_added": 1797458315, "x": 1})"));
    ASSERT_TRUE(job);
    EXPECT_EQ(json::write_relay(*job), R"({"jobId":"00007F53343C3F90","filename":"a.gcode","timeAdded":1797458315.0})");
    for (const char* bad : {R"({"filename": "a.gcode", "job_id": "1", "time_added": "5"})",
                            R"({"filename": "a.gcode", "job_id": "1", "time_added": true})",
                            R"({"filename": "a.gcode", "job_id": "1", "time_added": -1})",
                            R"({"filename": "a.gcode", "job_id": "1", "time_added": Infinity})",
                            R"({"filename": "a.gcode", "job_id": "   ", "time_added": 1})",
                            R"({"filename": "../a.gcode", "job_id": "1", "time_added": 1})",
                            R"({"job_id": "1", "time_added": 1})", R"([1])"}) {
        EXPECT_EQ(normalize_job_queue_job(parse(bad)), std::nullopt) << bad;
    }
}

std::string many_jobs(std::size_t valid, std::size_t invalid) {
    std::string jobs;
    for (std::size_t i = 0; i < valid + invalid; ++i) {
        if (i) jobs += ",";
        jobs += i < valid ? R"({"filename": "a.gcode", "job_id": "J)" + std::to_string(i) + R"(", "time_added": 1.5})"
                          : std::string(R"({"filename": "/bad"})");
    }
    return jobs;
}

TEST(JobQueue, Snapshot) {
    auto snapshot = shape_job_queue(parse(R"({"result": {"queued_jobs": [
        {"filename": "bracket_orca.gcode", "job_id": "00007F53343C3F90", "time_added": 1797458315.2862148},
        {"filename": "benchy_cura.gcode", "job_id": "00007F53343C28D0", "time_added": 1797458315.286236}],
        "queue_state": "paused"}})"));
    EXPECT_EQ(json::write_relay(snapshot),
              R"({"queueState":"paused","jobs":[{"jobId":"00007F53343C3F90","filename":"bracket_orca.gcode",)"
              R"("timeAdded":1797458315.2862148},{"jobId":"00007F53343C28D0","filename":"benchy_cura.gcode",)"
              R"("timeAdded":1797458315.286236}],"truncated":false})");
    EXPECT_EQ(json::write_relay(shape_job_queue(parse("{}"))), R"({"queueState":"unknown","jobs":[],"truncated":false})");
    for (const char* state : {R"("Paused")", R"("running")", "3", "[]", "null"}) {
        auto body = std::string(R"({"result": {"queue_state": )") + state + "}}";
        EXPECT_EQ(shape_job_queue(parse(body)).at("queueState"), "unknown") << state;
    }

    auto capped = shape_job_queue(parse(R"({"result": {"queued_jobs": [)" + many_jobs(500, 100) + "]}}"));
    EXPECT_EQ(capped.at("jobs").as_array().size(), 500u);
    EXPECT_EQ(capped.at("truncated"), true);
    auto fewer = shape_job_queue(parse(R"({"result": {"queued_jobs": [)" + many_jobs(450, 50) + "]}}"));
    EXPECT_EQ(fewer.at("jobs").as_array().size(), 450u);
    EXPECT_EQ(fewer.at("truncated"), false);

    expect_error<ValueError>([] { shape_job_queue(parse(R"({"result": []})")); },
                             "Moonraker returned an invalid job queue");
    expect_error<ValueError>([] { shape_job_queue(parse(R"({"result": {"queued_jobs": {}}})")); },
                             "Moonraker returned an invalid job queue");
}

TEST(JobQueue, WireBound) {
    // Quotes double in JSON text: 500 such jobs pass 1 MiB.
    json::array queued;
    for (int i = 0; i < 500; ++i) {
        json::object job;
        job["filename"] = std::string(1024, '"');
        job["job_id"] = std::string(125, '"') + std::to_string(i);
        job["time_added"] = 1.5;
        queued.push_back(job);
    }
    json::object result;
    result["queue_state"] = "ready";
    result["queued_jobs"] = queued;
    json::object body;
    body["result"] = result;
    auto snapshot = shape_job_queue(body);
    auto size = json::wire_bytes(snapshot);
    EXPECT_LE(size, PRINT_DATA_MAX_WIRE_BYTES);
    EXPECT_EQ(snapshot.at("truncated"), true);
    auto count = snapshot.at("jobs").as_array().size();
    EXPECT_LT(count, 500u);
    EXPECT_GT(count, 0u);
    // One more job would not have fitted.
    auto one_more = json::wire_bytes(snapshot.at("jobs").as_array().back()) + 1;
    EXPECT_GT(size + one_more, PRINT_DATA_MAX_WIRE_BYTES);
}

TEST(Subscriptions, DefaultSelection) {
    ObjectSet available{"webhooks", "toolhead", "extruder", "extruder1", "heater_bed", "probe", "gcode_macro START",
                        "tmc2209 stepper_x", "led status", "output_pin beeper", "led", "extruder_stepper belt"};
    EXPECT_EQ(subscription_objects(available),
              (ObjectSet{"extruder", "extruder1", "extruder_stepper belt", "heater_bed", "led status",
                         "output_pin beeper", "tmc2209 stepper_x", "toolhead", "webhooks"}));
    for (const char* name : {"extruder", "extruder1", "extruder12", "extruder01"}) {
        EXPECT_TRUE(is_extruder_object(name)) << name;
    }
    for (const char* name : {"extruder_stepper belt", "extruder 1", "Extruder", "extruder1a"}) {
        EXPECT_FALSE(is_extruder_object(name)) << name;
    }
}

}  // namespace
}  // namespace quorvel::moonraker
