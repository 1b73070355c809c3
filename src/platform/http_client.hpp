#pragma once
// HTTP/1.1 client sessions over Beast: a connection pool shared by all
// requests of a session, TLS that verifies the peer against the system trust
// store (OpenSSL defaults, so SSL_CERT_FILE is honoured), per-request time
// limits, a redirect policy, header-first responses whose body is read only
// on request (whole or in chunks, always with a caller-named cap), and
// multipart/form-data bodies.
//
// Everything runs on one io_context thread. Every wait honours the awaiting
// coroutine's cancellation; a cancelled request closes its connection, which
// is never reused. Redirects are never followed.
#include "platform/errors.hpp"
#include "platform/json.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::platform {

// TLS handshake or certificate verification failed ("unreachable" for callers
// that only tell reachability apart).
QUORVEL_ERROR_KIND(TlsError, ConnectionError);

// A peer certificate (or one of its chain) refused for its validity dates:
// expired or not yet valid. With a peer that renews its certificates this
// means the system clock is wrong. Its kind stays "TlsError".
class CertificateDateError : public TlsError {
public:
    using TlsError::TlsError;
};

// What to tell the operator of such a refusal by `peer` at `unix_now`.
std::string certificate_date_warning(const CertificateDateError& error, std::string_view peer,
                                     std::int64_t unix_now);

