#pragma once
// Checks that every G-code path, job id and number read from or sent to
// Moonraker passes. The normalising checks never throw; the requiring checks
// throw ValueError before anything is sent.
#include "platform/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::moonraker {

inline constexpr std::size_t GCODE_PATH_MAX_BYTES = 1024;
inline constexpr std::size_t JOB_ID_MAX_BYTES = 128;

// The path and job-id rules themselves. The remote command validators apply
// exactly these to the trimmed values they pass on, so a value a command
// accepted is never refused here after it was dispatched.
bool acceptable_gcode_path(std::string_view path) noexcept;
bool acceptable_job_id(std::string_view id) noexcept;

// A relative path under Moonraker's "gcodes" root, returned unchanged; nullopt
// for anything else (also for text that is not valid UTF-8).
std::optional<std::string> normalized_gcode_path(const json::value& value);
std::optional<std::string> normalized_gcode_path(std::string_view value);

// A non-blank text without control characters of at most max_bytes UTF-8
// bytes, returned untrimmed; nullopt otherwise.
std::optional<std::string> normalized_identifier(const json::value& value, std::size_t max_bytes);
std::optional<std::string> normalized_identifier(std::string_view value, std::size_t max_bytes);

// A JSON number (never a boolean) that is finite and >= 0, as a double.
std::optional<double> nonnegative_finite_number(const json::value& value) noexcept;

// ValueError "Invalid G-code path" / "Invalid job id" for refused values.
std::string require_gcode_path(std::string_view value);
std::string require_job_id(std::string_view value);

// Percent-encodes UTF-8 bytes for a URL path: unreserved characters and "/"
// stay, every other byte becomes %XX with upper-case digits.
std::string quote_path(std::string_view path);

}  // namespace quorvel::moonraker
