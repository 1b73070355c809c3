// Golden tables of the command compiler, the macro line and the parameter validators.
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "support.hpp"

namespace quorvel::commands {
namespace {

using testing::object;
using testing::outcome;
using testing::repeat;

// One row of the command table. A script and a refusal share the expected field, so the leading
// "!" alone tells them apart; a command whose real script began with "!" could not be expressed
// here.
struct Case {
    std::string name;
    std::string parameters;  // JSON
    std::string expected;    // the script, or "!" and the refusal
};

// A validated number as text.
std::string plain(double value) { return gcode_number(value, FRACTION_DECIMALS, "out of range"); }

// The JSON text is parsed before outcome is entered, so a "!" result comes from command_script and
// not from a badly written row. The parsed object is a named local because the lambda captures it
// by reference.
std::string script_of(const Case& c) {
    const json::object values = object(c.parameters);
    return outcome([&] { return command_script(c.name, values); });
}

// Commands differ in how they treat unknown keys: print.pause, motion.disable_motors and
// motion.set_speed_factor ignore them, while the restarts, print.exclude_object and
// motion.set_extrude_factor refuse them. For spool.assign the type of both fields is checked
// before either range: tool 40 with spoolId "7" reports spoolId, not the assignment. An absent
// lighting "enabled" means on; a present one is judged by truthiness, so null, 0 and [] switch off
// but the text "false" switches on.
TEST(CommandScript, GoldenTable) {
    // For the part named "fan", percent becomes a 0 to 255 value. 50, 30 and 10 percent are 127.5,
    // 76.5 and 25.5, expected as 127, 76 and 26; rounding the exact halves up, down or to even
    // misses at least one of these, so reordering the arithmetic can break a row. 0.1 percent is
    // 0.255 and would turn into off, so it is refused, while a plain 0 is accepted. The largest
    // spoolId is 2^53: 2^53 + 1 must be refused although it becomes 2^53 when converted to double,
    // so the check has to come before such a conversion.
    const std::vector<Case> cases = {
        // raw G-code travels exactly as received
        {"raw.gcode", R"({"script": "  G28\nM84  ", "other": 1})", "  G28\nM84  "},
        {"raw.gcode", R"({})", "!Missing script"},
        {"raw.gcode", R"({"script": " \t\n "})", "!Missing script"},
        {"raw.gcode", R"({"script": 5})", "!Missing script"},
        {"raw.gcode", R"({"script": "\ud800G28"})", "!Invalid script"},
        {"print.pause", R"({"extra": [1]})", "PAUSE"},
        {"print.resume", R"({})", "RESUME"},
        {"print.cancel", R"({})", "CANCEL_PRINT"},
        {"print.exclude_object", R"({"objectName": "part_1.stl"})", "EXCLUDE_OBJECT NAME=part_1.stl"},
        {"print.exclude_object", R"({"objectName": "Part 1"})", "EXCLUDE_OBJECT NAME='Part 1'"},
        {"print.exclude_object", R"({"objectName": "a'b"})", "EXCLUDE_OBJECT NAME='a'\"'\"'b'"},
        {"print.exclude_object", R"({"objectName": "a;M112"})", "EXCLUDE_OBJECT NAME='a;M112'"},
        {"print.exclude_object", R"({"objectName": "a\nM112"})", "!Invalid objectName"},
        {"print.exclude_object", R"({"objectName": "a\u0000b"})", "!Invalid objectName"},
        {"print.exclude_object", R"({"objectName": "a", "b": 1})", "!Invalid parameters"},
        {"print.exclude_object", R"({})", "!Invalid parameters"},
        {"motion.disable_motors", R"({"axes": "x"})", "M84"},
        {"klipper.restart", R"({})", "RESTART"},
        {"klipper.restart", R"({"force": true})", "!Invalid parameters"},
        {"firmware.restart", R"({})", "FIRMWARE_RESTART"},
        {"firmware.restart", R"({"a": null})", "!Invalid parameters"},
        {"motion.home", R"({"axes": "zx"})", "G28 Z X"},
        {"motion.home", R"({"axes": "xyZ"})", "G28 X Y Z"},
        {"motion.home", R"({"axes": "XX"})", "!Invalid home axes"},
        {"motion.home", R"({"axes": ""})", "!Invalid home axes"},
        {"motion.home", R"({"axes": "X Y"})", "!Invalid home axes"},
        {"motion.home", R"({"axes": "XE"})", "!Invalid home axes"},
        {"motion.home", R"({"axes": 1})", "!Invalid home axes"},
        {"motion.home", R"({})", "!Invalid home axes"},
        {"heater.set_target", R"({"heater": "heater_bed", "target": 215.5})",
         "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=215.5"},
        {"heater.set_target", R"({"heater": " extruder ", "target": 0})", "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=0"},
        {"heater.set_target", R"({"heater": "extruder", "target": 400})", "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=400"},
        {"heater.set_target", R"({"heater": "extruder", "target": 12.3456789})",
         "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=12.3457"},
        {"heater.set_target", R"({"heater": "exhaust_fan", "target": 40, "kind": "temperatureFan"})",
         "SET_TEMPERATURE_FAN_TARGET temperature_fan=exhaust_fan target=40"},
        {"heater.set_target", R"({"heater": "extruder", "target": 60, "kind": "fan"})",
         "SET_HEATER_TEMPERATURE HEATER=extruder TARGET=60"},
        {"heater.set_target", R"({"heater": "extruder", "target": -0.1})", "!Invalid heater target"},
        {"heater.set_target", R"({"heater": "extruder", "target": 400.5})", "!Invalid heater target"},
        {"heater.set_target", R"({"heater": "extruder", "target": "200"})", "!Invalid target"},
        {"heater.set_target", R"({"heater": "extruder", "target": NaN})", "!Invalid target"},
        {"heater.set_target", R"({"heater": "heater bed", "target": 60})", "!Invalid heater"},
        {"heater.set_target", R"({"heater": "bed;M112", "target": 60})", "!Invalid heater"},
        {"heater.set_target", R"({"heater": "bed\nM112", "target": 60})", "!Invalid heater"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 50})", "M106 S127"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 100})", "M106 S255"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 30})", "M106 S76"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 10})", "M106 S26"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 0})", "M106 S0"},
        {"fan.set_speed", R"({"fan": "exhaust", "percent": 33.3})", "SET_FAN_SPEED FAN=exhaust SPEED=0.333"},
        // Never an exponent: Klipper would split "1e-05" at the "e".
        {"fan.set_speed", R"({"fan": "exhaust", "percent": 0.001})", "SET_FAN_SPEED FAN=exhaust SPEED=0.00001"},
        {"fan.set_speed", R"({"fan": "exhaust", "percent": 0.00001})", "!Invalid fan speed"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 0.1})", "!Invalid fan speed"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 0.2})", "M106 S1"},
        {"fan.set_speed", R"({"fan": "fan", "percent": 100.5})", "!Invalid fan speed"},
        {"fan.set_speed", R"({"fan": "fan", "percent": true})", "!Invalid percent"},
        {"motion.set_speed_factor", R"({"percent": 150, "other": 1})", "M220 S150"},
        {"motion.set_speed_factor", R"({"percent": 0.99})", "!Speed percent is outside limits"},
        {"motion.set_extrude_factor", R"({"percent": 95.5})", "M221 S95.5"},
        {"motion.set_extrude_factor", R"({"percent": 95, "x": 1})", "!Invalid parameters"},
        {"motion.set_extrude_factor", R"({"percent": 9.99})", "!Percent is outside limits"},
        {"extruder.set_pressure_advance", R"({"extruder": "extruder1", "advance": 0.045})",
         "SET_PRESSURE_ADVANCE EXTRUDER=extruder1 ADVANCE=0.045"},
        {"extruder.set_pressure_advance", R"({"extruder": "extruder1", "advance": 0.045, "smoothTime": 0.04})",
         "SET_PRESSURE_ADVANCE EXTRUDER=extruder1 ADVANCE=0.045 SMOOTH_TIME=0.04"},
        // Whole numbers only: a fraction is refused, never cut to another tool.
        {"tool.select", R"({"tool": 2})", "T2"},
        {"tool.select", R"({"tool": 31.0})", "T31"},
        {"tool.select", R"({"tool": -0.0})", "T0"},
        {"tool.select", R"({"tool": 2.9})", "!Invalid tool"},
        {"tool.select", R"({"tool": -0.5})", "!Invalid tool"},
        {"tool.select", R"({"tool": 31.9})", "!Invalid tool"},
        {"tool.select", R"({"tool": 32})", "!Invalid tool"},
        {"tool.select", R"({"tool": -1})", "!Invalid tool"},
        {"tool.select", R"({"tool": 1e20})", "!Invalid tool"},
        {"spool.assign", R"({"tool": 31, "spoolId": 0})", "SET_TOOL_SPOOL_ID TOOL=31 SPOOL_ID=0"},
        {"spool.assign", R"({"tool": 1, "spoolId": 9007199254740992})",
         "SET_TOOL_SPOOL_ID TOOL=1 SPOOL_ID=9007199254740992"},
        {"spool.assign", R"({"tool": 40, "spoolId": 0})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": 1, "spoolId": 9007199254740993})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": 1, "spoolId": 1e300})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": 1, "spoolId": 7.9})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": 0.5, "spoolId": 7})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": 1, "spoolId": -1})", "!Invalid spool assignment"},
        {"spool.assign", R"({"tool": "1", "spoolId": -1})", "!Invalid tool"},
        {"spool.assign", R"({"tool": 40, "spoolId": "7"})", "!Invalid spoolId"},
        {"lighting.set", R"({"component": "chamber_light"})", "SET_PIN PIN=chamber_light VALUE=1"},
        {"lighting.set", R"({"component": "chamber_light", "enabled": false})", "SET_PIN PIN=chamber_light VALUE=0"},
        {"lighting.set", R"({"component": "chamber_light", "enabled": null})", "SET_PIN PIN=chamber_light VALUE=0"},
        {"lighting.set", R"({"component": "chamber_light", "enabled": 0})", "SET_PIN PIN=chamber_light VALUE=0"},
        {"lighting.set", R"({"component": "chamber_light", "enabled": []})", "SET_PIN PIN=chamber_light VALUE=0"},
        {"lighting.set", R"({"component": "chamber_light", "enabled": "false"})", "SET_PIN PIN=chamber_light VALUE=1"},
        {"lighting.set", R"({"component": "chamber", "kind": "led", "enabled": false})",
         "SET_LED LED=chamber RED=0 GREEN=0 BLUE=0 WHITE=0"},
        {"lighting.set", R"({"component": "chamber", "kind": "led", "red": 1.5, "green": -0.2, "blue": 0.5, "white": 0})",
         "SET_LED LED=chamber RED=1 GREEN=0 BLUE=0.5 WHITE=0"},
        {"lighting.set", R"({"component": "chamber", "kind": "led", "red": 1, "green": 1, "white": 1})", "!Invalid blue"},
        {"lighting.set", R"({"component": "chamber", "kind": "led", "red": 1e-7, "green": 0, "blue": 0, "white": 0})",
         "!Invalid red"},
        {"lighting.set", R"({"component": "cham ber"})", "!Invalid component"},
        {"heater.set_target", R"({"heater": "extruder", "target": 0.00001})", "!Invalid heater target"},
        {"macro.execute", R"({"name": "CLEAN_NOZZLE"})", "CLEAN_NOZZLE"},
        {"Print.Pause", R"({})", "!Unsupported command"},
        {"print.start", R"({"filename": "a.gcode"})", "!Unsupported command"},
        {"motion.jog", R"({})", "!Unsupported command"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every broken row. The
    // name and parameters are streamed because the line number is the same for all rows.
    for (const Case& c : cases) EXPECT_EQ(script_of(c), c.expected) << c.name << " " << c.parameters;
}

