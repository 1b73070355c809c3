#include "platform/websocket_client.hpp"

#include "platform/net_detail.hpp"
#include "platform/version.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>

namespace quorvel::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::SteadyClock;
using detail::TimePoint;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For operations that the awaiting coroutine's cancellation must not reach.
auto unbound_tuple() { return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple); }
// A rare large message does not make every later read reserve its size.
constexpr std::size_t RECEIVE_RESERVE_MAX = 65536;
// The most a received message's text grows by in one read.
constexpr std::size_t RECEIVE_PIECE_BYTES = 65536;

bool contains_token(std::string_view header, std::string_view token) {
    std::string lower(header);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(token) != std::string::npos;
}

std::chrono::steady_clock::duration until(TimePoint deadline) {
    if (deadline == TimePoint::max()) return websocket::stream_base::none();
    auto left = deadline - SteadyClock::now();
    return left.count() > 0 ? left : std::chrono::steady_clock::duration(1);
}
}  // namespace

// ------------------------------------------------------------ the write latch

namespace detail {

// What the write latch below has seen of the transport's writes.
struct WriteLatchState {
    bool armed = false;
    boost::system::error_code error;  // the first failed write
};

// A write's completion that notes a failure of the transport and reports
// its bytes as written. A write aborted here (cancelled, or its socket shut
// by us) is no news from the peer: it is reported as it is, so that the
// operation it belongs to ends. It holds the state, since a transport
// destroyed under a pending write completes that write later.
template <class Handler>
struct LatchedWrite {
    using wrapped_handler = Handler;
    Handler handler;
    std::shared_ptr<WriteLatchState> state;
    std::size_t size;

    void operator()(boost::system::error_code ec, std::size_t written) {
        if (ec && ec != asio::error::operation_aborted) {
            if (!state->error) state->error = ec;
            ec = {};
            written = size;
        }
        std::move(handler)(ec, written);
    }
};

template <class Wrapper>
    requires requires { typename Wrapper::wrapped_handler; }
bool asio_handler_is_continuation(Wrapper* wrapper) {
    return boost_asio_handler_cont_helpers::is_continuation(wrapper->handler);
}

// Between the WebSocket stream and its transport. Once the socket is open, a
// failed write is noted here instead of reported: Beast takes the first
// error it sees as the end of the stream and reads nothing more, while what
// the peer sent before the transport broke (its close frame above all) may
// still wait in our buffers or the kernel's. Every later write completes at
// once without touching the transport; the writer learns of the failure
// from write_error().
template <class Next>
class WriteLatch {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit WriteLatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // From now on a failed write is noted, not reported.
    void arm() noexcept { state_->armed = true; }
    bool write_failed() const noexcept { return state_->error.failed(); }
    const boost::system::error_code& write_error() const noexcept { return state_->error; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& data) {
                using Handler = std::decay_t<decltype(handler)>;
                if (!state_->armed) {
                    next_.async_write_some(data, std::move(handler));
                } else if (state_->error) {
                    asio::post(next_.get_executor(),
                               asio::append(std::move(handler), boost::system::error_code(), asio::buffer_size(data)));
                } else {
                    next_.async_write_some(data, LatchedWrite<Handler>{std::move(handler), state_, asio::buffer_size(data)});
                }
            },
            token, buffers);
    }

private:
    Next next_;
    std::shared_ptr<WriteLatchState> state_ = std::make_shared<WriteLatchState>();
};

// A teardown's completion that reports success whatever the transport's
// shut-down gave: the close frames exchanged before it say how the
// connection ended, and Beast would otherwise report the teardown's error
// in place of its own close (1009, 1002, 1007).
template <class Handler>
struct QuietTeardown {
    using wrapped_handler = Handler;
    Handler handler;

    void operator()(boost::system::error_code) { std::move(handler)(boost::system::error_code()); }
};

// The closing handshake's teardown: nothing more goes out on a transport
// whose write failed, so that transport is left for the caller to shut.
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteLatch<Next>& stream, Handler&& handler) {
    if (stream.write_failed()) {
        asio::post(stream.get_executor(), asio::append(std::forward<Handler>(handler), boost::system::error_code()));
        return;
    }
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), QuietTeardown<std::decay_t<Handler>>{std::forward<Handler>(handler)});
}

template <class Next>
void teardown(beast::role_type role, WriteLatch<Next>& stream, boost::system::error_code& ec) {
    if (stream.write_failed()) {
        ec = {};
        return;
    }
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace detail
}  // namespace quorvel::platform

