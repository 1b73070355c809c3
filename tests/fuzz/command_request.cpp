// A command request from the cloud through the executor, the policy, the
// validators and the compiler, against a Moonraker client that records every
// call and accepts it. Whatever reaches the printer must be what the request
// may do now, in the exact shape of its command: one line per compiled
// command, no control character, no parameter smuggled in, numbers within
// their limits; raw G-code only with the local switch on, exactly as sent.
//
// Input: a JSON object, the `data` of printer.command.request (`requestId`,
// `name`, `parameters`, `expiresAt`: five seconds ahead when absent) with an
// optional member "_printer" describing the printer it meets:
//   {"state": safety projection, "ageMs": age of that state (default 0),
//    "features": Moonraker feature flags, "rawGcode": the local switch
//    (default false), "macros": the names of the printer's macros (default
//    ["PRINT_START", "GREET"]; null: not known), "jobs": the queued job ids
//    (default ["0001"]),
//    "answers": how Moonraker answers the calls in turn, an HTTP error status
//    or 0 for a lost connection (default: every call succeeds)}.
#include <boost/asio/io_context.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "moonraker/moonraker_checks.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

using namespace quorvel;
using namespace quorvel::commands;

namespace {

// One fixed instant serves the clock, the default expiry, the queue snapshot and the age of the
// state, so an input gives the same verdict on each run.
constexpr std::int64_t NOW_MS = 1'700'000'000'000;

// Ends the process through abort, which the fuzzer reports as a crash with the input that caused
// it. Callers rely on noreturn: code after a call may assume that the checked condition held.
[[noreturn]] void fail(const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "command fuzz: %s: %s\n", what.c_str(), detail.c_str());
    std::abort();
}

struct Call {
    std::string operation;
    std::string argument;
    // 0: answered; else the HTTP status it failed with (1: connection lost).
    unsigned failure = 0;
};

// Stands in for Moonraker. The overrides hand their operation and argument to record, which logs
// the call and may throw, so a failed call is still visible to the checks that follow the run.
class RecordingClient final : public MoonrakerCommandClient {
public:
    std::vector<Call> calls;
    json::array jobs;
    // Indexed by the position of the call in the whole run. A job_queue read uses up an answer
    // just as a command does.
    std::vector<unsigned> answers;

    platform::awaitable<void> gcode(std::string script) override { co_return record("gcode", std::move(script)); }
    platform::awaitable<void> emergency_stop() override { co_return record("emergency_stop", ""); }
    platform::awaitable<void> start_print(std::string filename) override {
        co_return record("start_print", std::move(filename));
    }
    platform::awaitable<void> delete_gcode(std::string filename) override {
        co_return record("delete_gcode", std::move(filename));
    }
    // The read goes through record first, so it can fail like a command; the snapshot is built
    // only when it was answered.
    platform::awaitable<std::pair<std::int64_t, json::object>> job_queue() override {
        record("job_queue", "");
        json::object snapshot;
        snapshot["queueState"] = "ready";
        snapshot["jobs"] = jobs;
        snapshot["truncated"] = false;
        co_return std::pair<std::int64_t, json::object>{NOW_MS, std::move(snapshot)};
    }
    platform::awaitable<void> add_queue_job(std::string filename) override {
        co_return record("add_queue_job", std::move(filename));
    }
    platform::awaitable<void> remove_queue_job(std::string job_id) override {
        co_return record("remove_queue_job", std::move(job_id));
    }
    platform::awaitable<void> clear_job_queue() override { co_return record("clear_job_queue", ""); }
    platform::awaitable<void> pause_job_queue() override { co_return record("pause_job_queue", ""); }
    platform::awaitable<void> start_job_queue() override { co_return record("start_job_queue", ""); }
    platform::awaitable<void> jump_queue_job(std::string job_id) override {
        co_return record("jump_queue_job", std::move(job_id));
    }

private:
    // Logs the call before it throws, because the checks must also see calls that failed. With
    // answers [200, 0] a jog's save is answered and its move is logged with failure 1 before
    // ConnectionError leaves here; a third call, past the end of the list, is answered with 200.
    void record(std::string operation, std::string argument) {
        const std::size_t turn = calls.size();
        const unsigned answer = turn < answers.size() ? answers[turn] : 200;
        // Answer 200 is stored as 0, 503 as 503 and 0 as 1. The value 1 keeps a lost connection
        // apart from an answered call and from the refusal statuses, which start at 300.
        calls.push_back({std::move(operation), std::move(argument), answer >= 300 ? answer : answer == 0 ? 1u : 0u});
        if (answer == 0) throw ConnectionError("Connection lost");
        if (answer >= 300) throw platform::HttpStatusError(answer, "Refused");
    }
};

