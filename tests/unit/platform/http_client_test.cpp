/*
 * Drives the HTTP client against scripted loopback servers that share one io_context with the test
 * body. A test sets up a peer, creates a session and runs a coroutine in which request() yields a
 * response once the header is in; what then happens to the body decides whether the connection
 * returns to the pool or is closed. Counters and logs captured by the servers tell what the peer
 * really saw, and are declared before the server that refers to them. Fatal ASSERT checks stand
 * outside the coroutines, because they expand to a plain return, which a coroutine may not
 * contain.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "net_test_support.hpp"
#include "platform/async.hpp"
#include "platform/errors.hpp"
#include "platform/http_client.hpp"
#include "platform/net_detail.hpp"

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

namespace {

using namespace quorvel;
using namespace quorvel::platform;
using namespace quorvel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The Content-Length lets the client find the end of the body without the connection closing,
// which keep-alive depends on. Each line in extra_headers must bring its own CRLF; an empty string
// leaves out the Content-Type. A body of "{}" gives Content-Length: 2.
std::string answer(int status, const std::string& reason, const std::string& body,
                   const std::string& extra_headers = "Content-Type: application/json\r\n") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Both timeouts stay unset here and tests fill them in where they matter. The URL constructor
// throws on text it cannot parse, but an unsupported scheme or a bad method passes through, so
// that the session is what refuses it.
HttpRequest make_request(const std::string& url, const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.url = boost::urls::url(url);
    return request;
}

// Serves keep-alive requests: each request gets answer_for(request).
TestServer::Handler keep_alive_server(std::function<std::string(const RawRequest&)> answer_for,
                                      std::vector<RawRequest>* log = nullptr) {
    // The callback is captured by copy because the caller's argument is gone by the time a
    // connection arrives. Captures live in the closure and not in the coroutine frame, so the
    // handler object has to outlive its running connections.
    return [answer_for, log](tcp::socket socket) -> asio::awaitable<void> {
        // One buffer serves the whole connection, so bytes read past the end of one request can be
        // kept for the next.
        std::string buffer;
        for (;;) {
            RawRequest request = co_await read_request(socket, buffer);
            // An empty method means that no further request came; returning destroys the socket
            // and so closes the connection.
            if (request.method.empty()) co_return;
            // Logged before the answer goes out, so a client that has its response can rely on the
            // entry being there.
            if (log) log->push_back(request);
            co_await write_all(socket, answer_for(request));
        }
    };
}

class HttpClientTest : public ::testing::Test {
protected:
    asio::io_context io;
    // The bodies capture locals of the test by reference and the tests check those locals right
    // after this call, so the body has to be finished when it returns.
    void run(std::function<asio::awaitable<void>()> body) { run_coroutine(io, std::move(body)); }
};

TEST_F(HttpClientTest, SendsRequestAndReusesKeptAliveConnection) {
    std::vector<RawRequest> log;
    TestServer server(io, keep_alive_server([](const RawRequest& r) {
        return answer(200, "OK", "{\"path\": \"" + r.target + "\"}", "Content-Type: application/json\r\nX-Extra: 1\r\n");
    }, &log));
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        // The fragment is local to the client and must not be sent: the server echoes the target
        // it received, and the check below expects "/printer/info?x=1" without "#frag".
        auto request = make_request(server.url("/printer/info?x=1#frag"), "POST");
        // X-B is put before X-A on purpose, so that sorting the headers by name would show up in
        // the order check at the end.
        request.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Content-Type", "application/json"}};
        request.body = "{\"script\": \"G28\"}";
        auto response = co_await session->request(request);
        EXPECT_EQ(response.status(), 200u);
        EXPECT_EQ(response.reason(), "OK");
        // Sent as X-Extra and asked for in lower case, so the lookup has to ignore case.
        EXPECT_EQ(response.header("x-extra"), "1");
        EXPECT_EQ(response.media_type(), "application/json");
        auto value = co_await response.read_json();
        EXPECT_EQ(value.at("path").as_string(), "/printer/info?x=1");
        EXPECT_TRUE(response.body_complete());

        auto second = co_await session->request(make_request(server.url("/again")));
        EXPECT_EQ((co_await second.read_all()), "{\"path\": \"/again\"}");
    });
    // Reading the first body to its end is what frees its connection for the second request; one
    // accepted connection proves the reuse.
    EXPECT_EQ(server.accepted(), 1);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, "{\"script\": \"G28\"}");
    // The length counts the bytes of {"script": "G28"}, which are 17.
    EXPECT_EQ(log[0].header("Content-Length"), "17");
    EXPECT_EQ(log[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // Caller headers keep their order.
    std::vector<std::string> names;
    for (const auto& [name, value] : log[0].headers) names.push_back(name);
    auto b = std::find(names.begin(), names.end(), "X-B");
    auto a = std::find(names.begin(), names.end(), "X-A");
    ASSERT_NE(b, names.end());
    ASSERT_NE(a, names.end());
    EXPECT_LT(b, a);
    EXPECT_EQ(log[1].header("Content-Length"), "");  // a GET without body has none
    EXPECT_EQ(session->idle_connections(), 1u);
}

TEST_F(HttpClientTest, SlowRequestDoesNotBlockAnotherToTheSameHost) {
    // The slow handler stays suspended until this flag is set, so the test decides when that
    // answer arrives and does not depend on timing for it.
    bool release_slow = false;
    TestServer server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        for (;;) {
            RawRequest request = co_await read_request(socket, buffer);
            if (request.method.empty()) co_return;
            if (request.target == "/slow") co_await wait_until([&] { return release_slow; }, 10s);
            co_await write_all(socket, answer(200, "OK", "\"" + request.target + "\""));
        }
    });
    auto session = HttpSession::create(io.get_executor());
    bool slow_done = false;
    run([&]() -> asio::awaitable<void> {
        // An exception inside a spawned coroutine is kept in its error member, so the test has to
        // look at that member itself once done is set.
        auto slow = spawn(io, [&]() -> asio::awaitable<void> {
            auto response = co_await session->request(make_request(server.url("/slow")));
            co_await response.read_all();
            slow_done = true;
        });
        // Gives the slow request time to occupy its connection, so that the fast one really meets
        // a busy host.
        co_await sleep_ms(50);
        auto fast = co_await session->request(make_request(server.url("/stop")));
        EXPECT_EQ((co_await fast.read_all()), "\"/stop\"");
        EXPECT_FALSE(slow_done);
        release_slow = true;
        // The spawned coroutine refers to locals of this test, so it is waited for before the body
        // ends.
        EXPECT_TRUE(co_await wait_until([&] { return slow->done; }));
        EXPECT_FALSE(slow->error);
    });
    EXPECT_TRUE(slow_done);
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(session->idle_connections(), 2u);
}

TEST_F(HttpClientTest, PoolLimitsAndIdleExpiry) {
    TestServer server(io, keep_alive_server([](const RawRequest&) { return answer(200, "OK", "{}"); }));
    HttpSessionOptions options;
    // With one slot, a response that still owes its body blocks all other requests. The connect
    // limit covers the wait for the slot too, so "/b" fails after 200 ms although no connection
    // attempt is made for it. The short idle time lets the last check see the pool empty itself.
    options.max_connections = 1;
    options.idle_timeout = 100ms;
    options.connect_timeout = 200ms;
    auto session = HttpSession::create(io.get_executor(), options);
    run([&]() -> asio::awaitable<void> {
        // The only slot is held by an unread response: the next request waits
        // for it within its connect limit.
        auto held = co_await session->request(make_request(server.url("/a")));
        EXPECT_EQ(session->open_connections(), 1u);
        std::exception_ptr error;
        // Whatever is thrown is stored first, so a wrong type appears as a failed check below and
        // does not end the whole coroutine.
        try {
            co_await session->request(make_request(server.url("/b")));
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_TRUE(error);
        if (error) {
            EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
        }

        // Once the body is read the connection is pooled and the waiter gets it.
        auto waiter = spawn(io, [&]() -> asio::awaitable<void> {
            auto response = co_await session->request(make_request(server.url("/c")));
            co_await response.read_all();
        });
        // Lets the waiter queue up before the slot is freed, while staying far below its 200 ms
        // limit.
        co_await sleep_ms(20);
        co_await held.read_all();
        EXPECT_TRUE(co_await wait_until([&] { return waiter->done; }));
        EXPECT_FALSE(waiter->error);
        // This has to be looked at within the 100 ms idle time, after which the connection is
        // gone.
        EXPECT_EQ(session->idle_connections(), 1u);
        // Idle connections are closed after the idle time.
        EXPECT_TRUE(co_await wait_until([&] { return session->open_connections() == 0; }, 2s));
    });
    // "/b" got no connection and "/c" took over the one from "/a", so the server saw a single
    // accept.
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareABoundedPool) {
    int open_now = 0;
    int open_most = 0;
    TestServer server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        // The increment comes first, so the maximum includes the connection that is just starting.
        open_most = std::max(open_most, ++open_now);
        std::string buffer;
        for (;;) {
            RawRequest request = co_await read_request(socket, buffer);
            // Leaves the loop with break, not co_return, so that the decrement after it still
            // runs.
            if (request.method.empty()) break;
            // The short delay keeps the slots busy and forces later requests to queue; with
            // instant answers the limit would hardly be put under pressure.
            co_await sleep_ms(2);
            co_await write_all(socket, answer(200, "OK", "\"" + request.target + "\""));
        }
        --open_now;
    });
    HttpSessionOptions options;
    options.max_connections = 4;
    auto session = HttpSession::create(io.get_executor(), options);
    run([&]() -> asio::awaitable<void> {
        std::vector<std::shared_ptr<Spawned>> tasks;
        int correct = 0;
        for (int i = 0; i < 40; ++i) {
            // i is captured by copy because the loop changes it before the coroutines are done;
            // the rest is shared by reference.
            tasks.push_back(spawn(io, [&, i]() -> asio::awaitable<void> {
                auto response = co_await session->request(make_request(server.url("/" + std::to_string(i))));
                // Each task expects its own number back, so an answer delivered to the wrong
                // request on a shared connection lowers the count.
                if ((co_await response.read_all()) == "\"/" + std::to_string(i) + "\"") ++correct;
            }));
        }
        // Some of them are cancelled while they wait for a slot.
        for (int i = 30; i < 40; i += 3) tasks[i]->signal.emit(asio::cancellation_type::terminal);
        // All tasks must be finished before their errors are counted and before the locals they
        // refer to go away.
        EXPECT_TRUE(co_await wait_until([&] {
            return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->done; });
        }, 10s));
        int cancelled = 0;
        for (const auto& t : tasks) {
            if (t->error) {
                EXPECT_TRUE(is_cancellation(t->error));
                ++cancelled;
            }
        }
        // The signals go to tasks 30, 33, 36 and 39. The sum leaves open how many of them were
        // stopped in time, but no task may be lost or receive a wrong body.
        EXPECT_EQ(correct + cancelled, 40);
        EXPECT_LE(session->open_connections(), 4u);
    });
    // Measured at the server, this confirms the limit independently of the session's own count.
    EXPECT_LE(open_most, 4);
}

// Each accepted connection serves exactly one request, so a client that reused a dead one would
// get no answer to its next request.
TEST_F(HttpClientTest, ConnectionClosedByServerWhileIdleIsNotReused) {
    TestServer server(io, [](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        RawRequest request = co_await read_request(socket, buffer);
        co_await write_all(socket, answer(200, "OK", "{}"));
        socket.close();  // keep-alive announced, then closed anyway
    });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto response = co_await session->request(make_request(server.url("/")));
            EXPECT_EQ((co_await response.read_all()), "{}");
            // Leaves time for the close to reach the client while the connection lies idle in the
            // pool.
            co_await sleep_ms(30);
        }
    });
    EXPECT_EQ(server.accepted(), 3);
}

TEST_F(HttpClientTest, TimeLimits) {
    // Accepts and reads, never answers.
    TestServer silent(io, [](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        // Keeps the socket open until the client gives up. If the handler returned at once, the
        // client would see a closed connection and not a timeout.
        co_await wait_for_eof(socket, 5s);
    });
    // Sends the header, then stalls in the body.
    TestServer stalling(io, [](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        // Ten bytes are promised and three are sent, so request() succeeds and the limit can only
        // strike while the body is read.
        co_await write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        co_await wait_for_eof(socket, 5s);
    });
    // Accepts TCP but never speaks TLS: the handshake counts as connecting.
    TestServer mute_tls(io, [](tcp::socket socket) -> asio::awaitable<void> { co_await wait_for_eof(socket, 5s); });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        struct Case {
            std::string url;
            std::optional<Milliseconds> total;
            std::optional<Milliseconds> connect;
            bool read_body;
            std::string message;
        };
        // The message names the phase that was interrupted, not the limit that ran out: in the
        // last case the total of 150 ms expires long before the 10 s for connecting, yet the
        // handshake is still going on, so it reads "Connection timed out". The stalling case shows
        // that the total limit goes on counting after the header.
        std::vector<Case> cases = {
            {silent.url("/"), 200ms, std::nullopt, false, "Request timed out"},
            {stalling.url("/"), 200ms, std::nullopt, true, "Request timed out"},
            {mute_tls.url("/", "https"), std::nullopt, 200ms, false, "Connection timed out"},
            {mute_tls.url("/", "https"), 150ms, 10s, false, "Connection timed out"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            auto request = make_request(c.url);
            request.total_timeout = c.total;
            request.connect_timeout = c.connect;
            const auto start = std::chrono::steady_clock::now();
            // Stays empty when nothing is thrown, so a request that wrongly succeeds fails the
            // comparison.
            std::string message;
            try {
                auto response = co_await session->request(request);
                if (c.read_body) co_await response.read_all();
            } catch (const TimeoutError& e) {
                message = e.what();
            }
            EXPECT_EQ(message, c.message);
            // The bound lies below the 5 s the servers wait, so the end must come from the
            // client's limit and not from the peer.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        }
        // A connection that timed out has an exchange left half done, so it must be closed and not
        // pooled.
        EXPECT_EQ(session->open_connections(), 0u);
    });
}

TEST_F(HttpClientTest, ConnectionRefusedIsConnectionError) {
    std::uint16_t port = 0;
    {
        // Bound only to obtain a port number; leaving the scope destroys the server, after which
        // nothing from this test listens there.
        TestServer gone(io, [](tcp::socket) -> asio::awaitable<void> { co_return; });
        port = gone.port();
    }
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        int error_number = 0;
        try {
            co_await session->request(make_request("http://127.0.0.1:" + std::to_string(port) + "/"));
        } catch (const ConnectionError& error) {
            error_number = error.error_number();
        }
        // Told apart from a connection lost later: nothing reached the server.
        EXPECT_EQ(error_number, ECONNREFUSED);
    });
}

TEST_F(HttpClientTest, TlsVerifiesAuthorityAndHostName) {
    TestPki pki;
    TestPki stranger("Stranger Authority");
    // Called before the session is created, so that its TLS context is built on this authority.
    // The stranger authority is left out on purpose.
    pki.trust();
    auto good = pki.server_context({"localhost"}, {"127.0.0.1"});
    auto other_name = pki.server_context({"other.example"}, {});
    // Carries the same names as the good certificate, so that the issuer is the single reason for
    // refusing it.
    auto unknown = stranger.server_context({"localhost"}, {"127.0.0.1"});
    // As a host clock a day ahead or behind sees a current certificate.
    auto expired = pki.server_context({"localhost"}, {}, -2 * 86400, -86400);
    // The offsets are seconds from now: this one is valid from one day ahead until two days ahead,
    // the expired one from two days ago until one day ago.
    auto not_yet_valid = pki.server_context({"localhost"}, {}, 86400, 2 * 86400);
    std::vector<std::string> sni_seen;
    auto tls_server = [&](std::shared_ptr<asio::ssl::context> ctx) {
        // The context is captured by copy, because the parameter ends when this outer lambda
        // returns while the handler lives on in the server.
        return [&, ctx](tcp::socket socket) -> asio::awaitable<void> {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
            // as_tuple delivers the error as a value. Failed handshakes are expected here, since
            // the client breaks off when it refuses the certificate.
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                        asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            // Reached after a completed handshake only, so refused connections leave no entry and
            // the first two belong to the good server. OpenSSL returns null when the client sent
            // no name, which is stored as an empty string.
            sni_seen.push_back(sni ? sni : "");
            std::string buffer;
            // Reading up to the blank line is enough, because the requests sent here are GETs
            // without a body.
            auto [rec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                            asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            std::string reply = answer(200, "OK", "{\"secure\": true}");
            co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        };
    };
    TestServer good_server(io, tls_server(good));
    TestServer other_server(io, tls_server(other_name));
    TestServer unknown_server(io, tls_server(unknown));
    TestServer expired_server(io, tls_server(expired));
    TestServer not_yet_valid_server(io, tls_server(not_yet_valid));
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        // Both names reach the same server, but each needs a connection of its own, since the
        // certificate is checked against the host that was asked for. The order matters for the
        // SNI checks at the end.
        for (const char* host : {"localhost", "127.0.0.1"}) {
            auto response = co_await session->request(make_request(good_server.url("/", "https", host)));
            auto value = co_await response.read_json();
            EXPECT_TRUE(value.at("secure").as_bool());
        }
        struct Case {
            std::string url;
            std::string message;
            bool dates = false;  // refused for its dates: CertificateDateError
        };
        // The first two rows use one certificate, made out to another name: whether the host is a
        // name or an IP literal decides which mismatch is reported.
        std::vector<Case> cases = {
            {other_server.url("/", "https", "localhost"), "hostname mismatch"},
            {other_server.url("/", "https", "127.0.0.1"), "IP address mismatch"},
            {unknown_server.url("/", "https", "localhost"), "unable to get local issuer certificate"},
            {expired_server.url("/", "https", "localhost"), "certificate has expired", true},
            {not_yet_valid_server.url("/", "https", "localhost"), "certificate is not yet valid", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            std::string message;
            bool dates = false;
            try {
                co_await session->request(make_request(c.url));
            } catch (const TlsError& e) {
                message = e.what();
                // The date error is caught through its base class, so the cast is what tells it
                // apart; its kind() stays "TlsError" all the same.
                dates = dynamic_cast<const CertificateDateError*>(&e) != nullptr;
                EXPECT_EQ(e.kind(), "TlsError");
            }
            // Only a part of the text is compared, since the message may hold more around the
            // reason.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            EXPECT_EQ(dates, c.dates) << message;
        }
    });
    // SNI carries names only, never IP literals.
    ASSERT_GE(sni_seen.size(), 2u);
    EXPECT_EQ(sni_seen[0], "localhost");
    EXPECT_EQ(sni_seen[1], "");
}

TEST_F(HttpClientTest, SessionsShareOneTrustStoreReadAtTheFirstTlsConnection) {
    TestPki pki;
    pki.trust();
    TestServer plain(io, keep_alive_server([](const RawRequest&) { return answer(200, "OK", "{}"); }));
    // Both sessions exist before either has needed TLS, so the shared context cannot simply come
    // from one having been created after the other was in use.
    auto first = HttpSession::create(io.get_executor());
    auto second = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto response = co_await first->request(make_request(plain.url("/")));
        co_await response.read_all();
    });
    // Plain HTTP reads no trust store (the system's takes tens of milliseconds).
    EXPECT_EQ(first->state()->tls_context, nullptr);
    // tls() builds the context on demand. Equal native handles mean that both sessions use the
    // very same OpenSSL context and not two equal ones.
    EXPECT_EQ(first->state()->tls().native_handle(), second->state()->tls().native_handle());
    // Another trust store is another context.
    TestPki other("Other Authority");
    other.trust();
    auto third = HttpSession::create(io.get_executor());
    // The first session keeps the context it already has; the change of trust store affects the
    // session created after it.
    EXPECT_NE(third->state()->tls().native_handle(), first->state()->tls().native_handle());
}

TEST_F(HttpClientTest, RedirectPolicy) {
    int target_contacts = 0;
    TestServer target(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        ++target_contacts;
        std::string buffer;
        co_await read_request(socket, buffer);
        co_await write_all(socket, answer(200, "OK", "{}"));
    });
    TestServer redirecting(io, keep_alive_server([&](const RawRequest& r) {
        // The path selects the status: "/307" loses its slash and becomes 307. All answers carry a
        // Location, including those for 300 and 304.
        int status = std::stoi(r.target.substr(1));
        return answer(status, "Redirect", "", "Location: " + target.url("/moved") + "\r\n");
    }));
    HttpSessionOptions refusing;
    // The hook turns a redirect into a RuntimeError with this text, thrown out of request() before
    // the caller gets a response.
    refusing.on_redirect = refuse_redirects("Quorvel Cloud redirects are not allowed");
    auto cloud = HttpSession::create(io.get_executor(), refusing);
    auto plain = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        for (int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(status);
            std::string message;
            try {
                co_await cloud->request(make_request(redirecting.url("/" + std::to_string(status))));
            } catch (const RuntimeError& e) {
                message = e.what();
            }
            EXPECT_EQ(message, "Quorvel Cloud redirects are not allowed");
            // A request that does not follow redirects sees the answer itself.
            auto request = make_request(redirecting.url("/" + std::to_string(status)));
            // Switching off following also bypasses the hook, so the same session that refused the
            // redirect now hands it over.
            request.follow_redirects = false;
            auto response = co_await cloud->request(request);
            EXPECT_EQ(response.status(), static_cast<unsigned>(status));
            EXPECT_EQ(response.header("Location"), target.url("/moved"));
            // Without a hook nothing is refused and nothing is followed.
            auto passed = co_await plain->request(make_request(redirecting.url("/" + std::to_string(status))));
            EXPECT_EQ(passed.status(), static_cast<unsigned>(status));
        }
        // These two are 3xx as well and come with a Location, but they do not count as redirects,
        // so the hook must stay silent.
        for (int status : {300, 304}) {
            auto response = co_await cloud->request(make_request(redirecting.url("/" + std::to_string(status))));
            EXPECT_EQ(response.status(), static_cast<unsigned>(status));
        }
    });
    // Checked last, over all the variants above: in none of them was the Location contacted.
    EXPECT_EQ(target_contacts, 0);
}

TEST_F(HttpClientTest, CappedWholeReads) {
    std::string hundred(100, 'x');
    TestServer server(io, keep_alive_server([&](const RawRequest& r) -> std::string {
        if (r.target == "/exact") return answer(200, "OK", hundred);
        if (r.target == "/chunked101") {
            // Chunk sizes are hexadecimal: 32 is 50 bytes and 33 is 51, together 101. No total is
            // announced, so the excess can be noticed only while chunks arrive.
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "32\r\n" + std::string(50, 'a') + "\r\n33\r\n" + std::string(51, 'b') + "\r\n0\r\n\r\n";
        }
        if (r.target == "/chunked") {
            // The chunks hold 3 + 4 = 7 bytes. The extension after the second size and the trailer
            // after the last chunk must not end up in the body or count against the cap.
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n";
        }
        // Declares 101 bytes and sends none: the cap must trip before reading.
        return "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n";
    }));
    auto session = HttpSession::create(io.get_executor());
    // A type known only to this test proves that the exception came from the handler passed in; a
    // plain ValueError could be the client's own.
    struct TooLarge : ValueError {
        using ValueError::ValueError;
    };
    auto overflow = [] { throw TooLarge("Moonraker response exceeds the configured limit"); };
    run([&]() -> asio::awaitable<void> {
        auto exact = co_await session->request(make_request(server.url("/exact")));
        // The cap is inclusive: 100 bytes pass a limit of 100.
        EXPECT_EQ((co_await exact.read_all(100, overflow)), hundred);

        auto chunked = co_await session->request(make_request(server.url("/chunked")));
        EXPECT_FALSE(chunked.content_length());
        EXPECT_EQ((co_await chunked.read_all(7, overflow)), "abcdefg");

        for (const char* path : {"/chunked101", "/declared101"}) {
            SCOPED_TRACE(path);
            auto request = make_request(server.url(path));
            // A backstop for the declared body that is never sent. If the client waited for it,
            // this would end in a TimeoutError after 2 s, which the handler below does not catch.
            request.total_timeout = 2s;
            auto response = co_await session->request(request);
            const auto start = std::chrono::steady_clock::now();
            std::string message;
            try {
                co_await response.read_all(100, overflow);
            } catch (const TooLarge& e) {
                message = e.what();
            }
            EXPECT_EQ(message, "Moonraker response exceeds the configured limit");
            // Being well under the 2 s total shows that the cap ended the read and not the time
            // limit.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        }
        // Without a handler the client's own error.
        auto unnamed = co_await session->request(make_request(server.url("/exact")));
        EXPECT_THROW(co_await unnamed.read_all(99), ValueError);
        EXPECT_EQ(session->open_connections(), 0u);  // refused reads close their connection
    });
    // The first connection carries "/exact", "/chunked" and "/chunked101" and is closed by that
    // refusal, the second ends with "/declared101", and the third serves the last "/exact".
    EXPECT_EQ(server.accepted(), 3);
}

// A line that never ends (here a chunk extension) fills the connection's
// read buffer up to its bound, no further: the answer is refused and the
// connection closed while the peer is still sending.
TEST_F(HttpClientTest, AnEndlessLineIsRefusedAtTheReadBuffersBound) {
    constexpr std::size_t offered = std::size_t{64} << 20;
    std::size_t sent = 0;
    bool server_done = false;
    TestServer server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        // Opens a chunk of size 1 with an extension, then never sends the CRLF that would finish
        // the line, so no body byte is ever decoded.
        co_await write_all(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=");
        const std::string piece(1 << 20, 'a');
        while (sent < offered) {
            // The error comes back as a value once the client has closed, and ends the loop. The
            // piece that failed is not added, so sent counts whole pieces.
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            sent += n;
        }
        server_done = true;
    });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto response = co_await session->request(make_request(server.url("/endless")));
        std::string message;
        try {
            // The 1 MiB cap is for body bytes and has nothing to count here; it is the bound of
            // the read buffer that stops the read.
            co_await response.read_all(1 << 20);
        } catch (const ConnectionError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Invalid HTTP response: buffer overflow");
        // The server must have left its loop before sent is compared, since it could still be
        // writing when the client gives up.
        EXPECT_TRUE(co_await wait_until([&] { return server_done; }, 20s));
    });
    // What the kernel buffers hold besides: far less than was offered.
    EXPECT_LT(sent, offered / 2);
}

TEST_F(HttpClientTest, StreamedChunkReads) {
    // A body of known size, so that the totals, the cap at exactly this size and the cap one byte
    // below it can all be checked.
    const std::string big(200'000, 'z');
    TestServer server(io, keep_alive_server([&](const RawRequest& r) -> std::string {
        if (r.target == "/big") return answer(200, "OK", big, "Content-Type: application/octet-stream\r\n");
        return answer(200, "OK", "");
    }));
    auto session = HttpSession::create(io.get_executor());
    struct TooLarge : ValueError {
        using ValueError::ValueError;
    };
    auto overflow = [] { throw TooLarge("Configuration files exceed 10 MiB"); };
    run([&]() -> asio::awaitable<void> {
        std::string collected;
        std::size_t largest = 0;
        auto response = co_await session->request(make_request(server.url("/big")));
        // The callback copies each piece out at once, and collected must equal the original, so
        // lost, doubled or reordered pieces are noticed.
        auto total = co_await response.read_chunks(big.size(), overflow, [&](std::string_view piece) {
            largest = std::max(largest, piece.size());
            collected += piece;
        });
        EXPECT_EQ(total, big.size());
        EXPECT_EQ(collected, big);
        EXPECT_LE(largest, DEFAULT_CHUNK_BYTES);

        std::size_t seen = 0;
        auto over = co_await session->request(make_request(server.url("/big")));
        EXPECT_THROW(co_await over.read_chunks(big.size() - 1, overflow, [&](std::string_view p) { seen += p.size(); }),
                     TooLarge);
        // At a cap of 199,999 the last bytes must not be handed on. How many come before the
        // refusal is left open.
        EXPECT_LT(seen, big.size());

        // Zero cap: an empty body passes.
        auto empty = co_await session->request(make_request(server.url("/empty")));
        // No callback is given, because an empty body has no piece to deliver.
        EXPECT_EQ((co_await empty.read_chunks(0, overflow, {})), 0u);
    });
}

TEST_F(HttpClientTest, JsonReads) {
    struct Case {
        std::string content_type;  // header line or empty
        std::string body;
        bool require;
        std::string expect;  // serialized result, or "ContentTypeError" / "ValueError"
    };
    // The flag decides whether a non-JSON Content-Type is refused or ignored. Blank bodies read as
    // null. In the iso-8859-1 row the byte E9 becomes the UTF-8 pair C3 A9, while the same byte
    // under plain application/json is an error; the row with an unknown charset is read as UTF-8.
    std::vector<Case> cases = {
        {"application/json", "{\"a\": 1}", true, "{\"a\":1}"},
        {"Application/JSON; charset=UTF-8", "[1, 2]", true, "[1,2]"},
        {"application/vnd.api+json", "\"x\"", true, "\"x\""},
        {"application/json", "  \r\n ", true, "null"},
        {"application/json", "", true, "null"},
        {"application/json", "{\"a\": NaN}", true, "nan"},
        {"application/json; charset=iso-8859-1", "\"caf\xe9\"", true, "\"caf\xc3\xa9\""},
        {"text/plain", "{\"a\": 1}", true, "ContentTypeError"},
        {"", "{\"a\": 1}", true, "ContentTypeError"},
        {"text/html", "{\"a\": 1}", false, "{\"a\":1}"},
        {"text/html", "<html>", false, "ValueError"},
        {"application/json", "\"caf\xe9\"", true, "ValueError"},  // not UTF-8
        {"application/json; charset=no-such-charset", "\"caf\xc3\xa9\"", true, "\"caf\xc3\xa9\""},
    };
    std::size_t index = 0;
    TestServer server(io, keep_alive_server([&](const RawRequest& r) {
        // The path carries the index of the row, so "/7" is answered with the type and body of
        // cases[7].
        const auto& c = cases.at(std::stoul(r.target.substr(1)));
        return answer(200, "OK", c.body, c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n");
    }));
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        for (index = 0; index < cases.size(); ++index) {
            const auto& c = cases[index];
            SCOPED_TRACE(c.content_type + " | " + c.body);
            auto response = co_await session->request(make_request(server.url("/" + std::to_string(index))));
            std::string got;
            try {
                auto value = co_await response.read_json(c.require);
                // NaN has no JSON notation to compare with, so a double under "a" is reported by
                // this marker. The rows with {"a": 1} do not match, since 1 is parsed as an
                // integer.
                if (value.is_object() && value.as_object().contains("a") && value.at("a").is_double()) {
                    got = "nan";
                } else {
                    got = boost::json::serialize(value);
                }
            } catch (const ContentTypeError&) {
                // Handlers are tried in order, so a refused type gets its own label before the
                // ValueError handler is considered.
                got = "ContentTypeError";
            } catch (const ValueError&) {
                got = "ValueError";
            }
            EXPECT_EQ(got, c.expect);
        }
    });
}

TEST_F(HttpClientTest, StatusErrorAndHeadRequests) {
    std::vector<RawRequest> log;
    TestServer server(io, keep_alive_server([](const RawRequest& r) -> std::string {
        // The length describes what a GET would return; no body follows. A client that waited for
        // 1234 bytes would hang here.
        if (r.method == "HEAD") return "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n";
        if (r.method == "DELETE") return answer(404, "Not Found", "{\"error\": 1}");
        return answer(204, "No Content", "");
    }, &log));
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto head = co_await session->request(make_request(server.url("/"), "HEAD"));
        EXPECT_EQ(head.content_length(), 1234u);
        // Complete without any read, which lets the DELETE reuse the connection.
        EXPECT_TRUE(head.body_complete());
        auto missing = co_await session->request(make_request(server.url("/file"), "DELETE"));
        try {
            missing.raise_for_status();
            ADD_FAILURE() << "no error";
        } catch (const HttpStatusError& e) {
            EXPECT_EQ(e.status(), 404u);
            EXPECT_EQ(e.reason(), "Not Found");
        }
        // Gives up the response without reading its body. The unread bytes would otherwise stand
        // in front of the next answer, so the connection cannot be kept.
        missing.release();
        auto post = make_request(server.url("/"), "POST");
        auto empty = co_await session->request(post);
        EXPECT_NO_THROW(empty.raise_for_status());
        EXPECT_EQ((co_await empty.read_all()), "");
    });
    ASSERT_EQ(log.size(), 3u);
    // The log holds HEAD, DELETE and POST in this order, so index 2 is the POST that was sent
    // without a body.
    EXPECT_EQ(log[2].header("Content-Length"), "0");  // POST always declares its length
    // The released 404 was not read: its connection was closed, so the POST
    // needed a new one.
    EXPECT_EQ(server.accepted(), 2);
}

TEST_F(HttpClientTest, BodyEndingWithTheConnection) {
    TestServer server(io, [](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        // Neither a length nor chunked coding is given, so the body lasts until the server stops
        // sending.
        co_await write_all(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\": ");
        // Splits the JSON over two arrivals, so a client that parsed what it had so far would fail
        // on {"a": alone.
        co_await sleep_ms(20);
        co_await write_all(socket, "[1, 2]}");
        // Closes the sending half only. That ends the body for the client while the server can
        // still observe the client's own close.
        socket.shutdown(tcp::socket::shutdown_send);
        co_await wait_for_eof(socket, 2s);
    });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto response = co_await session->request(make_request(server.url("/")));
        EXPECT_FALSE(response.content_length());
        auto value = co_await response.read_json();
        EXPECT_EQ(value.at("a").as_array().size(), 2u);
        EXPECT_TRUE(response.body_complete());
        EXPECT_EQ(session->idle_connections(), 0u);  // not kept: the body ended with it
    });
}

TEST_F(HttpClientTest, CancellationClosesTheConnection) {
    bool peer_saw_close = false;
    TestServer server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        // No answer is sent, so the request stays pending until it is cancelled; the result
        // records whether the client then closed its side.
        peer_saw_close = co_await wait_for_eof(socket, 5s);
    });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto task = spawn(io, [&]() -> asio::awaitable<void> {
            co_await session->request(make_request(server.url("/never")));
        });
        // Lets the request get under way first, so that the cancellation hits an exchange in
        // progress.
        co_await sleep_ms(50);
        task->signal.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await wait_until([&] { return task->done; }, 2s));
        // The cancelled request must end with a cancellation error, not with a connection or
        // timeout error.
        EXPECT_TRUE(is_cancellation(task->error));
        // The server learns of the close a little later than the client, so this is waited for and
        // not checked at once.
        EXPECT_TRUE(co_await wait_until([&] { return peer_saw_close; }, 2s));
        EXPECT_EQ(session->open_connections(), 0u);
    });
}

TEST_F(HttpClientTest, ClosedSessionRefusesAndClosesConnections) {
    bool peer_saw_close = false;
    TestServer server(io, [&](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_request(socket, buffer);
        co_await write_all(socket, answer(200, "OK", "{}"));
        peer_saw_close = co_await wait_for_eof(socket, 5s);
    });
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        auto response = co_await session->request(make_request(server.url("/")));
        co_await response.read_all();
        EXPECT_EQ(session->idle_connections(), 1u);
        // The pooled connection is closed right away, without waiting for the idle time, as the
        // peer confirms below.
        session->close();
        EXPECT_TRUE(session->closed());
        EXPECT_TRUE(co_await wait_until([&] { return peer_saw_close; }, 2s));
        std::string message;
        try {
            co_await session->request(make_request(server.url("/")));
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Session is closed");
    });
}

TEST_F(HttpClientTest, RefusesRequestsThatCannotBeSentSafely) {
    auto session = HttpSession::create(io.get_executor());
    run([&]() -> asio::awaitable<void> {
        // This test starts no server on port 1. A request that got as far as connecting would fail
        // with another error type, so a ValueError shows that the check comes before any network
        // use.
        auto injected = make_request("http://127.0.0.1:1/");
        // Sent as it is, the CRLF would end this header and turn the rest of the value into a
        // header of its own.
        injected.headers = {{"X-Quorvel-Credential", "abc\r\nX-Evil: 1"}};
        EXPECT_THROW(co_await session->request(injected), ValueError);
        auto bad_name = make_request("http://127.0.0.1:1/");
        bad_name.headers = {{"Bad Name", "x"}};
        EXPECT_THROW(co_await session->request(bad_name), ValueError);
        EXPECT_THROW(co_await session->request(make_request("ftp://127.0.0.1/")), ValueError);
        // The space would split the method in the request line and shift the fields after it.
        EXPECT_THROW(co_await session->request(make_request("http://127.0.0.1:1/", "GE T")), ValueError);
    });
}

TEST(MultipartForm, BytesAreExact) {
    // A fixed boundary makes the whole body predictable, so that it can be compared byte by byte.
    MultipartForm form("BOUNDARY");
    form.add_field("root", "config");
    form.add_field("path", "dir.v2/sub");
    // The explicit length 5 keeps the zero byte and the b after it; built from the literal alone
    // the string would stop at the zero. The content must appear unchanged, while the quote and
    // the backslash in the file name are escaped.
    form.add_file("file", "we\"ird\\name.cfg", std::string("a\r\n\0b", 5));
    EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BOUNDARY");
    const std::string expected = std::string(
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"root\"\r\n"
        "\r\n"
        "config\r\n"
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"path\"\r\n"
        "\r\n"
        "dir.v2/sub\r\n"
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"we\\\"ird\\\\name.cfg\"\r\n"
        "Content-Type: application/octet-stream\r\n"
        "\r\n") + std::string("a\r\n\0b", 5) + "\r\n--BOUNDARY--\r\n";
    EXPECT_EQ(form.body(), expected);

    // A CR or LF in a name would break the part's header line and could add another header, so it
    // is refused and not escaped.
    for (const char* name : {"a\rb.cfg", "a\nb.cfg", "a\r\nContent-Type: x"}) {
        EXPECT_THROW(form.add_file("file", name, "x"), ValueError) << name;
    }
    EXPECT_THROW(form.add_field("na\nme", "x"), ValueError);

    MultipartForm random_boundary;
    EXPECT_EQ(random_boundary.boundary().size(), 32u);
    // Two forms created without a boundary must not share one, hence the comparison with a fresh
    // object.
    EXPECT_NE(random_boundary.boundary(), MultipartForm().boundary());
}

TEST_F(HttpClientTest, MultipartUploadArrivesWhole) {
    std::vector<RawRequest> log;
    TestServer server(io, keep_alive_server([](const RawRequest&) { return answer(201, "Created", "{}"); }, &log));
    auto session = HttpSession::create(io.get_executor());
    MultipartForm form("xyz");
    form.add_field("root", "config");
    // An empty value still makes a part of its own and must not be dropped.
    form.add_field("path", "");
    form.add_file("file", "printer.cfg", "[printer]\nkinematics: corexy\n");
    run([&]() -> asio::awaitable<void> {
        auto request = make_request(server.url("/server/files/upload"), "POST");
        // Puts both the body and the Content-Type with the boundary into the request; the server
        // needs that boundary to split the parts.
        form.apply(request);
        auto response = co_await session->request(request);
        EXPECT_EQ(response.status(), 201u);
    });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Content-Type"), "multipart/form-data; boundary=xyz");
    // Compared with the form itself, which still yields the same bytes after apply().
    EXPECT_EQ(log[0].body, form.body());
}

}  // namespace