// The latched write and the quiet teardown keep the executor, allocator and
// cancellation slot of the operation they complete.
template <template <class, class> class Associator, class Wrapper, class DefaultCandidate>
    requires requires { typename Wrapper::wrapped_handler; }
struct boost::asio::associator<Associator, Wrapper, DefaultCandidate>
    : Associator<typename Wrapper::wrapped_handler, DefaultCandidate> {
    using Handler = typename Wrapper::wrapped_handler;
    static typename Associator<Handler, DefaultCandidate>::type get(const Wrapper& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const Wrapper& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

namespace quorvel::platform {

namespace detail {

// State shared by both stream kinds; the stream itself lives in the
// template below.
struct WebSocketImpl : Closable, std::enable_shared_from_this<WebSocketImpl> {
    WebSocketImpl(const std::shared_ptr<SessionState>& session, WebSocketOptions opts)
        : Closable(session),
          options(std::move(opts)),
          heartbeat_timer(session->executor) {}
    ~WebSocketImpl() override = default;

    virtual asio::awaitable<WsMessage> receive() = 0;
    virtual asio::awaitable<void> send_text(std::string_view text) = 0;
    virtual asio::awaitable<void> close(std::uint16_t code, std::string_view reason) = 0;
    virtual void shut_transport() noexcept = 0;
    virtual void send_ping() = 0;

    void force_close() noexcept override { abort(); }

    void abort() noexcept {
        finished = true;
        heartbeat_timer.cancel();
        shut_transport();
    }

    // As abort(), for a close of ours that cannot be sent: its code is how
    // the connection ended, unless the peer's frame or a failure of ours
    // already said.
    void abort(std::uint16_t code) noexcept {
        if (!finished && !close_code) close_code = code;
        abort();
    }

    void schedule_heartbeat() {
        if (options.heartbeat.count() <= 0 || finished) return;
        heartbeat_timer.expires_after(options.heartbeat);
        std::weak_ptr<WebSocketImpl> weak = shared_from_this();
        heartbeat_timer.async_wait([weak](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->finished) return;
            self->beat();
        });
    }

    void beat() {
        if (awaiting_pong) {
            // The last ping went unanswered for a whole beat.
            heartbeat_failed = true;
            if (!close_code) close_code = WS_CLOSE_ABNORMAL;
            abort();
            return;
        }
        if (!ping_in_flight) {
            awaiting_pong = true;
            ping_in_flight = true;
            send_ping();
        }
        schedule_heartbeat();
    }

    WebSocketOptions options;
    asio::steady_timer heartbeat_timer;
    bool finished = false;         // no more messages will come
    bool close_sent = false;       // our close frame went (or is going) out
    bool peer_closed_first = false;
    bool awaiting_pong = false;
    bool ping_in_flight = false;
    bool heartbeat_failed = false;
    bool reading = false;
    bool deflate_active = false;
    bool peer_close_read = false;  // the peer's close frame has arrived
    // The code of our close after a failed write, which a receive that
    // finds no close frame of the peer reports.
    std::optional<std::uint16_t> failed_close_code;
    std::optional<std::uint16_t> close_code;
    std::string close_reason;
    std::string protocol;
};

namespace {

template <class Stream>
struct WebSocketStreamImpl final : WebSocketImpl {
    template <class... Args>
    WebSocketStreamImpl(const std::shared_ptr<SessionState>& session, WebSocketOptions opts, Args&&... args)
        : WebSocketImpl(session, std::move(opts)), ws(std::forward<Args>(args)...) {}

    ~WebSocketStreamImpl() override { shut_transport(); }

    beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws); }
    Stream& transport() { return ws.next_layer().next_layer(); }
    bool write_failed() const noexcept { return ws.next_layer().write_failed(); }

    void shut_transport() noexcept override {
        boost::system::error_code ec;
        auto& socket = tcp().socket();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            socket.close(ec);
        }
    }

    void send_ping() override {
        ws.async_ping({}, [self = shared_from_this()](boost::system::error_code) { self->ping_in_flight = false; });
    }

    // Reads the close frame the peer sent, when there was one.
    void take_peer_reason() {
        const auto& reason = ws.reason();
        if (reason.code != websocket::close_code::none) {
            close_code = static_cast<std::uint16_t>(reason.code);
        } else if (!close_code) {
            close_code = 1005;  // a close frame without a status code
        }
        close_reason = std::string(reason.reason.data(), reason.reason.size());
    }

    // A close frame read from the peer is its own, not the echo of ours,
    // when we had not sent ours or ours never reached it.
    bool peer_frame_is_its_own() const noexcept { return !close_sent || write_failed(); }

    // Reads one message into text, a piece at a time, so that text never
    // grows past the message limit, whatever length a frame declares.
    // Beast refuses an uncompressed frame longer than the limit and an
    // inflated message that grows past it, sending its own 1009. A
    // compressed frame declaring more than the limit is refused here, once
    // Beast has its header, as buffer_overflow: our 1009 is still to send.
    // The read's operations are kept from the caller's cancellation (see
    // receive).
    asio::awaitable<boost::system::error_code> read_message(std::string& text) {
        const std::size_t limit = options.max_message_bytes;
        do {
            // The payload still to come of the frame under way (1 between frames).
            if (ws.read_size_hint(1) > limit) co_return websocket::error::buffer_overflow;
            // Sized as Beast's own read sizes it (a frame's first bytes, then
            // what remains of it), at most one byte over what the message may
            // still hold: a message of exactly the limit ends with a pass
            // that reads nothing.
            const std::size_t piece = std::min({limit - text.size() + 1, RECEIVE_PIECE_BYTES, ws.read_size_hint()});
            const std::size_t start = text.size();
            text.resize(start + piece);
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(text.data() + start, piece), unbound_tuple());
            text.resize(start + n);
            if (ec) co_return ec;
        } while (!ws.is_message_done());
        co_return boost::system::error_code();
    }

    // Our 1009 for a frame read_message refused: the closing handshake,
    // which discards the rest of that frame, within close_timeout.
    asio::awaitable<void> close_oversized() {
        close_sent = true;
        close_code = WS_CLOSE_TOO_BIG;
        heartbeat_timer.cancel();
        co_await ws.async_close(websocket::close_reason(websocket::close_code::too_big), unbound_tuple());
    }

    asio::awaitable<WsMessage> receive() override {
        auto keep = shared_from_this();
        if (finished) co_return WsMessage{WsMessageType::closed, {}};
        if (reading) throw RuntimeError("Another receive is in progress");
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (cancelled(state)) {
            abort();
            throw_cancelled_error();
        }
        // Beast writes pongs and close frames inside its read, and a
        // cancellation is signalled once: handed to Beast it could be spent
        // on one of those writes, or fall between two socket operations,
        // and the read would go on. The read's operations never see it;
        // it shuts the transport instead, which ends the read wherever it is.
        asio::cancellation_slot slot = state.slot();
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) self->shut_transport();
            });
        }
        reading = true;
        // Read straight into the message's text, sized like the message
        // before, so that a stream of similar messages neither regrows a
        // buffer nor copies it once more.
        std::string text;
        text.reserve(std::min({expected_size, options.max_message_bytes, RECEIVE_RESERVE_MAX}));
        boost::system::error_code ec;
        std::exception_ptr failure;
        try {
            ec = co_await read_message(text);
            if (ec == websocket::error::buffer_overflow) {
                co_await close_oversized();
                ec = websocket::error::message_too_big;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (slot.is_connected()) slot.clear();
        reading = false;
        if (!ec && !failure) {
            awaiting_pong = false;  // any traffic shows the peer is alive
            expected_size = text.size() + text.size() / 8;
            co_return WsMessage{ws.got_text() ? WsMessageType::text : WsMessageType::binary, std::move(text)};
        }
        if (failure || cancelled(co_await asio::this_coro::cancellation_state)) {
            abort();
            if (failure) std::rethrow_exception(failure);
            throw_cancelled_error();
        }
        finished = true;
        heartbeat_timer.cancel();
        // Once the peer's close frame is in, its code stands, even when the
        // teardown after it fails (a peer that resets at once) or a close of
        // ours read it while this read waited.
        if (ec == websocket::error::closed || peer_close_read || ws.reason().code != websocket::close_code::none) {
            if (peer_frame_is_its_own()) peer_closed_first = true;
            take_peer_reason();
            shut_transport();
            co_return WsMessage{WsMessageType::closed, {}};
        }
        if (heartbeat_failed) {
            close_code = WS_CLOSE_ABNORMAL;
            co_return WsMessage{WsMessageType::error, "WebSocket heartbeat timed out"};
        }
        if (ec == websocket::error::message_too_big) {
            // Our close frame with 1009 went out, the stream's or ours.
            close_code = WS_CLOSE_TOO_BIG;
            close_sent = true;
            shut_transport();
            co_return WsMessage{WsMessageType::error, "WebSocket message exceeds the size limit"};
        }
        if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
            // A protocol violation of the peer; the stream closes with 1002/1007.
            if (!close_code) close_code = ec == websocket::error::bad_frame_payload ? 1007 : 1002;
            close_sent = true;
            shut_transport();
            co_return WsMessage{WsMessageType::error, "WebSocket protocol error: " + ec.message()};
        }
        // The transport ended without a close frame (or we shut it).
        if (!close_code) close_code = failed_close_code;
        shut_transport();
        co_return WsMessage{WsMessageType::closed, {}};
    }

    asio::awaitable<void> send_text(std::string_view text) override {
        auto keep = shared_from_this();
        if (finished || close_sent) throw ConnectionError("WebSocket is closed");
        if (write_failed()) throw ConnectionError("WebSocket write failed: " + ws.next_layer().write_error().message());
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
        if (!ec && write_failed()) ec = ws.next_layer().write_error();
        if (ec) {
            if (cancelled(co_await asio::this_coro::cancellation_state)) {
                abort();
                throw_cancelled_error();
            }
            throw ConnectionError("WebSocket write failed: " + ec.message());
        }
    }

    asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
        auto keep = shared_from_this();
        if (finished) {
            shut_transport();
            co_return;
        }
        // Someone else's close is under way; nothing more to send.
        if (close_sent) co_return;
        close_sent = true;
        heartbeat_timer.cancel();
        if (write_failed()) {
            // Our close frame cannot reach the peer. What the peer sent
            // before the transport broke is still to be read, and a close
            // frame there is the peer's own: its code, not ours, says how
            // the connection ended. The closing handshake below reads for
            // it, taking the reading over from a receive in progress, which
            // then reports the same end.
            failed_close_code = code;
        }
        websocket::close_reason frame(static_cast<websocket::close_code>(code),
                                      std::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123)));
        // The close handshake waits at most close_timeout for the peer (set
        // at the upgrade). Its error tells nothing more: the close frame
        // read, or none, does.
        co_await ws.async_close(frame, use_tuple);
        const bool was_cancelled = cancelled(co_await asio::this_coro::cancellation_state);
        if (!finished) {
            finished = true;
            // The peer's frame stands once read, even when the teardown
            // after it failed.
            const auto& got = ws.reason();
            if (got.code != websocket::close_code::none) {
                close_code = static_cast<std::uint16_t>(got.code);
                close_reason = std::string(got.reason.data(), got.reason.size());
                if (peer_frame_is_its_own()) peer_closed_first = true;
            } else if (!close_code) {
                close_code = code;
            }
        }
        shut_transport();
        if (was_cancelled) throw_cancelled_error();
    }

    websocket::stream<WriteLatch<Stream>> ws;
    // What the next message's text reserves: a little over the last one.
    std::size_t expected_size = 0;
};

