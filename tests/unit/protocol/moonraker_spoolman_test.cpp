/*
 * Checks the conversion of Moonraker position arrays, the validation of positions inside a status
 * object, and the request sent to the Spoolman proxy. The first two report bad input by throwing
 * ValueError, which error_of turns into text so that tables can compare it. Validation accepts the
 * same longer arrays as conversion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "protocol/protocol.hpp"

namespace quorvel::protocol {
namespace {

// Catches ValueError alone, so another exception type escapes and fails the test. The return after
// the try block is reached when the call did not throw.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "";
}

// A missing fourth number gives e the value 0.0. Numbers after the fourth are left out of the
// result but still checked, so a null or NaN in fifth place refuses the whole array.
TEST(PositionObject, ConvertsThreeOrMoreFiniteNumbers) {
    EXPECT_EQ(json::write_relay(position_object(json::parse("[1, 2.5, 3]"))),
              R"({"x":1.0,"y":2.5,"z":3.0,"e":0.0})");
    EXPECT_EQ(json::write_relay(position_object(json::parse("[1, 2, 3, -4.5]"))),
              R"({"x":1.0,"y":2.0,"z":3.0,"e":-4.5})");
    // Klipper appends a position for each extra G-code axis (a manual stepper
    // registered with GCODE_AXIS): the first four are still X, Y, Z and E.
    EXPECT_EQ(json::write_relay(position_object(json::parse("[1, 2, 3, 4, 5]"))),
              R"({"x":1.0,"y":2.0,"z":3.0,"e":4.0})");
    EXPECT_EQ(json::write_relay(position_object(json::parse("[0, 0, 0, 0, 90.5, -3, 12]"))),
              R"({"x":0.0,"y":0.0,"z":0.0,"e":0.0})");
    // This is 10 to the power 399, beyond the largest double of about 1.8e308, so it cannot become
    // a finite number.
    const std::string huge = "1" + std::string(399, '0');
    for (const std::string& bad : std::vector<std::string>{"[1,2]", "[]", "[1,true,3]", R"([1,"2",3])", "null",
                                  R"({"x":1})", "3", "[1,2,NaN,4]", "[Infinity,2,3]", "[1,2,[3]]",
                                  "[1,2," + huge + "]", "[1,2,3,4,null]", "[1,2,3,4,NaN]",
                                  "[1,2,3,4,5,false]", "[1,2,3,4," + huge + "]"}) {
        EXPECT_EQ(error_of([&] { position_object(json::parse(bad)); }), "invalid Moonraker position")
            << bad;
    }
}

// Absent objects and absent position fields are accepted, but a field that is present must be well
// formed: null is not treated as absent.
TEST(ValidatePositionFields, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({})", ""},
        {R"({"print_stats":{"state":"printing"}})", ""},
        {R"({"toolhead":{}})", ""},
        {R"({"gcode_move":{"gcode_position":[1,2.5,3]}})", ""},
        // The shape of a printer with an extra axis, as Klipper reports it.
        {R"({"toolhead":{"position":[0,0,0,0,0],"extra_axes":{"extruder":3,"manual_stepper aux_axis":4}},
             "gcode_move":{"gcode_position":[0,0,0,0,0],"axis_map":{"X":0,"Y":1,"Z":2,"E":3,"A":4}},
             "motion_report":{"live_position":[0,0,0,0,0]}})",
         ""},
        {R"({"toolhead":{"position":[0,0,0,0,0]},"motion_report":{"live_position":[0,0,0,0,"A"]}})",
         "invalid Moonraker position"},
        {R"([])", "invalid Moonraker status"},
        {R"(null)", "invalid Moonraker status"},
        {R"({"toolhead":null})", "invalid Moonraker motion object"},
        {R"({"toolhead":{"position":[1,2]}})", "invalid Moonraker position"},
        {R"({"gcode_move":{"gcode_position":[1,2,3]},"motion_report":{"live_position":[true,1,2]}})",
         "invalid Moonraker position"},
        // The first failure wins: motion_report is never looked at.
        {R"({"motion_report":{"live_position":null},"toolhead":[]})", "invalid Moonraker motion object"},
        {R"({"gcode_move":{"gcode_position":null}})", "invalid Moonraker position"},
    };
    for (const auto& [status, expected] : cases) {
        // The init-capture gives the lambda an ordinary reference, since before C++20 a structured
        // binding could not be captured directly.
        EXPECT_EQ(error_of([&status = status] { validate_position_fields(json::parse(status)); }), expected) << status;
    }
}

// Changing the first request must not alter the next one, so the function cannot hand out shared
// state.
TEST(SpoolmanProxyRequest, FreshCopiesInOrder) {
    json::object first = spoolman_proxy_request();
    EXPECT_EQ(json::write_relay(first), R"({"request_method":"GET","path":"/v1/spool","use_v2_response":true})");
    first["path"] = "/changed";
    EXPECT_EQ(spoolman_proxy_request().at("path"), json::value("/v1/spool"));
}

}  // namespace
}  // namespace quorvel::protocol