// The limit is 16384 bytes of UTF-8, not characters. A script of 8193 characters can already be
// too large when most of them take two bytes.
TEST(CommandScript, RawGcodeSizeCountsBytes) {
    // Builds the object directly instead of through JSON text, so the bytes under test reach
    // command_script without passing the parser.
    auto raw = [](const std::string& script) {
        json::object values;
        values["script"] = script;
        return outcome([&] { return command_script("raw.gcode", values); });
    };
    EXPECT_EQ(raw(repeat("a", 16384)), repeat("a", 16384));
    EXPECT_EQ(raw(repeat("a", 16385)), "!G-code is too large");
    // U+00E9 takes two bytes, so 8192 of them are exactly 16384 bytes and still pass; the extra
    // "a" on the next line makes 16385.
    EXPECT_EQ(raw(repeat("\xc3\xa9", 8192)), repeat("\xc3\xa9", 8192));
    EXPECT_EQ(raw(repeat("\xc3\xa9", 8192) + "a"), "!G-code is too large");
}

// Two forms of line come out of macro_invocation. A name that reads as G, M or T with a number
// gets letter and value joined without quotes, which is why its arguments need one-letter names
// and numeric text. Other names, a bare "M" included, get KEY='value' with shell-style quoting,
// where a single quote inside the value closes the quotes, adds "'" and opens them again.
TEST(MacroInvocation, GoldenTable) {
    // Arguments keep the order they were given in: "b" before "a" yields B then A. Duplicates are
    // looked for after upper-casing, so "speed" and "SPEED" collide. Numeric text is checked but
    // passed on as written: "+1.50" keeps its sign and zero, and 1e-999, which underflows to zero,
    // is accepted while 1e999 overflows and is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name": "G28"})", "G28"},
        {R"({"name": " G28 ", "arguments": {}})", "G28"},
        {R"({"name": "g1", "arguments": {"x": "10", "f": "3000"}})", "g1 X10 F3000"},
        {R"({"name": "PRINT_START", "arguments": {"bed_temp": "60", "extruder_temp": "210"}})",
         "PRINT_START BED_TEMP='60' EXTRUDER_TEMP='210'"},
        {R"({"name": "M", "arguments": {"b": "1", "a": "2"}})", "M B='1' A='2'"},
        {R"({"name": "SAY", "arguments": {"msg": "it's"}})", "SAY MSG='it'\"'\"'s'"},
        {R"({"name": "SAY", "arguments": {"note": ""}})", "SAY NOTE=''"},
        {R"({"name": "SAY", "arguments": {"note": "a;b #c"}})", "SAY NOTE='a;b #c'"},
        {R"({"name": "M104", "arguments": {"s": "200"}})", "M104 S200"},
        {R"({"name": "G1", "arguments": {"x": "+1.50", "y": ".5", "z": "-2e3"}})", "G1 X+1.50 Y.5 Z-2e3"},
        {R"({"name": "M104", "arguments": {"temp": "200"}})", "!Traditional G-code macro arguments must use one-letter names"},
        {R"({"name": "M104", "arguments": {"_": "200"}})", "!Traditional G-code macro arguments must use one-letter names"},
        {R"({"name": "M104", "arguments": {"s": "abc"}})", "!Traditional G-code macro arguments must be finite numbers"},
        {R"({"name": "M104", "arguments": {"s": "1e999"}})", "!Traditional G-code macro arguments must be finite numbers"},
        {R"({"name": "M104", "arguments": {"s": "200 M112"}})", "!Traditional G-code macro arguments must be finite numbers"},
        {R"({"name": "M104", "arguments": {"s": "1e-999"}})", "M104 S1e-999"},
        {R"({"name": "MOVE", "arguments": {"speed": "1", "SPEED": "2"}})", "!Duplicate macro argument"},
        {R"({"name": "MOVE", "arguments": {"1speed": "1"}})", "!Invalid macro argument name"},
        {R"({"name": "MOVE", "arguments": {"sp-eed": "1"}})", "!Invalid macro argument name"},
        {R"({"name": "MOVE", "arguments": {"speed": "1\nM112"}})", "!Invalid macro argument value"},
        {R"({"name": "MOVE", "arguments": {"speed": "1\rM112"}})", "!Invalid macro argument value"},
        {R"({"name": "MOVE", "arguments": {"speed": "1\u0000"}})", "!Invalid macro argument value"},
        {R"({"name": "MOVE", "arguments": {"speed": "\udc00"}})", "!Invalid macro argument value"},
        {R"({"name": "MOVE", "arguments": {"speed": 60}})", "!Invalid macro argument value"},
        {R"({"name": "MOVE", "arguments": null})", "!Invalid macro arguments"},
        {R"({"name": "MOVE", "arguments": ["a"]})", "!Invalid macro arguments"},
        {R"({"name": "MOVE", "extra": 1})", "!Invalid macro parameters"},
        {R"({"arguments": {}})", "!Invalid macro parameters"},
        {R"({"name": "MOVE", "arguments": {}, "x": 1})", "!Invalid macro parameters"},
        {R"({"name": "PRINT START"})", "!Invalid name"},
        {R"({"name": "G28\nM112"})", "!Invalid name"},
        {R"({"name": "  "})", "!Missing name"},
    };
    // The parameters are streamed on failure because rows share refusal texts, so the text alone
    // would not tell which row broke.
    for (const auto& [parameters, expected] : cases) {
        const json::object values = object(parameters);
        EXPECT_EQ(outcome([&] { return macro_invocation(values); }), expected) << parameters;
    }
}

