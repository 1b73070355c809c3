#include "platform/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <limits>
#include <sstream>
#include <tuple>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace quorvel::platform {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t HEADER_LIMIT_BYTES = 32768;
// What a connection holds of the request stream before the parser takes it:
// the headers, a chunk's size line or the trailer. A line that does not end
// within this is refused instead of growing the buffer.
constexpr std::size_t READ_BUFFER_BYTES = 2 * HEADER_LIMIT_BYTES;
// An unread body of a kept-alive request is skipped up to this much ...
constexpr std::uint64_t DRAIN_LIMIT_BYTES = 4 * 1048576;
constexpr Duration DRAIN_TIME_LIMIT = 10s;
// ... and before closing a connection, incoming bytes (the rest of a body)
// are discarded for a while so the peer can finish sending and read the
// answer instead of meeting a reset.
constexpr Duration LINGER_TIME_LIMIT = 5s;
constexpr Duration LINGER_QUIET_LIMIT = 500ms;
constexpr std::uint64_t LINGER_LIMIT_BYTES = 16 * 1048576;
constexpr Duration TLS_CLOSE_TIME_LIMIT = 2s;
// A stalled request that gave its place has this long for its 408.
constexpr Duration EVICTED_ANSWER_TIME_LIMIT = 2s;
// The first read of a request waits for whatever the peer sends first.
constexpr std::size_t FIRST_READ_BYTES = 4096;

bool valid_header_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 32 && u < 127 && c != ':';
    });
}

bool iequals(std::string_view a, std::string_view b) {
    return beast::iequals(a, b);
}

std::string os_error_text(const boost::system::error_code& ec) { return ec.message(); }

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The peer's address, or nullopt when the peer is already gone.
std::optional<asio::ip::address> peer_address(const tcp::socket& socket, std::uint16_t* port = nullptr) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    if (port != nullptr) *port = endpoint.port();
    return endpoint.address();
}

// A parse error of the request itself, not the end or loss of the stream.
bool malformed_message(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The status that refuses a request whose body framing the server does not
// read, or 0: 400 when Transfer-Encoding is present but does not end in a
// single chunked (the body's end cannot be found), 501 for another coding
// before it. The parser reads such a request as one without a body.
unsigned framing_status(const http::request_header<>& message) {
    std::vector<std::string_view> codings;
    bool present = false;
    for (auto [it, end] = message.equal_range(http::field::transfer_encoding); it != end; ++it) {
        present = true;
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            auto element = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            element = trim_blanks(element.substr(0, element.find(';')));
            if (!element.empty()) codings.push_back(element);
        }
    }
    if (!present) return 0;
    if (codings.empty() || !iequals(codings.back(), "chunked")) return 400;
    codings.pop_back();
    for (auto coding : codings) {
        if (iequals(coding, "chunked")) return 400;
    }
    return codings.empty() ? 0 : 501;
}

}  // namespace

// ---------------------------------------------------------------- texts

std::string_view reason_phrase(unsigned status) {
    if (status < 100 || status > 999) return {};
    auto phrase = http::obsolete_reason(http::int_to_status(status));
    if (phrase == "<unknown-status>") return {};
    return {phrase.data(), phrase.size()};
}

std::string default_error_text(unsigned status) {
    auto phrase = reason_phrase(status);
    std::string text = std::to_string(status);
    if (!phrase.empty()) {
        text += ": ";
        text += phrase;
    }
    return text;
}

WebError::WebError(unsigned status, std::string text)
    : Error(text.empty() ? default_error_text(status) : std::move(text)), status_(status) {}

WebResponse WebResponse::json(const boost::json::value& value, unsigned status) {
    WebResponse response;
    response.status = status;
    response.content_type = "application/json; charset=utf-8";
    response.body = json::write_local(value);
    return response;
}

