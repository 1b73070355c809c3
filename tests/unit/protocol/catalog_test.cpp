/*
 * Pins down how printer object names, gcode templates and configuration settings become macro
 * names, parameter hints and component lists. Results are mostly compared as serialised JSON text,
 * so member order, number spelling and absent members all count. The tests go from name extraction
 * through template scanning to the catalogs that combine both, and end with the check for complete
 * fan settings. Each test builds its own input, and the template scanner is also compared with a
 * plain Boost.Regex search on generated text.
 */
#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <random>

#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "protocol/protocol_catalog.hpp"

namespace quorvel::protocol {
namespace {

std::string relay(const json::value& v) { return json::write_relay(v); }

// Stripping comes before the duplicate and empty checks: both spellings of _CLEAN give one entry,
// and the bare prefix and the one followed by a no-break space give none. Code point order puts
// '_' (0x5F) after 'P' (0x50) and before 'l' (0x6C).
TEST(ConsoleMacroNames, PrefixStripDistinctAndCodePointOrder) {
    const std::vector<std::string> objects = {"gcode_macro PRINT_START", "gcode_macro  _CLEAN ",
                                              "gcode_macro _CLEAN", "gcode_macro ", "gcode_macros X",
                                              "gcode_macro lower", "gcode_macro \u00a0 "};
    EXPECT_EQ(console_macro_names(objects),
              (std::vector<std::string>{"PRINT_START", "_CLEAN", "lower"}));
    const std::set<std::string> as_set = {"gcode_macro B", "gcode_macro A"};
    EXPECT_EQ(console_macro_names(as_set), (std::vector<std::string>{"A", "B"}));
}

TEST(GcodeMacroCommands, EveryMacroUpperCasedAsKlipperRegistersIt) {
    const std::vector<std::string> objects = {"gcode_macro PRINT_START", "gcode_macro  clean_nozzle ",
                                              "gcode_macro stra\u00dfe", "gcode_macros X", "gcode_macro ",
                                              "extruder"};
    // Upper-casing can lengthen a name: the sharp s becomes SS, so a mapping of one character to
    // one would fail here.
    EXPECT_EQ(gcode_macro_commands(objects), (GcodeMacroSet{"PRINT_START", "CLEAN_NOZZLE", "STRASSE"}));
    // Not capped like the catalog.
    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("gcode_macro m" + std::to_string(1000 + i));
    const GcodeMacroSet commands = gcode_macro_commands(many);
    EXPECT_EQ(commands.size(), 600u);
    // M1599 is the largest of the 600 names, so a cap that kept the smallest ones would lose it.
    EXPECT_TRUE(commands.contains("M1599"));
}

TEST(MacroParameterHints, TemplateTable) {
    // One character over the limit for names; name_64, a letter plus 63 more, is just within it.
    const std::string long_name(65, 'N');
    const std::string name_64 = "A" + std::string(63, 'b');
    const std::string default_1024(1024, 'd');
    // A default over 1024 characters is dropped alone, and the hint keeps its name and type.
    const std::string default_1025(1025, 'd');
    // A match runs to the first closing brace it can use, so params.B in the same tag as params.A
    // yields no hint. Names must start with a letter. When X appears twice, the later match
    // replaces the whole hint but keeps the first position, so X loses its int type and still
    // precedes Y. Names found by 'NAME' in params come after those from params.NAME, and add
    // nothing if already present. The first type filter wins, and float is not reported as a type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{% set speed = params.SPEED|default(100)|int %}",
         R"([{"name":"SPEED","type":"int","defaultValue":"100"}])"},
        {"{% set t = params.TEMP|float %}", R"([{"name":"TEMP"}])"},
        {"{{ params.X|default(0.5)|float }}", R"([{"name":"X","defaultValue":"0.5"}])"},
        {"{{ params.X|string|default('a')|int }}", R"([{"name":"X","type":"string","defaultValue":"a"}])"},
        {"{{ params.X|default(\"q\") }}", R"([{"name":"X","defaultValue":"q"}])"},
        {"{{ params.X|default('') }}", R"([{"name":"X","defaultValue":""}])"},
        {"{{ params.X|double }}", R"([{"name":"X","type":"double"}])"},
        {"{{ params._HIDDEN }} {{ params.1ST }} {{ params." + long_name + " }}", "[]"},
        {"{{ params." + name_64 + " }}", R"([{"name":")" + name_64 + R"("}])"},
        {"{% if params.A and params.B %}", R"([{"name":"A"}])"},
        {"{% if 'FAST' in params %}{{ params.Z }}\n{% if 'SLOW' not in params %}",
         R"([{"name":"Z"},{"name":"FAST"},{"name":"SLOW"}])"},
        {"{% if 'Z' in params %}{{ params.Z|int }}", R"([{"name":"Z","type":"int"}])"},
        {"{{ params.X|int }}\n{{ params.Y }}\n{{ params.X|default(3) }}",
         R"([{"name":"X","defaultValue":"3"},{"name":"Y"}])"},
        {"{{ params.X|default(" + default_1024 + ") }}",
         R"([{"name":"X","defaultValue":")" + default_1024 + R"("}])"},
        {"{{ params.X|int|default(" + default_1025 + ") }}", R"([{"name":"X","type":"int"}])"},
        // A line feed ends every match; a carriage return does not.
        {"{{ params.X\n}}", "[]"},
        {"{{ params.X|int }}\r\n{{ params.Y }}\r\n", R"([{"name":"X","type":"int"},{"name":"Y"}])"},
        {"{{ params.X|default('a\r') }}", R"([{"name":"X","defaultValue":"a\r"}])"},
        {"no template at all", "[]"},
        {"", "[]"},
    };
    for (const auto& [gcode, expected] : cases) {
        EXPECT_EQ(relay(macro_parameter_hints(gcode)), expected) << gcode;
    }
}