// Sizes are probed on both sides of each cap: 32 arguments, 64 for an argument name, 1024 bytes
// for a value and 128 bytes for the macro name. The last check covers the finished line, which has
// a cap of its own.
TEST(MacroInvocation, Limits) {
    auto line = [](const std::string& name, const json::object& arguments) {
        json::object values;
        values["name"] = name;
        values["arguments"] = arguments;
        return outcome([&] { return macro_invocation(values); });
    };
    // The keys A0, A1 and so on are distinct, so neither the duplicate check nor the argument name
    // rule can refuse the object before the count does.
    auto many = [](std::size_t count, const std::string& value) {
        json::object arguments;
        for (std::size_t i = 0; i < count; ++i) arguments["A" + std::to_string(i)] = value;
        return arguments;
    };
    // Ten characters reach just into the second argument: "M A0='1'" is eight, then a space and
    // the "A" of A1. That shows acceptance, order and separator without spelling out 32 arguments.
    EXPECT_EQ(line("M", many(32, "1")).substr(0, 10), "M A0='1' A");
    EXPECT_EQ(line("M", many(33, "1")), "!Invalid macro arguments");
    // The name is upper-cased on output, so the expected text holds "A" where the input held "a".
    EXPECT_EQ(line("M", json::object{{repeat("a", 64), "1"}}), "M " + repeat("A", 64) + "='1'");
    EXPECT_EQ(line("M", json::object{{repeat("a", 65), "1"}}), "!Invalid macro argument name");
    // 512 two-byte letters are exactly 1024 bytes. The value is copied between the quotes
    // unchanged; one more byte on the next line is refused.
    EXPECT_EQ(line("M", json::object{{"v", repeat("\xc3\xa9", 512)}}), "M V='" + repeat("\xc3\xa9", 512) + "'");
    EXPECT_EQ(line("M", json::object{{"v", repeat("\xc3\xa9", 512) + "a"}}), "!Invalid macro argument value");
    // 64 two-byte letters make 128 bytes. The row also shows that a macro name may hold letters
    // outside ASCII and is not upper-cased, unlike the argument names.
    EXPECT_EQ(line(repeat("\xc3\xa4", 64), {}), repeat("\xc3\xa4", 64));
    EXPECT_EQ(line(repeat("\xc3\xa4", 64) + "a", {}), "!Invalid macro name");
    // Every argument passes on its own; the line as a whole is too long.
    EXPECT_EQ(line("M", many(32, repeat("v", 1000))), "!Macro invocation is too large");
}

