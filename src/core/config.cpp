/*
 * Reads the agent's settings from environment variables and checks them. Config::from_env fills in
 * defaults, tidies paths and URLs and records an unreadable port or an empty data directory in
 * flags; Config::validate later turns those flags and its own checks into a list of messages. Both
 * rest on split_url, which cuts a URL into parts without judging most of them, while the functions
 * in `detail` decide what is acceptable. Config::relay_ws_url gives the address for the device
 * connection and accepts the older path in the setting. The platform key file is opened and
 * decoded during validation only to prove that it holds an Ed25519 public key.
 */
#include "core/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view RELAY_PATH_V3 = "/ws/v3/device";
constexpr std::string_view RELAY_PATH_V4 = "/ws/v4/device";

// These tests compare plain ranges, so unlike the standard library's character functions they do
// not depend on the locale and accept negative char values.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Unicode lower case where the text is UTF-8, ASCII lower case otherwise.
std::string lower(std::string_view s) {
    return text::valid_utf8(s) ? unicode::to_lower(s) : ascii_lower(s);
}

// The characters allowed after the first one of a scheme; split_url itself checks that the first
// is a letter.
bool scheme_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// v<hex>+.<anything but a line feed>+
bool ipvfuture(std::string_view s) {
    // The shortest match is four characters long, such as "v1.a".
    if (s.size() < 4 || s[0] != 'v') return false;
    std::size_t i = 1;
    while (i < s.size() && is_hex_digit(s[i])) ++i;
    // i == 1 means that no hex digit followed the "v".
    if (i == 1 || i >= s.size() || s[i] != '.') return false;
    const std::string_view rest = s.substr(i + 1);
    return !rest.empty() && rest.find('\n') == std::string_view::npos;
}

// An IPv6 address, optionally with a non-empty zone after "%".
bool ipv6_address(std::string_view s) {
    std::string_view address = s;
    if (const auto percent = s.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = s.substr(percent + 1);
        // An empty zone, or a second "%" inside it, makes the whole address invalid.
        if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
        address = s.substr(0, percent);
    }
    // inet_pton reads a C string and would stop at a NUL byte, accepting a valid start and
    // ignoring what follows it.
    if (address.find('\0') != std::string_view::npos) return false;
    const std::string text(address);
    in6_addr out{};
    // inet_pton returns 1 only for a valid address; both 0 and -1 mean failure.
    return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

// Throws ValueError unless the authority has no brackets or a valid IPv6 or IPvFuture address
// between them. An IPv4 address or a host name in brackets is refused. The exception passes
// through split_url to whoever called it.
void check_brackets(std::string_view authority) {
    const bool open = authority.find('[') != std::string_view::npos;
    const bool close = authority.find(']') != std::string_view::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
    if (!open) return;
    std::string_view bracketed = authority.substr(authority.find('[') + 1);
    bracketed = bracketed.substr(0, bracketed.find(']'));
    const bool valid = bracketed.starts_with('v') ? ipvfuture(bracketed) : ipv6_address(bracketed);
    if (!valid) throw ValueError("Invalid bracketed host in URL");
}

// The set is ordered, so the text is the same each time: {"https", "http"} gives "http/https".
std::string join_sorted(const std::set<std::string>& schemes) {
    std::string out;
    for (const auto& scheme : schemes) {
        if (!out.empty()) out += '/';
        out += scheme;
    }
    return out;
}

// Makes an implied port comparable with an explicit one: a wss URL without a port and an https URL
// with ":443" both give 443. An unreadable port would also fall back to the default, so
// validate_cloud_pair rejects those before calling this.
int effective_port(const SplitUrl& url, std::string_view secure_scheme) {
    const auto port = url.port();
    if (port && *port != 0) return *port;
    return url.scheme == secure_scheme ? 443 : 80;
}

std::string os_error_text(int error_number, const std::filesystem::path& path) {
    return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" +
           path.string() + "'";
}

// Reads a whole file; nullopt and the error text on failure.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error) {
    // Close-on-exec keeps the descriptor out of any program the process may start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = os_error_text(errno, path);
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            // The text is built before close, which may itself change errno. A directory typically
            // ends up here, since opening it read-only succeeds and reading it fails.
            error = os_error_text(errno, path);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The DER body of the first PEM block with the given label.
std::optional<std::string> pem_block(const std::string& content, const char* label) {
    // The BIO reads the memory of `content` without copying it, so the string must stay unchanged
    // until BIO_free.
    BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    if (bio == nullptr) return std::nullopt;
    std::optional<std::string> found;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Each call moves on to the next PEM block; failure means that none is left or that one is
        // malformed, and either ends the search.
        if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
        if (std::strcmp(name, label) == 0) {
            // The DER bytes may contain zeros, so the length is passed explicitly. They are copied
            // because the buffer is freed just below.
            found.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        }
        // Freed on every pass, including for blocks with another label.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (found) break;
    }
    BIO_free(bio);
    // A search that runs to the end leaves an error in OpenSSL's per-thread queue, where later,
    // unrelated OpenSSL code could take it for its own failure.
    ERR_clear_error();
    return found;
}