bool has_control(std::string_view text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // fall below 32 and count as a control character.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

// A number as the compiler writes it: plain decimal, never an exponent
// (Klipper would split "1e-05" at its "e" into a second parameter).
constexpr const char* NUMBER = "-?[0-9]+(?:\\.[0-9]+)?";
// A name the identifier validator lets through: no space, "=", ";" or control.
constexpr const char* NAME = "[^ =;'\"\\x00-\\x1f\\x7f]+";

// Expands the placeholders of a shape. NUM becomes a capturing group and NAME a plain pattern
// without one, so the group numbers count the numbers alone, unless the shape has groups of its
// own. "M106 SNUM" becomes "M106 S" followed by one group. Any literal NUM or NAME in a shape is
// replaced too.
std::string with_numbers(std::string pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "NUM") == 0) {
            out += std::string("(") + NUMBER + ")";
            // The loop's own increment skips the third letter; the NAME branch below works the
            // same way with four.
            i += 2;
        } else if (pattern.compare(i, 4, "NAME") == 0) {
            out += NAME;
            i += 3;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The script shapes of the compiled commands; the numbers are captured in order.
struct Shape {
    // A command may have several rows, one for each form of script it can compile to.
    std::string_view command;
    // Must capture one number for each pair in bounds. A further captured number would go
    // unchecked, and a missing one would read as an empty text, which converts to 0.
    boost::regex pattern;
    // Inclusive bounds of the captured numbers, in order.
    std::vector<std::pair<double, double>> bounds;
};

const std::vector<Shape>& shapes() {
    // Built on first use and kept, since compiling these expressions again for each input would
    // slow the fuzzer down.
    static const std::vector<Shape> table = [] {
        auto shape = [](std::string_view command, const char* pattern, std::vector<std::pair<double, double>> bounds) {
            return Shape{command, boost::regex(with_numbers(pattern)), std::move(bounds)};
        };
        return std::vector<Shape>{
            shape("print.pause", "PAUSE", {}),
            shape("print.resume", "RESUME", {}),
            shape("print.cancel", "CANCEL_PRINT", {}),
            shape("motion.disable_motors", "M84", {}),
            shape("klipper.restart", "RESTART", {}),
            shape("firmware.restart", "FIRMWARE_RESTART", {}),
            shape("motion.home", "G28(?: [XYZ]){1,3}", {}),
            shape("heater.set_target", "SET_HEATER_TEMPERATURE HEATER=NAME TARGET=NUM", {{0, 400}}),
            shape("heater.set_target", "SET_TEMPERATURE_FAN_TARGET temperature_fan=NAME target=NUM", {{0, 400}}),
            shape("fan.set_speed", "M106 SNUM", {{0, 255}}),
            shape("fan.set_speed", "SET_FAN_SPEED FAN=NAME SPEED=NUM", {{0, 1}}),
            shape("motion.set_speed_factor", "M220 SNUM", {{1, 300}}),
            shape("motion.set_extrude_factor", "M221 SNUM", {{10, 300}}),
            shape("extruder.set_pressure_advance", "SET_PRESSURE_ADVANCE EXTRUDER=extruder(?:[1-9][0-9]*)? ADVANCE=NUM",
                  {{0, 1}}),
            shape("extruder.set_pressure_advance",
                  "SET_PRESSURE_ADVANCE EXTRUDER=extruder(?:[1-9][0-9]*)? ADVANCE=NUM SMOOTH_TIME=NUM", {{0, 1}, {0, 0.2}}),
            shape("tool.select", "TNUM", {{0, 31}}),
            shape("spool.assign", "SET_TOOL_SPOOL_ID TOOL=NUM SPOOL_ID=NUM", {{0, 31}, {0, 9007199254740992.0}}),
            shape("lighting.set", "SET_PIN PIN=NAME VALUE=[01]", {}),
            shape("lighting.set", "SET_LED LED=NAME RED=NUM GREEN=NUM BLUE=NUM WHITE=NUM", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}),
        };
    }();
    return table;
}

