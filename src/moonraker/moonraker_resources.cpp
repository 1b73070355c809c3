// Shaping of the answers that pass through the relay layer's limits:
// relay resources, Spoolman spools and the requested-objects map.
#include "moonraker/moonraker_members.hpp"
#include "moonraker/moonraker_shapes.hpp"

#include "platform/errors.hpp"
#include "relay/relay_protocol.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quorvel::moonraker {

namespace {

using namespace detail;  // member lookups

const json::value& required_member(const json::object& data, std::string_view key) {
    const json::value* found = data.if_contains(key);
    if (found == nullptr) {
        throw KeyError(std::string(key));
    }
    return *found;
}

std::int64_t required_integer(const json::object& data, std::string_view key) {
    const json::value& value = required_member(data, key);
    if (value.is_int64()) {
        return value.get_int64();
    }
    throw TypeError("Invalid resource request field " + std::string(key));
}

template <std::size_t N>
json::object reduced(const json::object& source, const std::array<std::string_view, N>& keys) {
    json::object result;
    for (const auto& member : source) {
        if (std::find(keys.begin(), keys.end(), member.key()) != keys.end()) {
            result.emplace(member.key(), member.value());
        }
    }
    return result;
}

// An entry of a resource answer's list as the relay message carries it
// (envelope, data, result, list, entry): one the relay limits refuse (an
// undecodable or over-long name, NaN, nesting too deep) is skipped, as the
// files resource skips it, and the others are answered.
bool relayable_entry(const json::object& entry) noexcept {
    constexpr std::size_t MEMBER_DEPTH = 5;
    std::size_t bound = 0;
    return std::all_of(entry.begin(), entry.end(), [&](const auto& member) {
        return relay::detail::key_ok(member.key()) && relay::detail::shape_bound(member.value(), MEMBER_DEPTH, bound);
    });
}

// The `result` member of a bounded answer, an empty object when absent;
// TypeError when it is present but not an object.
const json::object& result_object(const json::value& payload, const char* message) {
    if (!payload.is_object()) {
        throw TypeError(message);
    }
    const json::value& result = member_or(payload.get_object(), "result", EMPTY_OBJECT);
    if (!result.is_object()) {
        throw TypeError(message);
    }
    return result.get_object();
}

}  // namespace

// --- Relay resources ----------------------------------------------------------------