// This predicate decides which of the two argument forms macro_invocation must use. A wrong answer
// would quote the numbers of a real G-code, or drop the quotes of a macro argument.
TEST(TraditionalCommandName, ReadsNamesAsKlipperDoes) {
    // A line number is skipped; text before the first letter belongs to the
    // command, which is then no G, M or T command ("5G28" is unknown to Klipper).
    for (const char* name : {"G28", "m104", "T0", "t12", " G28 ", "G1X10", "M104S999", "N5G28", "n10m104", "N-G28",
                             "N 5 G28"}) {
        EXPECT_TRUE(traditional_command_name(name)) << name;
    }
    // Digits must be ASCII: U+0661 is a decimal digit in Unicode but does not make "G" a G-code.
    // U+1E97 and U+0149 upper-case to sequences containing a plain T and a plain N, and must still
    // not pass as a T command or a line number. Their literals are split in two because a hex
    // escape would otherwise swallow the digit that follows.
    for (const char* name : {"PRINT_START", "G", "GX1", "G_28", "_G28", "NG28", "T", "N5", "N5FOO", "TURN_OFF_HEATERS",
                             "M", "G-1", "G\xd9\xa1", "\xe1\xba\x97" "0", "CLEAN_NOZZLE", "", "5G28", "-G28",
                             "\xc3\xa9G28", "\xd9\xa1M112", "\xc5\x89" "5G28", "\xed\xa0\x80G28"}) {
        EXPECT_FALSE(traditional_command_name(name)) << name;
    }
}

// The result is the text before the first run of letters and underscores, that run, and whatever
// follows it up to the next run. "g1x10" thus gives "G" and "1" and stops at "X", and
// "PRINT-START" keeps its hyphen. An asterisk counts as a run by itself, so "CLEAN*2" stops before
// it. A leading N with its number is dropped first, which leaves "N5" with an empty command.
TEST(KlipperCommandName, TheCommandOfTheLineUpperCased) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FORCE_MOVE", "FORCE_MOVE"},
        {" set_kinematic_position ", "SET_KINEMATIC_POSITION"},
        {"Clean_Nozzle2", "CLEAN_NOZZLE2"},
        {"g1x10", "G1"},
        {"N5m104", "M104"},
        {"N 5 clean", "CLEAN"},
        // What precedes the first run belongs to the command.
        {"5print_start", "5PRINT_START"},
        {"5GREET", "5GREET"},
        {" -g28 ", "-G28"},
        {"PRINT-START", "PRINT-"},
        {"A/B", "A/"},
        {"CLEAN*2", "CLEAN"},
        {"*X", "*"},
        // Full case mapping, as Klipper upper-cases: sharp s, long s.
        {"stra\u00dfe", "STRASSE"},
        {"\u017fet_pin", "SET_PIN"},
        // A letter outside A-Z is part of the command, not a separator.
        {"\u00e9tape", "\u00c9TAPE"},
        {"N5", ""},
        {"N", ""},
        {"123", "123"},
        {"", ""},
    };
    for (const auto& [name, command] : cases) EXPECT_EQ(klipper_command_name(name), command) << name;
}

