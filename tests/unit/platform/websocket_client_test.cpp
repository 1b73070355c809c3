/*
 * Runs the WebSocket client against servers living in the same process, through handshake,
 * messages, compression, closing, heartbeat, cancellation and TLS. ws_server and wss_server turn a
 * test's body into a connection handler that reads the upgrade, accepts it and hands over the open
 * stream. Client and server coroutines share the fixture's io_context and pass what they saw
 * through captured variables, so a test often has to wait until the other side has had its turn.
 * Several servers write raw frames below the WebSocket layer, to produce closings, floods and
 * resets that the library would not send by itself.
 */
#include <gtest/gtest.h>

#include "net_test_support.hpp"
#include "platform/async.hpp"
#include "platform/errors.hpp"
#include "platform/websocket_client.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace {

using namespace quorvel;
using namespace quorvel::platform;
using namespace quorvel::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Upgrade = http::request<http::string_body>;
// Errors come back as the first element of a tuple instead of as exceptions, so a server body can
// end quietly when the client goes away.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsServerConfig {
    std::string protocol;  // subprotocol the server answers with ("" none)
    bool deflate = false;
    std::shared_ptr<asio::ssl::context> tls;  // wss when set
};

// The stream type is a parameter because plain and TLS connections differ in it. A generic lambda
// taking auto& fits both.
template <class Stream>
using ServerBody = std::function<asio::awaitable<void>(websocket::stream<Stream>&)>;

template <class Stream>
asio::awaitable<void> accept_and_run(websocket::stream<Stream>& ws, beast::flat_buffer& buffer,
                                     const WsServerConfig& config, std::vector<Upgrade>* log,
                                     const ServerBody<Stream>& body) {
    // The upgrade is read by hand, not inside async_accept, so that a test can look at the
    // request. If the read or the accept fails, the connection ends quietly and the body does not
    // run.
    Upgrade request;
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
    if (ec) co_return;
    // Logged before the accept, so the request is on record even if the handshake then fails.
    if (log) log->push_back(request);
    if (config.deflate) {
        // Compression and the decorator below shape the response, so both have to be set before
        // async_accept sends it.
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        ws.set_option(deflate);
    }
    // The server answers with its configured name whatever the client offered, which lets a test
    // give no answer to an offer.
    ws.set_option(websocket::stream_base::decorator([protocol = config.protocol](websocket::response_type& res) {
        if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    co_await body(ws);
}

using PlainBody = ServerBody<beast::tcp_stream>;
using TlsBody = ServerBody<beast::ssl_stream<beast::tcp_stream>>;

TestServer::Handler ws_server(WsServerConfig config, PlainBody body, std::vector<Upgrade>* log = nullptr) {
    // The returned lambda is itself the coroutine and reads config and body from the handler
    // object, which therefore has to live as long as the connection. The log is a bare pointer, so
    // its vector must outlive the server too.
    return [config, body, log](tcp::socket socket) -> asio::awaitable<void> {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        beast::flat_buffer buffer;
        co_await accept_and_run<beast::tcp_stream>(ws, buffer, config, log, body);
    };
}

TestServer::Handler wss_server(WsServerConfig config, TlsBody body) {
    return [config, body](tcp::socket socket) -> asio::awaitable<void> {
        // config.tls is dereferenced here, so a wss server needs it set. The TLS handshake comes
        // first because the upgrade request travels inside the encrypted stream.
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *config.tls);
        auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        if (ec) co_return;
        beast::flat_buffer buffer;
        co_await accept_and_run<beast::ssl_stream<beast::tcp_stream>>(ws, buffer, config, nullptr, body);
    };
}

// Echoes every data message until the connection ends.
template <class Stream>
asio::awaitable<void> echo(websocket::stream<Stream>& ws) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) co_return;
        // Answers in the kind that came in, so text returns as text and binary as binary.
        ws.text(ws.got_text());
        auto [wec, m] = co_await ws.async_write(buffer.data(), use_tuple);
        if (wec) co_return;
    }
}

boost::urls::url ws_url(const TestServer& server, const std::string& scheme = "ws",
                        const std::string& host = "127.0.0.1") {
    return boost::urls::url(server.url("/ws/v4/device", scheme, host));
}

class WebSocketClientTest : public ::testing::Test {
protected:
    // Declared before the session, which is built on this executor and has to be destroyed first.
    asio::io_context io;
    std::shared_ptr<HttpSession> session = HttpSession::create(io.get_executor());
    void run(std::function<asio::awaitable<void>()> body) { run_coroutine(io, std::move(body)); }
};

