/*
 * The code checks the yes-or-no validators of the relay protocol against inputs that are mostly
 * one step away from a valid one. The parts nest: spool records lie in the metadata of state data,
 * and state data and resource answers lie in the data of an envelope, whose type selects the check
 * for it. Helpers build a small valid base and change one member of a copy, so that a refusal has
 * a single cause. Count and length limits are often tested in pairs, at the last accepted value
 * and one beyond it. Unlike the status filter, which drops what it doesn't know, these validators
 * refuse the whole input.
 */
#include "relay/relay_protocol.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvel::relay {
namespace {

using test::J;
using test::O;
using test::repeat;
using test::sensor_name;

// For maps built in code; the tables write NaN straight into the JSON text.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---- Spool records -----------------------------------------------------------------------

TEST(ValidSpool, Table) {
    // The text is held as a std::string because some rows are joined from long names at run time,
    // and a pointer into such a temporary would dangle.
    struct Case {
        std::string spool;
        bool valid;
    };
    // The last accepted length of a name and the first refused one.
    const auto name256 = repeat("n", 256);
    const auto name257 = repeat("n", 257);
    // Passes like the 256 plain letters, which shows that the limit counts characters and not
    // bytes.
    const auto wide256 = repeat("\xe2\x82\xac", 256);  // 768 bytes, 256 characters
    // The id is required and must be a positive integer, so true and 1.0 don't pass for 1. Weights
    // and lengths may be null or negative but must be finite numbers. The inner levels have rules
    // of their own: a filament id may be 2.5, while a vendor id must be an integer but may be -3.
    // Null is fine for the filament, not for the location, and a key that isn't known is refused
    // at every level.
    const std::vector<Case> cases = {
        {R"({"id":1})", true},
        {R"({"id":0})", false},
        {R"({"id":-5})", false},
        {R"({"id":true})", false},
        {R"({"id":1.0})", false},
        {R"({"id":"1"})", false},
        {R"({"remaining_weight":1})", false},
        {R"({"id":3,"filament":null})", true},
        {R"({"id":3,"filament":[]})", false},
        {R"({"id":3,"location":null})", false},
        {R"({"id":3,"comment":"x"})", false},
        {R"({"id":3,"remaining_weight":null,"used_weight":-12.5,"used_length":0,"initial_weight":1,"remaining_length":2})", true},
        {R"({"id":3,"remaining_weight":NaN})", false},
        {R"({"id":3,"remaining_weight":Infinity})", false},
        {R"({"id":3,"remaining_weight":true})", false},
        {R"({"id":3,"remaining_weight":"1"})", false},
        {R"({"id":3,"filament":{"name":")" + name256 + R"("}})", true},
        {R"({"id":3,"filament":{"name":")" + name257 + R"("}})", false},
        {R"({"id":3,"filament":{"name":")" + wide256 + R"("}})", true},
        {R"({"id":3,"filament":{"name":""}})", true},
        {R"({"id":3,"filament":{"diameter":"1.75"}})", false},
        {R"({"id":3,"filament":{"color_hex":255}})", false},
        {R"({"id":3,"filament":{"id":2.5,"weight":null,"density":1.24,"material":"PLA"}})", true},
        {R"({"id":3,"filament":{"spool":1}})", false},
        {R"({"id":3,"filament":{"vendor":{"id":2.5}}})", false},
        {R"({"id":3,"filament":{"vendor":{"id":-3,"name":null}}})", true},
        {R"({"id":3,"filament":{"vendor":{}}})", true},
        {R"({"id":3,"filament":{"vendor":"ACME"}})", false},
        {R"({"id":3,"filament":{"vendor":{"url":"x"}}})", false},
        {R"({"id":3,"filament":{"vendor":{"name":")" + name257 + R"("}}})", false},
        {R"({"id":3,"filament":{"vendor":{"id":true}}})", false},
        {R"([])", false},
        {R"("spool")", false},
        {R"(null)", false},
    };
    // The shortened text keeps failure messages readable, since some rows hold names of several
    // hundred bytes.
    for (const auto& c : cases) EXPECT_EQ(valid_spool(J(c.spool)), c.valid) << c.spool.substr(0, 120);
}

// ---- State data ----------------------------------------------------------------------------

json::object snapshot_data() {
    // The smallest complete snapshot: all six keys, with values that are empty, zero or false but
    // valid. The cases below take one key away or add one.
    return O(R"({"status":{},"availableObjects":[],"allowedObjects":[],
                 "metadata":{"settings":{},"spools":[]},"metadataRevision":0,"moonrakerOnline":false})");
}

