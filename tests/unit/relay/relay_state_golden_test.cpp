// The messages the relay state emits, byte for byte, for the recorded
// Moonraker transcripts and status fixtures, for pending values rewritten
// equal and then changed, and for seeded random sequences of every
// operation, against recordings kept in golden/. The random ids of the
// envelopes are the only part left out: each message's `id` is blanked and
// each state session id is numbered by its first appearance.
//
// QUORVEL_UPDATE_GOLDEN=1 rewrites the recordings instead of comparing.
#include "relay/relay_state.hpp"

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "relay/relay_protocol.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

using test::repeat;

// These three are initialised in the order written and the other two read this one, so it has to
// stay first.
const std::string SOURCE_DIR = QUORVEL_SOURCE_DIR;
const std::string GOLDEN_DIR = SOURCE_DIR + "/tests/unit/relay/golden/";
const std::string FIXTURES = SOURCE_DIR + "/tests/fixtures/moonraker/";

// Fixed starting points for the two clocks, so that the recordings do not depend on when the test
// runs. WALL counts milliseconds and MONO seconds, which is why the replay multiplies by 1000 for
// the wall clock only.
constexpr std::int64_t WALL = 1'700'000'000'000;
constexpr double MONO = 1000.0;

// Binary mode leaves the bytes untouched, as recordings are compared byte for byte. A file that
// cannot be opened gives an empty string, which callers have to treat as missing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json::value fixture_body(const std::string& name) { return json::parse(read_file(FIXTURES + name)).at("body"); }

// What the recorded printer reports: its object names and configuration settings.
std::set<std::string> printer_objects() {
    const json::value body = fixture_body("02-printer-objects-list.json");
    std::set<std::string> objects;
    for (const auto& name : body.at("result").at("objects").as_array()) objects.emplace(json::sv(name.as_string()));
    return objects;
}

// Runs operations on one relay state and writes down what comes out.
class Recorder {
public:
    Recorder() : state_("printer-1", clock_.clock()) {}

    RelayState& state() { return state_; }
    platform::ManualClock& clock() { return clock_; }

    // One operation: its messages, or the error it ends with.
    void run(std::string_view op, const std::function<std::vector<json::object>()>& f) {
        // Counted before the call, so the messages, the error, the note and the summary of one
        // operation share a number. An operation that emits nothing leaves a gap in the numbers.
        ++step_;
        try {
            for (const auto& m : f()) out_ << step_ << ' ' << op << ' ' << shortened(normalized(m)) << '\n';
        } catch (const std::exception& e) {
            // The error becomes part of the recording and the sequence goes on. When f itself
            // throws, no message line comes before this one, since f returns its whole list before
            // the first is written.
            out_ << step_ << ' ' << op << " error " << error_kind(e) << ": " << e.what() << '\n';
        }
    }
    void note(std::string_view op, std::string_view text) { out_ << step_ << ' ' << op << ' ' << text << '\n'; }
    void run_one(std::string_view op, const std::function<json::object()>& f) {
        run(op, [&] { return std::vector<json::object>{f()}; });
    }

    // The figures a message does not show: budget, counters and sequence,
    // the pending changes and, when asked, the cache.
    void summary(bool with_cache) {
        const auto& b = state_.bytes_sent();
        char tokens[64];
        // Six fixed decimals show small movements of the budget; the stream's default of six
        // significant digits would turn 12345.678901 into 12345.7.
        std::snprintf(tokens, sizeof tokens, "%.6f", state_.tokens());
        // session_number hands out a new number if no message has shown this session yet, so
        // adding or moving a summary can renumber the sessions in the lines after it.
        out_ << step_ << " state seq=" << state_.sequence() << " due=" << state_.snapshot_pending()
             << " tokens=" << tokens << " sent=" << b.ordinary << '/' << b.critical << '/' << b.snapshot
             << " online=" << state_.moonraker_online() << " observed=" << state_.observed_at()
             << " session=" << session_number(state_.session_id())
             << " pending=" << shortened(written(state_.pending())) << '\n';
        if (with_cache) out_ << step_ << " cache " << shortened(written(state_.status())) << '\n';
    }

    std::string text() const { return out_.str(); }

private:
    // Long texts are kept as their length, a 64-bit FNV-1a digest and their
    // beginning, so that the recordings stay small.
    static std::string shortened(const std::string& text) {
        constexpr std::size_t LONG = 500;
        // 500 bytes are kept whole and 501 are shortened. The digest runs over the full text, so a
        // change beyond the 160 bytes kept still alters the line.
        if (text.size() <= LONG) return text;
        std::uint64_t h = 14695981039346656037ull;
        // Taken as unsigned char, bytes from 0x80 upward are not sign-extended, which would make
        // the digest depend on the platform's char.
        for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
        char digest[64];
        std::snprintf(digest, sizeof digest, "#%zu:%016llx ", text.size(), static_cast<unsigned long long>(h));
        return digest + text.substr(0, 160);
    }
    // An authoritative update may leave in the cache what the relay cannot write.
    static std::string written(const json::object& o) {
        try {
            return json::write_relay(json::value(o));
        } catch (const std::exception& e) {
            return std::string("unwritable: ") + e.what();
        }
    }
    std::string session_number(const std::string& id) {
        // A known id keeps its number, because emplace does not overwrite. The size is read before
        // the insertion, so the first id gets 1 and the next new one 2.
        auto [it, added] = sessions_.emplace(id, sessions_.size() + 1);
        return "s" + std::to_string(it->second);
    }
    std::string normalized(const json::object& message) {
        // Works on a copy, as two members are overwritten. Both assignments go to existing keys
        // where the message has them, which keeps the members in their places.
        json::object m = message;
        m["id"] = "-";
        if (const auto* session = m.if_contains("stateSessionId"); session && session->is_string())
            m["stateSessionId"] = session_number(std::string(json::sv(session->get_string())));
        return json::write_relay(json::value(std::move(m)));
    }

