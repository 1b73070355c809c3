/*
 * Checks request routing, the HTTPS server's limits and its start and stop, mostly over real TLS
 * connections on loopback. A harness runs the server and the test's own coroutine on one
 * io_context driven by the test's thread, then stops the server and rethrows what failed. Small
 * clients and bare TCP sockets play the peers; binding them to different 127.x.x.x addresses makes
 * them count as different hosts. Handlers write what happens into a shared journal, and tests wait
 * for its entries before they take the next step. As all of this shares one thread, the journal
 * needs no lock, and a blocking call in a test also holds up the server.
 */
#include "platform/http_server.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_test_support.hpp"
#include "platform/json.hpp"

namespace quorvel::platform {
namespace {

namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- fixtures

// A self-signed P-256 certificate and its key in a temporary directory.
class TestCertificate {
public:
    // Makes the key, fills in the certificate, signs it, and then writes both as PEM files. The
    // files must exist when the constructor ends, because server_tls_context is given their paths
    // and not the OpenSSL objects, which are freed here.
    TestCertificate() {
        // The process id keeps test processes running side by side apart, the counter keeps
        // certificates within one process apart. In process 1234 the first directory ends in
        // "1234-1", the second in "1234-2".
        static int counter = 0;
        dir_ = fs::temp_directory_path() /
               ("quorvel-http-server-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(dir_);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // X.509 counts versions from zero, so 2 stands for a version 3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity runs from a minute ago to an hour ahead, so the certificate is already valid at
        // the moment it is made, whatever the rounding to whole seconds does.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate: adding an entry through it changes the subject
        // in place, and it must not be freed on its own.
        X509_NAME* name = X509_get_subject_name(cert);
        // The first -1 has OpenSSL measure the string, the second appends the entry at the end,
        // and 0 begins a new name component.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Issuer and subject are the same name, which together with signing by its own key makes
        // the certificate self-signed. The name is copied, so the subject must be complete before
        // this call.
        X509_set_issuer_name(cert, name);
        // Signing comes after every field is set, since the signature covers them all; a field
        // changed later would no longer match it.
        X509_sign(cert, key, EVP_sha256());
        FILE* out = std::fopen(cert_file().c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        out = std::fopen(key_file().c_str(), "w");
        // No cipher and no passphrase callback: the key is written unencrypted, so loading it asks
        // for no password.
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        // The certificate holds its own reference to the public key it was given, so both objects
        // are released here, one free for each.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // Removes the whole directory, with whatever a test has added to it, such as the stray key in
    // TlsContextErrors. The error_code overload is used because an exception leaving a destructor
    // would end the process.
    ~TestCertificate() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string cert_file() const { return (dir_ / "cert.pem").string(); }
    std::string key_file() const { return (dir_ / "key.pem").string(); }
    // For tests that need a further path beside the two files: one that does not exist, or a key
    // that belongs to no certificate.
    fs::path dir() const { return dir_; }

private:
    fs::path dir_;
};

using Response = http::response<http::string_body>;

// A TLS client on the test's loop; verification is off (self-signed).
class Client {
public:
    // With max_version at 0 the library's default versions stay and min_version has no effect.
    // Otherwise the client offers exactly the range from min_version to max_version, as
    // TlsVersions does with both set to the same value.
    explicit Client(const Executor& ex, int max_version = 0, int min_version = 0)
        : context_(asio::ssl::context::tls_client) {
        context_.set_verify_mode(asio::ssl::verify_none);
        if (max_version != 0) {
            // Let the client offer old versions at all, so that the refusal
            // comes from the server.
            SSL_CTX_set_security_level(context_.native_handle(), 0);
            SSL_CTX_set_cipher_list(context_.native_handle(), "DEFAULT:@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(context_.native_handle(), min_version);
            SSL_CTX_set_max_proto_version(context_.native_handle(), max_version);
        }
        // The stream comes last because an SSL object takes over the context's settings when it is
        // created; versions or ciphers set on the context afterwards would not reach it.
        stream_ = std::make_unique<Stream>(ex, context_);
    }

    // From `source` (a loopback address) when given.
    awaitable<void> connect(std::uint16_t port, const std::string& source = {}) {
        // Opens the TCP connection and then does the TLS handshake. A failure of either is thrown
        // as boost::system::system_error, which is what refused_from and the version test catch to
        // recognise a refusal.
        auto& socket = beast::get_lowest_layer(*stream_).socket();
        if (!source.empty()) {
            socket.open(tcp::v4());
            socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        }
        co_await beast::get_lowest_layer(*stream_).async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await stream_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    }

    awaitable<Response> request(http::request<http::string_body> req) {
        // A request that already has its framing is left as it is. Calling prepare_payload on one
        // marked chunked would replace the chunked coding with a Content-Length, and the tests of
        // chunked bodies would no longer send chunks.
        if (!req.has_content_length() && !req.chunked() && !req.body().empty()) req.prepare_payload();
        req.set(http::field::host, "localhost");
        // The request is a by-value parameter and so lives in the coroutine frame until the write
        // has ended. The whole body is sent before the first byte of the answer is read, even when
        // the server refuses the request early.
        co_await http::async_write(*stream_, req, asio::use_awaitable);
        // An answer to HEAD may name a Content-Length and yet carry no body. The parser has to be
        // told so, or it would wait for bytes that do not come.
        co_return co_await read(req.method() == http::verb::head);
    }

    // Sends a request without waiting for its answer.
    awaitable<void> write(http::verb method, std::string target) {
        // The 11 is Beast's notation for HTTP/1.1. No body and no Content-Length are set, so this
        // suits GET requests such as /slow and /stuck.
        http::request<http::string_body> req{method, target, 11};
        req.set(http::field::host, "localhost");
        co_await http::async_write(*stream_, req, asio::use_awaitable);
    }

    awaitable<Response> send(http::verb method, std::string target, std::string body = {}) {
        http::request<http::string_body> req{method, target, 11};
        req.body() = std::move(body);
        // A POST gets a Content-Length even when its body is empty, so it goes out as
        // "Content-Length: 0"; a GET or DELETE without a body goes out with no length at all.
        if (!req.body().empty() || method == http::verb::post) req.prepare_payload();
        co_return co_await request(std::move(req));
    }

    awaitable<Response> read(bool head = false) {
        // One parser takes one message. A 1xx answer has no body, so an interim 100 ends with its
        // headers and is returned by itself; the final answer then needs a second call.
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        // Lifts the parser's own default limit, so that a long answer is not turned into an error
        // on the client's side.
        parser.body_limit(boost::none);
        co_await http::async_read(*stream_, buffer_, parser, asio::use_awaitable);
        co_return parser.release();
    }

    // Sends raw bytes after the handshake (hand-made requests).
    awaitable<void> write_raw(std::string data) {
        // The data is taken by value, so it stays in the coroutine frame while the write is
        // suspended and a caller may pass a temporary.
        co_await asio::async_write(*stream_, asio::buffer(data), asio::use_awaitable);
    }

    // The same, at once: the loop does not run until the bytes are sent.
    void write_now(const std::string& data) { asio::write(*stream_, asio::buffer(data)); }

    // Ends the TCP connection without a TLS close.
    void drop() { beast::get_lowest_layer(*stream_).socket().close(); }

    // True while the server has neither sent anything more nor closed.
    bool untouched() {
        // Looks at the TCP socket below TLS: MSG_PEEK leaves a byte where it is for a later read,
        // MSG_DONTWAIT returns at once. An end of stream gives 0 and pending bytes give 1, so both
        // mean false. Any TLS record counts as something sent, including the session tickets of
        // TLS 1.3, so a client must have read an answer before this tells anything about the
        // server's later conduct.
        char byte = 0;
        const int fd = beast::get_lowest_layer(*stream_).socket().native_handle();
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    std::uint16_t local_port() const {
        // The client's port is what tells its connection from others to the same server;
        // server_socket uses it to find the other end.
        return beast::get_lowest_layer(*stream_).socket().local_endpoint().port();
    }

    // True when the server ends the connection (EOF, close_notify or reset).
    awaitable<bool> closed_by_peer() {
        // Waits until something happens, so on a connection that is kept open it does not return.
        // One byte of an answer makes it false, which means that true also shows that no answer
        // came first. It reads from the stream, not from buffer_, so bytes left over from an
        // earlier read() are not seen here.
        char byte = 0;
        auto [ec, n] = co_await stream_->async_read_some(asio::buffer(&byte, 1),
                                                         asio::as_tuple(asio::use_awaitable));
        co_return ec && n == 0;
    }

private:
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    // Declared before the stream, so that it exists when the stream is built on it and is
    // destroyed after it.
    asio::ssl::context context_;
    // Held by pointer because the stream can be built only after the constructor's body has set up
    // the context.
    std::unique_ptr<Stream> stream_;
    // Lasts as long as the connection: a read may take in bytes beyond the message it returns, and
    // the next read() needs them.
    beast::flat_buffer buffer_;
};

// What the handlers and hooks of one test have done, in order. They hold it by reference, so it
// has to outlive the server's run. Comparing the whole list also finds an entry that came twice or
// too early.
struct Journal {
    std::vector<std::string> events;
    AsyncEvent release_slow;  // lets "/slow" answer
    void add(std::string event) { events.push_back(std::move(event)); }
};

// The table used by most tests.
WebApp test_app(Journal& journal) {
    // The handlers capture the journal by reference, and the app is returned by value. Tests may
    // add routes or further hooks to it before they start the server.
    WebApp app;
    app.add_route(http::verb::get, "/hello", [](WebRequest&) -> awaitable<WebResponse> {
        boost::json::object body;
        body["greeting"] = "h\xc3\xa9llo";
        body["n"] = 1;
        co_return WebResponse::json(body);
    });
    app.add_route(http::verb::post, "/hello", [](WebRequest&) -> awaitable<WebResponse> {
        co_return WebResponse::text("posted", 201);
    });
    app.add_route(http::verb::post, "/echo", [](WebRequest& request) -> awaitable<WebResponse> {
        auto body = co_await request.read_body();
        // Gives the size and at most the first 16 bytes, which keeps the answer to a body of a
        // megabyte short: "xyz" gives "3:xyz".
        co_return WebResponse::text(std::to_string(body.size()) + ":" + body.substr(0, 16));
    });
    app.add_route(http::verb::post, "/json", [](WebRequest& request) -> awaitable<WebResponse> {
        auto value = co_await request.read_json();
        co_return WebResponse::json(value);
    });
    // Leaves the body unread, so that what remains on the connection is for the server to deal
    // with.
    app.add_route(http::verb::post, "/ignore", [](WebRequest&) -> awaitable<WebResponse> {
        co_return WebResponse::text("ignored");
    });
    app.add_route(http::verb::get, "/boom", [](WebRequest&) -> awaitable<WebResponse> {
        // The co_return after the throw is not reached, yet it makes the lambda a coroutine.
        // Without it the lambda would be a plain function and throw when called, not when awaited.
        throw std::runtime_error("unexpected");
        co_return WebResponse{};
    });
    app.add_route(http::verb::get, "/forbidden", [](WebRequest&) -> awaitable<WebResponse> {
        // The text carries a line break and what looks like a header. Were it placed in the status
        // line, the client would see an extra header; the test over TLS looks for that.
        throw WebError(403, "Nope\r\nX-Injected: 1");
        co_return WebResponse{};
    });
    app.add_route(http::verb::get, "/plain403", [](WebRequest&) -> awaitable<WebResponse> {
        throw WebError(403);
        co_return WebResponse{};
    });
    app.add_route(http::verb::get, "/peer", [](WebRequest& request) -> awaitable<WebResponse> {
        co_return WebResponse::text(request.remote() + "|" + request.header("X-Probe").value_or("-") + "|" +
                                    std::string(request.path()) + "|" + std::string(request.query()));
    });
    app.add_route(http::verb::get, "/slow", [&journal](WebRequest&) -> awaitable<WebResponse> {
        // The first entry tells a test that the request is in progress, the second that it was
        // allowed to finish. Between them the handler waits for as long as the test wants.
        journal.add("slow start");
        co_await journal.release_slow.wait();
        journal.add("slow end");
        co_return WebResponse::text("slow done");
    });
    app.add_route(http::verb::get, "/stuck", [&journal](WebRequest&) -> awaitable<WebResponse> {
        journal.add("stuck start");
        // The exception is kept, its kind written down, and then thrown again, so the journal
        // shows how the wait ended while the cancellation still reaches the caller. Swallowing it
        // would make a cancelled handler look like one that ended by itself.
        std::exception_ptr error;
        try {
            co_await sleep_for(1h);
        } catch (...) {
            error = std::current_exception();
        }
        journal.add(is_cancellation(error) ? "stuck cancelled" : "stuck other");
        std::rethrow_exception(error);
    });
    app.on_startup([&journal]() -> awaitable<void> {
        // Comes before any request's entry, so with this table a journal of two entries means that
        // the first journaling handler has begun. The shutdown tests wait for just that.
        journal.add("startup");
        co_return;
    });
    app.on_cleanup([&journal]() -> awaitable<void> {
        journal.add("cleanup");
        co_return;
    });
    return app;
}

// Runs a server with `app` and the test body on one loop; stops the server
// after the body unless the body did.
struct Harness {
    // Members are built in this order and destroyed in reverse. The certificate has to come before
    // the TLS context, whose initialiser is given the paths of its files.
    TestCertificate certificate;
    asio::io_context io;
    asio::ssl::context tls = server_tls_context(certificate.cert_file(), certificate.key_file());
    // Collects the start-up message of the server, so tests can compare it or see that none was
    // written.
    std::ostringstream banner;

    void run(const WebApp& app, std::function<awaitable<void>(HttpServer&)> body,
             WebServerOptions options = {}) {
        // The options are a copy, so these changes do not touch the caller's object, from which
        // many test bodies read their time limits while the server runs.
        options.host = "127.0.0.1";
        // Port 0 has the system pick a free port, so tests running side by side do not collide;
        // the body asks server.port() for the real one. Signal handling is off, as the signal
        // tests go through serve() instead.
        options.port = 0;
        options.handle_signals = false;
        options.banner = &banner;
        HttpServer server(io.get_executor(), app, tls, options);
        std::exception_ptr server_error;
        std::exception_ptr body_error;
        bool server_done = false;
        // The completion handlers only store the exception. Throwing here would leave run_one() in
        // the middle of the test, with the other coroutine still holding references to these
        // locals.
        asio::co_spawn(io, server.run(), [&](std::exception_ptr e) {
            server_error = e;
            server_done = true;
        });
        bool body_done = false;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                // Polls for at least 500 times 2 ms, about a second, before giving up. A server
                // that has already ended stops the wait early, so a failed start does not use up
                // the whole time.
                for (int i = 0; i < 500 && !server.listening() && !server_done; ++i) co_await sleep_for(2ms);
                if (!server.listening()) throw std::runtime_error("server did not listen");
                // The body is a parameter of run() and lives until run() returns. That matters for
                // a lambda coroutine: its captures stay in the lambda object, not in the coroutine
                // frame.
                co_await body(server);
            },
            [&](std::exception_ptr e) {
                // Runs after a failure of the body too, so the server is told to stop either way.
                // When the body has called stop() itself, this is a second call.
                body_error = e;
                body_done = true;
                server.stop();
            });
        // If the server or the body hangs, this ends the loop after 30 seconds and the test fails
        // instead of blocking. Cancelling the timer calls the handler with an error code, and then
        // the loop is left alone.
        asio::steady_timer guard(io, 30s);
        guard.async_wait([&](boost::system::error_code ec) {
            if (!ec) io.stop();
        });
        while (!(server_done && body_done) && !io.stopped()) io.run_one();
        guard.cancel();
        // Lets handlers that are already queued, such as the cancelled guard's, run while the
        // locals they refer to still exist. It returns sooner when no work is left, and at once
        // when the guard has stopped the loop.
        io.run_for(100ms);
        EXPECT_TRUE(server_done) << "server did not stop";
        // When both failed, the body's exception is the one thrown, and the server's is dropped.
        if (body_error) std::rethrow_exception(body_error);
        if (server_error) std::rethrow_exception(server_error);
    }

    // The entry point's road: run_app on loopback until the server stops.
    void serve(const WebApp& app, WebServerOptions options = {}) {
        // Host and banner are set here, but port and signal handling stay as the caller gave them,
        // unlike in run(). The call blocks until run_app returns, and what run_app throws passes
        // straight to the test.
        options.host = "127.0.0.1";
        options.banner = &banner;
        run_app(io, app, tls, options);
    }
};

// ---------------------------------------------------------------- routing without sockets

TEST(WebApp, RoutesAndMapsFailuresWithoutASocket) {
    // The app is called directly with requests built by WebRequest::make, so a failure here lies
    // in routing or error mapping and not in sockets, TLS or HTTP parsing.
    Journal journal;
    WebApp app = test_app(journal);
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            struct Case {
                http::verb method;
                std::string target;
                unsigned status;
                std::string body;
            };
            // HEAD /hello still has GET's body at this level, while the client in the TLS test
            // receives none. HEAD /echo is 405 because that path has a POST handler and no GET. A
            // trailing slash makes another path, so /hello/ is 404, and the query string plays no
            // part in finding the route.
            const std::vector<Case> cases = {
                {http::verb::get, "/hello", 200, "{\"greeting\": \"h\\u00e9llo\", \"n\": 1}"},
                {http::verb::head, "/hello", 200, "{\"greeting\": \"h\\u00e9llo\", \"n\": 1}"},
                {http::verb::post, "/hello", 201, "posted"},
                {http::verb::delete_, "/hello", 405, "405: Method Not Allowed"},
                {http::verb::head, "/echo", 405, "405: Method Not Allowed"},
                {http::verb::get, "/missing", 404, "404: Not Found"},
                {http::verb::get, "/hello/", 404, "404: Not Found"},
                {http::verb::get, "/boom", 500, "500: Internal Server Error"},
                {http::verb::get, "/plain403", 403, "403: Forbidden"},
                {http::verb::get, "/peer?a=1", 200, "127.0.0.1|-|/peer|a=1"},
            };
            for (const auto& c : cases) {
                auto request = WebRequest::make(c.method, c.target);
                auto response = co_await app.handle(request);
                EXPECT_EQ(response.status, c.status) << c.target;
                EXPECT_EQ(response.body, c.body) << c.target;
            }
            // A handler's unexpected failure answers 500 and names its reason on standard error.
            ::testing::internal::CaptureStderr();
            // /boom is asked a second time because the loop above checked its answer without
            // capturing standard error.
            auto failing = WebRequest::make(http::verb::get, "/boom");
            EXPECT_EQ((co_await app.handle(failing)).status, 500u);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: GET /boom failed: unexpected\n");

            // A path that exists but lacks the method names those it has in Allow. HEAD is listed
            // though the table registers just GET and POST for /hello, since GET brings it along.
            auto request = WebRequest::make(http::verb::put, "/hello");
            auto response = co_await app.handle(request);
            EXPECT_EQ(response.headers.size(), 1u);
            // The check is written out because the ASSERT macros leave with a plain return, which
            // a coroutine may not contain. Without it a missing header would make the next line
            // read past the end of the list.
            if (response.headers.size() != 1u) co_return;
            EXPECT_EQ(response.headers[0].first, "Allow");
            EXPECT_EQ(response.headers[0].second, "GET, HEAD, POST");

            // The limit itself is already too much: a body of MAX_REQUEST_BODY_BYTES gets 413, one
            // byte less is read whole. The expected "1048575:" also fixes the constant at 1048576.
            auto big = WebRequest::make(http::verb::post, "/echo", std::string(MAX_REQUEST_BODY_BYTES, 'x'));
            EXPECT_EQ((co_await app.handle(big)).status, 413u);
            auto fits = WebRequest::make(http::verb::post, "/echo", std::string(MAX_REQUEST_BODY_BYTES - 1, 'x'));
            EXPECT_EQ((co_await app.handle(fits)).body.substr(0, 8), "1048575:");
        },
        [](std::exception_ptr e) {
            // Carries an exception of the coroutine out of io.run(), so the test fails. Ignored
            // here, it would end the coroutine early and leave the remaining checks undone without
            // notice.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    EXPECT_THROW(app.add_route(http::verb::get, "/hello", {}), ValueError);
}

// Fixes the texts clients get. A status without a known phrase, such as 430, is given as the bare
// number, and a text passed to WebError replaces the default whole, status number included.
TEST(WebResponse, ErrorTextsAndJson) {
    EXPECT_EQ(default_error_text(404), "404: Not Found");
    EXPECT_EQ(default_error_text(413), "413: Payload Too Large");
    EXPECT_EQ(default_error_text(430), "430");
    EXPECT_EQ(WebError(503, "Quorvel Cloud is not configured").text(), "Quorvel Cloud is not configured");
    EXPECT_EQ(WebError(401).text(), "401: Unauthorized");
    // Each inner pair begins with a string, so Boost.JSON reads the braces as an object and not as
    // an array of arrays. The expected text has a blank after each comma and colon.
    auto response = WebResponse::json(boost::json::value{{"a", 1}, {"b", boost::json::array{1, 2}}});
    EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(response.body, "{\"a\": 1, \"b\": [1, 2]}");
    EXPECT_EQ(WebResponse::error(409, "Agent is already bound").content_type, "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------- over TLS

TEST(HttpServer, ServesRoutesHeadErrorsAndKeepAlive) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        // One client is used for the whole sequence, so every answer after the first also shows
        // that the one before, error or not, left the connection usable and in step.
        Client client(co_await asio::this_coro::executor);
        co_await client.connect(server.port());

        auto hello = co_await client.send(http::verb::get, "/hello");
        EXPECT_EQ(hello.result_int(), 200u);
        EXPECT_EQ(hello[http::field::content_type], "application/json; charset=utf-8");
        EXPECT_EQ(hello.body(), "{\"greeting\": \"h\\u00e9llo\", \"n\": 1}");

        // Same connection throughout: keep-alive.
        auto head = co_await client.send(http::verb::head, "/hello");
        EXPECT_EQ(head.result_int(), 200u);
        // HEAD announces the length GET's body would have, taken here from the answer above, but
        // sends no body.
        EXPECT_EQ(head[http::field::content_length], std::to_string(hello.body().size()));
        EXPECT_TRUE(head.body().empty());

        auto missing = co_await client.send(http::verb::get, "/nothing");
        EXPECT_EQ(missing.result_int(), 404u);
        EXPECT_EQ(missing.body(), "404: Not Found");
        EXPECT_EQ(missing[http::field::content_type], "text/plain; charset=utf-8");

        auto wrong = co_await client.send(http::verb::delete_, "/hello");
        EXPECT_EQ(wrong.result_int(), 405u);
        EXPECT_EQ(wrong.body(), "405: Method Not Allowed");
        EXPECT_EQ(wrong[http::field::allow], "GET, HEAD, POST");

        auto boom = co_await client.send(http::verb::get, "/boom");
        EXPECT_EQ(boom.result_int(), 500u);
        EXPECT_EQ(boom.body(), "500: Internal Server Error");
        // A handler's unexpected exception costs its own request a 500 and no more: the next
        // request on the same connection is served.
        auto after = co_await client.send(http::verb::get, "/hello");
        EXPECT_EQ(after.result_int(), 200u);

        // Caller-chosen text stays in the body; the reason phrase is standard.
        auto forbidden = co_await client.send(http::verb::get, "/forbidden");
        EXPECT_EQ(forbidden.result_int(), 403u);
        EXPECT_EQ(forbidden.reason(), "Forbidden");
        EXPECT_EQ(forbidden.body(), "Nope\r\nX-Injected: 1");
        // Looks at the parsed headers: the line break within the error text has not become a
        // header of its own.
        EXPECT_EQ(forbidden.count("X-Injected"), 0u);

        // Built by hand because send() has no way to add a header. The query reaches the handler
        // without its question mark.
        http::request<http::string_body> probe{http::verb::get, "/peer?x=y", 11};
        probe.set("X-Probe", "seen");
        auto peer = co_await client.request(probe);
        EXPECT_EQ(peer.body(), "127.0.0.1|seen|/peer|x=y");

        auto json = co_await client.send(http::verb::post, "/json", "{\"k\": [1, 2.5]}");
        EXPECT_EQ(json.body(), "{\"k\": [1, 2.5]}");
        // The handler does not catch the failure of read_json, and the expected answer is 500, not
        // 400. The next line shows that the connection goes on after it.
        auto bad_json = co_await client.send(http::verb::post, "/json", "{nope");
        EXPECT_EQ(bad_json.result_int(), 500u);
        EXPECT_EQ((co_await client.send(http::verb::get, "/hello")).result_int(), 200u);
    });
    // Compared after run() has returned, when the server has ended: each hook ran once, the
    // start-up one first.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"startup", "cleanup"}));
}

TEST(HttpServer, BodyLimitAtExactlyOneMebibyte) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            Client client(ex);
            co_await client.connect(server.port());
            // The largest body that is accepted, one byte below the limit. The short request after
            // it goes over the same connection, so the large body must have been taken off it to
            // the last byte.
            auto fits = co_await client.send(http::verb::post, "/echo", std::string(1048575, 'a'));
            EXPECT_EQ(fits.result_int(), 200u);
            EXPECT_EQ(fits.body(), "1048575:aaaaaaaaaaaaaaaa");
            EXPECT_TRUE(fits.keep_alive());
            auto small = co_await client.send(http::verb::post, "/echo", "xyz");
            EXPECT_EQ(small.body(), "3:xyz");
        }
        {
            // Declared length at the limit: refused before the body is read.
            Client client(ex);
            co_await client.connect(server.port());
            // The client writes the whole mebibyte before it reads, so the refusal has to stay
            // readable until the client has finished sending.
            auto refused = co_await client.send(http::verb::post, "/echo", std::string(1048576, 'b'));
            EXPECT_EQ(refused.result_int(), 413u);
            EXPECT_EQ(refused.body(), "413: Payload Too Large");
            EXPECT_FALSE(refused.keep_alive());
            EXPECT_TRUE(co_await client.closed_by_peer());
        }
        {
            // Chunked: no length up front; refused once 1048576 bytes arrived.
            Client client(ex);
            co_await client.connect(server.port());
            http::request<http::string_body> req{http::verb::post, "/echo", 11};
            // Marks the request as chunked before request() sees it, so no Content-Length is added
            // and the server can learn the size only by counting what arrives.
            req.chunked(true);
            req.body() = std::string(1048576, 'c');
            auto refused = co_await client.request(req);
            EXPECT_EQ(refused.result_int(), 413u);
        }
        {
            Client client(ex);
            co_await client.connect(server.port());
            http::request<http::string_body> req{http::verb::post, "/echo", 11};
            req.chunked(true);
            // One byte fewer than above, in chunks: the limit is the same for both kinds of
            // framing, and the chunk headers do not count towards it.
            req.body() = std::string(1048575, 'd');
            auto fits = co_await client.request(req);
            EXPECT_EQ(fits.body().substr(0, 8), "1048575:");
        }
        {
            // A handler that never reads the body: the body is skipped and
            // the connection stays usable; no 413 without a read.
            Client client(ex);
            co_await client.connect(server.port());
            // The answer to the next request, "5:after", shows that skipping stopped exactly at
            // the end of the 200000 bytes; one byte off, and the next request line would be
            // garbled.
            auto ignored = co_await client.send(http::verb::post, "/ignore", std::string(200000, 'e'));
            EXPECT_EQ(ignored.body(), "ignored");
            auto next = co_await client.send(http::verb::post, "/echo", "after");
            EXPECT_EQ(next.body(), "5:after");
            // Twice the limit for reading, yet answered with 200: that limit concerns handlers
            // that ask for the body.
            auto large = co_await client.send(http::verb::post, "/ignore", std::string(2 * 1048576, 'f'));
            EXPECT_EQ(large.result_int(), 200u);
        }
    });
}