// Works on its own copy, so the caller's object is unchanged. A key that exists is overwritten and
// a new one is appended.
json::value with(json::object data, std::string_view key, json::value v) {
    data[key] = std::move(v);
    return data;
}

// The names must differ, because a repeated name is refused by itself and would hide the count
// limit being tested.
json::array names(int count) {
    json::array list;
    for (int i = 0; i < count; ++i) list.emplace_back(sensor_name(i));
    return list;
}

TEST(ValidStateData, KeysAndSnapshotRule) {
    // Without the second argument any subset of the keys is valid, even none, which is what a
    // partial update needs.
    EXPECT_TRUE(valid_state_data(J("{}")));
    EXPECT_TRUE(valid_state_data(J(R"({"status":{}})")));
    EXPECT_TRUE(valid_state_data(snapshot_data(), true));
    // Each key in turn is left out. The rest must fail as a snapshot and pass as a partial update,
    // so the refusal comes from the missing key alone.
    for (const char* key : {"status", "availableObjects", "allowedObjects", "metadata", "metadataRevision",
                            "moonrakerOnline"}) {
        json::object d;
        for (const auto& m : snapshot_data())
            if (m.key() != key) d.emplace(m.key(), m.value());
        EXPECT_FALSE(valid_state_data(d, true)) << key;
        EXPECT_TRUE(valid_state_data(d, false)) << key;
    }
    // An unknown key is refused in both modes.
    EXPECT_FALSE(valid_state_data(with(snapshot_data(), "extra", 1), true));
    EXPECT_FALSE(valid_state_data(J(R"({"extra":1})")));
    EXPECT_FALSE(valid_state_data(J("[]")));
}

