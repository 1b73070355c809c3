/*
 * Builds the JSON inputs of the relay tests, from parsed literals to a status of an exact
 * serialized size.
 */
#include "test_support.hpp"

#include "relay/relay_protocol.hpp"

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

json::object status_of_size(std::size_t bytes) {
    auto fields = [](std::size_t last) {
        json::object f;
        for (const char* k : {"a", "b", "c", "d"})
            f.emplace(k, json::value(repeat("\x01", (MAX_MESSAGE_BYTES - 100) / 6)));
        f.emplace("e", json::value(repeat("x", last)));
        return json::object{{"fan", std::move(f)}};
    };
    const std::size_t probe = 1000;
    // Each further x adds one byte, so one measurement gives the length: if the probe of 1000
    // comes out 10 bytes short, 1010 is used.
    return fields(probe + bytes - json::wire_bytes(json::value(fields(probe))));
}

json::object reversed(const json::object& members) {
    json::object out(members.size());
    for (auto it = members.end(); it != members.begin();) {
        --it;
        out.emplace(it->key(), it->value());
    }
    return out;
}

std::string sensor_name(int i) { return "temperature_sensor s" + std::to_string(i); }

}  // namespace quorvel::relay::test
