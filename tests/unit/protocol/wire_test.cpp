/*
 * Checks the message envelope from both ends: envelope builds one, and validate_envelope decides
 * whether a given one is acceptable. Validation looks at the key set, then at types and bounds,
 * and for certain message types also at the session fields, the sequence and the data. The
 * validation tables start from a fresh valid envelope and change one thing at a time, so a wrong
 * verdict points to a single rule. The capabilities document is checked separately, as exact text
 * and for independence between calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "protocol/protocol.hpp"

namespace quorvel::protocol {
namespace {

std::string relay(const json::value& v) { return json::write_relay(v); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Optional fields that were not given are written as null, not left out, because validation
// requires the full key set. The observation time falls back to the timestamp.
TEST(Envelope, MinimalCallHasElevenKeysInOrderWithNulls) {
    platform::ManualClock clock(1'700'000'000'123);
    json::object data;
    data["a"] = 1;
    const json::object e = envelope("printer.test", "printer-1", data, {}, clock.clock());

    std::vector<std::string> keys;
    for (const auto& member : e) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "type", "printerId", "connectionEpoch",
                                              "stateSessionId", "sequence", "timestamp",
                                              "observedAt", "replyTo", "data"}));
    EXPECT_EQ(e.at("v"), json::value(3));
    EXPECT_EQ(e.at("type"), json::value("printer.test"));
    EXPECT_EQ(e.at("printerId"), json::value("printer-1"));
    EXPECT_TRUE(e.at("connectionEpoch").is_null());
    EXPECT_TRUE(e.at("stateSessionId").is_null());
    EXPECT_TRUE(e.at("sequence").is_null());
    EXPECT_TRUE(e.at("replyTo").is_null());
    EXPECT_EQ(e.at("timestamp"), json::value(1'700'000'000'123));
    EXPECT_EQ(e.at("observedAt"), e.at("timestamp"));
    EXPECT_EQ(relay(e.at("data")), R"({"a":1})");
    EXPECT_TRUE(validate_envelope(e));
}

TEST(Envelope, GivenFieldsAreWrittenAndObservedAtZeroIsKept) {
    platform::ManualClock clock(5000);
    const std::string session = "session-1";
    const std::optional<std::int64_t> sequence = 7;
    // An observed_at of 0 must be written as 0. Treating zero as "not given" would replace it with
    // the clock's 5000.
    const json::object e = envelope(
        "printer.state.delta", "p", {},
        {.connection_epoch = 42, .state_session_id = session, .sequence = sequence,
         .reply_to = "req-1", .observed_at = 0},
        clock.clock());
    EXPECT_EQ(e.at("connectionEpoch"), json::value(42));
    EXPECT_EQ(e.at("stateSessionId"), json::value("session-1"));
    EXPECT_EQ(e.at("sequence"), json::value(7));
    EXPECT_EQ(e.at("replyTo"), json::value("req-1"));
    EXPECT_EQ(e.at("observedAt"), json::value(0));
    EXPECT_EQ(e.at("timestamp"), json::value(5000));
    EXPECT_TRUE(validate_envelope(e));

    // An empty optional passed explicitly has the same effect as leaving the field out.
    const std::optional<std::int64_t> absent;
    const json::object f = envelope("x", "p", {}, {.sequence = absent}, clock.clock());
    EXPECT_TRUE(f.at("sequence").is_null());
}

// The clock does not move between the two calls, so the ids must differ without help from the
// time. In a version 4 UUID the character at index 14 is 4, and the one at index 19 carries the
// variant, which limits it to 8, 9, a or b.
TEST(Envelope, IdsAreFreshVersionFourUuidsWithinOneMillisecond) {
    platform::ManualClock clock;
    const json::object a = envelope("x", "p", {}, {}, clock.clock());
    const json::object b = envelope("x", "p", {}, {}, clock.clock());
    EXPECT_EQ(a.at("timestamp"), b.at("timestamp"));
    EXPECT_NE(a.at("id"), b.at("id"));
    for (const auto* e : {&a, &b}) {
        const std::string id(json::sv(e->at("id").get_string()));
        // This has to be an ASSERT, because the checks below index into the text up to position
        // 19.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(id[i], '-');
            } else {
                EXPECT_TRUE(is_lower_hex(id[i])) << id;
            }
        }
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

// A valid envelope of a type without data rules; each case changes it.
json::object base_envelope() {
    return json::parse(R"({"v":3,"id":"m-1","type":"printer.files.snapshot","printerId":"p",
        "connectionEpoch":null,"stateSessionId":null,"sequence":null,"timestamp":0,
        "observedAt":0,"replyTo":null,"data":{}})").as_object();
}

// The change is applied in place to a fresh base envelope, so cases do not affect each other. The
// name is printed when the verdict is wrong.
struct ValidationCase {
    std::string name;
    std::function<void(json::object&)> change;
    bool valid;
};

// Takes the value as JSON text so that a case can tell 3, 3.0, "3" and true apart, which the
// validator treats differently.
void set(json::object& e, std::string_view key, std::string_view value_json) {
    e[key] = json::parse(value_json);
}

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ValidateEnvelope, EnvelopeKeysTypesAndBounds) {
    const std::vector<ValidationCase> cases = {
        {"unchanged", [](auto&) {}, true},
        {"twelfth key", [](auto& e) { e["extra"] = 1; }, false},
        {"replyTo missing", [](auto& e) { e.stable_erase("replyTo"); }, false},
        {"v 3.0", [](auto& e) { set(e, "v", "3.0"); }, true},
        {"v 4", [](auto& e) { set(e, "v", "4"); }, false},
        {"v text", [](auto& e) { set(e, "v", R"("3")"); }, false},
        {"v true", [](auto& e) { set(e, "v", "true"); }, false},
        {"empty id", [](auto& e) { set(e, "id", R"("")"); }, false},
        {"id of 80", [](auto& e) { e["id"] = repeat("a", 80); }, true},
        {"id of 81", [](auto& e) { e["id"] = repeat("a", 81); }, false},
        {"id of 80 three-byte characters", [](auto& e) { e["id"] = repeat("\u20ac", 80); }, true},
        {"type of 81 three-byte characters", [](auto& e) { e["type"] = repeat("\u20ac", 81); }, false},
        {"printerId number", [](auto& e) { set(e, "printerId", "5"); }, false},
        {"empty replyTo", [](auto& e) { set(e, "replyTo", R"("")"); }, true},
        {"replyTo of 81", [](auto& e) { e["replyTo"] = repeat("r", 81); }, false},
        {"empty stateSessionId", [](auto& e) { set(e, "stateSessionId", R"("")"); }, false},
        {"epoch 1", [](auto& e) { set(e, "connectionEpoch", "1"); }, true},
        {"epoch 0", [](auto& e) { set(e, "connectionEpoch", "0"); }, false},
        {"epoch 1.0", [](auto& e) { set(e, "connectionEpoch", "1.0"); }, false},
        {"epoch true", [](auto& e) { set(e, "connectionEpoch", "true"); }, false},
        {"epoch of 20 digits", [](auto& e) { set(e, "connectionEpoch", "18446744073709551615"); }, true},
        {"sequence 0", [](auto& e) { set(e, "sequence", "0"); }, true},
        {"sequence -1", [](auto& e) { set(e, "sequence", "-1"); }, false},
        {"timestamp null", [](auto& e) { set(e, "timestamp", "null"); }, false},
        {"timestamp -1", [](auto& e) { set(e, "timestamp", "-1"); }, false},
        {"observedAt true", [](auto& e) { set(e, "observedAt", "true"); }, false},
        {"data array", [](auto& e) { set(e, "data", "[]"); }, false},
        {"any data of an unruled type",
         [](auto& e) { set(e, "type", R"("custom.kind")"); set(e, "data", R"({"print":5})"); }, true},
    };
    for (const auto& c : cases) {
        json::object e = base_envelope();
        c.change(e);
        EXPECT_EQ(validate_envelope(e), c.valid) << c.name;
    }
    EXPECT_FALSE(validate_envelope(json::value("text")));
    EXPECT_FALSE(validate_envelope(json::value(nullptr)));
}

// Builds an envelope of the given type. The session flag fills in the epoch and the session id
// together, and the sequence flag adds a sequence; without them the fields stay null as in the
// base envelope.
json::object typed(std::string_view type, std::string_view data_json, bool session = true,
                   bool sequence = true) {
    json::object e = base_envelope();
    e["type"] = type;
    if (session) {
        e["connectionEpoch"] = 9;
        e["stateSessionId"] = "s";
    }
    if (sequence) e["sequence"] = 1;
    e["data"] = json::parse(data_json);
    return e;
}

// The types fall into three groups. A files snapshot needs neither session nor sequence, job queue
// and print history messages need a session but can leave the sequence null, and a state delta
// needs both.
TEST(ValidateEnvelope, SessionBoundAndStateTypes) {
    EXPECT_FALSE(validate_envelope(typed("printer.job_queue.changed", "{}", false)));
    EXPECT_TRUE(validate_envelope(typed("printer.job_queue.changed", "{}", true, false)));
    EXPECT_TRUE(validate_envelope(typed("printer.files.snapshot", "{}", false, false)));
    EXPECT_FALSE(validate_envelope(typed("printer.state.delta", "{}", true, false)));
    EXPECT_TRUE(validate_envelope(typed("printer.print_history.snapshot", "{}", true, false)));
    EXPECT_FALSE(validate_envelope(typed("printer.online.changed", "{}", false)));

    // An epoch without a session id is not enough: a session-bound type needs both fields.
    json::object half = typed("printer.temperature_history.snapshot", "{}");
    half["stateSessionId"] = nullptr;
    EXPECT_FALSE(validate_envelope(half));
}

// A fan's maxPower must be above 0 and at most 1 when present, and may be absent. Print times go
// from 0 to 2147483647 and may be fractions, but estimatedTotalSeconds must be above 0. Elapsed
// time is compared with the total when both are given: 10 with 5 fails, 10 with 10 passes. A null
// time is refused, not read as absent.
TEST(ValidateEnvelope, PrinterStateData) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({})", true},
        {R"({"components":{"fans":[{"maxPower":1}]}})", true},
        {R"({"components":{"fans":[{"maxPower":0.5},{}]}})", true},
        {R"({"components":{"fans":[{"maxPower":0}]}})", false},
        {R"({"components":{"fans":[{"maxPower":1.5}]}})", false},
        {R"({"components":{"fans":[{"maxPower":true}]}})", false},
        {R"({"components":{"fans":[{"maxPower":NaN}]}})", false},
        {R"({"components":{"fans":{"a":{}}}})", false},
        {R"({"components":{"fans":[3]}})", false},
        {R"({"components":[]})", false},
        {R"({"components":{}})", true},
        {R"({"print":{"elapsedSeconds":10,"totalElapsedSeconds":5}})", false},
        {R"({"print":{"elapsedSeconds":10,"totalElapsedSeconds":10}})", true},
        {R"({"print":{"totalElapsedSeconds":5}})", true},
        {R"({"print":{"elapsedSeconds":0}})", true},
        {R"({"print":{"estimatedTotalSeconds":0}})", false},
        {R"({"print":{"elapsedSeconds":2147483647}})", true},
        {R"({"print":{"elapsedSeconds":2147483648}})", false},
        {R"({"print":{"elapsedSeconds":12.5}})", true},
        {R"({"print":{"elapsedSeconds":null}})", false},
        {R"({"print":{"elapsedSeconds":-1}})", false},
        {R"({"print":{"elapsedSeconds":Infinity}})", false},
        {R"({"print":{"elapsedSeconds":true}})", false},
        {R"({"print":3})", false},
    };
    for (const auto& [data, valid] : cases) {
        EXPECT_EQ(validate_envelope(typed("printer.state.snapshot", data)), valid) << data;
    }
}

// The three restart and stop commands need a parameters object that is present and empty. Other
// names are not checked, so even a list as the name passes here, and so does a request with no
// name. Acceptance by the envelope check therefore does not mean that the command is known.
TEST(ValidateEnvelope, CommandRequestData) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"name":"klipper.restart","parameters":{}})", true},
        {R"({"name":"printer.emergency_stop","parameters":{"a":1}})", false},
        {R"({"name":"firmware.restart","parameters":null})", false},
        {R"({"name":"klipper.restart"})", false},
        {R"({"name":"print.pause","parameters":{"a":1}})", true},
        {R"({"name":["klipper.restart"]})", true},
        {R"({})", true},
    };
    for (const auto& [data, valid] : cases) {
        EXPECT_EQ(validate_envelope(typed("printer.command.request", data, false, false)), valid) << data;
    }
}

// Compared as text, so a reordered, added or renamed key fails as well as a changed value.
TEST(Capabilities, DefaultDocumentInOrder) {
    EXPECT_EQ(relay(capabilities()),
              R"({"transport":"remote_agent","features":{"state":true,"basicControl":true,)"
              R"("motionControl":true,"macroExecute":true,"macroParameters":true,"rawGcode":false,)"
              R"("fileUpload":false,"fileManagement":true,"timelapse":false,"camera":false,)"
              R"("console":true,"configEdit":false,"toolchanger":false,"spoolman":false,)"
              R"("lighting":false,"temperatureHistory":true,"emergencyStop":true,)"
              R"("faultRecoveryRestart":true,"excludeObject":false,"printHistory":false,)"
              R"("jobQueue":false},"limits":{"maxJogDistanceMm":50,)"
              R"("maxJogSpeedMmPerSecond":100,"maxCommandBytes":16384}})");
}

// The first argument switches rawGcode and the options switch the other features that vary. Four
// features stay false whatever is passed, and the rest are true even by default.
TEST(Capabilities, AllParametersTrueAndDocumentsIndependent) {
    json::object all = capabilities(true, {.exclude_object = true, .print_history = true,
                                           .job_queue = true, .toolchanger = true,
                                           .spoolman = true, .lighting = true});
    for (const auto& feature : all.at("features").as_object()) {
        const std::string key(feature.key());
        // A feature that becomes switchable must be taken out of this list, or the loop will
        // expect the wrong value.
        const bool fixed_false = key == "fileUpload" || key == "timelapse" || key == "camera" ||
                                 key == "configEdit";
        EXPECT_EQ(feature.value().as_bool(), !fixed_false) << key;
    }
    // Changes a nested value, so sharing of the inner limits object between calls would show up in
    // the next line.
    all["limits"].as_object()["maxCommandBytes"] = 1;
    EXPECT_EQ(capabilities().at("limits").at("maxCommandBytes"), json::value(16384));
    EXPECT_FALSE(capabilities(false, {.spoolman = true}).at("features").at("rawGcode").as_bool());
    EXPECT_TRUE(capabilities(false, {.spoolman = true}).at("features").at("spoolman").as_bool());
}

}  // namespace
}  // namespace quorvel::protocol
