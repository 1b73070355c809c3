// Cost of one Moonraker status update through the relay pipeline: parsing the
// notify_status_update frame, RelayState::accept and the periodic flush
// (and, as the observer runs it, with the position check and the cut to
// allowed objects first), against a baseline measured in the same run:
// parsing the same frame and writing the resulting relay message's JSON once.
// The pipeline also reports the heap the relay state holds between updates.
// Apart from these, a forced flush of a delta of every field of 256 objects
// of 128 fields, with and without values held apart.
//
// Two printers: a dashboard printer (two extruders, a bed, six fans, a dozen
// temperature sensors, motion report and print stats changing at 4 Hz, about
// 2 KB per update) and a printer with a full subscription of 256 objects.
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "protocol/protocol_moonraker.hpp"
#include "relay/relay_protocol.hpp"
#include "relay/relay_state.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quorvel;

struct PrinterObject {
    std::string name;
    std::vector<std::string> fields;  // every field it reports
};

struct Scenario {
    std::vector<PrinterObject> objects;
    json::object initial;              // first complete status
    json::object subscription;         // the cloud's subscription
    std::vector<std::string> frames;   // notify_status_update frames, as received
    std::vector<json::value> baseline_messages;  // the delta each frame leads to
};

class Values {
public:
    explicit Values(unsigned seed) : rng_(seed) {}
    double temperature(double around) { return round2(around + dist_(rng_)); }
    double precise(double around, double spread) { return around + spread * dist_(rng_); }
    double fraction() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
    static double round2(double v) { return static_cast<double>(static_cast<long long>(v * 100.0)) / 100.0; }

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<double> dist_{-1.0, 1.0};
};

json::array position(Values& v) {
    return json::array{v.precise(110.0, 80.0), v.precise(100.0, 80.0), v.precise(0.4, 0.2), v.precise(3.0, 3.0)};
}

// The fields that change at every report, as Klipper reports them.
json::object changing_fields(const std::string& name, Values& v, int tick) {
    json::object f;
    if (name == "motion_report") {
        f.emplace("live_position", position(v));
        f.emplace("live_velocity", v.precise(80.0, 40.0));
        f.emplace("live_extruder_velocity", v.precise(2.0, 2.0));
    } else if (name == "toolhead") {
        f.emplace("position", position(v));
        f.emplace("print_time", 1234.5 + tick * 0.25 + v.fraction());
        f.emplace("estimated_print_time", 1234.0 + tick * 0.25 + v.fraction());
    } else if (name == "gcode_move") {
        f.emplace("gcode_position", position(v));
        f.emplace("speed", v.precise(3000.0, 1500.0));
    } else if (name == "print_stats") {
        f.emplace("print_duration", 600.0 + tick * 0.25 + v.fraction());
        f.emplace("total_duration", 620.0 + tick * 0.25 + v.fraction());
        f.emplace("filament_used", 900.0 + tick * 0.7 + v.fraction());
    } else if (name == "virtual_sdcard") {
        f.emplace("progress", v.fraction());
        f.emplace("file_position", static_cast<std::int64_t>(100000 + tick * 37));
    } else if (name == "display_status") {
        f.emplace("progress", Values::round2(v.fraction()));
    } else if (name.starts_with("extruder") || name == "heater_bed" || name.starts_with("heater_generic ")) {
        f.emplace("temperature", v.temperature(name == "heater_bed" ? 60.0 : 215.0));
        f.emplace("power", v.fraction());
    } else if (name == "fan" || name.starts_with("fan_generic ") || name.starts_with("heater_fan ") ||
               name.starts_with("controller_fan ")) {
        f.emplace("speed", Values::round2(v.fraction()));
        f.emplace("rpm", v.precise(4000.0, 500.0));
    } else if (name.starts_with("temperature_fan ")) {
        f.emplace("speed", Values::round2(v.fraction()));
        f.emplace("temperature", v.temperature(45.0));
    } else if (name.starts_with("temperature_sensor ")) {
        f.emplace("temperature", v.temperature(40.0));
    } else if (name.starts_with("tmc2209 ")) {
        f.emplace("temperature", nullptr);
        f.emplace("run_current", v.precise(0.8, 0.1));
    } else if (name.starts_with("output_pin ") || name.starts_with("led ")) {
        f.emplace("value", Values::round2(v.fraction()));
    }
    return f;
}