// The cap is 128 bytes, the same as for macro names in the limits test above, and it holds for the
// heater, fan and lighting names.
TEST(CommandScript, NamesAreCappedAsMacroNames) {
    // Each tuple holds the command, the key that carries the name, and the remaining members, so
    // that the length of the name is the one thing that can cause a refusal.
    for (const auto& [command, key, more] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"heater.set_target", "heater", R"("target": 60)"},
             {"fan.set_speed", "fan", R"("percent": 50)"},
             {"lighting.set", "component", R"("enabled": true)"}}) {
        // The name is pasted into the JSON text without escaping, so it must hold no quote or
        // backslash. The lambda captures structured bindings by reference, which standard C++
        // permits from C++20 on.
        auto script = [&](const std::string& name) {
            return outcome([&] { return command_script(command, object("{\"" + key + "\": \"" + name + "\", " + more + "}")); });
        };
        // Searches for the name instead of comparing the whole script, because the text around it
        // differs per command. A refusal cannot match by accident, as it quotes the key and not
        // the value.
        EXPECT_EQ(script(repeat("a", 128)).find(repeat("a", 128)) != std::string::npos, true) << command;
        EXPECT_EQ(script(repeat("a", 129)), "!Invalid " + key) << command;
        // 65 letters of two bytes are 130 bytes: well under 128 characters, yet over the cap.
        EXPECT_EQ(script(repeat("\u00e4", 65)), "!Invalid " + key) << command;
        // A name far beyond the cap must end in the same ordinary refusal, so the length may not
        // exhaust anything while the name is being matched.
        EXPECT_EQ(script(repeat("a", 70000)), "!Invalid " + key) << command;
    }
}

// Moves too small to be written are refused, never written with an exponent
// that Klipper splits at its "e" into a second parameter.
TEST(MotionScripts, PlainNumbers) {
    // Axis, distance in mm, speed in mm/s, script. The feed rate is per minute, so speed is
    // multiplied by 60: 50 gives F3000. Distance is written with four decimals and feed with
    // three, and the refusal depends on the written value: 0.0000999 rounds to 0.0001 and passes,
    // 0.00001 would read as 0. Speed 0.00001 is 0.0006 per minute, written as 0.001, while
    // 0.0000001 vanishes.
    const std::vector<std::tuple<std::string, double, double, std::string>> jogs = {
        {"X", 10, 50, "G91\nG0 X10 F3000"},
        {"Z", -0.05, 5, "G91\nG0 Z-0.05 F300"},
        {"Y", 49.9999999, 1, "G91\nG0 Y50 F60"},
        {"Z", 0.0001, 5, "G91\nG0 Z0.0001 F300"},
        {"X", 0.00001, 50, "!Jog exceeds safety limit"},
        {"X", 10, 0.0000001, "!Jog exceeds safety limit"},
        {"Z", 0.0000999, 5, "G91\nG0 Z0.0001 F300"},
        {"X", 1, 0.00001, "G91\nG0 X1 F0.001"},
    };
    for (const auto& [axis, distance, speed, expected] : jogs) {
        // The values go straight to jog_script without jog_values, so a refusal here comes from
        // writing the numbers and not from reading the parameters.
        EXPECT_EQ(outcome([&] { return jog_script(JogValues{axis, distance, speed}); }), expected) << distance << " " << speed;
    }
    // Distance in mm, speed in mm/s, script. Unlike a jog, distance and speed have separate
    // refusals. Speed 0.0001 gives 0.006 per minute and is kept; 0.00000001 gives 0.0000006, which
    // three decimals would turn into zero.
    const std::vector<std::tuple<double, double, std::string>> extrusions = {
        {-2.5, 2, "M83\nG1 E-2.5 F120"},
        {0.00001, 2, "!Manual extrusion distance exceeds safety limit"},
        {5, 0.00000001, "!Manual extrusion speed exceeds safety limit"},
        {5, 0.0001, "M83\nG1 E5 F0.006"},
    };
    for (const auto& [distance, speed, expected] : extrusions) {
        EXPECT_EQ(outcome([&] { return manual_extrude_script(ManualExtrudeValues{"extruder", distance, speed}); }),
                  expected)
            << distance << " " << speed;
    }
}