TEST_F(WebSocketClientTest, HandshakeHeadersSubprotocolAndMessages) {
    std::vector<Upgrade> log;
    // This server speaks first: the two binary bytes go out before the echo loop starts, so the
    // client has to receive them ahead of its own echo.
    TestServer chooser(io, ws_server({"quorvel-device-v4", false, nullptr}, [](auto& ws) -> asio::awaitable<void> {
        ws.binary(true);
        co_await ws.async_write(asio::buffer(std::string("\x01\x02", 2)), use_tuple);
        co_await echo(ws);
    }, &log));
    TestServer silent_choice(io, ws_server({}, [](auto& ws) { return echo(ws); }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.headers = {{"X-Quorvel-Device", "dev1"}, {"X-Quorvel-Timestamp", "1700000000"},
                           {"X-Quorvel-Credential", "secret"}};
        options.protocols = {"quorvel-device-v4"};
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(chooser), options);
        EXPECT_EQ(ws->protocol(), "quorvel-device-v4");
        auto binary = co_await ws->receive();
        EXPECT_EQ(binary.type, WsMessageType::binary);
        EXPECT_EQ(binary.data, std::string("\x01\x02", 2));
        // c2 b0 is the degree sign in UTF-8; the text has to come back byte for byte.
        co_await ws->send_text("{\"type\":\"client.hello\",\"t\":\"25\xc2\xb0\"}");
        auto text = co_await ws->receive();
        EXPECT_EQ(text.type, WsMessageType::text);
        EXPECT_EQ(text.data, "{\"type\":\"client.hello\",\"t\":\"25\xc2\xb0\"}");
        co_await ws->close();

        // The server's choice is not checked: none at all still connects.
        auto other = co_await websocket_connect(*session, ws_url(silent_choice), options);
        EXPECT_EQ(other->protocol(), "");
        co_await other->send_text("x");
        EXPECT_EQ((co_await other->receive()).data, "x");
        co_await other->close();
    });
    // Just the first server was given the log, so the second connection leaves no entry.
    ASSERT_EQ(log.size(), 1u);
    const auto& upgrade = log[0];
    EXPECT_EQ(upgrade.target(), "/ws/v4/device");
    EXPECT_EQ(upgrade["X-Quorvel-Credential"], "secret");
    EXPECT_EQ(upgrade[http::field::sec_websocket_protocol], "quorvel-device-v4");
    // The fields are walked in the order in which they stand in the request, so comparing
    // positions shows that the device header comes before the credential, as in the options.
    std::vector<std::string> names;
    for (const auto& field : upgrade) names.emplace_back(field.name_string());
    auto device = std::find(names.begin(), names.end(), "X-Quorvel-Device");
    auto credential = std::find(names.begin(), names.end(), "X-Quorvel-Credential");
    ASSERT_NE(device, names.end());
    EXPECT_LT(device, credential);
}

TEST_F(WebSocketClientTest, PermessageDeflate) {
    std::vector<Upgrade> log;
    TestServer deflating(io, ws_server({{}, true, nullptr}, [](auto& ws) { return echo(ws); }, &log));
    TestServer plain(io, ws_server({}, [](auto& ws) { return echo(ws); }));
    std::string big;
    // 37 bytes repeated 5000 times make 185000, several times the 32768 bytes of a 15-bit window,
    // so the text cannot be restored from a single window.
    for (int i = 0; i < 5000; ++i) big += "{\"temperature\":215.0,\"target\":215.0},";
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.deflate = true;
        options.deflate_window_bits = 15;
        options.heartbeat = 0ms;
        // The same options meet a server that agrees to compression and one that does not. With
        // the second the client has to fall back to plain frames and still deliver the message.
        for (auto* server : {&deflating, &plain}) {
            auto ws = co_await websocket_connect(*session, ws_url(*server), options);
            EXPECT_EQ(ws->deflate_active(), server == &deflating);
            co_await ws->send_text(big);
            auto back = co_await ws->receive();
            EXPECT_EQ(back.data, big);
            co_await ws->close();
        }
    });
    ASSERT_EQ(log.size(), 1u);
    std::string offer(log[0][http::field::sec_websocket_extensions]);
    EXPECT_NE(offer.find("permessage-deflate"), std::string::npos) << offer;
    EXPECT_NE(offer.find("client_max_window_bits"), std::string::npos) << offer;
}

TEST_F(WebSocketClientTest, OversizedMessageClosesWith1009) {
    std::optional<std::uint16_t> server_saw;
    TestServer server(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        // The limit is inclusive: with a maximum of 1000, the first message passes and the second
        // is one byte too long.
        co_await ws.async_write(asio::buffer(std::string(1000, 'a')), use_tuple);
        co_await ws.async_write(asio::buffer(std::string(1001, 'b')), use_tuple);
        beast::flat_buffer buffer;
        // The server has to go on reading to take in the client's close frame. The code is copied
        // for error::closed alone, since other errors mean that no close frame came in.
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec == websocket::error::closed) server_saw = static_cast<std::uint16_t>(ws.reason().code);
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.max_message_bytes = 1000;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(server), options);
        EXPECT_EQ((co_await ws->receive()).data.size(), 1000u);
        // The refusal is reported once as an error; after that a receive gives closed and a send
        // throws.
        auto refused = co_await ws->receive();
        EXPECT_EQ(refused.type, WsMessageType::error);
        EXPECT_TRUE(ws->closed());
        EXPECT_EQ(ws->close_code(), WS_CLOSE_TOO_BIG);
        EXPECT_EQ((co_await ws->receive()).type, WsMessageType::closed);
        EXPECT_THROW(co_await ws->send_text("late"), ConnectionError);
        // The server's coroutine may get its turn after the client's receive has returned, hence
        // the wait before its result is compared.
        EXPECT_TRUE(co_await wait_until([&] { return server_saw.has_value(); }, 2s));
    });
    EXPECT_EQ(server_saw, WS_CLOSE_TOO_BIG);
}

