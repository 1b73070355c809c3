/*
 * Checks which printer objects may be subscribed to, which subscription documents are valid, and
 * how several documents are merged into one. The rules build on each other: valid_subscription
 * applies the object allow list together with its own field and count rules, and
 * merge_subscriptions skips documents that are not valid before joining the rest to BASE_OBJECTS.
 * Its result is sorted, so the tests can compare it as text. The limits apply again to the union,
 * which can be too large even when its inputs are valid.
 */
#include "relay/relay_protocol.hpp"

#include "platform/errors.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::relay {
namespace {

using test::J;
using test::O;
using test::repeat;
using test::sensor_name;

// A name is either fixed, like fan, which takes no suffix, or a known prefix followed by at least
// one more character. Extruder numbers start at 1 and have no leading zero. Matching is
// case-sensitive and does not trim, so a second space after heater_generic counts as part of the
// name. The limit is 128 characters for the full name: "led " takes 4, which leaves 124.
TEST(AllowedObject, NameTable) {
    struct Case {
        std::string name;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"extruder", true},
        {"extruder1", true},
        {"extruder10", true},
        {"extruder0", false},
        {"extruder01", false},
        {"Extruder", false},
        {"extruder_stepper", false},
        {"extruder ", false},
        {"heater_generic chamber", true},
        {"heater_generic  chamber", true},
        {"heater_generic ", false},
        {"heater_generic", false},
        {"fan", true},
        {"heater_bed", true},
        {"fan x", false},
        {"heater_bed x", false},
        {"fan_generic aux", true},
        {"heater_fan hotend_fan", true},
        {"tmc2209 stepper_x", true},
        {"tmc2209stepper_x", false},
        {"tmc5161 stepper_x", false},
        {"TMC2209 stepper_x", false},
        {"led " + repeat("x", 124), true},
        {"led " + repeat("x", 125), false},
        {"led " + repeat("\xc3\xa9", 124), true},  // characters, not bytes
        {"", false},
        {"gcode_macro PAUSE", false},
        {"configfile", false},
        {"idle_timeout", false},
        {" fan", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed_object(c.name), c.allowed) << "'" << c.name << "'";
        // The JSON overload must agree with the text overload for the same name.
        EXPECT_EQ(allowed_object(json::value(c.name)), c.allowed) << "'" << c.name << "'";
    }
    for (const auto& fixed : FIXED_OBJECTS) EXPECT_TRUE(allowed_object(fixed));
    // A prefix includes its trailing space, which is why a bare x can be appended and why
    // "tmc2209stepper_x" is refused.
    for (const auto& prefix : OBJECT_PREFIXES) EXPECT_TRUE(allowed_object(std::string(prefix) + "x"));
}

// A list or object that contains an allowed name is still refused; the value itself must be text.
TEST(AllowedObject, ValuesThatAreNotTextAreRefused) {
    for (const auto& v : {json::value(nullptr), json::value(1), json::value(json::array{"fan"}),
                          json::value(json::object{{"fan", 1}})})
        EXPECT_FALSE(allowed_object(v));
}

json::object subscription(std::string_view profile, json::object objects) {
    return json::object{{"profile", profile}, {"objects", std::move(objects)}};
}

// The count holds because sensor_name gives a different name for each index; emplace would ignore
// a repeated key.
json::object many_objects(int count) {
    json::object objects;
    for (int i = 0; i < count; ++i) objects.emplace(sensor_name(i), json::array{"temperature"});
    return objects;
}

json::array many_fields(int count, std::string_view prefix = "f") {
    json::array fields;
    for (int i = 0; i < count; ++i) fields.emplace_back(std::string(prefix) + std::to_string(i));
    return fields;
}

// The document must have exactly the two keys, in either order. The profile is matched by exact
// case, and an empty set of objects is valid.
TEST(ValidSubscription, DocumentShape) {
    EXPECT_TRUE(valid_subscription(J(R"({"profile":"monitor","objects":{}})")));
    EXPECT_TRUE(valid_subscription(J(R"({"objects":{},"profile":"dashboard"})")));
    for (const char* bad : {
             R"({"profile":"Dashboard","objects":{}})",
             R"({"profile":1,"objects":{}})",
             R"({"profile":null,"objects":{}})",
             R"({"profile":[],"objects":{}})",
             R"({"profile":{},"objects":{}})",
             R"({"profile":"monitor","objects":{},"extra":1})",
             R"({"profile":"monitor"})",
             R"({"profile":"monitor","objects":[]})",
             R"([])",
             R"(null)",
         })
        EXPECT_FALSE(valid_subscription(J(bad))) << bad;
}

// Field names follow identifier rules in ASCII: a letter or underscore first, then letters, digits
// or underscores, without duplicates. An empty field list is accepted, except for save_variables,
// which must list "variables" and nothing else. One refused object makes the whole document
// invalid, as with fan beside idle_timeout.
TEST(ValidSubscription, ObjectAndFieldRules) {
    struct Case {
        const char* objects;
        bool valid;
    };
    const std::vector<Case> cases = {
        {R"({"toolhead":[]})", true},
        {R"({"toolhead":["_x","is_active","A9"]})", true},
        {R"({"toolhead":["1st"]})", false},
        {R"({"toolhead":["is-active"]})", false},
        {R"({"toolhead":["is active"]})", false},
        {R"({"toolhead":["\u00e9t\u00e9"]})", false},
        {R"({"toolhead":[""]})", false},
        {R"({"toolhead":[1]})", false},
        {R"({"toolhead":["x","x"]})", false},
        {R"({"toolhead":"x"})", false},
        {R"({"save_variables":["variables"]})", true},
        {R"({"save_variables":[]})", false},
        {R"({"save_variables":["variables","variables"]})", false},
        {R"({"save_variables":["variables","other"]})", false},
        {R"({"gcode_macro PAUSE":["x"]})", false},
        {R"({"fan":["speed"],"idle_timeout":["state"]})", false},
    };
    for (const auto& c : cases) {
        auto doc = J(std::string(R"({"profile":"monitor","objects":)") + c.objects + "}");
        EXPECT_EQ(valid_subscription(doc), c.valid) << c.objects;
    }
    EXPECT_TRUE(valid_subscription(subscription("monitor", {{"fan", json::array{repeat("a", 128)}}})));
    EXPECT_FALSE(valid_subscription(subscription("monitor", {{"fan", json::array{repeat("a", 129)}}})));
}