TEST(ValidStateData, FieldTable) {
    struct Case {
        const char* data;
        bool valid;
    };
    // A macro may be listed as available but not as allowed, and names may not repeat. A status
    // object must be a map, though its fields may be null, and field names can't start with a
    // digit or contain a hyphen. save_variables may hold only numeric offsets from t0 to t99, so
    // t00, t100 and the axis w fail. Where the filter would drop a bad variable or setting, here
    // it makes the whole data invalid. The revision is an integer from 0 upwards, and one bad
    // spool spoils the list.
    const std::vector<Case> cases = {
        {R"({"moonrakerOnline":1})", false},
        {R"({"moonrakerOnline":null})", false},
        {R"({"availableObjects":["extruder","extruder"]})", false},
        {R"({"availableObjects":[""]})", false},
        {R"({"availableObjects":[1]})", false},
        {R"({"availableObjects":["gcode_macro X","b","a"]})", true},
        {R"({"allowedObjects":["gcode_macro X"]})", false},
        {R"({"allowedObjects":["fan","extruder"]})", true},
        {R"({"status":{"fan":null}})", false},
        {R"({"status":{"fan":{"speed":null}}})", true},
        {R"({"status":{"configfile":{}}})", false},
        {R"({"status":{"fan":{"_x":1,"is_active":2}}})", true},
        {R"({"status":{"fan":{"1st":1}}})", false},
        {R"({"status":{"fan":{"is-active":1}}})", false},
        {R"({"status":null})", false},
        {R"({"status":{"save_variables":{"variables":{"t0_offset_x":0.12,"t99_offset_z":-1}}}})", true},
        {R"({"status":{"save_variables":{}}})", true},
        {R"({"status":{"save_variables":{"variables":{"t00_offset_x":1}}}})", false},
        {R"({"status":{"save_variables":{"variables":{"t100_offset_x":1}}}})", false},
        {R"({"status":{"save_variables":{"variables":{"t1_offset_w":1}}}})", false},
        {R"({"status":{"save_variables":{"variables":{"t1_offset_x":null}}}})", false},
        {R"({"status":{"save_variables":{"variables":{"t1_offset_x":true}}}})", false},
        {R"({"status":{"save_variables":{"variables":{"t1_offset_x":NaN}}}})", false},
        {R"({"status":{"save_variables":{"other":1}}})", false},
        {R"({"status":{"save_variables":{"variables":null}}})", false},
        {R"({"status":{"exclude_object":{"objects":null}}})", true},
        {R"({"status":{"exclude_object":{"objects":["x",{"polygon":"odd"}]}}})", true},
        {R"({"metadataRevision":0})", true},
        {R"({"metadataRevision":-1})", false},
        {R"({"metadataRevision":true})", false},
        {R"({"metadataRevision":1.0})", false},
        {R"({"metadata":{"other":1}})", false},
        {R"({"metadata":null})", false},
        {R"({"metadata":{}})", true},
        {R"({"metadata":{"settings":{"extruder":{"max_temp":300}}}})", true},
        {R"({"metadata":{"settings":{"extruder":{"max_temp":"300"}}}})", false},
        {R"({"metadata":{"settings":{"extruder":{"max_temp":300,"pid_kp":1}}}})", false},
        {R"({"metadata":{"settings":{"extruder":{"max_temp":true}}}})", false},
        {R"({"metadata":{"settings":{"configfile":{}}}})", false},
        {R"({"metadata":{"settings":{"extruder":[]}}})", false},
        {R"({"metadata":{"settings":null}})", false},
        {R"({"metadata":{"spools":null}})", false},
        {R"({"metadata":{"spools":[{"id":1},{"id":0}]}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_state_data(J(c.data)), c.valid) << c.data;
}

TEST(ValidStateData, CountLimits) {
    EXPECT_TRUE(valid_state_data(json::object{{"availableObjects", names(256)}}));
    EXPECT_FALSE(valid_state_data(json::object{{"availableObjects", names(257)}}));
    // The prefix "led " has 4 characters, so 124 more make a name of 128, the longest accepted;
    // 125 make 129.
    EXPECT_TRUE(valid_state_data(json::object{{"availableObjects", json::array{"led " + repeat("x", 124)}}}));
    EXPECT_FALSE(valid_state_data(json::object{{"availableObjects", json::array{"led " + repeat("x", 125)}}}));

    json::object status;
    // The same object limit holds for the status: 256 objects pass and one more fails.
    for (int i = 0; i < 256; ++i) status.emplace(sensor_name(i), json::object{});
    EXPECT_TRUE(valid_state_data(json::object{{"status", status}}));
    status.emplace(sensor_name(256), json::object{});
    EXPECT_FALSE(valid_state_data(json::object{{"status", status}}));

    json::object fields;
    // One object may have 128 fields. The added f128 is the 129th.
    for (int i = 0; i < 128; ++i) fields.emplace("f" + std::to_string(i), i);
    EXPECT_TRUE(valid_state_data(json::object{{"status", json::object{{"fan", fields}}}}));
    fields.emplace("f128", 0);
    EXPECT_FALSE(valid_state_data(json::object{{"status", json::object{{"fan", fields}}}}));
    // A single field is enough to fail here, since its name of 129 characters is too long.
    EXPECT_FALSE(valid_state_data(json::object{{"status", json::object{{"fan", json::object{{repeat("a", 129), 1}}}}}}));

    // Makes count equal objects with an outline of points corners each, so both limits can be
    // reached together or broken one at a time.
    auto exclude = [](std::size_t count, std::size_t points) {
        json::array polygon(points, json::value(json::array{0, 0}));
        json::array objects(count, json::value(json::object{{"name", "A"}, {"polygon", polygon}}));
        return json::object{{"status", json::object{{"exclude_object", json::object{{"objects", objects}}}}}};
    };
    // Both limits at once: 256 objects with 128 points each. The next two checks exceed one of
    // them while the other stays small.
    EXPECT_TRUE(valid_state_data(exclude(256, 128)));
    EXPECT_FALSE(valid_state_data(exclude(257, 1)));
    EXPECT_FALSE(valid_state_data(exclude(1, 129)));

    // All 256 records have the same id and still pass, so the list is limited in number but ids
    // need not be unique.
    json::array spools(256, json::value(O(R"({"id":1})")));
    EXPECT_TRUE(valid_state_data(json::object{{"metadata", json::object{{"spools", spools}}}}));
    spools.push_back(O(R"({"id":2})"));
    EXPECT_FALSE(valid_state_data(json::object{{"metadata", json::object{{"spools", spools}}}}));
}

TEST(ValidStateData, SizeIsBoundedByTheCacheLimit) {
    // Four fields of about 1 MiB each, the last one sized to reach the limit exactly.
    auto data = [](std::size_t last) {
        json::object fields;
        // Ten bytes under the message size keep each text acceptable by itself, so only the total
        // can be at fault.
        for (int i = 0; i < 3; ++i) fields.emplace("f" + std::to_string(i), json::value(repeat("x", MAX_MESSAGE_BYTES - 10)));
        fields.emplace("f3", json::value(repeat("x", last)));
        return json::value(json::object{{"status", json::object{{"fan", fields}}}});
    };
    const std::size_t probe = 1000;
    // Every x adds one byte to the text, so the distance between the measured probe and the limit
    // is exactly what the last field still lacks.
    const std::size_t last = probe + (MAX_CACHE_BYTES - wire_bytes(data(probe)));
    // If the last text were longer than a message may be, it could be refused for its own length
    // and the test would no longer measure the total.
    ASSERT_LE(last, MAX_MESSAGE_BYTES);
    EXPECT_EQ(wire_bytes(data(last)), MAX_CACHE_BYTES);
    EXPECT_TRUE(valid_state_data(data(last)));
    EXPECT_FALSE(valid_state_data(data(last + 1)));
    // Tiny in size but still refused, because a NaN can't be carried in JSON.
    json::object nan_field{{"status", json::object{{"fan", json::object{{"speed", NaN}}}}}};
    EXPECT_FALSE(valid_state_data(nan_field));
}

// ---- Resource answers --------------------------------------------------------------------------

json::array repeated(std::size_t n, json::value v) { return json::array(n, v); }

TEST(ValidResource, Files) {
    const auto kind = "printer.files.snapshot";
    // The flag is taken as a JSON value and not a bool, so that a case can pass the wrong type.
    auto files = [&](json::value list, json::value truncated = false) {
        return json::object{{"requestId", "r"}, {"files", std::move(list)}, {"truncated", std::move(truncated)}};
    };
    EXPECT_TRUE(valid_resource(kind, files(json::array())));
    // Only the path is required and checked as text. The size may be text here, and its type does
    // not matter.
    EXPECT_TRUE(valid_resource(kind, files(J(R"([{"path":"a.gcode"},{"path":"b","size":"big","modified":1}])"))));
    // A list may have 1000 files; the next line adds one.
    EXPECT_TRUE(valid_resource(kind, files(repeated(1000, O(R"({"path":"a"})")))));
    EXPECT_FALSE(valid_resource(kind, files(repeated(1001, O(R"({"path":"a"})")))));
    // Each entry below breaks one rule: no path, an unknown key, and a path that is not text.
    EXPECT_FALSE(valid_resource(kind, files(J(R"([{"size":1}])"))));
    EXPECT_FALSE(valid_resource(kind, files(J(R"([{"path":"a","x":1}])"))));
    EXPECT_FALSE(valid_resource(kind, files(J(R"([{"path":1}])"))));
    // The number 0 does not stand for false.
    EXPECT_FALSE(valid_resource(kind, files(json::array(), 0)));
    // The key set is exact: first truncated is missing, then a result key is added.
    EXPECT_FALSE(valid_resource(kind, J(R"({"requestId":"r","files":[]})")));
    EXPECT_FALSE(valid_resource(kind, J(R"({"requestId":"r","files":[],"truncated":false,"result":{}})")));
    EXPECT_FALSE(valid_resource(kind, J(R"([])")));
}

TEST(ValidResource, RequestId) {
    // An empty result is valid for this kind, so the id alone decides each case.
    auto answer = [](json::value id) {
        return json::object{{"requestId", std::move(id)}, {"result", json::object{}}};
    };
    const auto kind = "printer.temperature_history.snapshot";
    EXPECT_TRUE(valid_resource(kind, answer(json::value(repeat("r", 80)))));
    // These 80 characters take 160 bytes, so the limit of 80 counts characters.
    EXPECT_TRUE(valid_resource(kind, answer(json::value(repeat("\xc3\xa9", 80)))));
    EXPECT_FALSE(valid_resource(kind, answer(json::value(repeat("r", 81)))));
    EXPECT_FALSE(valid_resource(kind, answer("")));
    EXPECT_FALSE(valid_resource(kind, answer(1)));
    // The id is good, but a kind that isn't known is refused whatever the answer holds.
    EXPECT_FALSE(valid_resource("printer.unknown.snapshot", answer("r")));
}

TEST(ValidResource, TemperatureHistory) {
    const auto kind = "printer.temperature_history.snapshot";
    auto answer = [](json::object result) {
        return json::object{{"requestId", "r"}, {"result", std::move(result)}};
    };
    // A reading may be null within the list, a list may be empty, and an object may have no lists
    // at all.
    EXPECT_TRUE(valid_resource(kind, answer(O(R"({"extruder":{"temperatures":[20.5,null,21],"targets":[]},"fan":{}})"))));
    json::object many;
    // Every name is an allowed sensor with an empty map, so only the number of 19 objects can be
    // the reason for the refusal.
    for (int i = 0; i < 19; ++i) many.emplace(sensor_name(i), json::object{});
    EXPECT_FALSE(valid_resource(kind, answer(many)));
    EXPECT_FALSE(valid_resource(kind, answer(O(R"({"configfile":{}})"))));
    // The next four fail by content: an unknown list name, readings that are a boolean or text,
    // and an object that is not a map.
    EXPECT_FALSE(valid_resource(kind, answer(O(R"({"extruder":{"powers":[]}})"))));
    EXPECT_FALSE(valid_resource(kind, answer(O(R"({"extruder":{"temperatures":[true]}})"))));
    EXPECT_FALSE(valid_resource(kind, answer(O(R"({"extruder":{"temperatures":["20"]}})"))));
    EXPECT_FALSE(valid_resource(kind, answer(O(R"({"extruder":[]})"))));
    // The limit is 1200 readings per list, accepted here and exceeded by one below.
    EXPECT_TRUE(valid_resource(kind, answer({{"extruder", json::object{{"temperatures", repeated(1200, 1.5)}}}})));
    EXPECT_FALSE(valid_resource(kind, answer({{"extruder", json::object{{"temperatures", repeated(1201, 1.5)}}}})));
    EXPECT_FALSE(valid_resource(kind, J(R"({"requestId":"r","result":[]})")));
}

TEST(ValidResource, PrintHistory) {
    const auto kind = "printer.print_history.snapshot";
    // Totals are null by default, but the key is always written, because its absence is an error
    // of its own.
    auto answer = [](json::value limit, std::size_t jobs, json::value totals = nullptr) {
        return json::object{{"requestId", "r"},
                            {"result", json::object{{"jobs", repeated(jobs, O(R"({"job_id":"1","uid":"u"})"))}}},
                            {"totals", std::move(totals)},
                            {"limit", std::move(limit)}};
    };
    EXPECT_TRUE(valid_resource(kind, answer(50, 51)));
    EXPECT_FALSE(valid_resource(kind, answer(50, 52)));
    // The number of jobs is held to a fixed 51, not to the requested limit: 51 jobs pass even when
    // the limit says 1.
    EXPECT_TRUE(valid_resource(kind, answer(1, 51)));
    // The limit must be an integer from 1 to 50. The last value fits only an unsigned 64-bit
    // integer and must not wrap into the range.
    for (const char* bad_limit : {"0", "51", "true", R"("5")", "1.0", "18446744073709551615"})
        EXPECT_FALSE(valid_resource(kind, answer(J(bad_limit), 1))) << bad_limit;
    // The same bounds for a number stored as unsigned.
    EXPECT_TRUE(valid_resource(kind, answer(std::uint64_t{50}, 1)));
    EXPECT_FALSE(valid_resource(kind, answer(std::uint64_t{51}, 1)));
    // Totals are either null or a map with job_totals as its only key. That map may be empty, and
    // its values may be fractional numbers such as 2.0.
    EXPECT_FALSE(valid_resource(kind, answer(5, 1, json::object{})));
    EXPECT_TRUE(valid_resource(kind, answer(5, 1, O(R"({"job_totals":{}})"))));
    EXPECT_TRUE(valid_resource(kind, answer(5, 1, O(R"({"job_totals":{"total_jobs":2.0,"longest_print":1}})"))));
    EXPECT_FALSE(valid_resource(kind, answer(5, 1, O(R"({"job_totals":{"other":1}})"))));
    EXPECT_FALSE(valid_resource(kind, answer(5, 1, O(R"({"job_totals":{},"x":1})"))));
    // Starts from a valid answer with no jobs and puts in one whose metadata key is not permitted.
    auto bad_job = answer(5, 0);
    bad_job["result"].as_object()["jobs"] = J(R"([{"job_id":"1","metadata":{}}])");
    EXPECT_FALSE(valid_resource(kind, bad_job));
    // Removes the key to show that missing totals are not the same as null ones.
    auto no_totals = answer(5, 0);
    no_totals.erase(no_totals.find("totals"));
    EXPECT_FALSE(valid_resource(kind, no_totals));
}

TEST(ValidResource, JobQueue) {
    const auto kind = "printer.job_queue.snapshot";
    // The defaults are valid, an empty queue state included, so a case needs to name only the
    // value it breaks.
    auto answer = [](json::value jobs, json::value truncated = false, json::value state = "") {
        return json::object{{"requestId", "r"},
                            {"result", json::object{{"queued_jobs", std::move(jobs)},
                                                    {"truncated", std::move(truncated)},
                                                    {"queue_state", std::move(state)}}}};
    };
    // 500 queued jobs are the most accepted; 501 fail.
    EXPECT_TRUE(valid_resource(kind, answer(repeated(500, O(R"({"job_id":"A","filename":"f","time_added":1})")))));
    EXPECT_FALSE(valid_resource(kind, answer(repeated(501, O(R"({"job_id":"A"})")))));
    EXPECT_FALSE(valid_resource(kind, answer(J(R"([{"job_id":"A","x":1}])"))));
    // Null is no boolean, so it can't stand for an unset flag.
    EXPECT_FALSE(valid_resource(kind, answer(json::array(), nullptr)));
    EXPECT_FALSE(valid_resource(kind, answer(json::array(), false, 1)));
    // The result has exactly three keys, and a fourth makes it invalid.
    auto extra = answer(json::array());
    extra["result"].as_object()["fourth"] = 1;
    EXPECT_FALSE(valid_resource(kind, extra));
}

// ---- Relay envelopes -----------------------------------------------------------------------

json::object ping() {
    // A valid envelope with all eleven keys. Epoch, session and sequence may be null for this
    // type, though the keys must be there.
    return O(R"({"v":4,"id":"m1","type":"heartbeat.ping","printerId":"p1","connectionEpoch":null,
                 "stateSessionId":null,"sequence":null,"timestamp":0,"observedAt":0,"replyTo":null,"data":{}})");
}

// Changes a copy, so each case starts from the same valid message and differs in one key.
json::value edit(json::object m, std::string_view key, json::value v) {
    m[key] = std::move(v);
    return m;
}

TEST(ValidateRelayEnvelope, EnvelopeTable) {
    EXPECT_TRUE(validate_relay_envelope(ping()));
    struct Case {
        const char* key;
        const char* value;
        bool valid;
    };
    // The version must be the integer 4, so 4.0, true and "4" fail. A sequence starts at 0 but an
    // epoch at 1. An empty replyTo is accepted, an empty session id is not. A type that isn't
    // known passes, because only known types have rules for their data.
    const std::vector<Case> cases = {
        {"data", "[]", false},
        {"data", "null", false},
        {"v", "3", false},
        {"v", "true", false},
        {"v", "4.0", false},
        {"v", R"("4")", false},
        {"type", R"("")", false},
        {"printerId", "1", false},
        {"replyTo", R"("")", true},
        {"replyTo", R"("r")", true},
        {"stateSessionId", R"("")", false},
        {"sequence", "0", true},
        {"sequence", "-1", false},
        {"connectionEpoch", "0", false},
        {"connectionEpoch", "1", true},
        {"connectionEpoch", "true", false},
        {"timestamp", "-1", false},
        {"observedAt", "true", false},
        {"observedAt", "1.5", false},
        {"type", R"("printer.command.request")", true},
        {"type", R"("anything.else")", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_relay_envelope(edit(ping(), c.key, J(c.value))), c.valid) << c.key << "=" << c.value;

    // The id may have 80 characters, counted as characters: 80 two-byte letters pass as well.
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "id", json::value(repeat("i", 80)))));
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "id", json::value(repeat("i", 81)))));
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "id", json::value(repeat("\xc3\xa9", 80)))));
    // Integers count by value, whichever integer kind holds them.
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "v", std::uint64_t{4})));
    // Read as signed, this value would be -1. It must fail as a version and pass as a sequence, so
    // it has to be compared as the large number it is.
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "v", std::numeric_limits<std::uint64_t>::max())));
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "sequence", std::numeric_limits<std::uint64_t>::max())));
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "connectionEpoch", std::uint64_t{1})));
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "connectionEpoch", std::uint64_t{0})));

    auto missing = ping();
    // A key may be null where that is allowed but never absent.
    missing.erase(missing.find("replyTo"));
    EXPECT_FALSE(validate_relay_envelope(missing));
    // A twelfth key is refused even when its value is null.
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "twelfth", nullptr)));
    EXPECT_FALSE(validate_relay_envelope(J("[]")));
}

