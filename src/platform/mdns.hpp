#pragma once
// A small mDNS/DNS-SD responder over the Avahi daemon: one IPv4 service
// record with an explicit host name and address. Every call blocks (until
// the daemon confirms, within a time limit) and may come from any thread;
// calls are serialised inside, so run them through offload(), never on the
// event loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace quorvel::platform {

// Another responder on the network (or the daemon itself) already holds the
// service name or the host name of a record.
class MdnsNameCollision : public RuntimeError {
public:
    explicit MdnsNameCollision(bool host_name)
        : RuntimeError(host_name ? "mDNS host name is already in use" : "mDNS service name is already in use"),
          host_name_(host_name) {}
    std::string_view kind() const noexcept override { return "MdnsNameCollision"; }
    // True when the host name collided, false for the service name.
    bool host_name() const noexcept { return host_name_; }

private:
    bool host_name_;
};

// The names Avahi's clients take after a collision: "Name #2" after "Name",
// "Name #3" after "Name #2"; "host-2" after "host". Both fit a DNS label
// (63 bytes), cut on a whole UTF-8 character.
std::string mdns_alternative_service_name(const std::string& name);
std::string mdns_alternative_host_name(const std::string& name);

struct MdnsServiceRecord {
    // Full instance name, "Quorvel-qv_x._quorvel._tcp.local.", and service
    // type, "_quorvel._tcp.local."; the name must end with "." + type.
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    // Host name the service points to, "qv_x.local.", published with
    // `address` as its only IPv4 address.
    std::string host;
    std::string address;  // dotted IPv4
    // TXT properties, published in this order.
    std::vector<std::pair<std::string, std::string>> properties;

    friend bool operator==(const MdnsServiceRecord&, const MdnsServiceRecord&) = default;
};

class MdnsResponder {
public:
    static constexpr std::chrono::milliseconds DEFAULT_TIME_LIMIT{15000};

    // Connects to the Avahi daemon; OSError when it cannot be reached.
    explicit MdnsResponder(std::chrono::milliseconds time_limit = DEFAULT_TIME_LIMIT);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Publishes the record and waits until the daemon has established it.
    // MdnsNameCollision when the service or host name is taken (the record
    // is then withdrawn); RuntimeError on a refusal or the time limit; a
    // ValueError for a malformed record; OSError when the daemon went away
    // and cannot be reached again. Replaces what was registered.
    void register_service(const MdnsServiceRecord& record);
    // Republishes with a rebuilt record of the same name (ValueError for
    // another name). When only TXT properties may differ and the record is
    // still established, they are updated and announced in place; any other
    // change withdraws and publishes again (after reconnecting when the
    // daemon was restarted).
    void update_service(const MdnsServiceRecord& record);
    // Withdraws the record (goodbye packets); no effect when none is held.
    void unregister_service();
    // Withdraws and disconnects; later calls fail with RuntimeError
    // "mDNS responder is closed". Closing twice has no effect.
    void close();

    bool closed() const;
    std::optional<MdnsServiceRecord> registered() const;

    struct Impl;

private:
    mutable std::mutex call_mutex_;  // one call at a time, close included
    Impl* impl_ = nullptr;
    bool closed_ = false;
    std::optional<MdnsServiceRecord> current_;

    void require_open() const;
    void publish(const MdnsServiceRecord& record);
};

// The host's IPv4 address on the local network, dotted: the source address
// of the default route (a UDP socket connected to 192.0.2.1:9; nothing is
// sent), else the first IPv4 address of an interface that is up and not a
// loopback. Never a loopback address: OSError when there is none.
std::string local_ipv4();

namespace detail {

struct InterfaceAddress {
    std::string name;
    std::string address;  // dotted IPv4
    bool up = false;
    bool loopback = false;
};

// The choice local_ipv4 makes, from the routed address (if any) and the
// interfaces in their system order.
std::optional<std::string> choose_ipv4(const std::optional<std::string>& routed,
                                       const std::vector<InterfaceAddress>& interfaces);

// TXT record data exactly as it is handed to the daemon (length-prefixed
// "key=value" strings in their order). ValueError for an empty key, a key
// with "=", or an entry over 255 bytes.
std::string txt_record_data(const std::vector<std::pair<std::string, std::string>>& properties);

}  // namespace detail

}  // namespace quorvel::platform