// A PEM public key: SubjectPublicKeyInfo ("PUBLIC KEY") or, failing that, a
// PKCS#1 RSA public key. Certificates and private keys are not public keys.
Pkey load_pem_public_key(const std::string& content, std::string& error) {
    // The label has to match exactly, so "RSA PUBLIC KEY" is not found here. Once a "PUBLIC KEY"
    // block exists its decoding is final: if it fails, the RSA form is not tried.
    if (auto der = pem_block(content, "PUBLIC KEY")) {
        // The decoder advances the pointer it is given, so it gets a local one while `der` keeps
        // owning the bytes.
        const auto* p = reinterpret_cast<const unsigned char*>(der->data());
        Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
        ERR_clear_error();
        if (!key) error = "the PEM public key could not be decoded";
        return key;
    }
    if (auto der = pem_block(content, "RSA PUBLIC KEY")) {
        const auto* p = reinterpret_cast<const unsigned char*>(der->data());
        // An RSA key is decoded although platform_key_problem refuses it afterwards; the message
        // then names the wrong key type instead of claiming that no key was found.
        Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
        ERR_clear_error();
        if (!key) error = "the PEM public key could not be decoded";
        return key;
    }
    error = "no PEM public key found";
    return nullptr;
}

// Makes a variable that is set but empty count as not set.
std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // A string_view need not end in a NUL byte, which getenv requires, hence the copy.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer.
    return std::string(value);
}

// Gives nullopt both for a missing port and for an unreadable one; callers tell them apart by
// port_text or port_given.
std::optional<int> SplitUrl::port() const {
    if (!port_text) return std::nullopt;
    long value = 0;
    for (char c : *port_text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so that even a very long number cannot overflow: "65535"
        // passes, "65536" does not. Leading zeros are harmless, as "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<int>(value);
}

// Splits in a fixed order: scheme, authority, fragment, query, and what remains is the path. Only
// the brackets of a host are checked, with a ValueError on failure; an unreadable port is kept as
// text so that the caller can report it.
SplitUrl split_url(std::string_view url) {
    SplitUrl out;
    std::string_view rest = url;

    const auto colon = rest.find(':');
    // Text before the first colon counts as a scheme whatever follows, so "localhost:7125" gets
    // the scheme "localhost" and no host, which validate_url then refuses.
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
        out.scheme = ascii_lower(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }

    if (rest.starts_with("//")) {
        // The search starts after the two leading slashes, which would otherwise be found first.
        const auto end = rest.find_first_of("/?#", 2);
        const std::string_view authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
        check_brackets(authority);
        out.authority = std::string(authority);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }

    // The fragment comes off before the query because it may contain a "?" itself: "a?b#c?d" gives
    // path "a", query "b" and fragment "c?d".
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        out.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    out.path = std::string(rest);

    if (out.authority) {
        const std::string_view authority = *out.authority;
        std::string_view hostinfo = authority;
        // The last "@" separates the host, so an "@" inside a password stays with the user
        // information.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            hostinfo = authority.substr(at + 1);
            const auto separator = userinfo.find(':');
            out.username = std::string(userinfo.substr(0, separator));
            // "user:" gives an empty password and "user" gives none at all.
            if (separator != std::string_view::npos) out.password = std::string(userinfo.substr(separator + 1));
        }
        std::string_view host;
        std::string_view port;
        // Inside brackets colons belong to the IPv6 address, so a port is looked for only after
        // the closing bracket.
        if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
            const std::string_view bracketed = hostinfo.substr(open + 1);
            const auto close = bracketed.find(']');
            host = bracketed.substr(0, close);
            if (close != std::string_view::npos) {
                const std::string_view after = bracketed.substr(close + 1);
                if (const auto c = after.find(':'); c != std::string_view::npos) {
                    port = after.substr(c + 1);
                    out.port_given = true;
                }
            }
        } else {
            // The first colon ends the host: "host:80:90" leaves "80:90" as port text, which
            // port() then finds unreadable.
            const auto c = hostinfo.find(':');
            host = hostinfo.substr(0, c);
            if (c != std::string_view::npos) {
                port = hostinfo.substr(c + 1);
                // Set even for "host:" with nothing after the colon. port_text stays empty in that
                // case, so only this flag shows that a port was begun.
                out.port_given = true;
            }
        }
        // A zone identifier keeps its case.
        const auto percent = host.find('%');
        out.host = lower(host.substr(0, percent));
        if (percent != std::string_view::npos) out.host += host.substr(percent);
        if (!port.empty()) out.port_text = std::string(port);
    }
    return out;
}

