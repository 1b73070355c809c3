/*
 * Sends HTTP/1.1 requests over pooled plain or TLS connections and builds multipart bodies for
 * them. A request is validated, takes an idle connection or a free slot, connects if needed,
 * writes the message and reads the header; the body is then pulled piece by piece from the
 * response. Finishing the body returns the connection to the pool, while an error or an abandoned
 * response closes it. The pool, the waiting requests and the open count live in one session state
 * that is changed without a lock, so its handlers must not run at the same time.
 */
#include "platform/http_client.hpp"

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/net_detail.hpp"
#include "platform/random.hpp"
#include "platform/version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace quorvel::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using detail::TimePoint;
using detail::SteadyClock;
using detail::tcp;

namespace {

// Makes an awaited operation return its error code instead of throwing. The error paths below need
// that: they await the cancellation state, and co_await is not allowed inside a catch handler.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// What a connection's read buffer holds at most: a header (up to its 64 KiB
// limit) or a body piece with room to spare. A line that never ends (a
// chunk extension, a trailer) is refused there instead of growing it.
constexpr std::size_t READ_BUFFER_MAX = 1048576;

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, so a char above 0x7f has to pass through
        // unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Python's bytes.strip(): ASCII white space at both ends.
std::string_view strip_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// 300 and 304 are 3xx codes too but count as ordinary answers here, so they do not reach the
// on_redirect handler.
bool is_redirect_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// application/json, or application/<subtype>+json with a plain subtype.
bool is_json_media_type(std::string_view media) {
    if (media.rfind("application/json", 0) == 0) return true;
    if (media.rfind("application/", 0) != 0) return false;
    // 12 is the length of "application/". For "application/problem+json" the subtype is
    // "problem+json" and plus is 7, so "problem" gets checked; "application/+json" gives plus 0
    // and is refused.
    std::string_view subtype = media.substr(12);
    auto plus = subtype.find("+json");
    if (plus == std::string_view::npos || plus == 0) return false;
    for (char c : subtype.substr(0, plus)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '+' && c != '-') return false;
    }
    return true;
}

// Decodes bytes in the named charset to UTF-8; refuses bytes that are not
// valid in it. A charset nobody knows counts as none named: UTF-8.
std::string decode_charset(std::string_view bytes, const std::string& charset) {
    // Names are compared in lower case. UTF-8 input is copied through unchanged, and other
    // charsets go through an ICU converter by way of UTF-16.
    std::string name = ascii_lower(charset);
    if (name == "utf-8" || name == "utf8") return std::string(bytes);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || converter == nullptr) {
        if (converter != nullptr) ucnv_close(converter);
        return std::string(bytes);
    }
    // By default ICU replaces invalid bytes with a substitute character. The STOP callback turns
    // them into a failing status, which becomes the ValueError below.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter, status);
    // Closed before the status is checked, so that the throw does not leak the converter.
    ucnv_close(converter);
    if (U_FAILURE(status)) throw ValueError("Response body is not valid " + charset);
    std::string out;
    decoded.toUTF8String(out);
    return out;
}

// The caller's handler is expected to throw its own exception. If there is none, or it returns,
// the ValueError still ends the read, so an overflow cannot go unnoticed.
[[noreturn]] void overflow_error(const OverflowHandler& overflow) {
    if (overflow) overflow();
    throw ValueError("Response body exceeds the limit");
}

