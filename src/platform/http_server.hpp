#pragma once
// The local HTTPS server: a route table of coroutine handlers served over
// TLS with Beast, with start-up and clean-up hooks and a graceful stop.
//
// Routing: exact method and path. Every GET route answers HEAD too (the same
// handler; headers with Content-Length, no body). An unknown path answers
// 404, a listed path asked with another method 405 (with an Allow header).
// Bodies are read only when a handler asks (WebRequest::read_body), and a
// body that reaches MAX_REQUEST_BODY_BYTES fails with 413, and so does one
// whose chunk-size line or trailer runs past 64 KiB. Malformed framing
// (a bad chunked body, a Transfer-Encoding whose last coding is not chunked)
// answers 400 and closes the connection. A handler signals
// an expected failure by throwing WebError (or returning an error
// response); any other exception answers 500 and the server goes on.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>

#include "platform/async.hpp"
#include "platform/errors.hpp"

namespace quorvel::platform {

namespace http = boost::beast::http;

// A body of this many bytes or more is refused with 413.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 1048576;

// Standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reason_phrase(unsigned status);
// The default error text "NNN: Reason phrase" ("NNN" alone when unknown).
std::string default_error_text(unsigned status);

// An expected failure of a handler: answered with `status` and `text` as a
// plain-text body (the default error text when `text` is empty). The text
// goes only into the body, never into the status line.
class WebError : public Error {
public:
    explicit WebError(unsigned status, std::string text = {});
    std::string_view kind() const noexcept override { return "WebError"; }
    unsigned status() const noexcept { return status_; }
    // The body text (what() gives the same).
    std::string text() const { return what(); }

private:
    unsigned status_;
};

struct WebResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    // Extra headers, in order. Names and values must not hold CR, LF or NUL.
    std::vector<std::pair<std::string, std::string>> headers;

    // JSON written with json::write_local, "application/json; charset=utf-8".
    static WebResponse json(const boost::json::value& value, unsigned status = 200);
    static WebResponse text(std::string body, unsigned status = 200);
    // Plain-text error; the default error text when `text` is empty.
    static WebResponse error(unsigned status, std::string text = {});
};

// One request as a handler sees it. The body stays on the socket until the
// handler reads it.
class WebRequest {
public:
    using BodyReader = std::function<awaitable<std::string>()>;

    WebRequest(http::verb method, std::string method_text, std::string target,
               http::fields headers, std::string remote, std::uint16_t remote_port,
               BodyReader reader);

    // A request whose body is already known, for tests of handlers and
    // tables without a socket. The 413 rule still applies to `body`.
    static WebRequest make(http::verb method, std::string target, std::string body = {},
                           http::fields headers = {}, std::string remote = "127.0.0.1");

    http::verb method() const noexcept { return method_; }
    const std::string& method_text() const noexcept { return method_text_; }
    // The request target as sent, its path (before "?") and query (after).
    const std::string& target() const noexcept { return target_; }
    std::string_view path() const noexcept;
    std::string_view query() const noexcept;
    const http::fields& headers() const noexcept { return headers_; }
    // The value of a header, or nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    // Peer address as text ("192.0.2.7", "::1") and port.
    const std::string& remote() const noexcept { return remote_; }
    std::uint16_t remote_port() const noexcept { return remote_port_; }

    // The whole body (read once, then kept). Throws WebError(413) once the
    // body reaches MAX_REQUEST_BODY_BYTES (or a chunk-size line or the
    // trailer 64 KiB), WebError(400) for a malformed
    // chunked body, WebError(408) when it has not arrived within the body
    // time limit or the stalled request gave its place to a new connection,
    // ConnectionError when the peer goes away mid-body.
    awaitable<std::string> read_body();
    // The body parsed as JSON (platform/json reader); bad JSON is a ValueError.
    awaitable<boost::json::value> read_json();
    bool body_read() const noexcept { return body_.has_value(); }
    // True once reading the body failed because the peer went away.
    bool peer_gone() const noexcept { return peer_gone_; }

private:
    http::verb method_;
    std::string method_text_;
    std::string target_;
    http::fields headers_;
    std::string remote_;
    std::uint16_t remote_port_ = 0;
    BodyReader reader_;
    std::optional<std::string> body_;
    bool peer_gone_ = false;
};

using WebHandler = std::function<awaitable<WebResponse>(WebRequest&)>;
using WebHook = std::function<awaitable<void>()>;