WebResponse WebResponse::text(std::string body, unsigned status) {
    WebResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

WebResponse WebResponse::error(unsigned status, std::string text) {
    return WebResponse::text(text.empty() ? default_error_text(status) : std::move(text), status);
}

// ---------------------------------------------------------------- WebRequest

WebRequest::WebRequest(http::verb method, std::string method_text, std::string target,
                       http::fields headers, std::string remote, std::uint16_t remote_port,
                       BodyReader reader)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remote_(std::move(remote)),
      remote_port_(remote_port),
      reader_(std::move(reader)) {}

WebRequest WebRequest::make(http::verb method, std::string target, std::string body,
                            http::fields headers, std::string remote) {
    auto method_text = std::string(http::to_string(method));
    auto content = std::make_shared<std::string>(std::move(body));
    return WebRequest(method, std::move(method_text), std::move(target), std::move(headers),
                      std::move(remote), 0, [content]() -> awaitable<std::string> {
                          if (content->size() >= MAX_REQUEST_BODY_BYTES) throw WebError(413);
                          co_return *content;
                      });
}

std::string_view WebRequest::path() const noexcept {
    std::string_view target = target_;
    return target.substr(0, target.find_first_of("?#"));
}

std::string_view WebRequest::query() const noexcept {
    std::string_view target = target_;
    auto mark = target.find('?');
    if (mark == std::string_view::npos) return {};
    auto rest = target.substr(mark + 1);
    return rest.substr(0, rest.find('#'));
}

std::optional<std::string> WebRequest::header(std::string_view name) const {
    auto found = headers_.find(beast::string_view(name.data(), name.size()));
    if (found == headers_.end()) return std::nullopt;
    return std::string(found->value());
}

awaitable<std::string> WebRequest::read_body() {
    if (!body_) {
        if (!reader_) {
            body_.emplace();
        } else {
            try {
                body_.emplace(co_await reader_());
            } catch (const ConnectionError&) {
                peer_gone_ = true;
                throw;
            }
        }
    }
    co_return *body_;
}

awaitable<boost::json::value> WebRequest::read_json() {
    auto body = co_await read_body();
    co_return json::parse(body);
}

// ---------------------------------------------------------------- WebApp

void WebApp::add_route(http::verb method, std::string path, WebHandler handler) {
    auto& routes = routes_[path];
    for (const auto& route : routes) {
        if (route.method == method) throw ValueError("Route is already registered: " + path);
    }
    routes.push_back(Route{method, std::string(http::to_string(method)), std::move(handler)});
}

void WebApp::on_startup(WebHook hook) { startup_.push_back(std::move(hook)); }

void WebApp::on_cleanup(WebHook hook) { cleanup_.push_back(std::move(hook)); }

awaitable<WebResponse> WebApp::handle(WebRequest& request) const {
    auto found = routes_.find(request.path());
    if (found == routes_.end()) co_return WebResponse::error(404);
    const Route* chosen = nullptr;
    for (const auto& route : found->second) {
        if (route.method == request.method() && request.method() != http::verb::unknown) {
            chosen = &route;
        }
    }
    if (chosen == nullptr && request.method() == http::verb::head) {
        for (const auto& route : found->second) {
            if (route.method == http::verb::get) chosen = &route;
        }
    }
    if (chosen == nullptr) {
        std::string allow;
        for (const auto& route : found->second) {
            if (!allow.empty()) allow += ", ";
            allow += route.method_text;
            if (route.method == http::verb::get) allow += ", HEAD";
        }
        auto response = WebResponse::error(405);
        response.headers.emplace_back("Allow", allow);
        co_return response;
    }

    WebResponse response;
    auto serve = [&]() -> awaitable<void> { response = co_await chosen->handler(request); };
    const std::exception_ptr failure = co_await failure_of(serve);
    if (!failure) co_return response;
    try {
        std::rethrow_exception(failure);
    } catch (const WebError& error) {
        co_return WebResponse::error(error.status(), error.text());
    } catch (const ConnectionError&) {
        // The client left mid-body: nothing went wrong here, and the answer
        // reaches no one (or a peer that half-closed: its body is short).
        if (request.peer_gone()) co_return WebResponse::error(400);
    } catch (...) {
    }
    // The client only sees 500: the reason goes to the journal.
    std::cerr << "error: " << chosen->method_text << " " << request.path() << " failed: " << error_text(failure)
              << std::endl;
    co_return WebResponse::error(500);
}

// ---------------------------------------------------------------- TLS

asio::ssl::context server_tls_context(const std::string& certificate_file,
                                      const std::string& private_key_file) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
        throw RuntimeError("Unable to set the minimum TLS version");
    }
    boost::system::error_code ec;
    context.use_certificate_chain_file(certificate_file, ec);
    if (ec) throw OSError("Unable to load TLS certificate " + certificate_file + ": " + os_error_text(ec));
    context.use_private_key_file(private_key_file, asio::ssl::context::pem, ec);
    if (ec) throw OSError("Unable to load TLS key " + private_key_file + ": " + os_error_text(ec));
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        ERR_clear_error();
        throw ValueError("TLS key does not match the certificate");
    }
    return context;
}

