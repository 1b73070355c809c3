#include "relay/relay_state.hpp"

#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "protocol/protocol_wire.hpp"
#include "relay/relay_protocol.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace quorvel::relay {

namespace {

constexpr std::size_t MAX_CONTAINER_ENTRIES = 4096;
constexpr std::size_t MAX_NAME_CHARS = 128;
constexpr std::size_t MAX_STATE_MESSAGE_CHARS = 4096;
// Estimate of an envelope around data whose size is known.
constexpr std::size_t ENVELOPE_ESTIMATE = 512;
// `{"status":` and `}` around the pending changes of a delta.
constexpr std::size_t DELTA_WRAPPER_BYTES = 11;
// Fields of a status lie that deep in a state message.
constexpr std::size_t FIELD_DEPTH = STATUS_DEPTH_IN_MESSAGE + 2;

const json::value NULL_VALUE;

constexpr const char* CACHE_LIMIT_ERROR = "Moonraker state cache exceeds relay limits";
constexpr const char* STATUS_LIMIT_ERROR = "Moonraker status exceeds relay limits";
constexpr const char* WIRE_LIMIT_ERROR = "Relay state exceeds wire limits";

json::value empty_metadata() {
    json::object m;
    m.emplace("settings", json::object());
    m.emplace("spools", json::array());
    return m;
}

const json::object* fields_of(const json::object& status, std::string_view name) noexcept {
    const auto* state = status.if_contains(name);
    return state ? state->if_object() : nullptr;
}

// How an update's value compares with the cached one: different, equal
// (by value) but written differently (20 and 20.0, true and 1, -0.0 and 0.0,
// members in another order), or identical.
enum Sameness : int { DIFFERENT, EQUAL, IDENTICAL };

int sameness(const json::value& a, const json::value& b) {
    if (a.kind() != b.kind()) return json::equal(a, b) ? EQUAL : DIFFERENT;
    switch (a.kind()) {
    case json::kind::null: return IDENTICAL;
    case json::kind::bool_: return a.get_bool() == b.get_bool() ? IDENTICAL : DIFFERENT;
    case json::kind::int64: return a.get_int64() == b.get_int64() ? IDENTICAL : DIFFERENT;
    case json::kind::uint64: return a.get_uint64() == b.get_uint64() ? IDENTICAL : DIFFERENT;
    case json::kind::double_: {
        const double x = a.get_double();
        const double y = b.get_double();
        if (!(x == y)) return DIFFERENT;
        return std::signbit(x) == std::signbit(y) ? IDENTICAL : EQUAL;
    }
    case json::kind::string: return a.get_string() == b.get_string() ? IDENTICAL : DIFFERENT;
    case json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return DIFFERENT;
        int result = IDENTICAL;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const int s = sameness(x[i], y[i]);
            if (s == DIFFERENT) return DIFFERENT;
            result = std::min(result, s);
        }
        return result;
    }
    case json::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return DIFFERENT;
        int result = IDENTICAL;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            // Members in another order: equal at best.
            if (i->key() != j->key()) return json::equal(a, b) ? EQUAL : DIFFERENT;
            const int s = sameness(i->value(), j->value());
            if (s == DIFFERENT) return DIFFERENT;
            result = std::min(result, s);
        }
        return result;
    }
    }
    return DIFFERENT;
}

// The value of member `name` of `o`, looked for first at `hint`, the place
// where it was last found; the hint follows it when it has moved.
template <class Object>
auto* find_at(Object& o, std::string_view name, std::uint32_t& hint) {
    if (hint < o.size()) {
        auto& member = o.begin()[hint];
        if (member.key() == name) return &member.value();
    }
    auto it = o.find(name);
    if (it == o.end()) return static_cast<decltype(&it->value())>(nullptr);
    hint = static_cast<std::uint32_t>(it - o.begin());
    return &it->value();
}

// Relay JSON bytes of a member's name with its colon; 0 for a name that
// bounded JSON refuses, unless asked to fail as the writer does.
std::uint32_t name_bytes(std::string_view name, bool fail = false) {
    if (!fail && !detail::key_ok(name)) return 0;
    return static_cast<std::uint32_t>(detail::key_wire_bytes(name) + 1);
}

// Writes `from` over `to` in `to`'s own storage, reusing the arrays of the
// same length and the text buffers that `to` already holds.
void assign(json::value& to, const json::value& from) {
    if (to.is_array() && from.is_array() && to.get_array().size() == from.get_array().size()) {
        auto& a = to.get_array();
        const auto& b = from.get_array();
        for (std::size_t i = 0; i < a.size(); ++i) assign(a[i], b[i]);
        return;
    }
    if (to.is_string() && from.is_string()) {
        to.get_string() = from.get_string();
        return;
    }
    to = from;  // assignment copies into the target's storage
}

}  // namespace

RelayState::RelayState(std::string printer_id, platform::Clock clock)
    : printer_id_(std::move(printer_id)),
      clock_(std::move(clock)),
      connection_epoch_(std::max<std::int64_t>(1, clock_.wall_ms())),
      session_id_(random::uuid4()),
      metadata_(empty_metadata()),
      subscription_(merge_subscriptions(std::span<const json::value>{})),
      tokens_(static_cast<double>(MAX_MESSAGE_BYTES)),
      last_refill_(clock_.monotonic()) {
    index_subscription();
    // Every number at its widest; the timestamp comes from the clock.
    constexpr std::int64_t WIDEST = std::numeric_limits<std::int64_t>::min();
    json::value widest = protocol::envelope("printer.state.snapshot", printer_id_, json::object(),
                                            {.connection_epoch = WIDEST,
                                             .state_session_id = std::string_view(session_id_),
                                             .sequence = WIDEST,
                                             .observed_at = WIDEST},
                                            clock_);
    widest.get_object()["timestamp"] = WIDEST;
    largest_overhead_ = json::wire_bytes(widest) - 2;
}