// The characters HTTP allows in a token. Both the request method and header names are checked
// against this set.
bool is_token_char(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// ------------------------------------------------------------------ errors

HttpStatusError::HttpStatusError(unsigned status, std::string reason)
    : Error(std::to_string(status) + (reason.empty() ? "" : " " + reason)),
      status_(status),
      reason_(std::move(reason)) {}

// The returned handler throws out of HttpSession::request, so the caller gets the RuntimeError and
// no response.
std::function<void(const RedirectEvent&)> refuse_redirects(std::string message) {
    return [message = std::move(message)](const RedirectEvent&) { throw RuntimeError(message); };
}

// ------------------------------------------------------------------ detail

namespace detail {

// Turns a relative limit into a point in time. TimePoint::max() stands for no deadline and is what
// arm() looks for; a negative limit gives the start itself, which has already passed.
TimePoint deadline_after(TimePoint start, Milliseconds limit) noexcept {
    // Limits over 878400 hours count as unlimited. Adding a huge millisecond count to the start
    // would overflow the clock's representation and could give a deadline in the past.
    constexpr auto century = std::chrono::hours(24 * 366 * 100);
    if (limit == NO_TIME_LIMIT || limit > century) return TimePoint::max();
    if (limit.count() < 0) return start;
    return start + limit;
}

// Sets the deadline for the stream's next operations and replaces the earlier one. It has to be
// called again when a connection moves from one phase or request to the next, or the old deadline
// would still apply.
void arm(beast::tcp_stream& stream, TimePoint deadline) {
    if (deadline == TimePoint::max()) {
        stream.expires_never();
    } else {
        stream.expires_at(deadline);
    }
}

// Registers the raw address, so the object must stay where it is for as long as it lives. The
// session must not be null.
Closable::Closable(const std::shared_ptr<SessionState>& session) : session_(session) {
    session->live.insert(this);
}

// The session may be gone before its connections are, in which case there is no set left to leave.
Closable::~Closable() {
    if (auto session = session_.lock()) session->live.erase(this);
}

namespace {

// The client TLS context: peer verification against OpenSSL's default trust
// store, TLS 1.2 at least. Loading the system's store takes tens of
// milliseconds, so every session that sees the same store settings (the
// environment variables that name it) shares one context.
std::shared_ptr<ssl::context> client_tls_context() {
    static std::mutex mutex;
    static std::weak_ptr<ssl::context> shared;
    static std::string shared_for;
    // The cache key tells an unset variable from an empty one. With the file variable set to "/a"
    // and the directory variable unset it is "=/a", a NUL, "-", a NUL; the NULs keep the two
    // values from running together.
    std::string settings;
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
        const char* value = std::getenv(name);
        settings += value != nullptr ? "=" + std::string(value) : std::string("-");
        settings += '\0';
    }
    // The cache is static and so common to all sessions in the process, which may run on different
    // threads. Holding the lock while the store loads also keeps two sessions from loading it at
    // once.
    std::lock_guard lock(mutex);
    auto context = shared.lock();
    if (context && shared_for == settings) return context;
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Only a weak reference is cached: the context is freed with the last session that uses it.
    // When the settings change, the new context takes this place and older sessions keep the one
    // they hold.
    shared = context;
    shared_for = std::move(settings);
    return context;
}

}  // namespace

SessionState::SessionState(asio::any_io_executor ex, HttpSessionOptions opts)
    : executor(std::move(ex)), options(std::move(opts)) {}

// Created at the first TLS connection, so a session that only speaks plain HTTP never loads the
// trust store. The session then keeps this context even if the environment changes.
ssl::context& SessionState::tls() {
    if (!tls_context) tls_context = client_tls_context();
    return *tls_context;
}

std::size_t SessionState::idle_count() const noexcept {
    std::size_t n = 0;
    for (const auto& [key, list] : idle) n += list.size();
    return n;
}

// Wakes the longest waiting request that has not been woken yet. The woken flag tells a wake-up
// from a timeout, and it makes a second call before the first waiter has run go to the next one
// instead of being lost.
void SessionState::wake_one() noexcept {
    for (auto& waiter : waiters) {
        if (!waiter->woken) {
            waiter->woken = true;
            waiter->timer.cancel();
            return;
        }
    }
}

// Setting closed comes first: connections released from here on are then shut instead of parked,
// and woken waiters find the flag and throw. Calling it again is harmless, which matters because
// close() may be followed by the destructor.
void SessionState::close_all() noexcept {
    closed = true;
    idle.clear();  // destroying an idle connection closes it
    // force_close may not unregister while we walk the set.
    std::vector<Closable*> all(live.begin(), live.end());
    for (auto* item : all) {
        // Closing one item can destroy another one in the copied list. A destroyed item has left
        // the live set, so this test keeps its dangling pointer from being used.
        if (live.count(item) != 0) item->force_close();
    }
    // Every waiter is woken, not just one, since no slot will be handed out any more.
    for (auto& waiter : waiters) {
        waiter->woken = true;
        waiter->timer.cancel();
    }
}

void throw_cancelled_error() { platform::throw_cancelled(); }

asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                  std::uint16_t port, TimePoint deadline) {
    auto executor = co_await asio::this_coro::executor;
    const std::string where = host + ":" + std::to_string(port);
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code address_ec;
    const auto address = asio::ip::make_address(host, address_ec);
    if (!address_ec) {
        // An address needs no resolver (and so no resolver thread).
        endpoints.emplace_back(address, port);
    } else {
        // The lookup runs on Asio's resolver thread, where a running
        // getaddrinfo cannot be interrupted. So the wait for it ends at once
        // on cancellation or at the deadline; a lookup still running then
        // finishes unseen (the resolver's destruction cancels a queued one).
        struct Lookup {
            explicit Lookup(const asio::any_io_executor& ex) : wake(ex) {}
            asio::steady_timer wake;
            bool finished = false;
            boost::system::error_code ec;
            tcp::resolver::results_type results;
        };
        // Shared with the resolver's handler, which can run after this coroutine has given up and
        // left; on the coroutine's own frame it would then write to freed memory.
        auto lookup = std::make_shared<Lookup>(executor);
        lookup->wake.expires_at(deadline);
        tcp::resolver resolver(executor);
        resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                               [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                   lookup->ec = ec;
                                   lookup->results = std::move(results);
                                   lookup->finished = true;
                                   lookup->wake.cancel();
                               });
        // The timer doubles as a signal: the handler cancels it when the lookup ends. There is no
        // suspension between starting the lookup and this wait, so on a single-threaded executor
        // the cancel cannot come before the wait.
        co_await lookup->wake.async_wait(use_tuple);
        // The finished flag decides, not the timer's error code, because both a finished lookup
        // and an outside cancellation abort the timer. Not finished and not cancelled leaves only
        // the deadline.
        if (!lookup->finished) {
            if (cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled_error();
            throw TimeoutError("Connection timed out");
        }
        if (lookup->ec) throw ConnectionError("Cannot resolve host " + host + ": " + lookup->ec.message());
        for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    }
    // One deadline covers the attempts on all the endpoints together; async_connect tries them in
    // order until one accepts.
    arm(stream, deadline);
    auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    if (connect_ec) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled_error();
        if (connect_ec == beast::error::timeout) throw TimeoutError("Connection timed out");
        // A refused connection is told apart: nothing reached the server.
        const int refused = connect_ec == asio::error::connection_refused ? ECONNREFUSED : 0;
        throw ConnectionError("Cannot connect to host " + where + ": " + connect_ec.message(), refused);
    }
    // Disabling Nagle's algorithm only saves latency, so a failure to set the option is ignored.
    boost::system::error_code option_ec;
    stream.socket().set_option(tcp::no_delay(true), option_ec);
}

