// Cost of the executor's bookkeeping and of compiling a command, against a
// baseline measured in the same run: building one result record, and parsing
// the command's parameters from their JSON text.
//
// The result cache is full (256 results) throughout, so every store also
// evicts the oldest entry: the cost must not grow with the cache.
#include "commands/commands.hpp"
#include "platform/json.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quorvel;

json::object record(const std::string& id) {
    json::object result;
    result["requestId"] = id;
    result["state"] = "succeeded";
    result["message"] = "";
    return result;
}

std::vector<std::string> ids(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("request-" + std::to_string(i));
    return out;
}

void BM_BaselineResultRecord(benchmark::State& state) {
    const auto names = ids(1024);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(record(names[i++ % names.size()]));
}
BENCHMARK(BM_BaselineResultRecord);

void BM_CacheStoreEvicting(benchmark::State& state) {
    const auto names = ids(1024);
    commands::ResultCache cache;
    for (std::size_t i = 0; i < commands::ResultCache::CAPACITY; ++i) cache.store(names[i], record(names[i]));
    std::size_t i = commands::ResultCache::CAPACITY;
    for (auto _ : state) {
        const std::string& id = names[i++ % names.size()];
        benchmark::DoNotOptimize(&cache.store(id, record(id)));
    }
}
BENCHMARK(BM_CacheStoreEvicting);

void BM_CacheLookup(benchmark::State& state) {
    const auto names = ids(commands::ResultCache::CAPACITY * 2);
    commands::ResultCache cache;
    for (std::size_t i = 0; i < commands::ResultCache::CAPACITY; ++i) cache.store(names[i], record(names[i]));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(cache.find(names[i++ % names.size()]));
}
BENCHMARK(BM_CacheLookup);

const char* const MACRO = R"({"name": "PRINT_START", "arguments": {"bed_temp": "60", "extruder_temp": "210",
    "chamber": "40", "filament": "PETG", "note": "it's a test"}})";

void BM_BaselineParseParameters(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(MACRO));
}
BENCHMARK(BM_BaselineParseParameters);

void BM_CompileMacro(benchmark::State& state) {
    const json::object parameters = json::parse(MACRO).as_object();
    for (auto _ : state) benchmark::DoNotOptimize(commands::command_script("macro.execute", parameters));
}
BENCHMARK(BM_CompileMacro);

void BM_AuthorizeHeaterTarget(benchmark::State& state) {
    const json::object parameters = json::parse(R"({"heater": "extruder", "target": 215})").as_object();
    const json::object features = json::parse(R"({"faultRecoveryRestart": true, "macroParameters": true})").as_object();
    commands::PolicyContext context;
    context.state_observation = commands::StateObservation{
        json::parse(R"({"online": true, "connection": {"moonraker": "online", "klippy": "ready"},
            "print": {"state": "printing"}, "motion": {"activeExtruder": "extruder"}, "heaters": {}, "excludeObject": {}})")
            .as_object(),
        1000};
    context.features = &features;
    context.raw_gcode_enabled = false;
    context.now_ms = 2000;
    for (auto _ : state) commands::authorize_command("heater.set_target", parameters, context);
}
BENCHMARK(BM_AuthorizeHeaterTarget);

}  // namespace

BENCHMARK_MAIN();
