#pragma once
// A model of the relay state for tests and fuzzing: it drives a RelayState
// and follows each operation with the plain rules (a cache copied or merged
// whole, a pending map merged change by change, changes found by value
// equality), and plays the cloud, which rebuilds its view of the printer
// from every snapshot and delta it receives.
//
// Each operation checks that the relay state emitted what the rules say,
// byte for byte: a snapshot carries the relayed part of the cache, a delta the
// pending changes with the values they were recorded with (a later value
// that is equal but written differently, 20.0 after 20, is not sent). The
// cloud checks that sessions, sequence numbers and the connection epoch go
// on as they should, and after every forced flush that its view holds, field
// by field, values equal to those of the relayed part of the cache (equal by
// value: where the cache has taken 20.0 after the cloud was sent 20, the
// cloud keeps 20).
//
// A disagreement throws ModelDisagreement. No test framework is used, so
// that a fuzz target can run it too.
#include "platform/json.hpp"
#include "relay/relay_state.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::relay::test {

class ModelDisagreement : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class RelayModel {
public:
    // `state` must be new: nothing run on it yet.
    explicit RelayModel(RelayState& state);

    bool subscribe(const json::object& subscription);
    // The error message when the relay state refused the update (and the
    // rules refuse it the same way); the caller then marks the state offline,
    // as the observer does. Messages a refused update emitted are lost.
    std::optional<std::string> accept(const json::object& status, bool initial = false, bool authoritative = false);
    void flush(const FlushOptions& options = {});
    void snapshot();
    void begin_connection(std::optional<std::int64_t> epoch = std::nullopt);
    void new_session();
    void update_spools(const json::array& spools);
    void mark_offline();
    void mark_klippy_unavailable(std::string_view klippy, std::string_view message = "");

    // The cache, the pending changes and the due snapshot are as the rules
    // have them. Run after every operation; a caller that reuses the storage
    // of what it passed in may run it again to see that nothing the relay
    // state keeps points into that storage.
    void check_state() const;

    const json::object& cache() const noexcept { return cache_; }
    const json::object& pending() const noexcept { return pending_; }
    const json::object& cloud_view() const noexcept { return view_; }
    // State messages the cloud has received, and those it compared.
    std::size_t messages() const noexcept { return messages_; }
    std::size_t comparisons() const noexcept { return comparisons_; }
    // Values deltas carried written otherwise than the cache had them then.
    std::size_t written_apart() const noexcept { return written_apart_; }

private:
    void start_session();
    // One message of a flush, with the cache as it was when the flush ran.
    void flushed(const json::object& message, const json::object& cache);
    // The cloud's view against the relayed part of the cache.
    void compare_view();
    json::object relayed(const json::object& cache) const;

    RelayState& state_;
    // The rules' side.
    json::object cache_;
    json::object pending_;
    bool snapshot_due_ = true;
    json::object objects_;  // the subscription's objects
    json::value spools_ = json::array();
    // The cloud's side.
    json::object view_;
    std::int64_t epoch_ = 0;
    std::string session_;                // of the last message a flush sent
    std::int64_t sequence_ = 0;          // of the last message a flush sent
    std::set<std::string> sessions_;     // every session a flush sent in
    std::size_t messages_ = 0;
    std::size_t comparisons_ = 0;
    std::size_t written_apart_ = 0;
};

}  // namespace quorvel::relay::test
