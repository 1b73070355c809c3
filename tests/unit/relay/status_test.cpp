/*
 * The code runs printer status maps through the functions that filter, admit, merge and project
 * them, and compares most results as serialized text. A status is a map of objects, each a map of
 * fields, and a selection names the wanted fields per object. Filtering and merging share the
 * cache limit and throw a ValueError when it is passed, whereas admission drops or repairs single
 * fields and records each in a RefusedValues. Several cases feed one function's result to another,
 * because what is filtered or admitted must still fit a message or the cache. The projection cases
 * then derive the small safety view from such a status.
 */
#include "relay/relay_protocol.hpp"

#include "platform/errors.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::relay {
namespace {

using test::expect_value_error;
using test::J;
using test::nested_arrays;
using test::O;
using test::repeat;
using test::status_of_size;

// For maps built in code. The JSON literals below can also spell NaN directly, since the parser
// reads it.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Comparing text instead of maps makes the order of members and the spelling of numbers part of
// the expectation.
std::string relay_text(const json::value& v) { return json::write_relay(v); }

// The order comes from the selection, not from the status: webhooks moves ahead of print_stats,
// and state ahead of filename. Naming state twice yields it once, a named field that is absent
// adds nothing, and message is dropped because nobody asked for it.
TEST(FilterStatus, KeepsNamedFieldsInSelectionOrder) {
    auto status = O(R"({"print_stats":{"message":"m","filename":"a.gcode","state":"printing"},
                        "webhooks":{"state":"ready"}})");
    auto objects = O(R"({"webhooks":["state"],"print_stats":["state","filename","state","missing"]})");
    EXPECT_EQ(relay_text(filter_status(status, objects)),
              R"({"webhooks":{"state":"ready"},"print_stats":{"state":"printing","filename":"a.gcode"}})");
}

// Null counts differently at the two levels. An object that is null or a number is skipped even
// when selected, but a field that is null is a value and stays. A map without the selected field
// remains as an empty map, and the macro is left out although its field x exists and is named.
TEST(FilterStatus, SkipsAbsentNonMapAndRefusedObjects) {
    auto status = O(R"({"toolhead":null,"fan":3,"heater_bed":{"power":0.5},
                        "gcode_macro PAUSE":{"x":1},"extruder":{"can_extrude":null}})");
    auto objects = O(R"({"toolhead":["x"],"fan":["speed"],"heater_bed":["temperature"],
                         "gcode_macro PAUSE":["x"],"extruder":["can_extrude"],"missing":["x"]})");
    EXPECT_EQ(relay_text(filter_status(status, objects)), R"({"heater_bed":{},"extruder":{"can_extrude":null}})");
}

// Only finite numbers under a tool offset name survive. Here true and "1" have the wrong type,
// t100 has too many digits, t01 has a leading zero and another_var is no offset, which leaves
// t0_offset_x alone.
TEST(FilterStatus, SaveVariablesKeepsOnlySavedToolOffsets) {
    json::object variables = O(R"({"t0_offset_x":0.1,"t0_offset_y":true,"t1_offset_z":"1",
                                   "t100_offset_x":1,"t01_offset_x":3,"another_var":2})");
    // In this map a NaN is dropped silently; it does not make the whole filter fail as a selected
    // NaN in a plain object does.
    variables.emplace("t2_offset_x", NaN);
    json::object status{{"save_variables", json::object{{"variables", variables}, {"other", 1}}}};
    // The selection decides only whether save_variables is taken, not what is in it: an empty list
    // and a list naming another field give the same cut-down variables as naming them outright.
    for (const char* fields : {R"(["variables"])", R"([])", R"(["other"])"}) {
        json::object objects{{"save_variables", J(fields)}};
        EXPECT_EQ(relay_text(filter_status(status, objects)), R"({"save_variables":{"variables":{"t0_offset_x":0.1}}})")
            << fields;
    }
    // Without a usable variables map, whether absent, null or a list, the object stays as an empty
    // map instead of vanishing.
    for (const char* state : {R"({})", R"({"variables":null})", R"({"variables":[1]})"}) {
        json::object s{{"save_variables", J(state)}};
        EXPECT_EQ(relay_text(filter_status(s, O(R"({"save_variables":["variables"]})"))),
                  R"({"save_variables":{}})");
    }
}

