/*
 * Publishes one DNS-SD service, with its host name and IPv4 address, through the Avahi daemon, and
 * finds the machine's address on the local network. A record is first split and checked, then
 * committed as two entry groups on a client whose loop runs in Avahi's own thread. That thread
 * reports progress through callbacks that store the states under `state_mutex` and wake the
 * caller, which blocks until both groups are established, one fails or the time limit passes. The
 * public methods are serialized by `call_mutex_`, and `current_` holds the last record that was
 * published successfully. Locks are taken in the order `call_mutex_`, Avahi's loop lock,
 * `state_mutex`.
 */
#include "platform/mdns.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace quorvel::platform {

namespace {

bool is_loopback_text(const std::string& dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted.c_str(), &address) != 1) return true;
    const auto host_order = ntohl(address.s_addr);
    return (host_order >> 24) == 127 || host_order == 0;
}

// Removes one dot at most, turning the absolute form "local." into "local"; empty text stays
// empty.
std::string strip_final_dot(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Parts of a record in the form Avahi takes them.
struct AvahiParts {
    std::string instance;  // "Quorvel-qv_x"
    std::string type;      // "_quorvel._tcp"
    std::string domain;    // "local"
    std::string host;      // "qv_x.local"
    AvahiAddress address{};
};

// Checks everything before a caller touches Avahi and throws ValueError for a malformed part. The
// name must be the instance followed by the full type: "Quorvel-qv_x._quorvel._tcp.local." with
// type "_quorvel._tcp.local." gives "Quorvel-qv_x".
AvahiParts split_record(const MdnsServiceRecord& record) {
    AvahiParts parts;
    // "_quorvel._tcp.local." -> type "_quorvel._tcp", domain "local".
    std::string type = strip_final_dot(record.type);
    const auto dot = type.rfind('.');
    const auto protocol = type.find("._tcp");
    const auto udp = type.find("._udp");
    // The cut falls just after the protocol label: in "_quorvel._tcp.local" the match is at 8, so
    // split is 13 and the domain starts at 14. Without either protocol the last dot is the cut.
    const auto split = protocol != std::string::npos ? protocol + 5 : (udp != std::string::npos ? udp + 5 : dot);
    // Refuses a type without a dot, one with no domain after the protocol, and a longer label such
    // as "_x._tcpfoo.local", where the character at the cut is 'f'.
    if (split == std::string::npos || split >= type.size() || type[split] != '.') {
        throw ValueError("Invalid mDNS service type");
    }
    parts.type = type.substr(0, split);
    parts.domain = type.substr(split + 1);
    // Built from the type as given, not the stripped one, so name and type must agree on the final
    // dot. Equal sizes in the test below mean an empty instance.
    const std::string suffix = "." + record.type;
    if (!ends_with(record.name, suffix) || record.name.size() == suffix.size()) {
        throw ValueError("Invalid mDNS service name");
    }
    parts.instance = record.name.substr(0, record.name.size() - suffix.size());
    parts.host = strip_final_dot(record.host);
    if (parts.host.empty()) throw ValueError("Invalid mDNS host name");
    if (record.port == 0) throw ValueError("Invalid mDNS service port");
    if (avahi_address_parse(record.address.c_str(), AVAHI_PROTO_INET, &parts.address) == nullptr) {
        throw ValueError("Invalid mDNS IPv4 address");
    }
    return parts;
}

// Owns an AvahiStringList.
struct TxtList {
    AvahiStringList* list = nullptr;
    TxtList() = default;
    TxtList(const TxtList&) = delete;
    TxtList& operator=(const TxtList&) = delete;
    ~TxtList() { avahi_string_list_free(list); }
};

void build_txt(const std::vector<std::pair<std::string, std::string>>& properties, TxtList& out) {
    // Avahi lists grow at the front and are written out back to front, so
    // adding in order publishes in order (the daemon keeps the list as sent).
    for (const auto& [key, value] : properties) {
        // The first '=' ends the key in a TXT entry, so a key holding one would be read back as a
        // shorter key and a different value.
        if (key.empty() || key.find('=') != std::string::npos) throw ValueError("Invalid mDNS TXT key");
        // A TXT string has a one-byte length that covers key, '=' and value: a 4-byte key leaves
        // room for 250 bytes of value, and 251 is refused.
        if (key.size() + 1 + value.size() > 255) throw ValueError("mDNS TXT entry is too long");
        // The call returns the new head, which must replace the old one. The value goes with its
        // size, so it may hold zero bytes.
        out.list = avahi_string_list_add_pair_arbitrary(
            out.list, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), value.size());
        if (out.list == nullptr) throw std::bad_alloc();
    }
}

