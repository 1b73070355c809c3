#include "relay/relay_state.hpp"

#include "platform/errors.hpp"
#include "relay/relay_protocol.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <random>

namespace quorvel::relay {
namespace {

using test::expect_value_error;
using test::J;
using test::O;
using test::repeat;

constexpr std::int64_t WALL = 1'700'000'000'000;
constexpr double MONO = 1000.0;

std::string text_of(const json::value& v) { return json::write_relay(v); }
std::string_view type_of(const json::object& m) { return json::sv(m.at("type").as_string()); }
std::int64_t sequence_of(const json::object& m) { return m.at("sequence").as_int64(); }
std::string session_of(const json::object& m) { return std::string(json::sv(m.at("stateSessionId").as_string())); }
std::string status_of(const json::object& m) { return text_of(m.at("data").at("status")); }
bool exclude_objects_fit_in(const json::object& status) {
    const auto* fields = status.if_contains("exclude_object");
    return fields == nullptr || detail::exclude_objects_fit(fields->as_object());
}

// Every state message must be sendable as it stands.
void expect_sendable(const json::object& m) {
    json::value v = m;
    EXPECT_TRUE(validate_relay_envelope(v)) << text_of(v).substr(0, 300);
    EXPECT_TRUE(bounded_json(v));
    EXPECT_EQ(m.begin()->key(), "v");
    EXPECT_EQ(m.at("v"), 4);
}

class RelayStateTest : public ::testing::Test {
protected:
    platform::ManualClock clock{WALL, MONO};
    RelayState state{"printer-1", clock.clock()};

    std::vector<json::object> accept(std::string_view status, AcceptOptions options = {}) {
        auto out = state.accept(O(status), options);
        for (const auto& m : out) expect_sendable(m);
        return out;
    }
    bool subscribe(std::string_view profile, std::string_view objects) {
        json::object s{{"profile", profile}, {"objects", J(objects)}};
        EXPECT_TRUE(valid_subscription(s));
        return state.subscribe(s);
    }
    // A dashboard subscription, an initial status, and the snapshot it sends.
    void start_dashboard() {
        subscribe("dashboard", R"({"print_stats":["state","filename"],"extruder":["temperature","target"],
                                   "webhooks":["state"],"fan":["speed"]})");
        auto out = accept(R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby","filename":""},
                              "extruder":{"temperature":20.0,"target":0},"fan":{"speed":0}})",
                          {.initial = true});
        ASSERT_EQ(out.size(), 1u);
    }
};

// ---- Sessions, epochs, subscription, metadata ----------------------------------------------

TEST_F(RelayStateTest, ConstructionDefaults) {
    EXPECT_EQ(state.connection_epoch(), WALL);
    EXPECT_EQ(state.session_id().size(), 36u);
    EXPECT_EQ(state.sequence(), 0);
    EXPECT_TRUE(state.snapshot_pending());
    EXPECT_EQ(state.tokens(), 1048576.0);
    EXPECT_EQ(state.last_refill(), MONO);
    EXPECT_EQ(text_of(state.metadata()), R"({"settings":{},"spools":[]})");
    EXPECT_EQ(text_of(state.subscription()), text_of(merge_subscriptions(std::span<const json::value>{})));
    EXPECT_EQ(text_of(state.state().at("connection")),
              R"({"agent":"online","moonraker":"offline","klippy":"disconnected"})");

    platform::ManualClock zero{0, 0.0};
    EXPECT_EQ(RelayState("p", zero.clock()).connection_epoch(), 1);
}

TEST_F(RelayStateTest, BeginConnection) {
    auto session = state.session_id();
    state.begin_connection();
    EXPECT_EQ(state.connection_epoch(), WALL + 1);  // same millisecond: one more
    state.begin_connection();
    EXPECT_EQ(state.connection_epoch(), WALL + 2);
    EXPECT_NE(state.session_id(), session);
    clock.advance_ms(10);
    state.begin_connection();
    EXPECT_EQ(state.connection_epoch(), WALL + 10);
    state.begin_connection(WALL + 5000);  // the cloud's epoch, ahead of our clock
    session = state.session_id();
    state.begin_connection(WALL + 5000);
    EXPECT_NE(state.session_id(), session);  // a new session even for the same epoch
    state.begin_connection();
    EXPECT_EQ(state.connection_epoch(), WALL + 5001);
    EXPECT_EQ(state.sequence(), 0);
    EXPECT_TRUE(state.snapshot_pending());

    // The cloud may name the largest epoch there is; a local one cannot pass it.
    constexpr auto LARGEST = std::numeric_limits<std::int64_t>::max();
    state.begin_connection(LARGEST);
    session = state.session_id();
    state.begin_connection();
    EXPECT_EQ(state.connection_epoch(), LARGEST);
    EXPECT_NE(state.session_id(), session);
}

TEST_F(RelayStateTest, SubscribeStartsASessionOnlyWhenObjectsChange) {
    EXPECT_TRUE(subscribe("monitor", R"({"fan":["speed","rpm"],"toolhead":["extruder"]})"));
    auto session = state.session_id();
    EXPECT_FALSE(subscribe("dashboard", R"({"toolhead":["extruder"],"fan":["speed","rpm"]})"));
    EXPECT_EQ(state.session_id(), session);
    EXPECT_EQ(state.subscription().at("profile"), "dashboard");
    EXPECT_TRUE(subscribe("dashboard", R"({"toolhead":["extruder"],"fan":["rpm","speed"]})"));
    EXPECT_NE(state.session_id(), session);
    // Stored as given, not merged with the base objects.
    EXPECT_EQ(state.subscription().at("objects").as_object().size(), 2u);
    EXPECT_THROW(state.subscribe(O(R"({"profile":"monitor"})")), KeyError);
}

TEST_F(RelayStateTest, UpdateMetadata) {
    accept(R"({"extruder":{},"heater_bed":{}})", {.initial = true});
    const auto revision = state.metadata_revision();
    auto session = state.session_id();
    state.update_metadata({});
    json::value same_settings = J("{}");
    json::array no_spools;
    state.update_metadata({.settings = &same_settings, .spools = &no_spools});
    EXPECT_EQ(state.metadata_revision(), revision);
    EXPECT_EQ(state.session_id(), session);

    json::value settings = J(R"({"extruder":{"max_temp":300,"pid_kp":1},"gcode_macro X":{"max_temp":1}})");
    state.update_metadata({.settings = &settings});
    EXPECT_EQ(state.metadata_revision(), revision + 1);
    EXPECT_NE(state.session_id(), session);
    EXPECT_EQ(text_of(state.metadata()), R"({"settings":{"extruder":{"max_temp":300}},"spools":[]})");
    json::array spools = J(R"([{"id":1}])").as_array();
    state.update_metadata({.spools = &spools});
    EXPECT_EQ(text_of(state.metadata()), R"({"settings":{"extruder":{"max_temp":300}},"spools":[{"id":1}]})");
    EXPECT_EQ(state.metadata_revision(), revision + 2);
}