// Limits apply to what is kept. The NaN in speed fails the call when speed is selected, yet the
// same status passes when only rpm is taken.
TEST(FilterStatus, RefusesKeptValuesBeyondTheLimits) {
    json::object status{{"fan", json::object{{"speed", NaN}, {"rpm", 1}}}};
    expect_value_error([&] { filter_status(status, O(R"({"fan":["speed"]})")); },
                       "Moonraker status exceeds relay limits");
    EXPECT_NO_THROW(filter_status(status, O(R"({"fan":["rpm"]})")));
}

TEST(FilterStatus, DepthIsCountedAsInAStateMessage) {
    // envelope -> data -> status -> object -> field: a field value lies at
    // depth 4 of the message, so 12 more levels are left below it.
    auto with_field = [](json::value v) { return json::object{{"fan", json::object{{"x", std::move(v)}}}}; };
    auto objects = O(R"({"fan":["x"]})");
    // With the field value at depth 4, twelve arrays fill depths 4 to 15 and the number inside
    // lies at 16, the deepest allowed. A thirteenth array pushes it to 17.
    auto deepest = with_field(nested_arrays(12, 1));
    EXPECT_NO_THROW(filter_status(deepest, objects));
    expect_value_error([&] { filter_status(with_field(nested_arrays(13, 1)), objects); },
                       "Moonraker status exceeds relay limits");

    // What the filter accepts also fits the send check once in a message.
    json::object message{{"v", 4}, {"data", json::object{{"status", filter_status(deepest, objects)}}}};
    EXPECT_TRUE(bounded_json(message));
}

// The call without a selection must equal the call with a selection that names everything, so the
// cuts and limits of both forms have to stay the same. The status mixes ordinary objects with ones
// that are dropped or cut.
TEST(FilterStatus, EveryFieldFormIsTheFilterNamingEveryFieldOfTheStatus) {
    auto status = O(R"({"webhooks":{"state":"ready","state_message":"ok"},"fan":3,"toolhead":null,
                        "gcode_macro PAUSE":{"x":1},"save_variables":{"variables":{"t0_offset_x":0.1,"other":2}},
                        "extruder":{"temperature":20.5,"target":0},"heater_bed":{}})");
    status["exclude_object"] = json::object{{"objects", json::array(300, json::object{{"name", "A"}})}};
    // Builds that full selection. Values that are not maps have no fields to name and are passed
    // over, which matches their being skipped by the filter.
    json::object names;
    for (const auto& member : status) {
        if (!member.value().is_object()) continue;
        json::array fields;
        for (const auto& field : member.value().as_object()) fields.emplace_back(field.key());
        names.emplace(member.key(), std::move(fields));
    }
    const json::object expected = filter_status(status, names);
    EXPECT_EQ(relay_text(filter_status(status)), relay_text(expected));
    // Checks the expected result itself, since two forms that both forgot a cut would still agree
    // with each other. The 300 objects must come out as 256, the macro must be gone and the
    // variables reduced.
    EXPECT_EQ(expected.at("exclude_object").at("objects").as_array().size(), 256u);
    EXPECT_FALSE(expected.contains("gcode_macro PAUSE"));
    EXPECT_EQ(relay_text(expected.at("save_variables")), R"({"variables":{"t0_offset_x":0.1}})");

    // The form without a selection keeps every field, so a single NaN is enough to make it throw.
    status["extruder"].as_object()["temperature"] = NaN;
    expect_value_error([&] { filter_status(status); }, "Moonraker status exceeds relay limits");
}

