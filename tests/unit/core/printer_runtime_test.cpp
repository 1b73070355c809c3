#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"
#include "core/printer_runtime.hpp"

namespace quorvel::core {
namespace {

class Host : public RuntimeHost {
public:
    Host() { config_.printer_id = "prn_01"; }
    const Config& config() const override { return config_; }
    bool remote_gcode_enabled() const override { return raw_gcode; }
    bool raw_gcode = false;

private:
    Config config_;
};

bool feature(const json::object& document, const char* name) {
    return document.at("features").as_object().at(name).as_bool();
}

const char* const PASSED_FLAGS[] = {"excludeObject", "printHistory", "jobQueue", "toolchanger", "spoolman", "lighting"};

TEST(PrinterRuntime, StartsWithItsOwnStateForTheConfiguredPrinter) {
    Host host;
    PrinterRuntime runtime(host);
    EXPECT_EQ(runtime.state.printer_id(), "prn_01");
    EXPECT_EQ(runtime.console.printer_id(), "prn_01");
    EXPECT_EQ(json::write_file(runtime.spoolman_state), R"({"available":false,"spools":[]})");
    EXPECT_EQ(json::write_file(runtime.moonraker_features),
              R"({"faultRecoveryRestart":true,"macroParameters":true,"excludeObject":false,"printHistory":false,)"
              R"("jobQueue":false,"toolchanger":false,"spoolman":false,"lighting":false})");
    EXPECT_FALSE(runtime.spool_refresh_requested.is_set());
    EXPECT_FALSE(runtime.state_publish_lock.locked());
}

TEST(PrinterRuntime, NewRuntimeAnnouncesTheSwitchAndNoPrinterFeatures) {
    Host host;
    host.raw_gcode = true;
    PrinterRuntime runtime(host);
    const auto document = runtime.capabilities();
    EXPECT_TRUE(feature(document, "rawGcode"));
    for (const char* name : PASSED_FLAGS) EXPECT_FALSE(feature(document, name)) << name;
    EXPECT_TRUE(feature(document, "faultRecoveryRestart"));
    EXPECT_TRUE(feature(document, "macroParameters"));
}

TEST(PrinterRuntime, OnlyTheBooleanTrueSetsAFlag) {
    Host host;
    PrinterRuntime runtime(host);
    for (const char* name : PASSED_FLAGS) {
        runtime.moonraker_features[name] = true;
        EXPECT_TRUE(feature(runtime.capabilities(), name)) << name;
        for (const json::value& other : {json::value(1), json::value("true"), json::value(nullptr)}) {
            runtime.moonraker_features[name] = other;
            EXPECT_FALSE(feature(runtime.capabilities(), name)) << name << " " << json::write_file(other);
        }
    }
    runtime.moonraker_features = json::object();
    for (const char* name : PASSED_FLAGS) EXPECT_FALSE(feature(runtime.capabilities(), name)) << name;
}

TEST(PrinterRuntime, RecoveryAndMacroParametersAreAlwaysAnnounced) {
    Host host;
    PrinterRuntime runtime(host);
    runtime.moonraker_features["faultRecoveryRestart"] = false;
    runtime.moonraker_features["macroParameters"] = false;
    const auto document = runtime.capabilities();
    EXPECT_TRUE(feature(document, "faultRecoveryRestart"));
    EXPECT_TRUE(feature(document, "macroParameters"));
}

TEST(PrinterRuntime, ChangesStayWithTheirRuntime) {
    Host host;
    PrinterRuntime first(host);
    first.moonraker_features["spoolman"] = true;
    first.spoolman_state["spools"].as_array().push_back(json::object{{"id", 1}});
    PrinterRuntime second(host);
    EXPECT_FALSE(second.moonraker_features.at("spoolman").as_bool());
    EXPECT_TRUE(second.spoolman_state.at("spools").as_array().empty());
    EXPECT_FALSE(default_moonraker_features().at("spoolman").as_bool());
}

TEST(PrinterRuntime, TheRawGcodeSwitchIsReadAtEachCall) {
    Host host;
    PrinterRuntime runtime(host);
    EXPECT_FALSE(feature(runtime.capabilities(), "rawGcode"));
    host.raw_gcode = true;
    EXPECT_TRUE(feature(runtime.capabilities(), "rawGcode"));
}

}  // namespace
}  // namespace quorvel::core
