/*
 * Tests the mDNS helpers at two levels. The TXT encoding, the renaming after a conflict and the
 * address choice are fed fixed input and compared with exact results or limits. The two tests that
 * touch the host accept whatever network it has or redirect the system bus, so their outcome does
 * not hang on the machine.
 */
#include "platform/mdns.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// Builds one TXT entry as it appears on the wire: a length byte, then the text. entry("tls=1") is
// the byte 5 followed by those five characters. The text must fit in 255 bytes for the length to
// be right.
std::string entry(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

TEST(MdnsTxt, PropertiesKeepTheirOrderOnTheWire) {
    const std::vector<std::pair<std::string, std::string>> properties = {
        {"id", "qv_printer01"}, {"protocol", "3"}, {"agent", "0.0.32"},
        {"version", "0.0.32"},  {"tls", "1"},      {"binding", "unbound"},
    };
    EXPECT_EQ(detail::txt_record_data(properties),
              entry("id=qv_printer01") + entry("protocol=3") + entry("agent=0.0.32") + entry("version=0.0.32") +
                  entry("tls=1") + entry("binding=unbound"));
}

TEST(MdnsTxt, RefusesKeysAndEntriesTheFormatCannotHold) {
    using Properties = std::vector<std::pair<std::string, std::string>>;
    EXPECT_THROW(detail::txt_record_data(Properties{{"", "x"}}), ValueError);
    // The first "=" ends the key, so a key containing one could not be read back as written.
    EXPECT_THROW(detail::txt_record_data(Properties{{"a=b", "x"}}), ValueError);
    // key "k", "=", 253 bytes: 255 in all fits; one more does not.
    EXPECT_EQ(detail::txt_record_data(Properties{{"k", std::string(253, 'v')}}).size(), 256u);
    EXPECT_THROW(detail::txt_record_data(Properties{{"k", std::string(254, 'v')}}), ValueError);
    // An empty value keeps its "=", which sets it apart from a key with no value.
    EXPECT_EQ(detail::txt_record_data(Properties{{"empty", ""}}), entry("empty="));
}

TEST(MdnsNames, AlternativesCountUpAndFitALabel) {
    EXPECT_EQ(mdns_alternative_service_name("Quorvel-qv_printer01"), "Quorvel-qv_printer01 #2");
    // An existing number is counted up in place; appending again would give "#2 #2".
    EXPECT_EQ(mdns_alternative_service_name("Quorvel-qv_printer01 #2"), "Quorvel-qv_printer01 #3");
    EXPECT_EQ(mdns_alternative_host_name("qv_printer01"), "qv_printer01-2");
    EXPECT_EQ(mdns_alternative_host_name("qv_printer01-2"), "qv_printer01-3");
    // A DNS label holds at most 63 bytes. This name is already full, so the base has to be cut to
    // make room for the suffix.
    const std::string full(63, 'x');
    EXPECT_LE(mdns_alternative_service_name(full).size(), 63u);
    EXPECT_TRUE(mdns_alternative_service_name(full).ends_with(" #2"));
    EXPECT_LE(mdns_alternative_host_name(full).size(), 63u);
}

TEST(LocalIpv4, ChoosesTheRoutedAddressElseAnInterfaceNeverLoopback) {
    using detail::InterfaceAddress;
    const std::vector<InterfaceAddress> interfaces = {
        {"lo", "127.0.0.1", true, true},
        {"docker0", "172.17.0.1", false, false},  // down
        {"odd", "127.0.1.1", true, false},        // loopback range on another device
        {"eth0", "192.168.1.20", true, false},
        {"wlan0", "10.0.0.5", true, false},
    };
    struct Case {
        std::optional<std::string> routed;
        std::vector<InterfaceAddress> interfaces;
        std::optional<std::string> expected;
    };
    // With no usable route the first acceptable interface in list order wins: lo, docker0 and odd
    // are passed over, so eth0 is chosen before wlan0. With only those first three there is no
    // answer at all.
    const std::vector<Case> cases = {
        {"192.168.1.20", interfaces, "192.168.1.20"},
        {"10.0.0.5", interfaces, "10.0.0.5"},
        {std::nullopt, interfaces, "192.168.1.20"},
        {"127.0.1.1", interfaces, "192.168.1.20"},  // a loopback route is not an answer
        {"0.0.0.0", interfaces, "192.168.1.20"},
        {std::nullopt, {interfaces[0], interfaces[1], interfaces[2]}, std::nullopt},
        {std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::choose_ipv4(c.routed, c.interfaces), c.expected) << c.routed.value_or("none");
    }
}

TEST(LocalIpv4, OnThisHostNeverLoopback) {
    try {
        const auto address = local_ipv4();
        in_addr parsed{};
        ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
        EXPECT_NE(ntohl(parsed.s_addr) >> 24, 127u) << address;
    } catch (const OSError& error) {
        // A host with no network at all: an error, never a loopback address.
        EXPECT_STREQ(error.what(), "No IPv4 address on the local network");
    }
}

TEST(MdnsResponder, MissingDaemonIsAnOSError) {
    // Point the system bus at nothing so the answer does not depend on the
    // machine running the test.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv, because changing the environment may invalidate the pointer that
    // getenv returned. Afterwards that pointer is only tested for null.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    std::string message;
    try {
        MdnsResponder responder(std::chrono::milliseconds(500));
        // If a connection succeeds after all, this text fails the check below and shows up in its
        // message.
        message = "connected";
    } catch (const OSError& error) {
        message = error.what();
    }
    // The environment is put back before the expectation, and a variable that was unset is removed
    // rather than left empty.
    if (saved != nullptr) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // Only the prefix is fixed; the detail after it is left open.
    EXPECT_EQ(message.rfind("mDNS daemon is not available: ", 0), 0u) << message;
}

}  // namespace
}  // namespace quorvel::platform
