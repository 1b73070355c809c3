#pragma once
// Loopback servers, a small test PKI and a coroutine runner for the HTTP
// and WebSocket client tests.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the coroutine to its end on io (at most `limit` of real time) and
// rethrows its error. Other work left on io is abandoned.
void run_coroutine(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                   std::chrono::seconds limit = std::chrono::seconds(30));

// Starts `body` on io; `signal` cancels it. Its error (or none) lands in
// *error and *done turns true when it ends.
struct Spawned {
    asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
};
std::shared_ptr<Spawned> spawn(asio::io_context& io, std::function<asio::awaitable<void>()> body);

// Waits (on the loop) until pred() holds or the limit passes.
asio::awaitable<bool> wait_until(std::function<bool()> pred,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
asio::awaitable<void> sleep_ms(int ms);

// Accepts loopback connections and runs handler for each on the loop.
class TestServer {
public:
    using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
    TestServer(asio::io_context& io, Handler handler, int backlog = asio::socket_base::max_listen_connections);
    ~TestServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/", const std::string& scheme = "http",
                    const std::string& host = "127.0.0.1") const;
    int accepted() const { return *accepted_; }
    void stop();

private:
    asio::io_context& io_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<int> accepted_;
    std::uint16_t port_ = 0;
};

// Reads one HTTP request head (up to the blank line) plus a body of the
// declared Content-Length; empty on EOF.
struct RawRequest {
    std::string head;  // request line and header lines
    std::string body;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};
asio::awaitable<RawRequest> read_request(tcp::socket& socket, std::string& buffer);
asio::awaitable<void> write_all(tcp::socket& socket, const std::string& data);
// True when the peer closed the socket within the limit.
asio::awaitable<bool> wait_for_eof(tcp::socket& socket, std::chrono::milliseconds limit);

// A certificate authority and leaf certificates made in memory.
class TestPki {
public:
    explicit TestPki(const std::string& name = "Quorvel Test Authority");
    ~TestPki();
    // PEM of the authority's certificate, and a file holding it.
    std::string ca_pem() const;
    const std::string& ca_file() const { return ca_file_; }
    // Server context whose certificate (signed by this authority) names
    // the given DNS names and IP addresses, valid from `valid_from` to
    // `valid_until` seconds from now.
    std::shared_ptr<asio::ssl::context> server_context(const std::vector<std::string>& dns,
                                                       const std::vector<std::string>& ips, long valid_from = -3600,
                                                       long valid_until = 3600L * 24 * 30);
    // Points OpenSSL's default trust store (SSL_CERT_FILE) at this
    // authority until this object is destroyed.
    void trust();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string ca_file_;
};

}  // namespace quorvel::testing