// Complete state of one object: every field, with plausible values.
json::object full_state(const PrinterObject& object, Values& v) {
    json::object f = changing_fields(object.name, v, 0);
    for (const auto& field : object.fields)
        if (!f.contains(field)) f.emplace(field, 0);
    if (object.name == "webhooks") {
        f["state"] = "ready";
        f["state_message"] = "Printer is ready";
    } else if (object.name == "print_stats") {
        f["state"] = "printing";
        f["filename"] = "benchy_0.2mm_PLA_MK4_1h2m.gcode";
        f["message"] = "";
        f["info"] = json::object{{"total_layer", 240}, {"current_layer", 12}};
    } else if (object.name == "virtual_sdcard") {
        f["is_active"] = true;
    } else if (object.name == "toolhead") {
        f["extruder"] = "extruder";
        f["homed_axes"] = "xyz";
    } else if (object.name.starts_with("extruder")) {
        f["can_extrude"] = true;
        f["target"] = 215.0;
    }
    return f;
}

std::vector<PrinterObject> dashboard_objects() {
    std::vector<PrinterObject> o = {
        {"webhooks", {"state", "state_message"}},
        {"print_stats", {"state", "filename", "print_duration", "total_duration", "filament_used", "message", "info"}},
        {"virtual_sdcard", {"is_active", "progress", "file_position"}},
        {"display_status", {"progress", "message"}},
        {"toolhead", {"position", "extruder", "homed_axes", "print_time", "estimated_print_time", "max_velocity"}},
        {"gcode_move", {"gcode_position", "speed", "speed_factor", "extrude_factor"}},
        {"motion_report", {"live_position", "live_velocity", "live_extruder_velocity"}},
        {"extruder", {"temperature", "target", "power", "can_extrude", "pressure_advance"}},
        {"extruder1", {"temperature", "target", "power", "can_extrude", "pressure_advance"}},
        {"heater_bed", {"temperature", "target", "power"}},
        {"fan", {"speed", "rpm"}},
        {"fan_generic aux", {"speed", "rpm"}},
        {"heater_fan hotend_fan", {"speed", "rpm"}},
        {"heater_fan hotend_fan1", {"speed", "rpm"}},
        {"controller_fan mcu_fan", {"speed", "rpm"}},
        {"temperature_fan exhaust_fan", {"speed", "temperature", "target"}},
    };
    const char* sensors[] = {"chamber", "host_cpu", "mcu_board", "raspberry_pi", "stepper_x", "stepper_y",
                             "stepper_z", "frame_left", "frame_right", "electronics_bay", "psu", "enclosure_top"};
    for (const char* s : sensors)
        o.push_back({std::string("temperature_sensor ") + s, {"temperature", "measured_min_temp", "measured_max_temp"}});
    return o;
}

std::vector<PrinterObject> full_objects() {
    auto o = dashboard_objects();
    int i = 0;
    while (o.size() < relay::MAX_OBJECTS) {
        switch (i % 4) {
        case 0: o.push_back({"temperature_sensor probe_" + std::to_string(i), {"temperature", "measured_min_temp", "measured_max_temp"}}); break;
        case 1: o.push_back({"tmc2209 stepper_" + std::to_string(i), {"temperature", "run_current", "hold_current", "phase_offset"}}); break;
        case 2: o.push_back({"output_pin pin_" + std::to_string(i), {"value"}}); break;
        default: o.push_back({"heater_generic zone_" + std::to_string(i), {"temperature", "target", "power"}}); break;
        }
        ++i;
    }
    return o;
}

std::string frame_text(const json::object& diff, double eventtime) {
    json::object frame;
    frame.emplace("jsonrpc", "2.0");
    frame.emplace("method", "notify_status_update");
    frame.emplace("params", json::array{diff, eventtime});
    return json::write_local(frame);  // Moonraker's own ", " / ": " separators
}

json::value delta_message(const json::object& status) {
    json::object data;
    data.emplace("status", status);
    json::object m;
    m.emplace("v", 4);
    m.emplace("id", "6f1c2a4e-8d0b-4f43-9b5e-2a7c1d9e0f31");
    m.emplace("type", "printer.state.delta");
    m.emplace("printerId", "printer-1");
    m.emplace("connectionEpoch", 1700000000000);
    m.emplace("stateSessionId", "0b3e9f6d-2c71-4a8e-b5d4-7e1f0c2a9b63");
    m.emplace("sequence", 42);
    m.emplace("timestamp", 1700000000250);
    m.emplace("observedAt", 1700000000000);
    m.emplace("replyTo", nullptr);
    m.emplace("data", std::move(data));
    return m;
}