// The interim 100 tells the client to go on and send its body. Sent too early, it would invite a
// body nobody wants; not sent at all, a client that waits for it would stall.
TEST(HttpServer, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            Client client(ex);
            co_await client.connect(server.port());
            // Headers only. The client keeps the five bytes back until the interim answer has
            // come, so a server that waited for the body first would hang here.
            co_await client.write_raw(
                "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
            auto interim = co_await client.read();
            EXPECT_EQ(interim.result_int(), 100u);
            co_await client.write_raw("hello");
            auto final = co_await client.read();
            EXPECT_EQ(final.body(), "5:hello");
        }
        {
            // Too large: refused at once, no go-ahead, no body expected.
            Client client(ex);
            co_await client.connect(server.port());
            co_await client.write_raw(
                "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
            // The first answer is the 413 itself and no 100 before it. Not one of the 5000000
            // announced bytes was sent, so the refusal rests on the declared length.
            auto refused = co_await client.read();
            EXPECT_EQ(refused.result_int(), 413u);
            EXPECT_FALSE(refused.keep_alive());
        }
    });
}

TEST(HttpServer, AChunkSizeLineOrTrailerThatNeverEndsIsRefused) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    WebServerOptions options;
    options.body_timeout = 5s;  // within it, not after it
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Far more than the server holds of a line; nothing ends it.
            const std::string endless(300000, 'a');
            // The loop below puts the endless part in three places: in the extension of the first
            // chunk's size line, in that of a later chunk after a good one, and in a trailer line
            // after the final chunk of size 0. Each of these lines lacks its end.
            const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (const std::string& request : {post + "5;ext=" + endless, post + "3\r\nabc\r\n5;ext=" + endless,
                                               post + "3\r\nabc\r\n0\r\nX-Trailer: " + endless}) {
                Client client(ex);
                co_await client.connect(server.port());
                const auto started = std::chrono::steady_clock::now();
                co_await client.write_raw(request);
                auto refused = co_await client.read();
                EXPECT_EQ(refused.result_int(), 413u) << request.substr(0, 90);
                EXPECT_EQ(refused.body(), "413: Payload Too Large");
                EXPECT_FALSE(refused.keep_alive());
                // Sooner than the body timeout, so what ends the request is the amount sent and
                // not the deadline.
                EXPECT_LT(std::chrono::steady_clock::now() - started, options.body_timeout);
                EXPECT_TRUE(co_await client.closed_by_peer());
            }
        },
        options);
}