TEST_F(WebSocketClientTest, CloseCodesAndReasons) {
    struct ServerSaw {
        std::optional<std::uint16_t> code;
        std::string reason;
    } saw;
    TestServer closing(io, ws_server({}, [](auto& ws) -> asio::awaitable<void> {
        // Codes from 4000 to 4999 are left to applications and have no name in Beast's enum, so
        // the number is cast.
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4403), "printer identity mismatch"),
                                use_tuple);
    }));
    TestServer reading(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec == websocket::error::closed) {
            saw.code = static_cast<std::uint16_t>(ws.reason().code);
            saw.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        }
    }));
    TestServer dropping(io, ws_server({}, [](auto& ws) -> asio::awaitable<void> {
        // Ends the TCP connection without a close frame, which leaves the client no code to
        // report.
        beast::get_lowest_layer(ws).socket().close();
        co_return;
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;

        auto by_peer = co_await websocket_connect(*session, ws_url(closing), options);
        EXPECT_EQ((co_await by_peer->receive()).type, WsMessageType::closed);
        EXPECT_EQ(by_peer->close_code(), 4403);
        EXPECT_EQ(by_peer->close_reason(), "printer identity mismatch");
        EXPECT_TRUE(by_peer->closed_by_peer());

        // Our close while our own receive is pending: the receive ends too.
        auto ours = co_await websocket_connect(*session, ws_url(reading), options);
        WsMessage pending;
        auto reader = spawn(io, [&]() -> asio::awaitable<void> { pending = co_await ours->receive(); });
        // Gives the spawned reader time to enter its receive before the close begins.
        co_await sleep_ms(20);
        co_await ours->close(WS_CLOSE_INTERNAL, "cloud websocket send failed");
        EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s));
        EXPECT_EQ(pending.type, WsMessageType::closed);
        EXPECT_EQ(ours->close_code(), WS_CLOSE_INTERNAL);  // the peer's echo
        EXPECT_FALSE(ours->closed_by_peer());
        co_await ours->close();  // closing twice is harmless

        auto dropped = co_await websocket_connect(*session, ws_url(dropping), options);
        // A dropped connection also ends as closed, not as an error. What tells it from a proper
        // closing is the missing code.
        EXPECT_EQ((co_await dropped->receive()).type, WsMessageType::closed);
        EXPECT_FALSE(dropped->close_code().has_value());
        EXPECT_FALSE(dropped->closed_by_peer());
    });
    // Code and reason have crossed the wire as they were passed to close().
    EXPECT_EQ(saw.code, WS_CLOSE_INTERNAL);
    EXPECT_EQ(saw.reason, "cloud websocket send failed");
}

// A server frame (unmasked) of one opcode, with a payload under 126 bytes.
std::string server_frame(char opcode, const std::string& payload) {
    // The high bit marks the frame as final, so opcode 0x8 becomes 0x88. A second byte of 126 or
    // 127 would announce a longer length field instead of a size. Braces are needed: in
    // parentheses, string would take the two values as a count and a character.
    return std::string{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())} + payload;
}

std::string close_payload(std::uint16_t code, const std::string& reason) {
    // The code travels with its high byte first: 4403 is 0x1133 and goes out as 11 33.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// A peer that sends its close frame and resets the connection at once: our
// echo or the teardown after it fails, yet the peer's code and reason stand.
TEST_F(WebSocketClientTest, APeersCloseFrameStandsWhenItResetsAtOnce) {
    struct Case {
        std::uint16_t code;
        std::string reason;
    };
    // The last case has no reason, so its close frame carries the two code bytes alone.
    const Case cases[] = {{4403, "device revoked"}, {4411, "subscription required"}, {1012, ""}};
    for (const auto& c : cases) {
        TestServer resetting(io, ws_server({}, [&c](auto& ws) -> asio::awaitable<void> {
            // Once the client has spoken, so that it is reading when the frame comes.
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, use_tuple);
            auto& socket = beast::get_lowest_layer(ws).socket();
            co_await write_all(socket, server_frame(0x8, close_payload(c.code, c.reason)));
            // With linger on and a timeout of 0, close() resets the connection instead of ending
            // it in the orderly way.
            socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
        }));
        run([&]() -> asio::awaitable<void> {
            WebSocketOptions options;
            options.heartbeat = 0ms;
            auto ws = co_await websocket_connect(*session, ws_url(resetting), options);
            co_await ws->send_text("ready");
            EXPECT_EQ((co_await ws->receive()).type, WsMessageType::closed) << c.code;
            EXPECT_TRUE(ws->closed()) << c.code;
            EXPECT_EQ(ws->close_code(), c.code);
            EXPECT_EQ(ws->close_reason(), c.reason) << c.code;
            EXPECT_TRUE(ws->closed_by_peer()) << c.code;
        });
    }
}

// The peer's end of a connection, driven by the test without a turn of the
// loop in between: raw bytes on its stream, and a reset (SO_LINGER 0).
struct RawPeer {
    // hand_over fills in write and reset. Both refer to its stream, so they may be called just
    // while hand_over is still waiting.
    std::function<void(const std::string&)> write;
    std::function<void()> reset;
    // Set after the two functions are in place, so whoever sees it true can call them.
    bool ready = false;
    // Set by the test when it is finished with the peer; until then hand_over keeps the stream
    // alive, for at most 20 s.
    bool done = false;
};

template <class Stream>
asio::awaitable<void> hand_over(websocket::stream<Stream>& ws, RawPeer& peer) {
    // Writes to the layer below the WebSocket, so the bytes must already be complete frames; on a
    // TLS stream they are still encrypted. The call blocks instead of suspending, which is what
    // denies the loop a turn between a write and the reset.
    peer.write = [&ws](const std::string& bytes) { asio::write(ws.next_layer(), asio::buffer(bytes)); };
    peer.reset = [&ws] {
        auto& socket = beast::get_lowest_layer(ws).socket();
        socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
    };
    peer.ready = true;
    co_await wait_until([&peer] { return peer.done; }, 20s);
}