    // Has to be declared before state_, whose constructor is handed this clock: members are built
    // in the order of declaration.
    platform::ManualClock clock_{WALL, MONO};
    RelayState state_;
    std::ostringstream out_;
    std::map<std::string, std::size_t> sessions_;
    int step_ = 0;
};

void compare_with_golden(const std::string& name, const std::string& recorded) {
    const std::string path = GOLDEN_DIR + name;
    // Only the exact value 1 rewrites; with another value, 0 included, the comparison runs as
    // usual.
    if (const char* update = std::getenv("QUORVEL_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
        std::ofstream(path, std::ios::binary) << recorded;
        // Marks the test as skipped, so that a rewriting run is not taken for a passed comparison.
        // It returns from this function only, so the call should stay the last step of a test.
        GTEST_SKIP() << "rewrote " << path;
    }
    const std::string expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << "no recording at " << path;
    if (recorded == expected) return;
    // Point at the first line that differs rather than printing both.
    std::istringstream a(expected), b(recorded);
    std::string la, lb;
    for (int line = 1;; ++line) {
        bool ga = static_cast<bool>(std::getline(a, la));
        bool gb = static_cast<bool>(std::getline(b, lb));
        if (!ga && !gb) break;
        // Once a stream has ended, its string no longer holds a line of its own, so the texts
        // alone cannot show that one side is longer; comparing ga with gb does.
        if (la != lb || ga != gb) {
            ADD_FAILURE() << name << " differs at line " << line << "\nexpected: " << (ga ? la.substr(0, 2000) : "<end>")
                          << "\nrecorded: " << (gb ? lb.substr(0, 2000) : "<end>");
            return;
        }
    }
}

// ---- Moonraker transcripts, as the observer feeds them ---------------------------------------

constexpr std::array<std::string_view, 4> KLIPPY_FAULT_STATES = {"startup", "error", "disconnected", "shutdown"};

// Every object and field the transcript's status frames carry, as one
// "dashboard" subscription (names in code-point order).
json::object everything_seen(const std::vector<json::value>& frames) {
    // The ordered containers merge repeats across frames and sort by bytes, which for UTF-8 is
    // code-point order.
    std::map<std::string, std::set<std::string>> seen;
    for (const auto& line : frames) {
        const auto& frame = line.at("frame");
        // Two shapes carry a status: an update notification has it as the first element of params,
        // a reply has it under result. Other frames leave this null and are passed over.
        const json::value* status = nullptr;
        if (const auto* params = json::find(frame, "params");
            params && params->is_array() && json::sv(frame.at("method").as_string()) == "notify_status_update")
            status = &params->as_array().at(0);
        else if (const auto* result = json::find(frame, "result"))
            status = json::find(*result, "status");
        if (!status || !status->is_object()) continue;
        for (const auto& member : status->as_object()) {
            if (!allowed_object(member.key()) || !member.value().is_object()) continue;
            // The entry is made before a field is looked at, so an object seen without a usable
            // field is still subscribed, with an empty list.
            auto& fields = seen[std::string(member.key())];
            // This object is subscribed by the one name "variables", whatever fields the frame
            // holds for it.
            if (member.key() == "save_variables") {
                fields.insert("variables");
                continue;
            }
            for (const auto& field : member.value().as_object())
                if (matches_field_key(field.key())) fields.insert(std::string(field.key()));
        }
    }
    json::object objects;
    for (const auto& [name, fields] : seen) {
        json::array list;
        for (const auto& f : fields) list.emplace_back(f);
        objects.emplace(name, std::move(list));
    }
    json::object subscription{{"profile", "dashboard"}, {"objects", std::move(objects)}};
    EXPECT_TRUE(valid_subscription(subscription));
    return subscription;
}

// Replays one recorded connection. Outgoing frames tell which request a reply answers, incoming
// ones become calls on the state, and between frames the clocks advance in steps with a flush at
// each. A null `subscription` leaves the state with its default, and `later_subscription`, if
// given, is applied after the 40th status passed to accept.
void replay_transcript(Recorder& r, const std::vector<json::value>& frames, const json::object* subscription,
                       const json::object* later_subscription) {
    const json::value settings = fixture_body("03-printer-objects-query-configfile-settings.json")
                                     .at("result").at("status").at("configfile").at("settings");
    const std::set<std::string> objects = printer_objects();

    RelayState& state = r.state();
    // The epoch is given and not left to the state, so that it is the same in the recorded
    // messages from run to run.
    state.begin_connection(4242);
    if (subscription) r.run("subscribe", [&] { state.subscribe(*subscription); return std::vector<json::object>{}; });
    // Method names by request id. A reply names only the id, and the method decides how its status
    // is taken.
    std::map<std::int64_t, std::string> requests;
    double last_flush = 0.0;
    std::size_t handled = 0;
    for (const auto& line : frames) {
        const auto& frame = line.at("frame").as_object();
        const double t = line.at("t").to_number<double>();
        // The observer's periodic flush every 0.2 seconds up to this frame.
        while (last_flush + 0.2 <= t) {
            // The clocks stand at the flush's own time and not at the frame's: with frames at 0.0
            // and 0.5, flushes run at 0.2 and 0.4, and the next count starts from 0.4.
            last_flush += 0.2;
            r.clock().set_monotonic(MONO + last_flush);
            r.clock().set_wall_ms(WALL + static_cast<std::int64_t>(last_flush * 1000));
            r.run("flush", [&] { return state.flush(); });
        }
        // Set only after the flushes, which would otherwise all run at the time of the frame that
        // follows them.
        r.clock().set_monotonic(MONO + t);
        r.clock().set_wall_ms(WALL + static_cast<std::int64_t>(t * 1000));

        if (json::sv(line.at("dir").as_string()) == "out") {
            // An outgoing frame without an id gets no reply in JSON-RPC, so there is nothing to
            // remember.
            if (const auto* id = frame.if_contains("id"))
                requests[id->to_number<std::int64_t>()] = std::string(json::sv(frame.at("method").as_string()));
            continue;
        }
        const json::value* status = nullptr;
        AcceptOptions options;
        if (const auto* method = frame.if_contains("method")) {
            std::string_view m = json::sv(method->as_string());
            if (m == "notify_klippy_shutdown" || m == "notify_klippy_disconnected") {
                // The rest of the method name serves as the Klippy state: notify_klippy_shutdown
                // gives "shutdown".
                std::string klippy(m.substr(std::string_view("notify_klippy_").size()));
                r.run_one("klippy", [&] { return state.mark_klippy_unavailable(klippy); });
                continue;
            }
            if (m != "notify_status_update") continue;
            status = &frame.at("params").as_array().at(0);
        } else if (const auto* result = frame.if_contains("result")) {
            auto request = requests.find(frame.at("id").to_number<std::int64_t>());
            // A reply whose request is not in the transcript cannot be classed, so it changes
            // nothing; nor does a reply to a method other than the two below.
            if (request == requests.end()) continue;
            status = json::find(*result, "status");
            if (request->second == "printer.objects.subscribe") {
                // The answer to a subscription is taken as the initial status, along with the
                // printer's object list and settings. The answer to a query is authoritative, so
                // what it lacks counts as removed. A notification keeps the default options and is
                // merged.
                options = {.initial = true, .objects = &objects, .settings = &settings};
            } else if (request->second == "printer.objects.query") {
                options.authoritative = true;
            } else {
                continue;
            }
        }
        if (!status || !status->is_object()) continue;
        const auto& s = status->as_object();
        const json::value* klippy = s.if_contains("webhooks");
        const json::value* klippy_state = klippy ? json::find(*klippy, "state") : nullptr;
        if (klippy_state && klippy_state->is_string()) {
            std::string_view k = json::sv(klippy_state->as_string());
            // A status that reports one of these states is not passed to accept. Klippy is marked
            // unavailable instead, with an empty message if the frame has none or it is not a
            // string, and the status is left out of the count in `handled`.
            if (std::find(KLIPPY_FAULT_STATES.begin(), KLIPPY_FAULT_STATES.end(), k) != KLIPPY_FAULT_STATES.end()) {
                const json::value* message = json::find(*klippy, "state_message");
                std::string text = message && message->is_string() ? std::string(json::sv(message->as_string())) : "";
                r.run_one("klippy", [&] { return state.mark_klippy_unavailable(k, text); });
                continue;
            }
        }
        r.run(options.initial ? "initial" : options.authoritative ? "authoritative" : "accept", [&] {
            // Declared inside the lambda, so that each update begins with an empty `cut` and
            // without refusals from an earlier one.
            json::object cut;
            RefusedValues refused;
            return state.accept(admit_status(s, cut, refused), options);
        });
        // Counts a status whether accept took or refused it. At the 40th the summary is written
        // first and so still shows the state before the later subscription.
        if (++handled % 10 == 0) r.summary(false);
        if (later_subscription && handled == 40)
            r.run("subscribe", [&] { state.subscribe(*later_subscription); return std::vector<json::object>{}; });
    }
    r.summary(true);
}

std::vector<json::value> transcript(const std::string& name) {
    std::vector<json::value> frames;
    std::istringstream in(read_file(FIXTURES + name));
    // The transcript holds one JSON value on each line; blank lines are skipped because an empty
    // text does not parse.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) frames.push_back(json::parse(line));
    return frames;
}

// The parameter is a file name without its ending: it selects both the .jsonl transcript to replay
// and the .txt recording to compare with.
class RelayStateGoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayStateGoldenTest, TranscriptMessagesStayTheSame) {
    const std::string name = GetParam();
    const auto frames = transcript(name + ".jsonl");
    // An absent transcript reads as no frames. It has to fail here, or an updating run would
    // record three runs without a single frame.
    ASSERT_FALSE(frames.empty());
    const json::object all = everything_seen(frames);
    // The same objects under the other profile, so the later switch to the dashboard changes the
    // profile and nothing else.
    json::object monitor = all;
    monitor["profile"] = "monitor";