TEST(HttpServer, MalformedRequestGets400AndIdleConnectionsClose) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    WebServerOptions options;
    options.keep_alive_timeout = 300ms;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            {
                Client client(ex);
                co_await client.connect(server.port());
                // Well terminated, but no valid request line. The server answers before it closes,
                // so the client learns why.
                co_await client.write_raw("NOT A REQUEST\r\n\r\n");
                auto response = co_await client.read();
                EXPECT_EQ(response.result_int(), 400u);
                EXPECT_EQ(response.body(), "400: Bad Request");
            }
            {
                Client client(ex);
                co_await client.connect(server.port());
                EXPECT_EQ((co_await client.send(http::verb::get, "/hello")).result_int(), 200u);
                auto started = std::chrono::steady_clock::now();
                EXPECT_TRUE(co_await client.closed_by_peer());
                auto waited = std::chrono::steady_clock::now() - started;
                // A little below the 300 ms set, because the client starts its clock when it has
                // read the answer, and by then the server's own wait may already have begun.
                EXPECT_GE(waited, 250ms);
            }
        },
        options);
}

// A plain TCP connection that sends nothing; true when the server closes it.
awaitable<bool> silent_tcp_closed(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    char byte = 0;
    // A byte sent by the server would make this false as well: the connection has to end without
    // any data.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec && n == 0;
}