// Expects the groups in the order of bounds, with no other capturing group before them. Group 0 is
// the whole script, hence the offset of one.
void check_numbers(const boost::smatch& match, const std::vector<std::pair<double, double>>& bounds,
                   const std::string& script) {
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const double value = std::strtod(match[static_cast<int>(i + 1)].str().c_str(), nullptr);
        // The number pattern admits a minus sign, so negative values are caught here: "M106 S-1"
        // fits its shape, but -1 lies below the lower bound 0. Both ends of a range are allowed.
        if (!(value >= bounds[i].first && value <= bounds[i].second)) fail("number outside its limits", script);
    }
}

// Splits the text after a command word as Klipper's shlex does (POSIX rules:
// '...' literal, "..." with backslash escapes of \ " $ `, blanks separate);
// nullopt when the quoting does not close.
std::optional<std::vector<std::string>> shell_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word being empty, because a quoted empty text is a word too: the input A=''
    // '' gives two words, "A=" and an empty one.
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            // The moved-from string has no specified content, so it is cleared before the next
            // word starts.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const std::size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, end - i - 1));
            // Leaves i on the closing quote, which the loop then steps over. The word stays open,
            // so quoted and bare pieces without a blank between them join: 'it'"'"s gives the
            // single word it's.
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '\\' && j + 1 < text.size() && std::string_view("\\\"$`").find(text[j + 1]) != std::string_view::npos) ++j;
                word += text[j];
            }
            // The inner loop ran off the end without finding the closing quote.
            if (j >= text.size()) return std::nullopt;
            i = j;
        } else if (c == '\\') {
            // A backslash at the very end has nothing to escape and counts as unclosed quoting.
            if (i + 1 >= text.size()) return std::nullopt;
            word += text[++i];
        } else {
            word += c;
        }
    }
    // A word that ends with the text has no blank after it to store it.
    if (in_word) words.push_back(std::move(word));
    return words;
}

const json::object& object_member(const json::object& values, std::string_view key) {
    // Static because a reference to it is returned. A missing member and one of the wrong kind
    // both read as an empty object, so callers need no check of their own; otherwise the result
    // refers into values and lives no longer than that.
    static const json::object EMPTY;
    const json::value* value = values.if_contains(key);
    return value != nullptr && value->is_object() ? value->get_object() : EMPTY;
}