TEST(MacroParameterHints, KeepsTheFirst32InOrderOfAppearance) {
    std::string gcode;
    for (int i = 0; i < 40; ++i) gcode += "{{ params.P" + std::to_string(i) + " }}\n";
    const json::array hints = macro_parameter_hints(gcode);
    // Asserted, not expected, because index 31 is read below. Sorting by text would put P37 there,
    // not P31.
    ASSERT_EQ(hints.size(), 32u);
    EXPECT_EQ(hints[0].at("name"), json::value("P0"));
    EXPECT_EQ(hints[31].at("name"), json::value("P31"));
}

TEST(MacroParameterHints, LinesOfFailingStartsStayFast) {
    // Without care each of these takes quadratic time: every '{' scans to the
    // end of its line and fails.
    const std::string braces(20000, '{');
    EXPECT_EQ(json::write_relay(macro_parameter_hints(braces + "params.A" + std::string(20000, '%'))), "[]");
    EXPECT_EQ(json::write_relay(macro_parameter_hints("{{ params.A }}" + braces + "params.B")),
              R"([{"name":"A"}])");
    // Here the closing brace exists but the "if" is missing, so the membership pattern fails from
    // every brace. The next case has the "if" but no closing brace after the first match.
    EXPECT_EQ(json::write_relay(macro_parameter_hints(braces + "'A' in params }")), "[]");
    EXPECT_EQ(json::write_relay(macro_parameter_hints("{% if 'A' in params %}" + braces + " if 'B' in params")),
              R"([{"name":"A"}])");
}

// The plain search over the whole template, as the patterns are written.
std::vector<std::pair<std::size_t, std::size_t>> plain_spans(const std::string& text, const boost::regex& re) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    boost::cregex_iterator it(text.data(), text.data() + text.size(), re);
    for (const boost::cregex_iterator end; it != end; ++it) {
        // Spans are half-open offsets into the text: "{{ params.A }}" gives (0, 13), as the lazy
        // pattern stops at the first closing brace.
        out.emplace_back((*it)[0].first - text.data(), (*it)[0].second - text.data());
    }
    return out;
}