    std::string recorded;
    {
        // Each run gets a Recorder of its own, so step and session numbers begin at 1 again and no
        // state carries over from one subscription to the next.
        Recorder r;  // the default subscription
        replay_transcript(r, frames, nullptr, nullptr);
        recorded += "# default subscription\n" + r.text();
    }
    {
        Recorder r;  // everything, at the dashboard's rate
        replay_transcript(r, frames, &all, nullptr);
        recorded += "# every field seen, dashboard\n" + r.text();
    }
    {
        Recorder r;  // everything at the monitor's rate, then the dashboard's
        replay_transcript(r, frames, &monitor, &all);
        recorded += "# every field seen, monitor then dashboard\n" + r.text();
    }
    compare_with_golden(name + ".txt", recorded);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, RelayStateGoldenTest,
                         ::testing::Values("ws-transcript", "ws-transcript-klippy-restart"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so ws-transcript becomes ws_transcript.
                             std::string n = info.param;
                             for (auto& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// The recorded object queries, including the Klippy shutdown and unknown
// fields, over the printer's object list and configuration settings.
TEST(RelayStateGolden, StatusFixtureMessagesStayTheSame) {
    const json::value settings = fixture_body("03-printer-objects-query-configfile-settings.json")
                                     .at("result").at("status").at("configfile").at("settings");
    const std::set<std::string> objects = printer_objects();
    json::object subscription{
        {"profile", "dashboard"},
        {"objects", test::O(R"({"webhooks":["state","state_message","hostname"],"print_stats":["state"],
                                 "extruder":["temperature","nonexistent_field"],"heater_bed":["temperature"]})")}};

    Recorder r;
    RelayState& state = r.state();
    r.run("subscribe", [&] { state.subscribe(subscription); return std::vector<json::object>{}; });
    // The first fixture returns after the shutdown one, so both the way into the shutdown status
    // and the way out of it are recorded.
    for (const char* name : {"56-printer-objects-query-unknown-fields.json", "44-printer-objects-query-webhooks-shutdown.json",
                             "56-printer-objects-query-unknown-fields.json"}) {
        const auto status = fixture_body(name).at("result").at("status").as_object();
        // Each status is taken twice, first as initial and then as authoritative. The second time
        // brings the same values, so what it emits comes from the way it is taken and not from new
        // data.
        for (bool initial : {true, false}) {
            r.clock().advance_ms(700);
            r.run(initial ? "initial" : "authoritative", [&] {
                return state.accept(status, {.initial = initial, .authoritative = !initial, .objects = &objects,
                                             .settings = &settings});
            });
            // These are the settings accept was given a moment ago, so this records what repeating
            // them does.
            r.run("update_metadata", [&] {
                state.update_metadata({.settings = &settings});
                return std::vector<json::object>{};
            });
            // One second is the dashboard's interval, the same that Script uses for that profile,
            // so the flush is not tried too early.
            r.clock().advance_ms(1000);
            r.run("flush", [&] { return state.flush(); });
            r.run_one("snapshot", [&] { return state.snapshot(); });
            r.summary(true);
        }
    }
    compare_with_golden("status-fixtures.txt", r.text());
}

// ---- Pending values rewritten equal, then changed, before a flush ----------------------------

// A pending change keeps the value it was recorded with while later updates
// write an equal value differently (20.0 after 20); a later different value
// replaces it. Each case starts afresh; the steps are an update merged
// ("merge"), an authoritative update ("authoritative"), a plain flush a second
// later ("flush"), a forced flush ("forced"), the same subscription in another
// order ("reorder") and an on-demand snapshot ("snapshot").
struct HeldCase {
    const char* name;
    const char* subscription;  // objects
    const char* initial;
    // Each step pairs an operation with the JSON text of its status; the text is empty for
    // operations that take none.
    std::vector<std::pair<const char*, const char*>> steps;
};

// Worked by the rules RelayModel follows: in the first case 20 is pending, 20.0 equals the cached
// 20 and leaves it alone, and 30 replaces it before the flush. A value is compared with the cache
// and not with what was last sent, so in the third case the 10 at the end differs from the cached
// 20.0 and becomes pending although the cloud already has 10. Booleans take part too, as false
// equals 0 and true equals 1.
const std::vector<HeldCase>& held_cases() {
    static const std::vector<HeldCase> cases = {
        {"equal, then different",
         R"({"fan":["speed"]})",
         R"({"fan":{"speed":10}})",
         {{"merge", R"({"fan":{"speed":20}})"}, {"merge", R"({"fan":{"speed":20.0}})"},
          {"merge", R"({"fan":{"speed":30}})"}, {"flush", ""}}},
        {"equal, different, equal again",
         R"({"fan":["speed"]})",
         R"({"fan":{"speed":10}})",
         {{"merge", R"({"fan":{"speed":20}})"}, {"merge", R"({"fan":{"speed":2e1}})"},
          {"merge", R"({"fan":{"speed":30}})"}, {"merge", R"({"fan":{"speed":30.0}})"}, {"flush", ""}}},
        {"equal, then back to the value last sent",
         R"({"fan":["speed"]})",
         R"({"fan":{"speed":10}})",
         {{"forced", ""}, {"merge", R"({"fan":{"speed":20}})"}, {"merge", R"({"fan":{"speed":20.0}})"},
          {"merge", R"({"fan":{"speed":10}})"}, {"flush", ""}}},
        {"equal by an authoritative update, different by a merge",
         R"({"fan":["speed","on"]})",
         R"({"fan":{"speed":10,"on":true}})",
         {{"merge", R"({"fan":{"speed":20,"on":false}})"}, {"authoritative", R"({"fan":{"speed":2e1,"on":0}})"},
          {"merge", R"({"fan":{"speed":30}})"}, {"flush", ""}}},
        {"equal by a merge, different by an authoritative update",
         R"({"fan":["speed","on"]})",
         R"({"fan":{"speed":10,"on":true}})",
         {{"merge", R"({"fan":{"speed":20,"on":false}})"}, {"merge", R"({"fan":{"speed":20.0,"on":0.0}})"},
          {"authoritative", R"({"fan":{"speed":20.0,"on":1}})"}, {"flush", ""}}},
        {"equal, then different with a critical change",
         R"({"print_stats":["state"],"extruder":["temperature","target"]})",
         R"({"print_stats":{"state":"standby"},"extruder":{"temperature":20,"target":0}})",
         {{"merge", R"({"extruder":{"temperature":200,"target":210}})"},
          {"merge", R"({"extruder":{"temperature":200.0,"target":210.0}})"},
          {"merge", R"({"print_stats":{"state":"printing"},"extruder":{"temperature":201}})"},
          {"merge", R"({"extruder":{"temperature":201.0}})"}, {"flush", ""}}},
        {"arrays and maps",
         R"({"toolhead":["position"],"fan":["shape"]})",
         R"({"toolhead":{"position":[0,0,0]},"fan":{"shape":{"a":0,"b":0}}})",
         {{"merge", R"({"toolhead":{"position":[1,2,3]},"fan":{"shape":{"a":1,"b":2}}})"},
          {"merge", R"({"toolhead":{"position":[1.0,2.0,3.0]},"fan":{"shape":{"b":2,"a":true}}})"},
          {"merge", R"({"toolhead":{"position":[1,2,4]}})"},
          {"merge", R"({"fan":{"shape":{"a":1,"b":3}}})"}, {"flush", ""}}},
        {"saved tool offsets",
         R"({"save_variables":["variables"],"fan":["speed"]})",
         R"({"save_variables":{"variables":{"t0_offset_x":0.1,"filament":"PLA"}},"fan":{"speed":0}})",
         {{"merge", R"({"save_variables":{"variables":{"t0_offset_x":0.2}}})"},
          {"merge", R"({"save_variables":{"variables":{"t0_offset_x":2e-1,"filament":"PETG"}}})"},
          {"merge", R"({"save_variables":{"variables":{"t0_offset_x":0.3,"t1_offset_y":0}}})"},
          {"merge", R"({"save_variables":{"variables":{"t1_offset_y":0.0,"t0_offset_x":0.3}}})"}, {"flush", ""}}},
        {"many fields, a reorder and a snapshot between",
         R"({"extruder":["temperature","target","power"],"heater_bed":["temperature","target","power"],
             "fan":["speed","rpm"]})",
         R"({"extruder":{"temperature":0,"target":0,"power":0},"heater_bed":{"temperature":0,"target":0,"power":0},
             "fan":{"speed":0,"rpm":0}})",
         {{"merge", R"({"extruder":{"temperature":1,"target":2,"power":3},"heater_bed":{"temperature":4,"target":5,
                       "power":6},"fan":{"speed":7,"rpm":8}})"},
          {"merge", R"({"fan":{"rpm":8.0,"speed":7.0},"heater_bed":{"power":6.0,"temperature":4.0,"target":5.0},
                       "extruder":{"temperature":1.0,"target":2.0,"power":3.0}})"},
          {"reorder", ""},
          {"merge", R"({"extruder":{"target":20},"heater_bed":{"temperature":40},"fan":{"rpm":80}})"},
          {"snapshot", ""},
          {"merge", R"({"extruder":{"target":20.0},"fan":{"rpm":8e1,"speed":70}})"},
          {"forced", ""},
          {"merge", R"({"extruder":{"temperature":1,"power":30},"heater_bed":{"power":6}})"},
          {"merge", R"({"extruder":{"temperature":1.0,"power":3e1},"heater_bed":{"power":60}})"},
          {"flush", ""}}},
        {"equal, then different, then a field removed before the flush",
         R"({"fan":["speed","on"]})",
         R"({"fan":{"speed":10,"on":true}})",
         {{"merge", R"({"fan":{"speed":20}})"}, {"merge", R"({"fan":{"speed":20.0}})"},
          {"merge", R"({"fan":{"speed":30}})"}, {"authoritative", R"({"fan":{"speed":30.0}})"}, {"flush", ""}}},
    };
    return cases;
}

