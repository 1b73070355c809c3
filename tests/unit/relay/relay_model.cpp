/*
 * Runs each operation on a RelayState and, beside it, on plain copies that follow the rules, and
 * throws at the first difference. An operation brings the expected cache, pending changes and due
 * snapshot up to date, hands the messages that came out to flushed, which checks them and applies
 * them to the cloud's view, and ends in check_state. Session and sequence of the last flushed
 * message are kept, since the next one is judged against them. Changes have to go through the
 * model, because a direct call on the state would leave the expected side behind.
 */
#include "relay_model.hpp"

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "relay/relay_protocol.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace quorvel::relay::test {

namespace {

// Comparing text makes 20 and 20.0 differ. What cannot be written turns into a text as well, so a
// report can still be built and two such values agree when their errors do.
std::string text(const json::value& v) {
    try {
        return json::write_relay(v);
    } catch (const std::exception& e) {
        return std::string("unwritable: ") + e.what();
    }
}
std::string text(const json::object& o) { return text(json::value(o)); }

std::string clipped(const std::string& s) { return s.size() > 600 ? s.substr(0, 600) + "..." : s; }

[[noreturn]] void disagree(const std::string& what) { throw ModelDisagreement(what); }

void expect_same(const std::string& what, const std::string& expected, const std::string& actual) {
    if (expected != actual) disagree(what + "\n  expected: " + clipped(expected) + "\n  actual:   " + clipped(actual));
}

// A missing member and one that is not an object both read as empty, so callers need no check. The
// static object keeps the returned reference valid in those cases; otherwise it points into
// `status`.
const json::object& fields_in(const json::object& status, std::string_view name) {
    static const json::object none;
    const auto* fields = status.if_contains(name);
    return fields && fields->is_object() ? fields->get_object() : none;
}

const json::value* field_in(const json::object& status, std::string_view object, std::string_view field) {
    return fields_in(status, object).if_contains(field);
}

}  // namespace

RelayModel::RelayModel(RelayState& state)
    : state_(state),
      objects_(merge_subscriptions(std::span<const json::value>{}).at("objects").as_object()),
      epoch_(state.connection_epoch()) {}

// Pending changes can be dropped because the snapshot now due carries the whole relayed cache.
void RelayModel::start_session() {
    pending_ = json::object();
    snapshot_due_ = true;
}

json::object RelayModel::relayed(const json::object& cache) const { return filter_status(cache, objects_); }

void RelayModel::check_state() const {
    expect_same("the cache", text(cache_), text(state_.status()));
    expect_same("the pending changes", text(pending_), text(state_.pending()));
    if (state_.snapshot_pending() != snapshot_due_)
        disagree(std::string("a snapshot is ") + (snapshot_due_ ? "" : "not ") + "due by the rules");
}

// Checks one message against the expected session, then makes it the new baseline. The cache is a
// parameter because accept can flush before it takes an update, when the previous contents still
// count.
void RelayModel::flushed(const json::object& message, const json::object& cache) {
    // What the cloud reads: the message's relay text.
    const json::value wire = json::parse(json::write_relay(json::value(message)));
    if (!validate_relay_envelope(wire)) disagree("an invalid state message: " + clipped(text(wire)));
    const std::string_view type = json::sv(wire.at("type").as_string());
    const auto& status = wire.at("data").at("status").as_object();
    const std::string session(json::sv(wire.at("stateSessionId").as_string()));
    const std::int64_t sequence = wire.at("sequence").to_number<std::int64_t>();
    if (wire.at("connectionEpoch").to_number<std::int64_t>() != epoch_) disagree("a message of another epoch");
    if (json::sv(wire.at("printerId").as_string()) != state_.printer_id()) disagree("a message of another printer");
    ++messages_;

    if (snapshot_due_) {
        expect_same("the message type", "printer.state.snapshot", std::string(type));
        expect_same("the snapshot's status", text(relayed(cache)), text(status));
        if (sequence != 1 || sessions_.contains(session))
            disagree("a snapshot that does not open a session: sequence " + std::to_string(sequence));
        // The empty storage_ptr puts the copy in the default memory resource instead of tying it
        // to that of the parsed message, which ends with this function.
        view_ = json::object(status, json::storage_ptr());
    } else {
        expect_same("the message type", "printer.state.delta", std::string(type));
        expect_same("the delta's status", text(pending_), text(status));
        if (session != session_ || sequence != sequence_ + 1)
            disagree("a delta out of turn: sequence " + std::to_string(sequence) + " after " + std::to_string(sequence_));
        for (const auto& object : status) {
            auto& fields = view_[object.key()];
            // Indexing creates a null member for an object new to the cloud; it has to become an
            // object before fields can be set.
            if (!fields.is_object()) fields = json::object();
            for (const auto& field : object.value().as_object()) {
                fields.as_object()[field.key()] = field.value();
                const auto* cached = field_in(cache, object.key(), field.key());
                // Counted and not refused: a pending 20 may meet a cached 20.0, equal by value but
                // different as text.
                if (cached && text(*cached) != text(field.value())) ++written_apart_;
            }
        }
    }
    sessions_.insert(session);
    session_ = session;
    sequence_ = sequence;
    snapshot_due_ = false;
    pending_ = json::object();
}