// ---------------------------------------------------------------- server

std::string client_share_key(const asio::ip::address& address) { return unmapped(address).to_string(); }

namespace {

class Connection;

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(Executor ex, const WebApp& web_app, asio::ssl::context& context, WebServerOptions opts)
        : executor(std::move(ex)), app(web_app), tls(context), options(std::move(opts)) {}

    Executor executor;
    const WebApp& app;
    asio::ssl::context& tls;
    WebServerOptions options;

    std::atomic<std::uint16_t> port{0};
    bool running = false;
    bool stopping = false;
    AsyncEvent stop_requested;
    std::vector<tcp::acceptor> acceptors;
    std::vector<Task> accept_tasks;
    std::list<std::shared_ptr<Connection>> connections;
    // Orders connections by the moment they entered what they are doing.
    std::uint64_t phase_sequence = 0;
    // A warned episode: the cap was reached.
    bool at_cap = false;
    // When each address was last warned of holding its share.
    std::map<std::string, std::chrono::steady_clock::time_point> share_warnings;

    awaitable<void> run();
    bool make_room(const std::string& key);
    void warn(const std::string& text);
    void connection_ended(std::list<std::shared_ptr<Connection>>::iterator position);
    void open_acceptors(const std::vector<tcp::endpoint>& endpoints);
    awaitable<std::vector<tcp::endpoint>> listen_endpoints();
    void print_banner();
    awaitable<void> accept_loop(tcp::acceptor& acceptor);
    static awaitable<void> wait_for_signal(std::shared_ptr<Impl> self,
                                           std::shared_ptr<asio::signal_set> signals);
    awaitable<void> shut_down(Duration grace);
    awaitable<void> run_cleanup();
};

namespace {

// A rate policy that limits nothing and notes when the peer last sent a
// byte: one clock read per completed read, what a stalled request is told
// by.
class ReceiveClock {
public:
    std::chrono::steady_clock::time_point last_received() const noexcept { return last_received_; }

    // The rate policy's calls.
    std::size_t available_read_bytes() const noexcept { return UNLIMITED; }
    std::size_t available_write_bytes() const noexcept { return UNLIMITED; }
    void transfer_read_bytes(std::size_t n) noexcept {
        if (n > 0) last_received_ = std::chrono::steady_clock::now();
    }
    void transfer_write_bytes(std::size_t) const noexcept {}
    void on_timer() const noexcept {}

private:
    static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, ReceiveClock>;
using Stream = beast::ssl_stream<TcpStream>;

// How readily a connection gives its place to a new one, most readily first.
enum class Standing { idle, finished, stalled, busy };

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket)
        : server_(std::move(server)), stream_(TcpStream(std::move(socket)), server_->tls) {
        if (auto address = peer_address(lowest().socket(), &remote_port_)) {
            remote_ = unmapped(*address).to_string();
            key_ = client_share_key(*address);
        }
        enter(Phase::handshake);
    }

    Task task;

    // Waiting for a request (handshake, or no byte yet of the next one).
    bool idle() const noexcept {
        return !evicted_ && (phase_ == Phase::handshake || phase_ == Phase::waiting);
    }
    // How readily it gives way, by what it is doing. A waiting connection
    // may yet hold the unread start of a request: see request_arrived.
    Standing standing(std::chrono::steady_clock::time_point now, Duration stall_time) const {
        switch (phase_) {
            case Phase::handshake:
            case Phase::waiting:
                return Standing::idle;
            case Phase::finishing:
                return Standing::finished;
            case Phase::headers:
            case Phase::body: {
                const auto quiet_since =
                    std::max(beast::get_lowest_layer(stream_).rate_policy().last_received(), entered_at_);
                return now - quiet_since >= stall_time ? Standing::stalled : Standing::busy;
            }
            case Phase::serving:
                break;
        }
        return Standing::busy;
    }
    // Orders connections of one standing: the earlier, the longer it has
    // been idle, finishing or waiting.
    std::uint64_t since() const noexcept { return since_; }
    const std::string& remote() const noexcept { return remote_; }
    const std::string& key() const noexcept { return key_; }
    bool evicted() const noexcept { return evicted_; }

