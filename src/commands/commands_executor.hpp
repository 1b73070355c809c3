#pragma once
// The executor of remote commands: de-duplication, lanes, expiry, results.
//
// NOT DONE: this is the skeleton the application core needs (construction
// with the Moonraker client and the three providers, the result cache, the
// lanes and the in-flight map). Running commands is still to be written here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "moonraker/moonraker.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace quorvel::commands {

// The Moonraker operations commands need; met by the agent's Moonraker client.
using MoonrakerCommandClient = moonraker::MoonrakerClient;

// (safety projection, wall-clock milliseconds it was observed at).
using StateObservation = std::pair<json::object, std::int64_t>;
using StateProvider = std::function<StateObservation()>;
using RawGcodeProvider = std::function<bool()>;
// The feature map the runtime holds at the call, not a copy.
using FeatureProvider = std::function<const json::object&()>;

class CommandExecutor {
public:
    CommandExecutor(std::shared_ptr<MoonrakerCommandClient> moonraker, StateProvider state_provider,
                    RawGcodeProvider raw_gcode_enabled, FeatureProvider feature_provider);
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // Runs one command request at most once and returns its result record
    // (`requestId`, `state`, `message`). `before_execute` is called inside
    // the lane right before the policy check; it refuses by throwing.
    // Throws ValueError "Invalid requestId" for an unacceptable request id.
    platform::awaitable<json::object> execute(json::object request, std::function<void()> before_execute = {});

    std::shared_ptr<MoonrakerCommandClient> moonraker;
    StateProvider state_provider;
    RawGcodeProvider raw_gcode_enabled;
    FeatureProvider feature_provider;
    // Request id -> command result, oldest first.
    json::object results;

private:
    platform::AsyncMutex normal_lock_;
    platform::AsyncMutex emergency_lock_;
    platform::AsyncMutex dedupe_lock_;
    std::map<std::string, platform::SharedFuture<json::object>> in_flight_;
};

}  // namespace quorvel::commands