// One value the relay cannot carry never refuses the rest: text is
// repaired, anything else left out, field by field.
TEST(AdmitStatus, RepairsTextAndLeavesOutWhatTheLimitsRefuse) {
    // Holds the reduced copy when one is needed. The returned reference may point into it, so it
    // has to live as long as the result is used.
    json::object storage;
    RefusedValues refused;
    auto whole = O(R"({"webhooks":{"state":"ready"},"extruder":{"temperature":20.5},"heater_bed":{}})");
    // Comparing addresses proves that a status with nothing to change is handed back as it is,
    // without a copy.
    EXPECT_EQ(&admit_status(whole, storage, refused), &whole);
    EXPECT_TRUE(refused.empty());

    // The unpaired surrogates stand in a field value, in nested keys and in an object name. Text
    // and nested keys are repaired, but an object whose own name is damaged is left out whole. The
    // two keys in info both become U+FFFD and collide, and the later value wins. NaN, a number
    // beyond the range of double and too deep a nesting cost only their own field.
    auto status = O(R"({"print_stats":{"state":"printing","filename":"b\udcc3ad.gcode",
                                       "info":{"\udc00":1,"\udc01":[2,"\ud800"]}},
                        "extruder":{"temperature":20.5,"target":NaN,"power":1e400,"deep":[[[[[[[[[[[[[1]]]]]]]]]]]]]},
                        "heater_generic b\udcc3ad":{"temperature":20},"heater_generic ok":{"temperature":21},
                        "gcode_macro PAUSE":{"x":1},"fan":3})");
    // One byte more than a whole message may have, so this text can't be carried and its field
    // goes while its neighbours stay.
    status["print_stats"].as_object()["message"] = repeat("m", MAX_MESSAGE_BYTES + 1);
    status["extruder"].as_object()[repeat("k", 257)] = 1;
    // The list of 4097 entries is refused by its length, and progress next to it must survive.
    status["display_status"] = json::object{{"list", json::array(4097, 1)}, {"progress", 0.5}};
    const json::object& admitted = admit_status(status, storage, refused);
    EXPECT_EQ(&admitted, &storage);
    // The UTF-8 bytes of U+FFFD, the character that takes the place of broken text.
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(relay_text(admitted),
              R"({"print_stats":{"state":"printing","filename":"b)" + fffd + R"(ad.gcode","info":{")" + fffd +
                  R"(":[2,")" + fffd + R"("]}},"extruder":{"temperature":20.5},"heater_generic ok":{"temperature":21},)" +
                  R"("display_status":{"progress":0.5}})");
    // Records follow the order of the status. A repair deep inside info is reported once, under
    // the field and not the nested key, and an empty field name means the whole object was left
    // out. The macro and the numeric fan are missing here because dropping them is the ordinary
    // cut, not a refusal.
    const std::vector<RefusedValue> expected = {
        {"print_stats", "filename", Refusal::repaired}, {"print_stats", "info", Refusal::repaired},
        {"print_stats", "message", Refusal::left_out},  {"extruder", "target", Refusal::left_out},
        {"extruder", "power", Refusal::left_out},       {"extruder", "deep", Refusal::left_out},
        {"extruder", repeat("k", 257), Refusal::left_out}, {"heater_generic b" + fffd + "ad", "", Refusal::left_out},
        {"display_status", "list", Refusal::left_out},
    };
    // Needs KEPT to be at least nine; with a smaller value the list would stop early while the
    // count still matched.
    EXPECT_EQ(refused.kept(), expected);
    EXPECT_EQ(refused.count(), expected.size());
    // What is admitted passes every limit of the cache.
    EXPECT_NO_THROW(filter_status(admitted));
}