TEST(HttpServer, ClientsThatStopSendingAreClosedAfterTheirDeadlines) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    // Notes whether the body was read or which status ended the read, then throws the error on, so
    // the server still deals with it as with any failed handler.
    app.add_route(http::verb::post, "/read", [&journal](WebRequest& request) -> awaitable<WebResponse> {
        try {
            co_await request.read_body();
            journal.add("read");
        } catch (const WebError& error) {
            journal.add("read failed " + std::to_string(error.status()));
            throw;
        }
        co_return WebResponse::text("read");
    });
    WebServerOptions options;
    options.header_timeout = 300ms;
    options.body_timeout = 300ms;
    options.keep_alive_timeout = 20s;  // far beyond both: a close before it is the deadline's
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // Ten seconds lie far above the 300 ms deadlines, which leaves room for a slow
            // machine, and far below the 20 seconds of keep-alive, so a close within them cannot
            // come from the latter.
            const auto closed_in_time = [](auto started) {
                return std::chrono::steady_clock::now() - started < 10s;
            };

            // No TLS handshake at all.
            auto started = std::chrono::steady_clock::now();
            EXPECT_TRUE(co_await silent_tcp_closed(port));
            EXPECT_TRUE(closed_in_time(started));

            // Half the headers of a first request.
            Client half_headers(ex);
            co_await half_headers.connect(port);
            started = std::chrono::steady_clock::now();
            co_await half_headers.write_raw("POST /read HTTP/1.1\r\nHost: localhost\r\n");
            EXPECT_TRUE(co_await half_headers.closed_by_peer());
            EXPECT_TRUE(closed_in_time(started));

            // Headers, then 10 of the 100 bytes announced: the handler's read
            // fails with 408 instead of holding it, and the connection closes.
            Client stalled_body(ex);
            co_await stalled_body.connect(port);
            started = std::chrono::steady_clock::now();
            co_await stalled_body.write_raw(
                "POST /read HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
            // closed_by_peer() is true only when no answer bytes arrive first, so the 408 is seen
            // by the handler and the journal while the client gets just the close.
            EXPECT_TRUE(co_await stalled_body.closed_by_peer());
            EXPECT_TRUE(closed_in_time(started));
            EXPECT_EQ(journal.events.back(), "read failed 408");

            // A kept-alive connection may idle, but a request once begun has
            // the header deadline, not the keep-alive time.
            Client kept(ex);
            co_await kept.connect(port);
            EXPECT_EQ((co_await kept.send(http::verb::get, "/hello")).result_int(), 200u);
            // 400 ms is more than the header deadline of 300 ms and much less than the keep-alive
            // time. The request after it must still be served, which shows that the header
            // deadline does not run while the connection idles.
            co_await sleep_for(400ms);  // idle beyond the header deadline: still open
            EXPECT_EQ((co_await kept.send(http::verb::post, "/read", "whole")).body(), "read");
            started = std::chrono::steady_clock::now();
            // One header line and no end: from here on the header deadline counts, although the
            // connection has served requests before.
            co_await kept.write_raw("GET /hello HTTP/1.1\r\n");
            EXPECT_TRUE(co_await kept.closed_by_peer());
            EXPECT_TRUE(closed_in_time(started));
        },
        options);
}

