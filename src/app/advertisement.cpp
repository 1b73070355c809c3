#include "app/advertisement.hpp"

#include "platform/mdns.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "protocol/protocol_wire.hpp"

namespace quorvel::app {

namespace {

constexpr std::string_view HOST_SUFFIX = ".local.";

std::string label(std::string_view text) { return std::string(text::cut_bytes(text, DNS_LABEL_MAX_BYTES)); }

// "Quorvel-qv_x" of "Quorvel-qv_x._quorvel._tcp.local.", "qv_x" of "qv_x.local.".
std::string without_suffix(const std::string& name, std::string_view suffix) {
    return name.ends_with(suffix) ? name.substr(0, name.size() - suffix.size()) : name;
}

}  // namespace

ServiceRecord advertisement_record(std::string_view device_id, std::uint16_t port, std::string address,
                                   bool bound) {
    ServiceRecord record;
    record.type = std::string(SERVICE_TYPE);
    record.name = label("Quorvel-" + std::string(device_id)) + "." + std::string(SERVICE_TYPE);
    record.server = label(device_id) + std::string(HOST_SUFFIX);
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

Advertisement::Advertisement(ResponderFactory make_responder, RecordBuilder build_record, Notice notice)
    : make_responder_(std::move(make_responder)),
      build_record_(std::move(build_record)),
      notice_(std::move(notice)) {}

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
    for (int renames = 0;; ++renames) {
        ServiceRecord fresh = renamed(build_record_());
        try {
            ((*responder_).*call)(fresh);
            record_ = std::move(fresh);
            return;
        } catch (const platform::MdnsNameCollision& collision) {
            // Withdrawn by the responder, which stays usable: the record
            // goes out again under the next free name.
            record_.reset();
            if (renames == MAX_RENAMES_PER_CALL) throw;
            rename_locked(fresh, collision.host_name());
            call = &Responder::register_service;
        } catch (...) {
            // A responder that failed once (daemon gone or restarted) is not
            // trusted again: the next refresh starts from a new one.
            drop_responder_locked();
            throw;
        }
    }
}

ServiceRecord Advertisement::renamed(ServiceRecord record) const {
    if (instance_label_) record.name = *instance_label_ + "." + record.type;
    if (host_label_) record.server = *host_label_ + std::string(HOST_SUFFIX);
    return record;
}

void Advertisement::rename_locked(const ServiceRecord& refused, bool host_name) {
    std::string message;
    if (host_name) {
        const std::string taken = without_suffix(refused.server, HOST_SUFFIX);
        host_label_ = platform::mdns_alternative_host_name(taken);
        message = "mDNS host name " + taken + ".local is already in use; advertising as " + *host_label_ + ".local";
    } else {
        const std::string taken = without_suffix(refused.name, "." + refused.type);
        instance_label_ = platform::mdns_alternative_service_name(taken);
        message = "mDNS service name \"" + taken + "\" is already in use; advertising as \"" + *instance_label_ + "\"";
    }
    if (notice_) notice_(message);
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