TEST_F(RelayStateTest, OnDemandSnapshotChangesNothing) {
    auto first = state.snapshot();
    auto second = state.snapshot();
    expect_sendable(first);
    EXPECT_EQ(sequence_of(first), 0);
    EXPECT_EQ(sequence_of(second), 0);
    EXPECT_NE(first.at("id"), second.at("id"));
    EXPECT_EQ(first.at("observedAt"), 0);  // nothing observed yet
    EXPECT_EQ(first.at("timestamp"), WALL);
    EXPECT_EQ(first.at("replyTo"), nullptr);
    EXPECT_EQ(first.at("printerId"), "printer-1");
    EXPECT_TRUE(state.snapshot_pending());
    EXPECT_EQ(state.bytes_sent().snapshot, 0);
    auto flushed = state.flush({.force = true});
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(type_of(flushed[0]), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(flushed[0]), 1);
    // Keys of the envelope and of snapshot data, in order.
    std::string keys;
    for (const auto& m : flushed[0]) keys += std::string(m.key()) + ",";
    EXPECT_EQ(keys, "v,id,type,printerId,connectionEpoch,stateSessionId,sequence,timestamp,observedAt,replyTo,data,");
    keys.clear();
    for (const auto& m : flushed[0].at("data").as_object()) keys += std::string(m.key()) + ",";
    EXPECT_EQ(keys, "status,availableObjects,allowedObjects,metadata,metadataRevision,moonrakerOnline,");
}

TEST_F(RelayStateTest, EnvelopeSizeLimitIsInclusive) {
    subscribe("monitor", R"({"fan":["t","u"]})");
    auto status_with = [](std::size_t n) {
        return json::object{{"fan", json::object{{"t", json::value(repeat("x", n))}, {"u", 1}}}};
    };
    const std::size_t probe = 1000;
    state.accept(status_with(probe), {.initial = true});
    const auto base = wire_bytes(json::value(state.snapshot())) - probe;
    const std::size_t exact = MAX_MESSAGE_BYTES - base;

    state.accept(status_with(exact), {.initial = true});
    auto snapshot = state.snapshot();
    EXPECT_EQ(wire_bytes(json::value(snapshot)), MAX_MESSAGE_BYTES);
    expect_sendable(snapshot);
    EXPECT_TRUE(state.take_refusals().empty());

    // One byte more: the value that does not fit is left out, and reported;
    // the rest goes out.
    auto out = state.accept(status_with(exact + 1), {.initial = true});
    ASSERT_EQ(out.size(), 1u);
    expect_sendable(out[0]);
    EXPECT_EQ(status_of(out[0]), R"({"fan":{"u":1}})");
    auto refused = state.take_refusals();
    EXPECT_EQ(refused.kept(), (std::vector<RefusedValue>{{"fan", "t", Refusal::left_out}}));
    EXPECT_EQ(status_of(state.snapshot()), R"({"fan":{"u":1}})");
    EXPECT_EQ(state.take_refusals().count(), 1u);
    // The cache keeps the value: a later subscription may carry it alone.
    EXPECT_TRUE(state.status().at("fan").as_object().contains("t"));
}

// ---- Accepting status updates ----------------------------------------------------------------

TEST_F(RelayStateTest, InitialUpdate) {
    const auto session = state.session_id();
    const auto revision = state.metadata_revision();
    std::set<std::string> objects{"webhooks", "extruder", "gcode_macro PAUSE", "fan"};
    json::value settings = J(R"({"extruder":{"max_temp":250,"min_temp":0},"fan":{"max_power":1.0}})");
    clock.advance_ms(123);
    auto out = accept(R"({"webhooks":{"state":"ready","state_message":"ok"},"print_stats":{"state":"printing"}})",
                      {.initial = true, .objects = &objects, .settings = &settings});
    ASSERT_EQ(out.size(), 1u);
    const auto& m = out[0];
    EXPECT_EQ(type_of(m), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(m), 1);
    EXPECT_NE(session_of(m), session);
    EXPECT_EQ(m.at("observedAt"), WALL + 123);
    const auto& data = m.at("data");
    EXPECT_EQ(data.at("metadataRevision"), revision + 1);
    EXPECT_EQ(text_of(data.at("availableObjects")), R"(["extruder","fan","gcode_macro PAUSE","webhooks"])");
    EXPECT_EQ(text_of(data.at("allowedObjects")), R"(["extruder","fan","webhooks"])");
    EXPECT_EQ(text_of(data.at("metadata")),
              R"({"settings":{"extruder":{"max_temp":250,"min_temp":0},"fan":{"max_power":1.0}},"spools":[]})");
    EXPECT_EQ(text_of(data.at("status")),
              R"({"print_stats":{"state":"printing"},"webhooks":{"state":"ready","state_message":"ok"}})");
    EXPECT_EQ(data.at("moonrakerOnline"), true);
    EXPECT_TRUE(state.state().at("online").as_bool());
    EXPECT_EQ(state.bytes_sent().snapshot, static_cast<std::int64_t>(wire_bytes(json::value(m))));

    // Without objects or settings: the update's own names, empty settings.
    std::set<std::string> none;
    out = accept(R"({"fan":{"speed":1}})", {.initial = true, .objects = &none});
    EXPECT_EQ(text_of(out[0].at("data").at("availableObjects")), R"(["fan"])");
    EXPECT_EQ(text_of(out[0].at("data").at("metadata").at("settings")), "{}");
    EXPECT_EQ(out[0].at("data").at("metadataRevision"), revision + 2);
    EXPECT_FALSE(state.moonraker_online());
}

TEST_F(RelayStateTest, OrdinaryUpdatesWaitInPending) {
    start_dashboard();
    const auto session = state.session_id();
    const auto observed = state.observed_at();
    std::set<std::string> objects{"x"};
    json::value settings = J(R"({"extruder":{"max_temp":1}})");
    clock.advance_ms(50);
    auto update = R"({"extruder":{"temperature":21.5,"target":0.0,"power":0.3},"fan":{"speed":0.5},
                      "toolhead":{"position":[1,2,3]}})";
    EXPECT_TRUE(accept(update, {.objects = &objects, .settings = &settings}).empty());
    EXPECT_EQ(text_of(state.pending()), R"({"extruder":{"temperature":21.5},"fan":{"speed":0.5}})");
    EXPECT_EQ(state.session_id(), session);
    EXPECT_EQ(state.sequence(), 1);
    EXPECT_EQ(state.observed_at(), observed);  // only initial and authoritative updates observe
    EXPECT_EQ(text_of(state.metadata().at("settings")), "{}");
    EXPECT_EQ(text_of(state.status().at("toolhead")), R"({"position":[1,2,3]})");  // cached, not relayed
    EXPECT_TRUE(accept(update).empty());
    EXPECT_EQ(text_of(state.pending()), R"({"extruder":{"temperature":21.5},"fan":{"speed":0.5}})");
}