// The route table with its hooks.
class WebApp {
public:
    // Registers a handler for one method and exact path; a second handler
    // for the same pair is a ValueError.
    void add_route(http::verb method, std::string path, WebHandler handler);
    // Start-up hooks run in order, each to its end, before the socket
    // listens; clean-up hooks run in order after serving has stopped.
    void on_startup(WebHook hook);
    void on_cleanup(WebHook hook);

    // Routes one request and maps its failures: 404, 405, WebError, 500
    // (named on standard error; a peer gone mid-body is not a fault of the
    // handler: 400 without a word). HEAD is served by the GET handler (the
    // server drops the body). Only a cancellation passes through.
    awaitable<WebResponse> handle(WebRequest& request) const;

    const std::vector<WebHook>& startup_hooks() const noexcept { return startup_; }
    const std::vector<WebHook>& cleanup_hooks() const noexcept { return cleanup_; }

private:
    struct Route {
        http::verb method;
        std::string method_text;
        WebHandler handler;
    };
    std::map<std::string, std::vector<Route>, std::less<>> routes_;
    std::vector<WebHook> startup_;
    std::vector<WebHook> cleanup_;
};

struct WebServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (see HttpServer::port)
    int backlog = 128;
    // An idle kept-alive connection waits this long for the next request.
    Duration keep_alive_timeout = std::chrono::seconds(75);
    // A new connection has this long for its TLS handshake and the headers
    // of its first request; a later request, once it has begun, this long
    // for its headers. Then the connection is closed.
    Duration header_timeout = std::chrono::seconds(20);
    // A body that a handler reads must have arrived this long after the read
    // began; otherwise the connection is closed and the read fails with 408.
    Duration body_timeout = std::chrono::seconds(30);
    // Connections open at once, and from one client address (see
    // client_share_key). A new connection over its address's share takes the
    // place of one of that address's own; at the cap, of one of an address
    // that holds at least two more connections than the newcomer's, the
    // address holding most first, so that no address takes back the places
    // it gives up and any other gets in. The one that gives way: the one idle
    // longest (TLS handshake, or no byte yet of a next request); else one
    // whose answer is out (skipping an unread body, or closing); else the
    // request that has waited longest for its headers or body and has sent no
    // byte for stall_time, which is answered 408, as a server with a minimum
    // data rate would. No other request in progress is replaced; with no
    // such connection, the new one is closed at once.
    std::size_t max_connections = 128;
    std::size_t max_connections_per_address = 8;
    Duration stall_time = std::chrono::seconds(2);
    // The warning that an address holds its share is written at most this
    // often for one address.
    Duration share_warning_interval = std::chrono::minutes(1);
    Duration shutdown_timeout = std::chrono::seconds(60);
    bool handle_signals = true;          // SIGINT, SIGTERM and SIGHUP stop the server
    std::ostream* banner = nullptr;      // the two start lines; null: standard output
    bool print_banner = true;
    std::ostream* log = nullptr;         // warnings; null: standard error
};

// The key under which a client's connections count against the share of
// one address: the address as text, an IPv4 one also when mapped into IPv6,
// an IPv6 one whole, with its scope when link-local ("fe80::1%3"). Hosts of
// one LAN share its /64, so a prefix would count them all as one.
std::string client_share_key(const asio::ip::address& address);

// Server-side TLS context: certificate chain and private key from PEM files,
// TLS 1.2 at least, no maximum, no client certificate. OSError when a file
// cannot be loaded.
asio::ssl::context server_tls_context(const std::string& certificate_file,
                                      const std::string& private_key_file);

class HttpServer {
public:
    HttpServer(Executor executor, const WebApp& app, asio::ssl::context& tls,
               WebServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The whole life of the server: start-up hooks (an error ends run with
    // it, without the clean-up hooks), listen (an error runs the clean-up
    // hooks, then ends run with it), the start lines, serving until stop()
    // or a signal, then: stop accepting, close idle connections, give
    // requests in progress shutdown_timeout, cancel the rest, run the
    // clean-up hooks, return.
    awaitable<void> run();

    // Asks for a graceful stop; callable from any thread, at any time.
    void stop();
    // The bound port once listening (0 before); readable from any thread.
    std::uint16_t port() const noexcept;
    bool listening() const noexcept { return port() != 0; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The entry point's serving call: runs `io` on the calling thread until the
// server has stopped and the clean-up hooks have run, then stops `io` and
// returns. Errors of start-up, listening and clean-up are rethrown here.
void run_app(asio::io_context& io, const WebApp& app, asio::ssl::context& tls,
             WebServerOptions options);

}  // namespace quorvel::platform