json::object RelayState::state() const { return safety_projection(status_, moonraker_online_); }

void RelayState::new_session() {
    session_id_ = random::uuid4();
    sequence_ = 0;
    pending_.clear();
    snapshot_pending_ = true;
}

void RelayState::begin_connection(std::optional<std::int64_t> epoch) {
    if (epoch) {
        connection_epoch_ = *epoch;
    } else {
        // The cloud's epoch is unchecked and may be the largest there is: stay there.
        const std::int64_t next =
            connection_epoch_ < std::numeric_limits<std::int64_t>::max() ? connection_epoch_ + 1 : connection_epoch_;
        connection_epoch_ = std::max(next, clock_.wall_ms());
    }
    new_session();
}

const json::object& RelayState::subscribed_objects() const {
    return subscription_.get_object().at("objects").get_object();
}

bool RelayState::subscribe(const json::object& subscription) {
    const auto* objects = subscription.if_contains("objects");
    if (!objects) throw KeyError("objects");
    bool changed = !json::equal(*objects, subscription_.get_object().at("objects"));
    subscription_ = subscription;
    subscription_checked_ = valid_subscription(subscription_);
    const auto* profile = subscription.if_contains("profile");
    dashboard_ = profile && profile->is_string() && json::sv(profile->get_string()) == "dashboard";
    if (changed) {
        new_session();
        index_subscription();
    } else {
        // The same objects and fields, perhaps in another order: the
        // pending changes stay, and later ones follow the new order.
        std::size_t position = 0;
        for (const auto& member : subscribed_objects()) {
            if (SubscribedObject* object = subscribed(member.key())) object->position = static_cast<std::uint32_t>(position);
            ++position;
        }
    }
    return changed;
}

std::int32_t RelayState::field_of(const SubscribedObject& object, std::string_view name) const noexcept {
    for (std::uint32_t i = object.first; i < object.first + object.count; ++i)
        if (fields_[i].name == name) return static_cast<std::int32_t>(i);
    return -1;
}

RelayState::SubscribedObject* RelayState::subscribed(std::string_view name) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
        SubscribedObject& object = subscribed_[slots_[at] - 1];
        if (object.name == name) return &object;
    }
    return nullptr;
}

void RelayState::index_subscription() {
    subscribed_.clear();
    fields_.clear();
    names_.clear();
    // What the status filter would drop is not relayed at all; whatever was
    // asked of save_variables, its offsets go to "variables".
    const auto& objects = subscribed_objects();
    auto field_names = [](const boost::json::key_value_pair& member, auto&& each) {
        if (member.key() == "save_variables") {
            each(std::string_view("variables"));
        } else if (const auto* names = member.value().if_array()) {
            for (const auto& name : *names)
                if (name.is_string()) each(json::sv(name.get_string()));
        }
    };
    // Sized first: every name in one buffer (the views into it hold), and
    // no list larger than it needs.
    std::size_t bytes = 0;
    std::size_t relayed = 0;
    std::size_t fields = 0;
    for (const auto& member : objects) {
        if (!allowed_object(member.key())) continue;
        ++relayed;
        bytes += member.key().size();
        field_names(member, [&](std::string_view name) {
            bytes += name.size();
            ++fields;
        });
    }
    names_.reserve(bytes);
    subscribed_.reserve(relayed);
    fields_.reserve(fields);
    auto keep = [this](std::string_view name) {
        const std::size_t at = names_.size();
        names_.append(name);
        return std::string_view(names_).substr(at, name.size());
    };
    std::uint32_t position = 0;
    for (const auto& member : objects) {
        const std::uint32_t at = position++;
        if (!allowed_object(member.key())) continue;
        SubscribedObject& object = subscribed_.emplace_back();
        object.name = keep(member.key());
        object.position = at;
        object.name_bytes = name_bytes(object.name);
        object.save_variables = member.key() == "save_variables";
        object.first = static_cast<std::uint32_t>(fields_.size());
        field_names(member, [&](std::string_view name) {
            if (field_of(object, name) >= 0) return;  // the first place counts
            fields_.push_back({.name = keep(name), .name_bytes = name_bytes(name)});
            ++object.count;
        });
    }
    std::size_t size = 8;
    while (size < 2 * subscribed_.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::uint32_t i = 0; i < subscribed_.size(); ++i) {
        std::size_t at = std::hash<std::string_view>{}(subscribed_[i].name) & (size - 1);
        while (slots_[at] != 0) at = (at + 1) & (size - 1);
        slots_[at] = i + 1;
    }
    pending_.reset(subscribed_.size(), fields_.size());
}

