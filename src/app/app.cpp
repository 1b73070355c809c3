#include "app/app.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "platform/errors.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "protocol/protocol_wire.hpp"
#include "security/files.hpp"
#include "security/integer.hpp"
#include "security/signed_headers.hpp"

namespace quorvel::app {

using platform::Task;
using platform::WebError;
using platform::WebRequest;
using platform::WebResponse;
namespace http = boost::beast::http;

namespace {

using platform::warn;

// Loads or creates the identity. Temporaries of writes cut short by a crash
// may hold a private key or a credential and go first; a private key that
// others may read is used all the same, but the operator hears of it.
security::DeviceIdentity load_identity(const Config& config, const platform::Clock& clock,
                                       std::string_view build_date) {
    for (const std::string& problem : security::remove_interrupted_writes(config.data_dir)) warn(problem);
    if (auto warning = detail::wrong_clock_warning(clock.unix_seconds(), build_date)) warn(*warning);
    security::DeviceIdentity identity = security::ensure_device_identity(config.data_dir, config.device_id, clock);
    for (const char* name : {security::DEVICE_KEY_FILE, security::TLS_KEY_FILE}) {
        const std::filesystem::path path = config.data_dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            warn("private key file " + path.string() + " is readable by group or others (mode " + mode +
                 "); restrict it to its owner (chmod 600)");
        }
    }
    return identity;
}

// A binding file that is there but cannot be used leaves the agent unbound;
// the operator learns why, as a bound device would otherwise drop silently.
std::optional<security::DeviceBinding> stored_binding(const Config& config) {
    std::string problem;
    auto binding = security::load_device_binding(config.data_dir, problem);
    if (!binding && !problem.empty()) warn("binding file " + problem + "; the agent starts unbound");
    return binding;
}

// The same for the remote G-code policy: unusable means disabled, said.
bool stored_remote_gcode_policy(const Config& config) {
    std::string problem;
    const bool enabled = security::load_remote_gcode_policy(config.data_dir, problem);
    if (!problem.empty()) warn("remote G-code policy file " + problem + "; remote G-code stays disabled");
    return enabled;
}

bool configured(const std::optional<std::string>& url) { return url && !url->empty(); }

// A cloud certificate refused for its dates means the clock is off: said,
// since the request's own answer cannot tell it.
void warn_if_wrong_clock(const std::exception_ptr& failure, const platform::Clock& clock) {
    try {
        std::rethrow_exception(failure);
    } catch (const platform::CertificateDateError& error) {
        warn(platform::certificate_date_warning(error, "Quorvel Cloud", clock.unix_seconds()));
    } catch (...) {
    }
}

}  // namespace

// ---------------------------------------------------------------- construction