// The peer sends a message, then its close frame and a reset at once; our
// answer to the message is written after the reset came and fails. What the
// peer sent is still read, and its close frame says how the connection
// ended: whether that frame is still in the kernel's buffer or already in
// ours, and whether our close or a read in progress finds it.
TEST_F(WebSocketClientTest, APeersCloseFrameStandsWhenOurWriteFailsOnItsReset) {
    // The three places where the close frame can be when our write fails: read along with the
    // message, still unread in the kernel, or waiting to be found by a receive that is already
    // pending.
    enum class Where { with_the_message, after_the_message, under_a_pending_read };
    struct Case {
        const char* name;
        bool tls;
        Where where;
        std::uint16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {"one segment", false, Where::with_the_message, 4403, "device unbound"},
        {"in the kernel", false, Where::after_the_message, 4411, "subscription required"},
        {"pending read", false, Where::under_a_pending_read, 1012, ""},
        {"tls one segment", true, Where::with_the_message, 4403, "device unbound"},
        {"tls in the kernel", true, Where::after_the_message, 1012, "restart"},
        {"tls pending read", true, Where::under_a_pending_read, 4403, "device unbound"},
    };
    TestPki pki;
    pki.trust();
    auto secure_session = HttpSession::create(io.get_executor());  // made after trust()
    for (const auto& c : cases) {
        // Declared before the server, whose handler refers to it, so that it is destroyed later.
        RawPeer peer;
        auto body = [&peer](auto& ws) { return hand_over(ws, peer); };
        WsServerConfig config{{}, false, c.tls ? pki.server_context({"localhost"}, {"127.0.0.1"}) : nullptr};
        TestServer server(io, c.tls ? wss_server(config, body) : ws_server(config, body));
        run([&]() -> asio::awaitable<void> {
            WebSocketOptions options;
            options.heartbeat = 0ms;
            options.close_timeout = 5000ms;
            auto ws = co_await websocket_connect(c.tls ? *secure_session : *session,
                                                 ws_url(server, c.tls ? "wss" : "ws", c.tls ? "localhost" : "127.0.0.1"),
                                                 options);
            EXPECT_TRUE(co_await wait_until([&] { return peer.ready; }, 5s)) << c.name;
            const std::string message = server_frame(0x1, "{\"type\":\"heartbeat.ping\"}");
            const std::string close = server_frame(0x8, close_payload(c.code, c.reason));

            std::shared_ptr<Spawned> reader;
            WsMessage last;
            std::optional<std::uint16_t> reader_saw;
            bool reader_saw_peer = false;
            if (c.where == Where::with_the_message) {
                // One write carries both frames, so the read that fetches the message can bring
                // the close frame into the client's own buffer as well.
                peer.write(message + close);
                peer.reset();
                EXPECT_EQ((co_await ws->receive()).type, WsMessageType::text) << c.name;
            } else {
                peer.write(message);
                EXPECT_EQ((co_await ws->receive()).type, WsMessageType::text) << c.name;
                if (c.where == Where::under_a_pending_read) {
                    bool reading = false;
                    reader = spawn(io, [&]() -> asio::awaitable<void> {
                        // There is no suspension between setting the flag and starting the
                        // receive, so once the wait below sees it, the read is under way.
                        reading = true;
                        last = co_await ws->receive();
                        // What the connection loop reads right after its receive.
                        reader_saw = ws->close_code();
                        reader_saw_peer = ws->closed_by_peer();
                    });
                    EXPECT_TRUE(co_await wait_until([&] { return reading; }, 5s)) << c.name;
                }
                // Close frame, reset and our write in one turn of the loop:
                // a pending read has not seen the close frame yet.
                peer.write(close);
                peer.reset();
            }
            bool failed = false;
            // A send may still succeed while the reset has not been noticed, so it is repeated up
            // to 200 times, 10 ms apart, which allows about two seconds for the failure to show.
            for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
                try {
                    co_await ws->send_text("{\"type\":\"heartbeat.pong\"}");
                    co_await sleep_ms(10);  // the reset has not come in yet
                } catch (const ConnectionError&) {
                    failed = true;
                }
            }
            EXPECT_TRUE(failed) << c.name;
            // Our close asks for WS_CLOSE_INTERNAL, but the checks below expect the peer's code
            // and reason: a close frame the peer has sent counts for more than the one we failed
            // to send.
            co_await ws->close(WS_CLOSE_INTERNAL, "cloud websocket send failed");
            EXPECT_TRUE(ws->closed()) << c.name;
            EXPECT_EQ(ws->close_code(), c.code) << c.name;
            EXPECT_EQ(ws->close_reason(), c.reason) << c.name;
            EXPECT_TRUE(ws->closed_by_peer()) << c.name;
            if (reader) {
                EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 5s)) << c.name;
                // The pending receive has to end with a plain closed result, not an exception, and
                // the peer's code must already be readable when it resumes.
                EXPECT_FALSE(reader->error) << c.name;
                EXPECT_EQ(last.type, WsMessageType::closed) << c.name;
                EXPECT_EQ(reader_saw, c.code) << c.name;
                EXPECT_TRUE(reader_saw_peer) << c.name;
            }
            EXPECT_EQ((co_await ws->receive()).type, WsMessageType::closed) << c.name;
            EXPECT_THROW(co_await ws->send_text("late"), ConnectionError) << c.name;
            // Releases hand_over; without it the server's coroutine would stay until its 20 s are
            // over.
            peer.done = true;
        });
    }
}