// Tidies a path by its text alone, without touching the file system: "/a//b/./c/" becomes
// "/a/b/c", "/" stays "/", and "./" becomes ".". A ".." part is kept, because removing it could
// lead elsewhere when the part before it is a symbolic link.
std::filesystem::path normal_path(std::string_view path) {
    if (path.empty()) return ".";
    std::string out;
    const bool absolute = path.front() == '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (absolute) out.insert(0, "/");
    if (out.empty()) out = ".";
    return out;
}

// Derives the HTTP origin from the WebSocket URL by mapping the scheme and dropping path, query
// and fragment: "wss" with "host:8443/ws/v4/device" becomes "https" with "host:8443". Any other
// scheme is carried over unchanged and left for validation to report.
std::optional<std::string> cloud_http_url(const std::optional<std::string>& cloud_ws_url) {
    if (!cloud_ws_url || cloud_ws_url->empty()) return std::nullopt;
    const SplitUrl url = split_url(*cloud_ws_url);
    std::string scheme = url.scheme;
    if (scheme == "wss") {
        scheme = "https";
    } else if (scheme == "ws") {
        scheme = "http";
    }
    std::string out;
    if (!scheme.empty()) out = scheme + ":";
    if (url.authority && !url.authority->empty()) out += "//" + *url.authority;
    return out;
}

std::optional<std::string> Config::relay_ws_url() const {
    if (!cloud_ws_url) return std::nullopt;
    const SplitUrl url = split_url(*cloud_ws_url);
    // The older path is accepted in the setting, but the result always has the v4 path. Any other
    // path throws, so a caller that has not validated the configuration must expect a ValueError.
    if (url.path != RELAY_PATH_V3 && url.path != RELAY_PATH_V4) {
        throw ValueError("Invalid Cloud relay endpoint");
    }
    std::string out = url.scheme + "://" + url.authority.value_or("") + std::string(RELAY_PATH_V4);
    if (!url.query.empty()) out += "?" + url.query;
    if (!url.fragment.empty()) out += "#" + url.fragment;
    return out;
}