TEST(RelayStateGolden, HeldValueMessagesStayTheSame) {
    std::string recorded;
    for (const auto& c : held_cases()) {
        // With a fresh Recorder the numbers restart for each case, so adding a case leaves the
        // lines of the others as they are.
        Recorder r;
        RelayState& state = r.state();
        json::object subscription{{"profile", "dashboard"}, {"objects", test::O(c.subscription)}};
        ASSERT_TRUE(valid_subscription(subscription)) << c.name;
        r.run("subscribe", [&] { state.subscribe(subscription); return std::vector<json::object>{}; });
        r.run("initial", [&] { return state.accept(test::O(c.initial), {.initial = true}); });
        r.summary(true);
        for (const auto& op_and_text : c.steps) {
            // Named apart: a lambda may not capture a structured binding (clang 14).
            const std::string_view step = op_and_text.first;
            const char* const text = op_and_text.second;
            // A plain flush comes a full dashboard interval after the step before it. The other
            // steps are a tenth of a second apart, so that ordinary changes gather before it.
            r.clock().advance_ms(step == "flush" ? 1000 : 100);
            if (step == "merge") {
                r.run(step, [&] { return state.accept(test::O(text)); });
            } else if (step == "authoritative") {
                r.run(step, [&] { return state.accept(test::O(text), {.authoritative = true}); });
            } else if (step == "flush") {
                r.run(step, [&] { return state.flush(); });
            } else if (step == "forced") {
                r.run(step, [&] { return state.flush({.force = true}); });
            } else if (step == "reorder") {
                // Built from the subscription the state holds now, so that nothing but the order
                // differs; the merges and the flushes after it show what became of the changes
                // held at that moment.
                json::object reordered{{"profile", "dashboard"},
                                       {"objects", test::reversed(state.subscription().at("objects").as_object())}};
                r.run(step, [&] { state.subscribe(reordered); return std::vector<json::object>{}; });
            } else {
                // Steps are plain strings, so a misspelt one falls through to this branch and has
                // to stop here instead of running as a snapshot.
                ASSERT_EQ(step, "snapshot");
                r.run_one(step, [&] { return state.snapshot(); });
            }
            r.summary(true);
        }
        recorded += std::string("# ") + c.name + "\n" + r.text();
    }
    compare_with_golden("held-values.txt", recorded);
}

