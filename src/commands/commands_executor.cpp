#include "commands/commands_executor.hpp"

namespace quorvel::commands {

CommandExecutor::CommandExecutor(std::shared_ptr<MoonrakerCommandClient> moonraker_client,
                                 StateProvider state, RawGcodeProvider raw_gcode, FeatureProvider features)
    : moonraker(std::move(moonraker_client)),
      state_provider(std::move(state)),
      raw_gcode_enabled(std::move(raw_gcode)),
      feature_provider(std::move(features)) {}

}  // namespace quorvel::commands
