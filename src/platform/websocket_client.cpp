// Stub bodies; the implementation follows.
#include "platform/websocket_client.hpp"

namespace quorvel::platform {
namespace detail {
struct WebSocketImpl {
    std::string empty;
};
}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WebSocketImpl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;
boost::asio::awaitable<WsMessage> WebSocket::receive() { co_return WsMessage{}; }
boost::asio::awaitable<void> WebSocket::send_text(std::string_view) { co_return; }
boost::asio::awaitable<void> WebSocket::close(std::uint16_t, std::string_view) { co_return; }
void WebSocket::abort() noexcept {}
bool WebSocket::closed() const noexcept { return true; }
std::optional<std::uint16_t> WebSocket::close_code() const noexcept { return std::nullopt; }
const std::string& WebSocket::close_reason() const noexcept { return impl_->empty; }
bool WebSocket::closed_by_peer() const noexcept { return false; }
const std::string& WebSocket::protocol() const noexcept { return impl_->empty; }
bool WebSocket::deflate_active() const noexcept { return false; }

boost::asio::awaitable<std::shared_ptr<WebSocket>> websocket_connect(HttpSession&, boost::urls::url, WebSocketOptions) {
    throw RuntimeError("WebSocket client is not implemented yet");
    co_return nullptr;
}

}  // namespace quorvel::platform
