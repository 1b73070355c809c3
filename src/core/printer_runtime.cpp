#include "core/printer_runtime.hpp"

#include "protocol/protocol_wire.hpp"

namespace quorvel::core {

json::object default_moonraker_features() {
    json::object features;
    for (const auto& [name, enabled] : DEFAULT_MOONRAKER_FEATURES) features[name] = enabled;
    return features;
}

namespace {
json::object new_spoolman_state() {
    json::object spoolman;
    spoolman["available"] = false;
    spoolman["spools"] = json::array();
    return spoolman;
}
}  // namespace

PrinterRuntime::PrinterRuntime(const RuntimeHost& runtime_host, platform::Clock clock)
    : host(runtime_host),
      state(runtime_host.config().printer_id, clock),
      console(runtime_host.config().printer_id, clock),
      spoolman_state(new_spoolman_state()),
      moonraker_features(default_moonraker_features()) {}

json::object PrinterRuntime::capabilities() const {
    const auto flag = [this](std::string_view name) {
        const json::value* value = moonraker_features.if_contains(name);
        return value != nullptr && value->is_bool() && value->get_bool();
    };
    protocol::CapabilityFlags flags;
    flags.exclude_object = flag("excludeObject");
    flags.print_history = flag("printHistory");
    flags.job_queue = flag("jobQueue");
    flags.toolchanger = flag("toolchanger");
    flags.spoolman = flag("spoolman");
    flags.lighting = flag("lighting");
    return protocol::capabilities(host.remote_gcode_enabled(), flags);
}

}  // namespace quorvel::core