// Must run on a connected stream and before any request data. It sets which name or address the
// certificate has to match, then does the handshake under the connect deadline.
asio::awaitable<void> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host,
                                    TimePoint deadline) {
    SSL* handle = stream.native_handle();
    boost::system::error_code address_ec;
    asio::ip::make_address(host, address_ec);
    // A host that does not parse as an address is a name. SSL_set1_host makes OpenSSL compare the
    // certificate with it; without that call any certificate from a trusted issuer would pass,
    // whatever host it was issued for.
    if (address_ec) {
        // Server name indication is only for names, never for IP literals.
        if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
            throw TlsError("Cannot set TLS host name " + host);
        }
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
        throw TlsError("Cannot set TLS peer address " + host);
    }
    stream.set_verify_mode(ssl::verify_peer);
    arm(beast::get_lowest_layer(stream), deadline);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled_error();
        if (ec == beast::error::timeout) throw TimeoutError("Connection timed out");
        // The handshake's own error only says that it failed. A verify result other than X509_V_OK
        // means that the certificate was the cause and says why.
        long verify = SSL_get_verify_result(handle);
        if (verify != X509_V_OK) {
            std::string reason = std::string("TLS certificate verification failed: ") +
                                 X509_verify_cert_error_string(verify);
            // Date failures get their own type because a wrong local clock can cause them too;
            // certificate_date_warning() builds its text from this error.
            if (verify == X509_V_ERR_CERT_NOT_YET_VALID || verify == X509_V_ERR_CERT_HAS_EXPIRED) {
                throw CertificateDateError(std::move(reason));
            }
            throw TlsError(std::move(reason));
        }
        throw TlsError("TLS handshake failed: " + ec.message());
    }
}

// Splits a URL into what the connection, the request line and the pool need. The ws and wss
// schemes are accepted only when the caller asks for a WebSocket target, and request() does not.
Target split_target(const boost::urls::url& url, bool websocket) {
    Target t;
    const std::string scheme = ascii_lower(url.scheme());
    if (scheme == "https" || (websocket && scheme == "wss")) {
        t.tls = true;
    } else if (scheme == "http" || (websocket && scheme == "ws")) {
        t.tls = false;
    } else {
        throw ValueError("Unsupported URL scheme: " + std::string(url.scheme()));
    }
    if (!url.has_authority() || url.encoded_host().empty()) throw ValueError("URL has no host");
    // The decoded host without the brackets of an IPv6 literal: "[::1]" gives "::1", the form that
    // the address parser and the resolver take. host_header below keeps the brackets.
    t.host = url.host_address();
    if (url.has_port()) {
        if (url.port().empty() || url.port_number() == 0) throw ValueError("Invalid URL port");
        t.port = url.port_number();
    } else {
        t.port = t.tls ? 443 : 80;
    }
    // The host has been percent-decoded by now, so an escape such as %0A can have become a real
    // control character.
    for (char c : t.host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw ValueError("Invalid URL host");
    }
    t.host_header = std::string(url.encoded_host());
    if (t.port != (t.tls ? 443 : 80)) t.host_header += ":" + std::to_string(t.port);
    t.target = std::string(url.encoded_target());
    // A request target must start with a slash: an empty one becomes "/" and "?q=1" becomes
    // "/?q=1".
    if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
    // The pool key holds scheme, host and port. The scheme has to be in it so that a TLS request
    // is never given a plain connection; wss counts as https and ws as http.
    t.key = std::string(t.tls ? "https://" : "http://") + t.host_header;
    return t;
}

// A CR or LF in a value would end the header line and let the rest be read as further headers, so
// such input is refused and not repaired.
void check_header(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        throw ValueError("Invalid HTTP header name");
    }
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') throw ValueError("Invalid HTTP header value");
    }
}

// ------------------------------------------------------------------ connections

// One pooled keep-alive connection.
struct Connection : Closable {
    // Takes up a slot but does not connect yet. Exactly one of secure and plain is filled,
    // depending on the target.
    Connection(const std::shared_ptr<SessionState>& session, Target where)
        : Closable(session), target(std::move(where)), idle_timer(session->executor) {
        if (target.tls) {
            secure.emplace(session->executor, session->tls());
        } else {
            plain.emplace(session->executor);
        }
        // Counted last: if building the stream throws, the destructor does not run, and an earlier
        // increment would lose the slot for good.
        ++session->open_count;
    }

