// Client state and byte decoding that need no Moonraker.
#include "moonraker/moonraker.hpp"

#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::moonraker {
namespace {

using json::parse;

TEST(ClientState, BaseUrlAndSubscriptionRevisions) {
    // The two trailing slashes are both stripped, so paths that begin with a slash can be appended
    // directly.
    MoonrakerClient client("http://127.0.0.1:7125//", nullptr);
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:7125");
    EXPECT_EQ(client.relay_subscription(), nullptr);
    EXPECT_FALSE(client.subscription_changed.is_set());
    EXPECT_TRUE(client.gcode_help().empty());

    auto subscription = parse(R"({"profile": "dashboard", "objects": {"heater_bed": ["temperature"]}})").as_object();
    client.set_relay_subscription(subscription);
    EXPECT_TRUE(client.subscription_changed.is_set());
    // The event stays set until cleared, so it is reset here to let the next checks tell a new
    // change from the first one.
    client.subscription_changed.clear();

    // The client keeps its own copy; an equal subscription (key order and
    // 1 == 1.0 aside) changes nothing.
    subscription["profile"] = "monitor";
    EXPECT_EQ(client.relay_subscription()->at("profile"), "dashboard");
    client.set_relay_subscription(
        parse(R"({"objects": {"heater_bed": ["temperature"]}, "profile": "dashboard"})").as_object());
    EXPECT_FALSE(client.subscription_changed.is_set());
    client.set_relay_subscription(subscription);
    EXPECT_TRUE(client.subscription_changed.is_set());
    EXPECT_EQ(client.relay_subscription()->at("profile"), "monitor");
}

TEST(ClientState, RequestedObjectsFollowTheSubscription) {
    MoonrakerClient client("http://127.0.0.1:7125", nullptr);
    ObjectSet available{"webhooks", "heater_bed", "extruder", "probe"};
    // Without a subscription the wanted objects map to null, and "probe" is left out although it
    // is available. The comparison is on text, so key order counts as well.
    EXPECT_EQ(json::write_local(client.requested_objects(available)),
              R"({"extruder": null, "heater_bed": null, "webhooks": null})");
    client.set_relay_subscription(
        parse(R"({"profile": "monitor", "objects": {"heater_bed": ["temperature"]}})").as_object());
    // The subscription names only heater_bed, yet webhooks and extruder are still requested, now
    // with fixed field lists instead of null.
    EXPECT_EQ(json::write_local(client.requested_objects(available)),
              R"({"webhooks": ["hostname", "state", "state_message"], "heater_bed": ["temperature"], )"
              R"("extruder": ["can_extrude"]})");
}

TEST(JsonBytes, RecognisesEncodings) {
    // Works for ASCII only: the character's other byte is zero, placed before it for big-endian
    // and after it for little-endian.
    auto utf16 = [](std::string_view ascii, bool big_endian) {
        std::string out;
        for (char c : ascii) {
            if (big_endian) out += '\0';
            out += c;
            if (!big_endian) out += '\0';
        }
        return out;
    };
    auto utf32 = [](std::string_view ascii, bool big_endian) {
        std::string out;
        for (char c : ascii) {
            if (big_endian) out += std::string(3, '\0');
            out += c;
            if (!big_endian) out += std::string(3, '\0');
        }
        return out;
    };
    const json::value expected = parse(R"({"a": [1, 2.5]})");
    const std::string text = R"({"a": [1, 2.5]})";
    // The little-endian UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, so a decoder
    // has to look for the longer one first. Marks holding zero bytes need an explicit length, or
    // the string would stop at the first zero.
    for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text, utf16(text, true), utf16(text, false),
                                     "\xFE\xFF" + utf16(text, true), "\xFF\xFE" + utf16(text, false),
                                     utf32(text, true), utf32(text, false),
                                     std::string("\x00\x00\xFE\xFF", 4) + utf32(text, true),
                                     std::string("\xFF\xFE\x00\x00", 4) + utf32(text, false)}) {
        EXPECT_EQ(parse_json_bytes(bytes), expected);
    }
    // A surrogate pair in UTF-16 becomes one character.
    std::string pair = std::string("\"\0", 2) + std::string("\x3D\xD8\x00\xDE", 4) + std::string("\"\0", 2);
    // The bytes 3D D8 00 DE are the little-endian units D83D and DE00, which combine to U+1F600,
    // four bytes in UTF-8.
    EXPECT_EQ(parse_json_bytes(pair), json::value("\xF0\x9F\x98\x80"));
    EXPECT_EQ(parse_json_bytes("5"), json::value(5));
    // In order: an unclosed object, half a UTF-16 unit after each byte-order mark, and a byte that
    // is not valid UTF-8 inside a string.
    for (const std::string& bad : {std::string("{"), std::string("\xFF\xFE{", 3), std::string("\xFE\xFF\x00", 3),
                                   std::string("\"\xFF\"")}) {
        EXPECT_THROW(parse_json_bytes(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace quorvel::moonraker