TEST(AdmitStatus, CutsAsTheFilterDoesAndHoldsTheWholeToTheCacheLimit) {
    json::object storage;
    RefusedValues refused;
    json::array many(300, json::object{{"name", "A"}});
    // Each status stays within the limits but holds something the filter removes: a macro, a null
    // object, a variable that is no offset, or a list of 300 objects. Admission must make the same
    // cuts.
    for (auto status : {O(R"({"fan":{"speed":1},"gcode_macro PAUSE":{"x":1}})"), O(R"({"fan":{"speed":1},"toolhead":null})"),
                        O(R"({"save_variables":{"variables":{"t0_offset_x":0.1,"other":2}}})"),
                        json::object{{"exclude_object", json::object{{"objects", many}}}}}) {
        // The same storage serves all four calls, so equality also shows that nothing from an
        // earlier call leaks into a later result.
        EXPECT_EQ(relay_text(admit_status(status, storage, refused)), relay_text(filter_status(status)));
    }
    // Ordinary cuts are not refusals, so nothing may have been recorded by any of the calls above.
    EXPECT_TRUE(refused.empty());

    // Over the cache limit: the largest fields go first, the later of two equals first.
    auto big = [](char c, std::size_t n) { return json::value(repeat(std::string(1, c), n)); };
    // The five long texts come to 5,000,001 bytes, over the cache limit. Dropping b, the largest
    // by one byte, leaves about 4,000,000, which fits, so the others stay.
    json::object status{{"fan", json::object{{"a", big('a', 1000000)}, {"b", big('b', 1000001)}, {"c", 1}}},
                        {"led x", json::object{{"d", big('d', 1000000)}, {"e", big('e', 1000000)}, {"f", big('f', 1000000)}}}};
    const json::object& admitted = admit_status(status, storage, refused);
    EXPECT_EQ(refused.kept(), (std::vector<RefusedValue>{{"fan", "b", Refusal::left_out}}));
    EXPECT_LE(wire_bytes(json::value(admitted)), MAX_CACHE_BYTES);
    EXPECT_EQ(admitted.at("fan").as_object().size(), 2u);
    // Records add up over calls, so without this the second comparison would still contain the
    // first call's entry.
    refused.clear();
    // A sixth text brings the total to 6,000,001 bytes. Removing b leaves 5,000,000, still too
    // much, and among the five equal ones the last, g, goes next.
    status["led x"].as_object()["g"] = big('g', 1000000);
    // Fills storage anew, so the earlier reference admitted now sees the new content and must not
    // be read as the first result.
    const json::object& again = admit_status(status, storage, refused);
    EXPECT_EQ(refused.kept(), (std::vector<RefusedValue>{{"fan", "b", Refusal::left_out}, {"led x", "g", Refusal::left_out}}));
    EXPECT_LE(wire_bytes(json::value(again)), MAX_CACHE_BYTES);
}

// The list of records is capped, but the counter goes on: after 20 additions it says 20 while only
// KEPT records are stored.
TEST(AdmitStatus, ReportsTheFirstFewRefusalsAndHowManyInAll) {
    RefusedValues refused;
    for (int i = 0; i < 20; ++i) refused.add("fan", "f" + std::to_string(i), Refusal::left_out);
    EXPECT_EQ(refused.count(), 20u);
    EXPECT_EQ(refused.kept().size(), RefusedValues::KEPT);
    RefusedValues more;
    // These three bytes encode a surrogate, which is not valid UTF-8. The name is repaired when it
    // is added and becomes a single U+FFFD.
    more.add("led \xED\xA0\x80", "", Refusal::left_out);
    // Adding one collection to another carries over the full count, including refusals that were
    // never stored: 1 + 20 = 21.
    more.add(refused);
    EXPECT_EQ(more.count(), 21u);
    EXPECT_EQ(more.kept().front().object, "led \xEF\xBF\xBD");
}

// The result must be a deep copy. If the nested list were shared, appending to it would change the
// status the caller still holds.
TEST(FilterStatus, ResultSharesNothingWithTheInput) {
    auto status = O(R"({"fan":{"list":[1,2]}})");
    auto result = filter_status(status, O(R"({"fan":["list"]})"));
    result["fan"].as_object()["list"].as_array().emplace_back(3);
    EXPECT_EQ(status.at("fan").at("list").as_array().size(), 2u);
}

// Merging works field by field and no deeper. State is replaced at its old position, message is
// appended with null as its value, and map is replaced whole, so its b disappears. An empty update
// keeps toolhead as it was, and an empty new object is still added.
TEST(MergeStatus, ReplacesFieldsInPlaceAndAppendsNewOnes) {
    auto current = O(R"({"print_stats":{"state":"standby","filename":"a.gcode"},
                         "fan":{"map":{"a":1,"b":2}},"toolhead":{"x":1}})");
    auto update = O(R"({"print_stats":{"state":"printing","message":null},
                        "fan":{"map":{"a":3}},"toolhead":{},"extruder":{}})");
    auto merged = merge_status(current, update);
    EXPECT_EQ(relay_text(merged),
              R"({"print_stats":{"state":"printing","filename":"a.gcode","message":null},)"
              R"("fan":{"map":{"a":3}},"toolhead":{"x":1},"extruder":{}})");
    // Changes a nested map of the result to show that it is shared with neither the current status
    // nor the update.
    merged["fan"].as_object()["map"].as_object()["z"] = 1;
    EXPECT_EQ(relay_text(current.at("fan")), R"({"map":{"a":1,"b":2}})");
    EXPECT_EQ(relay_text(update.at("fan")), R"({"map":{"a":3}})");
}