TEST_F(RelayStateTest, ChangesAreFoundByValueEquality) {
    subscribe("monitor", R"({"fan":["speed","on","new"],"extruder":["temperature"]})");
    accept(R"({"fan":{"speed":20,"on":true},"extruder":{}})", {.initial = true});
    EXPECT_TRUE(accept(R"({"fan":{"speed":20.0,"on":1},"extruder":{"temperature":null}})").empty());
    EXPECT_EQ(text_of(state.pending()), R"({"extruder":{"temperature":null}})");
    EXPECT_TRUE(accept(R"({"fan":{"new":null}})").empty());
    EXPECT_EQ(text_of(state.pending()), R"({"extruder":{"temperature":null},"fan":{"new":null}})");
}

// A change waiting for the next delta keeps the value it was recorded with:
// a later value that is equal but written differently is cached, not sent,
// and neither is the cached value of an update whose relayed part is refused.
TEST_F(RelayStateTest, PendingChangesKeepTheValueTheyWereRecordedWith) {
    subscribe("dashboard", R"({"fan":["speed","on","shape","offset"]})");
    accept(R"({"fan":{"speed":20,"on":true,"shape":{"a":1,"b":2},"offset":0.0}})", {.initial = true});
    EXPECT_TRUE(accept(R"({"fan":{"speed":21,"on":false,"shape":{"a":1,"b":3},"offset":1.0}})").empty());
    EXPECT_TRUE(accept(R"({"fan":{"speed":21.0,"on":0,"shape":{"b":3,"a":1.0},"offset":1}})").empty());
    const auto recorded = R"({"fan":{"speed":21,"on":false,"shape":{"a":1,"b":3},"offset":1.0}})";
    EXPECT_EQ(text_of(state.pending()), recorded);
    EXPECT_EQ(text_of(state.status()), R"({"fan":{"speed":21.0,"on":0,"shape":{"b":3,"a":1.0},"offset":1}})");
    // A later change of one of them is sent as it came.
    EXPECT_TRUE(accept(R"({"fan":{"offset":-0.0}})").empty());
    EXPECT_TRUE(accept(R"({"fan":{"offset":0.0}})").empty());
    EXPECT_EQ(text_of(state.pending()), R"({"fan":{"speed":21,"on":false,"shape":{"a":1,"b":3},"offset":-0.0}})");

    // Refused for its relayed part (a NaN), the authoritative update is still
    // cached; the changes waiting keep their values.
    json::object refused = O(R"({"fan":{"speed":22,"on":true,"shape":{},"offset":5}})");
    refused["fan"].as_object()["extra"] = 1;
    EXPECT_TRUE(accept(R"({"fan":{"extra":0}})").empty());
    refused["fan"].as_object()["on"] = std::nan("");
    expect_value_error([&] { state.accept(refused, {.authoritative = true}); }, "Moonraker status exceeds relay limits");
    EXPECT_EQ(state.status().at("fan").at("speed"), 22);
    EXPECT_EQ(text_of(state.pending()), R"({"fan":{"speed":21,"on":false,"shape":{"a":1,"b":3},"offset":-0.0}})");
    clock.advance_ms(1000);
    auto out = state.flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(status_of(out[0]), R"({"fan":{"speed":21,"on":false,"shape":{"a":1,"b":3},"offset":-0.0}})");
}