json::object shape_temperature_history(const json::value& payload, const json::object& data) {
    const json::value& store = payload.is_object() ? member_or(payload.get_object(), "result", EMPTY_OBJECT)
                                                   : EMPTY_OBJECT;
    const json::value& names = required_member(data, "objectNames");
    std::int64_t max_samples = required_integer(data, "maxSamples");
    if (!names.is_array()) {
        throw TypeError("Invalid resource request field objectNames");
    }
    json::object entries;
    for (const auto& name_value : names.get_array()) {
        if (!relay::allowed_object(name_value)) {
            continue;
        }
        if (!store.is_object()) {
            throw TypeError("Moonraker returned an invalid temperature store");
        }
        std::string_view name = json::sv(name_value.get_string());
        const json::value* series_set = store.get_object().if_contains(name);
        if (series_set == nullptr || !series_set->is_object()) {
            continue;
        }
        json::object entry;
        for (const auto& series : series_set->get_object()) {
            if ((series.key() != "temperatures" && series.key() != "targets") || !series.value().is_array()) {
                continue;
            }
            const auto& samples = series.value().get_array();
            std::size_t keep = max_samples <= 0 ? 0 : static_cast<std::size_t>(max_samples);
            std::size_t skip = samples.size() > keep ? samples.size() - keep : 0;
            json::array kept(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
            entry.emplace(series.key(), std::move(kept));
        }
        entries[name] = std::move(entry);
    }
    json::object answer;
    answer["result"] = std::move(entries);
    return answer;
}

json::array shape_print_history_jobs(const json::value& payload, std::int64_t limit) {
    const auto& result = result_object(payload, "Invalid Moonraker print history");
    const json::value& jobs = member_or(result, "jobs", EMPTY_ARRAY);
    if (!jobs.is_array()) {
        throw ValueError("Invalid Moonraker print history");
    }
    const auto& list = jobs.get_array();
    std::size_t take = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
    json::array kept;
    for (std::size_t i = 0; i < list.size() && i < take; ++i) {
        if (!list[i].is_object()) {
            continue;
        }
        json::object job = reduced(list[i].get_object(), relay::HISTORY_JOB_FIELDS);
        if (relayable_entry(job)) {
            kept.push_back(std::move(job));
        }
    }
    return kept;
}

json::value shape_print_history_totals(const json::value& payload) {
    if (!payload.is_object()) {
        return nullptr;
    }
    const json::value& result = member_or(payload.get_object(), "result", EMPTY_OBJECT);
    if (!result.is_object()) {
        return nullptr;
    }
    const json::value* totals = result.get_object().if_contains("job_totals");
    if (totals == nullptr || !totals->is_object()) {
        return nullptr;
    }
    json::object answer;
    answer["job_totals"] = reduced(totals->get_object(), relay::TOTAL_FIELDS);
    return answer;
}

json::object shape_job_queue_resource(const json::value& payload) {
    const auto& result = result_object(payload, "Invalid Moonraker job queue");
    const json::value& jobs = member_or(result, "queued_jobs", EMPTY_ARRAY);
    if (!jobs.is_array()) {
        throw ValueError("Invalid Moonraker job queue");
    }
    const auto& list = jobs.get_array();
    json::array kept;
    for (std::size_t i = 0; i < list.size() && i < JOB_QUEUE_MAX_ITEMS; ++i) {
        if (!list[i].is_object()) {
            continue;
        }
        json::object job = reduced(list[i].get_object(), relay::QUEUE_JOB_FIELDS);
        // A name holding NUL names no file, as the files resource has it.
        const json::value* filename = job.if_contains("filename");
        const auto name = filename != nullptr ? json::text(*filename) : std::nullopt;
        if (relayable_entry(job) && !(name && name->find('\0') != std::string_view::npos)) {
            kept.push_back(std::move(job));
        }
    }
    json::object queue;
    const json::value* state = result.if_contains("queue_state");
    queue["queue_state"] = state != nullptr ? *state : json::value("unknown");
    queue["queued_jobs"] = std::move(kept);
    queue["truncated"] = list.size() > JOB_QUEUE_MAX_ITEMS;
    json::object answer;
    answer["result"] = std::move(queue);
    return answer;
}

// --- Spoolman ---------------------------------------------------------------------

json::object shape_spools(const json::value& answer) {
    if (!answer.is_object()) {
        throw TypeError("Spoolman returned an invalid response");
    }
    const json::value* current = &member_or(answer.get_object(), "result", NONE);
    auto check_error = [](const json::value& value) {
        const json::value* error = json::find(value, "error");
        if (error != nullptr && error->is_object()) {
            throw ValueError("Spoolman is unavailable");
        }
    };
    for (int level = 0; level < 2; ++level) {
        check_error(*current);
        if (const json::value* response = json::find(*current, "response")) {
            current = response;
        }
    }
    check_error(*current);
    // An object of spools keyed by id counts as the list of its values.
    json::array values;
    const json::array* entries = nullptr;
    if (current->is_object()) {
        for (const auto& member : current->get_object()) {
            values.push_back(member.value());
        }
        entries = &values;
    } else if (current->is_array()) {
        entries = &current->get_array();
    } else {
        throw ValueError("Spoolman returned an invalid response");
    }
    static constexpr std::array<std::string_view, 6> SPOOL_KEYS = {
        "id", "used_weight", "remaining_weight", "used_length", "initial_weight", "remaining_length"};
    static constexpr std::array<std::string_view, 7> FILAMENT_KEYS = {
        "id", "name", "diameter", "material", "weight", "density", "color_hex"};
    static constexpr std::array<std::string_view, 2> VENDOR_KEYS = {"id", "name"};
    json::array spools;
    for (std::size_t i = 0; i < entries->size() && i < SPOOLMAN_MAX_ENTRIES; ++i) {
        const json::value& entry = (*entries)[i];
        const json::value* id = json::find(entry, "id");
        bool usable = id != nullptr && ((id->is_int64() && id->get_int64() >= 1) || id->is_uint64());
        if (!usable) {
            continue;
        }
        const auto& source = entry.get_object();
        json::object spool = reduced(source, SPOOL_KEYS);
        if (const json::value* filament = source.if_contains("filament"); filament && filament->is_object()) {
            json::object copied = reduced(filament->get_object(), FILAMENT_KEYS);
            if (const json::value* vendor = filament->get_object().if_contains("vendor");
                vendor && vendor->is_object()) {
                copied.emplace("vendor", reduced(vendor->get_object(), VENDOR_KEYS));
            }
            spool.emplace("filament", std::move(copied));
        }
        spools.push_back(std::move(spool));
    }
    // A spool the relay limits refuse (a long or undecodable name, NaN) is
    // left out; the others are published.
    json::object shaped;
    shaped["available"] = true;
    shaped["spools"] = relay::relayable_spools(spools);
    return shaped;
}

// --- Requested objects ---------------------------------------------------------------

json::object requested_objects(const json::object* relay_subscription, const ObjectSet& available) {
    json::object requested;
    if (relay_subscription == nullptr) {
        for (const auto& name : subscription_objects(available)) {
            requested.emplace(name, nullptr);
        }
        return requested;
    }
    json::object safety;
    safety["profile"] = "monitor";
    safety["objects"] = relay::SAFETY_OBJECTS;
    json::value relay_entry = *relay_subscription;
    // The merge skips a subscription that the relay layer refuses.
    bool relay_merged = relay::valid_subscription(relay_entry);
    json::object merged;
    try {
        merged = relay::merge_subscriptions({relay_entry, json::value(safety)});
    } catch (const ValueError&) {
        // A subscription valid on its own can pass the limits once the base
        // and safety objects join it; keep streaming what safety needs.
        merged = relay::merge_subscriptions({json::value(safety)});
        relay_merged = false;
    }
    const json::object& merged_objects = merged.at("objects").get_object();

    // Base objects first, then the objects of the relay subscription (when
    // it took part in the merge) in their order, then the remaining safety
    // objects.
    json::object demand;
    auto take = [&](std::string_view name) {
        if (demand.contains(name)) {
            return;
        }
        if (const json::value* fields = merged_objects.if_contains(name)) {
            demand.emplace(name, *fields);
        }
    };
    for (const auto& member : relay::BASE_OBJECTS) {
        take(member.key());
    }
    if (relay_merged) {
        for (const auto& member : relay_subscription->at("objects").get_object()) {
            take(member.key());
        }
    }
    for (const auto& member : relay::SAFETY_OBJECTS) {
        take(member.key());
    }
    for (const auto& member : merged_objects) {
        take(member.key());
    }

    for (const auto& name : available) {
        if (!is_extruder_object(name)) {
            continue;
        }
        if (!demand.contains(name)) {
            demand.emplace(name, json::array());
        }
        std::set<std::string> fields;
        for (const auto& field : demand.at(name).get_array()) {
            if (auto field_name = json::text(field)) {
                fields.emplace(*field_name);
            }
        }
        fields.emplace("can_extrude");
        json::array list;
        for (const auto& field : fields) {
            list.emplace_back(field);
        }
        demand[name] = std::move(list);
    }

    for (const auto& member : demand) {
        if (available.contains(std::string(member.key()))) {
            requested.emplace(member.key(), member.value());
        }
    }
    return requested;
}

}  // namespace quorvel::moonraker