TEST(HttpServer, MalformedFramingGets400AndCloses) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    WebServerOptions options;
    options.max_connections_per_address = 16;  // every case at once, from one address
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        struct Case {
            std::string request;
            unsigned status;
        };
        // The first three cases break the chunks themselves: "zz" is no hex size, "xyz" stands
        // where the next size should be, and a chunk of size 3 is followed by "def" and not by a
        // line end. The others leave the length unclear, through a last coding that is not
        // chunked, chunked named twice, an empty list, both kinds of length at once, or two
        // lengths that differ.
        const std::string post = "POST /echo HTTP/1.1\r\nHost: localhost\r\n";
        const std::vector<Case> cases = {
            {post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
            {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nxyz\r\n", 400},
            {post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", 400},
            // The body's end cannot be known: never read as an empty body.
            {post + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
            {"POST /ignore HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
            {post + "Transfer-Encoding: chunked, gzip\r\n\r\nabc", 400},
            {post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
            {post + "Transfer-Encoding: ,\r\n\r\nabc", 400},
            {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
            {post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
            // Framed, but in a coding the server does not decode.
            {post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
            {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        };
        // All at once: each close waits for its peer to go quiet.
        std::vector<Task> tasks;
        for (const auto& c : cases) {
            // The lambda refers to its case and to the server by reference. Both outlive the
            // tasks, because join_all is awaited in this same scope.
            tasks.push_back(Task::spawn(ex, [&c, &server, ex]() -> awaitable<void> {
                Client client(ex);
                co_await client.connect(server.port());
                co_await client.write_raw(c.request);
                auto response = co_await client.read();
                EXPECT_EQ(response.result_int(), c.status) << c.request;
                EXPECT_EQ(response.body(), default_error_text(c.status)) << c.request;
                EXPECT_FALSE(response.keep_alive()) << c.request;
                EXPECT_TRUE(co_await client.closed_by_peer()) << c.request;
            }));
        }
        co_await join_all(tasks);
        // An exception in a task, such as a failed connect or read, skips the checks after it, so
        // it has to count as a failure here.
        for (const auto& task : tasks) EXPECT_FALSE(task.failed());
        // Chunked in any letter case, with parameters, blanks and empty
        // list elements, is read as usual.
        Client client(ex);
        co_await client.connect(server.port());
        // The list begins with an empty element, then names the coding with a capital letter, a
        // blank and a parameter. Chunks of 3 and 2 bytes join to "abcde", hence "5:abcde".
        co_await client.write_raw(post + "Transfer-Encoding: , Chunked ;x=1\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        EXPECT_EQ((co_await client.read()).body(), "5:abcde");
        // Another request on the same connection: the server found the true end of the chunked
        // body.
        EXPECT_EQ((co_await client.send(http::verb::get, "/hello")).result_int(), 200u);
    }, options);
}

// A plain TCP connection from `source` (a loopback address) that sends nothing.
awaitable<tcp::socket> idle_socket(std::uint16_t port, const std::string& source) {
    tcp::socket socket(co_await asio::this_coro::executor);
    // Opened and bound by hand so that the server sees the chosen source address. The handshake is
    // left out, so to the server this is a connection that has sent nothing.
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    co_return socket;
}

// True while the server has neither closed the socket nor sent anything on it.
bool still_open(tcp::socket& socket) {
    // Makes the read return at once with would_block when nothing is there. An end of stream, a
    // reset or a byte received all give false; a received byte is consumed, so this suits sockets
    // on which nothing is expected.
    socket.non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::would_block;
}

std::size_t count_of(const Journal& journal, const std::string& event) {
    return static_cast<std::size_t>(std::count(journal.events.begin(), journal.events.end(), event));
}

// Begins GET /slow on `client` and waits until its handler runs.
awaitable<void> start_slow(Client& client, const Journal& journal) {
    // Several clients may be in /slow at once, so the wait is for one more entry than before and
    // not for the first. On return the handler has started, and the connection counts as serving a
    // request.
    const auto before = count_of(journal, "slow start");
    co_await client.write(http::verb::get, "/slow");
    EXPECT_TRUE(co_await testing::wait_until([&] { return count_of(journal, "slow start") > before; }, 10000ms));
}

// True when the server closes a new TLS connection from `source` at once.
awaitable<bool> refused_from(std::uint16_t port, const std::string& source) {
    Client client(co_await asio::this_coro::executor);
    try {
        // A refused connection can end during connect or the handshake, which throws, or just
        // after it, which the last line sees. On a connection that is served instead, that last
        // line goes on waiting.
        co_await client.connect(port, source);
    } catch (const boost::system::system_error&) {
        co_return true;
    }
    co_return co_await client.closed_by_peer();
}

std::string share_warning(const std::string& address, int share) {
    // The exact line expected in the log. Tests compare the whole log with it, so a second
    // warning, or a different count, fails them too.
    return "warning: " + address + " has " + std::to_string(share) +
           " connections open to the local HTTPS server, the limit for one address; each new one replaces its "
           "longest idle one, else one finished or stalled, or is closed while there is none\n";
}

// Fits the tests that set a share of 3 and crowd the server from 127.0.0.2.
const std::string CROWDED_ADDRESS_WARNING = share_warning("127.0.0.2", 3);

std::string cap_warning(int cap) {
    // The expected line for the server-wide limit. Its rule of "at least two more" is what the
    // tests below trace: a newcomer whose address holds none needs an address with two or more,
    // one whose address holds three needs one with five.
    return "warning: the local HTTPS server has " + std::to_string(cap) +
           " connections open, its limit; each new one replaces the longest idle one, else one finished or "
           "stalled, of the address holding most, if that is at least two more than the newcomer's, or is "
           "closed while there is none\n";
}

TEST(HttpServer, IdleConnectionsMakeRoomForNewOnesOfTheirAddressAndAtTheCap) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    options.max_connections = 6;
    options.max_connections_per_address = 3;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // One host holds idle sockets past its share: each new one
            // closes the host's own longest idle one ...
            std::vector<tcp::socket> crowd;
            // Sockets 0 to 2 fill the share, socket 3 pushes out 0 and socket 4 pushes out 1. That
            // leaves 2, 3 and 4 open.
            for (int i = 0; i < 5; ++i) crowd.push_back(co_await idle_socket(port, "127.0.0.2"));
            EXPECT_TRUE(co_await testing::wait_for_eof(crowd[0], 10s));
            EXPECT_TRUE(co_await testing::wait_for_eof(crowd[1], 10s));
            // ... and another address is served at once.
            Client other(ex);
            co_await other.connect(port, "127.0.0.1");
            EXPECT_EQ((co_await other.send(http::verb::get, "/hello")).result_int(), 200u);
            for (std::size_t i = 2; i < crowd.size(); ++i) EXPECT_TRUE(still_open(crowd[i])) << i;
            // Two connections were replaced, but there is a single warning.
            EXPECT_EQ(log.str(), CROWDED_ADDRESS_WARNING);

            // At the cap (3 + 1 + 2) a newcomer replaces the connection idle
            // longest of the address holding most.
            std::vector<tcp::socket> third;
            for (int i = 0; i < 2; ++i) third.push_back(co_await idle_socket(port, "127.0.0.3"));
            Client newcomer(ex);
            co_await newcomer.connect(port, "127.0.0.4");
            EXPECT_EQ((co_await newcomer.send(http::verb::get, "/hello")).result_int(), 200u);
            EXPECT_TRUE(co_await testing::wait_for_eof(crowd[2], 10s));
            EXPECT_TRUE(still_open(crowd[3]));
            EXPECT_TRUE(still_open(crowd[4]));
            for (auto& socket : third) EXPECT_TRUE(still_open(socket));
            // Kept-alive connections are served on.
            EXPECT_EQ((co_await other.send(http::verb::get, "/hello")).result_int(), 200u);
            EXPECT_EQ((co_await newcomer.send(http::verb::get, "/hello")).result_int(), 200u);
            // The cap has a warning of its own, written after the one for the share.
            EXPECT_EQ(log.str(), CROWDED_ADDRESS_WARNING + cap_warning(6));
        },
        options);
}

TEST(HttpServer, ConnectionsServingARequestAreNeverClosedToMakeRoom) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    // Three connections from one address and two from another fill the server.
    options.max_connections = 5;
    options.max_connections_per_address = 3;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // An address whose share all serves requests: its next
            // connection is closed, another address is still served.
            std::vector<std::unique_ptr<Client>> busy;
            for (int i = 0; i < 3; ++i) {
                busy.push_back(std::make_unique<Client>(ex));
                co_await busy.back()->connect(port, "127.0.0.2");
                // Waiting for each handler to start matters: a connection that had not begun its
                // request would count as idle and could be replaced.
                co_await start_slow(*busy.back(), journal);
            }
            // The address is at its share with three requests in progress, so there is none to
            // replace and the fourth connection is the one that goes.
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.2"));
            Client other(ex);
            co_await other.connect(port, "127.0.0.1");
            EXPECT_EQ((co_await other.send(http::verb::get, "/hello")).result_int(), 200u);
            Client second(ex);
            co_await second.connect(port, "127.0.0.1");
            EXPECT_EQ((co_await second.send(http::verb::get, "/hello")).result_int(), 200u);
            EXPECT_EQ(log.str(), CROWDED_ADDRESS_WARNING);

            // At the cap, only an idle connection makes room, though the
            // address serving requests holds more; once all five serve
            // requests, a newcomer is closed.
            Client newcomer(ex);
            co_await newcomer.connect(port, "127.0.0.3");
            EXPECT_TRUE(co_await other.closed_by_peer());
            EXPECT_EQ((co_await newcomer.send(http::verb::get, "/hello")).result_int(), 200u);
            // Together with the three busy ones, these two bring all five connections into a
            // request, so the next newcomer finds none to replace.
            co_await start_slow(newcomer, journal);
            co_await start_slow(second, journal);
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.4"));
            EXPECT_EQ(log.str(), CROWDED_ADDRESS_WARNING + cap_warning(5));

            // Set once, this frees all five waiting handlers. Each client getting its answer shows
            // that none was closed to make room.
            journal.release_slow.set();
            for (auto& client : busy) EXPECT_EQ((co_await client->read()).body(), "slow done");
            EXPECT_EQ((co_await newcomer.read()).body(), "slow done");
            EXPECT_EQ((co_await second.read()).body(), "slow done");
        },
        options);
}

// The key decides which connections count together. An IPv4 address written as IPv4-mapped IPv6
// gets the key of the plain IPv4 address, and the long and short spellings of one IPv6 address
// give the same key, so a host cannot count twice through spelling.
TEST(HttpServer, ClientShareKeysCountEachAddressWhole) {
    struct Case {
        std::string address;
        std::string key;
    };
    // Hosts of one LAN share its /64: each IPv6 address counts on its own.
    const std::vector<Case> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2:a:b:c:d"},
        {"2001:db8:1:2::1", "2001:db8:1:2::1"},
        {"2001:db8:1:2:0:0:0:1", "2001:db8:1:2::1"},
        {"::1", "::1"},
        // A link-local address is one per link: the scope stays.
        {"fe80::1:2%4242", "fe80::1:2%4242"},
        {"fe80::1:2%4243", "fe80::1:2%4243"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client_share_key(asio::ip::make_address(c.address)), c.key) << c.address;
    }
}

// A POST to /echo whose body never comes, from `source`: once the interim
// 100 has arrived, the handler waits for the body.
awaitable<std::unique_ptr<Client>> stalled_body(std::uint16_t port, const std::string& source,
                                                std::size_t length = 100) {
    auto client = std::make_unique<Client>(co_await asio::this_coro::executor);
    co_await client->connect(port, source);
    // Asking for the interim 100 gives a sure sign, without a sleep, that the handler has reached
    // its read. The connection then counts as a request waiting for its peer and not as idle.
    co_await client->write_raw("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
                               "\r\nExpect: 100-continue\r\n\r\n");
    // Reading the 100 also takes in the session tickets that TLS 1.3 sends after the handshake, so
    // untouched() later finds an empty socket.
    EXPECT_EQ((co_await client->read()).result_int(), 100u);
    co_return client;
}

// The answer a stalled request gets when it gives its place, then the close.
awaitable<void> expect_gave_way(Client& client, const std::string& name) {
    // The answer comes before the close, unlike for an idle connection, which is closed without
    // one. The name tells in a failure message which of several clients was meant.
    auto answer = co_await client.read();
    EXPECT_EQ(answer.result_int(), 408u) << name;
    EXPECT_EQ(answer.body(), "408: Request Timeout") << name;
    EXPECT_FALSE(answer.keep_alive()) << name;
    EXPECT_TRUE(co_await client.closed_by_peer()) << name;
}

TEST(HttpServer, AtTheCapIdleThenFinishedThenStalledConnectionsGiveTheirPlace) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    // One connection of another address and six of the crowd make seven. The share per address is
    // left at its default, so the cap alone is at work here.
    options.max_connections = 7;
    options.stall_time = 300ms;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // One address holds six connections. Requests that stopped
            // sending: one halfway through its headers (after a first
            // request, which also took in what TLS sends after the
            // handshake), then two whose bodies never come.
            const std::string crowd = "127.0.0.2";
            Client half_headers(ex);
            co_await half_headers.connect(port, crowd);
            EXPECT_EQ((co_await half_headers.send(http::verb::get, "/hello")).result_int(), 200u);
            // Begins a second request and leaves it at two header lines. From now on this is the
            // stalled connection that has waited longest.
            co_await half_headers.write_raw("POST /echo HTTP/1.1\r\nHost: localhost\r\n");
            auto first_body = co_await stalled_body(port, crowd);
            auto second_body = co_await stalled_body(port, crowd);
            // A request in progress; an answered request whose unread body is
            // being skipped; an idle kept-alive connection.
            Client busy(ex);
            co_await busy.connect(port, crowd);
            co_await start_slow(busy, journal);
            Client draining(ex);
            co_await draining.connect(port, crowd);
            // Sends 10 of the 1000 announced bytes. The handler answers without reading, and the
            // server then waits to skip the remaining 990: finished, but not idle.
            co_await draining.write_raw(
                "POST /ignore HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n0123456789");
            auto ignored = co_await draining.read();
            EXPECT_EQ(ignored.body(), "ignored");
            EXPECT_TRUE(ignored.keep_alive());
            Client idle(ex);
            co_await idle.connect(port, crowd);
            EXPECT_EQ((co_await idle.send(http::verb::get, "/hello")).result_int(), 200u);
            // Another address's idle connection: seven open, the cap. The
            // stalled have sent nothing since before this point: after the
            // stall time they are stalled.
            Client alone(ex);
            co_await alone.connect(port, "127.0.0.3");
            EXPECT_EQ((co_await alone.send(http::verb::get, "/hello")).result_int(), 200u);
            // Counted from after the last bytes of the stalled clients, so that each of them has
            // been quiet for at least the stall time when the first newcomer arrives.
            co_await sleep_for(options.stall_time);

            // Each newcomer is served, then serves a request of its own.
            std::vector<std::unique_ptr<Client>> newcomers;
            // Every newcomer ends up serving /slow, so it cannot be the next to give way. The
            // lambda is a named local and the address string lasts until the co_await is over, so
            // the references inside this coroutine stay valid.
            const auto newcomer = [&](const std::string& source) -> awaitable<void> {
                newcomers.push_back(std::make_unique<Client>(ex));
                co_await newcomers.back()->connect(port, source);
                EXPECT_EQ((co_await newcomers.back()->send(http::verb::get, "/hello")).result_int(), 200u);
                co_await start_slow(*newcomers.back(), journal);
            };
            // The crowd's places go, though the other address's idle
            // connection has waited longer than the stalled ones.
            co_await newcomer("127.0.0.11");
            EXPECT_TRUE(co_await idle.closed_by_peer());
            EXPECT_TRUE(draining.untouched());
            co_await newcomer("127.0.0.12");
            // This request had its answer already, so the client sees only the close and no 408.
            EXPECT_TRUE(co_await draining.closed_by_peer());
            EXPECT_TRUE(half_headers.untouched());
            EXPECT_TRUE(first_body->untouched());
            // The stalled, longest waiting first, each answered 408.
            co_await newcomer("127.0.0.13");
            co_await expect_gave_way(half_headers, "half headers");
            EXPECT_TRUE(first_body->untouched());
            co_await newcomer("127.0.0.14");
            co_await expect_gave_way(*first_body, "first body");
            EXPECT_TRUE(second_body->untouched());
            EXPECT_TRUE(alone.untouched());
            // The crowd is down to two, the busy one and a stalled one: one
            // more newcomer takes the stalled one's place ...
            co_await newcomer("127.0.0.15");
            co_await expect_gave_way(*second_body, "second body");
            // ... and then no address holds two more than a newcomer's own.
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.16"));
            EXPECT_TRUE(alone.untouched());
            // Six newcomers met a full server, five served and one closed, yet the warning stands
            // in the log once.
            EXPECT_EQ(log.str(), cap_warning(7));

            journal.release_slow.set();
            EXPECT_EQ((co_await busy.read()).body(), "slow done");
            for (auto& client : newcomers) EXPECT_EQ((co_await client->read()).body(), "slow done");
            EXPECT_EQ((co_await alone.send(http::verb::get, "/hello")).result_int(), 200u);
        },
        options);
}