TEST_F(RelayStateTest, CriticalChangeSendsPendingFirst) {
    start_dashboard();
    accept(R"({"extruder":{"temperature":25.0}})");
    const auto ordinary_before = state.bytes_sent().ordinary;
    auto out = accept(R"({"print_stats":{"state":"printing"},"fan":{"speed":1}})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(type_of(out[0]), "printer.state.delta");
    EXPECT_EQ(type_of(out[1]), "printer.state.delta");
    EXPECT_EQ(status_of(out[0]), R"({"extruder":{"temperature":25.0}})");
    EXPECT_EQ(status_of(out[1]), R"({"print_stats":{"state":"printing"},"fan":{"speed":1}})");
    EXPECT_EQ(sequence_of(out[0]), 2);
    EXPECT_EQ(sequence_of(out[1]), 3);
    EXPECT_EQ(state.bytes_sent().ordinary - ordinary_before,
              static_cast<std::int64_t>(wire_bytes(json::value(out[0]))));
    EXPECT_EQ(state.bytes_sent().critical, static_cast<std::int64_t>(wire_bytes(json::value(out[1]))));
    EXPECT_TRUE(state.pending().empty());

    // Nothing pending: an empty delta goes first.
    out = accept(R"({"virtual_sdcard":{"is_active":true}})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(status_of(out[0]), "{}");
    EXPECT_EQ(status_of(out[1]), "{}");  // virtual_sdcard is not subscribed here

    // Unchanged critical values, or none at all: not critical.
    EXPECT_TRUE(accept(R"({"print_stats":{"state":"printing","filename":""},"webhooks":{"state":"ready"}})").empty());
    EXPECT_TRUE(accept(R"({"extruder":{"target":200}})").empty());
}

TEST_F(RelayStateTest, CriticalFieldsCountWhetherOrNotSubscribed) {
    subscribe("monitor", R"({"fan":["speed"]})");
    accept(R"({"print_stats":{"state":"standby"},"fan":{"speed":0}})", {.initial = true});
    auto out = accept(R"({"print_stats":{"state":"printing"}})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(status_of(out[1]), "{}");
    // A critical field the cache lacks counts unless it arrives as null.
    EXPECT_TRUE(accept(R"({"virtual_sdcard":{"is_active":null}})").empty());
    EXPECT_EQ(accept(R"({"webhooks":{"state":"ready"}})").size(), 2u);
}

TEST_F(RelayStateTest, InitialUpdateWithCriticalChangeSendsOneSnapshot) {
    start_dashboard();
    accept(R"({"fan":{"speed":0.2}})");
    auto out = accept(R"({"print_stats":{"state":"printing"},"webhooks":{"state":"ready"}})", {.initial = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(type_of(out[0]), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(out[0]), 1);
    EXPECT_EQ(status_of(out[0]), R"({"print_stats":{"state":"printing"},"webhooks":{"state":"ready"}})");
}

TEST_F(RelayStateTest, AuthoritativeUpdates) {
    start_dashboard();
    auto session = state.session_id();
    // Carries every cached field (null counts as carried), plus more: no message.
    clock.advance_ms(2000);
    auto complete = R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby","filename":""},
                        "extruder":{"temperature":20.0,"target":null},"fan":{"speed":0,"rpm":5},"toolhead":{}})";
    EXPECT_TRUE(accept(complete, {.authoritative = true}).empty());
    EXPECT_EQ(state.session_id(), session);
    EXPECT_EQ(state.observed_at(), WALL + 2000);
    EXPECT_EQ(text_of(state.status()), text_of(J(complete)));
    EXPECT_TRUE(state.moonraker_online());

    // Lacks one cached field: a snapshot in a new session.
    auto lacking = R"({"webhooks":{"state":"ready"},"print_stats":{"state":"standby","filename":""},
                       "extruder":{"temperature":20.0},"fan":{"speed":0,"rpm":5},"toolhead":{}})";
    auto out = accept(lacking, {.authoritative = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(type_of(out[0]), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(out[0]), 1);
    EXPECT_NE(session_of(out[0]), session);
    EXPECT_EQ(text_of(state.status()), text_of(J(lacking)));

    // Critical and lacking an object: the old session's delta, then a new snapshot.
    session = state.session_id();
    out = accept(R"({"webhooks":{"state":"shutdown"}})", {.authoritative = true});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(type_of(out[0]), "printer.state.delta");
    EXPECT_EQ(session_of(out[0]), session);
    EXPECT_EQ(type_of(out[1]), "printer.state.snapshot");
    EXPECT_NE(session_of(out[1]), session);
    EXPECT_EQ(sequence_of(out[1]), 1);

    // Moonraker counts as online while Klippy's state is truthy.
    accept(R"({"print_stats":{}})", {.authoritative = true});
    EXPECT_FALSE(state.moonraker_online());
    accept(R"({"webhooks":{"state":""}})", {.authoritative = true});
    EXPECT_FALSE(state.moonraker_online());
}

TEST_F(RelayStateTest, OversizedMergeLeavesOutTheLargestValues) {
    subscribe("monitor", R"({"fan":["e","f"]})");
    auto big = [](char c) { return json::value(repeat(std::string(1, c), MAX_MESSAGE_BYTES - 10)); };
    state.accept(json::object{{"fan", json::object{{"a", big('a')}, {"b", big('b')}, {"c", big('c')}}}},
                 {.initial = true});
    state.accept(O(R"({"webhooks":{"state":"ready"}})"));  // critical: sent at once
    state.accept(O(R"({"fan":{"e":1}})"));
    const auto session = state.session_id();
    const auto sequence = state.sequence();
    (void)state.take_refusals();
    // The cache has no room for "d": it is left out, the rest of the update is taken.
    EXPECT_TRUE(state.accept(json::object{{"fan", json::object{{"d", big('d')}, {"f", 2}}}}).empty());
    EXPECT_FALSE(state.status().at("fan").as_object().contains("d"));
    EXPECT_EQ(state.status().at("fan").at("f"), 2);
    EXPECT_EQ(text_of(state.pending()), R"({"fan":{"e":1,"f":2}})");
    EXPECT_EQ(state.take_refusals().kept(), (std::vector<RefusedValue>{{"fan", "d", Refusal::left_out}}));
    EXPECT_EQ(state.session_id(), session);
    EXPECT_EQ(state.sequence(), sequence);
    EXPECT_TRUE(state.moonraker_online());
    // Replacing a big value by another of the same size still fits.
    EXPECT_NO_THROW(state.accept(json::object{{"fan", json::object{{"c", big('d')}}}}));
    EXPECT_TRUE(state.take_refusals().empty());
}

TEST_F(RelayStateTest, CacheLimitIsExact) {
    subscribe("monitor", R"({"fan":["speed"]})");
    auto big = [](std::size_t n) { return json::value(repeat("x", n)); };
    json::object initial{{"fan", json::object{{"a", big(MAX_MESSAGE_BYTES - 10)},
                                               {"b", big(MAX_MESSAGE_BYTES - 10)},
                                               {"c", big(MAX_MESSAGE_BYTES - 10)}}}};
    state.accept(initial, {.initial = true});
    // Adding "d":"<n>" to the fan object adds n + 7 bytes.
    const std::size_t n = MAX_CACHE_BYTES - wire_bytes(json::value(state.status())) - 7;
    ASSERT_LE(n, MAX_MESSAGE_BYTES);
    state.accept(json::object{{"fan", json::object{{"d", big(n + 1)}}}});
    EXPECT_FALSE(state.status().at("fan").as_object().contains("d"));
    EXPECT_EQ(state.take_refusals().count(), 1u);
    state.accept(json::object{{"fan", json::object{{"d", big(n)}}}});
    EXPECT_EQ(wire_bytes(json::value(state.status())), MAX_CACHE_BYTES);
    EXPECT_TRUE(state.take_refusals().empty());
    // At the limit, a value of the same size still replaces another.
    state.accept(json::object{{"fan", json::object{{"a", json::value(repeat("y", MAX_MESSAGE_BYTES - 10))}}}});
    EXPECT_EQ(state.status().at("fan").at("a").as_string()[0], 'y');
    // A new field has no room left.
    state.accept(O(R"({"fan":{"e":1}})"));
    EXPECT_FALSE(state.status().at("fan").as_object().contains("e"));
    EXPECT_EQ(state.take_refusals().kept(), (std::vector<RefusedValue>{{"fan", "e", Refusal::left_out}}));
}

// An authoritative update takes the cache without a merge; the subscribed
// part it adds to the pending changes is still held to the cache limit, and
// exactly at the limit it passes.
TEST_F(RelayStateTest, SubscribedPartOfAnUpdateIsHeldToTheCacheLimitExactly) {
    subscribe("monitor", R"({"fan":["a","b","c","d","e"]})");
    accept("{}", {.initial = true});
    EXPECT_TRUE(state.accept(test::status_of_size(MAX_CACHE_BYTES), {.authoritative = true}).empty());
    EXPECT_EQ(wire_bytes(json::value(state.pending())), MAX_CACHE_BYTES);

    state.new_session();
    const auto session = state.session_id();
    expect_value_error([&] { state.accept(test::status_of_size(MAX_CACHE_BYTES + 1), {.authoritative = true}); },
                       "Moonraker status exceeds relay limits");
    EXPECT_TRUE(state.pending().empty());
    EXPECT_EQ(state.session_id(), session);
}

// An object name the relay cannot write (a lone surrogate, as Moonraker
// writes a section name it could not decode) names no allowed object: no
// subscription holds it and no filter keeps it.
TEST_F(RelayStateTest, ObjectNameTheRelayCannotWriteIsNotAllowed) {
    const std::string name = "led \xed\xa0\x80";  // a lone surrogate, as the JSON reader keeps it
    EXPECT_FALSE(allowed_object(name));
    EXPECT_FALSE(valid_subscription(json::object{{"profile", "monitor"}, {"objects", json::object{{name, json::array{"value"}}}}}));
    json::object update{{name, json::object{{"value", 1}}}, {"led x", json::object{{"value", 2}}}};
    EXPECT_EQ(text_of(filter_status(update, O(R"({"led x":["value"]})"))), R"({"led x":{"value":2}})");
    // Nor do the settings of the metadata, where its section is skipped.
    const std::set<std::string> objects{name, "led x"};
    const json::value settings = json::object{{name, json::object{{"max_temp", 300}}}, {"led x", json::object{}}};
    auto out = accept(R"({"webhooks":{"state":"ready"}})", {.initial = true, .objects = &objects, .settings = &settings});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text_of(out[0].at("data").at("metadata")), R"({"settings":{"led x":{}},"spools":[]})");
    EXPECT_EQ(text_of(out[0].at("data").at("availableObjects")), R"(["led x"])");
}

TEST_F(RelayStateTest, StatusEntriesMustBeFieldMaps) {
    start_dashboard();
    const auto cache = text_of(state.status());
    EXPECT_THROW(state.accept(O(R"({"fan":{"speed":1},"extruder":3})")), TypeError);
    EXPECT_EQ(text_of(state.status()), cache);
}

TEST_F(RelayStateTest, TooDeepValuesNeverEnterTheCache) {
    start_dashboard();
    const auto cache = text_of(state.status());
    // Unsubscribed or not, a value that could not be sent inside a state
    // message is refused before the cache takes it.
    for (const char* object : {"fan", "toolhead"}) {
        json::object update{{object, json::object{{"speed", test::nested_arrays(13, 1)}}}};
        expect_value_error([&] { state.accept(update); }, "Moonraker state cache exceeds relay limits");
        EXPECT_EQ(text_of(state.status()), cache);
    }
    EXPECT_TRUE(accept(R"({"toolhead":{"speed":[[[[[[[[[[[[1]]]]]]]]]]]]}})").empty());
}

// The cache and the pending changes must be what the plain operations build:
// the cache merged with merge_status, the pending changes the subscribed
// fields of filter_status that differ from the cache before the update.
TEST_F(RelayStateTest, CacheAndPendingFollowTheMergeRules) {
    subscribe("dashboard", R"({"extruder":["temperature","target"],"fan":["speed"],"toolhead":["position","speed"],
                               "heater_generic \u00e9t\u00e9":["temperature","speed"]})");
    json::object cache = O(R"({"extruder":{"temperature":20}})");
    accept(text_of(cache), {.initial = true});
    json::object pending;
    std::mt19937 rng(7);
    const std::vector<std::string> objects = {"extruder", "fan", "toolhead", "heater_generic \xc3\xa9t\xc3\xa9",
                                              "gcode_move"};
    const std::vector<std::string> fields = {"temperature", "target", "speed", "position", "x\"y", "\xc3\xa9"};
    for (int round = 0; round < 400; ++round) {
        json::object update;
        int n = static_cast<int>(rng() % 3) + 1;
        for (int i = 0; i < n; ++i) {
            json::object f;
            int m = static_cast<int>(rng() % 3) + 1;
            for (int j = 0; j < m; ++j) {
                json::value v;
                switch (rng() % 6) {
                case 0: v = static_cast<double>(rng() % 8) / 4.0; break;
                case 1: v = static_cast<std::int64_t>(rng() % 3); break;
                case 2: v = json::value(repeat("\xe2\x82\xac", rng() % 3)); break;
                case 3: v = json::array{1, json::object{{"k", "v\n"}}}; break;
                case 4: v = rng() % 2 == 0; break;
                default: v = nullptr;
                }
                f[fields[rng() % fields.size()]] = v;
            }
            update[objects[rng() % objects.size()]] = std::move(f);
        }
        json::object delta;
        for (const auto& member : filter_status(update, state.subscription().at("objects").as_object())) {
            const auto* before = cache.if_contains(member.key());
            json::object kept;
            for (const auto& field : member.value().as_object()) {
                const json::value* old = before ? before->as_object().if_contains(field.key()) : nullptr;
                if (!old || !json::equal(field.value(), *old)) kept.emplace(field.key(), field.value());
            }
            if (!kept.empty()) delta.emplace(member.key(), std::move(kept));
        }
        cache = merge_status(cache, update);
        pending = merge_status(pending, delta);
        EXPECT_TRUE(state.accept(update).empty());
        ASSERT_EQ(text_of(state.status()), text_of(cache)) << round;
        ASSERT_EQ(text_of(state.pending()), text_of(pending)) << round;
        if (round % 7 == 0) {
            auto out = state.flush({.now = MONO + round});
            if (!out.empty()) {
                EXPECT_EQ(status_of(out[0]), text_of(pending));
                pending = json::object();
            }
        }
    }
}

TEST_F(RelayStateTest, SaveVariablesAreCutToToolOffsets) {
    subscribe("monitor", R"({"save_variables":["variables"],"fan":["speed"]})");
    auto out = accept(R"({"save_variables":{"variables":{"t0_offset_x":0.1,"filament":"PLA"}},"fan":{"speed":0}})",
                      {.initial = true});
    EXPECT_EQ(status_of(out[0]), R"({"save_variables":{"variables":{"t0_offset_x":0.1}},"fan":{"speed":0}})");
    accept(R"({"fan":{"speed":1},"save_variables":{"variables":{"t0_offset_x":0.2,"t1_offset_y":1}}})");
    EXPECT_EQ(text_of(state.pending()),
              R"({"save_variables":{"variables":{"t0_offset_x":0.2,"t1_offset_y":1}},"fan":{"speed":1}})");
}

// ---- Flush and byte budget ----------------------------------------------------------------------

TEST_F(RelayStateTest, IntervalGate) {
    start_dashboard();  // the snapshot went out at MONO
    EXPECT_TRUE(state.flush({.now = MONO + 0.999}).empty());
    EXPECT_TRUE(state.flush({.critical = true, .now = MONO + 0.5}).empty());
    auto out = state.flush({.now = MONO + 1.0});  // equal to the interval: due
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(type_of(out[0]), "printer.state.delta");
    EXPECT_EQ(status_of(out[0]), "{}");
    EXPECT_EQ(sequence_of(out[0]), 2);
    expect_sendable(out[0]);
    out = state.flush({.force = true, .now = MONO + 1.1});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(sequence_of(out[0]), 3);

    // "monitor": ten seconds.
    subscribe("monitor", R"({"print_stats":["state","filename"],"extruder":["temperature","target"],
                             "webhooks":["state"],"fan":["speed"]})");
    EXPECT_TRUE(state.flush({.now = MONO + 11.0}).empty());
    EXPECT_EQ(state.flush({.now = MONO + 12.0}).size(), 1u);
}