void RelayModel::compare_view() {
    ++comparisons_;
    const json::object expected = relayed(cache_);
    auto compare = [&](std::string_view name) {
        const auto& want = fields_in(expected, name);
        const auto& have = fields_in(view_, name);
        // Equal sizes and an equal value for each wanted field mean that the sets match, so a
        // surplus field in the view is noticed too.
        bool same = want.size() == have.size();
        for (const auto& field : want) {
            const auto* value = have.if_contains(field.key());
            same = same && value && json::equal(*value, field.value());
        }
        if (!same)
            disagree("the cloud's view of " + std::string(name) + ": " + clipped(text(have)) + ", the cache's: " +
                     clipped(text(want)));
    };
    // The second loop takes names that only the view has. fields_in reads them as empty on the
    // cache's side, so they pass only if the view holds no fields for them either.
    for (const auto& member : expected) compare(member.key());
    for (const auto& member : view_)
        if (!expected.contains(member.key())) compare(member.key());
}

bool RelayModel::subscribe(const json::object& subscription) {
    const auto& objects = subscription.at("objects").as_object();
    // Only the objects count; a change of profile alone must be reported as no change.
    const bool expected = !json::equal(json::value(objects), json::value(objects_));
    const bool changed = state_.subscribe(subscription);
    if (changed != expected) disagree("subscribe: the objects changed, by the rules: " + std::to_string(expected));
    objects_ = json::object(objects, json::storage_ptr());
    if (changed) start_session();
    check_state();
    return changed;
}

// The state runs first and its messages wait in `out`. The rules then work out the same update
// step by step and take one message at each point where a flush is due, so the order and number of
// messages are checked along with their contents.
std::optional<std::string> RelayModel::accept(const json::object& status, bool initial, bool authoritative) {
    const json::object previous = cache_;
    bool critical = false;
    for (const auto& [object, field] : CRITICAL_FIELDS) {
        const auto* value = fields_in(status, object).if_contains(field);
        if (!value) continue;
        const auto* old = field_in(previous, object, field);
        // A critical field the cache lacks counts as null, so a null arriving for it is no change.
        if (!json::equal(*value, old ? *old : json::value())) {
            critical = true;
            break;
        }
    }

    std::vector<json::object> out;
    std::optional<std::string> refused;
    try {
        out = state_.accept(status, {.initial = initial, .authoritative = authoritative});
    } catch (const Error& e) {
        refused = e.what();
    }

    std::size_t taken = 0;
    auto flush_now = [&](const json::object& cache) {
        if (refused) {
            // Sent by the state, lost with the refused update.
            snapshot_due_ = false;
            pending_ = json::object();
            return;
        }
        if (taken == out.size()) disagree("accept: a message is missing");
        flushed(out[taken++], cache);
    };

    std::optional<std::string> error;
    bool maps = true;
    for (const auto& member : status) maps = maps && member.value().is_object();
    if (!maps) {
        error = "Moonraker status object is not a map";  // a caller's error: nothing changes
    } else {
        // Older pending changes leave before the critical one and are judged against the previous
        // cache. An initial update starts a new session instead.
        if (critical && !initial) flush_now(previous);
        bool removed = false;
        if (authoritative) {
            // Applying a delta to the view sets fields but cannot remove one, so an object or
            // field missing from an authoritative update calls for a new session and its snapshot.
            for (const auto& member : previous) {
                const auto* incoming = status.if_contains(member.key());
                removed = removed || !incoming;
                for (const auto& field : member.value().as_object())
                    removed = removed || (incoming && !incoming->as_object().contains(field.key()));
            }
        }
        if (removed && !initial) start_session();
        if (initial) start_session();
        // What no state message could carry of exclude_object never enters the cache.
        json::object update(status, json::storage_ptr());
        if (auto* exclude = update.if_contains("exclude_object"); exclude && !detail::exclude_objects_fit(exclude->as_object()))
            detail::fit_exclude_objects(exclude->as_object());
        try {
            // The new cache is built apart, so an Error from merge_status leaves the old one in
            // place. An Error in a later step keeps the new one, and check_state expects the same
            // of the state.
            json::object next = initial || authoritative ? std::move(update) : merge_status(previous, update);
            cache_ = std::move(next);
            json::object delta;
            for (const auto& member : filter_status(status, objects_)) {
                json::object changed;
                for (const auto& field : member.value().as_object()) {
                    const auto* old = field_in(previous, member.key(), field.key());
                    // After 20, an incoming 20.0 is equal and leaves the pending 20 as it was
                    // recorded; an initial update counts each relayed field as changed.
                    if (initial || !old || !json::equal(field.value(), *old)) changed.emplace(field.key(), field.value());
                }
                if (!changed.empty()) delta.emplace(member.key(), std::move(changed));
            }
            pending_ = merge_status(pending_, delta);
            // A critical update that is not initial thus yields two messages, the older changes
            // and then this one.
            if (initial || critical || removed) flush_now(cache_);
        } catch (const Error& e) {
            error = e.what();
        }
    }

    if (refused != error)
        disagree("accept: the state " + (refused ? "refused it: " + *refused : std::string("took it")) +
                 ", the rules " + (error ? "refuse it: " + *error : std::string("take it")));
    if (!refused) {
        if (taken != out.size()) disagree("accept: " + std::to_string(out.size() - taken) + " message(s) too many");
        // Without a message the cloud may rightly lag behind by the pending changes, so nothing is
        // compared.
        if (!out.empty()) compare_view();
    }
    check_state();
    return refused;
}