// `rotate`: when non-zero, each update also carries this many of the objects
// that are not on the dashboard printer, in turn.
Scenario make_scenario(std::vector<PrinterObject> objects, std::size_t rotate, unsigned seed) {
    Scenario s;
    s.objects = std::move(objects);
    Values v(seed);
    json::object sub_objects;
    for (const auto& object : s.objects) {
        s.initial.emplace(object.name, full_state(object, v));
        json::array fields;
        for (const auto& f : object.fields) fields.emplace_back(f);
        sub_objects.emplace(object.name, std::move(fields));
    }
    s.subscription.emplace("profile", "dashboard");
    s.subscription.emplace("objects", std::move(sub_objects));
    if (!relay::valid_subscription(json::value(s.subscription))) {
        std::fprintf(stderr, "the scenario's subscription is not one the cloud could send\n");
        std::abort();
    }

    const std::size_t dashboard_count = dashboard_objects().size();
    const int frames = 64;
    std::size_t next_extra = dashboard_count;
    for (int tick = 1; tick <= frames; ++tick) {
        json::object diff;
        for (std::size_t i = 0; i < dashboard_count; ++i) {
            auto f = changing_fields(s.objects[i].name, v, tick);
            if (!f.empty()) diff.emplace(s.objects[i].name, std::move(f));
        }
        for (std::size_t k = 0; k < rotate && s.objects.size() > dashboard_count; ++k) {
            const auto& name = s.objects[next_extra].name;
            diff.emplace(name, changing_fields(name, v, tick));
            if (++next_extra == s.objects.size()) next_extra = dashboard_count;
        }
        s.frames.push_back(frame_text(diff, 2074.0 + tick * 0.25));
        s.baseline_messages.push_back(
            delta_message(relay::filter_status(diff, s.subscription.at("objects").as_object())));
    }
    return s;
}

const Scenario& dashboard_scenario() {
    static const Scenario s = make_scenario(dashboard_objects(), 0, 1);
    return s;
}
const Scenario& full_scenario() {
    static const Scenario s = make_scenario(full_objects(), 64, 2);
    return s;
}

// Heap bytes in use (glibc's count), to tell what the relay state holds.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void pipeline(benchmark::State& bench, const Scenario& s) {
    platform::ManualClock clock;
    auto held = std::make_unique<relay::RelayState>("printer-1", clock.clock());
    relay::RelayState& state = *held;
    state.subscribe(s.subscription);
    if (state.accept(s.initial, {.initial = true}).size() != 1) {
        bench.SkipWithError("the initial status did not give one snapshot");
        return;
    }
    std::size_t i = 0;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string& frame = s.frames[i];
        json::value notification = json::parse(frame);
        const auto& status = notification.as_object().at("params").as_array().at(0).as_object();
        auto sent = state.accept(status);
        auto flushed = state.flush();
        messages += sent.size() + flushed.size();
        benchmark::DoNotOptimize(flushed);
        bytes += frame.size();
        clock.advance_ms(250);  // 4 Hz
        if (++i == s.frames.size()) i = 0;
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    bench.counters["messages_per_update"] =
        benchmark::Counter(static_cast<double>(messages) / static_cast<double>(bench.iterations()));
    // What the relay state holds between updates: its cache, subscription and pending changes.
    const std::size_t with_state = heap_in_use();
    held.reset();
    bench.counters["state_heap_bytes"] = benchmark::Counter(static_cast<double>(with_state - heap_in_use()));
}

