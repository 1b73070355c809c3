#pragma once
// Private to the HTTP and WebSocket clients: the session's shared state,
// connection set-up and the mapping of transport errors to our error kinds.
#include "platform/http_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

namespace quorvel::platform::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// now + limit, or "never" for NO_TIME_LIMIT and absurdly long limits.
TimePoint deadline_after(TimePoint start, Milliseconds limit) noexcept;
// Sets the stream's expiry (expires_never for TimePoint::max()).
void arm(beast::tcp_stream& stream, TimePoint deadline);

// Something of the session that close() must shut: a pooled connection or a
// WebSocket. Registers itself with the session for its lifetime.
class Closable {
public:
    explicit Closable(const std::shared_ptr<SessionState>& session);
    virtual ~Closable();
    Closable(const Closable&) = delete;
    Closable& operator=(const Closable&) = delete;
    virtual void force_close() noexcept = 0;

protected:
    std::weak_ptr<SessionState> session_;
};

struct Connection;

// One waiter for a free connection slot.
struct SlotWaiter {
    explicit SlotWaiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
};

struct SessionState : std::enable_shared_from_this<SessionState> {
    SessionState(asio::any_io_executor ex, HttpSessionOptions opts);

    asio::any_io_executor executor;
    HttpSessionOptions options;
    // The client TLS context, loaded at the first TLS connection (see tls()).
    std::shared_ptr<ssl::context> tls_context;
    bool closed = false;
    std::size_t open_count = 0;  // pooled connections, in use or idle
    std::map<std::string, std::list<std::shared_ptr<Connection>>> idle;
    std::list<std::shared_ptr<SlotWaiter>> waiters;
    std::unordered_set<Closable*> live;

    // The TLS context of the session's connections. The trust store is read
    // at the first call, not before: a session that never speaks TLS never
    // reads it, and sessions that see the same store share one context.
    ssl::context& tls();
    std::size_t idle_count() const noexcept;
    void wake_one() noexcept;
    void close_all() noexcept;
};

// Throws the cancellation exception (operation_aborted system_error).
[[noreturn]] void throw_cancelled_error();
// True for the cancellation state of a cancelled coroutine. Used as
// cancelled(co_await asio::this_coro::cancellation_state), which never throws
// (awaiting a coroutine of our own would throw the cancellation first).
inline bool cancelled(const asio::cancellation_state& state) noexcept {
    return state.cancelled() != asio::cancellation_type::none;
}

// Resolves host and connects the stream before deadline. host is the bare
// address or name (IPv6 without brackets). Throws ConnectionError,
// TimeoutError("Connection timed out") or the cancellation.
asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                  std::uint16_t port, TimePoint deadline);
// Sets SNI and peer verification of host (a name or an IP literal) and runs
// the client handshake before deadline. Throws TlsError, TimeoutError or
// the cancellation.
asio::awaitable<void> tls_handshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                    const std::string& host, TimePoint deadline);

// The parts of a URL the clients need.
struct Target {
    bool tls = false;
    std::string host;         // bare address or name
    std::uint16_t port = 0;
    std::string host_header;  // host[:port] as the Host header wants it
    std::string target;       // path and query, "/" at least
    std::string key;          // pool key
};
// Accepts http/https (and ws/wss when websocket is true). Throws ValueError.
Target split_target(const boost::urls::url& url, bool websocket);

// ValueError unless name is an HTTP token and value holds no CR, LF or NUL.
void check_header(std::string_view name, std::string_view value);

}  // namespace quorvel::platform::detail
