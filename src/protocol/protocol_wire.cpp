/*
 * Builds the eleven-key message envelope and the capabilities document, and checks the structure
 * of a received or finished envelope. envelope() only assembles values, so an option of the wrong
 * kind passes through it and is noticed by validate_envelope() alone. That check settles the exact
 * key set first, then the kind and range of the fields, and last the rules that depend on the
 * type, for which it hands state data and commands to the detail functions. The order matters:
 * later steps read members directly and count on the earlier ones having proved that they exist
 * and are text.
 */
#include "protocol/protocol_wire.hpp"

#include <array>
#include <cmath>

#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvel::protocol {

json::object envelope(std::string_view message_type, std::string_view printer_id,
                      json::object data, const EnvelopeOptions& options,
                      const platform::Clock& clock) {
    // Read once, so that a default observedAt cannot differ from timestamp by a millisecond.
    const std::int64_t timestamp = clock.wall_ms();
    json::object out;
    out.reserve(11);
    out["v"] = PROTOCOL_VERSION;
    out["id"] = random::uuid4();
    out["type"] = message_type;
    out["printerId"] = printer_id;
    out["connectionEpoch"] = options.connection_epoch.value;
    out["stateSessionId"] = options.state_session_id.value;
    out["sequence"] = options.sequence.value;
    out["timestamp"] = timestamp;
    if (options.observed_at.value.is_null()) {
        out["observedAt"] = timestamp;
    } else {
        out["observedAt"] = options.observed_at.value;
    }
    out["replyTo"] = options.reply_to.value;
    // The parameter was taken by value, so a caller that moves its object in avoids a deep copy.
    out["data"] = std::move(data);
    return out;
}

namespace {

// The length of this list is also the member count validate_envelope demands. envelope() writes
// the same names by hand, so the two must change together.
constexpr std::array<std::string_view, 11> ENVELOPE_KEYS = {
    "v",         "id",         "type",    "printerId", "connectionEpoch", "stateSessionId",
    "sequence",  "timestamp",  "observedAt", "replyTo", "data"};

// Types that need both an epoch and a session. The state types among them also stand in
// STATE_TYPES, which adds the sequence and the checks of their data.
constexpr std::array<std::string_view, 8> SESSION_BOUND_TYPES = {
    "printer.state.snapshot",
    "printer.state.delta",
    "printer.online.changed",
    "printer.temperature_history.snapshot",
    "printer.print_history.snapshot",
    "printer.print_history.changed",
    "printer.job_queue.snapshot",
    "printer.job_queue.changed",
};

constexpr std::array<std::string_view, 3> STATE_TYPES = {
    "printer.state.snapshot",
    "printer.state.delta",
    "printer.online.changed",
};

constexpr std::array<std::string_view, 3> EMPTY_PARAMETER_COMMANDS = {
    "printer.emergency_stop",
    "klipper.restart",
    "firmware.restart",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
    for (auto entry : list) {
        if (entry == item) return true;
    }
    return false;
}

// Counts code points rather than bytes, with both bounds included: eighty two-byte letters take
// 160 bytes and still meet a maximum of 80.
bool text_between(const json::value& v, std::size_t min, std::size_t max) {
    if (!v.is_string()) return false;
    const std::size_t n = text::code_points(json::sv(v.get_string()));
    return n >= min && n <= max;
}

// Integer of at least `minimum` (0 or 1 here); never a boolean or a double.
bool integer_at_least(const json::value& v, std::int64_t minimum) {
    if (v.is_int64()) return v.get_int64() >= minimum;
    // An unsigned value meets a minimum of 0 or less without a comparison, so a negative minimum
    // is never cast to a huge unsigned number.
    if (v.is_uint64()) return minimum <= 0 || v.get_uint64() >= static_cast<std::uint64_t>(minimum);
    return false;
}

// Unlike the integer fields, the version may also arrive as a double: 3 and 3.0 both pass, the
// text "3" does not.
bool equals_protocol_version(const json::value& v) {
    if (v.is_int64()) return v.get_int64() == PROTOCOL_VERSION;
    if (v.is_uint64()) return v.get_uint64() == static_cast<std::uint64_t>(PROTOCOL_VERSION);
    if (v.is_double()) return v.get_double() == static_cast<double>(PROTOCOL_VERSION);
    return false;
}

// Numeric value for comparisons of durations; exact enough for the bound,
// since every value above 2^31 - 1 fails whatever its rounding.
double as_double(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    // Precondition: the caller has made sure that the value is a number, so what is left here is a
    // double.
    return v.get_double();
}

}  // namespace