// What the observer does with each update on top of the pipeline: the
// position check and the cut to what the relay state may hold before it.
void observer_step(benchmark::State& bench, const Scenario& s) {
    platform::ManualClock clock;
    relay::RelayState state("printer-1", clock.clock());
    state.subscribe(s.subscription);
    json::object initial_cut;
    relay::RefusedValues refused;
    if (state.accept(relay::admit_status(s.initial, initial_cut, refused), {.initial = true}).size() != 1) {
        bench.SkipWithError("the initial status did not give one snapshot");
        return;
    }
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string& frame = s.frames[i];
        json::value notification = json::parse(frame);
        const auto& status = notification.as_object().at("params").as_array().at(0).as_object();
        protocol::validate_position_fields(status);
        json::object cut;
        auto sent = state.accept(relay::admit_status(status, cut, refused));
        auto flushed = state.flush();
        benchmark::DoNotOptimize(sent);
        benchmark::DoNotOptimize(flushed);
        bytes += frame.size();
        clock.advance_ms(250);
        if (++i == s.frames.size()) i = 0;
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void baseline(benchmark::State& bench, const Scenario& s) {
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string& frame = s.frames[i];
        json::value notification = json::parse(frame);
        benchmark::DoNotOptimize(notification);
        std::string out = json::write_relay(s.baseline_messages[i]);
        benchmark::DoNotOptimize(out);
        bytes += frame.size();
        if (++i == s.frames.size()) i = 0;
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A forced flush of a delta of every field of 256 objects of 128 fields,
// each changed and then, when `held`, rewritten equal (21 then 21.0) so that
// the delta carries the value it was recorded with rather than the cache's.
struct FullFlush {
    json::object subscription;
    json::object initial;
    std::vector<json::object> changes;   // two sets of new values, in turn
    std::vector<json::object> rewrites;  // the same values written as reals
};

const FullFlush& full_flush() {
    static const FullFlush f = [] {
        FullFlush f;
        json::object objects;
        json::object initial;
        std::vector<json::object> changes(2), rewrites(2);
        for (std::size_t i = 0; i < relay::MAX_OBJECTS; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "temperature_sensor s%03zu", i);
            json::array fields;
            json::object start, change[2], rewrite[2];
            for (std::size_t k = 0; k < relay::MAX_FIELDS; ++k) {
                char field[16];
                std::snprintf(field, sizeof field, "f%03zu", k);
                fields.emplace_back(field);
                start.emplace(field, 0);
                for (int n = 0; n < 2; ++n) {
                    const auto v = static_cast<std::int64_t>(1000 * (n + 1) + k);
                    change[n].emplace(field, v);
                    rewrite[n].emplace(field, static_cast<double>(v));
                }
            }
            objects.emplace(name, std::move(fields));
            initial.emplace(name, std::move(start));
            for (int n = 0; n < 2; ++n) {
                changes[n].emplace(name, std::move(change[n]));
                rewrites[n].emplace(name, std::move(rewrite[n]));
            }
        }
        f.subscription.emplace("profile", "dashboard");
        f.subscription.emplace("objects", std::move(objects));
        if (!relay::valid_subscription(json::value(f.subscription))) {
            std::fprintf(stderr, "the full flush's subscription is not one the cloud could send\n");
            std::abort();
        }
        f.initial = std::move(initial);
        f.changes = std::move(changes);
        f.rewrites = std::move(rewrites);
        return f;
    }();
    return f;
}

void forced_flush(benchmark::State& bench, bool held) {
    const FullFlush& f = full_flush();
    platform::ManualClock clock;
    relay::RelayState state("printer-1", clock.clock());
    state.subscribe(f.subscription);
    state.accept(f.initial, {.initial = true});
    std::size_t turn = 0;
    std::size_t bytes = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        state.accept(f.changes[turn]);
        if (held) state.accept(f.rewrites[turn]);
        turn ^= 1;
        bench.ResumeTiming();
        auto sent = state.flush({.force = true});
        bench.PauseTiming();
        bytes += sent.size() == 1 ? json::wire_bytes(json::value(sent.front())) : 0;
        sent.clear();  // not timed: the message goes with the caller
        bench.ResumeTiming();
    }
    bench.counters["delta_bytes"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(bench.iterations()));
}

void describe(const char* name, const Scenario& s) {
    std::size_t frame_bytes = 0;
    for (const auto& f : s.frames) frame_bytes += f.size();
    std::fprintf(stderr, "%s: %zu objects, %zu-byte initial status, %zu bytes per update on average\n", name,
                 s.objects.size(), json::write_relay(s.initial).size(), frame_bytes / s.frames.size());
}

}  // namespace

int main(int argc, char** argv) {
    describe("dashboard_printer", dashboard_scenario());
    describe("full_subscription_256", full_scenario());
    std::vector<benchmark::internal::Benchmark*> runs = {
        benchmark::RegisterBenchmark("pipeline/dashboard_printer",
                                     [](benchmark::State& st) { pipeline(st, dashboard_scenario()); }),
        benchmark::RegisterBenchmark("baseline/dashboard_printer",
                                     [](benchmark::State& st) { baseline(st, dashboard_scenario()); }),
        benchmark::RegisterBenchmark("observer/dashboard_printer",
                                     [](benchmark::State& st) { observer_step(st, dashboard_scenario()); }),
        benchmark::RegisterBenchmark("pipeline/full_subscription_256",
                                     [](benchmark::State& st) { pipeline(st, full_scenario()); }),
        benchmark::RegisterBenchmark("observer/full_subscription_256",
                                     [](benchmark::State& st) { observer_step(st, full_scenario()); }),
        benchmark::RegisterBenchmark("baseline/full_subscription_256",
                                     [](benchmark::State& st) { baseline(st, full_scenario()); }),
        benchmark::RegisterBenchmark("forced_flush/256x128_changed",
                                     [](benchmark::State& st) { forced_flush(st, false); })
            ->Unit(benchmark::kMillisecond),
        benchmark::RegisterBenchmark("forced_flush/256x128_held",
                                     [](benchmark::State& st) { forced_flush(st, true); })
            ->Unit(benchmark::kMillisecond),
    };
    // A fixed number of iterations, for instruction counts under callgrind:
    // two runs with different counts give the cost of one update.
    if (const char* iterations = std::getenv("QUORVEL_BENCH_ITERATIONS")) {
        for (auto* run : runs) run->Iterations(std::atoll(iterations));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