TEST(MacroParameterHints, MatchesEqualThePlainSearch) {
    const boost::regex parameter(
        R"re(\{%?[^\n]*?params\.([A-Za-z_0-9]+)(?:\|(int|string|double))?(?:\|default\('?"?([^\n]*?)"?'?\))?(?:\|(int|string))?[^\n]*?%?\})re");
    const boost::regex membership(R"re(\{%?[^\n]*?if[^\n]*?'([A-Za-z_0-9]+)' (?:not )?in params[^\n]*?%?\})re");
    // Fragments of both patterns, plus line breaks and stray quotes, make near matches frequent,
    // which single random characters would seldom do.
    const std::vector<std::string> tokens = {"{", "{%", "%}", "}", "params.", "params", "A", "b_1", "_", "|int",
                                             "|string", "|default(", ")", "'", "\"", " in params", " not ",
                                             "if", "\n", "\r", " ", "x", ".", "9", "'A'", "'Z9'",
                                             "{% if ", " %}", "params.Q|default('"};
    // The seed is fixed and the raw output is reduced with %, since the standard fixes this
    // generator's sequence but not that of the distributions. A failing round therefore repeats on
    // any platform.
    std::mt19937 random(12345);
    int parameter_rounds = 0;
    int membership_rounds = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) text += tokens[random() % tokens.size()];
        const auto expected_parameters = plain_spans(text, parameter);
        const auto expected_memberships = plain_spans(text, membership);
        // Comparing whole spans also catches a match that has the right name but starts at a later
        // brace or ends elsewhere.
        EXPECT_EQ(detail::parameter_match_spans(text), expected_parameters) << text;
        EXPECT_EQ(detail::membership_match_spans(text), expected_memberships) << text;
        parameter_rounds += !expected_parameters.empty();
        membership_rounds += !expected_memberships.empty();
    }
    // The sample must exercise both patterns.
    EXPECT_GT(parameter_rounds, 200);
    // The bound is lower because a membership match needs a brace, "if", a quoted name, " in
    // params" and a closing brace in that order on one line.
    EXPECT_GT(membership_rounds, 30);
}

TEST(MacroCatalog, SectionsAndHelpMatchAcrossCase) {
    const std::vector<std::string> objects = {"gcode_macro PRINT_START", "gcode_macro Other",
                                              "extruder"};
    // Section names match whatever their case. A gcode value that is not a string, or a section
    // that is not an object, leaves the parameter list empty.
    const json::value settings = json::parse(R"({
        "gcode_macro print_start": {"gcode": "{{ params.TEMP|default(200)|int }}"},
        "gcode_macro other": {"gcode": 5},
        "gcode_macro OTHER": "not a section"})");
    // The text is stripped before it is cut to 256 characters. Cutting first would leave only 254
    // letters after the two leading spaces.
    const std::string help_300 = "  " + std::string(300, 'h') + "  ";
    json::object help;
    help["print_start"] = help_300;
    // Help that is blank after stripping adds no description member.
    help["OTHER"] = " \t ";
    const json::array catalog = macro_catalog(objects, settings, help);
    EXPECT_EQ(relay(catalog),
              R"([{"name":"Other","parameters":[]},)"
              R"({"name":"PRINT_START","parameters":[{"name":"TEMP","type":"int","defaultValue":"200"}],)"
              R"("description":")" + std::string(256, 'h') + R"("}])");
}

TEST(MacroCatalog, NullInputsAndUnicodeCaseMapping) {
    const std::vector<std::string> objects = {"gcode_macro A", "gcode_macro \u00dfETUP"};
    EXPECT_EQ(relay(macro_catalog(objects, nullptr, nullptr)),
              R"([{"name":"A","parameters":[]},{"name":"ßETUP","parameters":[]}])");
    // Help is looked up by the full upper-case mapping ("ß" -> "SS").
    const json::value help = json::parse(R"({"ssetup": "Sets up"})");
    const json::array catalog = macro_catalog(objects, nullptr, help);
    EXPECT_EQ(catalog[1].at("description"), json::value("Sets up"));
}

TEST(MacroCatalog, KeepsThe512SmallestNames) {
    std::vector<std::string> objects;
    // Names arrive in descending order, so keeping the first 512 seen would give M1088 to M1599.
    // Starting at 1000 keeps the numbers at four digits, where text order equals numeric order.
    for (int i = 599; i >= 0; --i) objects.push_back("gcode_macro M" + std::to_string(1000 + i));
    const json::array catalog = macro_catalog(objects, nullptr, nullptr);
    ASSERT_EQ(catalog.size(), 512u);
    EXPECT_EQ(catalog.front().at("name"), json::value("M1000"));
    EXPECT_EQ(catalog.back().at("name"), json::value("M1511"));
}