TEST_F(WebSocketClientTest, HeartbeatEndsASilentConnection) {
    int pings = 0;
    TestServer answering(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        // Beast answers a ping by itself while a read is running, here the one in echo; the
        // callback does no more than count.
        ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++pings;
        });
        co_await echo(ws);
    }));
    // Completes the upgrade, then never reads again: no pong ever comes.
    TestServer mute(io, ws_server({}, [](auto& ws) -> asio::awaitable<void> {
        co_await wait_for_eof(beast::get_lowest_layer(ws).socket(), 5s);
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        // Generous for the live connection: its pong only has to come back
        // within one beat, even on a busy machine.
        options.heartbeat = 300ms;
        auto alive = co_await websocket_connect(*session, ws_url(answering), options);
        options.heartbeat = 100ms;
        // Incoming control frames are handled by a read, so a receive is kept pending on each
        // connection to let a pong be noticed.
        auto alive_reader = spawn(io, [&]() -> asio::awaitable<void> { co_await alive->receive(); });
        auto silent = co_await websocket_connect(*session, ws_url(mute), options);
        WsMessage last;
        auto silent_reader = spawn(io, [&]() -> asio::awaitable<void> { last = co_await silent->receive(); });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(co_await wait_until([&] { return silent_reader->done; }, 3s));
        const auto took = std::chrono::steady_clock::now() - start;
        // Bounds the end from both sides. With a beat of 100 ms, ending before 150 ms would mean
        // that silence was declared after little more than one beat; the wait above allows 3 s at
        // most.
        EXPECT_GE(took, 150ms);
        EXPECT_EQ(last.type, WsMessageType::error);
        // The protocol reserves this code for connections that ended without a close frame, so it
        // is set on our side and does not come from the peer.
        EXPECT_EQ(silent->close_code(), WS_CLOSE_ABNORMAL);
        co_await sleep_ms(700);
        EXPECT_FALSE(alive_reader->done);
        EXPECT_FALSE(alive->closed());
        // At 300 ms a beat, the 700 ms just slept have room for two pings, besides those sent
        // while the silent connection was timing out.
        EXPECT_GE(pings, 2);
        co_await alive->close();
        EXPECT_TRUE(co_await wait_until([&] { return alive_reader->done; }, 2s));
    });
}

TEST_F(WebSocketClientTest, CancelledReceiveTearsDown) {
    bool peer_saw_end = false;
    TestServer server(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        // Any error will do, because a cancelled client may drop the connection without a close
        // frame.
        peer_saw_end = static_cast<bool>(ec);
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(server), options);
        auto reader = spawn(io, [&]() -> asio::awaitable<void> { co_await ws->receive(); });
        co_await sleep_ms(20);
        // A terminal cancellation allows the operation to leave the stream unusable. That is why
        // the socket counts as closed afterwards, instead of being ready for another receive.
        reader->signal.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s));
        // The cancelled receive itself ends with the cancellation as its error, while a receive
        // started later just reports closed.
        EXPECT_TRUE(is_cancellation(reader->error));
        EXPECT_TRUE(ws->closed());
        EXPECT_TRUE(co_await wait_until([&] { return peer_saw_end; }, 2s));
        EXPECT_EQ((co_await ws->receive()).type, WsMessageType::closed);
    });
}

// Reads what the client sends, raw, until its close frame is in: that
// frame's code, or none when the connection ends first.
asio::awaitable<std::optional<std::uint16_t>> read_close_frame(tcp::socket& socket) {
    std::string got;
    for (;;) {
        // Client frames are masked; only short control frames come here.
        while (got.size() >= 6 && got.size() >= 6u + (got[1] & 0x7f)) {
            // A masked frame has 2 header bytes and 4 mask bytes before its payload, hence the 6.
            // The low seven bits give the length, and the top bit is the mask flag.
            const std::size_t length = got[1] & 0x7f;
            if ((got[0] & 0x0f) == 0x8 && length >= 2) {
                // The mask repeats every four bytes, but just payload bytes 0 and 1 are asked for,
                // so the index needs no modulo.
                const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(got[6 + i] ^ got[2 + i]); };
                co_return static_cast<std::uint16_t>(byte(0) << 8 | byte(1));
            }
            // Other frames, such as pongs, are dropped whole, and so is a close frame without a
            // code. The loop then looks again, since one read can bring several frames.
            got.erase(0, 6 + length);
        }
        char buffer[4096];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) co_return std::nullopt;
        got.append(buffer, n);
    }
}

// 125-byte pings, written straight to the stream: each one makes the
// client's read write a pong.
std::string pings(int count) {
    std::string frames;
    // 125 bytes is the most a control frame may carry. Each ping is 127 bytes on the wire, and the
    // masked pong repeating its payload takes 131.
    for (int i = 0; i < count; ++i) frames += server_frame(0x9, std::string(125, 'p'));
    return frames;
}

// The peer stops reading and keeps pinging: the client's read ends up
// inside a pong write that cannot go out. Cancelling the receive ends it
// there, at once.
TEST_F(WebSocketClientTest, ACancelledReceiveEndsInsideABlockedPongWrite) {
    int batches = 0;
    bool done = false;
    TestServer flooding(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        auto& socket = beast::get_lowest_layer(ws).socket();
        const std::string batch = pings(100);
        // This side never reads, so the pongs pile up until the buffers on the way are full. The
        // client's read then sticks in its pong write and takes in no more pings, which in turn
        // stops the write below.
        while (!done) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
            if (ec) co_return;
            ++batches;
        }
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(flooding), options);
        auto reader = spawn(io, [&]() -> asio::awaitable<void> { co_await ws->receive(); });
        // Until the pings stop going out: the client no longer reads.
        for (int seen = -1; seen != batches;) {
            // An unchanged count after 300 ms means that no batch went out in between. Starting at
            // -1 forces at least one round, even while the count is still 0.
            seen = batches;
            co_await sleep_ms(300);
        }
        // Makes sure the receive is stuck and has not ended by itself, as the cancellation below
        // would otherwise prove nothing.
        EXPECT_FALSE(reader->done);
        reader->signal.emit(asio::cancellation_type::terminal);
        EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s));
        EXPECT_TRUE(is_cancellation(reader->error));
        EXPECT_TRUE(ws->closed());
        done = true;
    });
}

