#pragma once
// The agent's mDNS/DNS-SD service record and its registration with a
// responder. Responder calls block; they run on worker threads and are
// serialised here, so two threads never use the responder at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::app {

inline constexpr std::string_view SERVICE_TYPE = "_quorvel._tcp.local.";
// A DNS label (the instance name, the host name) holds at most this many bytes.
inline constexpr std::size_t DNS_LABEL_MAX_BYTES = 63;

struct ServiceRecord {
    std::string type;      // SERVICE_TYPE
    std::string name;      // "Quorvel-<device id>._quorvel._tcp.local."
    std::string server;    // "<device id>.local."
    std::uint16_t port = 0;
    std::string address;   // dotted IPv4
    std::vector<std::pair<std::string, std::string>> properties;  // TXT, in order

    bool operator==(const ServiceRecord&) const = default;
};

// The record of a device: TXT id, protocol, agent, version, tls, binding.
// The instance and host labels are cut to DNS_LABEL_MAX_BYTES (whole
// characters); the TXT id is always the whole device id.
ServiceRecord advertisement_record(std::string_view device_id, std::uint16_t port, std::string address,
                                   bool bound);

// The calls made on an mDNS responder. Each blocks; failures throw.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void register_service(const ServiceRecord& record) = 0;
    // Replaces the registered record with a rebuilt one of the same name.
    virtual void update_service(const ServiceRecord& record) = 0;
    virtual void unregister_service(const ServiceRecord& record) = 0;
    virtual void close() = 0;
};

using ResponderFactory = std::function<std::unique_ptr<Responder>()>;
using RecordBuilder = std::function<ServiceRecord()>;
// Receives a line for the operator (a name taken after a collision).
using Notice = std::function<void(const std::string&)>;

// The responder of this system (Avahi, IPv4 only) and the address a record
// carries: never a loopback address.
ResponderFactory system_responder_factory();
std::string system_local_ipv4();

// One registration over its life: advertise once at start-up, refresh as
// often as wanted, close at shut-down. A failed registration is retried by
// the next refresh, and a responder whose update fails is dropped and made
// anew, so a daemon that comes (back) later is found. A service or host name
// that another responder holds is replaced by Avahi's alternative ("Name #2",
// "host-2"), said through `notice`, and kept from then on. Every call may run
// on any thread; calls are serialised.
class Advertisement {
public:
    // Names tried after collisions within one call, before it gives up until
    // the next refresh.
    static constexpr int MAX_RENAMES_PER_CALL = 8;

    Advertisement(ResponderFactory make_responder, RecordBuilder build_record, Notice notice = {});
    Advertisement(const Advertisement&) = delete;
    Advertisement& operator=(const Advertisement&) = delete;

    // Creates the responder and registers a fresh record. Throws on failure;
    // refresh() then tries again.
    void advertise();
    // Registered: rebuilds the record and updates the registration. After a
    // failed advertise: tries to register again. Before advertise or after
    // close: nothing. Throws on failure.
    void refresh();
    // Withdraws the record and closes the responder; later calls do nothing.
    void close();

    bool registered() const;
    // The record last registered or updated.
    std::optional<ServiceRecord> record() const;

private:
    void register_locked();
    // Builds a fresh record and hands it to the responder with `call`; the
    // record is kept only when the responder took it.
    void announce_locked(void (Responder::*call)(const ServiceRecord&));
    void drop_responder_locked() noexcept;
    // The built record under the names taken after collisions.
    ServiceRecord renamed(ServiceRecord record) const;
    void rename_locked(const ServiceRecord& refused, bool host_name);

    ResponderFactory make_responder_;
    RecordBuilder build_record_;
    Notice notice_;
    std::optional<std::string> instance_label_;  // taken after a collision
    std::optional<std::string> host_label_;      // taken after a collision
    mutable std::mutex mutex_;
    bool started_ = false;
    bool closed_ = false;
    std::unique_ptr<Responder> responder_;
    std::optional<ServiceRecord> record_;  // set only while registered
};

}  // namespace quorvel::app