// The limits are 256 objects in a document and 128 fields in an object, both inclusive.
TEST(ValidSubscription, CountLimits) {
    EXPECT_TRUE(valid_subscription(subscription("monitor", many_objects(256))));
    EXPECT_FALSE(valid_subscription(subscription("monitor", many_objects(257))));
    EXPECT_TRUE(valid_subscription(subscription("monitor", {{"fan", many_fields(128)}})));
    EXPECT_FALSE(valid_subscription(subscription("monitor", {{"fan", many_fields(129)}})));
}

// The base objects are present even when nothing was requested.
TEST(MergeSubscriptions, EmptyListGivesTheSortedBase) {
    auto expected = J(R"({"profile":"monitor","objects":{
        "display_status":["progress"],
        "print_stats":["filename","message","print_duration","state","total_duration"],
        "virtual_sdcard":["is_active","progress"],
        "webhooks":["hostname","state","state_message"]}})");
    auto merged = merge_subscriptions(std::span<const json::value>{});
    EXPECT_EQ(json::write_relay(merged), json::write_relay(expected));  // key order included
    // Unusable entries are skipped without an error and have no effect: two of them ask for the
    // dashboard profile, yet the result stays monitor.
    std::vector<json::value> junk = {json::value(nullptr), json::value("dashboard"),
                                     J(R"({"profile":"dashboard","objects":{"configfile":[]}})"),
                                     J(R"({"profile":"dashboard"})")};
    EXPECT_EQ(json::write_relay(merge_subscriptions(junk)), json::write_relay(expected));
}

TEST(MergeSubscriptions, DashboardWinsInEitherOrder) {
    json::value monitor = subscription("monitor", {{"fan", json::array{"speed"}}});
    json::value dashboard = subscription("dashboard", {});
    EXPECT_EQ(merge_subscriptions({monitor, dashboard}).at("profile"), "dashboard");
    EXPECT_EQ(merge_subscriptions({dashboard, monitor}).at("profile"), "dashboard");
    EXPECT_EQ(merge_subscriptions({monitor}).at("profile"), "monitor");
}

// The base adds four objects, so 252 requested ones reach 256 and 253 go over. The base also has
// five print_stats fields, so 123 more reach 128 and 124 go over.
TEST(MergeSubscriptions, UnionLimitsCountTheBase) {
    json::value fits = subscription("monitor", many_objects(252));
    json::value over = subscription("monitor", many_objects(253));
    // Shows that the input is valid alone, so the error below comes from the union and not from
    // skipping a bad document.
    ASSERT_TRUE(valid_subscription(over));
    EXPECT_EQ(merge_subscriptions({fits}).at("objects").as_object().size(), 256u);
    try {
        merge_subscriptions({over});
        FAIL() << "expected a ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Subscription union exceeds relay limits");
    }

    json::value fields_fit = subscription("monitor", {{"print_stats", many_fields(123)}});
    json::value fields_over = subscription("monitor", {{"print_stats", many_fields(124)}});
    EXPECT_EQ(merge_subscriptions({fields_fit}).at("objects").at("print_stats").as_array().size(), 128u);
    EXPECT_THROW(merge_subscriptions({fields_over}), ValueError);
}

// Fields of an object named in several inputs are joined without duplicates and sorted, so
// "position" and "extruder" come out in reverse order. The result must itself pass as a
// subscription.
TEST(MergeSubscriptions, SafetyObjectsUnionAndIndependence) {
    json::value safety = subscription("monitor", SAFETY_OBJECTS);
    json::value relay = subscription("dashboard", {{"toolhead", json::array{"position", "extruder"}},
                                                  {"fan", json::array{"speed"}}});
    auto merged = merge_subscriptions({relay, safety});
    EXPECT_EQ(merged.at("profile"), "dashboard");
    EXPECT_EQ(json::write_relay(merged.at("objects").at("toolhead")), R"(["extruder","position"])");
    EXPECT_TRUE(valid_subscription(merged));

    // The result shares nothing with the inputs or the constants.
    merged["objects"].as_object()["webhooks"].as_array().emplace_back("changed");
    EXPECT_EQ(BASE_OBJECTS.at("webhooks").as_array().size(), 3u);
    // A second merge is needed as well as the check on the constant, since it would reveal a
    // change kept anywhere else between calls.
    EXPECT_EQ(merge_subscriptions({relay, safety}).at("objects").at("webhooks").as_array().size(), 3u);

    // SAFETY_OBJECTS: the base objects first, then toolhead and exclude_object.
    std::vector<std::string> keys;
    // The constant keeps its own order, while a merged result is sorted by key.
    for (const auto& m : SAFETY_OBJECTS) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"webhooks", "print_stats", "virtual_sdcard", "display_status",
                                              "toolhead", "exclude_object"}));
}

}  // namespace
}  // namespace quorvel::relay