// Entries beyond the 256th are cut off the end, and an outline of more than 128 points is removed
// whole, not shortened. Entries that are not maps and polygons that are not lists pass unchanged.
TEST(StatusLimits, FilterAndMergeCutExcludeObjectToWhatAMessageCarries) {
    json::array many;
    for (int i = 0; i < 260; ++i) many.push_back(json::object{{"name", "P" + std::to_string(i)}});
    json::array outline(129, json::array{1.0, 2.0});
    json::array short_outline(128, json::array{1.0, 2.0});
    many[0].as_object()["polygon"] = outline;
    many[1].as_object()["polygon"] = short_outline;
    many[2] = "not an object";
    many[3].as_object()["polygon"] = "not a list";
    json::object status{{"exclude_object", json::object{{"objects", many}, {"current_object", nullptr}}}};
    const auto objects = O(R"({"exclude_object":["objects","current_object"]})");

    // Merging into an empty status must apply the same cuts as filtering, since an update can
    // reach the cache by that way alone.
    for (const json::object& result : {filter_status(status, objects), merge_status(json::object(), status)}) {
        const auto& list = result.at("exclude_object").at("objects").as_array();
        ASSERT_EQ(list.size(), 256u);
        EXPECT_EQ(relay_text(list[0]), R"({"name":"P0"})");
        EXPECT_EQ(list[1].at("polygon").as_array().size(), 128u);
        EXPECT_EQ(list[2], "not an object");
        EXPECT_EQ(list[3].at("polygon"), "not a list");
        EXPECT_EQ(list[255].at("name"), "P255");
        EXPECT_TRUE(result.at("exclude_object").as_object().contains("current_object"));
        // The validator refuses longer lists and outlines, so this ties the cuts to what a state
        // message may contain.
        EXPECT_TRUE(valid_state_data(json::object{{"status", result}}));
    }
    // The input is left as it was.
    EXPECT_EQ(status.at("exclude_object").at("objects").as_array().size(), 260u);
    EXPECT_EQ(status.at("exclude_object").at("objects").at(0).at("polygon").as_array().size(), 129u);
}

// With its two quotes each text takes exactly MAX_MESSAGE_BYTES. Three of them fit the cache, but
// a fourth plus the names and punctuation does not. The merge then throws, and the current status
// must stay usable.
TEST(MergeStatus, OversizedResultFailsAndLeavesCurrentAlone) {
    auto big = repeat("x", MAX_MESSAGE_BYTES - 2);
    json::object current;
    for (int i = 0; i < 3; ++i) current.emplace("led l" + std::to_string(i), json::object{{"t", big}});
    const auto before = relay_text(current);
    json::object update{{"led l3", json::object{{"t", big}}}};
    expect_value_error([&] { merge_status(current, update); }, "Moonraker state cache exceeds relay limits");
    EXPECT_EQ(relay_text(current), before);
    // Just under the limit passes.
    json::object smaller{{"led l3", json::object{{"t", repeat("x", 1000)}}}};
    EXPECT_NO_THROW(merge_status(current, smaller));
}

TEST(StatusLimits, CacheLimitIsExactForFilterAndMerge) {
    const auto objects = O(R"({"fan":["a","b","c","d","e"]})");
    auto at_limit = status_of_size(MAX_CACHE_BYTES);
    // Stops here if the built status misses its size, because the checks below mean something only
    // at exactly the limit and one byte above it.
    ASSERT_EQ(wire_bytes(json::value(at_limit)), MAX_CACHE_BYTES);
    EXPECT_NO_THROW(filter_status(at_limit, objects));
    EXPECT_NO_THROW(merge_status(json::object{}, at_limit));
    auto over = status_of_size(MAX_CACHE_BYTES + 1);
    // The same excess is reported in different words, as a status by the filter and as a state
    // cache by the merge.
    expect_value_error([&] { filter_status(over, objects); }, "Moonraker status exceeds relay limits");
    expect_value_error([&] { merge_status(json::object{}, over); }, "Moonraker state cache exceeds relay limits");
}

