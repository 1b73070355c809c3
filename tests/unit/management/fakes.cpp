/*
 * Stands in for the Moonraker server, the cloud and the host process, so that management routes
 * run inside a test without real services, and builds ZIP archives field by field. The fakes
 * record what reaches them and let a test script answers or hook in a callback. FakeHost ties them
 * together around one manual clock, a temporary directory, a platform key and a binding. The call
 * helpers drive a route on the host's io_context until it finishes, and a session is opened by
 * chaining two such calls, challenge and then verify.
 */
#include "fakes.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/errors.hpp"
#include "security/records.hpp"

namespace quorvel::management::testing {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// ---------------------------------------------------------------- FakeMoonraker

void FakeMoonraker::enter(const std::string& call) {
    // Logged before the hook runs, so the hook finds its own call in the list, and a hook that
    // throws still leaves the call recorded although the files stay unchanged.
    calls.push_back(call);
    if (before) before(call);
}

platform::awaitable<json::value> FakeMoonraker::get_json(std::string path, std::optional<std::size_t> max_bytes) {
    enter("list");
    listing_bound = max_bytes;
    if (path != "/server/files/list?root=config") throw RuntimeError("unexpected path " + path);
    // Gives up the thread once, as a real request would, so other coroutines on the same
    // io_context get a chance to run in the middle of the call.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // A scripted listing replaces the whole answer, including the outer result object, so a test
    // can send any shape of JSON.
    if (listing) co_return *listing;
    json::array items;
    for (const auto& [name, content] : files) {
        items.push_back(json::object{{"path", name}, {"modified", 1.5}, {"size", content.size()}});
    }
    co_return json::object{{"result", std::move(items)}};
}

platform::awaitable<std::string> FakeMoonraker::config_file_bytes(std::string path, std::size_t max_bytes) {
    enter("get " + path);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The wait comes after the call is logged and before the lookup: a test can see that the read
    // has begun, change the files, and the read then returns the changed state.
    if (hold) co_await hold->wait();
    auto found = files.find(path);
    if (found == files.end()) throw platform::HttpStatusError(404, "Not Found");
    // Content exactly as large as the bound passes, as with a budget in the archive tests.
    if (found->second.size() > max_bytes) throw moonraker::ConfigBackupTooLarge("Configuration files exceed 10 MiB");
    co_return found->second;
}

platform::awaitable<void> FakeMoonraker::upload_config_file(std::string path, std::string content) {
    enter("upload " + path);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Creates the file or replaces its content, and only after the suspension above, so a
    // coroutine that runs in between still sees the old content.
    files[path] = std::move(content);
}

platform::awaitable<void> FakeMoonraker::delete_config_file(std::string path) {
    enter("delete " + path);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Erasing a path that is not in the map does nothing, so deleting an unknown file succeeds
    // here.
    files.erase(path);
}

// The script has no effect on the fake's state; the logged call is its only trace.
platform::awaitable<void> FakeMoonraker::gcode(std::string script) {
    enter("gcode " + script);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Filters the log down to the calls that would alter the printer, in their original order.
// Listings and reads are left out, so a test can compare the result without regard to how often
// files were fetched.
std::vector<std::string> FakeMoonraker::changes() const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        if (call.starts_with("upload ") || call.starts_with("delete ") || call.starts_with("gcode ")) {
            out.push_back(call);
        }
    }
    return out;
}

// ---------------------------------------------------------------- FakeCloud

namespace {

// The fallback word keeps the status line complete for codes that have no known phrase.
std::string reason_of(unsigned status) {
    const std::string_view phrase = platform::reason_phrase(status);
    return phrase.empty() ? std::string("Status") : std::string(phrase);
}

}  // namespace

// The handler serves one request per connection: it records the request, picks the answer, runs
// the hook and then writes. It captures this, so the object must stay in place while the server is
// running.
FakeCloud::FakeCloud(asio::io_context& io)
    : server_(io, [this](quorvel::testing::tcp::socket socket) -> asio::awaitable<void> {
          std::string buffer;
          auto request = co_await quorvel::testing::read_request(socket, buffer);
          // A connection that brings no request is dropped here, before it can be recorded or use
          // up a scripted answer.
          if (request.head.empty()) co_return;
          requests.push_back(request);
          // Unscripted, the cloud stores what it got.
          CloudAnswer answer(201, R"({"backupId": "6f1c2e4a-0b1d-4c3e-9f2a-1b2c3d4e5f60", "sizeBytes": )" +
                                      std::to_string(request.body.size()) + "}");
          if (!answers.empty()) {
              // The answer is copied out before pop_front destroys the queued one. Scripted
              // answers are used in order, and once the queue is empty the 201 applies again.
              answer = answers.front();
              answers.pop_front();
          }
          // Puts the length of the received body in place of each marker, so a request body of 512
          // bytes turns it into 512. This has to happen before the Content-Length is computed, and
          // the loop ends because digits cannot form a new marker.
          for (std::size_t at; (at = answer.body.find("@SIZE@")) != std::string::npos;) {
              answer.body.replace(at, 6, std::to_string(request.body.size()));
          }
          // Runs while the client is still waiting for its answer, with the request already
          // stored, so a test can change state in the middle of an upload.
          if (on_request) on_request(request);
          std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
          if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
          for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
          // Without a length the client can recognise the end of the body only by the connection
          // closing, which a stalled answer holds back.
          if (!answer.stall) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
          head += "Connection: close\r\n\r\n";
          co_await quorvel::testing::write_all(socket, head + answer.body);
          // A stalled answer never ends: the client has to stop reading on its own.
          if (answer.stall) co_await quorvel::testing::wait_for_eof(socket, 60s);
      }) {}