    // Bytes of a next request have reached us, not yet read: that request
    // has begun. Asks the socket, so only of a connection about to give way.
    bool request_arrived() {
        if (phase_ != Phase::waiting) return false;
        if (buffer_.size() > 0) return true;
        SSL* ssl = stream_.native_handle();
        if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
        boost::system::error_code ec;
        return lowest().socket().available(ec) > 0;
    }

    // Gives this connection's place to a new one. A handshake or a
    // finishing connection is closed at once. A wait for a request, its
    // headers or its body is stopped instead: bytes that arrived before the
    // stop are still served (that request had begun), and a stalled request
    // is answered 408.
    void evict() {
        evicted_ = true;
        if (phase_ == Phase::handshake || phase_ == Phase::finishing) {
            lowest().close();
            return;
        }
        boost::system::error_code ec;
        lowest().socket().cancel(ec);
    }

    // Ends a wait for the next request (stop of the server).
    void interrupt() {
        boost::system::error_code ec;
        lowest().socket().cancel(ec);
    }

    // Ends everything at once (grace period over).
    void abort() { lowest().close(); }

    awaitable<void> run() {
        auto self = shared_from_this();
        std::exception_ptr failure;
        try {
            co_await serve();
        } catch (...) {
            failure = std::current_exception();
        }
        lowest().close();
        if (failure) std::rethrow_exception(failure);
    }

private:
    enum class Body { none, unread, read, broken };
    enum class Phase {
        handshake,  // TLS handshake
        waiting,    // for the first byte of a request
        headers,    // a request has begun: its headers are arriving
        serving,    // the handler runs, or its answer is written
        body,       // the handler waits for the body
        finishing,  // the answer is out: skipping an unread body, closing
    };

    TcpStream& lowest() { return beast::get_lowest_layer(stream_); }

    void enter(Phase phase) {
        phase_ = phase;
        since_ = ++server_->phase_sequence;
        entered_at_ = std::chrono::steady_clock::now();
    }

    awaitable<void> serve() {
        const auto& options = server_->options;
        // The handshake and the first request's headers share one deadline.
        lowest().expires_after(options.header_timeout);
        auto [handshake_ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                                               asio::as_tuple(asio::use_awaitable));
        if (handshake_ec || evicted_) co_return;

        for (bool first = true;; first = false) {
            enter(Phase::waiting);
            if (server_->stopping) break;
            if (!first) lowest().expires_after(options.keep_alive_timeout);
            if (buffer_.size() == 0) {
                // Idle until the next request begins.
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(FIRST_READ_BYTES),
                                                                asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                buffer_.commit(n);
                // A read that an eviction meant to stop but that had already
                // brought bytes: that request had begun, and is served.
                evicted_ = false;
            }
            // A request has begun: it is not idle any more.
            enter(Phase::headers);
            if (!first) lowest().expires_after(options.header_timeout);
            header_.emplace();
            header_->body_limit(boost::none);
            header_->header_limit(HEADER_LIMIT_BYTES);
            auto [read_ec, read_bytes] = co_await http::async_read_header(
                stream_, buffer_, *header_, asio::as_tuple(asio::use_awaitable));
            (void)read_bytes;
            if (!read_ec) evicted_ = false;  // complete before the eviction could stop it
            enter(Phase::serving);
            if (read_ec) {
                if (malformed_message(read_ec)) {
                    co_await refuse_request(400, 11);
                } else if (evicted_) {
                    co_await refuse_request(408, 11);
                }
                co_return;
            }
            lowest().expires_never();

            const auto& message = header_->get();
            if (const unsigned status = framing_status(message); status != 0) {
                co_await refuse_request(status, message.version());
                co_return;
            }
            body_state_ = Body::none;
            if (!header_->is_done()) body_state_ = Body::unread;
            const bool expects_continue =
                iequals(message[http::field::expect], "100-continue");

            WebRequest request(message.method(), std::string(message.method_string()),
                               std::string(message.target()), http::fields(message.base()),
                               remote_, remote_port_,
                               [this, expects_continue]() { return read_body(expects_continue); });
            const unsigned version = message.version();
            const bool head = message.method() == http::verb::head;
            bool keep_alive = message.keep_alive();

            auto response = co_await server_->app.handle(request);

            if (body_state_ == Body::broken) keep_alive = false;
            if (body_state_ == Body::unread && expects_continue) {
                // The peer waits for our go-ahead; it never comes.
                keep_alive = false;
            }
            if (server_->stopping) keep_alive = false;
            // A body too large to skip stays unread: the answer says so.
            if (body_state_ == Body::unread) {
                const auto length = header_->content_length();
                if (length && *length > DRAIN_LIMIT_BYTES) keep_alive = false;
            }

            lowest().expires_after(answer_time_limit());
            bool written = co_await write_response(std::move(response), version, keep_alive, head);
            if (!written) co_return;

            if (body_state_ == Body::unread && keep_alive && !co_await drain_body()) keep_alive = false;
            if (!keep_alive) {
                co_await close_gracefully();
                co_return;
            }
        }
        co_await close_gracefully();
    }