std::string avahi_text(int error) { return avahi_strerror(error); }

}  // namespace

namespace detail {

// The routed address wins when usable, since it is the one the system would send from. Otherwise
// the first usable interface in list order is taken; nullopt means there is none.
std::optional<std::string> choose_ipv4(const std::optional<std::string>& routed,
                                       const std::vector<InterfaceAddress>& interfaces) {
    if (routed && !is_loopback_text(*routed)) return routed;
    for (const auto& entry : interfaces) {
        if (entry.up && !entry.loopback && !is_loopback_text(entry.address)) return entry.address;
    }
    return std::nullopt;
}

std::string txt_record_data(const std::vector<std::pair<std::string, std::string>>& properties) {
    TxtList txt;
    build_txt(properties, txt);
    // With a null buffer the first call only measures; the second fills a string of exactly that
    // size.
    std::string data(avahi_string_list_serialize(txt.list, nullptr, 0), '\0');
    if (!data.empty()) avahi_string_list_serialize(txt.list, data.data(), data.size());
    return data;
}

}  // namespace detail

// ---------------------------------------------------------------- names

namespace {

// Takes ownership of text allocated by Avahi, which has to go back through `avahi_free`, and
// returns a copy. Null becomes bad_alloc.
std::string avahi_owned(char* text) {
    if (text == nullptr) throw std::bad_alloc();
    std::string out(text);
    avahi_free(text);
    return out;
}

}  // namespace

// Gives the next name to try after a collision: "Printer" becomes "Printer #2", and that becomes
// "Printer #3". Publishing does not rename by itself; it throws MdnsNameCollision and leaves the
// retry to the caller.
std::string mdns_alternative_service_name(const std::string& name) {
    return avahi_owned(avahi_alternative_service_name(name.c_str()));
}

// The host name counterpart, which counts with a hyphen: "printer" becomes "printer-2".
std::string mdns_alternative_host_name(const std::string& name) {
    return avahi_owned(avahi_alternative_host_name(name.c_str()));
}

// ---------------------------------------------------------------- responder

struct MdnsResponder::Impl {
    // The loop and its thread. The client is attached to it and owns both groups, so teardown has
    // to go in the order of `shut_down()`.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // The service, and the address of its host name, in groups of their own:
    // a collision then tells which of the two names is taken.
    AvahiEntryGroup* group = nullptr;
    AvahiEntryGroup* host_group = nullptr;
    std::chrono::milliseconds time_limit{};

    // Written by Avahi's thread in its callbacks, read by the caller.
    std::mutex state_mutex;
    std::condition_variable state_changed;
    AvahiEntryGroupState group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
    AvahiEntryGroupState host_group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
    // Stays set once the connection is lost, until `connect()` clears it for a new client.
    bool client_failed = false;

    // Works through `self` alone, because Avahi can make the first call from inside
    // `avahi_client_new`, before `client` is assigned. States other than failure need no action
    // here.
    static void on_client(AvahiClient*, AvahiClientState state, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (state == AVAHI_CLIENT_FAILURE) {
            std::lock_guard lock(impl->state_mutex);
            impl->client_failed = true;
            impl->state_changed.notify_all();
        }
    }