TEST(NumberForms, PlainDecimalAndInteger) {
    // The decimals are an upper bound, not a fixed width: 215.25 with four decimals stays
    // "215.25".
    struct Row {
        double value;
        int decimals;
        std::string text;  // "!" for a refusal
    };
    // Zeros are trimmed after the decimal point alone, so 1000000 keeps its own. Rounding comes
    // first: 49.9999999 becomes 50.0000 and then "50". Negative zero loses its sign and counts as
    // a true zero, unlike -0.00001, which is refused. 1e300 is refused for its size.
    const std::vector<Row> rows = {
        {200, 4, "200"},        {215.25, 4, "215.25"},    {12.3456789, 4, "12.3457"}, {0.5, 4, "0.5"},
        {0.0001, 4, "0.0001"},  {0.00005, 4, "0.0001"},   {1234567, 4, "1234567"},    {1000000, 3, "1000000"},
        {-0.0, 4, "0"},         {0, 3, "0"},              {-2.5, 4, "-2.5"},          {49.9999999, 4, "50"},
        {3000.0, 3, "3000"},    {0.333333333, 6, "0.333333"}, {0.00001, 6, "0.00001"},
        // Not zero, but written as zero: refused as out of range.
        {0.00001, 4, "!"},      {0.0000499, 4, "!"},      {-0.00001, 4, "!"},         {0.0000006, 3, "!"},
        {1e300, 4, "!"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(outcome([&] { return gcode_number(row.value, row.decimals, ""); }),
                  row.text == "!" ? "!" : row.text)
            << row.value;
    }
    // 1e20 is beyond the range of a 64-bit integer, so the digits cannot be produced through a
    // cast to one.
    EXPECT_EQ(gcode_integer(1e20), "100000000000000000000");
    // Fractions are cut toward zero, not rounded, and no "-0" is left behind. gcode_integer does
    // not refuse a fraction, so a command that needs a whole number has to check it beforehand, as
    // the tool.select rows for 2.9 and -0.5 demand.
    EXPECT_EQ(gcode_integer(-0.5), "0");
    EXPECT_EQ(gcode_integer(7.9), "7");
    EXPECT_EQ(gcode_integer(-7.9), "-7");
}

// ---------------------------------------------------------------- validators

TEST(Validators, Text) {
    // Trimming reaches beyond ASCII blanks: U+3000 and the control character U+001F are removed
    // too. A blank string, a value of another type and an absent key share one refusal, so a
    // caller cannot tell them apart.
    const std::vector<std::pair<std::string, std::string>> required = {
        {R"({"k": "  padded\u3000\u001f"})", "padded"},
        {R"({"k": "   "})", "!Missing k"},
        {R"({"k": 5})", "!Missing k"},
        {R"({"k": null})", "!Missing k"},
        {R"({})", "!Missing k"},
    };
    for (const auto& [values, expected] : required) {
        const json::object parameters = object(values);
        EXPECT_EQ(outcome([&] { return required_string(parameters, "k"); }), expected) << values;
    }
    // Trimming happens before the character check, so outer blanks are fine and inner ones are
    // not. Letters and digits are meant in the Unicode sense, which lets U+00C4 and U+0661
    // through, in contrast to the ASCII digits required of a G-code name. A lone surrogate is
    // refused.
    const std::vector<std::pair<std::string, std::string>> identifiers = {
        {R"({"k": "heater_bed"})", "heater_bed"},
        {R"({"k": " extruder-1 "})", "extruder-1"},
        {R"({"k": "\u00c4rger\u0661\u0662"})", "\xc3\x84rger\xd9\xa1\xd9\xa2"},
        {R"({"k": "a b"})", "!Invalid k"},
        {R"({"k": "a.b"})", "!Invalid k"},
        {R"({"k": "a;b"})", "!Invalid k"},
        {R"({"k": "a\ud800"})", "!Invalid k"},
    };
    for (const auto& [values, expected] : identifiers) {
        const json::object parameters = object(values);
        EXPECT_EQ(outcome([&] { return safe_identifier(parameters, "k"); }), expected) << values;
    }
    // Accepted are "extruder" itself or with a number that starts at 1 and has no leading zero, in
    // lower case: "extruder10" passes, "extruder0" and "extruder01" do not.
    const std::vector<std::pair<std::string, std::string>> extruders = {
        {R"({"extruder": "extruder"})", "extruder"},   {R"({"extruder": "extruder1"})", "extruder1"},
        {R"({"extruder": "extruder10"})", "extruder10"}, {R"({"extruder": " extruder2 "})", "extruder2"},
        {R"({"extruder": "extruder0"})", "!Invalid extruder"}, {R"({"extruder": "extruder01"})", "!Invalid extruder"},
        {R"({"extruder": "Extruder"})", "!Invalid extruder"}, {R"({"extruder": "extruder_1"})", "!Invalid extruder"},
        {R"({})", "!Missing extruder"},
    };
    for (const auto& [values, expected] : extruders) {
        const json::object parameters = object(values);
        EXPECT_EQ(outcome([&] { return safe_extruder(parameters); }), expected) << values;
    }
}

// Both validators trim first and return the trimmed text, so callers must use the returned value
// and not the raw parameter.
TEST(Validators, GcodePathsAndJobIds) {
    auto path = [](const std::string& value) {
        json::object parameters;
        parameters["filename"] = value;
        return outcome([&] { return safe_gcode_path(parameters, "filename"); });
    };
    // Slashes between non-empty segments, inner spaces and letters outside ASCII are allowed, up
    // to and including 1024 bytes.
    for (const std::string& good : {std::string("cube.gcode"), std::string("dir/sub/cube.gcode"),
                                    std::string("my cube.gcode"), std::string("w\xc3\xbcrfel.gcode"), repeat("a", 1024)}) {
        EXPECT_EQ(path(good), good);
    }
    EXPECT_EQ(path("  cube.gcode \xe3\x80\x80"), "cube.gcode");
    // Covers absolute paths, backslashes, empty segments, "." and ".." segments, control
    // characters, an encoded surrogate and excess length. 513 two-byte letters are 1026 bytes,
    // over the cap though only 513 characters. The string with a NUL needs its explicit length, as
    // construction from a plain literal would stop at the NUL and test "a" instead.
    for (const std::string& bad : {repeat("a", 1025), std::string("/cube.gcode"), std::string("a\\b.gcode"),
                                   std::string("a//b.gcode"), std::string("a/"), std::string("./a.gcode"),
                                   std::string("a/../b.gcode"), std::string("a\tb.gcode"), std::string("a;\nM112"),
                                   repeat("\xc3\xa9", 513), std::string("a\0b", 3), std::string("\xed\xa0\x80.gcode")}) {
        EXPECT_EQ(path(bad), "!Invalid filename") << bad;
    }
    EXPECT_EQ(path(" "), "!Missing filename");

    auto job = [](const std::string& value) {
        json::object parameters;
        parameters["jobId"] = value;
        return outcome([&] { return safe_job_id(parameters); });
    };
    EXPECT_EQ(job(" abc "), "abc");
    EXPECT_EQ(job(repeat("a", 128)), repeat("a", 128));
    EXPECT_EQ(job(repeat("a", 129)), "!Invalid jobId");
    EXPECT_EQ(job("a\nb"), "!Invalid jobId");
    EXPECT_EQ(job(""), "!Missing jobId");
}

// The Moonraker client refuses what it sends with the same rules, so that a
// command accepted here can never be refused after it was dispatched.
TEST(Validators, AgreeWithTheMoonrakerClient) {
    // One list feeds both validators, so it mixes path shapes with lengths around both caps: 1024
    // for paths and 128 for job ids. A value of 129 characters is too long for a job id but still
    // fits a path.
    const std::vector<std::string> values = {
        "cube.gcode", " cube.gcode ", "a/b", "/a", "a//b", "..", "a\tb", "\xed\xa0\x80", repeat("a", 1024),
        repeat("a", 1025), repeat("a", 128), repeat("a", 129), "\xc2\xa0x\xc2\xa0", "a\x7f",
    };
    for (const std::string& value : values) {
        json::object parameters;
        parameters["filename"] = value;
        parameters["jobId"] = value;
        // The comparison runs one way: values refused here are skipped, so a client that is more
        // lenient goes unnoticed. Indexing [0] relies on a non-empty result, and an accepted value
        // that itself began with "!" would be taken for a refusal, so none belongs in the list.
        if (outcome([&] { return safe_gcode_path(parameters, "filename"); })[0] != '!') {
            const std::string path = safe_gcode_path(parameters, "filename");
            // The client gets the validated text, not the raw one: " cube.gcode " arrives without
            // its blanks. It must also return the text unchanged, so a client that normalised
            // further would fail here. The call is outside outcome, so an exception thrown by it
            // fails the test.
            EXPECT_EQ(moonraker::require_gcode_path(path), path) << value;
        }
        if (outcome([&] { return safe_job_id(parameters); })[0] != '!') {
            const std::string id = safe_job_id(parameters);
            EXPECT_EQ(moonraker::require_job_id(id), id) << value;
        }
    }
}

TEST(Validators, ObjectNames) {
    auto name = [](const std::string& value) {
        json::object parameters;
        parameters["objectName"] = value;
        return outcome([&] { return safe_object_name(parameters); });
    };
    // Outer blanks are kept, unlike in the other text validators: the name is returned exactly as
    // given.
    EXPECT_EQ(name(" part 1 "), " part 1 ");
    EXPECT_EQ(name("part\n"), "!Invalid objectName");
    // A lone tab is both blank and a control character. The blank check comes first, so it is
    // reported as missing and not as invalid.
    EXPECT_EQ(name("\t"), "!Missing objectName");
    EXPECT_EQ(name(repeat("a", 256)), repeat("a", 256));
    EXPECT_EQ(name(repeat("a", 257)), "!Invalid objectName");
    EXPECT_EQ(outcome([&] { return safe_object_name(object(R"({"objectName": 3})")); }), "!Missing objectName");
}

TEST(Validators, Numbers) {
    // The number is rendered through plain to make it comparable with a refusal text. A refusal by
    // plain itself would read "out of range", so it cannot be mistaken for one by finite_number.
    auto number = [](const std::string& values) {
        const json::object parameters = object(values);
        return outcome([&] { return plain(finite_number(parameters, "k")); });
    };
    EXPECT_EQ(number(R"({"k": 5})"), "5");
    EXPECT_EQ(number(R"({"k": -2.5})"), "-2.5");
    // A boolean is not taken as 1, and numeric text is not converted. 1e999 is valid JSON syntax
    // but overflows a double, so it ends up with the infinities.
    for (const char* bad : {R"({"k": true})", R"({"k": "5"})", R"({"k": NaN})", R"({"k": Infinity})",
                            R"({"k": -Infinity})", R"({"k": 1e999})", R"({"k": null})", R"({})", R"({"k": [1]})"}) {
        EXPECT_EQ(number(bad), "!Invalid k") << bad;
    }

    // Takes the validator as a function pointer, so bounded_percent and speed_percent run through
    // the same code and their differences show in the rows.
    auto percent = [](const char* values, double (*read)(const json::object&)) {
        const json::object parameters = object(values);
        return outcome([&] { return plain(read(parameters)); });
    };
    EXPECT_EQ(percent(R"({"percent": 10})", bounded_percent), "10");
    EXPECT_EQ(percent(R"({"percent": 300})", bounded_percent), "300");
    // Both ends, 10 and 300, are inclusive, as the two rows above show.
    EXPECT_EQ(percent(R"({"percent": 9.99})", bounded_percent), "!Percent is outside limits");
    EXPECT_EQ(percent(R"({"percent": 300.01})", bounded_percent), "!Percent is outside limits");
    // The value 1 is also below the lower limit, so this row fixes the order: the set of keys is
    // checked before the range.
    EXPECT_EQ(percent(R"({"percent": 1, "x": 2})", bounded_percent), "!Invalid parameters");
    EXPECT_EQ(percent(R"({})", bounded_percent), "!Invalid parameters");
    EXPECT_EQ(percent(R"({"percent": null})", bounded_percent), "!Invalid percent");
    // The same input that bounded_percent refused passes here: speed_percent ignores the extra key
    // and its lower limit is 1.
    EXPECT_EQ(percent(R"({"percent": 1, "x": 2})", speed_percent), "1");
    EXPECT_EQ(percent(R"({"percent": 300})", speed_percent), "300");
    EXPECT_EQ(percent(R"({"percent": 0.99})", speed_percent), "!Speed percent is outside limits");
}

TEST(Validators, Motion) {
    // Joins the fields into one text, so a single comparison covers the normalised axis, the
    // distance and the speed.
    auto jog = [](const char* values) {
        const json::object parameters = object(values);
        return outcome([&] {
            const JogValues v = jog_values(parameters);
            return v.axis + " " + plain(v.distance) + " " + plain(v.speed);
        });
    };
    // The axis is trimmed and upper-cased, the unknown key is ignored, and -10 is still within the
    // Z limit.
    EXPECT_EQ(jog(R"({"axis": " z ", "distanceMm": -10, "speedMmPerSecond": 5, "extra": 1})"), "Z -10 5");
    EXPECT_EQ(jog(R"({"axis": "x", "distanceMm": 50, "speedMmPerSecond": 100})"), "X 50 100");
    // Z allows 10 mm either way and X 50 mm. A zero distance is refused, with negative zero
    // counted as zero, and speed must be above 0 and at most 100. These share one refusal text, so
    // the streamed parameters are what identifies a failing row.
    for (const char* bad : {R"({"axis": "z", "distanceMm": 10.01, "speedMmPerSecond": 5})",
                            R"({"axis": "x", "distanceMm": -50.5, "speedMmPerSecond": 5})",
                            R"({"axis": "x", "distanceMm": 0, "speedMmPerSecond": 5})",
                            R"({"axis": "x", "distanceMm": -0.0, "speedMmPerSecond": 5})",
                            R"({"axis": "x", "distanceMm": 1, "speedMmPerSecond": 0})",
                            R"({"axis": "x", "distanceMm": 1, "speedMmPerSecond": 100.5})"}) {
        EXPECT_EQ(jog(bad), "!Jog exceeds safety limit") << bad;
    }
    EXPECT_EQ(jog(R"({"axis": "E", "distanceMm": 1, "speedMmPerSecond": 5})"), "!Invalid jog axis");
    EXPECT_EQ(jog(R"({"distanceMm": 1, "speedMmPerSecond": 5})"), "!Missing axis");
    EXPECT_EQ(jog(R"({"axis": "x", "distanceMm": "1", "speedMmPerSecond": 5})"), "!Invalid distanceMm");
    EXPECT_EQ(jog(R"({"axis": "x", "distanceMm": 1})"), "!Invalid speedMmPerSecond");

    auto extrude = [](const char* values) {
        const json::object parameters = object(values);
        return outcome([&] {
            const ManualExtrudeValues v = manual_extrude_values(parameters);
            return v.extruder + " " + plain(v.distance) + " " + plain(v.speed);
        });
    };
    // Both limits are inclusive: 50 mm in either direction and 10 mm/s.
    EXPECT_EQ(extrude(R"({"extruder": "extruder", "distanceMm": -50, "speedMmPerSecond": 10})"), "extruder -50 10");
    EXPECT_EQ(extrude(R"({"extruder": "extruder", "distanceMm": 0, "speedMmPerSecond": 1})"),
              "!Manual extrusion distance exceeds safety limit");
    EXPECT_EQ(extrude(R"({"extruder": "extruder", "distanceMm": 50.1, "speedMmPerSecond": 1})"),
              "!Manual extrusion distance exceeds safety limit");
    EXPECT_EQ(extrude(R"({"extruder": "extruder", "distanceMm": 5, "speedMmPerSecond": 10.1})"),
              "!Manual extrusion speed exceeds safety limit");
    // The distance of 500 is also out of range, so the extruder name must be checked before it.
    // The next row adds an unknown key and shows that the set of keys is checked earlier still.
    EXPECT_EQ(extrude(R"({"extruder": "tool", "distanceMm": 500, "speedMmPerSecond": 1})"), "!Invalid extruder");
    EXPECT_EQ(extrude(R"({"extruder": "tool", "distanceMm": 500, "speedMmPerSecond": 1, "x": 0})"),
              "!Invalid parameters");

    // An absent smoothing time is shown as "none", which keeps it distinct from a given time of 0.
    auto advance = [](const char* values) {
        const json::object parameters = object(values);
        return outcome([&] {
            const PressureAdvanceValues v = pressure_advance_values(parameters);
            return v.extruder + " " + plain(v.advance) + " " +
                   (v.smooth_time ? plain(*v.smooth_time) : std::string("none"));
        });
    };
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 0})"), "extruder 0 none");
    // Both upper limits are inclusive: 1 for the advance and 0.2 for the smoothing time.
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 1, "smoothTime": 0.2})"), "extruder 1 0.2");
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 1, "smoothTime": 0})"), "extruder 1 0");
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 1.01})"), "!Pressure advance is outside limits");
    // The smoothing time may be left out, but once the key is present it needs a number; null does
    // not count as absent.
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 0.5, "smoothTime": null})"), "!Invalid smoothTime");
    EXPECT_EQ(advance(R"({"extruder": "extruder", "advance": 0.5, "smoothTime": 0.21})"),
              "!Pressure advance smooth time is outside limits");
    EXPECT_EQ(advance(R"({"extruder": "extruder", "smoothTime": 0.1})"), "!Invalid parameters");
}

}  // namespace
}  // namespace quorvel::commands
