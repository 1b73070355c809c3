#include "test_support.hpp"

namespace quorvel::relay::test {

json::value J(std::string_view text) { return json::parse(text); }
json::object O(std::string_view text) { return json::parse(text).as_object(); }

json::value nested_arrays(int count, json::value inner) {
    for (int i = 0; i < count; ++i) {
        json::array a;
        a.push_back(std::move(inner));
        inner = std::move(a);
    }
    return inner;
}

std::string sensor_name(int i) { return "temperature_sensor s" + std::to_string(i); }

}  // namespace quorvel::relay::test
