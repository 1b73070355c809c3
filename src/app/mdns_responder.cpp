// The platform's Avahi responder behind the Responder interface.
#include "app/advertisement.hpp"

#include "platform/mdns.hpp"

namespace quorvel::app {

namespace {

platform::MdnsServiceRecord platform_record(const ServiceRecord& record) {
    platform::MdnsServiceRecord out;
    out.name = record.name;
    out.type = record.type;
    out.port = record.port;
    out.host = record.server;
    out.address = record.address;
    out.properties = record.properties;
    return out;
}

class AvahiResponder final : public Responder {
public:
    void register_service(const ServiceRecord& record) override {
        responder_.register_service(platform_record(record));
    }
    void update_service(const ServiceRecord& record) override { responder_.update_service(platform_record(record)); }
    void unregister_service(const ServiceRecord&) override { responder_.unregister_service(); }
    void close() override { responder_.close(); }

private:
    platform::MdnsResponder responder_;
};

}  // namespace

ResponderFactory system_responder_factory() {
    return []() -> std::unique_ptr<Responder> { return std::make_unique<AvahiResponder>(); };
}

std::string system_local_ipv4() { return platform::local_ipv4(); }

}  // namespace quorvel::app