    // `which` selects the group whose state is stored, so both callbacks share this code. It can
    // run with Avahi's loop lock held, so no code may ask for that lock while holding
    // `state_mutex`: the two threads could then block each other.
    static void set_state(void* self, AvahiEntryGroupState Impl::*which, AvahiEntryGroupState state) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard lock(impl->state_mutex);
        impl->*which = state;
        impl->state_changed.notify_all();
    }
    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
        set_state(self, &Impl::group_state, state);
    }
    static void on_host_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
        set_state(self, &Impl::host_group_state, state);
    }

    // Runs `fn` with Avahi's loop held off.
    template <class F>
    auto locked(F fn) {
        avahi_threaded_poll_lock(poll);
        // Unlocks when `fn` returns or throws; the result is computed while the loop is still
        // held. Not for use inside a callback, which already runs under this lock.
        struct Unlock {
            AvahiThreadedPoll* poll;
            ~Unlock() { avahi_threaded_poll_unlock(poll); }
        } unlock{poll};
        return fn();
    }

    int last_error() { return avahi_client_errno(client); }

    void wait_established() {
        const auto failed = [](AvahiEntryGroupState state) {
            return state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE;
        };
        std::unique_lock lock(state_mutex);
        // The predicate is tested before the first sleep, so a state that arrived between the
        // commit and this call is not missed. One failed group ends the wait, while success needs
        // both.
        const bool settled = state_changed.wait_for(lock, time_limit, [&] {
            return client_failed || failed(group_state) || failed(host_group_state) ||
                   (group_state == AVAHI_ENTRY_GROUP_ESTABLISHED && host_group_state == AVAHI_ENTRY_GROUP_ESTABLISHED);
        });
        if (!settled) throw RuntimeError("mDNS registration timed out");
        if (client_failed) throw RuntimeError("mDNS daemon connection was lost");
        // The host name comes first: if both names are taken, the caller learns of the host
        // collision and meets the other on a later attempt.
        if (host_group_state == AVAHI_ENTRY_GROUP_COLLISION) throw MdnsNameCollision(true);
        if (group_state == AVAHI_ENTRY_GROUP_COLLISION) throw MdnsNameCollision(false);
        if (failed(group_state) || failed(host_group_state)) throw RuntimeError("mDNS registration failed");
    }

    // Withdraws both publications but keeps the groups for reuse by `fresh_group()`. The loop lock
    // is released before `state_mutex` is taken.
    void reset_group() {
        if (group == nullptr && host_group == nullptr) return;
        locked([this] {
            for (AvahiEntryGroup* g : {group, host_group}) {
                if (g != nullptr) avahi_entry_group_reset(g);
            }
        });
        std::lock_guard lock(state_mutex);
        group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
        host_group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
    }

    // A group made or emptied for a new publication; nullptr on failure.
    AvahiEntryGroup* fresh_group(AvahiEntryGroup*& slot, AvahiEntryGroupCallback callback) {
        if (slot == nullptr) {
            slot = avahi_entry_group_new(client, callback, this);
        } else {
            avahi_entry_group_reset(slot);
        }
        return slot;
    }

    void publish(const AvahiParts& parts, const TxtList& txt, std::uint16_t port) {
        {
            // Old states are cleared before the commit; an ESTABLISHED left from the previous
            // publication would otherwise end the wait at once. The scope ends before the loop is
            // locked, since making a group can invoke its callback and that takes this mutex.
            std::lock_guard lock(state_mutex);
            if (client_failed) throw RuntimeError("mDNS daemon connection was lost");
            group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
            host_group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
        }
        struct Outcome {
            int error = 0;
            bool host = false;  // the host name's group failed
        };
        // Failures are returned rather than thrown, with a mark for the group concerned, so that
        // the loop is unlocked when `reset_group()` locks it again. The error number is read while
        // the loop is held, before other work can change it.
        const Outcome outcome = locked([&]() -> Outcome {
            if (fresh_group(host_group, &Impl::on_host_group) == nullptr) return {last_error(), true};
            // The daemon already answers for its own name at this address;
            // a second reverse entry would collide with it.
            int result = avahi_entry_group_add_address(host_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                       AVAHI_PUBLISH_NO_REVERSE, parts.host.c_str(),
                                                       &parts.address);
            if (result >= 0) result = avahi_entry_group_commit(host_group);
            if (result < 0) return {result, true};
            if (fresh_group(group, &Impl::on_group) == nullptr) return {last_error(), false};
            result = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                parts.instance.c_str(), parts.type.c_str(), parts.domain.c_str(), parts.host.c_str(), port,
                txt.list);
            if (result >= 0) result = avahi_entry_group_commit(group);
            return {result < 0 ? result : 0, false};
        });
        if (outcome.error < 0) {
            // Both groups are emptied even if one failed, so a host name committed first does not
            // stay published without its service. A collision known to the daemon at once shows up
            // here; one found by probing the network arrives later, through the callbacks.
            reset_group();
            if (outcome.error == AVAHI_ERR_COLLISION) throw MdnsNameCollision(outcome.host);
            throw RuntimeError("mDNS registration failed: " + avahi_text(outcome.error));
        }
        try {
            wait_established();
        } catch (...) {
            reset_group();
            throw;
        }
    }

    // Replaces only the TXT data of the service matched by instance, type and domain, so the group
    // must still hold that service; `update_service()` checks this with `established()`.
    void update_txt(const AvahiParts& parts, const TxtList& txt) {
        const int error = locked([&] {
            return avahi_entry_group_update_service_txt_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0),
                parts.instance.c_str(), parts.type.c_str(), parts.domain.c_str(), txt.list);
        });
        if (error < 0) throw RuntimeError("mDNS update failed: " + avahi_text(error));
    }

    // Connects to the daemon; OSError when it cannot be reached.
    void connect() {
        {
            std::lock_guard lock(state_mutex);
            client_failed = false;
            group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
            host_group_state = AVAHI_ENTRY_GROUP_UNCOMMITED;
        }
        poll = avahi_threaded_poll_new();
        if (poll == nullptr) throw OSError("Unable to start the mDNS client");
        int error = 0;
        // Without flags, Avahi reports a missing daemon here as an error instead of waiting for it
        // to appear.
        client = avahi_client_new(avahi_threaded_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                  &Impl::on_client, this, &error);
        if (client == nullptr) {
            shut_down();
            throw OSError("mDNS daemon is not available: " + avahi_text(error));
        }
        // The thread starts last, when `client` is already set, so its callbacks do not run beside
        // a half-made connection.
        if (avahi_threaded_poll_start(poll) < 0) {
            shut_down();
            throw OSError("Unable to start the mDNS client");
        }
    }

    // A daemon that went away (restart) leaves a dead connection: make a
    // new one before publishing again.
    void reconnect_if_lost() {
        // The flag is copied and the mutex released first: `shut_down()` waits for Avahi's thread,
        // which may itself be waiting for `state_mutex` in a callback.
        bool lost = false;
        {
            std::lock_guard lock(state_mutex);
            lost = client_failed;
        }
        if (!lost) return;
        shut_down();
        connect();
    }

    // A group can leave the established state after a successful publication, for instance through
    // a late collision, so this looks at the current states and not at the result of the last
    // call.
    bool established() {
        std::lock_guard lock(state_mutex);
        return group != nullptr && host_group != nullptr && !client_failed &&
               group_state == AVAHI_ENTRY_GROUP_ESTABLISHED && host_group_state == AVAHI_ENTRY_GROUP_ESTABLISHED;
    }

    // The thread is stopped first so that no callback runs during the frees, and the client goes
    // before the loop it uses. It copes with a partly made connection, and the nulled pointers
    // make a second call harmless. Do not call it with the loop locked.
    void shut_down() {
        if (poll != nullptr) avahi_threaded_poll_stop(poll);
        // Freeing the client frees its entry groups and withdraws them.
        if (client != nullptr) avahi_client_free(client);
        if (poll != nullptr) avahi_threaded_poll_free(poll);
        client = nullptr;
        group = nullptr;
        host_group = nullptr;
        poll = nullptr;
    }
};