// The peer reads and pings back to back: a cancellation that comes while
// the read is between two of its socket operations still ends it.
TEST_F(WebSocketClientTest, ACancelledReceiveEndsDuringAPingStorm) {
    bool done = false;
    TestServer storming(io, ws_server({}, [&](auto& ws) -> asio::awaitable<void> {
        // Tells the body below that the detached reader has left its loop.
        auto drained = std::make_shared<bool>(false);
        // Reads alongside the ping loop and takes in the pongs, so that the client's writes do not
        // stall and its receive keeps switching between reading and writing.
        asio::co_spawn(ws.get_executor(), [&ws, drained]() -> asio::awaitable<void> {
            for (;;) {
                beast::flat_buffer buffer;
                auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
                if (ec) break;
            }
            *drained = true;
        }, asio::detached);
        auto& socket = beast::get_lowest_layer(ws).socket();
        const std::string batch = pings(20);
        while (!done) {
            auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
            if (ec) break;
        }
        // The reader uses ws by reference, so the body waits for it before the stream goes away.
        co_await wait_until([&] { return *drained; }, 5s);
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;
        for (int round = 0; round < 20; ++round) {
            auto ws = co_await websocket_connect(*session, ws_url(storming), options);
            auto reader = spawn(io, [&]() -> asio::awaitable<void> { co_await ws->receive(); });
            // The delay runs from 1 to 7 ms over the 20 rounds, so the cancellation falls at
            // different points of the read.
            co_await sleep_ms(1 + round % 7);
            reader->signal.emit(asio::cancellation_type::terminal);
            EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s)) << "round " << round;
            EXPECT_TRUE(is_cancellation(reader->error)) << "round " << round;
            // Reached when the wait above has failed: aborting ends the stuck receive, so that it
            // does not run on into the next round.
            if (!reader->done) ws->abort();
        }
        done = true;
    });
}

// Read in pieces, a compressed message of exactly the limit still passes;
// one byte more ends as 1009.
TEST_F(WebSocketClientTest, CompressedMessagesUpToTheLimitPass) {
    TestServer deflating(io, ws_server({{}, true, nullptr}, [](auto& ws) -> asio::awaitable<void> {
        // A run of one letter shrinks to a very small frame, so the size on the wire tells nothing
        // and the limit has to be applied to the inflated bytes.
        co_await ws.async_write(asio::buffer(std::string(100000, 'a')), use_tuple);
        co_await ws.async_write(asio::buffer(std::string(100001, 'b')), use_tuple);
        beast::flat_buffer buffer;
        // Stays in a read so that the client's close frame is taken in.
        co_await ws.async_read(buffer, use_tuple);
    }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.deflate = true;
        options.max_message_bytes = 100000;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(deflating), options);
        EXPECT_TRUE(ws->deflate_active());
        EXPECT_EQ((co_await ws->receive()).data, std::string(100000, 'a'));
        EXPECT_EQ((co_await ws->receive()).type, WsMessageType::error);
        EXPECT_EQ(ws->close_code(), WS_CLOSE_TOO_BIG);
    });
}

// A compressed frame whose header declares a huge length, its payload
// trickled as empty deflate blocks: the read allocates nothing for the
// declared length and ends as our 1009.
TEST_F(WebSocketClientTest, ACompressedFrameDeclaringAHugeLengthEndsAs1009) {
    // From 1 GiB and 1 TiB up to the largest length a frame may declare, since the top bit of the
    // 64-bit field has to be 0.
    for (const std::uint64_t declared : {std::uint64_t{1} << 30, std::uint64_t{1} << 40, std::uint64_t{INT64_MAX}}) {
        std::optional<std::uint16_t> server_saw;
        bool server_done = false;
        TestServer bomber(io, ws_server({{}, true, nullptr}, [&](auto& ws) -> asio::awaitable<void> {
            auto& socket = beast::get_lowest_layer(ws).socket();
            std::string frame{'\xc1', '\x7f'};  // FIN, RSV1 (compressed), text; 64-bit length
            // The length goes out with its top byte first: 1 << 30 becomes 00 00 00 00 40 00 00
            // 00. The shift binds tighter than the mask.
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(declared >> shift & 0xff);
            co_await write_all(socket, frame);
            // Shared because the writer below may still be asleep when this body ends. It looks at
            // the flag after each sleep, before it uses the socket again.
            auto stop = std::make_shared<bool>(false);
            asio::co_spawn(ws.get_executor(), [&socket, stop]() -> asio::awaitable<void> {
                while (!*stop) {
                    // These five bytes are an empty stored block: a zero header byte, length 0 and
                    // its complement. They inflate to nothing, so the content never reaches the
                    // limit and the header alone shows that the message is too large. The explicit
                    // 5 keeps the NULs and leaves out the literal's terminator.
                    auto [ec, n] = co_await asio::async_write(socket, asio::buffer("\x00\x00\x00\xff\xff", 5), use_tuple);
                    if (ec) co_return;
                    co_await sleep_ms(10);
                }
            }, asio::detached);
            server_saw = co_await read_close_frame(socket);
            *stop = true;
            server_done = true;
        }));
        run([&]() -> asio::awaitable<void> {
            WebSocketOptions options;
            options.deflate = true;
            options.max_message_bytes = 1048576;
            options.heartbeat = 0ms;
            // The peer never answers with a close frame of its own, so this bounds how long the
            // client can wait for one.
            options.close_timeout = 200ms;
            auto ws = co_await websocket_connect(*session, ws_url(bomber), options);
            EXPECT_TRUE(ws->deflate_active());
            const WsMessage refused = co_await ws->receive();
            EXPECT_EQ(refused.type, WsMessageType::error) << declared;
            EXPECT_EQ(refused.data, "WebSocket message exceeds the size limit");
            EXPECT_TRUE(ws->closed());
            EXPECT_EQ(ws->close_code(), WS_CLOSE_TOO_BIG) << declared;
            EXPECT_TRUE(co_await wait_until([&] { return server_done; }, 2s));
        });
        EXPECT_EQ(server_saw, WS_CLOSE_TOO_BIG) << declared;
    }
}