// An object needs both to be in the set and to be of a permitted kind, so the macro is dropped
// although it is listed. Inside an object only known limits with finite numbers stay, and MAX_TEMP
// shows that names are case-sensitive. When no limit is left, as for heater_bed, the empty map
// remains.
TEST(SafeSettings, KeepsLimitsOfAllowedObjects) {
    std::set<std::string> objects{"heater_bed", "extruder", "gcode_macro X", "fan"};
    json::value settings = J(R"({"extruder":{"max_temp":300,"pid_kp":22.2,"min_temp":0,"MAX_TEMP":1,"max_power":true},
                                 "heater_bed":{"max_temp":"120"},"gcode_macro X":{"max_temp":1},
                                 "fan":"text","heater_generic c":{"max_temp":5}})");
    settings.as_object()["extruder"].as_object()["max_power"] = NaN;
    EXPECT_EQ(relay_text(safe_settings(objects, settings)), R"({"extruder":{"max_temp":300,"min_temp":0},"heater_bed":{}})");
    // Settings that are no map at all give an empty map, not an error.
    for (const char* not_a_map : {"null", "[]", R"("x")"})
        EXPECT_EQ(relay_text(safe_settings(objects, J(not_a_map))), "{}");
}

// ---- Safety projection -------------------------------------------------------------------

json::object project(std::string_view status, bool online = true) {
    // Moonraker counts as online unless a case says otherwise, so the cases below need to vary
    // only the status.
    return safety_projection(O(status), online);
}

// Every section is present even when nothing is known, so a reader never has to test for a missing
// one. Unknown states fall to the cautious side: offline and disconnected.
TEST(SafetyProjection, EmptyInput) {
    EXPECT_EQ(relay_text(safety_projection(J("{}"))),
              R"({"online":false,"connection":{"agent":"online","moonraker":"offline","klippy":"disconnected"},)"
              R"("print":{},"motion":{},"heaters":{},"excludeObject":{}})");
}

TEST(SafetyProjection, OnlineNeedsMoonrakerExactlyTrueAndKlippyReady) {
    auto ready = O(R"({"webhooks":{"state":"ready"}})");
    // None of these is the boolean true, so none may count as online, even though Klippy is ready.
    for (const char* flag : {"1", R"("true")", "null"}) {
        auto p = safety_projection(json::object{{"status", ready}, {"moonrakerOnline", J(flag)}});
        EXPECT_EQ(p.at("online"), false) << flag;
        EXPECT_EQ(p.at("connection").at("moonraker"), "offline") << flag;
    }
    EXPECT_EQ(safety_projection(json::object{{"status", ready}, {"moonrakerOnline", true}}).at("online"), true);
    // The Klippy state is passed on as it came, even as null or a number, but only "ready" makes
    // the printer online. A null state stays null and does not turn into "disconnected".
    for (const char* state : {R"("startup")", "null", "3"}) {
        auto p = project(std::string(R"({"webhooks":{"state":)") + state + "}}");
        EXPECT_EQ(p.at("online"), false);
        EXPECT_EQ(relay_text(p.at("connection").at("klippy")), state);
    }
}