// ---- Seeded random sequences of every operation ---------------------------------------------

class Script {
public:
    // The seed settles the whole sequence, provided the calls to pick keep their number and order.
    // A draw added, removed or moved shifts the choices after it and with them the recording.
    explicit Script(unsigned seed) : rng_(seed) {}

    void run(Recorder& r, int operations) {
        RelayState& state = r.state();
        for (int i = 0; i < operations; ++i) {
            advance(r);
            // One draw from 0 to 99 chooses the operation, and the bounds below are cumulative:
            // under 38 is a merge with weight 38, under 46 an authoritative update with weight 8,
            // under 49 an initial one with weight 3. Moving one bound therefore takes weight from
            // its neighbour.
            const unsigned op = pick(100);
            if (op < 38) {
                json::object update = random_update(state, false);
                // A quarter of the merges pass through admit_status first, as in the transcript
                // replay; the others hand the update to accept as it was drawn.
                if (pick(4) == 0) {
                    r.run("accept-cut", [&] {
                        json::object cut;
                        RefusedValues refused;
                        return state.accept(admit_status(update, cut, refused));
                    });
                } else {
                    r.run("accept", [&] { return state.accept(update); });
                }
            } else if (op < 46) {
                json::object update = random_update(state, true);
                r.run("authoritative", [&] { return state.accept(update, {.authoritative = true}); });
            } else if (op < 49) {
                json::object update = random_update(state, false);
                std::set<std::string> objects;
                // Half the time the set stays empty, which is a list that names nothing and
                // differs from the null pointer passed below. Otherwise it may hold fewer than
                // four names, since draws can repeat.
                if (pick(2) == 0)
                    for (int k = 0; k < 4; ++k) objects.insert(OBJECTS[pick(OBJECTS.size())]);
                json::value settings = random_settings();
                r.run("initial", [&] {
                    // The draws in these braces are made from left to right, as the language
                    // requires for a braced list: authoritative, then objects, then settings.
                    return state.accept(update, {.initial = true,
                                                 .authoritative = pick(2) == 0,
                                                 .objects = pick(3) == 0 ? nullptr : &objects,
                                                 .settings = pick(3) == 0 ? nullptr : &settings});
                });
            } else if (op < 66) {
                r.run("flush", [&] { return state.flush(); });
            } else if (op < 70) {
                // On the edges of the interval, and with the clock going back.
                const double interval =
                    json::sv(state.subscription().at("profile").as_string()) == "dashboard" ? 1.0 : 10.0;
                const unsigned edge = pick(4);
                // With the last message at 1000.0 and the monitor's ten seconds, edge 0 gives
                // 1010.0, edge 1 the nearest double below it and edge 3 1010.25. Edge 2 lies half
                // a second before the last refill, so time appears to run backwards.
                const double now = edge == 0   ? state.last_sent() + interval
                                   : edge == 1 ? std::nextafter(state.last_sent() + interval, 0.0)
                                   : edge == 2 ? state.last_refill() - 0.5
                                               : state.last_sent() + interval + 0.25;
                const bool critical = pick(2) == 0;
                r.run("flush-edge", [&] { return state.flush({.critical = critical, .now = now}); });
            } else if (op < 75) {
                const bool critical = pick(2) == 0;
                r.run("flush-forced", [&] { return state.flush({.force = true, .critical = critical}); });
            } else if (op < 79) {
                json::object subscription = random_subscription(state);
                // Stays false when subscribe throws, so the note after an error line reads "same".
                bool changed = false;
                r.run("subscribe", [&] {
                    changed = state.subscribe(subscription);
                    return std::vector<json::object>{};
                });
                r.note("subscribe", changed ? "changed" : "same");
            } else if (op < 82) {
                json::value settings = random_settings();
                json::array spools;
                for (unsigned k = pick(3); k > 0; --k) spools.push_back(json::object{{"id", pick(10) == 0 ? 0 : pick(4) + 1}});
                // Both draws may fail, and then the call is made with two null pointers, an update
                // that brings nothing. That differs from an empty list of spools, which is passed
                // by address.
                const bool with_settings = pick(2) == 0;
                const bool with_spools = pick(2) == 0;
                r.run("update_metadata", [&] {
                    state.update_metadata({.settings = with_settings ? &settings : nullptr,
                                           .spools = with_spools ? &spools : nullptr});
                    return std::vector<json::object>{};
                });
            } else if (op < 84) {
                r.run_one("offline", [&] { return state.mark_offline(); });
            } else if (op < 86) {
                static const char* const states[] = {"startup", "error", "shutdown", "disconnected"};
                // 5000 two-byte characters exceed the 4096 code points that RelayModel expects to
                // be kept of a message, so the cut falls by characters and not by bytes. The short
                // message has a newline and quotes, which must be escaped.
                std::string message = pick(5) == 0 ? repeat("\xc3\xa9", 5000) : "Klippy says\n\"no\"";
                const char* klippy = states[pick(4)];
                r.run_one("klippy", [&] { return state.mark_klippy_unavailable(klippy, message); });
            } else if (op < 88) {
                std::optional<std::int64_t> epoch;
                // Lies within 50,000 of WALL on either side, so an epoch can be lower than the one
                // before. The sum starts from the 64-bit WALL, so the unsigned draw cannot wrap
                // when 50,000 is taken off.
                if (pick(2) == 0) epoch = static_cast<std::int64_t>(WALL + pick(100000) - 50000);
                r.run("begin_connection", [&] {
                    state.begin_connection(epoch);
                    return std::vector<json::object>{};
                });
            } else if (op < 90) {
                r.run("new_session", [&] {
                    state.new_session();
                    return std::vector<json::object>{};
                });
            } else if (op < 96) {
                r.run_one("snapshot", [&] { return state.snapshot(); });
            } else if (op < 97) {
                drain(r);
            } else {
                // A status the cache must refuse, whole or in part.
                json::object update = random_update(state, false);
                // Kind 0 puts a number where an object belongs and kind 2 a NaN, which
                // bounded_json refuses. Kind 1 nests deeply: the status and the object add two
                // levels to the 14 arrays, so the 1 lies at depth 16, the last that bounded_json
                // passes, and whatever wraps the status goes beyond it.
                const unsigned kind = pick(3);
                std::string object = OBJECTS[pick(OBJECTS.size())];
                if (kind == 0) update[object] = 3;
                else if (kind == 1) update[object] = json::object{{FIELDS[pick(FIELDS.size())], test::nested_arrays(14, 1)}};
                else update[object] = json::object{{"speed", std::nan("")}};
                r.run("refused", [&] { return state.accept(update, {.authoritative = pick(6) == 0}); });
            }
            // A summary follows operations 0, 25, 50 and so on; the cache, which is longer, is
            // added only at multiples of 100.
            if (i % 25 == 0) r.summary(i % 100 == 0);
        }
        r.summary(true);
    }

private:
    // Names are drawn by position, so adding or moving one changes what a seed produces. The list
    // mixes plain names with ones that hold a space or letters outside ASCII.
    static inline const std::vector<std::string> OBJECTS = {
        "webhooks", "print_stats", "virtual_sdcard", "display_status", "extruder", "extruder1",
        "heater_bed", "fan", "toolhead", "motion_report", "save_variables", "exclude_object",
        "gcode_macro START", "heater_generic \xc3\xa9t\xc3\xa9", "temperature_sensor a", "led x",
    };
    static inline const std::vector<std::string> FIELDS = {
        "state", "filename", "is_active", "temperature", "target", "speed", "position", "value",
        "message", "progress", "state_message", "info", "power", "variables", "objects",
        "excluded_objects", "current_object",
    };