// A response whose status a caller refuses; carries the status and reason.
class HttpStatusError : public Error {
public:
    HttpStatusError(unsigned status, std::string reason);
    std::string_view kind() const noexcept override { return "HttpStatusError"; }
    unsigned status() const noexcept { return status_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    unsigned status_;
    std::string reason_;
};

// The JSON read of a response whose media type is not JSON.
QUORVEL_ERROR_KIND(ContentTypeError, Error);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using Milliseconds = std::chrono::milliseconds;

// A time limit that never runs out.
inline constexpr Milliseconds NO_TIME_LIMIT = Milliseconds::max();
// A body cap that never trips.
inline constexpr std::size_t NO_BODY_LIMIT = std::numeric_limits<std::size_t>::max();
// Piece size of streamed body reads.
inline constexpr std::size_t DEFAULT_CHUNK_BYTES = 65536;

struct HttpRequest {
    std::string method = "GET";
    boost::urls::url url;            // http or https; the fragment is never sent
    HttpHeaders headers;             // sent in this order after Host
    std::string body;                // sent with a Content-Length when non-empty or
                                     // when the method carries a body (POST, PUT, PATCH)
    // Limits of this request; unset means the session's defaults.
    std::optional<Milliseconds> total_timeout;    // whole exchange, body reads included
    std::optional<Milliseconds> connect_timeout;  // pool slot, TCP connect, TLS handshake
    // false: a 3xx answer is handed to the caller without asking the session's
    // redirect hook (the request "does not follow redirects").
    bool follow_redirects = true;
};

// What the session's redirect hook sees.
struct RedirectEvent {
    const HttpRequest& request;
    unsigned status;
    std::string location;  // the Location header, empty when absent
};

struct HttpSessionOptions {
    Milliseconds total_timeout{300'000};
    Milliseconds connect_timeout{30'000};
    std::size_t max_connections = 100;  // open connections of the session, all hosts
    Milliseconds idle_timeout{15'000};  // how long an idle pooled connection is kept
    // Called for a 301/302/303/307/308 answer to a request that follows
    // redirects, before anything else happens to it. Throwing refuses the
    // redirect: the request fails with that error and the target is never
    // contacted. Returning hands the 3xx answer to the caller.
    std::function<void(const RedirectEvent&)> on_redirect;
};

// Hook for HttpSessionOptions::on_redirect that refuses with RuntimeError(message).
std::function<void(const RedirectEvent&)> refuse_redirects(std::string message);

// Called when a capped read passes its cap; it should throw the caller's
// error. When it is empty or returns, ValueError("Response body exceeds the
// limit") is thrown instead.
using OverflowHandler = std::function<void()>;

namespace detail {
struct ResponseState;
struct SessionState;
}  // namespace detail

// A response whose header has been read. The body is read on request; the
// connection goes back to the pool only when the body was read to its end.
// Destroying or releasing the response earlier closes the connection.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    unsigned status() const noexcept;
    const std::string& reason() const noexcept;
    // Header fields in received order (names as received).
    const HttpHeaders& headers() const noexcept;
    // First value of a header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // Declared Content-Length, when the answer declares one.
    std::optional<std::uint64_t> content_length() const noexcept;
    // Media type of the Content-Type header in lower case without
    // parameters ("" when absent), and its charset parameter.
    std::string media_type() const;
    std::optional<std::string> charset() const;

    // Throws HttpStatusError for a status of 400 or more.
    void raise_for_status() const;

    // Next piece of the body, at most max_bytes long; empty at the end.
    boost::asio::awaitable<std::string> read_chunk(std::size_t max_bytes = DEFAULT_CHUNK_BYTES);
    // The whole body. A declared Content-Length above max_bytes fails before
    // any body byte is read; otherwise the body is read in chunks and fails
    // once more than max_bytes bytes have arrived. Exactly max_bytes passes.
    boost::asio::awaitable<std::string> read_all(std::size_t max_bytes = NO_BODY_LIMIT,
                                                 OverflowHandler overflow = {});
    // The body in chunks handed to on_chunk as they arrive; fails once more
    // than max_bytes bytes have arrived in all (no check of the declared
    // length). Returns the number of body bytes.
    boost::asio::awaitable<std::uint64_t> read_chunks(
        std::size_t max_bytes, OverflowHandler overflow,
        std::function<void(std::string_view)> on_chunk,
        std::size_t chunk_bytes = DEFAULT_CHUNK_BYTES);
    // The body as JSON. With require_json_type the media type must be
    // application/json or application/<...>+json, else ContentTypeError
    // before the body is read. An empty body, or one of ASCII white space
    // only, gives null. The body is decoded from the declared charset (UTF-8
    // when none is named) and parsed with json::parse (ValueError).
    boost::asio::awaitable<json::value> read_json(bool require_json_type = true,
                                                  std::size_t max_bytes = NO_BODY_LIMIT,
                                                  OverflowHandler overflow = {});

    // True once the body has been read to its end.
    bool body_complete() const noexcept;
    // Gives the connection back (when the body is complete) or closes it.
    void release() noexcept;

private:
    friend class HttpSession;
    explicit HttpResponse(std::unique_ptr<detail::ResponseState> state);
    std::unique_ptr<detail::ResponseState> state_;
};

// One client session: a pool of keep-alive connections, a TLS context and
// the defaults of its requests. Held by shared_ptr; requests may run
// concurrently, each on a connection of its own.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    static std::shared_ptr<HttpSession> create(boost::asio::any_io_executor executor,
                                               HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends the request and reads the answer's header. Errors:
    // ConnectionError (resolve, connect, reset, malformed answer), TlsError,
    // TimeoutError (connect or total limit), the redirect hook's error,
    // RuntimeError("Session is closed") after close(), ValueError for a
    // request that cannot be sent (scheme, header text with CR/LF).
    boost::asio::awaitable<HttpResponse> request(HttpRequest request);

    // Closes every connection of the session (pooled and in use) and refuses
    // new requests and WebSocket connections.
    void close();
    bool closed() const noexcept;

    const HttpSessionOptions& options() const noexcept;
    boost::asio::any_io_executor executor() const noexcept;
    // Open connections (in use and idle) and idle pooled ones; for tests.
    std::size_t open_connections() const noexcept;
    std::size_t idle_connections() const noexcept;

    // Shared with the WebSocket client.
    std::shared_ptr<detail::SessionState> state() const noexcept { return state_; }

private:
    HttpSession(boost::asio::any_io_executor executor, HttpSessionOptions options);
    std::shared_ptr<detail::SessionState> state_;
};

// multipart/form-data body. Names and file names are sent as given (UTF-8),
// inside quotes with '"' and '\' escaped; CR, LF and NUL are refused with
// ValueError because they would break the part header.
class MultipartForm {
public:
    MultipartForm();                                // random boundary
    explicit MultipartForm(std::string boundary);   // fixed boundary (tests)

    void add_field(std::string name, std::string value);
    void add_file(std::string name, std::string filename, std::string content,
                  std::string content_type = "application/octet-stream");

    const std::string& boundary() const noexcept { return boundary_; }
    // "multipart/form-data; boundary=..."
    std::string content_type() const;
    // The encoded body.
    std::string body() const;
    // Sets the body and the Content-Type header of a request.
    void apply(HttpRequest& request) const;

private:
    struct Part {
        std::string name;
        std::optional<std::string> filename;
        std::string content_type;
        std::string content;
    };
    std::string boundary_;
    std::vector<Part> parts_;
};

}  // namespace quorvel::platform