    // The slot is given back here and not in shut(), so a closed connection still counts until its
    // last owner lets go. The count has to drop before wake_one(), because the woken request
    // checks it.
    ~Connection() override {
        shut();
        if (auto session = session_.lock()) {
            --session->open_count;
            session->wake_one();
        }
    }

    beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

    // Can be called repeatedly. Setting broken keeps the connection out of the pool, and closing
    // the socket ends its pending operations with an error.
    void shut() noexcept {
        broken = true;
        boost::system::error_code ec;
        auto& socket = tcp().socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    void force_close() noexcept override { shut(); }

    // The peer closed or sent something while we were not asking.
    bool stale() {
        // Polls with a zero timeout, so it never blocks. Any result but 0 counts as stale:
        // readable data, a hang-up, and also a failure of poll itself.
        auto& socket = tcp().socket();
        if (!socket.is_open()) return true;
        pollfd fd{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        return ::poll(&fd, 1, 0) != 0;
    }

    Target target;
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    beast::flat_buffer buffer{READ_BUFFER_MAX};
    asio::steady_timer idle_timer;
    // Raised each time the connection enters or leaves the pool. Idle waits remember the value
    // they were started with, so a late one can tell that it no longer applies.
    std::uint64_t idle_generation = 0;
    // Set once TCP and, where needed, TLS are up. A pooled connection has it set, and request()
    // then skips both steps.
    bool connected = false;
    bool broken = false;
};

namespace {

// Removing the connection from the list normally drops its last owner, and its destructor then
// closes it and frees the slot.
void drop_idle(const std::shared_ptr<SessionState>& session, const std::shared_ptr<Connection>& conn,
               std::uint64_t generation) {
    if (conn->idle_generation != generation) return;  // taken again meanwhile
    auto it = session->idle.find(conn->target.key);
    if (it == session->idle.end()) return;
    it->second.remove(conn);
    if (it->second.empty()) session->idle.erase(it);
}

// Puts a connection whose exchange ended cleanly back into the pool.
void park_idle(const std::shared_ptr<SessionState>& session, std::shared_ptr<Connection> conn) {
    // An idle timeout of zero or less turns pooling off: the connection is closed as soon as its
    // response is done.
    if (session->closed || conn->broken || session->options.idle_timeout.count() <= 0) {
        conn->shut();
        return;
    }
    const auto generation = ++conn->idle_generation;
    std::weak_ptr<SessionState> weak_session = session;
    std::weak_ptr<Connection> weak_conn = conn;
    // The handler holds weak references only, so a pending wait keeps neither the session nor the
    // connection alive. A cancelled wait arrives with an error and does nothing; of the two waits
    // below, the first to end normally drops the connection.
    auto expire = [weak_session, weak_conn, generation](boost::system::error_code ec) {
        if (ec) return;
        auto s = weak_session.lock();
        auto c = weak_conn.lock();
        if (s && c) drop_idle(s, c, generation);
    };
    conn->idle_timer.expires_after(session->options.idle_timeout);
    conn->idle_timer.async_wait(expire);
    // Readable while idle means the peer closed (or misbehaves): drop it.
    conn->tcp().socket().async_wait(tcp::socket::wait_read, expire);
    session->idle[conn->target.key].push_back(std::move(conn));
    // A waiting request can now take this connection if its key matches, or evict it to get the
    // slot.
    session->wake_one();
}

// Takes the most recently parked connection first, as it is the least likely to have been closed
// by the peer. Stale ones are destroyed on the way until a usable one turns up or the key has none
// left.
std::shared_ptr<Connection> take_idle(SessionState& session, const std::string& key) {
    auto it = session.idle.find(key);
    while (it != session.idle.end() && !it->second.empty()) {
        auto conn = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) {
            session.idle.erase(it);
            it = session.idle.end();
        }
        // Cancelling does not recall a handler that is already queued with success. If the
        // connection was parked with generation 1, this makes it 2, and the queued handler's 1 no
        // longer matches in drop_idle().
        ++conn->idle_generation;
        conn->idle_timer.cancel();
        boost::system::error_code ec;
        conn->tcp().socket().cancel(ec);
        if (!conn->stale()) return conn;
        // Looked up again because the list may have been erased above, which left the iterator at
        // the end.
        it = session.idle.find(key);
    }
    return nullptr;
}

// Frees a slot held by an idle connection to some other target. Connections are parked at the
// back, so the front one has been idle longest among those with its key.
bool evict_one_idle(SessionState& session) {
    std::shared_ptr<Connection> victim;
    for (auto it = session.idle.begin(); it != session.idle.end(); ++it) {
        if (!it->second.empty()) {
            victim = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) session.idle.erase(it);
            break;
        }
    }
    if (!victim) return false;
    ++victim->idle_generation;
    victim.reset();  // closes and frees its slot
    return true;
}

// A pooled connection to the target, or a fresh (unconnected) one when no
// idle connection is there and a slot is free; waits for a slot otherwise.
asio::awaitable<std::shared_ptr<Connection>> acquire(std::shared_ptr<SessionState> session, const Target& target,
                                                    TimePoint deadline) {
    // Each pass checks everything anew, since between a wake-up and this coroutine's turn another
    // request may have taken the slot or the session may have closed.
    for (;;) {
        if (session->closed) throw RuntimeError("Session is closed");
        if (auto conn = take_idle(*session, target.key)) co_return conn;
        // A limit of 0 is treated as 1; otherwise no request could ever get a connection.
        if (session->open_count < std::max<std::size_t>(session->options.max_connections, 1)) {
            co_return std::make_shared<Connection>(session, target);
        }
        // At the limit, an idle connection to another target is given up before the request has to
        // wait.
        if (evict_one_idle(*session)) continue;
        auto waiter = std::make_shared<SlotWaiter>(session->executor);
        waiter->timer.expires_at(deadline);
        // Leaves the queue however the wait ends.
        struct Leave {
            SessionState& session;
            std::shared_ptr<SlotWaiter> waiter;
            ~Leave() { session.waiters.remove(waiter); }
        } leave{*session, waiter};
        session->waiters.push_back(waiter);
        auto [ec] = co_await waiter->timer.async_wait(use_tuple);
        if (cancelled(co_await asio::this_coro::cancellation_state)) {
            // A wake-up that came too late for us goes to the next waiter.
            if (waiter->woken) session->wake_one();
            throw_cancelled_error();
        }
        // A wake-up wins over a deadline that passes at the same moment: the loop tries once more,
        // and if there is still no slot, the next wait ends at once with the timeout.
        if (waiter->woken) continue;
        if (ec) throw_cancelled_error();  // the wait was cancelled from outside
        throw TimeoutError("Connection timed out");
    }
}

}  // namespace

