#include "relay/relay_state.hpp"

#include "platform/errors.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "protocol/protocol_wire.hpp"
#include "relay/relay_protocol.hpp"

#include <algorithm>
#include <cassert>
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

// Lays `update` over `target` field by field, in place, like merge_status.
// `bound` is an upper bound of the relay JSON size of `target`; the exact
// size is measured only when the bound can no longer vouch for the limit.
// Every check runs before anything changes, so a refused update leaves
// `target` and `bound` as they were. The values of `update` are copied, or
// moved when it is an rvalue.
template <class Update>
void merge_in_place(json::object& target, std::size_t& bound, bool target_bounded, Update&& update) {
    constexpr std::size_t FIELD_DEPTH = STATUS_DEPTH_IN_MESSAGE + 2;
    constexpr bool copy = std::is_lvalue_reference_v<Update>;
    // Where each object and field of the update lands, found once: the entry
    // of an object already cached, the value a field replaces.
    std::vector<json::object*> entries;
    std::vector<json::value*> replaced;
    entries.reserve(update.size());
    std::size_t added = 0;  // bound of what the update adds, replaced values not taken off
    std::size_t new_objects = 0;
    for (const auto& member : update) {
        const auto* fields = member.value().if_object();
        if (!fields) throw TypeError("Moonraker status object is not a map");
        auto* existing = target.if_contains(member.key());
        if (existing && !existing->is_object()) throw TypeError("Moonraker status object is not a map");
        json::object* entry = existing ? &existing->get_object() : nullptr;
        entries.push_back(entry);
        if (!entry) {
            if (!detail::key_ok(member.key()) || fields->size() > MAX_CONTAINER_ENTRIES)
                throw ValueError(CACHE_LIMIT_ERROR);
            added += 2 + detail::key_bound(member.key()) + 2;
            ++new_objects;
        }
        std::size_t new_fields = 0;
        for (const auto& field : *fields) {
            if (!detail::key_ok(field.key()) || !detail::shape_bound(field.value(), FIELD_DEPTH, added))
                throw ValueError(CACHE_LIMIT_ERROR);
            json::value* old = entry ? entry->if_contains(field.key()) : nullptr;
            if (entry) replaced.push_back(old);
            if (!old) {
                added += 2 + detail::key_bound(field.key());
                ++new_fields;
            }
        }
        if (entry && entry->size() + new_fields > MAX_CONTAINER_ENTRIES) throw ValueError(CACHE_LIMIT_ERROR);
    }
    if (!target_bounded || target.size() + new_objects > MAX_CONTAINER_ENTRIES) throw ValueError(CACHE_LIMIT_ERROR);

    std::size_t next = bound + added;
    if (next > MAX_CACHE_BYTES) {
        // Measure exactly: the current size, then what each field changes.
        next = detail::object_wire_bytes(target);
        std::size_t objects = target.size();
        std::size_t k = 0;
        std::size_t i = 0;
        for (const auto& member : update) {
            const auto& fields = member.value().get_object();
            const json::object* entry = entries[i++];
            if (!entry) {
                next += (objects++ > 0 ? 1 : 0) + detail::key_wire_bytes(member.key()) + 1 +
                        detail::object_wire_bytes(fields);
                continue;
            }
            std::size_t size = entry->size();
            for (const auto& field : fields) {
                if (const json::value* old = replaced[k++]) {
                    next = next - json::wire_bytes(*old) + json::wire_bytes(field.value());
                } else {
                    next += (size++ > 0 ? 1 : 0) + detail::key_wire_bytes(field.key()) + 1 +
                            json::wire_bytes(field.value());
                }
            }
        }
        if (next > MAX_CACHE_BYTES) throw ValueError(CACHE_LIMIT_ERROR);
    }

    auto take = [](auto&& v) -> decltype(auto) {
        if constexpr (copy)
            return static_cast<const json::value&>(v);
        else
            return std::move(v);
    };
    // Cached objects first: values replaced in place, then new fields
    // appended in the update's order. New objects go last, so that growing
    // `target` cannot move an entry found above.
    std::size_t k = 0;
    std::size_t i = 0;
    for (auto&& member : update) {
        json::object* entry = entries[i++];
        if (!entry) continue;
        auto& fields = member.value().get_object();
        const std::size_t first = k;
        for (auto&& field : fields)
            if (json::value* old = replaced[k++]) *old = take(field.value());
        k = first;
        for (auto&& field : fields)
            if (!replaced[k++]) entry->emplace(field.key(), take(field.value()));
    }
    i = 0;
    for (auto&& member : update) {
        if (entries[i++]) continue;
        if constexpr (copy)
            target.emplace(member.key(), member.value().get_object());
        else
            target.emplace(member.key(), std::move(member.value().get_object()));
    }
    bound = next;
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
      last_refill_(clock_.monotonic()) {}

json::object RelayState::state() const { return safety_projection(status_, moonraker_online_); }

void RelayState::new_session() {
    session_id_ = random::uuid4();
    sequence_ = 0;
    pending_ = json::object();
    pending_bytes_ = 2;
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
    const auto* profile = subscription.if_contains("profile");
    dashboard_ = profile && profile->is_string() && json::sv(profile->get_string()) == "dashboard";
    if (changed) new_session();
    return changed;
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

json::object RelayState::build_message(std::string_view kind, json::value& data, std::size_t& bytes) const {
    bool snapshot = kind == "printer.state.snapshot";
    std::size_t data_bytes = 0;
    if (!detail::state_data_bytes(data, snapshot, data_bytes)) throw ValueError(WIRE_LIMIT_ERROR);

    // Built with an empty `data` first: its two bytes stand for the data's size.
    json::value envelope = protocol::envelope(kind, printer_id_, json::object(),
                                              {.connection_epoch = connection_epoch_,
                                               .state_session_id = std::string_view(session_id_),
                                               .sequence = sequence_,
                                               .observed_at = observed_at_},
                                              clock_);
    auto& e = envelope.get_object();
    e["v"] = VERSION;  // the relay speaks its own version
    std::size_t total = json::wire_bytes(envelope) - 2 + data_bytes;
    if (total > MAX_MESSAGE_BYTES) throw ValueError(WIRE_LIMIT_ERROR);
    e["data"] = std::move(data);
    bytes = total;
    return std::move(e);
}

json::object RelayState::snapshot() const {
    json::value data = build_data();
    std::size_t bytes = 0;
    return build_message("printer.state.snapshot", data, bytes);
}

void RelayState::install_status(json::object status) {
    status_ = std::move(status);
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

json::object RelayState::changed_fields(const json::object& update, const json::object& previous,
                                        bool initial) const {
    // What filter_status(update, subscribed objects) keeps, compared field by
    // field with `previous`, without building the filtered copy: only the
    // changed values are copied. The subscribed objects of the update are
    // visited in the subscription's order, as the filter would.
    const json::object& subscribed = subscribed_objects();
    std::vector<std::pair<std::size_t, const boost::json::key_value_pair*>> selected;
    selected.reserve(update.size());
    for (const auto& member : update) {
        auto it = subscribed.find(member.key());
        if (it == subscribed.end() || !allowed_object(member.key())) continue;
        // save_variables is cut to its tool offsets: leave it to the filter.
        if (member.key() == "save_variables") return changed_fields_filtered(update, previous, initial);
        selected.emplace_back(static_cast<std::size_t>(it - subscribed.begin()), &member);
    }
    std::sort(selected.begin(), selected.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    constexpr std::size_t FIELD_DEPTH = STATUS_DEPTH_IN_MESSAGE + 2;
    std::size_t bound = 2 + 2 * selected.size();  // of the filtered status
    json::object delta(selected.size());
    for (const auto& [index, member] : selected) {
        const auto& fields = member->value().get_object();
        const json::object* before = fields_of(previous, member->key());
        // An allowed name may still hold text the relay cannot write.
        if (!detail::key_ok(member->key())) throw ValueError(STATUS_LIMIT_ERROR);
        bound += detail::key_bound(member->key()) + 2;
        const auto* names = (subscribed.begin() + index)->value().if_array();
        if (!names) continue;
        json::object kept(std::min(names->size(), fields.size()));
        for (const auto& name_value : *names) {
            if (!name_value.is_string()) continue;
            std::string_view name = json::sv(name_value.get_string());
            const json::value* value = fields.if_contains(name);
            if (!value) continue;
            bound += 2 + detail::key_bound(name);
            if (!detail::shape_bound(*value, FIELD_DEPTH, bound)) throw ValueError(STATUS_LIMIT_ERROR);
            const json::value* old = before ? before->if_contains(name) : nullptr;
            if (initial || !old || !json::equal(*value, *old)) kept.emplace(name, *value);
        }
        if (!kept.empty()) delta.emplace(member->key(), std::move(kept));
    }
    // The bound cannot vouch for the size: let the filter measure it.
    if (bound > MAX_CACHE_BYTES) filter_status(update, subscribed);
    return delta;
}

json::object RelayState::changed_fields_filtered(const json::object& update, const json::object& previous,
                                                 bool initial) const {
    json::object filtered = filter_status(update, subscribed_objects());
    json::object delta;
    for (auto& member : filtered) {
        const json::object* before = fields_of(previous, member.key());
        json::object kept;
        for (auto& field : member.value().get_object()) {
            const json::value* old = before ? before->if_contains(field.key()) : nullptr;
            if (initial || !old || !json::equal(field.value(), *old))
                kept.emplace(field.key(), std::move(field.value()));
        }
        if (!kept.empty()) delta.emplace(member.key(), std::move(kept));
    }
    return delta;
}

std::vector<json::object> RelayState::accept(const json::object& incoming, const AcceptOptions& options) {
    // exclude_object data that no state message could carry is cut first, so
    // that the cache holds only what its snapshots and deltas can send.
    std::optional<json::object> fitted;
    if (const auto* exclude = fields_of(incoming, "exclude_object"); exclude && !detail::exclude_objects_fit(*exclude)) {
        fitted = incoming;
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

    // The changes for the next delta are found against the cache as it was,
    // before the new cache replaces it; a failure to find them is reported
    // once the new cache is in place.
    json::object delta;
    std::exception_ptr delta_error;
    try {
        delta = changed_fields(status, previous, initial);
    } catch (...) {
        delta_error = std::current_exception();
    }

    if (authoritative || initial)
        install_status(status);
    else
        merge_in_place(status_, status_bytes_, status_bounded_, status);
    assert(!status_bounded_ || status_bytes_ >= json::wire_bytes(json::value(status_)));

    const auto* webhooks = fields_of(status_, "webhooks");
    const auto* klippy = webhooks ? webhooks->if_contains("state") : nullptr;
    moonraker_online_ = klippy && detail::truthy(*klippy);
    if (authoritative || initial) observed_at_ = clock_.wall_ms();

    if (delta_error) std::rethrow_exception(delta_error);
    merge_in_place(pending_, pending_bytes_, true, std::move(delta));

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
    json::value data;
    if (snapshot) {
        data = build_data();
    } else {
        assert(pending_bytes_ >= json::wire_bytes(json::value(pending_)));
        if (!options.critical && !options.force) {
            // The estimate needs the exact size unless the bound already fits.
            auto estimate = [](std::size_t bytes) {
                return static_cast<double>(bytes + DELTA_WRAPPER_BYTES + ENVELOPE_ESTIMATE);
            };
            if (estimate(pending_bytes_) > tokens_ && estimate(detail::object_wire_bytes(pending_)) > tokens_)
                return {};
        }
        data = json::object();
        data.get_object().emplace("status", std::move(pending_));
    }

    ++sequence_;
    std::size_t measured = 0;
    json::object message;
    try {
        message = build_message(snapshot ? "printer.state.snapshot" : "printer.state.delta", data, measured);
    } catch (...) {
        if (!snapshot) pending_ = std::move(data.get_object()["status"].get_object());
        throw;
    }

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
    pending_ = json::object();
    pending_bytes_ = 2;
    last_sent_ = now;
    std::vector<json::object> out;
    out.push_back(std::move(message));
    return out;
}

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
    json::object webhooks;
    webhooks.emplace("state", state);
    webhooks.emplace("state_message", text::take_code_points(message, MAX_STATE_MESSAGE_CHARS));
    json::object status;
    status.emplace("webhooks", std::move(webhooks));
    install_status(std::move(status));
    new_session();
    return std::move(flush({.force = true, .critical = true}).front());
}

}  // namespace quorvel::relay