// Our close goes out and the peer resets the connection during the
// teardown after it: the code we sent is how the connection ended.
TEST_F(WebSocketClientTest, OurCloseCodeStandsWhenTheTeardownFails) {
    struct Case {
        const char* name;
        std::string frame;  // what the peer sends ("" a compressed message over the limit)
        std::uint16_t code;
    };
    // 83 is a final frame with the unassigned data opcode 3, a protocol error (1002). 81 01 ff is
    // a text message of the single byte FF, which no UTF-8 text contains (1007).
    const Case cases[] = {
        {"inflated past the limit", "", WS_CLOSE_TOO_BIG},
        {"reserved opcode", std::string("\x83\x00", 2), 1002},
        {"invalid UTF-8", std::string("\x81\x01\xff", 3), 1007},
    };
    for (const auto& c : cases) {
        std::optional<std::uint16_t> server_saw;
        TestServer resetting(io, ws_server({{}, true, nullptr}, [&](auto& ws) -> asio::awaitable<void> {
            auto& socket = beast::get_lowest_layer(ws).socket();
            if (c.frame.empty()) {
                // 4000 letters are four times the limit of 1000 once inflated, though the
                // compressed frame is much smaller.
                co_await ws.async_write(asio::buffer(std::string(4000, 'a')), use_tuple);
            } else {
                co_await write_all(socket, c.frame);
            }
            server_saw = co_await read_close_frame(socket);
            // The reset comes after the client's close frame has been read; sent earlier, it could
            // cut that frame off and leave no code to compare.
            socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
        }));
        run([&]() -> asio::awaitable<void> {
            WebSocketOptions options;
            options.deflate = true;
            options.max_message_bytes = 1000;
            options.heartbeat = 0ms;
            auto ws = co_await websocket_connect(*session, ws_url(resetting), options);
            EXPECT_EQ((co_await ws->receive()).type, WsMessageType::error) << c.name;
            EXPECT_TRUE(ws->closed()) << c.name;
            EXPECT_EQ(ws->close_code(), c.code) << c.name;
            // The peer sent no close frame, so the ending counts as ours although the peer cut the
            // connection.
            EXPECT_FALSE(ws->closed_by_peer()) << c.name;
        });
        EXPECT_EQ(server_saw, c.code) << c.name;
    }
}

TEST_F(WebSocketClientTest, WriteGivenUpByATimeLimitTearsDown) {
    // Completes the upgrade, then never reads: our writes fill the socket.
    TestServer stalled(io, ws_server({}, [](auto&) -> asio::awaitable<void> { co_await sleep_ms(5000); }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(stalled), options);
        WsMessage last;
        auto reader = spawn(io, [&]() -> asio::awaitable<void> { last = co_await ws->receive(); });
        const std::string chunk(1 << 20, 'x');
        bool timed_out = false;
        try {
            // Up to 256 MiB in pieces of 1 MiB is more than the socket buffers take, so one of the
            // sends has to block until its 200 ms run out.
            for (int i = 0; i < 256; ++i) co_await with_timeout(200ms, ws->send_text(chunk));
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        // A frame cut off in the middle cannot be continued, and the next one would be read as the
        // rest of it, so giving up one write ends the whole connection.
        EXPECT_TRUE(ws->closed());
        EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s));
        // The time limit hit the send, not this receive, which therefore ends with a normal closed
        // result instead of an exception.
        EXPECT_FALSE(reader->error);
        EXPECT_EQ(last.type, WsMessageType::closed);
        co_await ws->close(WS_CLOSE_INTERNAL, "cloud websocket send failed");  // nothing left to close
        EXPECT_THROW(co_await ws->send_text("late"), ConnectionError);
    });
}

TEST_F(WebSocketClientTest, AbortEndsAWriteInProgress) {
    // Never reads: our writes fill the socket and the last one waits.
    TestServer stalled(io, ws_server({}, [](auto&) -> asio::awaitable<void> { co_await sleep_ms(5000); }));
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.heartbeat = 0ms;
        auto ws = co_await websocket_connect(*session, ws_url(stalled), options);
        const std::string chunk(1 << 20, 'x');
        int written = 0;
        bool failed = false;
        // The sends run in a coroutine of their own, which leaves the test free to call abort
        // while one of them is blocked.
        auto writer = spawn(io, [&]() -> asio::awaitable<void> {
            try {
                for (int i = 0; i < 256; ++i) {
                    co_await ws->send_text(chunk);
                    ++written;
                }
            } catch (const ConnectionError&) {
                failed = true;
            }
        });
        // Until the writes stop going out.
        for (int seen = -1; seen != written;) {
            // The count grows when a send completes, so the same value after 100 ms means that one
            // is stuck.
            seen = written;
            co_await sleep_ms(100);
        }
        EXPECT_FALSE(writer->done);
        // Not awaited, unlike close(): a close frame could not go out behind the blocked write.
        // The send that was waiting fails with a ConnectionError.
        ws->abort();
        EXPECT_TRUE(co_await wait_until([&] { return writer->done; }, 2s));
        EXPECT_TRUE(failed);
        // The writer catches ConnectionError itself, so an error left here would be of another
        // kind, such as a cancellation.
        EXPECT_FALSE(writer->error);
    });
}