// The state of one response: its connection until the body is read or the
// response is given up.
struct ResponseState {
    std::shared_ptr<SessionState> session;
    std::shared_ptr<Connection> conn;
    std::unique_ptr<http::response_parser<http::buffer_body>> parser;
    unsigned status = 0;
    std::string reason;
    HttpHeaders headers;
    std::optional<std::uint64_t> content_length;
    TimePoint deadline = TimePoint::max();
    bool complete = false;

    ~ResponseState() { release(); }

    // Ends the response's hold on its connection; later calls do nothing. Only a fully read body
    // on an intact keep-alive connection allows reuse, because unread bytes would be taken for the
    // start of the next answer.
    void release() noexcept {
        if (!conn) return;
        auto c = std::move(conn);
        conn.reset();
        if (complete && parser && parser->keep_alive() && !c->broken && session) {
            park_idle(session, std::move(c));
        } else {
            c->shut();
        }
    }

    // Shuts the connection first, so that release() finds it broken and cannot park it even when
    // the body is complete.
    void fail() noexcept {
        if (conn) conn->shut();
        release();
    }
};

}  // namespace detail

// ------------------------------------------------------------------ response

namespace {

// Callers check for cancellation before they come here, so an aborted operation at this point
// means that the socket was closed under it, for instance by closing the session.
[[noreturn]] void throw_transfer_error(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) throw TimeoutError("Request timed out");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
        throw ConnectionError("Server disconnected");
    }
    // Comparing categories catches every parser error at once. The end-of-stream and
    // partial-message codes belong to the same category, so they must be tested before this.
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
        throw ConnectionError("Invalid HTTP response: " + ec.message());
    }
    if (ec == asio::error::operation_aborted) throw ConnectionError("Connection closed");
    throw ConnectionError("Connection failed: " + ec.message());
}

// Runs one operation on whichever stream the connection has. The two stream types differ, so op
// has to be a generic callable that accepts either.
template <class Op>
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> on_stream(detail::Connection& conn, Op op) {
    if (conn.secure) co_return co_await op(*conn.secure);
    co_return co_await op(*conn.plain);
}

}  // namespace

