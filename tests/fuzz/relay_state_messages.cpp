// The per-message path of the Moonraker stream into the relay state: one
// reader kept from message to message, each message's values in an arena of
// a pool, freed once the message is handled. Each input line is one message:
// its first byte picks what the message does, the rest is its JSON text.
//
// The kept reader must read every text as the one-shot reader does, the same
// value or the same error, also after a text it refused. The messages drive
// a relay state beside the model of tests/unit/relay: subscribe, status
// updates the way the observer passes them (merged, authoritative, initial),
// flushes, offline and Klippy markings, new connections and sessions, and
// on-demand snapshots. Every state message must be the one the rules give,
// and the cloud's view built from them must hold the relayed part of the
// cache. Arenas alternate between the stream's pool, whose block the next
// message reuses, and a pool too small to hold anything, whose values go back
// to the heap at once: the relay state may keep no value of a message (its
// arena must be gone with the message) and nothing that points into one.
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/relay_state.hpp"
#include "relay_model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace quorvel;

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The same value to the bit: kinds, numbers, texts, members in order.
bool identical(const json::value& a, const json::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::int64: return a.get_int64() == b.get_int64();
    case json::kind::uint64: return a.get_uint64() == b.get_uint64();
    case json::kind::double_: {
        const double x = a.get_double();
        const double y = b.get_double();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i])) return false;
        return true;
    }
    case json::kind::object: {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
        return true;
    }
    }
    return false;
}

// One message's arena from a pool, which tells when the last value made in
// it is gone.
class WatchedArena final : public json::bj::memory_resource {
public:
    WatchedArena(json::storage_ptr arena, bool& alive) : arena_(std::move(arena)), alive_(alive) { alive_ = true; }
    ~WatchedArena() override { alive_ = false; }

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override { return arena_->allocate(bytes, align); }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override { arena_->deallocate(p, bytes, align); }
    bool do_is_equal(const json::bj::memory_resource& other) const noexcept override { return this == &other; }

    json::storage_ptr arena_;
    bool& alive_;
};

// Reads `text` with the kept reader into `storage`, and checks it against
// the one-shot reader. Nullopt when both refuse it.
std::optional<json::value> read(json::Reader& reader, std::string_view text, const json::storage_ptr& storage) {
    std::optional<json::value> kept;
    std::string kept_error;
    try {
        kept = reader.parse(text, storage);
    } catch (const ValueError& e) {
        kept_error = e.what();
    }
    std::optional<json::value> once;
    std::string once_error;
    try {
        once = json::parse(text);
    } catch (const ValueError& e) {
        once_error = e.what();
    }
    if (kept.has_value() != once.has_value()) fail("the kept reader and the one-shot reader disagree on whether it parses");
    if (!kept) {
        if (kept_error != once_error) fail("the readers refuse it differently: " + kept_error + " / " + once_error);
        return std::nullopt;
    }
    if (!identical(*kept, *once)) fail("the kept reader read another value");
    if (kept->storage().get() != storage.get()) fail("the value is not in the storage it was read into");
    return kept;
}

// A subscription from the message: the document itself when it is one the
// cloud could send, else the allowed objects of a map with the field names
// they list (an array of names, or the keys of a map).
std::optional<json::object> subscription_of(const json::value& v) {
    if (relay::valid_subscription(v)) return v.get_object();
    const auto* map = v.if_object();
    if (!map) return std::nullopt;
    json::object objects;
    for (const auto& member : *map) {
        if (objects.size() == relay::MAX_OBJECTS) break;
        if (!relay::allowed_object(member.key()) || objects.contains(member.key())) continue;
        json::array fields;
        auto add = [&](std::string_view name) {
            if (fields.size() < relay::MAX_FIELDS && relay::matches_field_key(name) &&
                std::find(fields.begin(), fields.end(), json::value(name)) == fields.end())
                fields.emplace_back(name);
        };
        if (member.key() == "save_variables") {
            add("variables");
        } else if (const auto* names = member.value().if_array()) {
            for (const auto& name : *names)
                if (name.is_string()) add(json::sv(name.get_string()));
        } else if (const auto* keys = member.value().if_object()) {
            for (const auto& key : *keys) add(key.key());
        }
        objects.emplace(member.key(), std::move(fields));
    }
    json::object subscription{{"profile", map->size() % 2 ? "dashboard" : "monitor"}, {"objects", std::move(objects)}};
    if (!relay::valid_subscription(subscription)) fail("a subscription the cloud could not send");
    return subscription;
}