namespace detail {

// The comparisons are negated on purpose: NaN makes each of them false and is therefore refused.
// Zero passes unless strictly_positive is set.
bool valid_duration(const json::value& value, bool strictly_positive) noexcept {
    if (!json::is_number(value)) return false;
    const double d = as_double(value);
    if (strictly_positive ? !(d > 0) : !(d >= 0)) return false;
    if (!(d <= static_cast<double>(MAX_PRINT_DURATION_SECONDS))) return false;
    return std::isfinite(d);
}

// Absent parts are accepted, parts of the wrong JSON kind are not: data without `components`
// passes, `components: null` fails. A given maxPower must be above 0 and at most 1, so 0.5 passes
// while 0 and 1.2 fail.
bool validate_fan_components(const json::object& data) noexcept {
    const auto* components = data.if_contains("components");
    if (components == nullptr) return true;
    if (!components->is_object()) return false;
    const auto* fans = components->get_object().if_contains("fans");
    if (fans == nullptr) return true;
    if (!fans->is_array()) return false;
    for (const auto& fan : fans->get_array()) {
        if (!fan.is_object()) return false;
        const auto* power = fan.get_object().if_contains("maxPower");
        if (power == nullptr) continue;
        if (!json::is_number(*power)) return false;
        const double p = as_double(*power);
        if (!(p > 0 && p <= 1)) return false;
        if (!std::isfinite(p)) return false;
    }
    return true;
}

// Looks at the fans and the print times and ignores other members. The total is compared with the
// elapsed time only when both are present: elapsed 120 with total 90 fails, total 90 alone passes.
bool validate_printer_state_data(const json::object& data) noexcept {
    if (!validate_fan_components(data)) return false;
    const auto* print = data.if_contains("print");
    if (print == nullptr) return true;
    if (!print->is_object()) return false;
    const auto& p = print->get_object();
    const auto* elapsed = p.if_contains("elapsedSeconds");
    if (elapsed != nullptr && !valid_duration(*elapsed)) return false;
    if (const auto* total = p.if_contains("totalElapsedSeconds")) {
        if (!valid_duration(*total)) return false;
        if (elapsed != nullptr && as_double(*total) < as_double(*elapsed)) return false;
    }
    if (const auto* estimated = p.if_contains("estimatedTotalSeconds")) {
        if (!valid_duration(*estimated, true)) return false;
    }
    return true;
}

// A missing name, one that is not text and a command outside EMPTY_PARAMETER_COMMANDS all return
// true. For a listed command, missing `parameters` fail just as filled ones do.
bool validate_command_data(const json::object& data) noexcept {
    const auto* name = data.if_contains("name");
    if (name == nullptr || !name->is_string() ||
        !contains(EMPTY_PARAMETER_COMMANDS, json::sv(name->get_string()))) {
        return true;
    }
    const auto* parameters = data.if_contains("parameters");
    return parameters != nullptr && parameters->is_object() && parameters->get_object().empty();
}

}  // namespace detail

bool validate_envelope(const json::value& message) noexcept {
    if (!message.is_object()) return false;
    const auto& m = message.get_object();
    // An object holds a key only once, so an equal count and the presence of every listed key
    // leave no room for an extra one.
    if (m.size() != ENVELOPE_KEYS.size()) return false;
    for (auto key : ENVELOPE_KEYS) {
        if (!m.contains(key)) return false;
    }
    if (!equals_protocol_version(m.at("v"))) return false;
    for (auto key : {"id", "type", "printerId"}) {
        if (!text_between(m.at(key), 1, 80)) return false;
    }
    // Null passes at this point for every type; the session-bound types refuse it further down.
    const auto& epoch = m.at("connectionEpoch");
    if (!epoch.is_null() && !integer_at_least(epoch, 1)) return false;
    const auto& session = m.at("stateSessionId");
    if (!session.is_null() && !text_between(session, 1, 80)) return false;
    const auto& sequence = m.at("sequence");
    if (!sequence.is_null() && !integer_at_least(sequence, 0)) return false;
    if (!integer_at_least(m.at("timestamp"), 0)) return false;
    if (!integer_at_least(m.at("observedAt"), 0)) return false;
    const auto& reply_to = m.at("replyTo");
    // An empty replyTo is accepted, whereas the other texts need at least one character.
    if (!reply_to.is_null() && !text_between(reply_to, 0, 80)) return false;
    if (!m.at("data").is_object()) return false;
    const auto& data = m.at("data").get_object();

    // Reading the string directly relies on the loop above having checked that `type` is text.
    const std::string_view type = json::sv(m.at("type").get_string());
    if (contains(SESSION_BOUND_TYPES, type) && (epoch.is_null() || session.is_null())) return false;
    if (contains(STATE_TYPES, type)) {
        if (sequence.is_null()) return false;
        if (!detail::validate_printer_state_data(data)) return false;
    }
    if (type == "printer.command.request") return detail::validate_command_data(data);
    return true;
}

// rawGcode and the members filled from `flags` follow the arguments; the rest are constants. A
// feature must be written here to be announced at all.
json::object capabilities(bool remote_gcode_enabled, const CapabilityFlags& flags) {
    json::object features;
    features.reserve(21);
    features["state"] = true;
    features["basicControl"] = true;
    features["motionControl"] = true;
    features["macroExecute"] = true;
    features["macroParameters"] = true;
    features["rawGcode"] = remote_gcode_enabled;
    features["fileUpload"] = false;
    features["fileManagement"] = true;
    features["timelapse"] = false;
    features["camera"] = false;
    features["console"] = true;
    features["configEdit"] = false;
    features["toolchanger"] = flags.toolchanger;
    features["spoolman"] = flags.spoolman;
    features["lighting"] = flags.lighting;
    features["temperatureHistory"] = true;
    features["emergencyStop"] = true;
    features["faultRecoveryRestart"] = true;
    features["excludeObject"] = flags.exclude_object;
    features["printHistory"] = flags.print_history;
    features["jobQueue"] = flags.job_queue;

    json::object limits;
    limits["maxJogDistanceMm"] = 50;
    limits["maxJogSpeedMmPerSecond"] = 100;
    limits["maxCommandBytes"] = 16384;

    json::object document;
    document["transport"] = "remote_agent";
    document["features"] = std::move(features);
    document["limits"] = std::move(limits);
    return document;
}

}  // namespace quorvel::protocol
