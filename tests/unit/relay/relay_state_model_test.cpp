// Seeded random sequences of merges, authoritative and initial updates,
// values written differently (20, 20.0, 2e1, true and 1, members in another
// order), subscription changes and reorders, flushes, sessions and
// connections, run on a relay state and on the model beside it: every message
// must be the one the rules give, and after every forced flush the cloud's
// view, rebuilt from the messages, must hold the relayed part of the cache.
#include "relay_model.hpp"
#include "test_support.hpp"

#include "platform/clock.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/relay_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quorvel::relay {
namespace {

using test::ModelDisagreement;
using test::RelayModel;

class Sequence {
public:
    explicit Sequence(unsigned seed) : rng_(seed), state_("printer-1", clock_.clock()), model_(state_) {}

    const RelayModel& model() const { return model_; }

    // The operation that disagreed is named in the failure.
    void run(int operations) {
        for (int i = 0; i < operations; ++i) {
            clock_.advance_ms(pick(8) == 0 ? pick(12000) : pick(600));
            step_ = i;
            one();
        }
    }
    std::string where() const { return "operation " + std::to_string(step_) + " (" + last_ + ")"; }

private:
    unsigned pick(std::size_t n) { return static_cast<unsigned>(rng_() % n); }

    void one() {
        const unsigned op = pick(100);
        if (op < 40) {
            last_ = "merge";
            accept(merge(), false, false);
        } else if (op < 50) {
            last_ = "authoritative";
            accept(authoritative(), false, true);
        } else if (op < 53) {
            last_ = "initial";
            const bool authoritative_too = pick(2) == 0;
            accept(authoritative(), true, authoritative_too);
        } else if (op < 66) {
            last_ = "flush";
            model_.flush();
        } else if (op < 75) {
            last_ = "forced flush";
            model_.flush({.force = true, .critical = pick(3) == 0});
        } else if (op < 79) {
            last_ = "subscribe";
            model_.subscribe(subscription());
        } else if (op < 83) {
            last_ = "subscribe in another order";
            model_.subscribe(reordered());
        } else if (op < 87) {
            last_ = "snapshot";
            model_.snapshot();
        } else if (op < 89) {
            last_ = "begin connection";
            std::optional<std::int64_t> epoch;
            if (pick(2) == 0) epoch = state_.connection_epoch() + pick(1000) - 500;
            model_.begin_connection(epoch);
        } else if (op < 90) {
            last_ = "new session";
            model_.new_session();
        } else if (op < 92) {
            last_ = "spools";
            json::array spools;
            for (unsigned k = pick(3); k > 0; --k) spools.push_back(json::object{{"id", pick(3) + 1}});
            model_.update_spools(spools);
        } else if (op < 93) {
            last_ = "offline";
            model_.mark_offline();
        } else if (op < 94) {
            last_ = "klippy unavailable";
            model_.mark_klippy_unavailable(pick(2) == 0 ? "error" : "shutdown", "Klippy stopped");
        } else {
            // Refused as a whole (a merge) or for its relayed part (an
            // authoritative update), for a value no message can carry.
            const bool whole = pick(2) == 0;
            last_ = whole ? "refused merge" : "refused authoritative";
            json::object update = whole ? merge() : authoritative();
            for (const auto& member : state_.subscription().at("objects").as_object()) {
                const auto& fields = member.value().as_array();
                if (member.key() == "save_variables" || fields.empty()) continue;
                auto& f = update[member.key()];
                if (!f.is_object()) f = json::object();
                f.as_object()[json::sv(fields[0].as_string())] = std::nan("");
                break;
            }
            accept(update, false, !whole);
        }
    }

    // The observer marks the printer offline when the relay state refuses an update.
    void accept(const json::object& update, bool initial, bool authoritative) {
        if (model_.accept(update, initial, authoritative)) model_.mark_offline();
    }

    static inline const std::vector<std::string> OBJECTS = {
        "webhooks", "print_stats", "virtual_sdcard", "extruder", "heater_bed", "fan",
        "toolhead", "save_variables", "temperature_sensor a", "gcode_macro START",
    };
    static inline const std::vector<std::string> FIELDS = {
        "state", "filename", "is_active", "temperature", "target", "speed", "position", "power",
    };
    // Values in classes of equal ones written differently: 20, 20.0 and 2e1;
    // 21 and 21.0; true, 1 and 1.0; false, 0, 0.0 and -0.0; arrays and maps
    // of such, maps with their members in another order.
    static inline const std::vector<std::string> VALUES = {
        "20", "20.0", "2e1", "21", "21.0", "2.1e1", "true", "1", "1.0", "false", "0", "0.0", "-0.0",
        "null", "[20,true]", "[2e1,1]", "[20.0,1.0]", R"({"a":1,"b":[2]})", R"({"b":[2.0],"a":true})",
        R"("ready")", "0.1", "1e-1", "18446744073709551615",
    };

    json::value value() {
        if (pick(12) == 0) return static_cast<std::uint64_t>(pick(2) == 0 ? 20 : 1);  // 20 and 1 as unsigned
        return json::parse(VALUES[pick(VALUES.size())]);
    }
    json::value number() {
        json::value v = value();
        while (!json::is_number(v)) v = value();
        return v;
    }