void handle(char op, const json::value& v, relay::test::RelayModel& model) {
    switch (op) {
    case 'S':
        if (auto subscription = subscription_of(v)) model.subscribe(*subscription);
        return;
    case 'M':
    case 'A':
    case 'I': {
        const auto* status = v.if_object();
        if (!status) return;
        // As the observer passes it on: cut to what the relay state may hold,
        // a value the relay cannot carry repaired or left out, never the
        // whole. The relay state then takes it: refusing it would mark a
        // printer offline for one bad value.
        json::object cut;
        relay::RefusedValues refused;
        const json::object& safe = relay::admit_status(*status, cut, refused);
        try {
            relay::filter_status(safe);
        } catch (const ValueError& e) {
            fail(std::string("an admitted status breaks the relay limits: ") + e.what());
        }
        if (auto error = model.accept(safe, op == 'I', op == 'A')) fail("the relay state refused an admitted status: " + *error);
        return;
    }
    case 'f': model.flush(); return;
    case 'F': model.flush({.force = true}); return;
    case 'C': model.flush({.force = true, .critical = true}); return;
    case 'O': model.mark_offline(); return;
    case 'K': {
        // Stored as the relay can carry it, whatever the subscription names
        // now or later: a lone surrogate repaired.
        const auto message = json::text(v);
        model.mark_klippy_unavailable("error", message ? *message : std::string_view());
        return;
    }
    case 'E': {
        std::optional<std::int64_t> epoch;
        if (v.is_int64() && v.get_int64() >= 1) epoch = v.get_int64();
        model.begin_connection(epoch);
        return;
    }
    case 'P': model.snapshot(); return;
    case 'N': model.new_session(); return;
    default: return;
    }
}

constexpr std::string_view OPS = "SMAIfFCOKEPN";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    json::Reader reader;
    json::ArenaPool pool;         // as the stream has it
    json::ArenaPool heap(64, 64);  // a block too small for anything
    platform::ManualClock clock;
    relay::RelayState state("printer-1", clock.clock());
    relay::test::RelayModel model(state);
    try {
        std::size_t index = 0;
        for (std::size_t start = 0; start <= input.size(); ++index) {
            std::size_t end = input.find('\n', start);
            if (end == std::string_view::npos) end = input.size();
            const std::string_view line = input.substr(start, end - start);
            start = end + 1;
            if (line.empty()) continue;
            const unsigned char first = static_cast<unsigned char>(line[0]);
            const char op = OPS.find(static_cast<char>(first)) != std::string_view::npos ? static_cast<char>(first)
                                                                                          : OPS[first % OPS.size()];
            clock.advance_ms(250);
            bool alive = false;
            {
                auto arena = json::bj::make_shared_resource<WatchedArena>((index % 2 ? heap : pool).next(), alive);
                std::optional<json::value> value = read(reader, line.substr(1), arena);
                // The previous message's block now holds this one's values.
                model.check_state();
                handle(op, value ? *value : json::value(), model);
            }
            if (alive) fail("the relay state keeps a value of a message it was given");
        }
        model.mark_offline();
    } catch (const relay::test::ModelDisagreement& e) {
        fail(std::string("the relay state and the model disagree: ") + e.what());
    }
    return 0;
}
