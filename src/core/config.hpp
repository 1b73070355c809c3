#pragma once
// The agent's configuration: nine settings read once from the environment,
// validated with every problem reported in a fixed order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core {

// The certificate's common name holds at most this many bytes of device id.
inline constexpr std::size_t DEVICE_ID_MAX_BYTES = 64;

// Looks up one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_environment(std::string_view name);

struct Config {
    std::string device_id;
    std::string printer_id;
    std::string moonraker_url;  // never ends in "/"
    std::string listen_host;
    // Values beyond the int64 range are held at its ends; validation reports
    // them out of range all the same.
    std::int64_t listen_port = 0;
    std::filesystem::path data_dir;
    std::optional<std::string> cloud_ws_url;
    std::optional<std::string> cloud_http_url;  // keeps a "/" given explicitly
    std::optional<std::filesystem::path> platform_public_key;
    // Settings that from_env could not take as values; validate reports them
    // with the other problems.
    bool listen_port_unreadable = false;  // not an integer; listen_port is 0
    bool data_dir_empty = false;          // set but empty; data_dir is "."

    // Reads the environment. Throws ValueError when the HTTP origin must be
    // derived from a WebSocket URL that cannot be split.
    static Config from_env(const EnvironmentLookup& env = process_environment);

    // Every problem found, in check order; empty when valid. Throws ValueError
    // when a URL cannot be split.
    std::vector<std::string> validate() const;

    // The URL the relay connection uses: the configured one with path
    // "/ws/v4/device". Throws ValueError("Invalid Cloud relay endpoint") for
    // any other configured path.
    std::optional<std::string> relay_ws_url() const;
};

// The HTTP origin of a WebSocket URL: wss -> https, ws -> http, the authority
// as written, no path, query or fragment. Absent for an absent or empty URL.
std::optional<std::string> cloud_http_url(const std::optional<std::string>& cloud_ws_url);

// A URL split in the manner of RFC 3986, leniently: nothing is checked beyond
// what the parts need, except that brackets in the authority must enclose an
// IP literal.
struct SplitUrl {
    std::string scheme;  // lower case; empty when there is none
    std::optional<std::string> authority;  // as written; absent without "//"
    std::string path;
    std::string query;     // empty for none or a bare "?"
    std::string fragment;  // empty for none or a bare "#"
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;  // lower case, brackets removed; empty when missing
    std::optional<std::string> port_text;  // absent when missing or empty
    bool port_given = false;  // a ":" follows the host, even with no digits

    // The port as a number; nullopt when it is not a decimal 0..65535.
    std::optional<int> port() const;
};

// Throws ValueError when the authority has an unmatched "[" or "]" or its
// bracketed host is not an IPv6 address or IPvFuture literal.
SplitUrl split_url(std::string_view url);

// "Lexically normal" path: repeated "/" collapsed, "." and a trailing "/"
// dropped, ".." kept; empty names ".".
std::filesystem::path normal_path(std::string_view path);

namespace detail {
void validate_url(std::vector<std::string>& errors, std::string_view name,
                  const std::optional<std::string>& value, const std::set<std::string>& schemes,
                  bool required = false);
void validate_cloud_pair(std::vector<std::string>& errors, std::string_view http_url,
                         std::string_view websocket_url);
// Step 1: the message for a device id the certificate, the signed request
// headers or the relay handshake cannot carry, if any.
std::optional<std::string> device_id_problem(std::string_view device_id);
// Step 3: the message for a Moonraker URL the HTTP client cannot use, if any
// (an empty one included: unset takes the default). Throws ValueError when
// it cannot be split.
std::optional<std::string> moonraker_url_problem(const std::string& url);
// Parses a port setting: optional white space and sign around decimal digits.
// Throws ValueError for anything else.
std::int64_t parse_port(std::string_view text);
// Step 9: the message for the platform key file, if any.
std::optional<std::string> platform_key_problem(const std::filesystem::path& path);
}  // namespace detail

}  // namespace quorvel::core
