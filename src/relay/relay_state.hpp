#pragma once
// The per-printer relay state: the cache of relayed Moonraker status, the
// printer's object names and metadata, the cloud's subscription, connection
// epoch, state session and sequence, and the byte budget. It turns status
// updates into numbered printer.state.snapshot / printer.state.delta
// envelopes. No I/O and no waiting: every call returns what is to be sent.
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "relay/relay_protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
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
    // Klippy's state and message are stored as the relay can carry them: text
    // repaired, the message cut to its first 4096 characters.
    json::object mark_klippy_unavailable(std::string_view state, std::string_view message = "");

    // The values left out since the last call so that a message or the cache
    // stays within the relay limits (the largest first), for the caller to
    // report; snapshots taken by others record theirs here too.
    RefusedValues take_refusals();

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
    // (subscribed and allowed) with its fields. Names are views into names_,
    // which holds them all.
    struct SubscribedField {
        std::string_view name;
        std::uint32_t name_bytes = 0;  // relay JSON bytes of `"name":`; 0 for a name bounded JSON refuses
        // Where it was last found in its cached object: a place that holds
        // until the cache is replaced, checked by name before use.
        mutable std::uint32_t cached_at = 0;
    };
    struct SubscribedObject {
        std::string_view name;
        std::uint32_t position = 0;    // in the subscription's order
        std::uint32_t name_bytes = 0;  // relay JSON bytes of `"name":`; 0 for a name bounded JSON refuses
        std::uint32_t first = 0;       // its fields in fields_: first occurrences, in order
        std::uint32_t count = 0;
        mutable std::uint32_t cached_at = 0;  // where it was last found in the cache
        bool save_variables = false;          // relayed as its saved tool offsets only
    };

    // The changes that wait for the next delta, in the order it carries
    // them: the relayed objects in the order they first changed, and the
    // fields of each in the order they joined. Objects and fields are named
    // by their places in subscribed_ and fields_.
    //
    // A change goes out with the cache's value unless a value is held apart
    // for it: the value it was recorded with, when the cache has since taken
    // one that is equal but written differently (20.0 after 20) or an update
    // whose relayed part was refused; or the saved tool offsets, which the
    // cache does not hold as such.
    class PendingDelta {
    public:
        // Empty, for an index of that many objects and fields.
        void reset(std::size_t objects, std::size_t fields);
        void clear();  // forgets every change
        bool has(std::uint32_t field) const noexcept { return fields_[field].pending; }
        // The value held apart for a field; null for the cache's.
        const json::value* held(std::uint32_t field) const noexcept {
            const std::uint32_t at = fields_[field].held;
            return at != NOT_HELD ? &held_[at].value : nullptr;
        }
        // A pending field whose value goes out from the cache.
        bool from_cache(std::uint32_t field) const noexcept {
            return fields_[field].pending && fields_[field].held == NOT_HELD;
        }
        // A new value of a field: the cache's, or `value`, held apart.
        // `bound`: a size bound of its relay JSON. The field goes out only
        // once it has joined.
        void record(std::uint32_t field, const json::value* value, std::size_t bound);
        // Holds a pending field's current value apart from the cache, which
        // is about to take another without a change being recorded. Only a
        // pending field whose value goes out from the cache is held.
        void hold(std::uint32_t field, const json::value& value);
        // Forgets the change of one field of `object`: it goes out in no delta.
        void drop(std::uint32_t object, std::uint32_t field);
        // A recorded field joins the delta after the fields of its object
        // that joined before, and its object after the objects there.
        void join(std::uint32_t object, std::string_view object_name, std::uint32_t field, std::string_view field_name);

        // The objects with changes, in order, and how many each has.
        const std::vector<std::uint32_t>& objects() const noexcept { return order_; }
        std::uint32_t count(std::uint32_t object) const noexcept { return objects_[object].count; }
        // Calls f(field) for each change of `object`, in order. The second
        // form also gives a place that keeps the relay JSON bytes of the
        // change's `"name":value` once measured (0 until then).
        template <class F>
        void for_each(std::uint32_t object, F&& f) const;
        template <class F>
        void for_each_measured(std::uint32_t object, F&& f);
        // Upper bound of the relay JSON size of the delta's status.
        std::size_t bound() const noexcept { return bound_; }

    private:
        static constexpr std::uint32_t NOT_HELD = UINT32_MAX;
        struct Field {
            std::int32_t next = -1;          // the object's next field with a change, or -1
            std::uint32_t measured = 0;      // relay JSON bytes of `"name":value`; 0 until measured
            std::uint32_t held = NOT_HELD;   // its value's place in held_, when held apart
            bool pending = false;            // it has joined the delta
        };
        struct Object {
            std::int32_t first = -1;  // its fields with a change, in order
            std::int32_t last = -1;
            std::uint32_t count = 0;
        };
        struct HeldValue {
            std::uint32_t field;
            json::value value;
        };
        std::vector<Field> fields_;
        std::vector<Object> objects_;
        std::vector<std::uint32_t> order_;  // the objects with changes, in the delta's order
        std::vector<HeldValue> held_;       // the values held apart, found from their fields
        std::size_t bound_ = 2;
    };

    // One update's pass: where each of its fields lands in the cache and
    // what it changes, found before anything changes, so that an update the
    // cache refuses changes nothing. Kept between updates to spare
    // allocations; accept() hands it from step to step.
    //
    // Its pointers are valid for one accept() call only. `member` points into
    // the update, for the whole call. `entry` and `slot` point into the cache
    // as it was before the update, and hold only until the cache is written:
    // write_in_place() writes through them and then grows the entries and the
    // cache, which may move what they point at, and install_status() replaces
    // the cache. hold_pending() reads them before the write; record_changes()
    // never does.
    struct UpdatePass {
        // One object of the update.
        struct Object {
            const boost::json::key_value_pair* member = nullptr;
            json::object* entry = nullptr;       // its cached fields, in a merge; null when new to the cache
            SubscribedObject* object = nullptr;  // null when not relayed
            std::uint32_t first = 0;             // its fields in `fields`, in the update's order
            std::uint32_t count = 0;
        };
        // One field of the update.
        struct Field {
            // Its cached value before the update: what a merge replaces, what
            // a relayed field is compared with. Null when the cache lacks it,
            // and, for a replaced cache, when it is not relayed.
            json::value* slot = nullptr;
            std::size_t bound = 0;        // size bound of the update's value (relayed fields and merges)
            std::int32_t field = -1;      // in fields_; -1 when not relayed
            std::int32_t sameness = 0;    // against the cache before the update (relayed fields)
        };
        std::vector<Object> objects;
        std::vector<Field> fields;
        std::optional<json::value> saved;  // the update's saved tool offsets, when they changed
        std::size_t saved_bound = 0;
        std::size_t next_status_bytes = 0;  // bound of the cache once a merge is written
        bool overflow = false;              // a merge would take the cache past its limits
        // record_changes()'s scratch.
        std::vector<std::uint32_t> order;    // the relayed objects of `objects`, in the subscription's order
        std::vector<std::uint32_t> joining;  // fields of one object that join the pending delta

        void clear() {
            objects.clear();
            fields.clear();
            saved.reset();
            overflow = false;
        }
        // Starts the next object of the update.
        Object& begin(const boost::json::key_value_pair& member);
        // The fields of one object, in the update's order. An object without
        // fields may lie past the last field: no element is indexed.
        Field* fields_of(const Object& object) noexcept { return fields.data() + object.first; }
        const Field* fields_of(const Object& object) const noexcept { return fields.data() + object.first; }
    };

    json::value build_data() const;
    // The envelope of a state message of this kind and sequence, with an
    // empty `data` whose two bytes stand for the data's size.
    json::value envelope(std::string_view kind, std::int64_t sequence) const;
    // The state envelope around `data`; `data` is moved into it only when
    // every check passed, so a failure leaves it with the caller.
    // `checked_bytes`: the size of data known to pass the state-data rules.
    json::object build_message(std::string_view kind, json::value& data, std::size_t& bytes,
                               std::optional<std::size_t> checked_bytes = std::nullopt) const;
    const json::object& subscribed_objects() const;
    void index_subscription();
    // The pass over an update that replaces the cache (initial or
    // authoritative): what its relayed fields change. Returns the failure of
    // the update's relayed part, if it fails.
    std::exception_ptr survey_replace(const json::object& update, bool initial, UpdatePass& pass);
    // The pass over an update merged into the cache: where each field lands,
    // the cache's limits, and what its relayed fields change. Throws the
    // cache's limit errors for a value it refuses; a merge that would take
    // the cache past its limits sets pass.overflow instead. Returns the
    // failure of the relayed part.
    std::exception_ptr survey_merge(const json::object& update, UpdatePass& pass);
    // The update without the values that would take the cache past its
    // limits: new objects and fields past the counts, then the largest values.
    json::object fit_merge(const json::object& update);
    // Leaves out the largest pending changes until the delta fits one
    // message, and for a plain flush the budget's cap.
    void fit_pending(bool forced);
    struct RelayedPart;
    // The saved tool offsets of a relayed save_variables, when they differ
    // from the cached variables as they are.
    void survey_saved(const boost::json::key_value_pair& member, const json::object* cached, bool initial,
                      UpdatePass& pass, RelayedPart& relayed);
    // Holds apart the current value of each pending field that the update
    // rewrites without recording a change for it.
    void hold_pending(const UpdatePass& pass, bool status_error);
    void write_in_place(const UpdatePass& pass);
    void record_changes(UpdatePass& pass, bool initial);
    SubscribedObject* subscribed(std::string_view name) noexcept;
    std::uint32_t place(const SubscribedObject& object) const noexcept {
        return static_cast<std::uint32_t>(&object - subscribed_.data());
    }
    std::int32_t field_of(const SubscribedObject& object, std::string_view name) const noexcept;
    // A pending change's value: the one held apart, else the cache's.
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
    PendingDelta pending_;
    bool snapshot_pending_ = true;
    double last_sent_ = 0.0;
    double tokens_;
    double last_refill_;
    BytesSent bytes_sent_;
    // Left out since take_refusals(); a snapshot, built by a const member, adds to it.
    mutable RefusedValues refusals_;
    std::size_t largest_overhead_ = 0;  // bound of an envelope's bytes around its data

    // Upper bound of the relay JSON size of the cache, kept with every
    // change (the pending delta keeps its own) so that an update costs what
    // it carries rather than the whole cache; exact sizes are measured only
    // when a bound cannot settle a limit.
    std::size_t status_bytes_ = 2;
    bool status_bounded_ = true;  // the cache passes the cache limits
    bool dashboard_ = false;      // the subscription's profile is "dashboard"
    bool subscription_checked_ = true;  // the subscription passes valid_subscription

    UpdatePass pass_;
};

}  // namespace quorvel::relay