MdnsResponder::MdnsResponder(std::chrono::milliseconds time_limit) {
    // Owned by the unique_ptr until connected, so a throwing `connect()` does not leak it;
    // afterwards the raw `impl_` is the owner.
    auto impl = std::make_unique<Impl>();
    impl->time_limit = time_limit;
    impl->connect();
    impl_ = impl.release();
}

MdnsResponder::~MdnsResponder() {
    std::lock_guard lock(call_mutex_);
    if (impl_ != nullptr) {
        impl_->shut_down();
        delete impl_;
        impl_ = nullptr;
    }
}

// The caller must hold `call_mutex_`, or a concurrent `close()` could delete `impl_` right after
// the check.
void MdnsResponder::require_open() const {
    if (closed_ || impl_ == nullptr) throw RuntimeError("mDNS responder is closed");
}

void MdnsResponder::publish(const MdnsServiceRecord& record) {
    // Checks come before any change, so an invalid record leaves the earlier publication and
    // `current_` as they were. From the reset on, a failure leaves no current record; the new one
    // is stored once established. Needs `call_mutex_` held.
    const auto parts = split_record(record);
    TxtList txt;
    build_txt(record.properties, txt);
    current_.reset();
    impl_->reconnect_if_lost();
    impl_->publish(parts, txt, record.port);
    current_ = record;
}

