#include "app/advertisement.hpp"

#include "platform/version.hpp"
#include "protocol/protocol_wire.hpp"

namespace quorvel::app {

ServiceRecord advertisement_record(std::string_view device_id, std::uint16_t port, std::string address,
                                   bool bound) {
    ServiceRecord record;
    record.type = std::string(SERVICE_TYPE);
    record.name = "Quorvel-" + std::string(device_id) + "." + std::string(SERVICE_TYPE);
    record.server = std::string(device_id) + ".local.";
    record.port = port;
    record.address = std::move(address);
    record.properties = {
        {"id", std::string(device_id)},
        {"protocol", std::to_string(protocol::PROTOCOL_VERSION)},
        {"agent", std::string(AGENT_VERSION)},
        {"version", std::string(AGENT_VERSION)},
        {"tls", "1"},
        {"binding", bound ? "bound" : "unbound"},
    };
    return record;
}

Advertisement::Advertisement(ResponderFactory make_responder, RecordBuilder build_record)
    : make_responder_(std::move(make_responder)), build_record_(std::move(build_record)) {}

void Advertisement::advertise() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    started_ = true;
    register_locked();
}

void Advertisement::refresh() {
    std::lock_guard lock(mutex_);
    if (closed_ || !started_) return;
    if (!record_) {
        register_locked();
        return;
    }
    announce_locked(&Responder::update_service);
}

void Advertisement::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (!responder_) return;
    auto responder = std::move(responder_);
    auto record = std::exchange(record_, std::nullopt);
    if (record) responder->unregister_service(*record);
    responder->close();
}

bool Advertisement::registered() const {
    std::lock_guard lock(mutex_);
    return record_.has_value();
}

std::optional<ServiceRecord> Advertisement::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void Advertisement::register_locked() {
    if (!responder_) responder_ = make_responder_();
    announce_locked(&Responder::register_service);
}

void Advertisement::announce_locked(void (Responder::*call)(const ServiceRecord&)) {
    ServiceRecord fresh = build_record_();
    try {
        ((*responder_).*call)(fresh);
    } catch (...) {
        // A responder that failed once (daemon gone or restarted) is not
        // trusted again: the next refresh starts from a new one.
        drop_responder_locked();
        throw;
    }
    record_ = std::move(fresh);
}

void Advertisement::drop_responder_locked() noexcept {
    record_.reset();
    if (!responder_) return;
    try {
        responder_->close();
    } catch (...) {
        // Already broken; nothing more to withdraw.
    }
    responder_.reset();
}

}  // namespace quorvel::app