// Returns a copy. A missing member or one that is not a string gives an empty text, which the
// comparisons below then treat like an empty value.
std::string text_member(const json::object& values, std::string_view key) {
    const json::value* value = values.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Judges the name first, then the line as a whole, then the arguments after splitting them the way
// the receiver would. A null macros means that the printer's macros are not known; without
// raw_allowed no macro call passes then.
void check_macro_line(const std::string& script, const json::object& parameters, bool raw_allowed,
                      const protocol::GcodeMacroSet* macros) {
    const std::size_t space = script.find(' ');
    // For a call without arguments space is npos, and substr then takes the whole script as the
    // name.
    const std::string name = script.substr(0, space);
    if (traditional_command_name(name) && !raw_allowed) fail("a G, M or T command passed as a macro", script);
    // Klipper reads the command of the whole line as sent.
    if (!raw_allowed && (macros == nullptr || !macros->contains(klipper_command_name(script)))) {
        fail("a Klipper command that is no macro passed as a macro", script);
    }
    if (name != text::strip(text_member(parameters, "name"))) fail("macro name", script);
    // Klipper reads a script line by line: nothing may end the line early.
    if (script.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) fail("line break in a macro call", script);
    if (space == std::string::npos) return;
    const auto words = shell_words(std::string_view(script).substr(space + 1));
    const json::object& arguments = object_member(parameters, "arguments");
    // The count shows whether the quoting held: one argument with the value "a b" sent bare would
    // split into two words. It also keeps the index into words below within range.
    if (!words || words->size() != arguments.size()) fail("macro arguments do not split back", script);
    static const boost::regex traditional_argument("[A-Z][+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?");
    static const boost::regex named_argument("[A-Z_][A-Z0-9_]*=.*");
    // The argument form follows the macro's own reading of the name; Klipper's
    // wider one only decides whether the raw G-code rules apply.
    static const boost::regex traditional_name(std::string(TRADITIONAL_MACRO_NAME), boost::regex::perl | boost::regex::icase);
    const bool traditional = boost::regex_match(name, traditional_name);
    std::size_t i = 0;
    for (const auto& argument : arguments) {
        // Words and arguments are paired by position, so the compiler has to write the arguments
        // in the order in which the request object iterates.
        const std::string& word = (*words)[i++];
        if (traditional) {
            if (!boost::regex_match(word, traditional_argument)) fail("traditional argument", script);
        } else {
            if (!boost::regex_match(word, named_argument)) fail("macro argument", script);
            // The value arrives at the macro as sent.
            if (word.substr(word.find('=') + 1) != json::sv(argument.value().get_string())) {
                // The split is at the first "=", so a value may contain more of them: MSG=a=b is
                // compared as "a=b".
                fail("macro argument value changed", script);
            }
        }
    }
}

// Raw G-code, macro calls and object exclusion have rules of their own; other commands must fit a
// row of the shape table. A macro call is the one case that needs raw_allowed and macros.
void check_script(std::string_view name, const json::object& parameters, const std::string& script, bool raw_allowed,
                  const protocol::GcodeMacroSet* macros) {
    if (name == "raw.gcode") {
        if (script != text_member(parameters, "script")) fail("raw G-code changed on its way", script);
        return;
    }
    // Macro argument values may hold any character but a line break or NUL.
    if (name == "macro.execute") return check_macro_line(script, parameters, raw_allowed, macros);
    // Placed after the two branches above because raw G-code may span several lines and macro
    // values may hold control characters. From here on a script is a single line.
    if (has_control(script)) fail("control character in compiled G-code", script);
    if (name == "print.exclude_object") {
        constexpr std::string_view PREFIX = "EXCLUDE_OBJECT NAME=";
        if (!script.starts_with(PREFIX)) fail("exclusion shape", script);
        const auto words = shell_words(std::string_view(script).substr(PREFIX.size()));
        // An object called "Part 1" has to arrive quoted: bare, it would read back as two words
        // and the exclusion would name another object.
        if (!words || words->size() != 1 || (*words)[0] != text_member(parameters, "objectName")) {
            fail("object name does not read back as one word", script);
        }
        return;
    }
    for (const Shape& shape : shapes()) {
        boost::smatch match;
        // The expression must cover the whole script, so text added behind a valid command, as in
        // "M220 S100 X1", finds no row. The first row that fits decides, and its bounds are final.
        if (shape.command == name && boost::regex_match(script, match, shape.pattern)) {
            check_numbers(match, shape.bounds, script);
            return;
        }
    }
    // Also reached by a command that has no row at all, so a newly compiled command needs its
    // shape added to the table.
    fail("no shape for the script of " + std::string(name), script);
}

// Jog and manual extrusion: save, move, restore under one state name.
void check_bracketed(std::string_view name, const std::vector<Call>& calls) {
    const bool jog = name == "motion.jog";
    // Groups: the axis, the distance, the feed. The extrusion below has no axis group, so its
    // numbers sit one place lower, which is why the indexes further down depend on jog.
    static const boost::regex jog_move(with_numbers("G91\nG0 ([XYZ])NUM FNUM"));
    static const boost::regex extrude_move(with_numbers("M83\nG1 ENUM FNUM"));
    // Not passed through with_numbers, which would replace the literal NAME. The group holds the
    // full state name, so that the restore can be compared with it.
    static const boost::regex save("SAVE_GCODE_STATE NAME=(QUORVEL_(?:JOG_[0-9]+|EXTRUDE_[^ =;\\x00-\\x20\\x7f]*))");
    boost::smatch saved;
    boost::smatch move;
    // The match results point into the recorded arguments, so calls must stay unchanged while they
    // are in use.
    if (calls.empty() || !boost::regex_match(calls[0].argument, saved, save)) fail("save shape", std::string(name));
    // A failed save sends nothing more; otherwise the move is always restored.
    if (calls[0].failure != 0 && calls.size() == 1) return;
    // A move that failed is still followed by its restore, so the count is three in that case too.
    if (calls.size() != 3) fail("a move is not bracketed", std::to_string(calls.size()) + " calls");
    // Ties the restore to the state saved by this very command. MOVE=0 restores the modes without
    // driving the toolhead back, which would undo the jog.
    if (calls[2].argument != "RESTORE_GCODE_STATE NAME=" + saved[1].str() + " MOVE=0") fail("restore", calls[2].argument);
    if (!boost::regex_match(calls[1].argument, move, jog ? jog_move : extrude_move)) fail("move shape", calls[1].argument);
    // The sign only gives the direction, so the limit applies to the absolute distance. "G0 Z-12
    // F300" gives 12 and fails against the Z limit of 10, while the same distance on X passes. A
    // distance of zero fails as well.
    const double distance = std::fabs(std::strtod(move[jog ? 2 : 1].str().c_str(), nullptr));
    const double feed = std::strtod(move[jog ? 3 : 2].str().c_str(), nullptr);
    const double limit = jog ? (move[1].str() == "Z" ? 10.0 : 50.0) : 50.0;
    if (!(distance > 0 && distance <= limit && feed > 0 && feed <= (jog ? 6000.0 : 600.0))) {
        fail("move outside the safety limits", calls[1].argument);
    }
}

// An idle, connected printer whose extruder may extrude, so an input without a state is not turned
// away merely for being offline or printing.
json::object default_state() {
    return json::parse(R"({"online": true, "connection": {"moonraker": "online", "klippy": "ready"},
        "print": {"state": "standby", "virtualSdActive": false}, "motion": {"activeExtruder": "extruder"},
        "heaters": {"extruder": {"canExtrude": true}}, "excludeObject": {}})")
        .as_object();
}