template <class Impl>
asio::awaitable<void> upgrade(HttpSession& session, Impl& impl, const Target& target, TimePoint deadline,
                              const boost::urls::url& url) {
    auto& ws = impl.ws;
    const auto& options = impl.options;
    ws.set_option(websocket::stream_base::decorator([&options](websocket::request_type& req) {
        req.set(http::field::user_agent, "quorvel-agent/" + std::string(AGENT_VERSION));
        for (const auto& [name, value] : options.headers) req.insert(name, value);
        if (!options.protocols.empty()) {
            std::string offered;
            for (const auto& protocol : options.protocols) {
                if (!offered.empty()) offered += ", ";
                offered += protocol;
            }
            req.set(http::field::sec_websocket_protocol, offered);
        }
    }));
    if (options.deflate) {
        websocket::permessage_deflate deflate;
        deflate.client_enable = true;
        deflate.client_max_window_bits = options.deflate_window_bits;
        deflate.server_max_window_bits = 15;
        // Beast's default level 8 costs about four times the CPU of level 3
        // for some 10% fewer bytes on state messages; a printer's host is small.
        deflate.compLevel = 3;
        ws.set_option(deflate);
    }
    ws.read_message_max(options.max_message_bytes);
    ws.auto_fragment(false);
    std::weak_ptr<WebSocketImpl> weak = impl.shared_from_this();
    ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto self = weak.lock();
        if (!self) return;
        if (kind == websocket::frame_type::pong) self->awaiting_pong = false;
        if (kind == websocket::frame_type::close) self->peer_close_read = true;
    });

    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = until(deadline);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);

    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, target.host_header, target.target, use_tuple);
    if (ec) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw_cancelled_error();
        const unsigned status = response.result_int();
        if (status != 0 && status != 101) {
            if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                session.options().on_redirect) {
                HttpRequest request;
                request.url = url;
                auto location = response.find(http::field::location);
                RedirectEvent event{request, status,
                                    location == response.end() ? std::string() : std::string(location->value())};
                session.options().on_redirect(event);
            }
            throw WebSocketHandshakeError(status, std::string(response.reason()));
        }
        if (ec == beast::error::timeout) throw TimeoutError("WebSocket handshake timed out");
        throw ConnectionError("WebSocket handshake failed: " + ec.message());
    }
    // Open: from now on a failed write leaves what the peer sent readable,
    // and a closing handshake waits at most close_timeout for the peer.
    ws.next_layer().arm();
    limits.handshake_timeout = options.close_timeout;
    ws.set_option(limits);
    if (auto it = response.find(http::field::sec_websocket_protocol); it != response.end()) {
        impl.protocol = std::string(it->value());
    }
    if (auto it = response.find(http::field::sec_websocket_extensions); it != response.end()) {
        impl.deflate_active = options.deflate && contains_token(it->value(), "permessage-deflate");
    }
}

}  // namespace
}  // namespace detail