// Blocks until the record is established or fails, for up to the time limit, and holds
// `call_mutex_` meanwhile, so even `closed()` waits. A second registration replaces the first.
void MdnsResponder::register_service(const MdnsServiceRecord& record) {
    std::lock_guard lock(call_mutex_);
    require_open();
    publish(record);
}

void MdnsResponder::update_service(const MdnsServiceRecord& record) {
    std::lock_guard lock(call_mutex_);
    require_open();
    // With nothing published, an update is simply a registration.
    if (!current_) {
        publish(record);
        return;
    }
    if (record.name != current_->name || record.type != current_->type) {
        throw ValueError("mDNS update must keep the service name");
    }
    // A change of properties alone takes the short path; a new port, host or address needs a full
    // publication, as does a lost connection, which `publish()` then renews. If the TXT update
    // throws, `current_` keeps the old record.
    if (record.port == current_->port && record.host == current_->host && record.address == current_->address &&
        impl_->established()) {
        // Updated in place (and announced again), without a new probe.
        const auto parts = split_record(record);
        TxtList txt;
        build_txt(record.properties, txt);
        impl_->update_txt(parts, txt);
        current_ = record;
        return;
    }
    publish(record);
}

// The connection to the daemon stays open, so a later registration works. Without a published
// record this does nothing harmful.
void MdnsResponder::unregister_service() {
    std::lock_guard lock(call_mutex_);
    require_open();
    impl_->reset_group();
    current_.reset();
}

void MdnsResponder::close() {
    std::lock_guard lock(call_mutex_);
    // Repeated calls return here; the others find the responder closed and throw from
    // `require_open()`.
    if (closed_) return;
    closed_ = true;
    if (impl_ != nullptr) {
        impl_->reset_group();
        impl_->shut_down();
        delete impl_;
        impl_ = nullptr;
    }
    current_.reset();
}

bool MdnsResponder::closed() const {
    std::lock_guard lock(call_mutex_);
    return closed_;
}

// A copy of the last record published successfully. It does not follow the daemon: a connection
// lost since then leaves it unchanged.
std::optional<MdnsServiceRecord> MdnsResponder::registered() const {
    std::lock_guard lock(call_mutex_);
    return current_;
}

// ---------------------------------------------------------------- local_ipv4

namespace {

// Asks the kernel which source address it would use for an outside target. Returns nullopt when
// there is no route, so that the interface list decides; failing to open the socket throws.
std::optional<std::string> routed_ipv4() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_os_error("Unable to open a UDP socket", errno);
    std::optional<std::string> result;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    // Connecting a UDP socket only picks the route and source address.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) result = text;
        }
    }
    ::close(fd);
    return result;
}

// One entry per IPv4 address, so an interface with two addresses appears twice. A failed query
// gives an empty list rather than an error.
std::vector<detail::InterfaceAddress> interface_addresses() {
    std::vector<detail::InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, and the family must be checked before the cast
        // to `sockaddr_in`.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        result.push_back(detail::InterfaceAddress{entry->ifa_name != nullptr ? entry->ifa_name : "", text,
                                                  (entry->ifa_flags & IFF_UP) != 0,
                                                  (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace

// Throws OSError when neither source gives a usable address, as on a machine where only loopback
// is up.
std::string local_ipv4() {
    auto chosen = detail::choose_ipv4(routed_ipv4(), interface_addresses());
    if (!chosen) throw OSError("No IPv4 address on the local network");
    return *chosen;
}

}  // namespace quorvel::platform