TEST_F(RelayStateTest, TwoForcedFlushesInARow) {
    auto first = state.flush({.force = true});
    auto second = state.flush({.force = true});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(type_of(first[0]), "printer.state.snapshot");
    EXPECT_EQ(type_of(second[0]), "printer.state.delta");
    EXPECT_EQ(status_of(second[0]), "{}");
    EXPECT_EQ(sequence_of(second[0]), sequence_of(first[0]) + 1);
}

TEST_F(RelayStateTest, BudgetBoundaries) {
    start_dashboard();
    auto pending_text = [&](std::size_t n) {
        return json::object{{"fan", json::object{{"speed", json::value(repeat("y", n))}}}};
    };
    // Two large forced deltas empty the budget (never below 0).
    const double t0 = MONO + 10.0;
    for (char c : {'a', 'b'}) {
        state.accept(json::object{{"fan", json::object{{"speed", json::value(repeat(std::string(1, c), 700000))}}}});
        auto out = state.flush({.force = true, .now = t0});
        ASSERT_EQ(out.size(), 1u);
    }
    EXPECT_EQ(state.tokens(), 0.0);

    // One second of "dashboard" refills 8192 bytes. Data of n bytes are
    // estimated at n + 512: 7680 bytes of data go, 7681 wait.
    // Data is {"status":<pending>}: 11 bytes around the pending changes.
    const std::size_t frame = wire_bytes(json::value(pending_text(0))) + 11;
    state.accept(pending_text(7681 - frame));
    EXPECT_TRUE(state.flush({.now = t0 + 1.0}).empty());
    EXPECT_EQ(state.tokens(), 8192.0);
    EXPECT_EQ(state.last_refill(), t0 + 1.0);
    state.accept(pending_text(7680 - frame));
    auto out = state.flush({.now = t0 + 1.0});
    ASSERT_EQ(out.size(), 1u);
    const auto measured = static_cast<double>(wire_bytes(json::value(out[0])));
    EXPECT_EQ(state.tokens(), std::max(0.0, 8192.0 - measured));

    // Time that runs backwards adds nothing and moves the refill time back.
    const double tokens = state.tokens();
    EXPECT_TRUE(state.flush({.now = t0}).empty());
    EXPECT_EQ(state.tokens(), tokens);
    EXPECT_EQ(state.last_refill(), t0);
}