    // A plain remainder is used because std::mt19937 yields the same numbers everywhere, while the
    // standard distributions may differ between libraries and would tie the recordings to one of
    // them. n must not be zero.
    unsigned pick(std::size_t n) { return static_cast<unsigned>(rng_() % n); }

    // Empties the byte budget with forced deltas of a large subscribed value,
    // so that later deltas meet it at its edges.
    void drain(Recorder& r) {
        RelayState& state = r.state();
        for (const auto& member : state.subscription().at("objects").as_object()) {
            const auto& fields = member.value().as_array();
            // The first object with a subscribed field is used and the function then returns. If
            // no object qualifies, nothing is drained and nothing is written down.
            if (member.key() == "save_variables" || fields.empty()) continue;
            const std::string object(member.key());
            const std::string field(json::sv(fields[0].as_string()));
            for (int k = 0; k < 11; ++k) {
                // Switching between a and b makes each update differ from the cached value; the
                // same text twice would be equal and leave nothing new to send. The eleven rounds
                // carry 1,100,000 characters in all.
                json::object update{{object, json::object{{field, repeat(k % 2 == 0 ? "a" : "b", 100000)}}}};
                r.run("drain", [&] { return state.accept(update); });
                r.run("drain-flush", [&] { return state.flush({.force = true}); });
            }
            return;
        }
    }

