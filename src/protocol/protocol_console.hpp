#pragma once
// The printer's recent console lines with its macro names and catalog, and
// the two console messages built from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace quorvel::protocol {

inline constexpr std::size_t CONSOLE_MESSAGE_LIMIT = 100;
inline constexpr std::size_t CONSOLE_SNAPSHOT_MAX_WIRE_BYTES = 1048576;
inline constexpr std::size_t CONSOLE_MESSAGE_TEXT_MAX_BYTES = 131072;
inline constexpr std::size_t MACRO_NAME_LIMIT = 128;

// One console line {message, truncated?, time?, type?} from a source line.
// Throws ValueError("Console message is empty") when `message` is missing,
// not text or blank, and ValueError when the text is not valid UTF-8.
json::object normalize_console_message(const json::value& value);

class ConsoleStore {
public:
    explicit ConsoleStore(std::string printer_id, platform::Clock clock = platform::Clock::system());

    const std::string& printer_id() const noexcept { return printer_id_; }
    const std::string& session_id() const noexcept { return session_id_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    const json::array& messages() const noexcept { return messages_; }
    const std::vector<std::string>& macros() const noexcept { return macros_; }
    const json::array& macro_catalog() const noexcept { return macro_catalog_; }

    // Opens a new session with the given history, macro names and catalog and
    // returns its `printer.console.snapshot`. A line that fails normalisation
    // throws; the new session then keeps the previous content.
    json::object replace(const json::array& messages, const json::array& macros,
                         const json::array& macro_catalog = {});
    json::object replace(const json::array& messages, const std::vector<std::string>& macros,
                         const json::array& macro_catalog = {});

    // Adds one line and returns its `printer.console.message`; a line that
    // fails normalisation throws and changes nothing.
    json::object append(const json::value& message);

    // The `printer.console.snapshot` of the current content, shed of detail
    // until it fits the relay bound once sent (see snapshot_send_bytes).
    json::object snapshot() const;

private:
    std::string printer_id_;
    platform::Clock clock_;
    std::string session_id_;
    std::int64_t sequence_ = 0;
    json::array messages_;
    std::vector<std::string> macros_;
    json::array macro_catalog_;
};

namespace detail {
// Bytes of the compact relay form of `value`.
std::size_t json_wire_size(const json::value& value);
// Bytes of a snapshot envelope as the relay send path writes it: a null
// connectionEpoch is counted as the largest epoch the relay carries (20
// digits), so a snapshot that fits here also fits once the epoch is filled in.
std::size_t snapshot_send_bytes(const json::object& envelope);
}  // namespace detail

}  // namespace quorvel::protocol