TEST(HttpServer, AtTheCapOnlyAnAddressHoldingTwoMoreGivesWayTheOneHoldingMostFirst) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    // Filled completely by the six stalled requests, two from one address and four from the other.
    options.max_connections = 6;
    options.stall_time = 300ms;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // Stalled bodies: two of one address, then four of another.
            std::vector<std::unique_ptr<Client>> few;
            for (int i = 0; i < 2; ++i) few.push_back(co_await stalled_body(port, "127.0.0.3"));
            std::vector<std::unique_ptr<Client>> many;
            for (int i = 0; i < 4; ++i) many.push_back(co_await stalled_body(port, "127.0.0.2"));
            // After this, having stalled is no longer what tells them apart; what decides is how
            // many connections an address holds, and then how long each has waited.
            co_await sleep_for(options.stall_time);  // all stalled from here on

            // The address holding most gives way, though the other's have
            // waited longer ...
            Client first(ex);
            co_await first.connect(port, "127.0.0.4");
            co_await expect_gave_way(*many[0], "many 0");
            EXPECT_EQ((co_await first.send(http::verb::get, "/hello")).result_int(), 200u);
            // ... and cannot take its place back: no address holds two more
            // than its three.
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.2"));
            Client second(ex);
            // Three against two, so the same address gives way again and both are left with two.
            co_await second.connect(port, "127.0.0.5");
            co_await expect_gave_way(*many[1], "many 1");
            // Two and two: the one stalled longest.
            Client third(ex);
            co_await third.connect(port, "127.0.0.6");
            co_await expect_gave_way(*few[0], "few 0");
            // An address holding one finds none holding three.
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.4"));
            EXPECT_TRUE(few[1]->untouched());
            for (std::size_t i = 2; i < many.size(); ++i) EXPECT_TRUE(many[i]->untouched()) << i;
            EXPECT_EQ((co_await first.send(http::verb::get, "/hello")).result_int(), 200u);
            EXPECT_EQ((co_await second.send(http::verb::get, "/hello")).result_int(), 200u);
            EXPECT_EQ((co_await third.send(http::verb::get, "/hello")).result_int(), 200u);
        },
        options);
}

TEST(HttpServer, AnAddressAtItsShareReplacesItsOwnStalledRequest) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    // A share of two, and far from the server's cap, so it is the address's own limit that forces
    // the replacement.
    options.max_connections_per_address = 2;
    options.stall_time = 300ms;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto first = co_await stalled_body(server.port(), "127.0.0.2");
            auto second = co_await stalled_body(server.port(), "127.0.0.2");
            co_await sleep_for(options.stall_time);  // both stalled from here on
            Client third(ex);
            co_await third.connect(server.port(), "127.0.0.2");
            EXPECT_EQ((co_await third.send(http::verb::get, "/hello")).result_int(), 200u);
            // The older of the two stalled requests goes, with its 408, and the younger one stays.
            co_await expect_gave_way(*first, "first");
            EXPECT_TRUE(second->untouched());
            EXPECT_EQ(log.str(), share_warning("127.0.0.2", 2));
        },
        options);
}

TEST(HttpServer, ARequestStillSendingItsBodyKeepsItsPlace) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    options.max_connections = 2;
    // A hundred times the 20 ms between the bytes of the trickle, so a delay on a busy machine
    // does not make the sending client look stalled.
    options.stall_time = 2s;
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // Both wait for their bodies, the sending one longer; it sends a
            // byte far more often than the stall time.
            constexpr std::size_t LENGTH = 100000;
            // Started first, so if waiting were counted from the start of the request, this one
            // would give way before the quiet one.
            auto sending = co_await stalled_body(port, "127.0.0.1", LENGTH);
            auto quiet = co_await stalled_body(port, "127.0.0.1");
            std::size_t sent = 0;
            bool stop = false;
            // The task uses stop, sent and the client by reference, so it must have ended before
            // this scope does; the join below sees to that.
            auto trickle = Task::spawn(ex, [&]() -> awaitable<void> {
                while (!stop) {
                    co_await sending->write_raw("s");
                    ++sent;
                    co_await sleep_for(20ms);
                }
            });
            co_await sleep_for(options.stall_time);  // the quiet one is stalled from here on

            Client newcomer(ex);
            co_await newcomer.connect(port, "127.0.0.2");
            EXPECT_EQ((co_await newcomer.send(http::verb::get, "/hello")).result_int(), 200u);
            co_await expect_gave_way(*quiet, "quiet");
            co_await start_slow(newcomer, journal);
            // The newcomer is serving /slow and the other request is still receiving, so there is
            // nothing left to replace.
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.3"));
            EXPECT_TRUE(sending->untouched());

            stop = true;
            // Joined before the rest is written, because a TLS stream allows one write at a time.
            // It also settles the count in sent, which goes up after each finished write.
            co_await trickle.join();
            // Tops the body up to exactly 100000 bytes. With 100 bytes trickled, for example,
            // 99900 follow; one too few and the answer would not come.
            co_await sending->write_raw(std::string(LENGTH - sent, 's'));
            EXPECT_EQ((co_await sending->read()).body(), std::to_string(LENGTH) + ":ssssssssssssssss");
            journal.release_slow.set();
            EXPECT_EQ((co_await newcomer.read()).body(), "slow done");
        },
        options);
}