    void advance(Recorder& r) {
        // One step in eight can last almost 12 seconds, long enough to pass the monitor's interval
        // of ten. The others stay below 0.7 seconds, so several operations fall within one
        // dashboard interval.
        const unsigned ms = pick(8) == 0 ? pick(12000) : pick(700);
        r.clock().advance_ms(ms);
    }

    json::value number() {
        // The casts choose the kind of JSON number, so the same 2 can come out signed, unsigned or
        // as a double, and an update can repeat a value in another kind.
        switch (pick(7)) {
        case 0: return static_cast<std::int64_t>(pick(5));
        case 1: return static_cast<double>(pick(5));  // 2 and 2.0 are equal, and written apart
        // Sixteenths are exact in binary and have short decimal forms: 37 / 16 is 2.3125.
        case 2: return static_cast<double>(pick(4000)) / 16.0;
        case 3: return pick(2) == 0 ? 0.0 : -0.0;
        case 4: return static_cast<std::uint64_t>(pick(3));
        case 5: return pick(2) == 0;  // true and 1 are equal too
        default: return 1e-7 * pick(100);
        }
    }

    json::value value(int depth = 0) {
        // From depth 2 on only the first five cases can be drawn, and those are scalars, so the
        // recursion ends: a list at depth 0 may hold a list at depth 1, whose elements are then
        // plain values.
        switch (pick(depth > 1 ? 5 : 9)) {
        case 0: case 1: case 2: return number();
        case 3: return nullptr;
        case 4: {
            static const char* const texts[] = {"", "ready", "standby", "printing", "x\"y\\z", "\xe2\x82\xac\t\x01",
                                                 "benchy.gcode", "\xc3\xa9t\xc3\xa9"};
            return texts[pick(8)];
        }
        case 5: {
            json::array a;
            for (unsigned k = pick(4); k > 0; --k) a.push_back(value(depth + 1));
            return a;
        }
        case 6: {
            // The same members in either order: equal maps, written apart.
            json::object o;
            // Both values are drawn before the order is chosen, so the order has no influence on
            // them.
            json::value a = number();
            json::value b = value(depth + 1);
            if (pick(2) == 0) {
                o.emplace("a", a);
                o.emplace("b", b);
            } else {
                o.emplace("b", b);
                o.emplace("a", a);
            }
            return o;
        }
        // One in twenty of these is a text of 1500 to 4499 characters, which makes a message much
        // larger than usual; the rest are numbers.
        case 7: return pick(20) == 0 ? json::value(repeat("z", 1500 + pick(3000))) : number();
        default: return json::array{number(), number(), number()};
        }
    }

    // The four pairs named here draw from small sets, so that an update often repeats the cached
    // value as well as changing it. Any other field gets an arbitrary value.
    json::value critical_value(std::string_view object, std::string_view field) {
        if (object == "webhooks" && field == "state") {
            static const char* const s[] = {"ready", "startup", "", "shutdown"};
            return s[pick(4)];
        }
        if (object == "print_stats" && field == "state") {
            static const char* const s[] = {"standby", "printing", "paused"};
            return s[pick(3)];
        }
        if (object == "print_stats" && field == "filename") return pick(2) == 0 ? "a.gcode" : "";
        if (object == "virtual_sdcard" && field == "is_active") return pick(3) == 0 ? json::value(nullptr) : number();
        return value();
    }

