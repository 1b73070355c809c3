// The least any reader of Moonraker's status updates pays per update: a
// process that subscribes to the same objects as the agent, then blocks in
// the socket read and parses each frame, nothing more. bench/main_job.py runs
// it alone on the agent's updates and gives its marginal CPU per update as
// the floor: what waking for an update, reading and parsing it cost on this
// machine, whatever a program does with it afterwards.
//
//     stream_floor <host> <port> <subscription JSON>
//
// Prints "subscribed" once Moonraker answered the subscription, then reads
// until the connection ends.
#include "platform/json.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace quorvel;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stream_floor <host> <port> <subscription JSON>\n");
        return 2;
    }
    try {
        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        websocket::stream<asio::ip::tcp::socket> ws(io);
        asio::connect(ws.next_layer(), resolver.resolve(argv[1], argv[2]));
        ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws.handshake(std::string(argv[1]) + ":" + argv[2], "/websocket");

        json::object request;
        request["jsonrpc"] = "2.0";
        request["method"] = "printer.objects.subscribe";
        request["params"] = json::object{{"objects", json::parse(argv[3])}};
        request["id"] = 1;
        ws.text(true);
        ws.write(asio::buffer(json::write_relay(request)));

        json::Reader reader;
        beast::flat_buffer buffer;
        bool subscribed = false;
        for (;;) {
            beast::error_code ec;
            ws.read(buffer, ec);
            if (ec) break;
            const auto* data = static_cast<const char*>(buffer.data().data());
            json::value message = reader.parse(std::string_view(data, buffer.size()));
            buffer.consume(buffer.size());
            if (const auto* o = message.if_object(); !subscribed && o && o->contains("result")) {
                subscribed = true;
                std::printf("subscribed\n");
                std::fflush(stdout);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