// Moving leaves the source without a state. Of the methods below only body_complete() and
// release() allow for that; the others must not be called on a moved-from response.
HttpResponse::HttpResponse(std::unique_ptr<detail::ResponseState> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const noexcept { return state_->status; }
const std::string& HttpResponse::reason() const noexcept { return state_->reason; }
const HttpHeaders& HttpResponse::headers() const noexcept { return state_->headers; }

// Returns a copy of the first matching field. Repeated fields are neither joined nor reported, so
// a caller who needs them all goes through headers().
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : state_->headers) {
        if (ascii_iequal(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const noexcept { return state_->content_length; }

std::string HttpResponse::media_type() const {
    auto value = header("Content-Type");
    if (!value) return {};
    std::string_view v = *value;
    // Without a semicolon find() gives npos, and substr then keeps the whole value. "Text/HTML;
    // charset=x" becomes "text/html".
    return ascii_lower(trim_ows(v.substr(0, v.find(';'))));
}

// Steps through the parameters after the media type and strips one pair of double quotes:
// "text/plain; charset=\"latin1\"" gives latin1. An empty charset counts as none.
std::optional<std::string> HttpResponse::charset() const {
    auto value = header("Content-Type");
    if (!value) return std::nullopt;
    std::string_view rest = *value;
    while (true) {
        auto semi = rest.find(';');
        if (semi == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semi + 1);
        std::string_view param = trim_ows(rest.substr(0, rest.find(';')));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (!ascii_iequal(trim_ows(param.substr(0, eq)), "charset")) continue;
        std::string_view cs = trim_ows(param.substr(eq + 1));
        if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
        if (cs.empty()) return std::nullopt;
        return std::string(cs);
    }
}

void HttpResponse::raise_for_status() const {
    if (state_->status >= 400) throw HttpStatusError(state_->status, state_->reason);
}

bool HttpResponse::body_complete() const noexcept { return state_ && state_->complete; }

void HttpResponse::release() noexcept {
    if (state_) state_->release();
}

// Returns at most max_bytes as soon as some body data is there. An empty string means the end of
// the body and nothing else, and the loops in read_all() and read_chunks() rely on that.
asio::awaitable<std::string> HttpResponse::read_chunk(std::size_t max_bytes) {
    auto& st = *state_;
    // Tested before the connection, because a finished response has already given it up: reading
    // past the end gives an empty string, while a response released early throws.
    if (st.complete) co_return std::string();
    if (!st.conn) throw ConnectionError("Response is released");
    if (max_bytes == 0) max_bytes = 1;
    std::string out(max_bytes, '\0');
    std::size_t filled = 0;
    // One read may bring only framing, such as a chunk header, and no data. Returning then would
    // look like the end of the body, so it reads on.
    while (filled == 0 && !st.parser->is_done()) {
        auto& body = st.parser->get().body();
        body.data = out.data();
        body.size = out.size();
        detail::arm(st.conn->tcp(), st.deadline);
        auto [ec, n] = co_await on_stream(*st.conn, [&](auto& stream) {
            return http::async_read_some(stream, st.conn->buffer, *st.parser, use_tuple);
        });
        // The parser lowers body.size to the space still free. With a 4096 byte buffer and 1096
        // left, 3000 bytes were filled.
        filled = out.size() - st.parser->get().body().size;
        // need_buffer only says that the output buffer is full; the next call supplies a new one.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
            const bool cancelled = detail::cancelled(co_await asio::this_coro::cancellation_state);
            st.fail();
            if (cancelled) detail::throw_cancelled_error();
            throw_transfer_error(ec);
        }
    }
    out.resize(filled);
    if (st.parser->is_done()) {
        // Set before release(), which parks the connection only if the response is complete.
        st.complete = true;
        st.release();
    }
    co_return out;
}

asio::awaitable<std::string> HttpResponse::read_all(std::size_t max_bytes, OverflowHandler overflow) {
    auto& st = *state_;
    // A declared length over the limit is refused before any of the body is read. A chunked body
    // declares none, so the running check below is still needed.
    if (!st.complete && max_bytes != NO_BODY_LIMIT && st.content_length && *st.content_length > max_bytes) {
        st.fail();
        overflow_error(overflow);
    }
    std::string out;
    for (;;) {
        std::string piece = co_await read_chunk(DEFAULT_CHUNK_BYTES);
        if (piece.empty()) break;
        out += piece;
        // A body of exactly max_bytes passes and one byte more fails. Up to one chunk beyond the
        // limit can be in memory when this is noticed.
        if (out.size() > max_bytes) {
            st.fail();
            overflow_error(overflow);
        }
    }
    co_return out;
}

// Hands the body to on_chunk without collecting it and returns its size. The view given to
// on_chunk is valid only during the call.
asio::awaitable<std::uint64_t> HttpResponse::read_chunks(std::size_t max_bytes, OverflowHandler overflow,
                                                         std::function<void(std::string_view)> on_chunk,
                                                         std::size_t chunk_bytes) {
    std::uint64_t total = 0;
    for (;;) {
        std::string piece = co_await read_chunk(chunk_bytes);
        if (piece.empty()) break;
        total += piece.size();
        // Checked before the callback, so on_chunk never gets more than max_bytes in total. It may
        // have had earlier pieces by the time the overflow is raised.
        if (total > max_bytes) {
            state_->fail();
            overflow_error(overflow);
        }
        if (on_chunk) on_chunk(piece);
    }
    co_return total;
}

// The media type is checked before the body is read, so an unexpected page is refused without
// downloading it, at the cost of its connection.
asio::awaitable<json::value> HttpResponse::read_json(bool require_json_type, std::size_t max_bytes,
                                                     OverflowHandler overflow) {
    if (require_json_type) {
        std::string media = media_type();
        if (!is_json_media_type(media)) {
            state_->fail();
            throw ContentTypeError("Attempt to decode JSON with unexpected mimetype: " + media);
        }
    }
    std::string body = co_await read_all(max_bytes, std::move(overflow));
    std::string_view stripped = strip_ascii_space(body);
    // A body that is empty or only white space yields JSON null and no parse error.
    if (stripped.empty()) co_return json::value(nullptr);
    auto cs = charset();
    if (!cs) co_return json::parse(stripped);
    co_return json::parse(decode_charset(stripped, *cs));
}

// ------------------------------------------------------------------ session

HttpSession::HttpSession(asio::any_io_executor executor, HttpSessionOptions options)
    : state_(std::make_shared<detail::SessionState>(std::move(executor), std::move(options))) {}

std::shared_ptr<HttpSession> HttpSession::create(asio::any_io_executor executor, HttpSessionOptions options) {
    return std::shared_ptr<HttpSession>(new HttpSession(std::move(executor), std::move(options)));
}

// Responses hold the session state themselves and can outlive this object, but their connections
// are closed here, so a body still being read fails.
HttpSession::~HttpSession() { state_->close_all(); }

void HttpSession::close() { state_->close_all(); }
bool HttpSession::closed() const noexcept { return state_->closed; }
const HttpSessionOptions& HttpSession::options() const noexcept { return state_->options; }
asio::any_io_executor HttpSession::executor() const noexcept { return state_->executor; }
std::size_t HttpSession::open_connections() const noexcept { return state_->open_count; }
std::size_t HttpSession::idle_connections() const noexcept { return state_->idle_count(); }

// Sends one request and returns once the header is in; the body is left to the response's read
// methods. A request that fails on a reused connection is not sent again.
asio::awaitable<HttpResponse> HttpSession::request(HttpRequest request) {
    // A copy of the pointer keeps the state alive across the suspensions below, even if the
    // HttpSession is destroyed meanwhile.
    auto session = state_;
    if (session->closed) throw RuntimeError("Session is closed");
    const detail::Target target = detail::split_target(request.url, false);
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), is_token_char)) {
        throw ValueError("Invalid HTTP method");
    }
    // All input is checked before a connection is acquired, so a malformed request takes no slot.
    for (const auto& [name, value] : request.headers) detail::check_header(name, value);

    const TimePoint start = SteadyClock::now();
    const TimePoint total_deadline =
        detail::deadline_after(start, request.total_timeout.value_or(session->options.total_timeout));
    // Both deadlines count from the same start, and connecting can never outlast the total: limits
    // of 30 s total and 60 s for connecting give 30 s for both. The connect deadline also covers
    // the wait for a slot and the name lookup.
    const TimePoint connect_deadline = std::min(
        total_deadline, detail::deadline_after(start, request.connect_timeout.value_or(session->options.connect_timeout)));

    http::request<http::string_body> message;
    message.version(11);
    message.method_string(request.method);
    message.target(target.target);
    message.set(http::field::host, target.host_header);
    bool has_agent = false;
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
        if (ascii_iequal(name, "Host")) {
            // Replaces the default Host header only; the connection and its pool key still follow
            // the URL.
            message.set(http::field::host, value);
        } else if (ascii_iequal(name, "Content-Length") || ascii_iequal(name, "Transfer-Encoding")) {
            continue;  // framing is ours
        } else {
            has_agent = has_agent || ascii_iequal(name, "User-Agent");
            has_accept = has_accept || ascii_iequal(name, "Accept");
            // insert() keeps fields with the same name side by side, where set() would replace the
            // earlier one.
            message.insert(name, value);
        }
    }
    if (!has_accept) message.set(http::field::accept, "*/*");
    if (!has_agent) message.set(http::field::user_agent, "quorvel-agent/" + std::string(AGENT_VERSION));
    const bool head = ascii_iequal(request.method, "HEAD");
    // These methods send "Content-Length: 0" even with an empty body. For other methods an empty
    // body leaves the header out.
    const bool body_method = ascii_iequal(request.method, "POST") || ascii_iequal(request.method, "PUT") ||
                             ascii_iequal(request.method, "PATCH");
    message.body() = std::move(request.body);
    if (!message.body().empty() || body_method) message.content_length(message.body().size());
    message.keep_alive(true);

    auto conn = co_await detail::acquire(session, target, connect_deadline);
    auto state = std::make_unique<detail::ResponseState>();
    // From here on the response state owns the clean-up: if anything below throws, its destructor
    // closes the connection, as complete is still false.
    state->session = session;
    state->conn = conn;
    state->deadline = total_deadline;

    if (!conn->connected) {
        std::exception_ptr error;
        try {
            co_await detail::connect_tcp(conn->tcp(), target.host, target.port, connect_deadline);
            if (conn->secure) co_await detail::tls_handshake(*conn->secure, target.host, connect_deadline);
            conn->connected = true;
        } catch (...) {
            error = std::current_exception();
        }
        // A connection that is only partly set up must not reach the pool, so it is shut before
        // the error goes on to the caller.
        if (error) {
            state->fail();
            std::rethrow_exception(error);
        }
    }

    // Bytes left over from an earlier exchange would otherwise be parsed as the beginning of this
    // answer.
    conn->buffer.clear();
    // The stream may still carry the connect deadline, or that of the request before; writing and
    // reading run under the total one.
    detail::arm(conn->tcp(), total_deadline);
    {
        auto [ec, n] = co_await on_stream(*conn, [&](auto& stream) {
            return http::async_write(stream, message, use_tuple);
        });
        if (ec) {
            const bool cancelled = detail::cancelled(co_await asio::this_coro::cancellation_state);
            state->fail();
            if (cancelled) detail::throw_cancelled_error();
            throw_transfer_error(ec);
        }
    }

    state->parser = std::make_unique<http::response_parser<http::buffer_body>>();
    state->parser->header_limit(65536);
    // Beast's own body limit is switched off, because each read method is given its limit by the
    // caller.
    state->parser->body_limit(boost::none);
    // An answer to HEAD can declare a length but carries no body. Without skip the parser would
    // wait for bytes that never come.
    if (head) state->parser->skip(true);
    for (;;) {
        auto [ec, n] = co_await on_stream(*conn, [&](auto& stream) {
            return http::async_read_header(stream, conn->buffer, *state->parser, use_tuple);
        });
        if (ec) {
            const bool cancelled = detail::cancelled(co_await asio::this_coro::cancellation_state);
            state->fail();
            if (cancelled) detail::throw_cancelled_error();
            throw_transfer_error(ec);
        }
        // An interim 1xx answer is followed by the real one.
        const unsigned code = state->parser->get().result_int();
        // 101 is final, because no further HTTP answer follows a protocol switch. After other 1xx
        // codes a new parser is needed, as one parser handles one message; the buffer stays, since
        // it may already hold the real answer.
        if (code >= 200 || code == 101) break;
        state->parser = std::make_unique<http::response_parser<http::buffer_body>>();
        state->parser->header_limit(65536);
        state->parser->body_limit(boost::none);
        if (head) state->parser->skip(true);
    }

    const auto& header = state->parser->get();
    state->status = header.result_int();
    state->reason = std::string(header.reason());
    for (const auto& field : header) {
        state->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Stays unset for a chunked body. For HEAD it is the length the server declares, not the size
    // of a body.
    if (auto length = state->parser->content_length()) state->content_length = *length;
    // An answer without a body is complete already, so its connection returns to the pool before
    // the caller sees the response.
    if (state->parser->is_done()) {
        state->complete = true;
        state->release();
    }

    // No second request is sent from here: the handler may only look at the redirect or refuse it
    // by throwing. If it returns, the caller gets the 3xx response itself. Location is empty when
    // the server sent none.
    if (is_redirect_status(state->status) && request.follow_redirects && session->options.on_redirect) {
        std::string location;
        for (const auto& [name, value] : state->headers) {
            if (ascii_iequal(name, "Location")) {
                location = value;
                break;
            }
        }
        RedirectEvent event{request, state->status, location};
        try {
            session->options.on_redirect(event);
        } catch (...) {
            state->complete = false;
            state->fail();
            throw;
        }
    }
    co_return HttpResponse(std::move(state));
}

