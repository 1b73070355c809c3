#pragma once
// The per-printer relay state: the cache of relayed Moonraker status, the
// printer's object names and metadata, the cloud's subscription, connection
// epoch, state session and sequence, and the byte budget. It turns status
// updates into numbered printer.state.snapshot / printer.state.delta
// envelopes. No I/O and no waiting: every call returns what is to be sent.
#include "platform/clock.hpp"
#include "platform/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relay {

struct CriticalField {
    std::string_view object;
    std::string_view field;
};
// Fields whose change is sent at once, outside the interval and the budget.
inline constexpr std::array<CriticalField, 4> CRITICAL_FIELDS = {{
    {"print_stats", "state"},
    {"print_stats", "filename"},
    {"webhooks", "state"},
    {"virtual_sdcard", "is_active"},
}};

// Wire bytes of the messages flushes emitted, by category; never reset.
struct BytesSent {
    std::int64_t ordinary = 0;
    std::int64_t critical = 0;
    std::int64_t snapshot = 0;
};

struct AcceptOptions {
    bool initial = false;        // the first complete status of a Moonraker subscription
    bool authoritative = false;  // the complete current value of the objects it holds
    // Read only when initial: every object Moonraker reports, and Klipper's
    // configuration settings. Borrowed for the call.
    const std::set<std::string>* objects = nullptr;
    const json::value* settings = nullptr;
};

struct FlushOptions {
    bool force = false;              // pass the interval and the budget
    bool critical = false;           // pass the budget; not charged
    std::optional<double> now = std::nullopt;  // monotonic seconds; read from the clock when absent
};

struct MetadataUpdate {
    const json::value* settings = nullptr;  // null: leave the settings alone
    const json::array* spools = nullptr;    // null: leave the spools alone
};

class RelayState {
public:
    explicit RelayState(std::string printer_id, platform::Clock clock = platform::Clock::system());

    // Safety projection of the cached status, built anew on each call.
    json::object state() const;

    void begin_connection(std::optional<std::int64_t> epoch = std::nullopt);
    void new_session();
    // Stores a copy of a subscription checked by valid_subscription; a new
    // state session when its objects differ. Returns whether they differ.
    bool subscribe(const json::object& subscription);

    json::object data() const;       // snapshot data
    json::object snapshot() const;   // on-demand snapshot; changes nothing

    // Takes one Moonraker status update (every entry a field map) and
    // returns the messages due now, in sending order (zero, one or two).
    std::vector<json::object> accept(const json::object& status, const AcceptOptions& options = {});
    void update_metadata(const MetadataUpdate& update);
    std::vector<json::object> flush(const FlushOptions& options = {});
    json::object mark_offline();
    json::object mark_klippy_unavailable(std::string_view state, std::string_view message = "");

    const std::string& printer_id() const noexcept { return printer_id_; }
    std::int64_t connection_epoch() const noexcept { return connection_epoch_; }
    const std::string& session_id() const noexcept { return session_id_; }
    std::int64_t sequence() const noexcept { return sequence_; }
    std::int64_t observed_at() const noexcept { return observed_at_; }
    const json::object& status() const noexcept { return status_; }
    const std::set<std::string>& available_objects() const noexcept { return available_objects_; }
    const json::object& metadata() const noexcept { return metadata_.get_object(); }
    std::int64_t metadata_revision() const noexcept { return metadata_revision_; }
    bool moonraker_online() const noexcept { return moonraker_online_; }
    const json::object& subscription() const noexcept { return subscription_.get_object(); }
    const json::object& pending() const noexcept { return pending_; }
    bool snapshot_pending() const noexcept { return snapshot_pending_; }
    double last_sent() const noexcept { return last_sent_; }
    double tokens() const noexcept { return tokens_; }
    double last_refill() const noexcept { return last_refill_; }
    const BytesSent& bytes_sent() const noexcept { return bytes_sent_; }

private:
    json::value build_data() const;
    // The state envelope around `data`; `data` is moved into it only when
    // every check passed, so a failure leaves it with the caller.
    json::object build_message(std::string_view kind, json::value& data, std::size_t& bytes) const;
    const json::object& subscribed_objects() const;
    // The subscribed fields of `update` that differ from `previous` (all of
    // them when initial); fails as filter_status does.
    json::object changed_fields(const json::object& update, const json::object& previous, bool initial) const;
    json::object changed_fields_filtered(const json::object& update, const json::object& previous,
                                         bool initial) const;
    void install_status(json::object status);

    std::string printer_id_;
    platform::Clock clock_;
    std::int64_t connection_epoch_;
    std::string session_id_;
    std::int64_t sequence_ = 0;
    std::int64_t observed_at_ = 0;
    json::object status_;
    std::set<std::string> available_objects_;
    json::value metadata_;
    std::int64_t metadata_revision_ = 0;
    bool moonraker_online_ = false;
    json::value subscription_;
    json::object pending_;
    bool snapshot_pending_ = true;
    double last_sent_ = 0.0;
    double tokens_;
    double last_refill_;
    BytesSent bytes_sent_;

    // Upper bounds of the relay JSON sizes of the cache and of the pending
    // changes, kept with every change so that an update costs what it carries
    // rather than the whole cache; exact sizes are measured only when a bound
    // cannot settle a limit.
    std::size_t status_bytes_ = 2;
    bool status_bounded_ = true;  // the cache passes the cache limits
    std::size_t pending_bytes_ = 2;
    bool dashboard_ = false;      // the subscription's profile is "dashboard"
};

}  // namespace quorvel::relay