namespace detail {

// Adds at most one message to `errors`, starting with the variable's name. An absent or empty
// value is an error only when `required` is set.
void validate_url(std::vector<std::string>& errors, std::string_view name,
                  const std::optional<std::string>& value, const std::set<std::string>& schemes,
                  bool required) {
    if (!value || value->empty()) {
        if (required) errors.push_back(std::string(name) + " is required");
        return;
    }
    const SplitUrl url = split_url(*value);
    const bool credentials = (url.username && !url.username->empty()) || (url.password && !url.password->empty());
    if (!schemes.contains(url.scheme) || url.host.empty() || credentials) {
        errors.push_back(std::string(name) + " must be an absolute " + join_sorted(schemes) +
                         " URL without credentials");
    }
}

// Checks that both cloud URLs lead to the same server. It stops at the first kind of problem,
// because each later test relies on the earlier ones, and so adds at most one message.
void validate_cloud_pair(std::vector<std::string>& errors, std::string_view http_url,
                         std::string_view websocket_url) {
    const SplitUrl http = split_url(http_url);
    const SplitUrl ws = split_url(websocket_url);
    const bool shape = (http.path.empty() || http.path == "/") &&
                       (ws.path == RELAY_PATH_V3 || ws.path == RELAY_PATH_V4) && http.query.empty() &&
                       http.fragment.empty() && ws.query.empty() && ws.fragment.empty();
    if (!shape) {
        errors.emplace_back(
            "Cloud URLs must use an HTTP origin and the /ws/v4/device WebSocket path (or the prior "
            "/ws/v3/device setting)");
        return;
    }
    // Port text without a readable port means something other than digits or a number above 65535.
    // This must come before the comparison below, where effective_port would silently use the
    // default instead.
    if ((http.port_text && !http.port()) || (ws.port_text && !ws.port())) {
        errors.emplace_back("Cloud URLs contain an invalid port");
        return;
    }
    // split_url has already lower-cased the hosts, so their case makes no difference. An HTTP URL
    // on port 8443 and a WebSocket URL without a port do not match, since the latter counts as
    // 443.
    const bool same_origin = http.scheme == "https" && ws.scheme == "wss" && !http.host.empty() &&
                             !ws.host.empty() && http.host == ws.host &&
                             effective_port(http, "https") == effective_port(ws, "wss");
    if (!same_origin) errors.emplace_back("Cloud HTTP and device WebSocket URLs must use the same origin");
}

std::optional<std::string> device_id_problem(std::string_view device_id) {
    // "qv_" and at least five more characters: "qv_12345" passes, "qv_1234" does not.
    if (!device_id.starts_with("qv_") || text::code_points(device_id) < 8) {
        return std::string("QUORVEL_DEVICE_ID must start with 'qv_' and contain a stable identifier");
    }
    // The id names the certificate (at most 64 bytes, an ASCII DNS name) and
    // goes into signed request headers, where white space around it would be
    // trimmed and control characters break the header.
    const bool printable = std::all_of(device_id.begin(), device_id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    // Size is counted in bytes here, unlike the minimum above. Bytes outside ASCII fail the
    // printable test whether char is signed or not.
    if (device_id.size() > DEVICE_ID_MAX_BYTES || !printable) {
        return std::string("QUORVEL_DEVICE_ID must be at most 64 printable ASCII characters, without spaces");
    }
    return std::nullopt;
}

std::optional<std::string> moonraker_url_problem(const std::string& url) {
    if (url.empty()) return std::string("QUORVEL_MOONRAKER_URL must not be empty");
    std::vector<std::string> errors;
    validate_url(errors, "QUORVEL_MOONRAKER_URL", url, {"http", "https"});
    // Only the first message is returned, since the caller expects a single problem.
    if (!errors.empty()) return errors.front();
    // The HTTP client connects only to a port of 1 to 65535.
    const SplitUrl split = split_url(url);
    // port_given also catches a URL that ends in a bare colon, which has no port text to examine.
    if (split.port_given && (!split.port() || *split.port() == 0)) {
        return std::string("QUORVEL_MOONRAKER_URL contains an invalid port");
    }
    return std::nullopt;
}

// Surrounding white space and one sign are accepted, so " +7130 " gives 7130. The range is left to
// Config::validate, which reports "-5" as out of range rather than as unreadable.
std::int64_t parse_port(std::string_view raw) {
    std::string_view s = text::strip(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_ascii_digit)) {
        throw ValueError("QUORVEL_LISTEN_PORT is not an integer: '" + std::string(raw) + "'");
    }
    // Any size is accepted; beyond int64 the value is held at its end, which
    // is out of the port range all the same.
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : s) {
        const int digit = c - '0';
        // Tested before multiplying, so value * 10 + digit can never exceed MAX.
        if (value > (MAX - digit) / 10) {
            value = MAX;
            break;
        }
        value = value * 10 + digit;
    }
    // Negating is possible for every value, as the lowest result is -MAX, one above the smallest
    // int64.
    return negative ? -value : value;
}

std::optional<std::string> platform_key_problem(const std::filesystem::path& path) {
    std::string error;
    const auto content = read_file(path, error);
    if (!content) return "QUORVEL_PLATFORM_PUBLIC_KEY is invalid: " + error;
    const Pkey key = load_pem_public_key(*content, error);
    if (!key) return "QUORVEL_PLATFORM_PUBLIC_KEY is invalid: " + error;
    // EVP_PKEY_is_a returns 1 for a match. The key is used for nothing else here and is freed on
    // return.
    if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
        return std::string("QUORVEL_PLATFORM_PUBLIC_KEY must contain an Ed25519 public key");
    }
    return std::nullopt;
}

}  // namespace detail