    // An evicted connection has a short while for its last answer.
    Duration answer_time_limit() const {
        return evicted_ ? EVICTED_ANSWER_TIME_LIMIT : server_->options.keep_alive_timeout;
    }

    awaitable<std::string> read_body(bool expects_continue) {
        if (body_state_ == Body::none) co_return std::string();
        if (body_state_ != Body::unread) throw RuntimeError("Request body was already consumed");
        auto length = header_->content_length();
        if (length && *length >= MAX_REQUEST_BODY_BYTES) {
            body_state_ = Body::broken;
            throw WebError(413);
        }
        body_state_ = Body::broken;  // until the read has finished
        // One deadline for the go-ahead and the whole body: a peer that stops
        // sending holds neither the handler nor the connection for longer.
        lowest().expires_after(server_->options.body_timeout);
        boost::system::error_code ec;
        if (expects_continue) {
            // Not to be cut off by an eviction: a TLS record cut short
            // breaks the stream, and the 408 would reach no one.
            http::response<http::empty_body> proceed{http::status::continue_, header_->get().version()};
            std::tie(ec, std::ignore) =
                co_await http::async_write(stream_, proceed, asio::as_tuple(asio::use_awaitable));
        }
        enter(Phase::body);
        http::request_parser<http::string_body> parser(std::move(*header_));
        if (!ec) {
            parser.body_limit(MAX_REQUEST_BODY_BYTES - 1);
            std::tie(ec, std::ignore) =
                co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        }
        if (!ec) evicted_ = false;  // complete before the eviction could stop it
        enter(Phase::serving);
        lowest().expires_never();
        if (ec == http::error::body_limit || ec == http::error::buffer_overflow) throw WebError(413);
        if (ec == beast::error::timeout) throw WebError(408);
        if (malformed_message(ec)) throw WebError(400);
        // Stalled, it gave its place to a new connection.
        if (ec && evicted_) throw WebError(408);
        if (ec) throw ConnectionError("Connection lost while reading the request body");
        body_state_ = Body::read;
        co_return std::move(parser.get().body());
    }

    // Answers a request that cannot be served at all, then closes.
    awaitable<void> refuse_request(unsigned status, unsigned version) {
        lowest().expires_after(answer_time_limit());
        const bool written = co_await write_response(WebResponse::error(status), version, false, false);
        if (!written) co_return;
        co_await close_gracefully();
    }