json::value RelayState::build_data() const {
    // At most MAX_OBJECTS names of 1 to 128 characters; when more remain,
    // the allowed names go first so that the cloud sees what it can subscribe.
    std::vector<std::string_view> usable;
    std::vector<std::string_view> allowed;
    std::vector<std::string_view> others;
    for (const auto& name : available_objects_) {  // code-point order
        std::string_view n = name;
        // A name the relay writer cannot encode (a lone surrogate) would fail every snapshot.
        if (n.empty() || !text::valid_utf8(n)) continue;
        if (n.size() > MAX_NAME_CHARS && text::code_points(n) > MAX_NAME_CHARS) continue;
        usable.push_back(n);
        (allowed_object(n) ? allowed : others).push_back(n);
    }
    if (usable.size() > MAX_OBJECTS) {
        usable = allowed;
        usable.insert(usable.end(), others.begin(), others.end());
        usable.resize(MAX_OBJECTS);
    }
    if (allowed.size() > MAX_OBJECTS) allowed.resize(MAX_OBJECTS);
    json::array available(usable.begin(), usable.end());
    json::array allowed_list(allowed.begin(), allowed.end());

    json::value data = json::object();
    auto& o = data.get_object();
    o.reserve(6);
    o.emplace("status", filter_status(status_, subscribed_objects()));
    o.emplace("availableObjects", std::move(available));
    o.emplace("allowedObjects", std::move(allowed_list));
    o.emplace("metadata", metadata_);
    o.emplace("metadataRevision", metadata_revision_);
    o.emplace("moonrakerOnline", moonraker_online_);
    return data;
}

json::object RelayState::data() const {
    json::value data = build_data();
    return std::move(data.get_object());
}

json::value RelayState::envelope(std::string_view kind, std::int64_t sequence) const {
    json::value envelope = protocol::envelope(kind, printer_id_, json::object(),
                                              {.connection_epoch = connection_epoch_,
                                               .state_session_id = std::string_view(session_id_),
                                               .sequence = sequence,
                                               .observed_at = observed_at_},
                                              clock_);
    envelope.get_object()["v"] = VERSION;  // the relay speaks its own version
    return envelope;
}

json::object RelayState::build_message(std::string_view kind, json::value& data, std::size_t& bytes,
                                       std::optional<std::size_t> checked_bytes) const {
    bool snapshot = kind == "printer.state.snapshot";
    std::size_t data_bytes = 0;
    if (checked_bytes) {
        data_bytes = *checked_bytes;
    } else if (!detail::state_data_shape(data, snapshot, data_bytes)) {
        throw ValueError(WIRE_LIMIT_ERROR);
    }

    // Built with an empty `data` first: its two bytes stand for the data's size.
    json::value envelope = this->envelope(kind, sequence_);
    auto& e = envelope.get_object();
    const std::size_t overhead = json::wire_bytes(envelope) - 2;
    if (snapshot && overhead + data_bytes > MAX_MESSAGE_BYTES) {
        // A snapshot always fits one message: the largest status values that
        // do not fit are left out.
        auto& status = data.get_object()["status"].get_object();
        const std::size_t status_bytes = detail::object_wire_bytes(status);
        const std::size_t others = data_bytes - status_bytes;
        if (overhead + others < MAX_MESSAGE_BYTES) {
            data_bytes = others + detail::leave_out_largest(status, status_bytes, MAX_MESSAGE_BYTES - overhead - others,
                                                            false, refusals_);
        }
    }
    if (data_bytes > MAX_CACHE_BYTES) throw ValueError(WIRE_LIMIT_ERROR);
    std::size_t total = overhead + data_bytes;
    if (total > MAX_MESSAGE_BYTES) throw ValueError(WIRE_LIMIT_ERROR);
    // In the data's storage, so that the data moves in rather than being copied.
    json::object message(std::move(e), data.storage());
    message["data"] = std::move(data);
    bytes = total;
    return message;
}

json::object RelayState::snapshot() const {
    json::value data = build_data();
    std::size_t bytes = 0;
    return build_message("printer.state.snapshot", data, bytes);
}

void RelayState::install_status(const json::object& status) {
    status_ = status;  // a copy in the cache's own storage
    std::size_t bound = 0;
    status_bounded_ = detail::status_bound(status_, bound);
    if (status_bounded_ && bound > MAX_CACHE_BYTES) {
        try {
            bound = detail::object_wire_bytes(status_);
        } catch (...) {
            status_bounded_ = false;
        }
        status_bounded_ = status_bounded_ && bound <= MAX_CACHE_BYTES;
    }
    status_bytes_ = status_bounded_ ? bound : 0;
}

// ---- The pending delta ----------------------------------------------------------------------

void RelayState::PendingDelta::reset(std::size_t objects, std::size_t fields) {
    clear();
    objects_.assign(objects, Object{});
    fields_.assign(fields, Field{});
}

void RelayState::PendingDelta::clear() {
    for (auto object : order_) {
        Object& o = objects_[object];
        for (std::int32_t at = o.first; at >= 0;) {
            Field& field = fields_[static_cast<std::size_t>(at)];
            at = std::exchange(field.next, -1);
            field = Field{};
        }
        o = Object{};
    }
    order_.clear();
    held_.clear();
    bound_ = 2;
}

inline void RelayState::PendingDelta::record(std::uint32_t at, const json::value* value, std::size_t bound) {
    Field& field = fields_[at];
    if (value) {
        if (field.held != NOT_HELD) {
            held_[field.held].value = *value;
        } else {
            field.held = static_cast<std::uint32_t>(held_.size());
            held_.push_back({at, json::value(*value, {})});
        }
    } else if (field.held != NOT_HELD) {
        // The last value held apart takes its place.
        const std::uint32_t place = std::exchange(field.held, NOT_HELD);
        if (place + 1 != held_.size()) {
            held_[place] = std::move(held_.back());
            fields_[held_[place].field].held = place;
        }
        held_.pop_back();
    }
    field.measured = 0;
    bound_ += bound;
}

inline void RelayState::PendingDelta::hold(std::uint32_t at, const json::value& value) {
    Field& field = fields_[at];
    // A field held twice would leave two values apart for one change, and a
    // field not pending would send its held value with a later change.
    assert(field.pending && field.held == NOT_HELD);
    if (!field.pending || field.held != NOT_HELD) return;
    field.held = static_cast<std::uint32_t>(held_.size());
    held_.push_back({at, json::value(value, {})});
}