// ---------------------------------------------------------------- FakeHost

FakeHost::FakeHost(asio::io_context& context) : io(context), clock_(manual_clock.clock()) {
    // The private half stays with the host so that sign_grant can sign with it. The public half
    // goes to a file, which must be written before the authorizer is built from its path.
    platform_key = security::test::raw_keygen("ED25519");
    const auto key_path = dir / "platform.pem";
    security::test::write_all(key_path, security::test::raw_public_pem(platform_key));
    std::filesystem::create_directory(dir / "data");
    config_.device_id = "qv_unit_device01";
    config_.printer_id = "prn_unit_printer01";
    config_.moonraker_url = "http://127.0.0.1:7125";
    config_.data_dir = dir / "data";
    config_.platform_public_key = key_path;
    identity_ = std::make_unique<security::DeviceIdentity>(
        security::ensure_device_identity(config_.data_dir, config_.device_id, clock_));
    authorizer_ = std::make_unique<security::LocalAuthorizer>(config_.device_id, key_path, clock_);
    // The authorizer gets the same binding and version that grant_claims later reads from the
    // host, so that grants built there match it.
    authorizer_->binding_id = binding_->binding_id;
    authorizer_->grant_version = binding_->grant_version;
    printer_ = std::make_unique<core::PrinterRuntime>(*this, clock_);
    cloud_ = std::make_unique<cloud::CloudConnection>(*this);
    // The connection is simply declared authorized, with a nonzero epoch; nothing is dialled here.
    cloud_->authorized = true;
    cloud_->authorization_epoch = 7;
    http_ = platform::HttpSession::create(io.get_executor());
    // Client and fake are the same object, so files, hooks and scripted listings that a test sets
    // later take effect at once.
    moonraker_client_ = fake_moonraker;
    // Three files count as configuration by their suffix. The fourth ends in .bak and gives tests
    // a file that a backup has to leave out.
    fake_moonraker->files = {
        {"printer.cfg", "[printer]\nkinematics: none\n"},
        {"moonraker.conf", "[server]\nhost: 0.0.0.0\n"},
        {"macros/park.cfg", "[gcode_macro PARK]\ngcode:\n"},
        {"printer.cfg.bak", "old\n"},
    };
    // Needs printer_, so it can only run after the runtime has been created.
    observe_printer("standby");
}

FakeHost::~FakeHost() {
    if (http_) http_->close();
}

void FakeHost::set_remote_gcode_enabled(bool enabled) {
    // The policy is saved first; if that throws, the flag in memory keeps its old value and still
    // agrees with the disk.
    security::save_remote_gcode_policy(config_.data_dir, enabled);
    remote_gcode_ = enabled;
}

platform::awaitable<void> FakeHost::clear_binding(platform::Task) {
    // The whole binding state goes before the first suspension: the binding, the cloud
    // authorization, the authorizer's two values and the socket. Another coroutine on the same
    // thread therefore cannot meet a host that is only half unbound.
    ++clear_binding_calls;
    binding_.reset();
    cloud_->clear_authorization();
    authorizer_->binding_id.reset();
    authorizer_->grant_version.reset();
    cloud_->websocket.reset();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void FakeHost::observe_printer(std::string_view print_state, std::int64_t age_ms) {
    // The state is pasted into the JSON text as it is, so it must not contain quotes or
    // backslashes.
    const std::string status = R"({"webhooks":{"state":"ready"},"print_stats":{"state":")" + std::string(print_state) +
                               R"(","filename":""},"virtual_sdcard":{"is_active":false}})";
    printer_->state.accept(json::parse(status).as_object(), {.initial = true});
    // Moving the clock after the status was accepted makes the observation look old: with 5000 the
    // printer was last seen five seconds ago.
    manual_clock.advance_ms(age_ms);
}