TEST(ValidateRelayEnvelope, BoundsOfTheWholeMessage) {
    // The text alone fills the message size, so the keys around it push the message over.
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "data", json::object{{"x", json::value(repeat("x", MAX_MESSAGE_BYTES))}})));
    // The value x lies at depth 2, so 14 arrays put the number at depth 16, the deepest allowed,
    // and 15 put it at 17.
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "data", json::object{{"x", test::nested_arrays(15, 1)}})));
    EXPECT_TRUE(validate_relay_envelope(edit(ping(), "data", json::object{{"x", test::nested_arrays(14, 1)}})));
    EXPECT_FALSE(validate_relay_envelope(edit(ping(), "data", json::object{{"x", NaN}})));
}

TEST(ValidateRelayEnvelope, TypeSpecificData) {
    auto subscription = edit(ping(), "type", "telemetry.profile.set");
    // A subscription needs a profile given as text and a map of objects with their fields.
    subscription.as_object()["data"] = J(R"({"profile":"monitor","objects":{"fan":["speed"]}})");
    EXPECT_TRUE(validate_relay_envelope(subscription));
    // A reply id and an epoch without a session do no harm to this type, unlike the state and
    // queue messages below.
    subscription.as_object()["replyTo"] = "x";
    subscription.as_object()["connectionEpoch"] = 5;
    EXPECT_TRUE(validate_relay_envelope(subscription));
    // The objects are valid and empty here, so the list in place of the profile name causes the
    // refusal.
    subscription.as_object()["data"] = J(R"({"profile":[],"objects":{}})");
    EXPECT_FALSE(validate_relay_envelope(subscription));
    auto subscribe = edit(ping(), "type", "printer.subscribe");
    EXPECT_FALSE(validate_relay_envelope(subscribe));  // {} is no subscription

    auto delta = edit(ping(), "type", "printer.state.delta");
    delta.as_object()["data"] = J(R"({"status":{"fan":{"speed":1}}})");
    EXPECT_FALSE(validate_relay_envelope(delta));  // epoch, session and sequence are null
    // The three values are filled in one after another, and the message becomes valid only with
    // the last. This shows that a delta needs all of them.
    delta.as_object()["connectionEpoch"] = 1;
    delta.as_object()["stateSessionId"] = "s";
    EXPECT_FALSE(validate_relay_envelope(delta));
    delta.as_object()["sequence"] = 0;
    EXPECT_TRUE(validate_relay_envelope(delta));
    // With the envelope now complete, the refusal can come only from the state data.
    delta.as_object()["data"] = J(R"({"status":{"fan":null}})");
    EXPECT_FALSE(validate_relay_envelope(delta));
    // Takes over the epoch, session and sequence of the delta and changes the type, so the next
    // checks depend on the data alone.
    auto snapshot = edit(delta.as_object(), "type", "printer.state.snapshot");
    snapshot.as_object()["data"] = J(R"({"status":{}})");
    EXPECT_FALSE(validate_relay_envelope(snapshot));  // a snapshot needs all six keys
    snapshot.as_object()["data"] = snapshot_data();
    EXPECT_TRUE(validate_relay_envelope(snapshot));

    // File lists pass with epoch, session and sequence still null.
    auto files = edit(ping(), "type", "printer.files.snapshot");
    files.as_object()["data"] = J(R"({"requestId":"r","files":[],"truncated":false})");
    EXPECT_TRUE(validate_relay_envelope(files));
    auto queue = edit(ping(), "type", "printer.job_queue.snapshot");
    queue.as_object()["data"] =
        J(R"({"requestId":"r","result":{"queued_jobs":[],"truncated":false,"queue_state":"ready"}})");
    // An epoch without a session is refused for this type; adding the session makes it valid, and
    // the sequence may stay null.
    queue.as_object()["connectionEpoch"] = 3;
    EXPECT_FALSE(validate_relay_envelope(queue));
    queue.as_object()["stateSessionId"] = "s";
    EXPECT_TRUE(validate_relay_envelope(queue));
}

}  // namespace
}  // namespace quorvel::relay