TEST(ComponentCatalog, ClassifiesHeatersFansAndLights) {
    // The repeated heater_bed must be listed once. After "extruder" only digits may follow, and
    // the superscript two counts as one, while extruderx and extruder_stepper belt appear in no
    // list.
    const std::vector<std::string> objects = {
        "heater_bed", "extruder", "extruder1", "extruder_stepper belt", "heater_generic chamber",
        "temperature_fan exhaust", "fan", "fan_generic filter", "heater_fan hotend_fan",
        "controller_fan board", "temperature_sensor mcu", "output_pin beeper", "neopixel strip",
        "gcode_macro X", "extruder\u00b2", "extruderx", "heater_bed"};
    // Limits of the wrong type, such as "0" or true, are left out. A max_power counts only above 0
    // and up to 1: 1 and 0.25 are kept, 0 and 1.5 are not.
    const json::value settings = json::parse(R"({
        "extruder": {"min_temp": 0, "max_temp": 280.5},
        "heater_bed": {"min_temp": "0", "max_temp": true},
        "fan_generic filter": {"max_power": 1},
        "fan": {"max_power": 0},
        "heater_fan hotend_fan": {"max_power": 1.5},
        "controller_fan board": {"max_power": 0.25},
        "temperature_fan exhaust": {"max_power": "1", "max_temp": 70}})");
    // A temperature_fan appears under both temperatures and fans, but has a controlName only in
    // the first. Integers come out as doubles, so 70 is written 70.0.
    EXPECT_EQ(relay(component_catalog(objects, settings)),
              R"({"temperatures":[)"
              R"({"objectName":"extruder","kind":"heater","controlName":"extruder","minTemp":0.0,"maxTemp":280.5},)"
              R"({"objectName":"extruder1","kind":"heater","controlName":"extruder1"},)"
              R"({"objectName":"extruder²","kind":"heater","controlName":"extruder²"},)"
              R"({"objectName":"heater_bed","kind":"heater","controlName":"heater_bed"},)"
              R"({"objectName":"heater_generic chamber","kind":"heater","controlName":"chamber"},)"
              R"({"objectName":"temperature_fan exhaust","kind":"temperatureFan","controlName":"exhaust","maxTemp":70.0},)"
              R"({"objectName":"temperature_sensor mcu","kind":"sensor"}],)"
              R"("fans":[)"
              R"({"objectName":"controller_fan board","kind":"controller","maxPower":0.25},)"
              R"({"objectName":"fan","kind":"default","controlName":"fan"},)"
              R"({"objectName":"fan_generic filter","kind":"generic","controlName":"filter","maxPower":1.0},)"
              R"({"objectName":"heater_fan hotend_fan","kind":"heater"},)"
              R"({"objectName":"temperature_fan exhaust","kind":"temperature"}],)"
              R"("lighting":[)"
              R"({"objectName":"neopixel strip","kind":"neopixel"},)"
              R"({"objectName":"output_pin beeper","kind":"output_pin"}]})");
}

TEST(ComponentCatalog, SectionsAreMatchedByExactName) {
    const std::vector<std::string> objects = {"fan_generic Filter"};
    const json::value settings = json::parse(R"({"fan_generic filter": {"max_power": 0.5}})");
    // Unlike macro sections, "filter" does not match "Filter", so maxPower is absent, just as when
    // no settings are passed.
    EXPECT_EQ(relay(component_catalog(objects, settings).at("fans")),
              R"([{"objectName":"fan_generic Filter","kind":"generic","controlName":"Filter"}])");
    EXPECT_EQ(relay(component_catalog(objects).at("fans")),
              R"([{"objectName":"fan_generic Filter","kind":"generic","controlName":"Filter"}])");
}

TEST(FanSettingsComplete, Table) {
    const std::vector<std::string> fans = {"fan", "heater_fan h", "extruder"};
    const std::vector<std::string> none = {"extruder"};
    EXPECT_FALSE(fan_configuration_settings_complete(fans, nullptr));
    // Settings must be an object even when there is no fan to look up; an empty object is then
    // enough.
    EXPECT_FALSE(fan_configuration_settings_complete(none, nullptr));
    EXPECT_FALSE(fan_configuration_settings_complete(none, json::parse("[]")));
    EXPECT_TRUE(fan_configuration_settings_complete(none, json::object()));
    // An empty section counts as present, and the extruder, not being a fan, needs none.
    EXPECT_TRUE(fan_configuration_settings_complete(
        fans, json::parse(R"({"fan": {}, "heater_fan h": {"x": 1}})")));
    EXPECT_FALSE(fan_configuration_settings_complete(
        fans, json::parse(R"({"fan": null, "heater_fan h": {}})")));
    EXPECT_FALSE(fan_configuration_settings_complete(
        fans, json::parse(R"({"FAN": {}, "heater_fan h": {}})")));
}

}  // namespace
}  // namespace quorvel::protocol