// ---------------------------------------------------------------- running routes

void run(asio::io_context& io, std::function<platform::awaitable<void>()> body) {
    quorvel::testing::run_coroutine(io, std::move(body));
}

platform::WebRequest make_request(http::verb method, std::string target, std::string body,
                                  std::optional<std::string> token) {
    http::fields headers;
    // Without a token the header is left out altogether, which is a different case from sending an
    // empty one.
    if (token) headers.set(http::field::authorization, "Bearer " + *token);
    return platform::WebRequest::make(method, std::move(target), std::move(body), std::move(headers));
}

// Takes the request by reference so the caller can still look at it afterwards. A WebError becomes
// the response with its status and text; other exceptions are not caught here.
platform::WebResponse call(FakeHost& host, Route route, platform::WebRequest& request) {
    platform::WebResponse response;
    run(host.io, [&]() -> platform::awaitable<void> {
        try {
            response = co_await (host.management.*route)(request);
        } catch (const platform::WebError& error) {
            response = platform::WebResponse::error(error.status(), error.text());
        }
    });
    return response;
}

// The target is only a placeholder for the request, because the route is chosen by the member
// pointer and not by its path.
platform::WebResponse call(FakeHost& host, Route route, http::verb method, std::string body,
                           std::optional<std::string> token) {
    auto request = make_request(method, "/local/v3/route", std::move(body), std::move(token));
    return call(host, route, request);
}