TEST(HttpServer, ARequestThatHasBegunIsNotIdle) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    std::ostringstream log;
    WebServerOptions options;
    options.max_connections = 2;
    options.stall_time = 1h;  // nothing stalls here
    options.log = &log;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            const auto port = server.port();
            // Half the headers: a request has begun, and keeps its place.
            Client begun(ex);
            co_await begun.connect(port);
            co_await begun.write_raw("GET /hello HTTP/1.1\r\n");
            Client busy(ex);
            co_await busy.connect(port);
            co_await start_slow(busy, journal);
            EXPECT_TRUE(co_await refused_from(port, "127.0.0.2"));
            co_await begun.write_raw("Host: localhost\r\n\r\n");
            // The request that was refused no room is completed and answered; its connection is
            // now between requests.
            EXPECT_EQ((co_await begun.read()).result_int(), 200u);

            // A whole request that has reached the host but not yet been read
            // when a newcomer arrives: the newcomer is closed, the request
            // answered. Neither runs until both are under way.
            tcp::socket newcomer(ex);
            newcomer.open(tcp::v4());
            newcomer.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
            // These calls block, so the loop does not run between them. The kernel completes the
            // connection by itself, before the server has accepted it; when the loop goes on, both
            // the newcomer and the request sent below are waiting.
            newcomer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            begun.write_now("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_TRUE(co_await testing::wait_for_eof(newcomer, 10s));
            EXPECT_EQ((co_await begun.read()).result_int(), 200u);

            journal.release_slow.set();
            EXPECT_EQ((co_await busy.read()).body(), "slow done");
        },
        options);
}

// Opens `count` plain TCP connections from `source` that send nothing.
awaitable<std::vector<tcp::socket>> idle_sockets(std::uint16_t port, const std::string& source, int count) {
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < count; ++i) sockets.push_back(co_await idle_socket(port, source));
    co_return sockets;
}

// Ends connections from the server's side: a handshake that is not TLS.
awaitable<void> end_from_server(std::vector<tcp::socket>& sockets) {
    for (auto& socket : sockets) {
        boost::system::error_code ec;
        // The write's error is ignored on purpose: with three sockets and a share of two, one has
        // already been closed by the server, and writing to it may fail.
        asio::write(socket, asio::buffer(std::string("not TLS\r\n\r\n")), ec);
    }
    // Waiting for every close means that the sockets of one round have ended before the next round
    // opens its own.
    for (auto& socket : sockets) EXPECT_TRUE(co_await testing::wait_for_eof(socket, 10s));
}

TEST(HttpServer, TheShareWarningComesAtMostOnceAnIntervalForEachAddress) {
    Journal journal;
    WebApp app = test_app(journal);
    {
        // A client that churns at its share: one warning in the interval,
        // and another address that reaches its share meanwhile has its own.
        Harness harness;
        std::ostringstream log;
        WebServerOptions options;
        // With a share of two, each group of three sockets goes over it by one, so every round
        // gives a reason to warn.
        options.max_connections_per_address = 2;
        options.log = &log;
        harness.run(
            app,
            [&](HttpServer& server) -> awaitable<void> {
                for (int round = 0; round < 3; ++round) {
                    auto churn = co_await idle_sockets(server.port(), "127.0.0.2", 3);
                    if (round == 1) {
                        auto other = co_await idle_sockets(server.port(), "127.0.0.3", 3);
                        co_await end_from_server(other);
                    }
                    co_await end_from_server(churn);
                }
                // Three rounds from one address and one from another give two warnings, one for
                // each address in the order they first reached their share.
                EXPECT_EQ(log.str(), share_warning("127.0.0.2", 2) + share_warning("127.0.0.3", 2));
            },
            options);
    }
    {
        // Once the interval is over, the warning comes again.
        Harness harness;
        std::ostringstream log;
        WebServerOptions options;
        options.max_connections_per_address = 2;
        options.share_warning_interval = 200ms;
        options.log = &log;
        harness.run(
            app,
            [&](HttpServer& server) -> awaitable<void> {
                // The expected text is captured by copy, because it is a local of this lambda and
                // the wait goes on after the lambda has returned.
                const auto warned = [&](int times) {
                    std::string expected;
                    for (int i = 0; i < times; ++i) expected += share_warning("127.0.0.2", 2);
                    return testing::wait_until([&, expected] { return log.str() == expected; }, 10000ms);
                };
                auto crowd = co_await idle_sockets(server.port(), "127.0.0.2", 3);
                EXPECT_TRUE(co_await warned(1));
                // Starts once the first warning has been seen, so when the next socket arrives the
                // interval has fully passed.
                co_await sleep_for(options.share_warning_interval);
                // The address is still at its share with two open sockets, so this one exceeds it
                // again and gives the reason for the second warning.
                crowd.push_back(co_await idle_socket(server.port(), "127.0.0.2"));
                EXPECT_TRUE(co_await warned(2));
            },
            options);
    }
}

TEST(HttpServer, APeerGoneMidBodyIsNoFailureOfTheHandler) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    app.add_route(http::verb::post, "/upload", [&journal](WebRequest& request) -> awaitable<WebResponse> {
        try {
            // The lost peer shows up here as a ConnectionError out of the read. It is noted and
            // thrown on, so the server has to tell this case from a handler's own failure.
            co_await request.read_body();
        } catch (const ConnectionError&) {
            journal.add("peer gone");
            throw;
        }
        co_return WebResponse::text("read");
    });
    app.add_route(http::verb::get, "/lost", [](WebRequest&) -> awaitable<WebResponse> {
        // The same exception type as for a lost peer, but thrown by the handler for a reason of
        // its own, while its client is still there.
        throw ConnectionError("Moonraker went away");
        co_return WebResponse{};
    });
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ::testing::internal::CaptureStderr();
        Client leaving(ex);
        co_await leaving.connect(server.port());
        co_await leaving.write_raw("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
        // Closes with 90 of the 100 announced bytes unsent, and without a TLS close, as a client
        // does that vanishes.
        leaving.drop();
        EXPECT_TRUE(co_await testing::wait_until([&] { return count_of(journal, "peer gone") == 1; }, 10000ms));
        // A handler's own lost connection is still its failure.
        Client client(ex);
        co_await client.connect(server.port());
        EXPECT_EQ((co_await client.send(http::verb::get, "/lost")).result_int(), 500u);
        // Both requests fell within the captured span, so the single line shows that the vanished
        // peer was not reported while /lost was.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error: GET /lost failed: Moonraker went away\n");
    });
}

TEST(HttpServer, AnUnreadBodyTooLargeToSkipStillGetsItsAnswer) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Declared too large to skip, the answer says the connection closes;
        // chunked, the server finds out while skipping. Either way the peer,
        // whose body is more than the socket buffers hold, sends it whole
        // and reads the whole answer, then the close.
        for (const bool chunked : {false, true}) {
            Client client(ex);
            co_await client.connect(server.port());
            // A small unread body first: it is skipped and the connection goes on, so the close
            // after the large one is due to its size.
            EXPECT_EQ((co_await client.send(http::verb::post, "/ignore", "small")).body(), "ignored");
            http::request<http::string_body> req{http::verb::post, "/ignore", 11};
            req.body() = std::string(15 * 1048576, 'g');
            if (chunked) req.chunked(true);
            // Sends all 15 MiB before it reads anything. Were the server to stop taking bytes and
            // close at once, the write could fail and the answer be lost.
            auto answer = co_await client.request(req);
            EXPECT_EQ(answer.result_int(), 200u) << chunked;
            EXPECT_EQ(answer.body(), "ignored") << chunked;
            // With a declared length the server knows beforehand and announces the close. With
            // chunks it answers keep-alive before it knows the size, and closes all the same, as
            // the next line checks.
            EXPECT_EQ(answer.keep_alive(), chunked);
            EXPECT_TRUE(co_await client.closed_by_peer()) << chunked;
        }
    });
}

// The server's end of a loopback connection in this process: the socket whose
// local port is `server_port` and whose peer's port is `client_port`.
int server_socket(std::uint16_t server_port, std::uint16_t client_port) {
    // Linux lists the process's open descriptors here by number. Entries that are not connected
    // IPv4 sockets fail one of the calls below and are passed over. The descriptor returned still
    // belongs to the server, so the caller may look at it but must not close it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            // Throws for a name that is not a number, and such an entry is left out.
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin_family != AF_INET) {
            continue;
        }
        // Both ends of the connection live in this process. The client's end has the same two
        // ports the other way round, so comparing local and peer port together picks the server's.
        // The ports are stored in network byte order, hence ntohs.
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
    }
    return -1;
}

