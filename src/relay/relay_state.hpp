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
#include <functional>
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
    // The status of the next delta: the changed fields with their latest values.
    json::object pending() const;
    bool snapshot_pending() const noexcept { return snapshot_pending_; }
    double last_sent() const noexcept { return last_sent_; }
    double tokens() const noexcept { return tokens_; }
    double last_refill() const noexcept { return last_refill_; }
    const BytesSent& bytes_sent() const noexcept { return bytes_sent_; }

private:
    // The subscription, indexed once when it changes: each relayed object
    // (subscribed and allowed) with its fields, and which of them wait with a
    // change for the next delta. A pending change goes out with the cache's
    // value unless its value is held apart (held_). Names are views into
    // names_, which holds them all.
    static constexpr std::uint32_t NOT_HELD = UINT32_MAX;
    struct SubscribedField {
        std::string_view name;
        std::uint32_t name_bytes = 0;     // relay JSON bytes of `"name":`; 0 for a name bounded JSON refuses
        std::uint32_t pending_bytes = 0;  // relay JSON bytes of `"name":value` as pending; 0 until measured
        std::int32_t next_pending = -1;   // the object's next field with a pending change, or -1
        // Where it was last found in its cached object: a place that holds
        // until the cache is replaced, checked by name before use.
        mutable std::uint32_t cached_at = 0;
        std::uint32_t held = NOT_HELD;  // its pending value's place in held_, when held apart
        bool pending = false;           // it has a pending change
    };
    struct SubscribedObject {
        std::string_view name;
        std::uint32_t position = 0;    // in the subscription's order
        std::uint32_t name_bytes = 0;  // relay JSON bytes of `"name":`; 0 for a name bounded JSON refuses
        std::uint32_t first = 0;       // its fields in fields_: first occurrences, in order
        std::uint32_t count = 0;
        std::int32_t first_pending = -1;  // its fields with a pending change, in their order
        std::int32_t last_pending = -1;
        std::uint32_t pending_count = 0;
        mutable std::uint32_t cached_at = 0;  // where it was last found in the cache
        bool save_variables = false;          // relayed as its saved tool offsets only
    };
    // A pending value that is not the cache's: the cache has since taken one
    // that is equal but written differently (20 and 20.0), or the update's
    // relayed part was refused, or the cache does not hold it as such (the
    // saved tool offsets).
    struct HeldValue {
        std::uint32_t field;  // in fields_
        json::value value;
    };
    // What one update does to each of its fields, found in one pass before
    // anything changes.
    struct FieldStep {
        json::value* slot = nullptr;  // the cached value it replaces; null when new to the cache
        std::size_t bound = 0;        // size bound of the value
        std::int32_t field = -1;      // in fields_; -1 when not relayed
        std::int32_t sameness = 0;    // against the cache before the update (relayed fields)
    };
    struct ObjectStep {
        const boost::json::key_value_pair* member = nullptr;
        json::object* entry = nullptr;       // its cached fields; null when new to the cache
        SubscribedObject* object = nullptr;  // null when not relayed
        std::uint32_t first = 0;             // its fields in steps_, in the update's order
        std::uint32_t count = 0;
    };
    json::value build_data() const;
    // The state envelope around `data`; `data` is moved into it only when
    // every check passed, so a failure leaves it with the caller.
    // `checked_bytes`: the size of data known to pass the state-data rules.
    json::object build_message(std::string_view kind, json::value& data, std::size_t& bytes,
                               std::optional<std::size_t> checked_bytes = std::nullopt) const;
    const json::object& subscribed_objects() const;
    void index_subscription();
    void clear_pending();
    // The pass over an update: places, changes and size bounds. Throws the
    // cache's limit errors (for a merge) before anything changes; a failure
    // of the relayed part is left in `status_error`.
    void survey(const json::object& update, bool replace, bool initial, std::exception_ptr& status_error);
    // Keeps the current value of each pending field that the update rewrites
    // without recording a change for it.
    void hold_pending(bool status_error);
    void write_in_place();
    void record_changes(bool initial);
    SubscribedObject* subscribed(std::string_view name) noexcept;
    std::int32_t field_of(const SubscribedObject& object, std::string_view name) const noexcept;
    // A recorded change of a relayed field: its value is the cache's, or
    // `held` when given; `bound` is a size bound of the value.
    void record(std::uint32_t field, const json::value* held, std::size_t bound);
    // Adds a field to its object's pending changes, and the object to the pending delta.
    void join(SubscribedObject& object, std::uint32_t field);
    const json::value* pending_value(const SubscribedObject& object, std::uint32_t field) const;
    std::size_t pending_wire_bytes();
    json::object pending_status(const boost::json::storage_ptr& storage) const;
    void install_status(const json::object& status);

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
    std::string names_;
    std::vector<SubscribedObject> subscribed_;
    std::vector<std::uint32_t> slots_;  // open addressing over subscribed_ by name: index + 1, or 0
    std::vector<SubscribedField> fields_;
    std::vector<SubscribedObject*> pending_;  // the objects of the pending delta, in its order
    std::vector<HeldValue> held_;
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
    bool subscription_checked_ = true;  // the subscription passes valid_subscription

    // Scratch of the pass over one update, kept to spare allocations.
    std::vector<ObjectStep> objects_;
    std::vector<FieldStep> steps_;
    std::vector<std::uint32_t> order_;    // the relayed objects of objects_, in the subscription's order
    std::vector<std::uint32_t> joining_;  // fields of one object that join the pending delta
    std::optional<json::value> saved_;  // the update's saved tool offsets, when they changed
    std::size_t saved_bound_ = 0;
    std::size_t next_status_bytes_ = 0;  // bound of the cache once the pass is written
};

}  // namespace quorvel::relay
