#include "app_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/base64.hpp"
#include "platform/mdns.hpp"
#include "security/records.hpp"

namespace quorvel::app::testing {

void run_on(boost::asio::io_context& io, platform::awaitable<void> op) {
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    while (!done) turn(io);
    if (error) std::rethrow_exception(error);
}

void run_until(boost::asio::io_context& io, const std::function<bool()>& condition) {
    while (!condition()) turn(io);
}

std::vector<std::string> ResponderLog::snapshot_calls() {
    std::lock_guard lock(mutex);
    return calls;
}

std::optional<ServiceRecord> ResponderLog::last_record() {
    std::lock_guard lock(mutex);
    if (records.empty()) return std::nullopt;
    return records.back();
}

void FakeResponder::enter(const std::string& call, const ServiceRecord* record, std::atomic<int>* fail) {
    if (log_->in_call.exchange(true)) log_->overlapped = true;
    if (int delay = log_->call_delay_ms.load(); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    {
        std::lock_guard lock(log_->mutex);
        log_->calls.push_back(call);
        if (record != nullptr) log_->records.push_back(*record);
    }
    log_->in_call = false;
    for (std::atomic<int>* collide : {&log_->collide_hosts, &log_->collide_services}) {
        if (record != nullptr && collide->load() > 0) {
            collide->fetch_sub(1);
            throw platform::MdnsNameCollision(collide == &log_->collide_hosts);
        }
    }
    if (fail != nullptr && fail->load() > 0) {
        fail->fetch_sub(1);
        throw RuntimeError("responder " + call + " failed");
    }
}

void FakeResponder::register_service(const ServiceRecord& record) {
    enter("register", &record, &log_->fail_registers);
}
void FakeResponder::update_service(const ServiceRecord& record) { enter("update", &record, &log_->fail_updates); }
void FakeResponder::unregister_service(const ServiceRecord&) { enter("unregister", nullptr, nullptr); }
void FakeResponder::close() { enter("close", nullptr, nullptr); }

ResponderFactory fake_factory(const std::shared_ptr<ResponderLog>& log) {
    return [log]() -> std::unique_ptr<Responder> {
        if (log->fail_creates.load() > 0) {
            log->fail_creates.fetch_sub(1);
            throw RuntimeError("no mDNS daemon");
        }
        log->created.fetch_add(1);
        return std::make_unique<FakeResponder>(log);
    };
}

std::string PlatformKeyPair::sign(const json::object& claims) const {
    const std::string payload = json::write_file(claims);
    return base64::encode_url(payload) + "." + base64::encode_url(security::detail::ed25519_sign(key, payload));
}

PlatformKeyPair make_platform_key(const TempDir& dir) {
    PlatformKeyPair pair;
    pair.key = security::detail::generate_ed25519();
    pair.public_path = dir.write("platform.pem", security::detail::public_key_pem(pair.key));
    return pair;
}

AppHarness::AppHarness() : AppHarness(Settings{}) {}

AppHarness::AppHarness(Settings settings) {
    data_dir = dir.path() + "/data";
    std::filesystem::create_directory(data_dir);
    if (settings.binding) security::save_device_binding(data_dir, *settings.binding);
    config.device_id = "qv_printer01";
    config.printer_id = "prn_01";
    config.moonraker_url = settings.moonraker_url.empty() ? "http://127.0.0.1:9" : settings.moonraker_url;
    config.listen_host = "127.0.0.1";
    config.listen_port = 7130;
    config.data_dir = data_dir;
    if (settings.cloud_ws_url) config.cloud_ws_url = "wss://localhost:9/ws/v4/device";
    if (settings.cloud_http_url) config.cloud_http_url = "https://localhost:9";
    if (!settings.cloud_http_origin.empty()) config.cloud_http_url = settings.cloud_http_origin;
    if (settings.platform_key) {
        platform = make_platform_key(dir);
        config.platform_public_key = platform->public_path;
    }
    io_ = std::make_unique<boost::asio::io_context>();
    AppOptions options;
    options.clock = clock.clock();
    options.make_responder = fake_factory(responder);
    options.local_ipv4 = [] { return std::string("192.0.2.7"); };
    options.emergency_stop_shutdown_wait = settings.emergency_stop_shutdown_wait;
    options.binding_file_retry_interval = settings.binding_file_retry_interval;
    options.record_retry_interval = settings.record_retry_interval;
    options.build_date = "2023-01-01";  // before the manual clock
    app_.emplace(config, io_->get_executor(), std::move(options));
}

AppHarness::~AppHarness() {
    platform::wait_for_offloads();
    io_.reset();
    app_.reset();
}

platform::WebResponse AppHarness::call(
    platform::awaitable<platform::WebResponse> (AgentApp::*route)(platform::WebRequest&),
    platform::WebRequest request) {
    auto& application = *app_;
    return run_on(*io_, [](AgentApp& a, decltype(route) r, platform::WebRequest req)
                            -> platform::awaitable<platform::WebResponse> {
        // The handler's WebError becomes its response, as in the route table.
        try {
            co_return co_await (a.*r)(req);
        } catch (const platform::WebError& error) {
            co_return platform::WebResponse::error(error.status(), error.text());
        }
    }(application, route, std::move(request)));
}

std::pair<unsigned, json::object> AppHarness::health() {
    auto response = call(&AgentApp::health_route, platform::WebRequest::make(boost::beast::http::verb::get,
                                                                             "/local/v3/health"));
    return {response.status, json::parse(response.body).as_object()};
}

std::string AppHarness::ticket(const json::object& overrides) const {
    json::object claims;
    claims["purpose"] = "device-binding";
    claims["bindingId"] = "bnd_0001";
    claims["deviceId"] = config.device_id;
    claims["printerId"] = config.printer_id;
    claims["deviceSpkiSha256"] = app_->identity().spki_sha256();
    claims["deviceTlsSpkiSha256"] = app_->identity().tls_spki_sha256();
    claims["expiresAt"] = clock.wall_ms() / 1000 + 300;
    for (const auto& member : overrides) {
        if (member.value().is_null() && member.key() == "bindingId") {
            json::object without;
            for (const auto& kept : claims) {
                if (kept.key() != "bindingId") without.emplace(kept.key(), kept.value());
            }
            claims = std::move(without);
        } else {
            claims[member.key()] = member.value();
        }
    }
    return platform->sign(claims);
}

}  // namespace quorvel::app::testing