void RelayState::PendingDelta::drop(std::uint32_t object, std::uint32_t at) {
    Object& o = objects_[object];
    const auto link = static_cast<std::int32_t>(at);
    std::int32_t before = -1;
    for (std::int32_t i = o.first; i >= 0 && i != link; i = fields_[static_cast<std::size_t>(i)].next) before = i;
    Field& field = fields_[at];
    if (!field.pending) return;
    if (before < 0) {
        o.first = field.next;
    } else {
        fields_[static_cast<std::size_t>(before)].next = field.next;
    }
    if (o.last == link) o.last = before;
    if (field.held != NOT_HELD) {
        // The last value held apart takes its place.
        const std::uint32_t place = field.held;
        if (place + 1 != held_.size()) {
            held_[place] = std::move(held_.back());
            fields_[held_[place].field].held = place;
        }
        held_.pop_back();
    }
    field = Field{};
    if (--o.count == 0) {
        o = Object{};
        order_.erase(std::find(order_.begin(), order_.end(), object));
    }
}

inline void RelayState::PendingDelta::join(std::uint32_t object, std::string_view object_name, std::uint32_t at,
                                           std::string_view field_name) {
    Object& o = objects_[object];
    const auto link = static_cast<std::int32_t>(at);
    if (o.first < 0) {
        order_.push_back(object);
        bound_ += 2 + detail::key_bound(object_name) + 2;
        o.first = link;
    } else {
        fields_[static_cast<std::size_t>(o.last)].next = link;
    }
    o.last = link;
    ++o.count;
    fields_[at].pending = true;
    bound_ += 2 + detail::key_bound(field_name);
}

template <class F>
void RelayState::PendingDelta::for_each(std::uint32_t object, F&& f) const {
    for (std::int32_t at = objects_[object].first; at >= 0; at = fields_[static_cast<std::size_t>(at)].next)
        f(static_cast<std::uint32_t>(at));
}

template <class F>
void RelayState::PendingDelta::for_each_measured(std::uint32_t object, F&& f) {
    for (std::int32_t at = objects_[object].first; at >= 0;) {
        Field& field = fields_[static_cast<std::size_t>(at)];
        f(static_cast<std::uint32_t>(at), field.measured);
        at = field.next;
    }
}

// ---- One update's pass ----------------------------------------------------------------------

RelayState::UpdatePass::Object& RelayState::UpdatePass::begin(const boost::json::key_value_pair& member) {
    Object& object = objects.emplace_back();
    object.member = &member;
    object.first = static_cast<std::uint32_t>(fields.size());
    object.count = static_cast<std::uint32_t>(member.value().get_object().size());
    return object;
}

// What the status filter would keep of an update: a bound of its relay JSON
// size, and whether it keeps something the relay cannot carry.
struct RelayState::RelayedPart {
    std::size_t bound = 2;
    bool fails = false;

