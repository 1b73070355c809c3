// What each authoritative status event costs to carry the printer's
// configuration settings, object names and G-code help: sharing the
// connection's copies (as the event stream does) against a deep copy per
// event (the baseline, measured in the same run). The settings have a real
// printer's size, about 400 KB.
#include "moonraker/moonraker_events.hpp"
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace quorvel;

// Sections as Klipper reports them in configfile.settings: macros with
// their templates, steppers, heaters, fans and sensors.
json::object large_settings() {
    json::object settings;
    for (int i = 0; i < 120; ++i) {
        json::object section;
        section["gcode"] = "{% set speed = params.SPEED|default(100)|int %}\nG1 X" + std::to_string(i) +
                           " F{speed * 60}\n" + std::string(2800, ';');
        section["description"] = "Macro number " + std::to_string(i);
        settings["gcode_macro MACRO_" + std::to_string(i)] = std::move(section);
    }
    for (int i = 0; i < 60; ++i) {
        json::object section;
        for (int k = 0; k < 40; ++k) section["option_" + std::to_string(k)] = 0.5 * k + i;
        section["sensor_type"] = "Generic 3950";
        settings["temperature_sensor sensor_" + std::to_string(i)] = std::move(section);
    }
    return settings;
}

struct Connection {
    std::shared_ptr<const json::value> settings;
    std::shared_ptr<const moonraker::ObjectSet> objects;
    std::shared_ptr<const moonraker::GcodeHelp> gcode_help;
};

const Connection& connection() {
    static const Connection c = [] {
        Connection made;
        made.settings = std::make_shared<const json::value>(large_settings());
        moonraker::ObjectSet objects;
        moonraker::GcodeHelp help;
        for (const auto& member : made.settings->as_object()) {
            objects.emplace(member.key());
            help.emplace("COMMAND_" + std::to_string(help.size()), "Runs " + std::string(member.key()));
        }
        made.objects = std::make_shared<const moonraker::ObjectSet>(std::move(objects));
        made.gcode_help = std::make_shared<const moonraker::GcodeHelp>(std::move(help));
        std::fprintf(stderr, "settings: %zu bytes, %zu objects, %zu help texts\n",
                     json::write_relay(*made.settings).size(), made.objects->size(), made.gcode_help->size());
        return made;
    }();
    return c;
}

moonraker::MoonrakerStatusEvent status_event() {
    moonraker::MoonrakerStatusEvent event;
    event.status = json::parse(R"({"webhooks": {"state": "ready"}, "extruder": {"temperature": 205.1}})").as_object();
    event.authoritative = true;
    event.event_time = 1234.5;
    return event;
}

void shared(benchmark::State& bench) {
    const Connection& c = connection();
    for (auto _ : bench) {
        moonraker::MoonrakerStatusEvent event = status_event();
        event.settings = c.settings;
        event.objects = c.objects;
        event.gcode_help = c.gcode_help;
        benchmark::DoNotOptimize(event);
    }
}

void copied(benchmark::State& bench) {
    const Connection& c = connection();
    for (auto _ : bench) {
        moonraker::MoonrakerStatusEvent event = status_event();
        event.settings = std::make_shared<const json::value>(*c.settings);
        event.objects = std::make_shared<const moonraker::ObjectSet>(*c.objects);
        event.gcode_help = std::make_shared<const moonraker::GcodeHelp>(*c.gcode_help);
        benchmark::DoNotOptimize(event);
    }
}

}  // namespace

BENCHMARK(shared)->Name("status_event/shared_settings");
BENCHMARK(copied)->Name("status_event/copied_settings");
BENCHMARK_MAIN();
