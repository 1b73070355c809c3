/*
 * Keeps a bounded list of console lines with the macro names and catalog, and wraps them in
 * envelopes. A replace starts a new session at sequence 0 and returns a full snapshot; each append
 * then adds one line, raises the sequence and returns just that line. Incoming lines pass through
 * one normalising step before they are stored. A snapshot too large to send is reduced in stages
 * on its own copy, so the stored state stays complete.
 */
#include "protocol/protocol_console.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "protocol/protocol_catalog.hpp"
#include "protocol/protocol_common.hpp"
#include "protocol/protocol_wire.hpp"

namespace quorvel::protocol {

namespace {

// "18446744073709551615" replaces "null" when the send path fills the epoch.
constexpr std::size_t LARGEST_EPOCH_DIGITS = std::numeric_limits<std::uint64_t>::digits10 + 1;
constexpr std::size_t NULL_BYTES = 4;
static_assert(LARGEST_EPOCH_DIGITS == 20);

// Encodes the value only to see whether that throws; the resulting size is ignored.
bool encodable(const json::value& value) {
    try {
        json::wire_bytes(value);
        return true;
    } catch (const std::exception&) {
        return false;  // NaN, infinity or text that is not UTF-8
    }
}

// Returns a reference into the envelope, so edits change what will be sent. The envelope must
// already hold "data" with this array.
json::array& snapshot_messages(json::object& envelope) {
    return envelope["data"].as_object()["messages"].as_array();
}

json::array& snapshot_catalog(json::object& envelope) {
    return envelope["data"].as_object()["macroCatalog"].as_array();
}

}  // namespace

namespace detail {

std::size_t json_wire_size(const json::value& value) { return json::wire_bytes(value); }

std::size_t snapshot_send_bytes(const json::object& envelope) {
    std::size_t size = json::wire_bytes(envelope);
    const auto* epoch = envelope.if_contains("connectionEpoch");
    // A null epoch was counted as 4 bytes but may grow to 20 digits, so 16 are added: a measured
    // 1000 becomes 1016. Without this, a snapshot just under the limit could exceed it once the
    // epoch is filled in.
    if (epoch != nullptr && epoch->is_null()) size += LARGEST_EPOCH_DIGITS - NULL_BYTES;
    return size;
}

}  // namespace detail

// Only "message" is mandatory and throws ValueError when unusable; a bad "time" or "type" is left
// out. Blankness is tested, but the text is not stripped, so leading spaces of a line survive.
json::object normalize_console_message(const json::value& value) {
    const json::value* message = json::find(value, "message");
    if (message == nullptr || !message->is_string() || text::is_blank(json::sv(message->get_string()))) {
        throw ValueError("Console message is empty");
    }
    const std::string_view full = json::sv(message->get_string());
    // Checked on the full text before it is cut, so invalid bytes beyond the cut are refused too.
    if (!text::valid_utf8(full)) throw ValueError("Console message is not valid UTF-8");
    const std::string_view kept = text::cut_bytes(full, CONSOLE_MESSAGE_TEXT_MAX_BYTES);

    json::object line;
    line["message"] = kept;
    if (kept.size() < full.size()) line["truncated"] = true;
    if (const json::value* time = json::find(value, "time")) {
        if (auto seconds = detail::number(*time)) line["time"] = *seconds;
    }
    if (const json::value* type = json::find(value, "type")) {
        // A type that cannot be sent is left out like any other unusable one.
        if (auto text = detail::nonempty_string(*type); text && text::valid_utf8(*text)) {
            line["type"] = *text;
        }
    }
    return line;
}

ConsoleStore::ConsoleStore(std::string printer_id, platform::Clock clock)
    : printer_id_(std::move(printer_id)), clock_(std::move(clock)), session_id_(random::uuid4()) {}

json::object ConsoleStore::replace(const json::array& messages, const std::vector<std::string>& macros,
                                   const json::array& macro_catalog) {
    json::array names;
    names.reserve(macros.size());
    for (const auto& name : macros) names.emplace_back(name);
    // Passing an array selects the other overload, which does the filtering and storing.
    return replace(messages, names, macro_catalog);
}

json::object ConsoleStore::replace(const json::array& messages, const json::array& macros,
                                   const json::array& macro_catalog) {
    // A new id marks the restart of the count, so equal sequence numbers from two sessions cannot
    // be confused.
    session_id_ = random::uuid4();
    sequence_ = 0;

    json::array lines;
    lines.reserve(messages.size());
    for (const auto& message : messages) lines.emplace_back(normalize_console_message(message));
    // Keeps the newest lines. Normalising came first, so an empty message throws even if it would
    // have been dropped here.
    if (lines.size() > CONSOLE_MESSAGE_LIMIT) {
        lines.erase(lines.begin(), lines.end() - CONSOLE_MESSAGE_LIMIT);
    }

    std::vector<std::string> names;
    for (const auto& macro : macros) {
        if (!macro.is_string()) continue;
        const std::string_view name = text::strip(json::sv(macro.get_string()));
        // UTF-8 validity is tested before the code points are counted.
        if (name.empty() || !text::valid_utf8(name) || text::code_points(name) > MACRO_NAME_LIMIT) continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > MACRO_CATALOG_LIMIT) names.resize(MACRO_CATALOG_LIMIT);

    // The keys are views into names, so names must not be changed until the catalog below is
    // built.
    std::unordered_map<std::string_view, const json::object*> entries;
    for (const auto& name : names) entries.emplace(name, nullptr);
    for (const auto& element : macro_catalog) {
        const auto* name = json::find(element, "name");
        if (name == nullptr || !name->is_string()) continue;
        auto found = entries.find(json::sv(name->get_string()));
        // An entry that cannot be written would make every snapshot fail.
        if (found == entries.end() || !encodable(element)) continue;
        // If several usable elements carry the same name, the last one wins.
        found->second = &element.get_object();
    }
    json::array catalog;
    catalog.reserve(names.size());
    // Walking names instead of the given catalog yields one entry per name in the same order;
    // entries for other names are ignored.
    for (const auto& name : names) {
        if (const json::object* entry = entries.at(name)) {
            catalog.emplace_back(*entry);
        } else {
            json::object bare;
            bare["name"] = name;
            bare["parameters"] = json::array();
            catalog.emplace_back(std::move(bare));
        }
    }

    messages_ = std::move(lines);
    macros_ = std::move(names);
    macro_catalog_ = std::move(catalog);
    return snapshot();
}

json::object ConsoleStore::append(const json::value& message) {
    // Normalising comes first, so a message that throws changes neither the lines nor the
    // sequence.
    json::object line = normalize_console_message(message);
    messages_.emplace_back(line);
    if (messages_.size() > CONSOLE_MESSAGE_LIMIT) {
        messages_.erase(messages_.begin(), messages_.end() - CONSOLE_MESSAGE_LIMIT);
    }
    // Raised before it is sent: the first line after a replace carries 1, and a snapshot taken
    // then also reports 1, showing that it includes that line.
    ++sequence_;

    json::object data;
    data["consoleSessionId"] = session_id_;
    data["consoleSequence"] = sequence_;
    data["message"] = std::move(line);
    return envelope("printer.console.message", printer_id_, std::move(data), {}, clock_);
}

json::object ConsoleStore::snapshot() const {
    json::array names;
    names.reserve(macros_.size());
    for (const auto& name : macros_) names.emplace_back(name);

    json::object data;
    data["consoleSessionId"] = session_id_;
    data["consoleSequence"] = sequence_;
    data["messages"] = messages_;
    data["macros"] = std::move(names);
    data["macroCatalog"] = macro_catalog_;
    json::object e = envelope("printer.console.snapshot", printer_id_, std::move(data), {}, clock_);

    // Each stage below runs only if the envelope is still over the limit, so the least detail is
    // lost.
    std::size_t size = detail::snapshot_send_bytes(e);
    if (size <= CONSOLE_SNAPSHOT_MAX_WIRE_BYTES) return e;

    // First shed descriptions and default values, all together.
    for (auto& entry : snapshot_catalog(e)) {
        if (!entry.is_object()) continue;
        auto& object = entry.get_object();
        object.stable_erase("description");
        auto* parameters = object.if_contains("parameters");
        if (parameters == nullptr || !parameters->is_array()) continue;
        for (auto& hint : parameters->get_array()) {
            if (hint.is_object()) hint.get_object().stable_erase("defaultValue");
        }
    }
    size = detail::snapshot_send_bytes(e);
    if (size <= CONSOLE_SNAPSHOT_MAX_WIRE_BYTES) return e;

    // Then every parameter list.
    for (auto& entry : snapshot_catalog(e)) {
        if (entry.is_object()) entry.get_object()["parameters"] = json::array();
    }
    size = detail::snapshot_send_bytes(e);

    // Then the fewest oldest lines. Compact JSON is the sum of its parts, so
    // dropping the first of n lines saves its own bytes plus one comma (none
    // for the last line); this equals measuring again after each removal.
    json::array& lines = snapshot_messages(e);
    // For lines of 10, 20 and 30 bytes the array takes 64: 60 of content, 2 commas and 2 brackets.
    // Dropping them in turn saves 11, 21 and 30, which leaves the 2 brackets.
    std::size_t drop = 0;
    while (drop < lines.size() && size > CONSOLE_SNAPSHOT_MAX_WIRE_BYTES) {
        const bool last = drop + 1 == lines.size();
        size -= json::wire_bytes(lines[drop]) + (last ? 0 : 1);
        ++drop;
    }
    // Erasing once after counting keeps the indices in the loop valid and avoids shifting the
    // array for each line.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
    return e;
}

}  // namespace quorvel::protocol