TEST_F(WebSocketClientTest, RefusedUpgrades) {
    // Counts connections to the place the redirects point to. It has to stay 0, as neither session
    // may follow them.
    int target_contacts = 0;
    TestServer target(io, [&](tcp::socket) -> asio::awaitable<void> {
        ++target_contacts;
        co_return;
    });
    auto http_answer = [&](int status) {
        // The status is copied because http_answer has returned by the time a connection comes in.
        // The target is used by reference, which works because it is declared before the servers
        // and outlives them.
        return [&, status](tcp::socket socket) -> asio::awaitable<void> {
            std::string buffer;
            co_await read_request(socket, buffer);
            co_await write_all(socket, "HTTP/1.1 " + std::to_string(status) + " Nope\r\nLocation: " +
                                           target.url("/") + "\r\nContent-Length: 0\r\n\r\n");
        };
    };
    TestServer forbidden(io, http_answer(403));
    TestServer redirecting(io, http_answer(302));
    HttpSessionOptions refusing;
    // With this callback a redirect ends in an exception carrying the given text. The fixture's
    // session has none and reports the same answer as a failed handshake with status 302.
    refusing.on_redirect = refuse_redirects("Quorvel Cloud redirects are not allowed");
    auto cloud = HttpSession::create(io.get_executor(), refusing);
    run([&]() -> asio::awaitable<void> {
        try {
            co_await websocket_connect(*cloud, ws_url(forbidden));
            ADD_FAILURE() << "connected";
        } catch (const WebSocketHandshakeError& e) {
            EXPECT_EQ(e.status(), 403u);
        }
        // Stays empty if the connect returns without throwing, so the comparison below catches an
        // accepted redirect as well.
        std::string message;
        try {
            co_await websocket_connect(*cloud, ws_url(redirecting));
        } catch (const RuntimeError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, "Quorvel Cloud redirects are not allowed");
        try {
            co_await websocket_connect(*session, ws_url(redirecting));
            ADD_FAILURE() << "connected";
        } catch (const WebSocketHandshakeError& e) {
            EXPECT_EQ(e.status(), 302u);
        }
        // Once closed, the session refuses a new connection with a RuntimeError; the same server
        // gave a handshake error with status 403 before.
        cloud->close();
        EXPECT_THROW(co_await websocket_connect(*cloud, ws_url(forbidden)), RuntimeError);
    });
    EXPECT_EQ(target_contacts, 0);
}

TEST_F(WebSocketClientTest, SecureSocketVerifiesTheServer) {
    TestPki pki;
    pki.trust();
    // Subprotocol and compression are both switched on, so that each is also tried over TLS.
    WsServerConfig config{"quorvel-device-v4", true, pki.server_context({"localhost"}, {"127.0.0.1"})};
    TestServer server(io, wss_server(config, [](auto& ws) { return echo(ws); }));
    // This certificate comes from the same pki as the good one and differs in the name it was made
    // for, so the refusal below rests on the host name check.
    WsServerConfig wrong{{}, false, pki.server_context({"other.example"}, {})};
    TestServer impostor(io, wss_server(wrong, [](auto& ws) { return echo(ws); }));
    auto secure_session = HttpSession::create(io.get_executor());  // made after trust()
    run([&]() -> asio::awaitable<void> {
        WebSocketOptions options;
        options.protocols = {"quorvel-device-v4"};
        options.deflate = true;
        options.max_message_bytes = 1048576;
        // About four beats fit into the 200 ms sleep below, so pings and pongs cross the encrypted
        // stream while the receive is pending.
        options.heartbeat = 50ms;
        auto ws = co_await websocket_connect(*secure_session, ws_url(server, "wss", "localhost"), options);
        EXPECT_TRUE(ws->deflate_active());
        co_await ws->send_text("{\"v\":4}");
        EXPECT_EQ((co_await ws->receive()).data, "{\"v\":4}");
        // A few heartbeats over TLS while a receive waits.
        WsMessage later;
        auto reader = spawn(io, [&]() -> asio::awaitable<void> { later = co_await ws->receive(); });
        co_await sleep_ms(200);
        // The echo of this message is what ends the waiting receive, so a send has to get through
        // while a read is in progress on the same TLS stream.
        co_await ws->send_text("again");
        EXPECT_TRUE(co_await wait_until([&] { return reader->done; }, 2s));
        EXPECT_EQ(later.data, "again");
        co_await ws->close();
        // close() was called without arguments, so the normal code is the default.
        EXPECT_EQ(ws->close_code(), WS_CLOSE_NORMAL);
        // The failure is a TlsError, not a handshake error with a status, because the connection
        // is refused before an upgrade request can be sent.
        EXPECT_THROW(co_await websocket_connect(*secure_session, ws_url(impostor, "wss", "localhost"), options),
                     TlsError);
    });
}

}  // namespace