    // Skips the body a handler did not read; false when the connection
    // cannot be reused.
    awaitable<bool> drain_body() {
        enter(Phase::finishing);
        http::request_parser<http::buffer_body> parser(std::move(*header_));
        parser.body_limit(boost::none);
        body_state_ = Body::broken;
        lowest().expires_after(DRAIN_TIME_LIMIT);
        std::array<char, 16384> scratch{};
        std::uint64_t total = 0;
        while (!parser.is_done()) {
            parser.get().body().data = scratch.data();
            parser.get().body().size = scratch.size();
            auto [ec, n] = co_await http::async_read(stream_, buffer_, parser,
                                                     asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return false;
            total += scratch.size() - parser.get().body().size;
            if (total > DRAIN_LIMIT_BYTES) co_return false;
        }
        body_state_ = Body::read;
        co_return true;
    }

    // Ends the connection after its last answer: close_notify and FIN first,
    // so the peer sees the end at once, then what it still sends (the rest
    // of a body) is discarded for a while, so that the close does not meet
    // it with a reset that would lose the answer.
    awaitable<void> close_gracefully() {
        enter(Phase::finishing);
        if (!lowest().socket().is_open()) co_return;
        // Our close_notify only: a peer still sending its body answers none
        // before it has finished.
        SSL* ssl = stream_.native_handle();
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        lowest().expires_after(TLS_CLOSE_TIME_LIMIT);
        auto [shutdown_ec] = co_await stream_.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)shutdown_ec;
        boost::system::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        // A stalled peer that gave its place sends nothing more worth waiting for.
        if (ec || evicted_) co_return;

        const auto until = std::chrono::steady_clock::now() + LINGER_TIME_LIMIT;
        std::array<char, 16384> scratch{};
        std::uint64_t total = buffer_.size();
        while (total < LINGER_LIMIT_BYTES) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) break;
            // A peer that has gone quiet is done sending.
            lowest().expires_after(std::min<Duration>(LINGER_QUIET_LIMIT, until - now));
            auto [read_ec, n] = co_await lowest().async_read_some(asio::buffer(scratch),
                                                                  asio::as_tuple(asio::use_awaitable));
            if (read_ec) break;
            total += n;
        }
    }

    awaitable<bool> write_response(WebResponse response, unsigned version, bool keep_alive,
                                   bool head) {
        bool valid = true;
        for (const auto& [name, value] : response.headers) {
            if (!valid_header_name(name) || !valid_header_text(value)) valid = false;
        }
        if (!valid_header_text(response.content_type) || response.status < 100 ||
            response.status > 999) {
            valid = false;
        }
        if (!valid) response = WebResponse::error(500);

        http::response<http::string_body> message;
        message.version(version == 10 ? 10 : 11);
        message.result(response.status);
        for (const auto& [name, value] : response.headers) {
            message.insert(beast::string_view(name.data(), name.size()),
                           beast::string_view(value.data(), value.size()));
        }
        if (!response.content_type.empty()) {
            message.set(http::field::content_type, response.content_type);
        }
        message.body() = std::move(response.body);
        message.prepare_payload();
        message.keep_alive(keep_alive);

        boost::system::error_code ec;
        if (head) {
            http::response<http::empty_body> header_only(std::move(message.base()));
            std::tie(ec, std::ignore) = co_await http::async_write(
                stream_, header_only, asio::as_tuple(asio::use_awaitable));
        } else {
            std::tie(ec, std::ignore) = co_await http::async_write(
                stream_, message, asio::as_tuple(asio::use_awaitable));
        }
        co_return !ec;
    }

    std::shared_ptr<HttpServer::Impl> server_;
    Stream stream_;
    beast::flat_buffer buffer_{READ_BUFFER_BYTES};
    std::string remote_;
    std::uint16_t remote_port_ = 0;
    std::string key_;
    Phase phase_ = Phase::handshake;
    std::uint64_t since_ = 0;
    std::chrono::steady_clock::time_point entered_at_;
    bool evicted_ = false;
    std::optional<http::request_parser<http::empty_body>> header_;
    Body body_state_ = Body::none;
};

}  // namespace

awaitable<std::vector<tcp::endpoint>> HttpServer::Impl::listen_endpoints() {
    std::string host = options.host.empty() ? "0.0.0.0" : options.host;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, options.port)};
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(
        host, std::to_string(options.port),
        tcp::resolver::passive | tcp::resolver::numeric_service,
        asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) {
        throw OSError("Unable to resolve listen host " + host + ": " + resolve_ec.message(),
                      resolve_ec.value());
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        auto endpoint = entry.endpoint();
        if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) {
            endpoints.push_back(endpoint);
        }
    }
    if (endpoints.empty()) throw OSError("Unable to resolve listen host " + host);
    co_return endpoints;
}

void HttpServer::Impl::open_acceptors(const std::vector<tcp::endpoint>& endpoints) {
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        auto fail = [&](const char* step) {
            std::ostringstream where;
            where << "Unable to " << step << " on " << endpoint;
            throw_os_error(where.str(), ec.value());
        };
        acceptor.open(endpoint.protocol(), ec);
        if (ec) fail("open a socket");
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        acceptor.bind(endpoint, ec);
        if (ec) fail("bind");
        acceptor.listen(options.backlog, ec);
        if (ec) fail("listen");
        if (acceptors.empty()) port.store(acceptor.local_endpoint().port());
        acceptors.push_back(std::move(acceptor));
    }
}

void HttpServer::Impl::print_banner() {
    if (!options.print_banner) return;
    std::ostream& out = options.banner != nullptr ? *options.banner : std::cout;
    std::string host = options.host.empty() ? "0.0.0.0" : options.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    out << "======== Running on https://" << host << ":" << port.load() << " ========\n"
        << "(Press CTRL+C to quit)\n";
    out.flush();
}

