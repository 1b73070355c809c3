#include "commands/commands_executor.hpp"

#include "platform/errors.hpp"

namespace quorvel::commands {

CommandExecutor::CommandExecutor(std::shared_ptr<MoonrakerCommandClient> moonraker_client,
                                 StateProvider state, RawGcodeProvider raw_gcode, FeatureProvider features)
    : moonraker(std::move(moonraker_client)),
      state_provider(std::move(state)),
      raw_gcode_enabled(std::move(raw_gcode)),
      feature_provider(std::move(features)) {}

platform::awaitable<json::object> CommandExecutor::execute(json::object request, std::function<void()>) {
    const auto* id = request.if_contains("requestId");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) throw ValueError("Invalid requestId");
    // Nothing is run yet: every command is refused as failed.
    co_return json::object{{"requestId", *id}, {"state", "failed"}, {"message", "Remote commands are not available"}};
}

}  // namespace quorvel::commands
