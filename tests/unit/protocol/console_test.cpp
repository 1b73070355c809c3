/*
 * Checks how raw console lines are normalized, stored for one printer and packed into envelopes of
 * bounded size. A raw line passes through normalize_console_message into a ConsoleStore by append
 * or replace, and comes back in the envelope that those calls or snapshot return. The store ties
 * its recent lines and macro data to a session id and a sequence number, and the tests follow how
 * these change together. The size tests measure a snapshot as it will be sent, using a fixture
 * that fills a store to a chosen byte count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "protocol/protocol_console.hpp"
#include "protocol/protocol_wire.hpp"

namespace quorvel::protocol {
namespace {

std::string relay(const json::value& v) { return json::write_relay(v); }

json::object line(std::string_view text) {
    json::object o;
    o["message"] = text;
    return o;
}

// Returns a reference into the envelope, so the envelope must outlive the result. The tests keep
// each snapshot in a local for this reason; a temporary would leave the reference dangling.
const json::object& data_of(const json::object& envelope) { return envelope.at("data").as_object(); }

// What the relay send path does before writing: v 4 and the largest epoch.
std::size_t sent_size(json::object envelope) {
    // The parameter is a copy, so these writes do not reach the caller's snapshot. Version 4 is as
    // long as version 3, while the epoch can grow from null to the 20 digits of
    // 18446744073709551615.
    envelope["v"] = 4;
    envelope["connectionEpoch"] = std::numeric_limits<std::uint64_t>::max();
    return json::write_relay(envelope).size();
}

// Both sides are compared as serialized text, so key order and the change from 12 to 12.0 count
// too. An unusable time or type is dropped and the line kept. The type is trimmed, but the message
// keeps its outer spaces.
TEST(NormalizeConsoleMessage, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"message":"  ok  ","extra":1})", R"({"message":"  ok  "})"},
        {R"({"message":"m","time":12})", R"({"message":"m","time":12.0})"},
        {R"({"message":"m","time":-1.5})", R"({"message":"m","time":-1.5})"},
        {R"({"message":"m","time":true})", R"({"message":"m"})"},
        {R"({"message":"m","time":"12"})", R"({"message":"m"})"},
        {R"({"message":"m","time":null})", R"({"message":"m"})"},
        {R"({"message":"m","time":NaN})", R"({"message":"m"})"},
        {R"({"message":"m","type":" command "})", R"({"message":"m","type":"command"})"},
        {R"({"message":"m","type":" \t "})", R"({"message":"m"})"},
        {R"({"message":"m","type":5})", R"({"message":"m"})"},
        // A type the relay cannot carry (a lone surrogate) is left out like any unusable one.
        {R"({"message":"m","type":"x\ud800"})", R"({"message":"m"})"},
        {R"({"type":"x","time":1,"message":"m"})", R"({"message":"m","time":1.0,"type":"x"})"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(relay(normalize_console_message(json::parse(source))), expected) << source;
    }
    // Blank, missing, non-text and non-object input must share one error text. ADD_FAILURE notes a
    // call that did not throw and lets the loop continue.
    for (const char* bad : {R"({"message":" \t "})", R"({})", R"({"message":5})", "[]", R"({"message":""})"}) {
        try {
            normalize_console_message(json::parse(bad));
            ADD_FAILURE() << bad;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "Console message is empty") << bad;
        }
    }
}

TEST(NormalizeConsoleMessage, CutsLongTextOnWholeCharacters) {
    const std::string exact(CONSOLE_MESSAGE_TEXT_MAX_BYTES, 'a');
    json::object kept = normalize_console_message(line(exact));
    EXPECT_EQ(kept.at("message").as_string().size(), CONSOLE_MESSAGE_TEXT_MAX_BYTES);
    EXPECT_FALSE(kept.contains("truncated"));

    json::object cut = normalize_console_message(line(exact + "b"));
    EXPECT_EQ(json::sv(cut.at("message").as_string()), exact);
    EXPECT_EQ(cut.at("truncated"), json::value(true));

    // A four-byte character starting at byte 131069 does not fit.
    const std::string split = std::string(131069, 'a') + "\U0001F600" + "tail";
    // The character would fill bytes 131069 to 131072 and need a text of 131073 bytes. The cut
    // backs up to its first byte, because keeping part of it would leave invalid UTF-8.
    json::object whole = normalize_console_message(line(split));
    EXPECT_EQ(whole.at("message").as_string().size(), 131069u);
    EXPECT_EQ(whole.at("truncated"), json::value(true));
}

// The bad text arrives once as a raw byte and once as a JSON escape, and both refuse the line. In
// the type field the same surrogate just makes the field disappear.
TEST(NormalizeConsoleMessage, TextThatIsNotUtf8IsRefused) {
    EXPECT_THROW(normalize_console_message(line("bad \xff byte")), ValueError);
    EXPECT_THROW(normalize_console_message(json::parse(R"({"message":"lone \ud800"})")), ValueError);
}

TEST(ConsoleStore, AppendCountsAndKeepsTheLastHundred) {
    platform::ManualClock clock(1234);
    ConsoleStore store("printer-1", clock.clock());
    const std::string session = store.session_id();
    EXPECT_EQ(session.size(), 36u);

    json::object last;
    for (int i = 1; i <= 101; ++i) last = store.append(line("line " + std::to_string(i)));
    EXPECT_EQ(store.messages().size(), 100u);
    EXPECT_EQ(store.messages().front(), json::value(line("line 2")));
    EXPECT_EQ(store.sequence(), 101);
    EXPECT_EQ(store.session_id(), session);

    EXPECT_EQ(last.at("type"), json::value("printer.console.message"));
    EXPECT_EQ(last.at("printerId"), json::value("printer-1"));
    // The envelope's own epoch and sequence stay null here; the store's counter travels inside
    // data as consoleSequence.
    EXPECT_TRUE(last.at("connectionEpoch").is_null());
    EXPECT_TRUE(last.at("sequence").is_null());
    EXPECT_EQ(last.at("timestamp"), json::value(1234));
    EXPECT_EQ(relay(last.at("data")),
              R"({"consoleSessionId":")" + session + R"(","consoleSequence":101,"message":{"message":"line 101"}})");
    EXPECT_TRUE(validate_envelope(last));

    // A refused line must not use up a number, or readers of consoleSequence would see a gap.
    EXPECT_THROW(store.append(line("  ")), ValueError);
    EXPECT_EQ(store.sequence(), 101);
    EXPECT_EQ(store.messages().size(), 100u);
}

TEST(ConsoleStore, ReturnedEnvelopesAreCopies) {
    ConsoleStore store("p");
    json::object message = store.append(line("one"));
    message["data"].as_object()["message"].as_object()["message"] = "changed";
    EXPECT_EQ(store.messages().front(), json::value(line("one")));
}

// Of l0 to l149 the last hundred, l50 to l149, remain. Numbering starts again at 0, so a sequence
// number has meaning only together with its session id.
TEST(ConsoleStore, ReplaceOpensANewSessionWithTheLastHundredLines) {
    ConsoleStore store("p");
    store.append(line("before"));
    const std::string first_session = store.session_id();

    json::array lines;
    for (int i = 0; i < 150; ++i) lines.emplace_back(line("l" + std::to_string(i)));
    const json::object snapshot = store.replace(lines, json::array{});
    EXPECT_NE(store.session_id(), first_session);
    EXPECT_EQ(snapshot.at("type"), json::value("printer.console.snapshot"));
    const auto& data = data_of(snapshot);
    EXPECT_EQ(data.at("consoleSessionId"), json::value(store.session_id()));
    EXPECT_EQ(data.at("consoleSequence"), json::value(0));
    ASSERT_EQ(data.at("messages").as_array().size(), 100u);
    EXPECT_EQ(data.at("messages").as_array().front(), json::value(line("l50")));
    EXPECT_TRUE(validate_envelope(snapshot));

    const json::object next = store.append(line("after"));
    EXPECT_EQ(data_of(next).at("consoleSequence"), json::value(1));
}

// A failed replace still changes the session id and resets the sequence, while lines and macros
// stay as they were. The bad line sits between two good ones, so storing lines while checking them
// would leave "new" in the list.
TEST(ConsoleStore, ReplaceWithABadLineKeepsTheOldContentUnderANewSession) {
    ConsoleStore store("p");
    store.replace(json::array{line("old")}, std::vector<std::string>{"OLD"});
    store.append(line("old 2"));
    const std::string session = store.session_id();

    json::array lines{line("new"), json::parse(R"({"message":"   "})"), line("new 2")};
    EXPECT_THROW(store.replace(lines, std::vector<std::string>{"NEW"}), ValueError);
    const json::object snapshot = store.snapshot();
    EXPECT_NE(store.session_id(), session);
    EXPECT_EQ(data_of(snapshot).at("consoleSequence"), json::value(0));
    EXPECT_EQ(relay(data_of(snapshot).at("messages")), R"([{"message":"old"},{"message":"old 2"}])");
    EXPECT_EQ(relay(data_of(snapshot).at("macros")), R"(["OLD"])");
}

// Names are trimmed before duplicates are removed, so " PRINT " and "PRINT" give one entry. A name
// of 128 characters is kept and one of 129 is skipped without an error. Sorting is by byte value:
// capitals, then underscore, then small letters.
TEST(ConsoleStore, MacroNamesAreFilteredDeduplicatedAndSorted) {
    ConsoleStore store("p");
    const json::array macros{" PRINT ", "PRINT", "", 7, std::string(129, 'L'), std::string(128, 'K'),
                             "lower", "Upper", "_under", "  ", "bad \xff"};
    store.replace(json::array{}, macros);
    EXPECT_EQ(store.macros(), (std::vector<std::string>{std::string(128, 'K'), "PRINT", "Upper",
                                                        "_under", "lower"}));
    EXPECT_EQ(store.macro_catalog().size(), 5u);
}

// The macro list decides which entries appear, so C is left out. The entry " A" is not trimmed and
// does not match, which leaves A with an empty parameter list. The last B entry holds a NaN and is
// ignored; otherwise it would win over "second".
TEST(ConsoleStore, CatalogEntriesMatchByExactNameAndLaterWins) {
    ConsoleStore store("p");
    const json::array catalog{
        json::parse(R"({"name":" A","parameters":[{"name":"X"}]})"),
        json::parse(R"({"name":"B","parameters":[{"name":"first"}]})"),
        json::parse(R"({"name":"B","parameters":[{"name":"second"}],"description":"d"})"),
        json::parse(R"({"name":"C","parameters":[]})"),
        json::parse(R"(["B"])"),
        json::parse(R"({"name":"B","parameters":[{"name":"bad","defaultValue":NaN}]})"),
    };
    const json::object snapshot = store.replace(json::array{}, json::array{"A", "B"}, catalog);
    EXPECT_EQ(relay(data_of(snapshot).at("macroCatalog")),
              R"([{"name":"A","parameters":[]},)"
              R"({"name":"B","parameters":[{"name":"second"}],"description":"d"}])");
}

// Names arrive from M1599 down to M1000, so keeping the first 512 to arrive would give the wrong
// set. Adding 1000 makes the numbers equally long, so text order matches numeric order.
TEST(ConsoleStore, KeepsThe512SmallestMacroNames) {
    ConsoleStore store("p");
    json::array macros;
    for (int i = 599; i >= 0; --i) macros.emplace_back("M" + std::to_string(1000 + i));
    store.replace(json::array{}, macros);
    ASSERT_EQ(store.macros().size(), 512u);
    EXPECT_EQ(store.macros().front(), "M1000");
    EXPECT_EQ(store.macros().back(), "M1511");
    EXPECT_EQ(store.macro_catalog().size(), 512u);
}

// A store whose snapshot, once sent, is `target` bytes plus `extra`: eight
// full lines and one line sized to land exactly.
struct SizedStore {
    platform::ManualClock clock{1'700'000'000'000};
    ConsoleStore store{"printer", clock.clock()};

    // Stores a one-byte last line, measures the snapshot, then lengthens that line by the missing
    // bytes. A probe 500 bytes below the target, with no extra, gives a last line of 501 bytes.
    // The probe must itself be within the snapshot bound, or shedding would falsify the
    // measurement. The catalog comes before the macros here, the reverse of replace.
    void fill(std::size_t target, std::size_t extra, const json::array& catalog = {},
              const json::array& macros = {}) {
        json::array lines;
        for (int i = 0; i < 8; ++i) {
            lines.emplace_back(line(std::string(120000, static_cast<char>('a' + i))));
        }
        lines.emplace_back(line("x"));
        store.replace(lines, macros, catalog);
        const std::size_t probe = sent_size(store.snapshot());
        // The subtraction below is unsigned and would wrap if the probe were larger than the
        // target. A failed ASSERT_LE leaves fill but not the test that called it.
        ASSERT_LE(probe, target) << "fixture too large";
        // The new line must stay within CONSOLE_MESSAGE_TEXT_MAX_BYTES, or it would be cut and the
        // total would miss the target.
        lines.back() = line(std::string(1 + target - probe + extra, 'x'));
        store.replace(lines, macros, catalog);
    }
};

TEST(ConsoleSnapshot, ExactlyTheBoundOnceSentIsReturnedWhole) {
    SizedStore s;
    s.fill(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES, 0);
    const json::object snapshot = s.store.snapshot();
    EXPECT_EQ(data_of(snapshot).at("messages").as_array().size(), 9u);
    EXPECT_EQ(sent_size(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    EXPECT_EQ(detail::snapshot_send_bytes(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
}

TEST(ConsoleSnapshot, OneByteOverDropsTheOldestLineAndFitsWhenSent) {
    SizedStore s;
    s.fill(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES, 1);
    const json::object snapshot = s.store.snapshot();
    const auto& lines = data_of(snapshot).at("messages").as_array();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.front().at("message").as_string()[0], 'b');
    EXPECT_LE(sent_size(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    // The store itself keeps everything.
    EXPECT_EQ(s.store.messages().size(), 9u);
}

TEST(ConsoleSnapshot, ANullEpochSnapshotJustUnderTheBoundStillFitsOnceSent) {
    // Within the 16 bytes that a 20-digit epoch adds over "null": measured
    // with a null epoch this would pass, yet be refused when sent.
    SizedStore s;
    // Eight bytes over the bound as sent is eight bytes under it as returned, so nine lines would
    // look acceptable if the null epoch were measured.
    s.fill(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES, 8);
    const json::object snapshot = s.store.snapshot();
    EXPECT_LE(json::write_relay(snapshot).size(), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    EXPECT_EQ(data_of(snapshot).at("messages").as_array().size(), 8u);
    EXPECT_LE(sent_size(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
}

// Puts the weight of a one-macro catalog either in the description or in the hints. A single hint
// gets the short name that the expected text spells out; several hints get long names that still
// weigh something once default values are gone.
json::array catalog_with_detail(std::size_t description_bytes, int hint_count) {
    json::array hints;
    for (int i = 0; i < hint_count; ++i) {
        json::object hint;
        hint["name"] = hint_count == 1 ? std::string("P") : "P" + std::to_string(i) + std::string(58, 'p');
        hint["type"] = "int";
        hint["defaultValue"] = "1";
        hints.emplace_back(std::move(hint));
    }
    json::object entry;
    entry["name"] = "M";
    entry["parameters"] = std::move(hints);
    entry["description"] = std::string(description_bytes, 'd');
    return json::array{entry};
}

TEST(ConsoleSnapshot, ShedsDetailBeforeParametersBeforeLines) {
    const json::array macros{"M"};
    {
        // Dropping descriptions and default values is enough.
        SizedStore s;
        // Dropping the description saves 2017 bytes and the default value 19, which covers the
        // excess of 1000, so name and type survive.
        s.fill(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES + 1000, 0, catalog_with_detail(2000, 1), macros);
        const json::object snapshot = s.store.snapshot();
        EXPECT_EQ(relay(data_of(snapshot).at("macroCatalog")),
                  R"([{"name":"M","parameters":[{"name":"P","type":"int"}]}])");
        EXPECT_EQ(data_of(snapshot).at("messages").as_array().size(), 9u);
        EXPECT_TRUE(s.store.macro_catalog()[0].as_object().contains("description"));
    }
    {
        // Parameter lists go next; the lines stay.
        SizedStore s;
        // The first stage saves 27 bytes of description and 30 times 19 bytes of default values,
        // 597 in total, and the excess is 1000. Emptying the parameter list frees over 2000 more,
        // so no line has to go.
        s.fill(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES + 1000, 0, catalog_with_detail(10, 30), macros);
        const json::object snapshot = s.store.snapshot();
        EXPECT_EQ(relay(data_of(snapshot).at("macroCatalog")), R"([{"name":"M","parameters":[]}])");
        EXPECT_EQ(data_of(snapshot).at("messages").as_array().size(), 9u);
        EXPECT_LE(sent_size(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    }
}

TEST(ConsoleSnapshot, DropsTheFewestOldestLines) {
    ConsoleStore store("p");
    json::array lines;
    for (int i = 0; i < 100; ++i) {
        lines.emplace_back(line(std::string(20000 + i * 7, static_cast<char>('A' + i % 26))));
    }
    store.replace(lines, json::array{});
    const json::object snapshot = store.snapshot();
    const auto& kept = data_of(snapshot).at("messages").as_array();
    ASSERT_LT(kept.size(), 100u);
    EXPECT_LE(sent_size(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    // Putting back the last line removed would break the bound.
    json::object with_one_more = snapshot;
    auto& more = with_one_more["data"].as_object()["messages"].as_array();
    // If 60 lines were kept, indexes 0 to 39 were dropped, and 100 - 60 - 1 = 39 is the newest of
    // those.
    more.insert(more.begin(), lines[100 - kept.size() - 1]);
    EXPECT_GT(sent_size(with_one_more), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    EXPECT_EQ(kept.back(), lines.back());
}

// The "huge" key is not among the details that shedding removes, so the snapshot stays over the
// bound even after its last line is gone. It is returned without an error, so a sender cannot take
// the bound for granted.
TEST(ConsoleSnapshot, NamesAloneOverTheBoundAreReturnedOverIt) {
    ConsoleStore store("p");
    json::array catalog;
    json::object big;
    big["name"] = "M";
    big["parameters"] = json::array{};
    big["huge"] = std::string(CONSOLE_SNAPSHOT_MAX_WIRE_BYTES, 'h');
    catalog.emplace_back(big);
    store.replace(json::array{line("a")}, json::array{"M"}, catalog);
    const json::object snapshot = store.snapshot();
    EXPECT_TRUE(data_of(snapshot).at("messages").as_array().empty());
    EXPECT_GT(detail::snapshot_send_bytes(snapshot), CONSOLE_SNAPSHOT_MAX_WIRE_BYTES);
    EXPECT_EQ(data_of(snapshot).at("macros").as_array().size(), 1u);
}

}  // namespace
}  // namespace quorvel::protocol