    json::object fields_of(std::string_view object) {
        json::object f;
        if (object == "save_variables") {
            // One time in five "variables" is null or an array and not an object, so that the
            // handling of an unexpected shape is recorded too.
            if (pick(5) == 0) {
                f.emplace("variables", pick(2) == 0 ? json::value(nullptr) : json::value(json::array{1}));
                return f;
            }
            json::object variables;
            // The names mix keys that matches_offset_key takes, such as t99_offset_z, with ones it
            // refuses, such as t01_offset_x.
            static const char* const names[] = {"t0_offset_x", "t1_offset_y", "filament", "t01_offset_x", "t99_offset_z"};
            // In C++17 the right side of an assignment is evaluated first, so the value is drawn
            // before the name. Splitting this into statements in reading order would change the
            // recordings.
            for (unsigned k = pick(4); k > 0; --k) variables[names[pick(5)]] = pick(4) == 0 ? json::value("PLA") : number();
            f.emplace("variables", std::move(variables));
            if (pick(4) == 0) f.emplace("other", number());
            return f;
        }
        if (object == "exclude_object") {
            json::array objects;
            // Lists usually have at most two parts, but one in 25 has 250 to 269. Likewise one
            // polygon in eight has 125 to 132 points where the others have 4, so that unusually
            // large objects occur as well.
            const unsigned count = pick(25) == 0 ? 250 + pick(20) : pick(3);
            for (unsigned k = 0; k < count; ++k) {
                json::object entry{{"name", "PART_" + std::to_string(k)}};
                if (pick(4) != 0) {
                    json::array polygon;
                    const unsigned points = pick(8) == 0 ? 125 + pick(8) : 4;
                    for (unsigned p = 0; p < points; ++p) polygon.push_back(json::array{p, k});
                    entry.emplace("polygon", std::move(polygon));
                }
                entry.emplace("center", json::array{k, k});
                objects.push_back(std::move(entry));
            }
            f.emplace("objects", std::move(objects));
            if (pick(2) == 0) f.emplace("excluded_objects", json::array{"PART_1"});
            f.emplace("current_object", pick(2) == 0 ? json::value(nullptr) : json::value("PART_0"));
            return f;
        }
        // One to four draws; a field drawn again keeps its last value, so there may be fewer
        // fields than draws but there is at least one.
        for (unsigned k = pick(4) + 1; k > 0; --k) {
            std::string field = FIELDS[pick(FIELDS.size())];
            f[field] = critical_value(object, field);
        }
        return f;
    }

    json::object random_update(const RelayState& state, bool authoritative) {
        json::object update;
        // Two in three authoritative updates start from the cache, because an update made only of
        // random objects would lack nearly all the cached ones and so keep recording removals
        // instead of small changes.
        if (authoritative && pick(3) != 0) {
            // The cached objects and fields with a few changes, now and then one missing.
            for (const auto& member : state.status()) {
                json::object f;
                for (const auto& field : member.value().as_object())
                    f.emplace(field.key(), pick(5) == 0 ? critical_value(member.key(), field.key()) : field.value());
                // The field dropped here is one the cache still holds, so the state meets a
                // removal inside an object that otherwise stays. The erase further down does the
                // same for a whole object.
                if (!f.empty() && pick(8) == 0) f.erase(f.begin());
                update.emplace(member.key(), std::move(f));
            }
            if (!update.empty() && pick(10) == 0) update.erase(update.begin());
        }
        for (unsigned k = pick(4) + 1; k > 0; --k) {
            const std::string& object = OBJECTS[pick(OBJECTS.size())];
            json::object f = fields_of(object);
            auto* existing = update.if_contains(object);
            // Fields go into an object already in the update one by one; assigning the whole
            // object would lose the cached fields copied above and turn them into removals.
            if (existing && existing->is_object()) {
                for (auto& field : f) existing->as_object()[field.key()] = field.value();
            } else {
                update[object] = std::move(f);
            }
        }
        return update;
    }

    json::value random_settings() {
        // Once in six the settings are a JSON null. Callers may pass on its address, which is a
        // different case from the null pointer that stands for no settings.
        if (pick(6) == 0) return nullptr;
        json::object settings;
        for (const char* name : {"extruder", "heater_bed", "fan", "gcode_macro START", "temperature_sensor a"}) {
            if (pick(2) == 0) continue;
            // max_temp is 200, 250 or 300. max_power is 1.0 or true, equal by value but written
            // differently, so settings can change in form alone.
            settings.emplace(name, json::object{{"max_temp", 200 + pick(3) * 50}, {"min_temp", 0},
                                                {"pid_kp", 22.2}, {"max_power", pick(2) == 0 ? json::value(1.0) : json::value(true)}});
        }
        return settings;
    }

    json::object random_subscription(const RelayState& state) {
        json::object objects;
        // One subscription in four repeats the current objects in reverse, so that a subscription
        // which differs in order or profile alone comes up regularly.
        if (pick(4) == 0) {
            // The same objects in another key order, perhaps another profile.
            const auto& current = state.subscription().at("objects").as_object();
            // Stepping back before reading keeps end() from being dereferenced and makes an empty
            // object end the loop at once.
            for (auto it = current.end(); it != current.begin();) {
                --it;
                objects.emplace(it->key(), it->value());
            }
        } else {
            std::vector<std::string> names = OBJECTS;
            // Up to 16 draws, but names that are not allowed or already chosen are passed over, so
            // the subscription may end up with few objects or none.
            for (unsigned k = pick(OBJECTS.size()) + 1; k > 0; --k) {
                const std::string& name = names[pick(names.size())];
                if (!allowed_object(name) || objects.contains(name)) continue;
                json::array fields;
                if (name == "save_variables") {
                    fields.push_back("variables");
                } else {
                    std::vector<std::string> pool = FIELDS;
                    // Up to five draws, with repeats dropped; no draw at all leaves an empty field
                    // list, which is a case of its own.
                    for (unsigned f = pick(6); f > 0; --f) {
                        const std::string& field = pool[pick(pool.size())];
                        if (std::find(fields.begin(), fields.end(), json::value(field)) == fields.end())
                            fields.push_back(json::value(field));
                    }
                }
                objects.emplace(name, std::move(fields));
            }
        }
        json::object subscription{{"profile", pick(2) == 0 ? "dashboard" : "monitor"}, {"objects", std::move(objects)}};
        // Keeps the generator within what a subscription may hold: a name added to OBJECTS or
        // FIELDS that breaks the rules shows up here and not as a puzzling line in the recording.
        EXPECT_TRUE(valid_subscription(subscription));
        return subscription;
    }

    std::mt19937 rng_;
};

TEST(RelayStateGolden, RandomOperationMessagesStayTheSame) {
    std::string recorded;
    // Each seed has its own Recorder and Script, so the sequences are independent, and a
    // difference in one leaves the sections of the others as they were.
    for (unsigned seed : {1u, 2u, 3u}) {
        Recorder r;
        Script(seed).run(r, 1200);
        recorded += "# seed " + std::to_string(seed) + "\n" + r.text();
    }
    compare_with_golden("random-operations.txt", recorded);
}

}  // namespace
}  // namespace quorvel::relay