// Hands back the exception itself, WebError included, where call would turn that into a response.
// The result is null if the route succeeds, and its response is dropped.
std::exception_ptr failure_of(FakeHost& host, Route route, std::string body, std::optional<std::string> token) {
    auto request = make_request(http::verb::post, "/local/v3/route", std::move(body), std::move(token));
    std::exception_ptr failure;
    run(host.io, [&]() -> platform::awaitable<void> {
        try {
            co_await (host.management.*route)(request);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    return failure;
}

// ---------------------------------------------------------------- sessions

json::object grant_claims(const FakeHost& host, const json::array& permissions) {
    json::object claims;
    claims["deviceId"] = host.config().device_id;
    claims["bindingId"] = host.binding()->binding_id;
    claims["grantVersion"] = host.binding()->grant_version;
    // Expiry is in seconds while the clock gives milliseconds: a wall time of 1,700,000,000,000
    // gives 1,700,000,600, ten minutes ahead. The host must still have a binding at this point, as
    // the claims read from it.
    claims["expiresAt"] = host.manual_clock.wall_ms() / 1000 + 600;
    claims["permissions"] = permissions;
    return claims;
}

// Adds the client's public key to a copy of the claims, so the platform's signature covers it as
// well. The private half of that key then has to sign the nonce in open_session.
std::string sign_grant(const Key& platform_key, const json::object& claims, const Key& client_key) {
    json::object payload = claims;
    payload["clientPublicKey"] = security::test::raw_public_pem(client_key);
    return security::test::make_token(platform_key, json::write_file(payload));
}

// Goes through the real handshake: fetch a challenge, have the client key sign its nonce, and send
// both with a grant that names that key. The host must be bound, and the signature is made over
// the nonce text exactly as received.
std::string open_session(FakeHost& host, const std::vector<std::string>& permissions) {
    json::array names;
    for (const auto& name : permissions) names.push_back(json::string(name));
    const Key client = security::test::raw_keygen("EC", "P-256");
    const auto challenge = json::parse(call(host, &LocalManagement::challenge_route, http::verb::post).body);
    const std::string nonce(json::sv(challenge.at("nonce").as_string()));
    json::object body;
    body["grant"] = sign_grant(host.platform_key, grant_claims(host, names), client);
    body["challengeId"] = challenge.at("challengeId");
    body["clientSignature"] = security::test::url_b64(security::test::raw_ecdsa_sign(client, nonce));
    const auto answer = call(host, &LocalManagement::verify_route, http::verb::post, json::write_file(body));
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns a string. The body is printed to show why the route refused.
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return std::string(json::sv(json::parse(answer.body).at("sessionToken").as_string()));
}

// ---------------------------------------------------------------- hand-made archives

std::uint32_t crc_of(std::string_view content) {
    // Starts from 0, so empty content has the checksum 0.
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

std::string deflate_bytes(std::string_view content) {
    z_stream stream{};
    // Negative window bits produce a bare deflate stream without the zlib header and trailer,
    // which is the form ZIP stores. An empty input becomes the two bytes 03 00.
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer must hold the whole result, because deflate is called just once with Z_FINISH. It
    // is cut to the real length afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

namespace {

// Writes the low byte first and drops anything above 16 bits, so 65,536 would be written as 0.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

}  // namespace

std::string build_zip(const RawArchive& archive) {
    // Carries what the first pass learns about an entry over to the second, which writes the
    // central directory. The pointer refers into archive.entries, which outlives this function's
    // work.
    struct Placed {
        const RawEntry* entry;
        std::string data;
        std::uint32_t crc, csize, usize, offset;
        std::uint16_t flags;
    };
    std::string out;
    std::vector<Placed> placed;
    for (const RawEntry& entry : archive.entries) {
        // Explicit data wins over everything else. Otherwise method 8 is deflated and other
        // methods store the content unchanged, so an entry can claim a method that its bytes do
        // not use.
        Placed p{&entry, entry.data ? *entry.data : (entry.method == 8 ? deflate_bytes(entry.content) : entry.content),
                 0, 0, 0, 0, entry.flags};
        // Checksum and plain size come from the content even when data was given, so the two can
        // be made to disagree.
        p.crc = entry.crc.value_or(crc_of(entry.content));
        p.csize = entry.compressed_size.value_or(static_cast<std::uint32_t>(p.data.size()));
        p.usize = entry.uncompressed_size.value_or(static_cast<std::uint32_t>(entry.content.size()));
        // Bit 3 tells a reader that checksum and sizes follow the data. The flag appears in the
        // central entry too, since both headers are written from this value.
        if (entry.data_descriptor) p.flags |= 0x0008;
        p.offset = static_cast<std::uint32_t>(out.size());
        // Without a local header the data is not written either, and the recorded offset points at
        // whatever comes next.
        if (entry.local_header) {
            const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;
            put32(out, 0x04034b50);
            put16(out, 20);
            put16(out, p.flags);
            put16(out, entry.method);
            put16(out, 0x6000);  // 12:00:00
            put16(out, 0x5a21);  // 2025-01-01
            // With a descriptor these three fields are zero here; the values follow the data and
            // also stand in the central directory.
            put32(out, entry.data_descriptor ? 0 : p.crc);
            put32(out, entry.data_descriptor ? 0 : p.csize);
            put32(out, entry.data_descriptor ? 0 : p.usize);
            put16(out, static_cast<std::uint32_t>(local_name.size()));
            put16(out, 0);
            out += local_name;
            out += p.data;
            if (entry.data_descriptor) {
                put32(out, 0x08074b50);
                put32(out, p.crc);
                put32(out, p.csize);
                put32(out, p.usize);
            }
        }
        // Applied after the entry has been written, so only the central directory gives the
        // altered offset and the bytes stay where they are.
        if (entry.offset) p.offset = *entry.offset;
        placed.push_back(std::move(p));
    }
    out += archive.before_directory;
    // Measured after the inserted bytes, so the offset in the end record is still right when
    // something stands between the last entry and the directory.
    const std::size_t directory_offset = out.size();
    std::uint16_t count = 0;
    for (const Placed& p : placed) {
        // Such an entry leaves its local header and data in the archive but is neither listed nor
        // counted.
        if (!p.entry->in_central) continue;
        ++count;
        put32(out, 0x02014b50);
        put16(out, 0x0314);
        put16(out, 20);
        put16(out, p.flags);
        put16(out, p.entry->method);
        put16(out, 0x6000);
        put16(out, 0x5a21);
        put32(out, p.crc);
        put32(out, p.csize);
        put32(out, p.usize);
        put16(out, static_cast<std::uint32_t>(p.entry->name.size()));
        put16(out, 0);
        put16(out, 0);
        put16(out, archive.disk);
        put16(out, 0);
        put32(out, p.entry->external_attributes);
        put32(out, p.offset);
        out += p.entry->name;
    }
    const std::size_t directory_size = out.size() - directory_offset;
    // The locator takes 20 bytes between the directory and the end record. No ZIP64 end record is
    // written for it to point to.
    if (archive.zip64_locator) {
        put32(out, 0x07064b50);
        put32(out, 0);
        put32(out, 0);
        put32(out, 0);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, archive.disk);
    put16(out, archive.disk);
    // An override goes into both count fields, for this disk and in total, so they agree with each
    // other even when they differ from the entries written.
    put16(out, archive.entry_count.value_or(count));
    put16(out, archive.entry_count.value_or(count));
    // The locator is counted as part of the directory so that offset plus size still meets the end
    // record. With a directory of 60 bytes at 100, the end record sits at 180 and the size given
    // is 80.
    put32(out, static_cast<std::uint32_t>(directory_size + (archive.zip64_locator ? 20 : 0)));
    put32(out, archive.directory_offset.value_or(static_cast<std::uint32_t>(directory_offset)));
    put16(out, static_cast<std::uint32_t>(archive.comment.size()));
    out += archive.comment;
    return out;
}

}  // namespace quorvel::management::testing