AgentApp::AgentApp(Config config, platform::Executor executor, AppOptions options)
    : config_(std::move(config)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      identity_(load_identity(config_, options_.clock, options_.build_date)),
      authorizer_(config_.device_id, config_.platform_public_key, options_.clock),
      binding_(stored_binding(config_)),
      remote_gcode_enabled_(stored_remote_gcode_policy(config_)),
      printer_(*this, options_.clock),
      cloud_(*this),
      observer_(*this),
      management_(*this),
      advertisement_(options_.make_responder ? options_.make_responder : system_responder_factory(),
                     [this] { return advertisement_info(); }, platform::warn) {
    if (!options_.local_ipv4) options_.local_ipv4 = system_local_ipv4;
    authorizer_.binding_id = binding_ ? std::optional(binding_->binding_id) : std::nullopt;
    authorizer_.grant_version = binding_ ? std::optional(binding_->grant_version) : std::nullopt;
    bound_.store(binding_.has_value());
}

AgentApp::~AgentApp() = default;

platform::WebApp AgentApp::web_app() {
    platform::WebApp app;
    const auto own = [this](auto method) {
        return [this, method](WebRequest& request) { return (this->*method)(request); };
    };
    const auto managed = [this](auto method) {
        return [this, method](WebRequest& request) { return (management_.*method)(request); };
    };
    using M = management::LocalManagement;
    app.add_route(http::verb::get, "/local/v3/identity", own(&AgentApp::identity_route));
    app.add_route(http::verb::get, "/local/v3/health", own(&AgentApp::health_route));
    app.add_route(http::verb::post, "/local/v3/bind", own(&AgentApp::bind_route));
    app.add_route(http::verb::post, "/local/v3/auth/challenge", managed(&M::challenge_route));
    app.add_route(http::verb::post, "/local/v3/auth/verify", managed(&M::verify_route));
    app.add_route(http::verb::get, "/local/v3/connection-info", managed(&M::connection_info_route));
    app.add_route(http::verb::post, "/local/v3/config/backup", managed(&M::config_backup_route));
    app.add_route(http::verb::post, "/local/v3/config/restore", managed(&M::config_restore_route));
    app.add_route(http::verb::get, "/local/v3/remote-gcode", managed(&M::remote_gcode_policy_route));
    app.add_route(http::verb::put, "/local/v3/remote-gcode", managed(&M::update_remote_gcode_policy_route));
    app.add_route(http::verb::get, "/local/v3/update", managed(&M::agent_update_status_route));
    app.add_route(http::verb::post, "/local/v3/update", managed(&M::agent_update_route));
    app.on_startup([this] { return start(); });
    app.on_cleanup([this] { return stop(); });
    return app;
}

// ---------------------------------------------------------------- hooks

platform::awaitable<void> AgentApp::start() {
    platform::HttpSessionOptions cloud_options;
    cloud_options.on_redirect = platform::refuse_redirects("Quorvel Cloud redirects are not allowed");
    cloud_http_ = platform::HttpSession::create(executor_, std::move(cloud_options));
    moonraker_http_ = platform::HttpSession::create(executor_);
    moonraker_ = std::make_shared<moonraker::MoonrakerClient>(config_.moonraker_url, moonraker_http_, options_.clock);
    commands_ = std::make_unique<commands::CommandExecutor>(
        moonraker_,
        [this] {
            // Both read without giving up the loop: one moment of the relay state.
            auto projection = printer_.state.state();
            return commands::StateObservation{std::move(projection), printer_.state.observed_at()};
        },
        [this] { return remote_gcode_enabled_; },
        [this]() -> const json::object& { return printer_.moonraker_features; },
        [this] { return printer_.gcode_macros; }, options_.clock);
    commands_->cloud_time = [this] {
        return commands::CloudTime{cloud_.cloud_clock.now_ms(), cloud_.cloud_clock.offset_ms().value_or(0)};
    };
    if (binding_) activate_binding();
    co_await platform::offload([this] { advertise(); });
    discovery_task_ = Task::spawn(executor_, refresh_advertisement_loop());
}

platform::awaitable<void> AgentApp::stop() {
    // A binding file still unsaved is given up: the cloud's next welcome
    // brings the grant version again.
    binding_save_task_.cancel();
    co_await binding_save_task_.join();
    std::vector<Task> lifecycle;
    for (const Task* task : {&observer_.task, &cloud_.task, &discovery_task_, &binding_cleanup_task_}) {
        if (*task) lifecycle.push_back(*task);
    }
    for (const Task& task : lifecycle) task.cancel();
    cloud_.clear_authorization();
    std::vector<Task> waited = lifecycle;
    waited.insert(waited.end(), cloud_.command_tasks.begin(), cloud_.command_tasks.end());
    waited.insert(waited.end(), cloud_.resource_tasks.begin(), cloud_.resource_tasks.end());
    co_await platform::join_all(std::move(waited));
    // Closing also keeps a refresh still running on a worker from registering again.
    co_await platform::offload([this] { close_advertisement(); });
    co_await wait_for_emergency_stops();
    if (cloud_http_) cloud_http_->close();
    if (moonraker_http_) moonraker_http_->close();
}

platform::awaitable<void> AgentApp::wait_for_emergency_stops() {
    // A stop already sent outlives its cancelled command task; closing the
    // Moonraker session would cut it short, a Moonraker that never answers
    // must not hold the shut-down for long.
    if (!commands_) co_return;
    std::vector<Task> stops = commands_->emergency_stops_in_flight();
    if (stops.empty()) co_return;
    try {
        co_await platform::with_timeout(options_.emergency_stop_shutdown_wait, platform::join_all(std::move(stops)));
    } catch (const TimeoutError&) {
    }
}

platform::HttpSession& AgentApp::http() const {
    if (!cloud_http_) throw RuntimeError("Agent HTTP client has not started");
    return *cloud_http_;
}

const std::shared_ptr<moonraker::MoonrakerClient>& AgentApp::moonraker() const {
    if (!moonraker_) throw RuntimeError("Moonraker client has not started");
    return moonraker_;
}

commands::CommandExecutor& AgentApp::commands() const {
    if (!commands_) throw RuntimeError("Command executor has not started");
    return *commands_;
}

platform::awaitable<json::object> AgentApp::execute_command(json::object request,
                                                            std::function<void()> before_execute) {
    // Not a coroutine: the executor claims the request id now.
    return commands().execute(std::move(request), std::move(before_execute));
}

commands::Recall AgentApp::recall_command(const json::object& request) const {
    return commands_ ? commands_->recall(request) : commands::Recall{};
}

// ---------------------------------------------------------------- identity and health

platform::awaitable<WebResponse> AgentApp::identity_route(WebRequest&) {
    std::string binding_word = "unbound";
    if (binding_) {
        binding_word = "bound";
    } else if (security::load_pending_device_binding(config_.data_dir)) {
        binding_word = "pending";
    }
    json::object body;
    body["deviceId"] = config_.device_id;
    body["printerId"] = config_.printer_id;
    body["protocol"] = protocol::PROTOCOL_VERSION;
    body["agent"] = std::string(AGENT_VERSION);
    body["binding"] = binding_word;
    body["spkiSha256"] = identity_.spki_sha256();
    body["tlsSpkiSha256"] = identity_.tls_spki_sha256();
    body["publicKey"] = identity_.public_key_pem();
    co_return WebResponse::json(body);
}

platform::awaitable<WebResponse> AgentApp::health_route(WebRequest&) {
    const std::int64_t now_ms = options_.clock.wall_ms();
    const std::int64_t observed_at = printer_.state.observed_at();
    const std::int64_t state_age_ms = observed_at >= now_ms ? 0 : now_ms - observed_at;

    bool moonraker_online = false;
    const json::object projection = printer_.state.state();
    if (const json::value* connection = projection.if_contains("connection"); connection && connection->is_object()) {
        const json::value* moonraker = connection->get_object().if_contains("moonraker");
        moonraker_online = moonraker != nullptr && json::text(*moonraker) == "online";
    }

    const bool healthy = binding_.has_value() && observer_.task && !observer_.task.done() &&
                         (!configured(config_.cloud_ws_url) || cloud_.authorized) &&
                         state_age_ms <= HEALTH_STATE_MAX_AGE_MS;

    json::object tasks;
    tasks["state"] = task_status(observer_.task);
    tasks["cloud"] = task_status(cloud_.task);
    tasks["discovery"] = task_status(discovery_task_);
    json::object errors;
    errors["moonraker"] = observer_.last_error ? json::value(*observer_.last_error) : json::value(nullptr);
    errors["cloud"] = cloud_.last_error;
    // Not empty while no record is registered, saying why.
    errors["discovery"] = advertisement_error();

    json::object body;
    body["status"] = healthy ? "ok" : "degraded";
    body["binding"] = binding_ ? "bound" : "unbound";
    body["moonraker"] = moonraker_online ? "online" : "offline";
    body["cloud"] = cloud_.authorized ? "online" : "offline";
    body["stateAgeMs"] = state_age_ms;
    body["tasks"] = std::move(tasks);
    body["lastErrors"] = std::move(errors);
    // Shown only when the host's clock is off: command expiries follow the cloud's.
    if (const auto offset = cloud_.cloud_clock.offset_ms();
        offset && (*offset > cloud::CloudClock::WARN_OFFSET_MS || *offset < -cloud::CloudClock::WARN_OFFSET_MS)) {
        body["cloudClockOffsetMs"] = *offset;
    }
    co_return WebResponse::json(body, healthy ? 200 : 503);
}

// ---------------------------------------------------------------- binding

platform::awaitable<WebResponse> AgentApp::bind_route(WebRequest& request) {
    if (binding_) throw WebError(409, "Agent is already bound");

    json::value body;
    try {
        body = co_await request.read_json();
    } catch (const WebError&) {
        throw;
    } catch (const ValueError& error) {
        throw WebError(401, error.what());
    }
    if (!body.is_object()) throw WebError(401, "Bind request must be a JSON object");
    const json::value* ticket_value = body.get_object().if_contains("bindingTicket");
    if (ticket_value == nullptr) throw WebError(401, "Binding ticket is required");
    if (!ticket_value->is_string()) throw WebError(401, "Binding ticket must be text");
    const std::string ticket(json::sv(ticket_value->get_string()));

    json::object claims;
    try {
        claims = authorizer_.verify_binding_ticket(ticket, config_.device_id, config_.printer_id,
                                                   identity_.spki_sha256(), identity_.tls_spki_sha256());
    } catch (const Error& error) {
        throw WebError(401, error.what());
    }
    const std::optional<std::string> binding_id = detail::ticket_binding_id(claims);
    if (!binding_id) throw WebError(401, "Ticket binding id is invalid");
    if (!configured(config_.cloud_http_url)) throw WebError(503, "Quorvel Cloud is not configured");

    // One exchange with the cloud at a time. The lock is taken only now, so
    // a client that stops sending its body holds no one else up; a bind that
    // completed while this one read its body or waited is met here.
    auto guard = co_await bind_lock_.lock();
    if (binding_) throw WebError(409, "Agent is already bound");

    // The pending binding keeps one credential per binding id across retries.
    std::optional<security::DeviceBinding> pending = security::load_pending_device_binding(config_.data_dir);
    if (!pending || pending->binding_id != *binding_id) {
        pending = security::DeviceBinding{*binding_id, random::token_urlsafe(32), 1};
        security::save_pending_device_binding(config_.data_dir, *pending);
    }

    json::object completion;
    completion["bindingTicket"] = ticket;
    completion["deviceCredential"] = pending->credential;
    completion["tlsSpkiSha256"] = identity_.tls_spki_sha256();
    const std::string completion_body = json::write_file(completion);
    const std::string path = "/api/v3/device-bindings/" + *binding_id + "/complete";
    std::string base = *config_.cloud_http_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    unsigned status = 0;
    json::value answer;
    auto complete = [&]() -> platform::awaitable<void> {
        const std::string target = base + path;
        auto url = boost::urls::parse_uri(target);
        if (!url) throw ValueError("Invalid Quorvel Cloud URL");
        platform::HttpRequest completion_request;
        completion_request.method = "POST";
        completion_request.url = *url;
        for (auto& header : security::device_request_headers(identity_, config_.device_id, "POST", path,
                                                             completion_body, std::nullopt, options_.clock)) {
            completion_request.headers.push_back(std::move(header));
        }
        completion_request.headers.emplace_back("Content-Type", "application/json");
        completion_request.body = completion_body;
        completion_request.follow_redirects = false;
        auto response = co_await http().request(std::move(completion_request));
        status = response.status();
        answer = co_await response.read_json(false, BINDING_ANSWER_MAX_BYTES);
    };
    const std::exception_ptr failure = co_await platform::failure_of(complete);
    if (failure) {
        warn_if_wrong_clock(failure, options_.clock);
        throw WebError(502, "Unable to complete binding with Quorvel Cloud");
    }
    if (status >= 300 && status <= 399) throw WebError(502, "Quorvel Cloud redirects are not allowed");
    if (status >= 400 || !answer.is_object()) {
        std::string reason = "Cloud binding failed";
        if (answer.is_object()) {
            const json::value* detail = answer.get_object().if_contains("detail");
            if (detail != nullptr && !detail->is_null()) {
                std::string text = detail::answer_text(*detail);
                if (!text.empty()) reason = std::move(text);
            }
        }
        throw WebError(502, reason);
    }
    const json::object& confirmed = answer.get_object();
    if (auto problem = detail::completion_problem(confirmed, *binding_id, identity_.spki_sha256(),
                                                  identity_.tls_spki_sha256())) {
        throw WebError(502, *problem);
    }
    const std::int64_t grant_version = detail::answer_grant_version(confirmed);
    if (grant_version < 1 || (authorizer_.grant_version && grant_version < *authorizer_.grant_version)) {
        throw WebError(502, "Quorvel Cloud returned an invalid binding response");
    }

    // Stored first: a binding that cannot be written leaves the agent unbound.
    const security::DeviceBinding taken{pending->binding_id, pending->credential, grant_version};
    security::save_device_binding(config_.data_dir, taken);
    binding_ = taken;
    bound_.store(true);
    authorizer_.binding_id = taken.binding_id;
    authorizer_.update_grant_version(grant_version);
    try {
        security::clear_pending_device_binding(config_.data_dir);
    } catch (const OSError&) {
        // The binding is complete; a stale pending file is ignored while bound
        // and removed with the binding.
    }
    activate_binding();
    guard.unlock();

    co_await refresh_advertisement_async();
    co_return WebResponse::json(answer);
}

void AgentApp::activate_binding() {
    if (!binding_) return;
    if (!observer_.task || observer_.task.done()) {
        observer_.task = Task::spawn(executor_, observer_.run());
    }
    if (configured(config_.cloud_ws_url) && (!cloud_.task || cloud_.task.done())) {
        cloud_.task = Task::spawn(executor_, cloud_.run());
    }
}

void AgentApp::apply_grant_version(std::int64_t version) {
    authorizer_.update_grant_version(version);
    if (binding_ && binding_->grant_version != version) {
        binding_ = security::DeviceBinding{binding_->binding_id, binding_->credential, version};
        save_binding();
    }
}

// The sessions the new version revoked are gone already; a full or
// read-only disk must not undo that nor drop the relay link, so the record
// is written again until it is saved.
void AgentApp::save_binding() {
    try {
        security::save_device_binding(config_.data_dir, *binding_);
        binding_save_task_.cancel();
        binding_save_error_.clear();
        return;
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        if (reason != binding_save_error_) {
            binding_save_error_ = reason;
            warn("binding file " + (config_.data_dir / security::BINDING_FILE).string() +
                 " cannot be saved with grant version " + std::to_string(binding_->grant_version) + ": " + reason +
                 "; writing it again until it is saved");
        }
    }
    if (!binding_save_task_ || binding_save_task_.done()) {
        binding_save_task_ = Task::spawn(executor_, save_binding_later());
    }
}

platform::awaitable<void> AgentApp::save_binding_later() {
    for (;;) {
        co_await platform::sleep_for(options_.record_retry_interval);
        // Unbound meanwhile: there is nothing left to keep.
        if (!binding_) co_return;
        try {
            security::save_device_binding(config_.data_dir, *binding_);
        } catch (const std::exception& error) {
            if (error.what() != binding_save_error_) {
                binding_save_error_ = error.what();
                warn("binding file still cannot be saved: " + binding_save_error_);
            }
            continue;
        }
        binding_save_error_.clear();
        warn("binding file saved with grant version " + std::to_string(binding_->grant_version));
        co_return;
    }
}

void AgentApp::set_remote_gcode_enabled(bool enabled) {
    security::save_remote_gcode_policy(config_.data_dir, enabled);
    remote_gcode_enabled_ = enabled;
}

platform::awaitable<void> AgentApp::broadcast(json::object message) {
    co_await cloud_.broadcast(std::move(message));
}

platform::awaitable<void> AgentApp::clear_binding(Task current) {
    const auto is_current = [&current](const Task& task) { return current && task == current; };

    binding_.reset();
    bound_.store(false);
    // A file that cannot go now (a read-only card) keeps nothing else of the
    // teardown from running; it is tried again until it goes.
    remove_revoked_file(config_.data_dir / security::BINDING_FILE);
    remove_revoked_file(config_.data_dir / security::PENDING_BINDING_FILE);
    if (!stale_binding_files_.empty() && (!binding_cleanup_task_ || binding_cleanup_task_.done())) {
        binding_cleanup_task_ = Task::spawn(executor_, remove_stale_binding_files());
    }
    cloud_.clear_authorization();
    authorizer_.binding_id.reset();
    authorizer_.grant_version.reset();

    std::vector<Task> collected;
    for (const Task* task : {&observer_.task, &cloud_.task}) {
        if (*task && !is_current(*task)) collected.push_back(*task);
    }
    for (const Task& task : collected) task.cancel();
    std::vector<Task> waited = collected;
    for (const auto* tasks : {&cloud_.command_tasks, &cloud_.resource_tasks}) {
        for (const Task& task : *tasks) {
            if (!is_current(task)) waited.push_back(task);
        }
    }
    co_await platform::join_all(std::move(waited));

    // Forget the finished tasks; one that a bind started meanwhile stays.
    if (observer_.task.done()) observer_.task = Task();
    if (cloud_.task.done()) cloud_.task = Task();
    if (!cloud_.task || is_current(cloud_.task)) cloud_.websocket.reset();
    // A bind that completed while we waited found the old tasks still
    // running and started none.
    if (binding_) activate_binding();
    co_await refresh_advertisement_async();
}

void AgentApp::remove_revoked_file(const std::filesystem::path& path) {
    std::optional<std::string> bytes;
    try {
        bytes = security::detail::read_file(path);
    } catch (const OSError&) {
        // Gone already, or unreadable: then no later file can be told from it.
    }
    try {
        security::detail::remove_file(path);
    } catch (const OSError& error) {
        warn(std::string(error.what()) + "; the binding is dropped all the same, and the file is removed as soon as "
             "it can be");
        if (!bytes) return;
        std::erase_if(stale_binding_files_, [&path](const StaleFile& file) { return file.path == path; });
        stale_binding_files_.push_back(StaleFile{path, std::move(*bytes)});
    }
}

platform::awaitable<void> AgentApp::remove_stale_binding_files() {
    while (!stale_binding_files_.empty()) {
        co_await platform::sleep_for(options_.binding_file_retry_interval);
        std::erase_if(stale_binding_files_, [](const StaleFile& file) {
            try {
                // Gone, or written since (a new binding): no longer the revoked one.
                if (security::detail::read_file(file.path) != file.bytes) return true;
            } catch (const OSError&) {
                return true;
            }
            try {
                security::detail::remove_file(file.path);
                return true;
            } catch (const OSError&) {
                return false;
            }
        });
    }
}

// ---------------------------------------------------------------- advertisement

ServiceRecord AgentApp::advertisement_info() const {
    return advertisement_record(config_.device_id, static_cast<std::uint16_t>(config_.listen_port),
                                options_.local_ipv4(), bound_.load());
}

void AgentApp::advertise() {
    try {
        advertisement_.advertise();
        report_advertisement_error({});
    } catch (const std::exception& error) {
        report_advertisement_error(error.what());
    }
}

void AgentApp::refresh_advertisement() {
    try {
        advertisement_.refresh();
        if (advertisement_.registered()) report_advertisement_error({});
    } catch (const std::exception& error) {
        report_advertisement_error(error.what());
    }
}

void AgentApp::close_advertisement() {
    try {
        advertisement_.close();
    } catch (const std::exception& error) {
        report_advertisement_error(error.what());
    }
}

platform::awaitable<void> AgentApp::refresh_advertisement_loop() {
    for (;;) {
        co_await platform::sleep_for(options_.advertisement_interval);
        co_await refresh_advertisement_async();
    }
}

platform::awaitable<void> AgentApp::refresh_advertisement_async() {
    co_await platform::offload([this] { refresh_advertisement(); });
}

std::string AgentApp::advertisement_error() const {
    std::lock_guard lock(report_mutex_);
    return last_advertisement_error_;
}

void AgentApp::report_advertisement_error(const std::string& message) {
    // One line per change, so a missing daemon does not fill the journal.
    std::lock_guard lock(report_mutex_);
    if (message == last_advertisement_error_) return;
    last_advertisement_error_ = message;
    if (!message.empty()) platform::warn("mDNS advertisement failed: " + message);
}

// ---------------------------------------------------------------- module functions

std::string task_status(const Task& task) { return platform::task_status(task ? &task : nullptr); }

boost::asio::ssl::context ssl_context(const security::DeviceIdentity& identity) {
    return platform::server_tls_context(identity.certificate_path().string(), identity.private_key_path().string());
}

// ---------------------------------------------------------------- the agent's loop

// The loop's queued handlers can be destroyed while the loop stays.
struct AgentLoop::Loop : boost::asio::io_context {
    using boost::asio::io_context::shutdown;
};

AgentLoop::AgentLoop(Config config, AppOptions options) : io_(std::make_unique<Loop>()) {
    app_.emplace(std::move(config), io_->get_executor(), std::move(options));
}

AgentLoop::~AgentLoop() {
    io_->shutdown();
    app_.reset();
    io_.reset();
}

boost::asio::io_context& AgentLoop::io() noexcept { return *io_; }

void AgentLoop::serve() {
    const platform::WebApp routes = app_->web_app();
    auto tls = ssl_context(app_->identity());
    platform::WebServerOptions options;
    options.host = app_->config().listen_host;
    options.port = static_cast<std::uint16_t>(app_->config().listen_port);
    platform::run_app(*io_, routes, tls, options);
}

int run_agent(Config config) {
    AgentLoop loop(std::move(config));
    loop.serve();
    return 0;
}

// ---------------------------------------------------------------- checks of cloud answers

namespace detail {

std::optional<std::string> wrong_clock_warning(std::int64_t unix_now, std::string_view build_date) {
    struct tm day {};
    const std::string date(build_date);
    const char* end = ::strptime(date.c_str(), "%Y-%m-%d", &day);
    if (end == nullptr || *end != '\0') return std::nullopt;
    if (unix_now >= static_cast<std::int64_t>(::timegm(&day))) return std::nullopt;
    return "the system clock reads " + platform::utc_text(unix_now) + ", before this agent was built (" + date +
           "): it looks wrong; TLS certificates and expiry times are judged wrongly until it is set, and the "
           "device certificate made now is made again at the first start after that";
}

std::optional<std::string> ticket_binding_id(const json::object& claims) {
    const json::value* value = claims.if_contains("bindingId");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view id = json::sv(value->get_string());
    // "." and ".." would be dot segments of the signed completion path.
    if (id.empty() || id.size() > BINDING_ID_MAX_BYTES || id == "." || id == "..") return std::nullopt;
    for (const char c : id) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '_' || c == '~' || c == '-';
        if (!unreserved) return std::nullopt;
    }
    return std::string(id);
}

std::string answer_text(const json::value& value) {
    if (value.is_string()) return std::string(json::sv(value.get_string()));
    if (value.is_int64()) return std::to_string(value.get_int64());
    if (value.is_uint64()) return std::to_string(value.get_uint64());
    return json::write_file(value);
}

namespace {

bool falsy(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: return true;
        case json::kind::bool_: return !value.get_bool();
        case json::kind::int64: return value.get_int64() == 0;
        case json::kind::uint64: return value.get_uint64() == 0;
        case json::kind::double_: return value.get_double() == 0.0;
        case json::kind::string: return value.get_string().empty();
        case json::kind::array: return value.get_array().empty();
        case json::kind::object: return value.get_object().empty();
    }
    return false;
}

std::string member_text(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value == nullptr ? std::string() : answer_text(*value);
}

}  // namespace

std::optional<std::string> completion_problem(const json::object& answer, std::string_view binding_id,
                                              std::string_view spki_sha256, std::string_view tls_spki_sha256) {
    if (member_text(answer, "bindingId") != binding_id) {
        return "Quorvel Cloud returned an invalid binding response";
    }
    const json::value* device = answer.if_contains("agentDeviceSpkiSha256");
    if (device == nullptr) device = answer.if_contains("agentSpkiSha256");
    const std::string device_text = device == nullptr || falsy(*device) ? std::string() : answer_text(*device);
    if (device_text != spki_sha256) return "Quorvel Cloud confirmed an invalid device identity";
    if (member_text(answer, "agentTlsSpkiSha256") != tls_spki_sha256) {
        return "Quorvel Cloud confirmed an invalid TLS identity";
    }
    return std::nullopt;
}

std::int64_t answer_grant_version(const json::object& answer) {
    const json::value* value = answer.if_contains("grantVersion");
    if (value == nullptr) return 1;
    const security::detail::Integer version = security::detail::to_integer(*value);
    if (!version.exact) throw ValueError("Grant version is out of range");
    return version.value;
}

}  // namespace detail

}  // namespace quorvel::app