void RelayModel::flush(const FlushOptions& options) {
    auto out = state_.flush(options);
    // A plain flush may send nothing, as the model does not predict when the state holds changes
    // back.
    if (options.force && out.size() != 1) disagree("a forced flush sent no message");
    if (!out.empty()) flushed(out.front(), cache_);
    if (out.size() > 1) disagree("a flush sent more than one message");
    if (options.force) compare_view();
    check_state();
}

// An on-demand snapshot repeats the current session and sequence, so those, the pending changes
// and the due flag stay as they are and only the view is replaced.
void RelayModel::snapshot() {
    const json::object message = state_.snapshot();
    const json::value wire = json::parse(json::write_relay(json::value(message)));
    if (!validate_relay_envelope(wire)) disagree("an invalid snapshot: " + clipped(text(wire)));
    expect_same("the message type", "printer.state.snapshot", std::string(json::sv(wire.at("type").as_string())));
    const auto& status = wire.at("data").at("status").as_object();
    expect_same("the on-demand snapshot's status", text(relayed(cache_)), text(status));
    const std::string session(json::sv(wire.at("stateSessionId").as_string()));
    const std::int64_t sequence = wire.at("sequence").to_number<std::int64_t>();
    // The current sequence: the last one sent in its session, or 0 in a
    // session nothing was sent in yet.
    const bool current = session == session_ ? sequence == sequence_ : sequence == 0 && !sessions_.contains(session);
    if (!current) disagree("an on-demand snapshot out of turn: sequence " + std::to_string(sequence));
    if (wire.at("connectionEpoch").to_number<std::int64_t>() != epoch_) disagree("a snapshot of another epoch");
    ++messages_;
    view_ = json::object(status, json::storage_ptr());
    compare_view();
    check_state();
}

void RelayModel::begin_connection(std::optional<std::int64_t> epoch) {
    const std::int64_t before = epoch_;
    state_.begin_connection(epoch);
    epoch_ = state_.connection_epoch();
    // A given epoch must be taken exactly. Otherwise the epoch must grow, unless it already is the
    // largest 64-bit value.
    if (epoch ? epoch_ != *epoch
              : epoch_ <= before && before != std::numeric_limits<std::int64_t>::max())
        disagree("the connection epoch " + std::to_string(epoch_) + " after " + std::to_string(before));
    start_session();
    check_state();
}

void RelayModel::new_session() {
    state_.new_session();
    start_session();
    check_state();
}

void RelayModel::update_spools(const json::array& spools) {
    state_.update_metadata({.spools = &spools});
    if (!json::equal(json::value(spools), spools_)) {
        spools_ = json::value(spools, json::storage_ptr());
        start_session();
    }
    check_state();
}

void RelayModel::mark_offline() {
    const json::object message = state_.mark_offline();
    cache_ = json::object();
    spools_ = json::array();
    // This has to precede flushed, which would otherwise judge the message as a delta of the old
    // session.
    start_session();
    flushed(message, cache_);
    compare_view();
    check_state();
}

void RelayModel::mark_klippy_unavailable(std::string_view klippy, std::string_view message) {
    const json::object sent = state_.mark_klippy_unavailable(klippy, message);
    spools_ = json::array();
    // Stored as the relay can carry them: text repaired, then cut.
    const std::string repaired = text::repaired(message);
    // The whole cache gives way to webhooks with these two fields. The cut counts code points, so
    // 4096 two-byte characters keep 8192 bytes.
    cache_ = json::object{{"webhooks", json::object{{"state", text::repaired(klippy)},
                                                     {"state_message", text::take_code_points(repaired, 4096)}}}};
    start_session();
    flushed(sent, cache_);
    compare_view();
    check_state();
}

}  // namespace quorvel::relay::test