TEST(SafetyProjection, PrintFields) {
    struct Case {
        const char* duration;
        const char* elapsed;  // nullptr: left out
    };
    // A duration is carried if it is a finite number from 0 to 2147483647, the largest signed
    // 32-bit value. Anything else leaves the field out instead of clamping it.
    for (const auto& c : std::vector<Case>{{"12.5", "12.5"}, {"0", "0"}, {"2147483647", "2147483647"},
                                           {"-1", nullptr}, {"2147483648", nullptr}, {"NaN", nullptr},
                                           {"Infinity", nullptr}, {"true", nullptr}, {R"("5")", nullptr},
                                           {"18446744073709551615", nullptr}}) {
        auto p = project(std::string(R"({"print_stats":{"print_duration":)") + c.duration + "}}");
        const auto* elapsed = p.at("print").as_object().if_contains("elapsedSeconds");
        if (c.elapsed)
            EXPECT_TRUE(elapsed && relay_text(*elapsed) == c.elapsed) << c.duration;
        else
            EXPECT_EQ(elapsed, nullptr) << c.duration;
    }
    // The same rule must hold when the number is stored as an unsigned integer.
    json::object unsigned_duration{{"print_stats", json::object{{"print_duration", std::uint64_t{12}}}}};
    EXPECT_EQ(relay_text(safety_projection(unsigned_duration, true).at("print")), R"({"elapsedSeconds":12})");
    // Fields are chosen by type, not by content: the empty text is kept, while a numeric filename
    // and a numeric is_active are left out.
    EXPECT_EQ(relay_text(project(R"({"print_stats":{"state":"","filename":7},"virtual_sdcard":{"is_active":1}})")
                             .at("print")),
              R"({"state":""})");
    // False is a real answer and must not be treated like a missing one.
    EXPECT_EQ(relay_text(project(R"({"virtual_sdcard":{"is_active":false}})").at("print")),
              R"({"virtualSdActive":false})");
}

TEST(SafetyProjection, OnlyTheActiveExtruderIsListed) {
    // The first tool is called plain "extruder", so extruder0 is no valid name, nor is a number
    // with a leading zero. Without a valid active extruder no heater is listed, even one that
    // could extrude.
    for (const char* bad : {R"("extruder0")", R"("extruder01")", "1"}) {
        auto p = project(std::string(R"({"toolhead":{"extruder":)") + bad + R"(},"extruder":{"can_extrude":true}})");
        EXPECT_EQ(relay_text(p.at("motion")), "{}");
        EXPECT_EQ(relay_text(p.at("heaters")), "{}");
    }
    // The active extruder has no status here. It is still listed, with canExtrude false, and the
    // state of the other extruder is not used in its place.
    auto p = project(R"({"toolhead":{"extruder":"extruder2"},"extruder":{"can_extrude":true}})");
    EXPECT_EQ(relay_text(p.at("motion")), R"({"activeExtruder":"extruder2"})");
    EXPECT_EQ(relay_text(p.at("heaters")), R"({"extruder2":{"canExtrude":false}})");
    // Only the boolean true permits extrusion; the number 1 does not.
    p = project(R"({"toolhead":{"extruder":"extruder1"},"extruder1":{"can_extrude":1}})");
    EXPECT_EQ(relay_text(p.at("heaters")), R"({"extruder1":{"canExtrude":false}})");
    p = project(R"({"toolhead":{"extruder":"extruder1"},"extruder1":{"can_extrude":true}})");
    EXPECT_EQ(relay_text(p.at("heaters")), R"({"extruder1":{"canExtrude":true}})");
}

TEST(SafetyProjection, ExcludeObject) {
    // Without a list of objects the whole section stays empty, even if excluded and current names
    // are known.
    EXPECT_EQ(relay_text(project(R"({"exclude_object":{"excluded_objects":["A"],"current_object":"A"}})")
                             .at("excludeObject")),
              "{}");
    // Entries shrink to their name, and those without a text name are dropped. The two missing
    // fields get defaults, an empty list and null.
    EXPECT_EQ(relay_text(project(R"({"exclude_object":{"objects":[
                  {"name":"A","polygon":[[0,0]],"center":[1,1]},"B",{"name":3},{}]}})")
                             .at("excludeObject")),
              R"({"objects":[{"name":"A"}],"excludedNames":[],"currentObject":null})");
    // An empty list of objects still counts as present, and the other two values are then passed
    // on without a check of their type.
    EXPECT_EQ(relay_text(project(R"({"exclude_object":{"objects":[],"excluded_objects":"odd","current_object":"B"}})")
                             .at("excludeObject")),
              R"({"objects":[],"excludedNames":"odd","currentObject":"B"})");
}

}  // namespace
}  // namespace quorvel::relay
