#pragma once
// WebSocket client over ws and wss, opened through an HttpSession (its TLS
// context, time limits and redirect hook): custom handshake headers,
// subprotocols, permessage-deflate, a cap on received messages, a heartbeat.
//
// The caller reads one message at a time (nothing is read while it does not
// ask: back-pressure) and serialises its own writes. Every wait honours the
// awaiting coroutine's cancellation; a cancelled read or write tears the
// connection down, since the socket is then in an unknown state.
#include "platform/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// The upgrade was answered with a status other than 101 (or a malformed
// upgrade); carries the status.
class WebSocketHandshakeError : public HttpStatusError {
public:
    using HttpStatusError::HttpStatusError;
    std::string_view kind() const noexcept override { return "WebSocketHandshakeError"; }
};

// Close codes the client reports of its own.
inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t WS_CLOSE_ABNORMAL = 1006;   // heartbeat missed
inline constexpr std::uint16_t WS_CLOSE_TOO_BIG = 1009;    // received message over the cap
inline constexpr std::uint16_t WS_CLOSE_INTERNAL = 1011;

struct WebSocketOptions {
    HttpHeaders headers;                 // extra upgrade headers, in this order
    std::vector<std::string> protocols;  // subprotocols offered, in order
    bool deflate = false;                // offer permessage-deflate
    int deflate_window_bits = 15;
    std::size_t max_message_bytes = 4194304;  // a larger received message fails, close 1009
    // A ping every heartbeat; no pong by the next beat ends the connection
    // (close code 1006). Zero: no heartbeat.
    Milliseconds heartbeat{25'000};
    // Limit for the closing handshake (our close frame until the peer's).
    Milliseconds close_timeout{10'000};
    // Upgrade limits; unset means the session's connect and total limits.
    std::optional<Milliseconds> connect_timeout;
    std::optional<Milliseconds> handshake_timeout;
};

enum class WsMessageType { text, binary, closed, error };

struct WsMessage {
    WsMessageType type = WsMessageType::closed;
    std::string data;  // payload of text/binary; the error text for error
};

namespace detail {
struct WebSocketImpl;
}

class WebSocket {
public:
    explicit WebSocket(std::shared_ptr<detail::WebSocketImpl> impl);
    virtual ~WebSocket();  // tears the connection down when still open
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Next data message. When the connection ends (close handshake, a
    // broken transport) it gives a message of type closed; for a failure of
    // our own (oversized message, missed heartbeat, protocol violation) one
    // of type error; every later call gives closed again. Throws only on
    // cancellation, which shuts the transport at once (wherever the read
    // is, a pong it writes included) and tears the connection down. The
    // message's text never grows past max_message_bytes, whatever length
    // a frame declares: a compressed frame declaring more ends as 1009.
    virtual boost::asio::awaitable<WsMessage> receive();
    // Writes one text frame (whole message). Throws ConnectionError when the
    // socket is closed or the write fails; cancellation tears the
    // connection down. A failed write leaves what the peer sent before the
    // transport broke readable; every later write fails.
    virtual boost::asio::awaitable<void> send_text(std::string_view text);
    // Starts the closing handshake with code and reason and waits (at most
    // close_timeout) for the peer's close frame; then the transport is shut.
    // After a failed write nothing is sent: what the peer sent is read for
    // its close frame (the handshake takes the reading over from a receive
    // in progress, which then reports the same end), and that frame stands
    // as the peer's own.
    // Never throws except on cancellation; closing a closed socket is a no-op.
    virtual boost::asio::awaitable<void> close(std::uint16_t code = WS_CLOSE_NORMAL,
                                               std::string_view reason = {});
    // Shuts the transport at once, without a closing handshake.
    virtual void abort() noexcept;
    // As abort(), for a close of ours that cannot be sent (a write given up
    // by a time limit): `code` becomes the code the connection ended with,
    // unless it had ended or a code was already known.
    virtual void abort_with(std::uint16_t code) noexcept;

    virtual bool closed() const noexcept;
    // Code the connection ended with: the peer's close frame code when one
    // arrived, 1009 or 1006 for our own failures listed above, the code of
    // our close when its handshake found no close frame of the peer, none
    // when the transport broke without a close frame (or the socket is
    // still open).
    virtual std::optional<std::uint16_t> close_code() const noexcept;
    // Reason text of the peer's close frame ("" when none).
    virtual const std::string& close_reason() const noexcept;
    // True when the peer sent its close frame before ours reached it (ours
    // never does after a failed write).
    virtual bool closed_by_peer() const noexcept;
    // Subprotocol the server chose ("" when none); not checked against the offer.
    virtual const std::string& protocol() const noexcept;
    // Whether permessage-deflate was agreed.
    virtual bool deflate_active() const noexcept;

protected:
    // For stand-ins in tests of the socket's users: they override every call.
    WebSocket() = default;

private:
    std::shared_ptr<detail::WebSocketImpl> impl_;
};

// Opens a WebSocket (ws/wss URL; http/https are taken as ws/wss) through the
// session. Errors as HttpSession::request, plus WebSocketHandshakeError for
// an upgrade refused with a status; a 3xx answer first goes through the
// session's redirect hook.
boost::asio::awaitable<std::shared_ptr<WebSocket>> websocket_connect(
    HttpSession& session, boost::urls::url url, WebSocketOptions options = {});

}  // namespace quorvel::platform
