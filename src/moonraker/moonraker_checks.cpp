#include "moonraker/moonraker_checks.hpp"

#include "platform/errors.hpp"
#include "platform/text.hpp"

#include <cmath>

namespace quorvel::moonraker {

namespace {

bool has_control_character(std::string_view text) noexcept {
    for (unsigned char c : text) {
        if (c < 32 || c == 127) {
            return true;
        }
    }
    return false;
}

bool identifier_ok(std::string_view value, std::size_t max_bytes) noexcept {
    return !value.empty() && text::valid_utf8(value) && !text::is_blank(value) && value.size() <= max_bytes &&
           !has_control_character(value);
}

}  // namespace

bool acceptable_gcode_path(std::string_view value) noexcept {
    if (value.empty() || value.size() > GCODE_PATH_MAX_BYTES || value.front() == '/' ||
        value.find('\\') != std::string_view::npos || has_control_character(value) ||
        !text::valid_utf8(value)) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = value.find('/', start);
        std::string_view segment =
            value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

bool acceptable_job_id(std::string_view value) noexcept { return identifier_ok(value, JOB_ID_MAX_BYTES); }

std::optional<std::string> normalized_gcode_path(std::string_view value) {
    if (!acceptable_gcode_path(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> normalized_gcode_path(const json::value& value) {
    auto text_value = json::text(value);
    if (!text_value) {
        return std::nullopt;
    }
    return normalized_gcode_path(*text_value);
}

std::optional<std::string> normalized_identifier(std::string_view value, std::size_t max_bytes) {
    if (!identifier_ok(value, max_bytes)) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> normalized_identifier(const json::value& value, std::size_t max_bytes) {
    auto text_value = json::text(value);
    if (!text_value) {
        return std::nullopt;
    }
    return normalized_identifier(*text_value, max_bytes);
}

std::optional<double> nonnegative_finite_number(const json::value& value) noexcept {
    if (value.is_bool() || !json::is_number(value)) {
        return std::nullopt;
    }
    double number = value.is_double()   ? value.get_double()
                    : value.is_int64() ? static_cast<double>(value.get_int64())
                                        : static_cast<double>(value.get_uint64());
    if (!std::isfinite(number) || number < 0) {
        return std::nullopt;
    }
    return number;
}

std::string require_gcode_path(std::string_view value) {
    if (!acceptable_gcode_path(value)) {
        throw ValueError("Invalid G-code path");
    }
    return std::string(value);
}

std::string require_job_id(std::string_view value) {
    if (!acceptable_job_id(value)) {
        throw ValueError("Invalid job id");
    }
    return std::string(value);
}

std::string quote_path(std::string_view path) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace quorvel::moonraker