awaitable<void> HttpServer::Impl::accept_loop(tcp::acceptor& acceptor) {
    auto self = shared_from_this();
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (stopping || !acceptor.is_open()) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors and the like: wait a moment and go on.
            co_await sleep_for(100ms);
            continue;
        }
        const auto address = peer_address(socket);
        if (!make_room(address ? client_share_key(*address) : std::string())) {
            boost::system::error_code close_ec;
            socket.close(close_ec);
            continue;
        }
        // Answers are small and written in pieces; none may wait for an ACK.
        boost::system::error_code option_ec;
        socket.set_option(tcp::no_delay(true), option_ec);
        auto connection = std::make_shared<Connection>(self, std::move(socket));
        connections.push_back(connection);
        auto position = std::prev(connections.end());
        connection->task = Task::spawn(executor, connection->run());
        connection->task.on_done([self, position](const Task&) { self->connection_ended(position); });
    }
}

// Whether a new connection from the address with share key `key` may be
// served. Over its address's share it takes the place of one of that
// address's connections; at the cap, of one of an address holding at least
// two more than the newcomer's, the address holding most first: a client
// that floods gives way to others but cannot take its places back. The one
// that gives way: the idle one that has waited longest, else the one
// finishing longest, else the request stalled longest. False when there is
// no such connection.
bool HttpServer::Impl::make_room(const std::string& key) {
    std::size_t open = 0;
    std::size_t from_address = 0;
    for (const auto& connection : connections) {
        if (connection->evicted()) continue;
        ++open;
        if (connection->key() == key) ++from_address;
    }
    const bool crowded = from_address >= options.max_connections_per_address;
    if (!crowded && open < options.max_connections) return true;

    const auto now = std::chrono::steady_clock::now();
    if (crowded) {
        // At most one warning a while for an address that churns at its share.
        std::erase_if(share_warnings,
                      [&](const auto& entry) { return now - entry.second >= options.share_warning_interval; });
        if (share_warnings.emplace(key, now).second) {
            warn(key + " has " + std::to_string(options.max_connections_per_address) +
                 " connections open to the local HTTPS server, the limit for one address; each new one "
                 "replaces its longest idle one, else one finished or stalled, or is closed while there is none");
        }
    } else if (!at_cap) {
        at_cap = true;
        warn("the local HTTPS server has " + std::to_string(options.max_connections) +
             " connections open, its limit; each new one replaces the longest idle one, else one finished or "
             "stalled, of the address holding most, if that is at least two more than the newcomer's, or is "
             "closed while there is none");
    }

    // Connections held by each address, where the cap decides.
    std::map<std::string_view, std::size_t> held;
    if (!crowded) {
        for (const auto& connection : connections) {
            if (!connection->evicted()) ++held[connection->key()];
        }
    }
    // Where a connection's address stands in giving way, the lower the
    // sooner; nullopt: it does not.
    const auto address_order = [&](const Connection& connection) -> std::optional<std::size_t> {
        if (crowded) return connection.key() == key ? std::optional<std::size_t>(0) : std::nullopt;
        const std::size_t count = held[connection.key()];
        if (count < from_address + 2) return std::nullopt;
        return std::numeric_limits<std::size_t>::max() - count;  // the address holding most first
    };

    // The connection that gives way: of the address holding most, the
    // lowest standing, then the earliest.
    Connection* making_way = nullptr;
    std::tuple<std::size_t, Standing, std::uint64_t> making_way_rank{};
    for (const auto& connection : connections) {
        if (connection->evicted()) continue;
        const auto order = address_order(*connection);
        if (!order) continue;
        const auto standing = connection->standing(now, options.stall_time);
        if (standing == Standing::busy) continue;
        const auto rank = std::tuple(*order, standing, connection->since());
        if (making_way != nullptr && !(rank < making_way_rank)) continue;
        if (connection->request_arrived()) continue;
        making_way = connection.get();
        making_way_rank = rank;
    }
    if (making_way == nullptr) return false;
    making_way->evict();
    return true;
}

void HttpServer::Impl::warn(const std::string& text) {
    std::ostream& out = options.log != nullptr ? *options.log : std::cerr;
    out << "warning: " << text << "\n";
    out.flush();
}

void HttpServer::Impl::connection_ended(std::list<std::shared_ptr<Connection>>::iterator position) {
    connections.erase(position);
    // One warning per episode: it ends once a quarter of the limit (at
    // least one connection) is free again.
    if (at_cap && connections.size() + std::max<std::size_t>(options.max_connections / 4, 1) <=
                      options.max_connections) {
        at_cap = false;
    }
}