TEST_F(RelayStateTest, CriticalAndSnapshotTrafficIsFree) {
    start_dashboard();
    const double tokens = state.tokens();
    const auto critical_before = state.bytes_sent().critical;
    auto out = accept(R"({"print_stats":{"filename":"a.gcode"}})");
    ASSERT_EQ(out.size(), 2u);
    // The empty delta ahead is ordinary; the change itself is critical.
    EXPECT_EQ(state.tokens(), tokens - static_cast<double>(wire_bytes(json::value(out[0]))));
    EXPECT_EQ(state.bytes_sent().critical - critical_before,
              static_cast<std::int64_t>(wire_bytes(json::value(out[1]))));
    state.new_session();
    const double before_snapshot = state.tokens();
    const auto snapshot_before = state.bytes_sent().snapshot;
    out = state.flush({.force = true, .now = state.last_refill()});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(state.tokens(), before_snapshot);
    EXPECT_EQ(state.bytes_sent().snapshot - snapshot_before,
              static_cast<std::int64_t>(wire_bytes(json::value(out[0]))));
}

TEST_F(RelayStateTest, DeltaTooLargeForOneMessageLeavesOutItsLargestChanges) {
    start_dashboard();
    subscribe("dashboard", R"({"fan":["a","b","c"],"extruder":["temperature","target"]})");
    state.flush({.force = true});  // the new session's snapshot
    (void)state.take_refusals();
    const auto half = [](char c, std::size_t n) { return json::value(repeat(std::string(1, c), n)); };
    state.accept(json::object{{"fan", json::object{{"a", half('a', 600000)}, {"b", half('b', 600001)}, {"c", 3}}},
                              {"extruder", json::object{{"temperature", 21.5}}}});
    // Beyond the budget's cap together: a plain flush sends what fits and
    // forgets the largest change, rather than holding every change for ever.
    auto out = state.flush({.now = MONO + 100000.0});
    ASSERT_EQ(out.size(), 1u);
    expect_sendable(out[0]);
    const auto& delta = out[0].at("data").at("status").as_object();
    EXPECT_EQ(delta.at("fan").at("a").as_string().size(), 600000u);
    EXPECT_FALSE(delta.at("fan").as_object().contains("b"));
    EXPECT_EQ(delta.at("fan").at("c"), 3);
    EXPECT_EQ(delta.at("extruder").at("temperature"), 21.5);
    EXPECT_EQ(state.take_refusals().kept(), (std::vector<RefusedValue>{{"fan", "b", Refusal::left_out}}));
    EXPECT_TRUE(state.pending().empty());

    // A change no message can carry goes out in no delta; the others go on.
    state.accept(json::object{{"fan", json::object{{"a", half('c', MAX_MESSAGE_BYTES)}, {"c", 4}}}});
    out = state.flush({.force = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(status_of(out[0]), R"({"fan":{"c":4}})");
    EXPECT_EQ(state.take_refusals().count(), 1u);

    // A forced delta fills its envelope up to the limit exactly.
    state.accept(json::object{{"fan", json::object{{"a", half('p', 1000)}}}});
    out = state.flush({.force = true});
    const std::size_t base = wire_bytes(json::value(out[0])) - 1000;
    state.accept(json::object{{"fan", json::object{{"a", half('q', MAX_MESSAGE_BYTES - base)}}}});
    out = state.flush({.force = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(wire_bytes(json::value(out[0])), MAX_MESSAGE_BYTES);
    EXPECT_TRUE(state.take_refusals().empty());
}

// ---- Offline markings ----------------------------------------------------------------------------

TEST_F(RelayStateTest, MarkOffline) {
    start_dashboard();
    json::array spools = J(R"([{"id":1}])").as_array();
    state.update_metadata({.spools = &spools});
    const auto revision = state.metadata_revision();
    clock.advance_ms(500);
    auto first = state.mark_offline();
    expect_sendable(first);
    EXPECT_EQ(type_of(first), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(first), 1);
    EXPECT_EQ(text_of(first.at("data")),
              R"({"status":{},"availableObjects":[],"allowedObjects":[],"metadata":{"settings":{},"spools":[]},)"
              R"("metadataRevision":)" + std::to_string(revision + 1) + R"(,"moonrakerOnline":false})");
    EXPECT_EQ(first.at("observedAt"), WALL + 500);
    EXPECT_FALSE(state.state().at("online").as_bool());

    auto second = state.mark_offline();
    EXPECT_EQ(sequence_of(second), 1);
    EXPECT_NE(session_of(second), session_of(first));
    EXPECT_EQ(second.at("data").at("metadataRevision"), revision + 2);
    EXPECT_EQ(state.subscription().at("profile"), "dashboard");
}

TEST_F(RelayStateTest, MarkKlippyUnavailable) {
    start_dashboard();
    const auto session = state.session_id();
    const auto revision = state.metadata_revision();
    const std::string message = repeat("\xc3\xa9", 5000);
    auto m = state.mark_klippy_unavailable("error", message);
    expect_sendable(m);
    EXPECT_EQ(type_of(m), "printer.state.snapshot");
    EXPECT_EQ(sequence_of(m), 1);
    EXPECT_NE(session_of(m), session);
    EXPECT_EQ(m.at("data").at("metadataRevision"), revision + 1);
    EXPECT_EQ(text_of(m.at("data").at("availableObjects")), R"(["webhooks"])");
    EXPECT_EQ(status_of(m), R"({"webhooks":{"state":"error"}})");  // state_message is not subscribed
    EXPECT_EQ(json::sv(state.status().at("webhooks").at("state_message").as_string()), repeat("\xc3\xa9", 4096));
    EXPECT_TRUE(state.moonraker_online());
    EXPECT_EQ(text_of(state.state().at("connection")),
              R"({"agent":"online","moonraker":"online","klippy":"error"})");

    subscribe("monitor", R"({"fan":["speed"]})");
    m = state.mark_klippy_unavailable("shutdown");
    EXPECT_EQ(status_of(m), "{}");
    EXPECT_EQ(text_of(m.at("data").at("availableObjects")), R"(["webhooks"])");
    EXPECT_EQ(m.at("data").at("moonrakerOnline"), true);
}

// ---- Printers beyond the relay's object limits -------------------------------------------------

TEST_F(RelayStateTest, ManyObjectsStillGiveAValidSnapshot) {
    std::set<std::string> objects;
    for (int i = 0; i < 200; ++i) objects.insert("gcode_macro M" + std::to_string(1000 + i));
    for (int i = 0; i < 100; ++i) objects.insert("temperature_sensor t" + std::to_string(100 + i));
    objects.insert("webhooks");
    objects.insert("led " + repeat("x", 200));            // over 128 characters: left out
    objects.insert("gcode_macro " + repeat("y", 200));     // likewise
    auto out = accept(R"({"webhooks":{"state":"ready"}})", {.initial = true, .objects = &objects});
    ASSERT_EQ(out.size(), 1u);
    const auto& available = out[0].at("data").at("availableObjects").as_array();
    const auto& allowed = out[0].at("data").at("allowedObjects").as_array();
    ASSERT_EQ(available.size(), 256u);
    ASSERT_EQ(allowed.size(), 101u);
    // The allowed names first, in code-point order, then the rest.
    for (std::size_t i = 0; i < allowed.size(); ++i) EXPECT_EQ(available[i], allowed[i]);
    EXPECT_EQ(allowed[0], "temperature_sensor t100");
    EXPECT_EQ(allowed[100], "webhooks");
    EXPECT_EQ(available[101], "gcode_macro M1000");
    EXPECT_EQ(available[255], "gcode_macro M1154");

    // More than 256 allowed names: the first 256 of them, in both lists.
    std::set<std::string> allowed_only{"gcode_macro A"};
    for (int i = 0; i < 300; ++i) allowed_only.insert("temperature_sensor t" + std::to_string(100 + i));
    out = accept(R"({"webhooks":{"state":"ready"}})", {.initial = true, .objects = &allowed_only});
    const auto& first = out[0].at("data").at("availableObjects").as_array();
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(text_of(out[0].at("data").at("allowedObjects")), text_of(first));
    EXPECT_EQ(first[255], "temperature_sensor t355");

    // Up to 256 usable names: all of them, in code-point order.
    std::set<std::string> few{"webhooks", "gcode_macro A", "extruder", "led " + repeat("x", 200), ""};
    out = accept(R"({"webhooks":{"state":"ready"}})", {.initial = true, .objects = &few});
    EXPECT_EQ(text_of(out[0].at("data").at("availableObjects")), R"(["extruder","gcode_macro A","webhooks"])");

    // A name holding an escaped lone surrogate, as the JSON reader keeps it,
    // cannot be written on the relay: it is left out of both lists.
    const std::string surrogate = json::sv(J(R"("\ud800")").as_string()).data();
    std::set<std::string> odd{"webhooks", "gcode_macro X" + surrogate, "led a" + surrogate, "extruder"};
    out = accept(R"({"webhooks":{"state":"ready"}})", {.initial = true, .objects = &odd});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text_of(out[0].at("data").at("availableObjects")), R"(["extruder","webhooks"])");
    EXPECT_EQ(text_of(out[0].at("data").at("allowedObjects")), R"(["extruder","webhooks"])");
    expect_sendable(state.snapshot());
}

// exclude_object as a print with many parts reports it: more objects than a
// state message may carry, and round parts with long outlines.
json::object exclude_status(int objects, int polygon_points, int long_outline_at) {
    json::array list;
    for (int i = 0; i < objects; ++i) {
        json::array polygon;
        const int points = i == long_outline_at ? polygon_points : 4;
        for (int p = 0; p < points; ++p) polygon.push_back(json::array{p * 0.5, i * 1.0});
        json::object entry;
        entry["name"] = "PART_" + std::to_string(i);
        entry["polygon"] = std::move(polygon);
        entry["center"] = json::array{i * 1.0, 0.5};
        list.push_back(std::move(entry));
    }
    json::object fields;
    fields["objects"] = std::move(list);
    fields["excluded_objects"] = json::array();
    fields["current_object"] = "PART_0";
    json::object status;
    status["webhooks"] = O(R"({"state":"ready"})");
    status["exclude_object"] = std::move(fields);
    return status;
}

TEST_F(RelayStateTest, ExcludeObjectDataIsCutToWhatAMessageCarries) {
    subscribe("dashboard", R"({"exclude_object":["objects","excluded_objects","current_object"],
                               "webhooks":["state"]})");
    // 257 parts, the second with a 129-point outline: accepted, and the
    // snapshot carries the first 256 parts, the second without its outline.
    auto out = state.accept(exclude_status(257, 129, 1), {.initial = true});
    ASSERT_EQ(out.size(), 1u);
    expect_sendable(out[0]);
    const auto& sent = out[0].at("data").at("status").at("exclude_object").at("objects").as_array();
    ASSERT_EQ(sent.size(), 256u);
    EXPECT_EQ(text_of(sent[1]), R"({"name":"PART_1","center":[1.0,0.5]})");
    EXPECT_EQ(sent[0].at("polygon").as_array().size(), 4u);
    EXPECT_EQ(sent[255].at("name"), "PART_255");
    EXPECT_EQ(state.status().at("exclude_object").at("objects").as_array().size(), 256u);
    expect_sendable(state.snapshot());

    // An outline of exactly 128 points is kept.
    out = state.accept(exclude_status(3, 128, 2), {.initial = true});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at("data").at("status").at("exclude_object").at("objects").at(2).at("polygon").as_array().size(),
              128u);

    // Later updates (merged into the cache) are cut the same way, and the delta fits.
    clock.advance_ms(2000);
    ASSERT_EQ(state.flush().size(), 1u);
    json::object update = exclude_status(300, 500, 7);
    update.erase("webhooks");
    EXPECT_TRUE(state.accept(update).empty());
    EXPECT_TRUE(exclude_objects_fit_in(state.status()));
    clock.advance_ms(2000);
    auto delta = state.flush();
    ASSERT_EQ(delta.size(), 1u);
    expect_sendable(delta[0]);
    const auto& objects = delta[0].at("data").at("status").at("exclude_object").at("objects").as_array();
    ASSERT_EQ(objects.size(), 256u);
    EXPECT_FALSE(objects[7].as_object().contains("polygon"));
    EXPECT_EQ(objects[7].at("name"), "PART_7");
    state.new_session();
    clock.advance_ms(2000);
    auto snapshot = state.flush();
    ASSERT_EQ(snapshot.size(), 1u);
    expect_sendable(snapshot[0]);
}

// Memory like a per-frame parse arena: once scribbled over, whatever still
// points into it reads zeros (empty texts, arrays and maps), as if the
// memory had gone to the next frame. (Reads inside the Boost.JSON library
// are not instrumented, so freeing it would not show under the sanitizer.)
class ScribbledArena : public boost::json::memory_resource {
public:
    ScribbledArena() = default;
    ScribbledArena(const ScribbledArena&) = delete;
    ScribbledArena& operator=(const ScribbledArena&) = delete;
    ~ScribbledArena() override {
        for (const auto& b : blocks_) ::operator delete(b.p, std::align_val_t(b.align));
    }
    void scribble() {
        for (const auto& b : blocks_) std::memset(b.p, 0, b.n);
    }

private:
    struct Block {
        void* p;
        std::size_t n;
        std::size_t align;
    };
    void* do_allocate(std::size_t n, std::size_t align) override {
        void* p = ::operator new(n, std::align_val_t(align));
        blocks_.push_back({p, n, align});
        return p;
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}  // all goes with the arena
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }
    std::vector<Block> blocks_;
};

