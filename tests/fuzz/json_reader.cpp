// Parses the input; when it parses, every writer's text must read back to an
// equal value (NaN standing for itself), and the file form must be a fixed
// point: writing what it reads back gives the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace json = quorvel::json;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool is_nan(const json::value& v) { return v.is_double() && std::isnan(v.get_double()); }

// json::equal, except that NaN matches NaN.
bool same(const json::value& a, const json::value& b) {
    if (is_nan(a) || is_nan(b)) return is_nan(a) && is_nan(b);
    if (a.is_array() && b.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i])) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        if (x.size() != y.size()) return false;
        for (const auto& kv : x) {
            const json::value* other = y.if_contains(kv.key());
            if (other == nullptr || !same(kv.value(), *other)) return false;
        }
        return true;
    }
    return json::equal(a, b);
}

void round_trip(const json::value& v, const std::string& text) {
    auto back = json::try_parse(text);
    check(back.has_value());
    check(same(v, *back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = json::try_parse(input);
    if (!parsed) {
        // A refused text must be refused the same way by the throwing reader.
        try {
            json::parse(input);
            std::abort();
        } catch (const quorvel::ValueError&) {
        }
        return 0;
    }
    const json::value& v = *parsed;

    const std::string file = json::write_file(v);
    round_trip(v, file);
    check(json::write_file(json::parse(file)) == file);
    for (char c : file) check(static_cast<unsigned char>(c) < 0x80);

    round_trip(v, json::write_local(v));
    round_trip(v, json::write_sorted_ascii(v));

    // The relay form refuses NaN, infinities and lone surrogates; otherwise it
    // is valid UTF-8, reads back equal and wire_bytes counts it exactly.
    try {
        const std::string relay = json::write_relay(v);
        check(quorvel::text::valid_utf8(relay));
        check(json::wire_bytes(v) == relay.size());
        round_trip(v, relay);
    } catch (const quorvel::ValueError&) {
        bool refused = false;
        try {
            json::wire_bytes(v);
        } catch (const quorvel::ValueError&) {
            refused = true;
        }
        check(refused);
    }
    return 0;
}