    void object(std::string_view name, std::uint32_t name_bytes) {
        bound += 2 + detail::key_bound(name) + 2;
        fails = fails || name_bytes == 0;
    }
    void field(std::string_view name, std::size_t value_bound, bool shaped) {
        bound += 2 + detail::key_bound(name) + value_bound;
        fails = fails || !shaped;
    }
    // The failure of the relayed part, if it fails.
    std::exception_ptr error(const json::object& update, const json::object& subscribed) const {
        if (fails) return std::make_exception_ptr(ValueError(STATUS_LIMIT_ERROR));
        if (bound <= MAX_CACHE_BYTES) return nullptr;
        // The bound cannot vouch for the size: let the filter measure it.
        try {
            filter_status(update, subscribed);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
};

void RelayState::survey_saved(const boost::json::key_value_pair& member, const json::object* cached, bool initial,
                              UpdatePass& pass, RelayedPart& relayed) {
    json::value saved = detail::saved_offsets(member.value());
    const auto* variables = saved.get_object().if_contains("variables");
    if (!variables) return;
    std::size_t bound = 0;
    const bool shaped = detail::shape_bound(*variables, FIELD_DEPTH, bound);
    relayed.field("variables", bound, shaped);
    const json::value* old = cached ? cached->if_contains("variables") : nullptr;
    if (initial || !old || !json::equal(*variables, *old)) {
        pass.saved = std::move(saved);
        pass.saved_bound = bound;
    }
}

std::exception_ptr RelayState::survey_replace(const json::object& update, bool initial, UpdatePass& pass) {
    // The cache is replaced by a copy of the update: only the relayed fields
    // are looked for in it, to be compared.
    RelayedPart relayed;
    for (const auto& member : update) {
        UpdatePass::Object& step = pass.begin(member);
        pass.fields.resize(pass.fields.size() + step.count);
        SubscribedObject* object = subscribed(member.key());
        if (!object) continue;
        step.object = object;
        relayed.object(member.key(), object->name_bytes);
        json::value* cached = find_at(status_, member.key(), object->cached_at);
        json::object* before = cached ? cached->if_object() : nullptr;
        if (object->save_variables) {
            survey_saved(member, before, initial, pass, relayed);
            continue;
        }
        UpdatePass::Field* f = pass.fields_of(step);
        for (const auto& field : member.value().get_object()) {
            f->field = field_of(*object, field.key());
            if (f->field >= 0) {
                const bool shaped = detail::shape_bound(field.value(), FIELD_DEPTH, f->bound);
                relayed.field(field.key(), f->bound, shaped);
                f->slot = before ? find_at(*before, field.key(), fields_[f->field].cached_at) : nullptr;
                f->sameness = initial || !f->slot ? DIFFERENT : sameness(field.value(), *f->slot);
            }
            ++f;
        }
    }
    return relayed.error(update, subscribed_objects());
}

std::exception_ptr RelayState::survey_merge(const json::object& update, UpdatePass& pass) {
    std::size_t added = 0;  // bound of what the update adds to the cache, replaced values not taken off
    std::size_t new_objects = 0;
    RelayedPart relayed;
    for (const auto& member : update) {
        UpdatePass::Object& step = pass.begin(member);
        const auto& fields = member.value().get_object();
        SubscribedObject* object = subscribed(member.key());
        json::value* cached = object ? find_at(status_, member.key(), object->cached_at) : status_.if_contains(member.key());
        if (cached && !cached->is_object()) throw TypeError("Moonraker status object is not a map");
        step.entry = cached ? &cached->get_object() : nullptr;
        if (!step.entry) {
            if (!detail::key_ok(member.key()) || fields.size() > MAX_CONTAINER_ENTRIES) throw ValueError(CACHE_LIMIT_ERROR);
            added += 2 + detail::key_bound(member.key()) + 2;
            ++new_objects;
        }
        if (object) {
            step.object = object;
            relayed.object(member.key(), object->name_bytes);
        }
        // Saved tool offsets are relayed as a cut of the whole field map.
        const SubscribedObject* by_field = object && !object->save_variables ? object : nullptr;
        std::size_t new_fields = 0;
        for (const auto& field : fields) {
            UpdatePass::Field& f = pass.fields.emplace_back();
            if (by_field) f.field = field_of(*by_field, field.key());
            const bool shaped = detail::shape_bound(field.value(), FIELD_DEPTH, f.bound);
            // A relayed field's name was checked with the subscription.
            const bool named = f.field >= 0 ? fields_[f.field].name_bytes != 0 : detail::key_ok(field.key());
            if (!shaped || !named) throw ValueError(CACHE_LIMIT_ERROR);
            f.slot = !step.entry     ? nullptr
                     : f.field >= 0 ? find_at(*step.entry, field.key(), fields_[f.field].cached_at)
                                    : step.entry->if_contains(field.key());
            added += f.bound;
            if (!f.slot) {
                added += 2 + detail::key_bound(field.key());
                ++new_fields;
            }
            if (f.field >= 0) {
                relayed.field(field.key(), f.bound, shaped);
                f.sameness = f.slot ? sameness(field.value(), *f.slot) : DIFFERENT;
            }
        }
        if (step.entry && step.entry->size() + new_fields > MAX_CONTAINER_ENTRIES) pass.overflow = true;
        if (object && object->save_variables) survey_saved(member, step.entry, false, pass, relayed);
    }

    if (!status_bounded_) throw ValueError(CACHE_LIMIT_ERROR);
    if (status_.size() + new_objects > MAX_CONTAINER_ENTRIES) pass.overflow = true;
    if (pass.overflow) return nullptr;
    std::size_t next = status_bytes_ + added;
    if (next > MAX_CACHE_BYTES) {
        // Measure exactly: the current size, then what each field changes.
        next = detail::object_wire_bytes(status_);
        std::size_t objects = status_.size();
        for (const auto& step : pass.objects) {
            const auto& fields = step.member->value().get_object();
            if (!step.entry) {
                next += (objects++ > 0 ? 1 : 0) + detail::key_wire_bytes(step.member->key()) + 1 +
                        detail::object_wire_bytes(fields);
                continue;
            }
            std::size_t size = step.entry->size();
            const UpdatePass::Field* f = pass.fields_of(step);
            for (const auto& field : fields) {
                if (f->slot) {
                    next = next - json::wire_bytes(*f->slot) + json::wire_bytes(field.value());
                } else {
                    next += (size++ > 0 ? 1 : 0) + detail::key_wire_bytes(field.key()) + 1 + json::wire_bytes(field.value());
                }
                ++f;
            }
        }
        if (next > MAX_CACHE_BYTES) {
            pass.overflow = true;
            return nullptr;
        }
    }
    pass.next_status_bytes = next;
    return relayed.error(update, subscribed_objects());
}

json::object RelayState::fit_merge(const json::object& update) {
    // What each kept value adds to the cache, a comma counted for every new
    // member: their sum over the cache's size bounds the merged cache.
    struct Candidate {
        std::uint32_t object;
        std::uint32_t field;
        std::size_t size;
        std::size_t growth;
    };
    std::vector<Candidate> candidates;
    json::object fitted(update.size());
    std::size_t objects = status_.size();
    std::size_t total = detail::object_wire_bytes(status_);
    for (const auto& member : update) {
        const json::object* entry = fields_of(status_, member.key());
        if (!entry) {
            if (objects == MAX_CONTAINER_ENTRIES) {
                refusals_.add(member.key(), "", Refusal::left_out);
                continue;
            }
            ++objects;
            total += 1 + detail::key_wire_bytes(member.key()) + 1 + 2;
        }
        std::size_t room = MAX_CONTAINER_ENTRIES - (entry ? entry->size() : 0);
        json::object fields;
        for (const auto& field : member.value().get_object()) {
            const json::value* slot = entry ? entry->if_contains(field.key()) : nullptr;
            if (!slot && room == 0) {
                refusals_.add(member.key(), field.key(), Refusal::left_out);
                continue;
            }
            const std::size_t size = json::wire_bytes(field.value());
            std::size_t growth = 0;
            if (slot) {
                const std::size_t before = json::wire_bytes(*slot);
                total = total + size - before;  // the cache holds `before` bytes of it
                growth = size > before ? size - before : 0;
            } else {
                --room;
                growth = 1 + detail::key_wire_bytes(field.key()) + 1 + size;
                total += growth;
            }
            candidates.push_back({static_cast<std::uint32_t>(fitted.size()), static_cast<std::uint32_t>(fields.size()),
                                  size, growth});
            fields.emplace(field.key(), field.value());
        }
        fitted.emplace(member.key(), std::move(fields));
    }
    detail::order_largest_first(candidates);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gone;
    for (const auto& c : candidates) {
        if (total <= MAX_CACHE_BYTES) break;
        if (c.growth == 0) continue;  // leaving it out would not shrink the cache
        total -= c.growth;
        gone.emplace_back(c.object, c.field);
    }
    if (gone.empty()) return fitted;
    std::sort(gone.begin(), gone.end());
    json::object kept(fitted.size());
    std::uint32_t o = 0;
    auto next = gone.begin();
    for (auto& member : fitted) {
        json::object fields;
        std::uint32_t f = 0;
        for (auto& field : member.value().get_object()) {
            if (next != gone.end() && *next == std::make_pair(o, f)) {
                refusals_.add(member.key(), field.key(), Refusal::left_out);
                ++next;
            } else {
                fields.emplace(field.key(), std::move(field.value()));
            }
            ++f;
        }
        kept.emplace(member.key(), std::move(fields));
        ++o;
    }
    return kept;
}

void RelayState::hold_pending(const UpdatePass& pass, bool status_error) {
    if (pending_.objects().empty()) return;
    for (const auto& step : pass.objects) {
        if (!step.object || step.object->save_variables || pending_.count(place(*step.object)) == 0) continue;
        const UpdatePass::Field* f = pass.fields_of(step);
        for (std::uint32_t k = 0; k < step.count; ++k, ++f) {
            if (f->field < 0 || !f->slot) continue;
            const auto at = static_cast<std::uint32_t>(f->field);
            // A change not recorded (equal, or refused with the update's
            // relayed part) must not reach the delta through the cache.
            if (f->sameness == IDENTICAL || !pending_.from_cache(at)) continue;
            if (status_error || f->sameness == EQUAL) pending_.hold(at, *f->slot);
        }
    }
}

void RelayState::write_in_place(const UpdatePass& pass) {
    // Cached objects first: values replaced in place, then new fields
    // appended in the update's order. New objects go last, so that growing
    // the cache cannot move an entry found before.
    for (const auto& step : pass.objects) {
        if (!step.entry) continue;
        const auto& fields = step.member->value().get_object();
        const UpdatePass::Field* f = pass.fields_of(step);
        for (const auto& field : fields) {
            if (f->slot && !(f->field >= 0 && f->sameness == IDENTICAL)) assign(*f->slot, field.value());
            ++f;
        }
        f = pass.fields_of(step);
        for (const auto& field : fields) {
            if (!f->slot) step.entry->emplace(field.key(), field.value());  // copied into the cache's storage
            ++f;
        }
    }
    for (const auto& step : pass.objects)
        if (!step.entry) status_.emplace(step.member->key(), step.member->value().get_object());
    status_bytes_ = pass.next_status_bytes;
}

void RelayState::record_changes(UpdatePass& pass, bool initial) {
    // The relayed objects in the subscription's order: new objects and
    // fields join the pending delta in that order.
    auto& order = pass.order;
    order.clear();
    for (std::uint32_t i = 0; i < pass.objects.size(); ++i)
        if (pass.objects[i].object) order.push_back(i);
    auto by_position = [&pass](std::uint32_t a, std::uint32_t b) {
        return pass.objects[a].object->position < pass.objects[b].object->position;
    };
    if (!std::is_sorted(order.begin(), order.end(), by_position)) std::sort(order.begin(), order.end(), by_position);
    for (auto i : order) {
        const UpdatePass::Object& step = pass.objects[i];
        const SubscribedObject& object = *step.object;
        if (object.save_variables) {
            if (!pass.saved) continue;
            pending_.record(object.first, &pass.saved->get_object().at("variables"), pass.saved_bound);
            if (!pending_.has(object.first)) pending_.join(place(object), object.name, object.first, fields_[object.first].name);
            continue;
        }
        auto& joining = pass.joining;
        joining.clear();
        const UpdatePass::Field* f = pass.fields_of(step);
        for (std::uint32_t k = 0; k < step.count; ++k, ++f) {
            if (f->field < 0 || !(initial || f->sameness == DIFFERENT)) continue;
            const auto at = static_cast<std::uint32_t>(f->field);
            pending_.record(at, nullptr, f->bound);
            if (!pending_.has(at)) joining.push_back(at);
        }
        // In the subscription's order.
        if (!std::is_sorted(joining.begin(), joining.end())) std::sort(joining.begin(), joining.end());
        for (auto at : joining) pending_.join(place(object), object.name, at, fields_[at].name);
    }
}

const json::value* RelayState::pending_value(const SubscribedObject& object, std::uint32_t field) const {
    if (const json::value* held = pending_.held(field)) return held;
    const SubscribedField& f = fields_[field];
    const json::value* fields = find_at(status_, object.name, object.cached_at);
    const json::value* value = fields && fields->is_object() ? find_at(fields->get_object(), f.name, f.cached_at) : nullptr;
    assert(value);  // a pending change the cache holds as sent
    return value;
}

std::size_t RelayState::pending_wire_bytes() {
    // A name the relay cannot write fails here as the writer would.
    auto name = [](std::uint32_t bytes, std::string_view text) { return bytes ? bytes : name_bytes(text, true); };
    const auto& objects = pending_.objects();
    std::size_t bytes = 2 + (objects.empty() ? 0 : objects.size() - 1);
    for (auto at : objects) {
        const SubscribedObject& object = subscribed_[at];
        bytes += name(object.name_bytes, object.name) + 2 + pending_.count(at) - 1;
        pending_.for_each_measured(at, [&](std::uint32_t field, std::uint32_t& measured) {
            if (measured == 0) {
                const SubscribedField& f = fields_[field];
                const json::value* value = pending_value(object, field);
                measured = static_cast<std::uint32_t>(name(f.name_bytes, f.name) + (value ? json::wire_bytes(*value) : 4));
            }
            bytes += measured;
        });
    }
    return bytes;
}

json::object RelayState::pending_status(const boost::json::storage_ptr& storage) const {
    json::object status(pending_.objects().size(), storage);
    for (auto at : pending_.objects()) {
        const SubscribedObject& object = subscribed_[at];
        json::object fields(pending_.count(at), storage);
        pending_.for_each(at, [&](std::uint32_t field) {
            const json::value* value = pending_value(object, field);
            fields.emplace(fields_[field].name, value ? *value : NULL_VALUE);
        });
        status.emplace(object.name, std::move(fields));
    }
    return status;
}

json::object RelayState::pending() const { return pending_status({}); }

std::vector<json::object> RelayState::accept(const json::object& incoming, const AcceptOptions& options) {
    // exclude_object data that no state message could carry is cut first, so
    // that the cache holds only what its snapshots and deltas can send.
    std::optional<json::object> fitted;
    if (const auto* exclude = fields_of(incoming, "exclude_object"); exclude && !detail::exclude_objects_fit(*exclude)) {
        fitted.emplace(incoming, boost::json::storage_ptr());
        detail::fit_exclude_objects(fitted->at("exclude_object").get_object());
    }
    const json::object& status = fitted ? *fitted : incoming;
    for (const auto& member : status)
        if (!member.value().is_object()) throw TypeError("Moonraker status object is not a map");
    const bool initial = options.initial;
    const bool authoritative = options.authoritative;
    // The cache as it was; it changes only when the new cache is installed
    // below, after every comparison against it has been made.
    const json::object& previous = status_;

    bool critical = false;
    for (const auto& [object, field] : CRITICAL_FIELDS) {
        const auto* incoming = fields_of(status, object);
        const auto* value = incoming ? incoming->if_contains(field) : nullptr;
        if (!value) continue;
        const auto* before = fields_of(previous, object);
        const auto* old = before ? before->if_contains(field) : nullptr;
        if (!json::equal(*value, old ? *old : NULL_VALUE)) {
            critical = true;
            break;
        }
    }

    std::vector<json::object> output;
    if (critical && !initial) {
        auto ahead = flush({.force = true});
        for (auto& m : ahead) output.push_back(std::move(m));
    }

    bool removed = false;
    if (authoritative) {
        for (const auto& member : previous) {
            const auto* incoming = fields_of(status, member.key());
            if (!incoming) {
                removed = true;
                break;
            }
            for (const auto& field : member.value().get_object()) {
                if (!incoming->contains(field.key())) {
                    removed = true;
                    break;
                }
            }
            if (removed) break;
        }
    }
    if (removed && !initial) new_session();

    if (initial) {
        new_session();
        std::set<std::string> names;
        if (options.objects && !options.objects->empty()) {
            names = *options.objects;
        } else {
            for (const auto& member : status) names.emplace(member.key());
        }
        available_objects_ = std::move(names);
        metadata_.get_object()["settings"] =
            safe_settings(available_objects_, options.settings ? *options.settings : NULL_VALUE);
        ++metadata_revision_;
    }

    // One pass finds where each field lands in the cache and which relayed
    // fields change, against the cache as it was; a failure of the relayed
    // part is reported once the new cache is in place.
    const bool replace = authoritative || initial;
    UpdatePass& pass = pass_;
    pass.clear();
    std::exception_ptr status_error = replace ? survey_replace(status, initial, pass) : survey_merge(status, pass);
    std::optional<json::object> fitted_merge;
    if (pass.overflow) {
        // Values the cache has no room for are left out, the largest first.
        fitted_merge.emplace(fit_merge(status));
        pass.clear();
        status_error = survey_merge(*fitted_merge, pass);
        if (pass.overflow) throw ValueError(CACHE_LIMIT_ERROR);
    }
    hold_pending(pass, status_error != nullptr);
    if (replace)
        install_status(status);
    else
        write_in_place(pass);
    assert(!status_bounded_ || status_bytes_ >= json::wire_bytes(json::value(status_)));

    const auto* webhooks = fields_of(status_, "webhooks");
    const auto* klippy = webhooks ? webhooks->if_contains("state") : nullptr;
    moonraker_online_ = klippy && detail::truthy(*klippy);
    if (authoritative || initial) observed_at_ = clock_.wall_ms();

    if (status_error) std::rethrow_exception(status_error);
    record_changes(pass, initial);

    if (initial || critical || removed) {
        auto now = flush({.force = true, .critical = critical});
        for (auto& m : now) output.push_back(std::move(m));
    }
    return output;
}

void RelayState::update_metadata(const MetadataUpdate& update) {
    json::value next = metadata_;
    if (update.settings) next.get_object()["settings"] = safe_settings(available_objects_, *update.settings);
    if (update.spools) next.get_object()["spools"] = *update.spools;
    if (json::equal(next, metadata_)) return;
    metadata_ = std::move(next);
    ++metadata_revision_;
    new_session();
}

std::vector<json::object> RelayState::flush(const FlushOptions& options) {
    const double now = options.now ? *options.now : clock_.monotonic();
    const double interval = dashboard_ ? 1.0 : 10.0;
    const double rate = dashboard_ ? 8192.0 : 1024.0;
    tokens_ = std::min(static_cast<double>(MAX_MESSAGE_BYTES), tokens_ + std::max(0.0, (now - last_refill_) * rate));
    last_refill_ = now;
    if (!options.force && now - last_sent_ < interval) return {};

    const bool snapshot = snapshot_pending_;
    // A delta is built in an arena of its own: it lives as long as the
    // message, and goes with it at once.
    boost::json::storage_ptr storage;
    if (!snapshot) storage = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    json::value data(storage);
    std::optional<std::size_t> checked_bytes;
    if (snapshot) {
        data = build_data();
    } else {
        fit_pending(options.force || options.critical);
        assert(pending_.bound() >= json::wire_bytes(json::value(pending_status({}))));
        if (!options.critical && !options.force) {
            // The estimate needs the exact size unless the bound already fits.
            auto estimate = [](std::size_t bytes) {
                return static_cast<double>(bytes + DELTA_WRAPPER_BYTES + ENVELOPE_ESTIMATE);
            };
            if (estimate(pending_.bound()) > tokens_ && estimate(pending_wire_bytes()) > tokens_) return {};
        }
        data.emplace_object().emplace("status", pending_status(storage));
        // Each change was checked against the state-data rules as it came
        // in; with a subscription that passes them too, only the size is
        // left to measure.
        if (subscription_checked_) checked_bytes = DELTA_WRAPPER_BYTES + pending_wire_bytes();
    }

    ++sequence_;
    std::size_t measured = 0;
    json::object message =
        build_message(snapshot ? "printer.state.snapshot" : "printer.state.delta", data, measured, checked_bytes);

    const auto bytes = static_cast<std::int64_t>(measured);
    if (snapshot) {
        bytes_sent_.snapshot += bytes;
    } else if (options.critical) {
        bytes_sent_.critical += bytes;
    } else {
        bytes_sent_.ordinary += bytes;
        tokens_ = std::max(0.0, tokens_ - static_cast<double>(measured));
    }
    snapshot_pending_ = false;
    pending_.clear();
    last_sent_ = now;
    std::vector<json::object> out;
    out.push_back(std::move(message));
    return out;
}

void RelayState::fit_pending(bool forced) {
    // The bound settles it nearly always; then the exact size, with the
    // envelope this delta would have.
    if (DELTA_WRAPPER_BYTES + pending_.bound() + std::max(ENVELOPE_ESTIMATE, largest_overhead_) <= MAX_MESSAGE_BYTES) return;
    const std::size_t overhead = json::wire_bytes(envelope("printer.state.delta", sequence_ + 1)) - 2;
    // A plain flush also needs the budget's estimate to fit its cap, which
    // nothing larger ever passes.
    const std::size_t reserve = DELTA_WRAPPER_BYTES + (forced ? overhead : std::max(ENVELOPE_ESTIMATE, overhead));
    const std::size_t limit = MAX_MESSAGE_BYTES - reserve;
    std::size_t bytes = pending_wire_bytes();
    if (bytes <= limit) return;

    // The largest changes first, by their `"name":value`; among equals the
    // later one first. Left out, they go out in no delta.
    struct Candidate {
        std::uint32_t object;
        std::uint32_t field;
        std::uint32_t size;
    };
    std::vector<Candidate> candidates;
    for (auto at : pending_.objects())
        pending_.for_each_measured(at, [&](std::uint32_t field, std::uint32_t& measured) {
            candidates.push_back({at, field, measured});
        });
    detail::order_largest_first(candidates);
    for (const auto& c : candidates) {
        if (bytes <= limit) break;
        const SubscribedObject& object = subscribed_[c.object];
        const std::uint32_t count = pending_.count(c.object);
        bytes -= c.size + (count > 1 ? 1 : 0);
        if (count == 1) {
            const std::uint32_t name = object.name_bytes ? object.name_bytes : name_bytes(object.name, true);
            bytes -= name + 2 + (pending_.objects().size() > 1 ? 1 : 0);
        }
        refusals_.add(object.name, fields_[c.field].name, Refusal::left_out);
        pending_.drop(c.object, c.field);
    }
    assert(bytes == pending_wire_bytes());
}

RefusedValues RelayState::take_refusals() { return std::exchange(refusals_, RefusedValues()); }

json::object RelayState::mark_offline() {
    moonraker_online_ = false;
    install_status(json::object());
    available_objects_.clear();
    observed_at_ = clock_.wall_ms();
    metadata_ = empty_metadata();
    ++metadata_revision_;
    new_session();
    return std::move(flush({.force = true, .critical = true}).front());
}

json::object RelayState::mark_klippy_unavailable(std::string_view state, std::string_view message) {
    mark_offline();  // its snapshot is superseded by the one below
    moonraker_online_ = true;
    available_objects_ = {"webhooks"};
    // Stored as the relay can carry them whatever the subscription: a
    // subscription may name them later.
    json::object webhooks;
    webhooks.emplace("state", text::repaired(state));
    webhooks.emplace("state_message", text::take_code_points(text::repaired(message), MAX_STATE_MESSAGE_CHARS));
    json::object status;
    status.emplace("webhooks", std::move(webhooks));
    install_status(status);
    new_session();
    return std::move(flush({.force = true, .critical = true}).front());
}

}  // namespace quorvel::relay
