#include "moonraker/moonraker_events.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::moonraker {
namespace {

TEST(FiniteEventTime, AcceptsOnlyFiniteNumbers) {
    struct Case {
        const char* json;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"true", std::nullopt},  {"false", std::nullopt}, {"0", 0.0},
        {"12", 12.0},            {"12.5", 12.5},          {"-3.5", -3.5},
        {"\"12\"", std::nullopt}, {"null", std::nullopt},  {"NaN", std::nullopt},
        {"Infinity", std::nullopt}, {"-Infinity", std::nullopt}, {"[1]", std::nullopt},
        {"18446744073709551615", 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        json::value value = json::parse(c.json);
        EXPECT_EQ(detail::finite_event_time(&value), c.expected) << c.json;
    }
    EXPECT_EQ(detail::finite_event_time(nullptr), std::nullopt);
}

TEST(KlippyFaultEvent, ReadsWebhooksState) {
    struct Case {
        const char* json;
        std::optional<MoonrakerKlippyStateEvent> expected;
    };
    const Case cases[] = {
        {R"({"webhooks": {"state": "shutdown", "state_message": "MCU lost"}})",
         MoonrakerKlippyStateEvent{"shutdown", "MCU lost"}},
        {R"({"webhooks": {"state": "startup"}})", MoonrakerKlippyStateEvent{"startup", ""}},
        {R"({"webhooks": {"state": "error", "state_message": 42}})", MoonrakerKlippyStateEvent{"error", ""}},
        {R"({"webhooks": {"state": "disconnected", "state_message": null}})",
         MoonrakerKlippyStateEvent{"disconnected", ""}},
        {R"({"webhooks": {"state": "ready", "state_message": "Printer is ready"}})", std::nullopt},
        {R"({"webhooks": {"state": "Shutdown"}})", std::nullopt},
        {R"({"webhooks": {"state": 3}})", std::nullopt},
        {R"({"webhooks": {}})", std::nullopt},
        {R"({"webhooks": "shutdown"})", std::nullopt},
        {R"({"print_stats": {"state": "error"}})", std::nullopt},
        {R"([{"webhooks": {"state": "shutdown"}}])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::klippy_fault_event(json::parse(c.json)), c.expected) << c.json;
    }
}

TEST(MoonrakerEvents, CompareByKindAndFields) {
    EXPECT_EQ(MoonrakerEvent(MoonrakerDisconnectedEvent{}), MoonrakerEvent(MoonrakerDisconnectedEvent{}));
    EXPECT_NE(MoonrakerEvent(MoonrakerKlippyStateEvent{"shutdown", "a"}),
              MoonrakerEvent(MoonrakerKlippyStateEvent{"shutdown", "b"}));
    EXPECT_NE(MoonrakerEvent(MoonrakerSpoolEvent{}), MoonrakerEvent(MoonrakerDisconnectedEvent{}));
    MoonrakerStatusEvent status{.status = json::parse(R"({"webhooks": {"state": "ready"}})").as_object(), .initial = true};
    EXPECT_FALSE(status.gcode_help);
    EXPECT_FALSE(status.authoritative);
    MoonrakerStatusEvent other = status;
    other.gcode_help = std::make_shared<const GcodeHelp>();
    EXPECT_NE(status, other);
    // Shared parts compare by their contents.
    status.gcode_help = std::make_shared<const GcodeHelp>();
    status.settings = std::make_shared<const json::value>(json::parse(R"({"extruder": {"max_temp": 300}})"));
    other.settings = std::make_shared<const json::value>(json::parse(R"({"extruder": {"max_temp": 300}})"));
    EXPECT_EQ(status, other);
    other.settings = std::make_shared<const json::value>(json::parse(R"({"extruder": {"max_temp": 290}})"));
    EXPECT_NE(status, other);
}

}  // namespace
}  // namespace quorvel::moonraker