// The Moonraker stream may parse each frame into an arena that it reuses
// once the frame is handled: the relay state keeps nothing of an update's
// storage, whatever way the update takes into the cache and the pending changes.
TEST_F(RelayStateTest, KeepsNothingThatPointsIntoAnUpdate) {
    subscribe("dashboard", R"({"print_stats":["state","filename","info"],"toolhead":["position"],
                               "webhooks":["state","state_message"],"save_variables":["variables"],
                               "exclude_object":["objects","current_object"],"led strip_lights":["color_data"]})");
    std::deque<ScribbledArena> arenas;  // outlive what the state held of them, if it did
    auto accept_from_arena = [&](const json::object& status, AcceptOptions options) {
        ScribbledArena& arena = arenas.emplace_back();
        json::value update(json::value(status), &arena);
        auto out = state.accept(update.as_object(), options);
        const std::string pending = text_of(state.pending());
        const std::string cache = text_of(state.status());
        const std::string snapshot = text_of(state.snapshot().at("data"));
        arena.scribble();
        for (const auto& m : out) expect_sendable(m);
        EXPECT_EQ(text_of(state.pending()), pending);
        EXPECT_EQ(text_of(state.status()), cache);
        EXPECT_EQ(text_of(state.snapshot().at("data")), snapshot);
        clock.advance_ms(1000);
        auto sent = state.flush();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(text_of(sent[0].at("data").at("status")), status_of(sent[0]) == "{}" ? "{}" : pending);
    };
    const std::string long_text(100, 'x');  // beyond what a string keeps inline
    // More than 256 parts, or an outline of more than 128 points, are cut
    // from a copy of the update; anything else goes from the update itself.
    auto status = [&](std::string_view klippy, std::string_view file, int parts, int outline) {
        json::object s = exclude_status(parts, outline, 1);
        s["webhooks"] = json::object{{"state", klippy}, {"state_message", long_text}};
        s["print_stats"] = json::object{{"state", "printing"}, {"filename", file},
                                        {"info", json::object{{"total_layer", 240}, {"note", long_text}}}};
        s["toolhead"] = json::object{{"position", json::array{1.5, 2.5, 3.5, 4.5}}, {"extruder", long_text}};
        s["save_variables"] = json::object{{"variables", json::object{{"t0_offset_x", 0.1}, {"note", long_text}}}};
        s["led strip_lights"] = json::object{{"color_data", json::array{json::array{0.1, 0.2, 0.3, 0.4}}}};
        return s;
    };
    accept_from_arena(status("ready", long_text + ".gcode", 300, 4), {.initial = true});
    accept_from_arena(status("ready", long_text + ".gcode", 2, 4), {.initial = true});
    accept_from_arena(status("ready", long_text + ".gcode", 2, 4), {.authoritative = true});
    accept_from_arena(status("ready", long_text + ".gcode", 3, 129), {.authoritative = true});
    // Merged: replaced values, new fields, a new object, a critical change.
    json::object update = status("ready", long_text + "2.gcode", 3, 4);
    update["toolhead"].as_object()["position"] = json::array{9.0, 8.0, 7.0, 6.0, 5.0};
    update["toolhead"].as_object()["homed_axes"] = long_text;
    update["temperature_sensor " + long_text] = json::object{{"temperature", 20.5}};
    accept_from_arena(update, {});
    // Not critical: the changes wait for the flush, one of them equal to the
    // cached value but written differently.
    update.erase("print_stats");
    update["toolhead"].as_object()["position"] = json::array{1.0, 2.0, 3.0, 4.0};
    update["led strip_lights"] = json::object{{"color_data", json::array{json::array{1, 0.2, 0.3, 0.4}, long_text}}};
    accept_from_arena(update, {});
    update["toolhead"].as_object()["position"] = json::array{1, 2, 3, 4};
    update["led strip_lights"] = json::object{{"color_data", json::array{json::array{2, 0.2, 0.3, 0.4}, long_text}}};
    accept_from_arena(update, {});
    state.mark_offline();  // lets go of everything before the arenas go
}

TEST_F(RelayStateTest, DeepestAcceptedStatusIsSendable) {
    subscribe("monitor", R"({"fan":["x"]})");
    json::object deepest{{"fan", json::object{{"x", test::nested_arrays(12, 1)}}}};
    auto out = state.accept(deepest, {.initial = true});
    ASSERT_EQ(out.size(), 1u);
    expect_sendable(out[0]);
    expect_sendable(state.snapshot());
    json::object deeper{{"fan", json::object{{"x", test::nested_arrays(13, 1)}}}};
    expect_value_error([&] { state.accept(deeper, {.initial = true}); }, "Moonraker status exceeds relay limits");
}

}  // namespace
}  // namespace quorvel::relay