// Takes the lookup as a parameter, so the settings can come from something other than the process
// environment.
Config Config::from_env(const EnvironmentLookup& env) {
    Config config;
    // The default does not start with "qv_", so validate reports it: a usable configuration needs
    // an explicit device id.
    config.device_id = env("QUORVEL_DEVICE_ID").value_or("dev_local");
    // Falls back to the device id, which therefore has to be read first.
    config.printer_id = env("QUORVEL_PRINTER_ID").value_or(config.device_id);
    if (auto url = env("QUORVEL_MOONRAKER_URL")) {
        const auto end = url->find_last_not_of('/');
        // Removes trailing slashes. A value that is empty or only slashes has no other character,
        // so everything is erased and validate reports the empty URL.
        url->erase(end == std::string::npos ? 0 : end + 1);
        config.moonraker_url = std::move(*url);
    } else {
        config.moonraker_url = "http://127.0.0.1:7125";
    }
    config.listen_host = env("QUORVEL_LISTEN_HOST").value_or("0.0.0.0");
    try {
        config.listen_port = detail::parse_port(env("QUORVEL_LISTEN_PORT").value_or("7130"));
    } catch (const ValueError&) {
        // Remembered instead of thrown, so that validate can list it together with the other
        // problems.
        config.listen_port_unreadable = true;
    }
    const std::string data_dir = env("QUORVEL_DATA_DIR").value_or("/var/lib/quorvel-agent");
    // Empty would name the working directory: keys are never written there.
    config.data_dir_empty = data_dir.empty();
    config.data_dir = normal_path(data_dir);
    config.cloud_ws_url = non_empty(env("QUORVEL_CLOUD_WS_URL"));
    config.cloud_http_url = non_empty(env("QUORVEL_CLOUD_HTTP_URL"));
    // An explicit HTTP URL wins, and only a missing one is derived. The `core::` is needed because
    // the plain name would find the member of Config.
    if (!config.cloud_http_url) config.cloud_http_url = core::cloud_http_url(config.cloud_ws_url);
    if (auto key = non_empty(env("QUORVEL_PLATFORM_PUBLIC_KEY"))) config.platform_public_key = normal_path(*key);
    return config;
}

// Collects the problems instead of stopping at the first, and an empty list means that the
// configuration is usable. It touches the file system for the data directory and the key file, so
// its answer holds only for the moment of the call.
std::vector<std::string> Config::validate() const {
    std::vector<std::string> errors;

    if (auto problem = detail::device_id_problem(device_id)) errors.push_back(std::move(*problem));
    if (printer_id.empty()) errors.emplace_back("QUORVEL_PRINTER_ID must not be empty");
    if (auto problem = detail::moonraker_url_problem(moonraker_url)) errors.push_back(std::move(*problem));
    detail::validate_url(errors, "QUORVEL_CLOUD_WS_URL", cloud_ws_url, {"wss"}, true);
    detail::validate_url(errors, "QUORVEL_CLOUD_HTTP_URL", cloud_http_url, {"https"}, true);
    // Compared only when both are present; a missing one has already been reported above.
    if (cloud_http_url && !cloud_http_url->empty() && cloud_ws_url && !cloud_ws_url->empty()) {
        detail::validate_cloud_pair(errors, *cloud_http_url, *cloud_ws_url);
    }
    if (listen_port_unreadable) {
        errors.emplace_back("QUORVEL_LISTEN_PORT must be an integer between 1 and 65535");
    } else if (listen_port < 1 || listen_port > 65535) {
        errors.emplace_back("QUORVEL_LISTEN_PORT must be between 1 and 65535");
    }

    struct stat status {};
    // Tested through the flag because normal_path turned the empty text into ".", which would pass
    // the directory checks below.
    if (data_dir_empty) {
        errors.emplace_back("QUORVEL_DATA_DIR must not be empty");
    } else if (::stat(data_dir.c_str(), &status) != 0) {
        // A directory the agent may not even look at cannot be used either.
        if (errno == EACCES) {
            errors.push_back("QUORVEL_DATA_DIR is not readable and writable: " + data_dir.string());
        } else {
            errors.push_back("QUORVEL_DATA_DIR is not a directory: " + data_dir.string());
        }
    } else if (!S_ISDIR(status.st_mode)) {
        errors.push_back("QUORVEL_DATA_DIR is not a directory: " + data_dir.string());
    } else if (::access(data_dir.c_str(), R_OK | W_OK | X_OK) != 0) {
        // Execute permission on a directory is what allows files in it to be reached, so read and
        // write alone are not enough.
        errors.push_back("QUORVEL_DATA_DIR is not readable and writable: " + data_dir.string());
    }

    if (!platform_public_key) {
        errors.emplace_back("QUORVEL_PLATFORM_PUBLIC_KEY is required");
    } else if (auto problem = detail::platform_key_problem(*platform_public_key)) {
        errors.push_back(std::move(*problem));
    }
    return errors;
}

}  // namespace quorvel::core