awaitable<void> HttpServer::Impl::wait_for_signal(std::shared_ptr<Impl> self,
                                                   std::shared_ptr<asio::signal_set> signals) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // A closed terminal or session sends SIGHUP; the service manager counts
    // that death as clean, so it is a stop like SIGTERM, and said.
    if (number == SIGHUP) self->warn("SIGHUP received: stopping as for SIGTERM");
    self->stop_requested.set();
}

awaitable<void> HttpServer::Impl::shut_down(Duration grace) {
    stopping = true;
    for (auto& acceptor : acceptors) {
        boost::system::error_code ec;
        acceptor.close(ec);
    }
    co_await join_all(accept_tasks);

    std::vector<std::shared_ptr<Connection>> open(connections.begin(), connections.end());
    std::vector<Task> tasks;
    for (const auto& connection : open) {
        if (connection->idle()) connection->interrupt();
        tasks.push_back(connection->task);
    }
    try {
        co_await with_timeout(grace, join_all(tasks));
    } catch (const TimeoutError&) {
        // Grace period over: what still runs is cut off below.
    }
    for (const auto& connection : open) {
        if (!connection->task.done()) {
            connection->task.cancel();
            connection->abort();
        }
    }
    co_await join_all(tasks);
}

awaitable<void> HttpServer::Impl::run_cleanup() {
    for (const auto& hook : app.cleanup_hooks()) co_await hook();
}

awaitable<void> HttpServer::Impl::run() {
    if (running) throw RuntimeError("Server is already running");
    running = true;
    auto self = shared_from_this();

    // Signals are caught from the start: one that arrives during the
    // start-up hooks stops the server right after it has begun to listen.
    std::shared_ptr<asio::signal_set> signals;
    Task signal_task;
    if (options.handle_signals) {
        signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM, SIGHUP);
        signal_task = Task::spawn(executor, wait_for_signal(self, signals));
    }
    auto release_signals = [&signals] {
        if (!signals) return;
        boost::system::error_code ec;
        signals->cancel(ec);
        signals->clear(ec);
    };

    std::exception_ptr startup_error;
    try {
        for (const auto& hook : app.startup_hooks()) co_await hook();
    } catch (...) {
        startup_error = std::current_exception();
    }
    if (startup_error) {
        release_signals();
        std::rethrow_exception(startup_error);
    }

    std::exception_ptr listen_error;
    try {
        auto endpoints = co_await listen_endpoints();
        open_acceptors(endpoints);
    } catch (...) {
        listen_error = std::current_exception();
    }
    if (listen_error) {
        release_signals();
        if (is_cancellation(listen_error)) std::rethrow_exception(listen_error);
        acceptors.clear();
        co_await run_cleanup();
        std::rethrow_exception(listen_error);
    }

    print_banner();
    for (auto& acceptor : acceptors) {
        accept_tasks.push_back(Task::spawn(executor, accept_loop(acceptor)));
    }

    std::exception_ptr cancelled;
    try {
        co_await stop_requested.wait();
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();

    co_await shut_down(cancelled ? Duration::zero() : options.shutdown_timeout);
    release_signals();
    co_await signal_task.join();
    co_await run_cleanup();
    if (cancelled) std::rethrow_exception(cancelled);
}

HttpServer::HttpServer(Executor executor, const WebApp& app, asio::ssl::context& tls,
                       WebServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), app, tls, std::move(options))) {}

HttpServer::~HttpServer() = default;

awaitable<void> HttpServer::run() {
    auto impl = impl_;
    co_await impl->run();
}

void HttpServer::stop() {
    auto impl = impl_;
    asio::post(impl->executor, [impl] { impl->stop_requested.set(); });
}

std::uint16_t HttpServer::port() const noexcept { return impl_->port.load(); }

void run_app(asio::io_context& io, const WebApp& app, asio::ssl::context& tls,
             WebServerOptions options) {
    HttpServer server(io.get_executor(), app, tls, std::move(options));
    std::exception_ptr failure;
    asio::co_spawn(io, server.run(), [&](std::exception_ptr error) {
        failure = error;
        // Whatever the hooks left behind does not keep the process alive.
        io.stop();
    });
    try {
        io.run();
    } catch (...) {
        // A failure that escaped a handler: no worker may still use what
        // the caller is about to destroy.
        wait_for_offloads();
        throw;
    }
    wait_for_offloads();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvel::platform