json::object default_features() {
    return json::parse(R"({"faultRecoveryRestart": true, "macroParameters": true, "excludeObject": true,
        "printHistory": true, "jobQueue": true, "toolchanger": true, "spoolman": true, "lighting": true})")
        .as_object();
}

bool is_restart(std::string_view name) { return name == "klipper.restart" || name == "firmware.restart"; }

// The length is a template parameter so that command lists of different sizes can share this
// helper.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Splits the input into request and printer, runs the executor once to its end, then compares the
// reported state with the recorded calls. Only when something was sent do the policy checks and
// the check of the sent text follow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = json::try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed || !parsed->is_object()) return 0;
    json::object request;
    json::object printer;
    for (const auto& member : parsed->get_object()) {
        // Kept out of the request, so the executor sees nothing but the cloud's members. A
        // description that is not an object is dropped and the defaults apply.
        if (member.key() == "_printer") {
            if (member.value().is_object()) printer = member.value().get_object();
        } else {
            request.emplace(member.key(), member.value());
        }
    }
    // An expiry given by the input stays as it is, even when it has passed or is of the wrong
    // kind, so that the executor has to deal with it.
    if (!request.contains("expiresAt")) request["expiresAt"] = NOW_MS + 5000;

    const json::value* state_value = printer.if_contains("state");
    const json::object state = state_value != nullptr && state_value->is_object() ? state_value->get_object() : default_state();
    const json::value* features_value = printer.if_contains("features");
    const json::object features =
        features_value != nullptr && features_value->is_object() ? features_value->get_object() : default_features();
    const json::value* age_value = printer.if_contains("ageMs");
    // The bound keeps the subtraction from NOW_MS free of overflow while leaving room for stale
    // states and, with a negative age, for states from the future.
    const std::int64_t age = age_value != nullptr && age_value->is_int64()
                                 ? std::clamp<std::int64_t>(age_value->get_int64(), -100000, 100000)
                                 : 0;
    const json::value* raw_value = printer.if_contains("rawGcode");
    const bool raw_gcode = raw_value != nullptr && raw_value->is_bool() && raw_value->get_bool();
    std::shared_ptr<const protocol::GcodeMacroSet> macros;
    // An absent member gives the default macros and an array gives its names. Null or another kind
    // skips the block and leaves macros null, meaning not known, which differs from an empty
    // array: a printer known to have none.
    if (const json::value* names = printer.if_contains("macros"); names == nullptr || names->is_array()) {
        std::vector<std::string> objects = {"gcode_macro PRINT_START", "gcode_macro GREET"};
        if (names != nullptr) {
            objects.clear();
            for (const auto& name : names->get_array()) {
                // The prefix is the one Klipper puts on macro objects, as in the defaults above.
                if (name.is_string()) objects.push_back("gcode_macro " + std::string(name.get_string()));
            }
        }
        macros = std::make_shared<const protocol::GcodeMacroSet>(protocol::gcode_macro_commands(objects));
    }

    auto client = std::make_shared<RecordingClient>();
    if (const json::value* jobs = printer.if_contains("jobs"); jobs != nullptr && jobs->is_array()) {
        // Ids are passed on whatever their JSON kind, so the executor also meets malformed queue
        // entries.
        for (const auto& id : jobs->get_array()) client->jobs.push_back(json::object{{"jobId", id}});
    } else {
        client->jobs.push_back(json::object{{"jobId", "0001"}});
    }
    if (const json::value* answers = printer.if_contains("answers"); answers != nullptr && answers->is_array()) {
        for (const auto& answer : answers->get_array()) {
            const std::int64_t status = answer.is_int64() ? answer.get_int64() : 200;
            // Statuses outside 300 to 599, apart from 0, become 200. The cast therefore gets no
            // negative value, and an input cannot produce the status 1 that stands for a lost
            // connection.
            client->answers.push_back(status == 0 || (status >= 300 && status < 600) ? static_cast<unsigned>(status) : 200);
        }
    }
    platform::ManualClock clock(NOW_MS);
    // The callbacks refer to locals of this function, which is sound because io.run ends before
    // they go out of scope. The state carries its own observation time, so the executor judges its
    // freshness itself.
    CommandExecutor executor(
        client, [&] { return StateObservation{state, NOW_MS - age}; }, [&] { return raw_gcode; },
        [&]() -> const json::object& { return features; }, [&] { return macros; }, clock.clock());

    boost::asio::io_context io;
    std::optional<json::object> result;
    std::exception_ptr error;
    auto body = [&]() -> platform::awaitable<void> {
        // Errors are caught inside the coroutine and carried out in error, to be sorted after the
        // run. An empty result then means that execute threw.
        try {
            result = co_await executor.execute(request);
        } catch (...) {
            error = std::current_exception();
        }
    };
    platform::Task::spawn(io.get_executor(), std::move(body));
    io.run();

    if (!result) {
        // Only a request id the executor cannot take is refused outright.
        try {
            std::rethrow_exception(error);
        } catch (const ValueError& refusal) {
            if (std::string_view(refusal.what()) != "Invalid requestId") fail("unexpected refusal", refusal.what());
        } catch (const std::exception& other) {
            fail("unexpected error", other.what());
        }
        // Looks at the full record, so even a read of the job queue counts as a call here.
        if (!client->calls.empty()) fail("a refused request reached Moonraker", client->calls[0].operation);
        return 0;
    }
    // Three members with these three names leave no room for an extra one, and the lookups below
    // cannot miss.
    if (result->size() != 3 || !result->contains("requestId") || !result->contains("state") || !result->contains("message")) {
        fail("result record", json::write_file(*result));
    }
    const std::string state_text(result->at("state").as_string());
    // The executor reads the command name trimmed.
    const std::string name(text::strip(text_member(request, "name")));
    const json::object& parameters = object_member(request, "parameters");

    std::vector<Call> acting;
    bool any_failure = false;
    bool rejected = false;
    for (const Call& call : client->calls) {
        // Queue reads change nothing on the printer, so they do not count as the command having
        // gone out.
        if (call.operation != "job_queue") acting.push_back(call);
        // Reads do count here: a command that needed the queue cannot report success when the read
        // failed.
        any_failure = any_failure || call.failure != 0;
        // A redirect or a status from the executor's list proves that the call was refused. Other
        // failures, a lost connection among them, leave its outcome open and do not set rejected.
        const bool definitive = std::find(DEFINITIVE_HTTP_REJECTIONS.begin(), DEFINITIVE_HTTP_REJECTIONS.end(),
                                          call.failure) != DEFINITIVE_HTTP_REJECTIONS.end();
        rejected = rejected || (call.operation != "job_queue" && (definitive || (call.failure >= 300 && call.failure < 400)));
    }
    const std::string message(result->at("message").as_string());
    // A command ran, was refused with nothing sent, or was rejected by Moonraker.
    if (state_text == "succeeded") {
        // This branch order matters: a rejection by Moonraker is also "failed" but did send
        // something, so it is told apart by its message before the general case demands that
        // nothing was sent.
        if (acting.empty() || any_failure) fail("succeeded without every call answered", name);
    } else if (state_text == "failed" && message == "Moonraker rejected command") {
        if (!rejected) fail("rejected without a rejection", name);
    } else if (state_text == "failed" || state_text == "expired") {
        if (!acting.empty()) fail("a refused command reached Moonraker", name + ": " + acting[0].argument);
        // Nothing ran, so the checks on what was allowed to run do not apply.
        return 0;
    } else if (state_text == "unknown") {
        if (acting.empty() || !any_failure || message != "Moonraker result was not confirmed") {
            fail("unknown without a failed call", name);
        }
    } else {
        fail("unexpected state " + state_text, name);
    }
    // Once a jog's move went out, a failed restore never reads as a refusal
    // (a retry would move again); an extrusion is unconfirmed after any
    // failure past its save.
    if ((name == "motion.jog" && acting.size() == 3 && acting[2].failure != 0) ||
        (name == "extruder.manual_move" && acting.size() == 3 && (acting[1].failure != 0 || acting[2].failure != 0))) {
        // For a jog only the restore is looked at, so a rejected move with an answered restore may
        // still read as failed. For an extrusion a failed move is enough.
        if (state_text != "unknown") fail("a move whose outcome is open reported " + state_text, name);
    }

    // The policy's view of what ran.
    const bool fresh = age >= 0 && age <= STATE_MAX_AGE_MS;
    const bool emergency = name == "printer.emergency_stop";
    // Stopping, cancelling and pausing go out whenever Moonraker may answer,
    // but not to a Klippy seen shut down now.
    const bool stopping = listed(STOPPING_COMMANDS, name);
    if (!fresh && !stopping) fail("ran on stale state", name);
    const json::value* online = state.if_contains("online");
    // A state without the member, or with one that is not a boolean, counts as offline.
    if (!(online != nullptr && online->is_bool() && online->get_bool()) && !is_restart(name) && !stopping) {
        fail("ran offline", name);
    }
    const json::object& links = object_member(state, "connection");
    // A stale report of a shutdown does not count, as the printer may have come back since.
    if (stopping && fresh && text_member(links, "klippy") == "shutdown") fail("stopped a shut-down printer", name);
    const std::string macro_name = text_member(parameters, "name");
    // A macro call falls under the raw rules when its name is a G, M or T command, when the macros
    // are not known, or when the name is not among them. With the default macros GREET is a plain
    // macro call, while G28 needs the switch.
    const bool raw_rules =
        name == "raw.gcode" ||
        (name == "macro.execute" && (traditional_command_name(macro_name) || macros == nullptr ||
                                     !macros->contains(klipper_command_name(macro_name))));
    if (raw_rules && !raw_gcode) fail("raw G-code ran with the switch off", name);
    // During a print the listed commands, the emergency stop, the restarts, calls of known macros
    // and manual extrusion may run. Raw G-code is not excused by the switch.
    if (print_is_active(state) && !listed(PRINTING_SAFE_COMMANDS, name) && !emergency && !is_restart(name) &&
        !(name == "macro.execute" && !raw_rules) && name != "extruder.manual_move") {
        fail("ran during a print", name);
    }

    // These two send up to three calls, so they leave before the rule of a single call.
    if (name == "motion.jog" || name == "extruder.manual_move") {
        check_bracketed(name, acting);
        return 0;
    }
    if (acting.size() != 1) fail("more than one call", name);
    const Call& call = acting[0];
    // Operations that carry no argument, such as emergency_stop or clear_job_queue, match none of
    // the branches; for them the policy checks above are enough.
    if (call.operation == "gcode") {
        // A print holds a macro call to the macros whatever the switch says.
        check_script(name, parameters, call.argument, raw_gcode && !print_is_active(state), macros.get());
    } else if (call.operation == "start_print" || call.operation == "delete_gcode" || call.operation == "add_queue_job") {
        // The argument is checked as it reached the client, so it does not matter which validator
        // let it through.
        if (!moonraker::acceptable_gcode_path(call.argument) || has_control(call.argument)) fail("path", call.argument);
    } else if (call.operation == "remove_queue_job" || call.operation == "jump_queue_job") {
        if (!moonraker::acceptable_job_id(call.argument) || has_control(call.argument)) fail("job id", call.argument);
    }
    return 0;
}
