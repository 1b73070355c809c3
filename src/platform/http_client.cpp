// Stub bodies; the implementation follows.
#include "platform/http_client.hpp"

namespace quorvel::platform {
namespace detail {
struct ResponseState {};
struct SessionState {
    boost::asio::any_io_executor executor;
    HttpSessionOptions options;
    bool closed = false;
};
}  // namespace detail

HttpStatusError::HttpStatusError(unsigned status, std::string reason)
    : Error(std::to_string(status) + " " + reason), status_(status), reason_(std::move(reason)) {}

std::function<void(const RedirectEvent&)> refuse_redirects(std::string message) {
    return [message = std::move(message)](const RedirectEvent&) { throw RuntimeError(message); };
}

HttpResponse::HttpResponse(std::unique_ptr<detail::ResponseState> state) : state_(std::move(state)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;
unsigned HttpResponse::status() const noexcept { return 0; }
const std::string& HttpResponse::reason() const noexcept { static const std::string s; return s; }
const HttpHeaders& HttpResponse::headers() const noexcept { static const HttpHeaders h; return h; }
std::optional<std::string> HttpResponse::header(std::string_view) const { return std::nullopt; }
std::optional<std::uint64_t> HttpResponse::content_length() const noexcept { return std::nullopt; }
std::string HttpResponse::media_type() const { return {}; }
std::optional<std::string> HttpResponse::charset() const { return std::nullopt; }
void HttpResponse::raise_for_status() const {}
boost::asio::awaitable<std::string> HttpResponse::read_chunk(std::size_t) { co_return std::string(); }
boost::asio::awaitable<std::string> HttpResponse::read_all(std::size_t, OverflowHandler) { co_return std::string(); }
boost::asio::awaitable<std::uint64_t> HttpResponse::read_chunks(std::size_t, OverflowHandler,
                                                                std::function<void(std::string_view)>, std::size_t) {
    co_return 0;
}
boost::asio::awaitable<json::value> HttpResponse::read_json(bool, std::size_t, OverflowHandler) { co_return json::value(); }
bool HttpResponse::body_complete() const noexcept { return false; }
void HttpResponse::release() noexcept {}

HttpSession::HttpSession(boost::asio::any_io_executor executor, HttpSessionOptions options)
    : state_(std::make_shared<detail::SessionState>(detail::SessionState{std::move(executor), std::move(options)})) {}
std::shared_ptr<HttpSession> HttpSession::create(boost::asio::any_io_executor executor, HttpSessionOptions options) {
    return std::shared_ptr<HttpSession>(new HttpSession(std::move(executor), std::move(options)));
}
HttpSession::~HttpSession() = default;
boost::asio::awaitable<HttpResponse> HttpSession::request(HttpRequest) {
    throw RuntimeError("HTTP client is not implemented yet");
    co_return HttpResponse(nullptr);
}
void HttpSession::close() { state_->closed = true; }
bool HttpSession::closed() const noexcept { return state_->closed; }
const HttpSessionOptions& HttpSession::options() const noexcept { return state_->options; }
boost::asio::any_io_executor HttpSession::executor() const noexcept { return state_->executor; }
std::size_t HttpSession::open_connections() const noexcept { return 0; }
std::size_t HttpSession::idle_connections() const noexcept { return 0; }

MultipartForm::MultipartForm() : boundary_("stub") {}
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}
void MultipartForm::add_field(std::string, std::string) {}
void MultipartForm::add_file(std::string, std::string, std::string, std::string) {}
std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }
std::string MultipartForm::body() const { return {}; }
void MultipartForm::apply(HttpRequest&) const {}

}  // namespace quorvel::platform