// ------------------------------------------------------------------ WebSocket

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketImpl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
    if (impl_) impl_->abort();
}

asio::awaitable<WsMessage> WebSocket::receive() { return impl_->receive(); }
asio::awaitable<void> WebSocket::send_text(std::string_view text) { return impl_->send_text(text); }
asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string_view reason) {
    return impl_->close(code, reason);
}
void WebSocket::abort() noexcept { impl_->abort(); }
void WebSocket::abort_with(std::uint16_t code) noexcept { impl_->abort(code); }
bool WebSocket::closed() const noexcept { return impl_->finished; }
std::optional<std::uint16_t> WebSocket::close_code() const noexcept { return impl_->close_code; }
const std::string& WebSocket::close_reason() const noexcept { return impl_->close_reason; }
bool WebSocket::closed_by_peer() const noexcept { return impl_->peer_closed_first; }
const std::string& WebSocket::protocol() const noexcept { return impl_->protocol; }
bool WebSocket::deflate_active() const noexcept { return impl_->deflate_active; }

asio::awaitable<std::shared_ptr<WebSocket>> websocket_connect(HttpSession& session, boost::urls::url url,
                                                               WebSocketOptions options) {
    auto state = session.state();
    if (state->closed) throw RuntimeError("Session is closed");
    const detail::Target target = detail::split_target(url, true);
    for (const auto& [name, value] : options.headers) detail::check_header(name, value);
    for (const auto& protocol : options.protocols) detail::check_header("Sec-WebSocket-Protocol", protocol);
    if (options.deflate_window_bits < 9 || options.deflate_window_bits > 15) {
        throw ValueError("Invalid deflate window bits");
    }

    const TimePoint start = SteadyClock::now();
    const TimePoint total_deadline = detail::deadline_after(
        start, options.handshake_timeout.value_or(state->options.total_timeout));
    const TimePoint connect_deadline = std::min(
        total_deadline,
        detail::deadline_after(start, options.connect_timeout.value_or(state->options.connect_timeout)));

    std::shared_ptr<detail::WebSocketImpl> impl;
    if (target.tls) {
        using Stream = beast::ssl_stream<beast::tcp_stream>;
        auto typed = std::make_shared<detail::WebSocketStreamImpl<Stream>>(state, std::move(options),
                                                                           state->executor, state->tls());
        impl = typed;
        co_await detail::connect_tcp(typed->tcp(), target.host, target.port, connect_deadline);
        co_await detail::tls_handshake(typed->transport(), target.host, connect_deadline);
        co_await detail::upgrade(session, *typed, target, total_deadline, url);
    } else {
        auto typed = std::make_shared<detail::WebSocketStreamImpl<beast::tcp_stream>>(state, std::move(options),
                                                                                      state->executor);
        impl = typed;
        co_await detail::connect_tcp(typed->tcp(), target.host, target.port, connect_deadline);
        co_await detail::upgrade(session, *typed, target, total_deadline, url);
    }
    if (state->closed) {
        impl->abort();
        throw RuntimeError("Session is closed");
    }
    impl->schedule_heartbeat();
    co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace quorvel::platform
