// The system's mDNS responder behind the Responder interface.
#include "core/advertisement.hpp"

#include "platform/errors.hpp"

namespace quorvel::core {

// Placeholder until the platform's Avahi wrapper is wired in.
ResponderFactory system_responder_factory() {
    return []() -> std::unique_ptr<Responder> { throw RuntimeError("mDNS responder is not available"); };
}

std::string system_local_ipv4() { throw RuntimeError("mDNS responder is not available"); }

}  // namespace quorvel::core