TEST(HttpServer, AcceptedSocketsSendWithoutDelay) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        Client client(co_await asio::this_coro::executor);
        co_await client.connect(server.port());
        // An answered request proves that the server has accepted the connection and set it up
        // before its socket is looked for.
        EXPECT_EQ((co_await client.send(http::verb::get, "/hello")).result_int(), 200u);
        const int fd = server_socket(server.port(), client.local_port());
        EXPECT_GE(fd, 0);
        int flag = 0;
        socklen_t size = sizeof flag;
        // TCP_NODELAY switches off the gathering of small writes, which could otherwise hold back
        // a short answer until the peer has acknowledged earlier data.
        EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &size), 0);
        EXPECT_NE(flag, 0);
    });
}

TEST(HttpServer, TlsVersions) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        struct Case {
            int min;
            int max;
            bool accepted;
        };
        for (const auto& c : {Case{TLS1_1_VERSION, TLS1_1_VERSION, false}, Case{TLS1_VERSION, TLS1_VERSION, false},
                              Case{TLS1_2_VERSION, TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, TLS1_3_VERSION, true}}) {
            // The constructor takes the highest version first. With both ends equal the client
            // offers that single version, so the handshake cannot settle on another one.
            Client client(ex, c.max, c.min);
            bool connected = true;
            try {
                co_await client.connect(server.port());
            } catch (const boost::system::system_error&) {
                connected = false;
            }
            EXPECT_EQ(connected, c.accepted) << "TLS version " << std::hex << c.max;
            if (connected) {
                // For an accepted version a request is sent too, so the test does not rest on the
                // handshake alone.
                EXPECT_EQ((co_await client.send(http::verb::get, "/hello")).result_int(), 200u);
            }
        }
    });
}

TEST(HttpServer, GracefulStopWaitsForRequestsInProgress) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const auto port = server.port();
        Client idle(ex);
        co_await idle.connect(port);
        // Leaves this connection kept alive with nothing in progress, the kind that a stop may
        // close at once.
        EXPECT_EQ((co_await idle.send(http::verb::get, "/hello")).result_int(), 200u);

        Client busy(ex);
        co_await busy.connect(port);
        co_await busy.write(http::verb::get, "/slow");
        while (journal.events.size() < 2) co_await sleep_for(1ms);
        // Called once the journal holds "startup" and "slow start", so one request is certainly in
        // progress. The harness calls stop() again after the body.
        server.stop();

        // The idle keep-alive connection is closed at once, the listener too.
        EXPECT_TRUE(co_await idle.closed_by_peer());
        // The idle connection has been closed while /slow is still waiting, so closing the one did
        // not wait for the other.
        EXPECT_EQ(journal.events.back(), "slow start");
        Client late(ex);
        bool refused = false;
        try {
            co_await late.connect(port);
        } catch (const boost::system::system_error&) {
            refused = true;
        }
        EXPECT_TRUE(refused);

        // The request in progress still gets its answer, then the close.
        journal.release_slow.set();
        auto slow = co_await busy.read();
        EXPECT_EQ(slow.result_int(), 200u);
        EXPECT_EQ(slow.body(), "slow done");
        // The client learns from the answer itself that the connection will not take another
        // request.
        EXPECT_FALSE(slow.keep_alive());
        journal.add("client got answer");
    });
    // The clean-up comes after the client has its answer: the hook may release what handlers use,
    // so it has to wait for them.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"startup", "slow start", "slow end",
                                                        "client got answer", "cleanup"}));
}

TEST(HttpServer, GracePeriodOverCancelsWhatStillRuns) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    WebServerOptions options;
    // Short, so the test need not wait long for the grace period. The handler sleeps for an hour,
    // so within the harness's 30 seconds only a cancellation can end it.
    options.shutdown_timeout = 100ms;
    harness.run(
        app,
        [&](HttpServer& server) -> awaitable<void> {
            Client client(co_await asio::this_coro::executor);
            co_await client.connect(server.port());
            co_await client.write(http::verb::get, "/stuck");
            while (journal.events.size() < 2) co_await sleep_for(1ms);
            server.stop();
            bool failed = false;
            try {
                // The cancelled handler produces no answer, so the read fails when the connection
                // ends.
                co_await client.read();
            } catch (const boost::system::system_error&) {
                failed = true;
            }
            EXPECT_TRUE(failed);
        },
        options);
    // "stuck cancelled" stands before "cleanup": even a handler that has to be cancelled is
    // finished before the clean-up hook runs.
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"startup", "stuck start", "stuck cancelled", "cleanup"}));
}

TEST(HttpServer, StartUpHookRunsBeforeListeningAndBannerAfter) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    HttpServer* running = nullptr;
    // Starts as true, so the check at the end also fails if the hook did not run at all.
    bool listening_during_hook = true;
    app.on_startup([&]() -> awaitable<void> {
        co_await sleep_for(20ms);  // the socket waits for the hook's end
        listening_during_hook = running != nullptr && running->listening();
        co_return;
    });
    harness.run(app, [&](HttpServer& server) -> awaitable<void> {
        running = &server;
        // The port was given as 0, so the address in the banner has to be built from the port the
        // server really got.
        EXPECT_EQ(harness.banner.str(), "======== Running on https://127.0.0.1:" + std::to_string(server.port()) +
                                            " ========\n(Press CTRL+C to quit)\n");
        co_return;
    });
    EXPECT_FALSE(listening_during_hook);
}

TEST(HttpServer, StartUpErrorEndsRunWithoutCleanUp) {
    Harness harness;
    Journal journal;
    // An empty app instead of test_app, whose start-up hook would write an entry. Here an empty
    // journal means that the clean-up hook did not run.
    WebApp app;
    app.on_startup([]() -> awaitable<void> {
        throw RuntimeError("mDNS registration failed");
        co_return;
    });
    app.on_cleanup([&journal]() -> awaitable<void> {
        journal.add("cleanup");
        co_return;
    });
    WebServerOptions options;
    options.handle_signals = false;
    // The hook's exception comes out of run_app with its type kept. The empty banner shows that
    // the server did not get as far as announcing itself.
    EXPECT_THROW(harness.serve(app, options), RuntimeError);
    EXPECT_TRUE(journal.events.empty());
    EXPECT_TRUE(harness.banner.str().empty());
}

TEST(HttpServer, ListenFailureRunsCleanUpThenFails) {
    Harness harness;
    // Takes a port and listens on it for the whole test, so the server's attempt to listen on the
    // same address and port must fail.
    tcp::acceptor taken(harness.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Journal journal;
    WebApp app = test_app(journal);
    WebServerOptions options;
    options.port = taken.local_endpoint().port();
    options.handle_signals = false;
    EXPECT_THROW(harness.serve(app, options), OSError);
    // Start-up had succeeded before listening failed, so what it set up has to be undone. In the
    // test above start-up itself failed, and no clean-up ran.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"startup", "cleanup"}));
    EXPECT_TRUE(harness.banner.str().empty());
}

TEST(HttpServer, SigtermStopsRunAppGracefully) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    app.on_startup([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Left running on purpose: it must not keep run_app alive.
        Task::spawn(ex, []() -> awaitable<void> { co_await sleep_for(1h); });
        // By the time this fires the signal has to be handled by run_app; SIGTERM's default action
        // would end the whole test program. The signal goes to the process itself, so no second
        // process is needed.
        Task::spawn(ex, []() -> awaitable<void> {
            co_await sleep_for(50ms);
            std::raise(SIGTERM);
        });
        co_return;
    });
    // Called with default options, since this test needs the signal handling that the others
    // switch off. It returns only because the signal stops the server.
    harness.serve(app);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"startup", "cleanup"}));
    EXPECT_NE(harness.banner.str().find("(Press CTRL+C to quit)"), std::string::npos);
}

TEST(HttpServer, SignalDuringStartUpStopsRightAfterListening) {
    Harness harness;
    Journal journal;
    WebApp app = test_app(journal);
    app.on_startup([&]() -> awaitable<void> {
        // Raised while start-up is still running, so the signal handlers must be in place before
        // the hooks are called, or SIGINT would end the test program.
        std::raise(SIGINT);
        co_await sleep_for(10ms);  // the hook still runs to its end
        journal.add("startup finished");
    });
    harness.serve(app);
    // The signal neither cuts the hook short nor gets lost: start-up runs to its end, and then the
    // server stops and cleans up.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"startup", "startup finished", "cleanup"}));
    // The banner was written, so the server did begin to listen before it obeyed the signal.
    EXPECT_NE(harness.banner.str().find("======== Running on https://127.0.0.1:"), std::string::npos);
}

TEST(HttpServer, TlsContextErrors) {
    TestCertificate certificate;
    // First the certificate is missing while the key exists, then the other way round, so each
    // file's own check is reached.
    EXPECT_THROW(server_tls_context((certificate.dir() / "missing.pem").string(), certificate.key_file()), OSError);
    EXPECT_THROW(server_tls_context(certificate.cert_file(), (certificate.dir() / "missing.pem").string()),
                 OSError);
    // A well-formed key that does not belong to the certificate. Both files can be read, so the
    // mismatch itself has to be noticed when the context is made and not at the first handshake.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    auto stray = (certificate.dir() / "stray.pem").string();
    FILE* out = std::fopen(stray.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    EVP_PKEY_free(key);
    // Any exception will do: what counts is that no context comes back, and the type is left open.
    EXPECT_ANY_THROW(server_tls_context(certificate.cert_file(), stray));
}

}  // namespace
}  // namespace quorvel::platform
