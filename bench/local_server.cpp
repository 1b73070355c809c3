// The local HTTPS server under connection load, served by a child process so
// that its resident memory is measured apart from the clients':
//  - request/new_connection: TCP connect, TLS handshake, one small GET and
//    the close, against the baseline request/open_connection, the same GET
//    on one kept-alive connection (requests per second are items per second);
//  - idle_connections: the server's RSS with that many connections opened
//    and left idle after one request each (up to the cap, then beyond it:
//    each new one replaces the longest idle one), and after they have closed.
//    The clients come from enough loopback addresses to stay within the
//    share of one address.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json.hpp>

#include "platform/async.hpp"
#include "platform/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace quorvel;

pid_t server_pid = 0;
std::uint16_t server_port = 0;

// A self-signed P-256 certificate and key in a fresh temporary directory.
fs::path write_certificate() {
    char pattern[] = "/tmp/quorvel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const fs::path dir(pattern);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen((dir / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return dir;
}

// The child: serves one identity-like route until SIGTERM, after writing its
// port to `report`.
[[noreturn]] void serve(int report) {
    const fs::path dir = write_certificate();
    asio::io_context io;
    auto tls = platform::server_tls_context((dir / "cert.pem").string(), (dir / "key.pem").string());
    fs::remove_all(dir);
    platform::WebApp app;
    app.add_route(http::verb::get, "/local/v3/identity", [](platform::WebRequest&) -> platform::awaitable<platform::WebResponse> {
        boost::json::object body{{"deviceId", "qv_bench0001"}, {"printerId", "prn_bench"}, {"agent", "0.0.32"},
                                 {"protocol", 3}, {"binding", "unbound"}};
        co_return platform::WebResponse::json(body);
    });
    platform::WebServerOptions options;
    options.host = "127.0.0.1";
    options.print_banner = false;
    platform::HttpServer server(io.get_executor(), app, tls, options);
    asio::co_spawn(io, server.run(), [&io](std::exception_ptr) { io.stop(); });
    asio::co_spawn(io, [&]() -> platform::awaitable<void> {
        while (!server.listening()) co_await platform::sleep_for(std::chrono::milliseconds(1));
        const std::uint16_t port = server.port();
        if (::write(report, &port, sizeof port) != sizeof port) std::abort();
        ::close(report);
    }, asio::detached);
    io.run();
    std::_Exit(0);
}

void start_server() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    server_pid = ::fork();
    if (server_pid < 0) std::abort();
    if (server_pid == 0) {
        ::close(fds[0]);
        serve(fds[1]);
    }
    ::close(fds[1]);
    if (::read(fds[0], &server_port, sizeof server_port) != sizeof server_port) {
        std::fprintf(stderr, "the server did not start\n");
        std::exit(1);
    }
    ::close(fds[0]);
}

void stop_server() {
    if (server_pid <= 0) return;
    ::kill(server_pid, SIGTERM);
    int status = 0;
    ::waitpid(server_pid, &status, 0);
}

// Resident memory of the server process in KiB.
double server_rss_kib() {
    std::ifstream status("/proc/" + std::to_string(server_pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

// A blocking TLS client, as a phone or a browser would connect.
class Client {
public:
    explicit Client(asio::io_context& io, asio::ssl::context& tls) : stream_(io, tls) {}

    // False when the server refused the connection. From `source` (a
    // loopback address) when given.
    bool connect(const std::string& source = {}) {
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(stream_);
        if (!source.empty()) {
            socket.open(tcp::v4(), ec);
            if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
            if (ec) return false;
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_port), ec);
        if (ec) return false;
        socket.set_option(tcp::no_delay(true), ec);
        stream_.handshake(asio::ssl::stream_base::client, ec);
        return !ec;
    }

    bool get() {
        http::request<http::empty_body> request{http::verb::get, "/local/v3/identity", 11};
        request.set(http::field::host, "localhost");
        boost::system::error_code ec;
        http::write(stream_, request, ec);
        if (ec) return false;
        http::response<http::string_body> response;
        http::read(stream_, buffer_, response, ec);
        return !ec && response.result_int() == 200;
    }

    // True when the server has closed the connection (what else arrived
    // on it is skipped).
    bool closed_by_server() {
        auto& socket = beast::get_lowest_layer(stream_);
        boost::system::error_code mode_ec;
        socket.non_blocking(true, mode_ec);
        boost::system::error_code ec;
        char scratch[4096];
        while (!ec) socket.read_some(asio::buffer(scratch), ec);
        socket.non_blocking(false, mode_ec);
        return ec != asio::error::would_block;
    }

    void close() {
        boost::system::error_code ec;
        stream_.shutdown(ec);
        beast::get_lowest_layer(stream_).close(ec);
    }

private:
    beast::ssl_stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
};

asio::ssl::context client_context() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_verify_mode(asio::ssl::verify_none);
    return context;
}

void request_new_connection(benchmark::State& state) {
    asio::io_context io;
    auto tls = client_context();
    for (auto _ : state) {
        Client client(io, tls);
        if (!client.connect() || !client.get()) {
            state.SkipWithError("request failed");
            break;
        }
        client.close();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(request_new_connection)->Name("request/new_connection")->UseRealTime()->MinTime(2.0);

void request_open_connection(benchmark::State& state) {
    asio::io_context io;
    auto tls = client_context();
    Client client(io, tls);
    if (!client.connect()) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        if (!client.get()) {
            state.SkipWithError("request failed");
            break;
        }
    }
    client.close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(request_open_connection)->Name("request/open_connection")->UseRealTime()->MinTime(2.0);

void idle_connections(benchmark::State& state) {
    const auto wanted = static_cast<std::size_t>(state.range(0));
    asio::io_context io;
    auto tls = client_context();
    for (auto _ : state) {
        // Let the connections of earlier benchmarks finish closing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double before = server_rss_kib();
        std::vector<std::unique_ptr<Client>> clients;
        std::size_t served = 0;
        for (std::size_t i = 0; i < wanted; ++i) {
            auto client = std::make_unique<Client>(io, tls);
            // Eight clients an address, the server's share of one address.
            const std::string source = "127.0.0." + std::to_string(2 + i / 8);
            if (client->connect(source) && client->get()) ++served;
            clients.push_back(std::move(client));
        }
        const double loaded = server_rss_kib();
        std::size_t replaced = 0;
        for (auto& client : clients) replaced += client->closed_by_server() ? 1 : 0;
        for (auto& client : clients) client->close();
        clients.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double after = server_rss_kib();
        const std::size_t open = served - std::min(served, replaced);
        state.counters["served"] = static_cast<double>(served);
        state.counters["refused"] = static_cast<double>(wanted - served);
        state.counters["replaced"] = static_cast<double>(replaced);
        state.counters["rss_before_MiB"] = before / 1024;
        state.counters["rss_open_MiB"] = loaded / 1024;
        state.counters["rss_closed_MiB"] = after / 1024;
        state.counters["KiB_per_open"] = open == 0 ? 0.0 : (loaded - before) / static_cast<double>(open);
    }
}
BENCHMARK(idle_connections)->Name("idle_connections")->Arg(128)->Arg(512)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Forked before anything starts a thread.
    ::signal(SIGPIPE, SIG_IGN);
    start_server();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        stop_server();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_server();
    return 0;
}