// ------------------------------------------------------------------ multipart

namespace {

// Escapes quotes and backslashes, so a"b becomes "a\"b" with the outer quotes included. Line
// breaks and NUL are refused, as they would break the part's header.
std::string quote_parameter(std::string_view value, const char* what) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') throw ValueError(std::string("Invalid multipart ") + what);
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(random::hex_digits(32)) {}

// Enforces the length and the characters that MIME allows for a boundary. body() does not search
// the contents for it, so the caller has to choose one that does not occur there.
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {
    if (boundary_.empty() || boundary_.size() > 70) throw ValueError("Invalid multipart boundary");
    for (char c : boundary_) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("'()+_,-./:=?").find(c) == std::string_view::npos) {
            throw ValueError("Invalid multipart boundary");
        }
    }
}

void MultipartForm::add_field(std::string name, std::string value) {
    // Called only for its check; the result is dropped. A bad name thus fails when it is added,
    // not later when the body is built.
    quote_parameter(name, "field name");
    parts_.push_back(Part{std::move(name), std::nullopt, std::string(), std::move(value)});
}

void MultipartForm::add_file(std::string name, std::string filename, std::string content, std::string content_type) {
    quote_parameter(name, "field name");
    quote_parameter(filename, "file name");
    // The type is written into the part's header as it is, so it must obey the rules for a header
    // value.
    detail::check_header("Content-Type", content_type);
    parts_.push_back(Part{std::move(name), std::move(filename), std::move(content_type), std::move(content)});
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Each part is a boundary line, its headers, an empty line, the content and a CRLF. That last CRLF
// belongs to the next delimiter and not to the content, so contents are kept byte for byte.
std::string MultipartForm::body() const {
    std::string out;
    for (const auto& part : parts_) {
        out += "--" + boundary_ + "\r\n";
        out += "Content-Disposition: form-data; name=" + quote_parameter(part.name, "field name");
        if (part.filename) out += "; filename=" + quote_parameter(*part.filename, "file name");
        out += "\r\n";
        if (!part.content_type.empty()) out += "Content-Type: " + part.content_type + "\r\n";
        out += "\r\n";
        out += part.content;
        out += "\r\n";
    }
    // The two trailing dashes mark the end. A form without parts consists of this line alone.
    out += "--" + boundary_ + "--\r\n";
    return out;
}

// Sets body and Content-Type together, since the receiver can split the body only with the
// boundary from the header. An existing Content-Type is overwritten in place, so a second one is
// not added.
void MultipartForm::apply(HttpRequest& request) const {
    request.body = body();
    for (auto& [name, value] : request.headers) {
        if (ascii_iequal(name, "Content-Type")) {
            value = content_type();
            return;
        }
    }
    request.headers.emplace_back("Content-Type", content_type());
}

// Only builds the text and does not read the clock: unix_now should be the system time that the
// certificate's dates were judged by.
std::string certificate_date_warning(const CertificateDateError& error, std::string_view peer,
                                     std::int64_t unix_now) {
    return "the system clock looks wrong: it reads " + utc_text(unix_now) + ", and " + std::string(peer) +
           " was refused for the dates of its certificate (" + error.what() + ")";
}

}  // namespace quorvel::platform