    // An equal value written otherwise, now and then the same.
    json::value rewritten(const json::value& v) {
        switch (v.kind()) {
        case json::kind::int64: {
            const std::int64_t n = v.get_int64();
            if (n >= 0 && pick(3) == 0) return static_cast<std::uint64_t>(n);
            return static_cast<double>(n);
        }
        case json::kind::uint64: return static_cast<double>(v.get_uint64());
        case json::kind::double_: {
            const double d = v.get_double();
            if (d == 0.0) return pick(2) == 0 ? json::value(-d) : json::value(std::int64_t{0});
            if (d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
            return d;
        }
        case json::kind::bool_: return pick(2) == 0 ? json::value(v.get_bool() ? 1 : 0) : json::value(v.get_bool() ? 1.0 : 0.0);
        case json::kind::array: {
            json::array a;
            for (const auto& e : v.get_array()) a.push_back(rewritten(e));
            return a;
        }
        case json::kind::object: {
            json::object o;
            const auto& from = v.get_object();
            for (auto it = from.end(); it != from.begin();) {
                --it;
                o.emplace(it->key(), rewritten(it->value()));
            }
            return o;
        }
        default: return v;
        }
    }

    json::value critical(std::string_view object, std::string_view field) {
        if (object == "save_variables") return fields_of(object).at("variables");
        if (object == "print_stats" && field == "state") return pick(2) == 0 ? "standby" : "printing";
        if (object == "print_stats" && field == "filename") return pick(2) == 0 ? "a.gcode" : "";
        if (object == "webhooks" && field == "state") return "ready";
        if (object == "virtual_sdcard" && field == "is_active") return pick(2) == 0;
        return value();
    }

    // A new value, or, for a cached field, mostly an equal one written otherwise.
    json::value next_value(std::string_view object, std::string_view field) {
        const json::value* cached = nullptr;
        if (const auto* fields = model_.cache().if_contains(object); fields && fields->is_object())
            cached = fields->get_object().if_contains(field);
        if (cached && pick(5) < 2) return rewritten(*cached);
        return critical(object, field);
    }

    json::object fields_of(std::string_view object) {
        json::object f;
        if (object == "save_variables") {
            // Saved offsets are numbers: a change to or from a map that is
            // not, or to an offset that is not a number (false, equal to 0),
            // is found against the whole cached map, and the cloud may keep
            // the offsets it had.
            json::object variables;
            for (const char* name : {"t0_offset_x", "t1_offset_z", "filament"})
                if (pick(2) == 0) variables.emplace(name, name[0] == 'f' ? json::value("PLA") : number());
            const json::value* cached = nullptr;
            if (const auto* fields = model_.cache().if_contains(object); fields && fields->is_object())
                cached = fields->get_object().if_contains("variables");
            f.emplace("variables", cached && pick(3) == 0 ? rewritten(*cached) : json::value(std::move(variables)));
            return f;
        }
        for (unsigned k = pick(3) + 1; k > 0; --k) {
            const std::string& field = FIELDS[pick(FIELDS.size())];
            f[field] = next_value(object, field);
        }
        return f;
    }

    json::object merge() {
        json::object update;
        for (unsigned k = pick(3) + 1; k > 0; --k) {
            const std::string& object = OBJECTS[pick(OBJECTS.size())];
            json::object f = fields_of(object);
            if (auto* existing = update.if_contains(object)) {
                for (auto& field : f) existing->as_object()[field.key()] = field.value();
            } else {
                update.emplace(object, std::move(f));
            }
        }
        return update;
    }

    // The cached objects and fields, kept, rewritten or changed; now and
    // then one missing; and a few more.
    json::object authoritative() {
        json::object update;
        for (const auto& member : model_.cache()) {
            json::object f;
            for (const auto& field : member.value().as_object()) {
                if (pick(25) == 0) continue;
                const unsigned how = pick(6);
                f.emplace(field.key(), how < 2   ? field.value()
                                       : how < 5 ? rewritten(field.value())
                                                 : critical(member.key(), field.key()));
            }
            if (pick(40) != 0) update.emplace(member.key(), std::move(f));
        }
        for (const auto& member : merge()) {
            auto& fields = update[member.key()];
            if (!fields.is_object()) fields = json::object();
            for (const auto& field : member.value().as_object()) fields.as_object()[field.key()] = field.value();
        }
        return update;
    }

    json::object subscription() {
        json::object objects;
        for (const auto& name : OBJECTS) {
            if (!allowed_object(name) || pick(3) == 0) continue;
            json::array fields;
            if (name == "save_variables") {
                fields.push_back("variables");
            } else {
                for (const auto& field : FIELDS)
                    if (pick(3) != 0) fields.push_back(json::value(field));
            }
            objects.emplace(name, std::move(fields));
        }
        return json::object{{"profile", pick(2) == 0 ? "dashboard" : "monitor"}, {"objects", std::move(objects)}};
    }

    // The same objects and fields in another key order, perhaps another
    // profile: the session and the pending changes stay.
    json::object reordered() {
        return json::object{{"profile", pick(2) == 0 ? "dashboard" : "monitor"},
                            {"objects", test::reversed(state_.subscription().at("objects").as_object())}};
    }

    std::mt19937 rng_;
    platform::ManualClock clock_;
    RelayState state_;
    RelayModel model_;
    int step_ = 0;
    std::string last_;
};

TEST(RelayStateModel, RandomSequencesSendWhatTheRulesGiveAndKeepTheCloudsViewEqual) {
    std::size_t messages = 0;
    std::size_t comparisons = 0;
    std::size_t written_apart = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        Sequence sequence(seed);
        try {
            sequence.run(1500);
        } catch (const ModelDisagreement& e) {
            FAIL() << "seed " << seed << ", " << sequence.where() << ": " << e.what();
        }
        messages += sequence.model().messages();
        comparisons += sequence.model().comparisons();
        written_apart += sequence.model().written_apart();
    }
    // The sequences reach what they are for: many deltas, and values sent
    // as they were recorded while the cache holds them written otherwise.
    EXPECT_GT(messages, 3000u);
    EXPECT_GT(comparisons, 1000u);
    EXPECT_GT(written_apart, 100u);
}

}  // namespace
}  // namespace quorvel::relay
