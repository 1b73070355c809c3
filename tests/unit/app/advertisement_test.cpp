#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "app/advertisement.hpp"
#include "platform/mdns.hpp"
#include "platform/version.hpp"

namespace quorvel::app {
namespace {

using testing::fake_factory;
using testing::ResponderLog;
using Calls = std::vector<std::string>;

TEST(AdvertisementRecord, NamesTheDeviceItsPortAndItsFacts) {
    const auto record = advertisement_record("qv_printer01", 7130, "192.0.2.7", false);
    EXPECT_EQ(record.type, "_quorvel._tcp.local.");
    EXPECT_EQ(record.name, "Quorvel-qv_printer01._quorvel._tcp.local.");
    EXPECT_EQ(record.server, "qv_printer01.local.");
    EXPECT_EQ(record.port, 7130);
    EXPECT_EQ(record.address, "192.0.2.7");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"id", "qv_printer01"}, {"protocol", "3"},  {"agent", std::string(AGENT_VERSION)},
        {"version", std::string(AGENT_VERSION)}, {"tls", "1"}, {"binding", "unbound"}};
    EXPECT_EQ(record.properties, expected);
    EXPECT_EQ(advertisement_record("qv_printer01", 7130, "192.0.2.7", true).properties.back().second, "bound");
}

// "Quorvel-" and a device id of 56 bytes or more exceed a DNS label: the
// labels are cut, the TXT record keeps the whole id.
TEST(AdvertisementRecord, LabelsOfLongDeviceIdsFitADnsLabel) {
    for (std::size_t size : {55u, 56u, 60u, 63u, 64u}) {
        const std::string id = "qv_" + std::string(size - 3, 'x');
        const auto record = advertisement_record(id, 7130, "192.0.2.7", false);
        const std::string instance = record.name.substr(0, record.name.size() - SERVICE_TYPE.size() - 1);
        const std::string host = record.server.substr(0, record.server.size() - 7);
        EXPECT_EQ(instance, ("Quorvel-" + id).substr(0, 63)) << size;
        EXPECT_EQ(record.server.substr(host.size()), ".local.") << size;
        EXPECT_EQ(host, id.substr(0, 63)) << size;
        EXPECT_EQ(record.properties.front(), (std::pair<std::string, std::string>{"id", id})) << size;
    }
    // A cut never splits a character: the 63rd byte is the first of an é.
    const std::string accented = "qv_" + std::string(51, 'x') + "\u00e9\u00e9";  // 58 bytes
    const auto record = advertisement_record(accented, 7130, "192.0.2.7", false);
    EXPECT_EQ(record.name, "Quorvel-qv_" + std::string(51, 'x') + "." + std::string(SERVICE_TYPE));
}

struct Counter {
    int builds = 0;
    bool bound = false;
    RecordBuilder builder() {
        return [this] {
            ++builds;
            return advertisement_record("qv_printer01", 7130, "192.0.2.7", bound);
        };
    }
};

TEST(Advertisement, RegistersRefreshesAndWithdraws) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    Advertisement advertisement(fake_factory(log), counter.builder());
    advertisement.refresh();  // before advertise: nothing
    EXPECT_EQ(log->created, 0);

    advertisement.advertise();
    counter.bound = true;
    advertisement.refresh();
    EXPECT_EQ(log->snapshot_calls(), (Calls{"register", "update"}));
    EXPECT_EQ(log->last_record()->properties.back().second, "bound");
    EXPECT_EQ(advertisement.record()->properties.back().second, "bound");

    advertisement.close();
    advertisement.refresh();
    advertisement.close();
    EXPECT_EQ(log->snapshot_calls(), (Calls{"register", "update", "unregister", "close"}));
    EXPECT_EQ(log->created, 1);
}

TEST(Advertisement, AFailedStartIsRetriedByTheNextRefresh) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    Advertisement advertisement(fake_factory(log), counter.builder());
    log->fail_creates = 2;
    EXPECT_THROW(advertisement.advertise(), RuntimeError);
    EXPECT_THROW(advertisement.refresh(), RuntimeError);
    EXPECT_FALSE(advertisement.registered());
    advertisement.refresh();
    EXPECT_TRUE(advertisement.registered());
    EXPECT_EQ(log->snapshot_calls(), (Calls{"register"}));

    // A registration refused: the responder is closed and a new one tried later.
    Advertisement refused(fake_factory(log), counter.builder());
    log->fail_registers = 1;
    EXPECT_THROW(refused.advertise(), RuntimeError);
    refused.refresh();
    EXPECT_TRUE(refused.registered());
    EXPECT_EQ(log->snapshot_calls(), (Calls{"register", "register", "close", "register"}));
}

TEST(Advertisement, AFailedUpdateStartsOverWithANewResponder) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    Advertisement advertisement(fake_factory(log), counter.builder());
    advertisement.advertise();
    log->fail_updates = 1;
    EXPECT_THROW(advertisement.refresh(), RuntimeError);
    EXPECT_FALSE(advertisement.registered());
    advertisement.refresh();
    EXPECT_TRUE(advertisement.registered());
    EXPECT_EQ(log->created, 2);
    EXPECT_EQ(log->snapshot_calls(), (Calls{"register", "update", "close", "register"}));
}

TEST(Advertisement, AFailedAddressLookupKeepsTheResponder) {
    auto log = std::make_shared<ResponderLog>();
    bool fail = true;
    Advertisement advertisement(fake_factory(log), [&fail] {
        if (fail) throw OSError("no address");
        return advertisement_record("qv_printer01", 7130, "192.0.2.7", false);
    });
    EXPECT_THROW(advertisement.advertise(), OSError);
    fail = false;
    advertisement.refresh();
    EXPECT_TRUE(advertisement.registered());
    EXPECT_EQ(log->created, 1);
}

// Another service (or host) on the network holds the name: Avahi's next
// name is taken, said, and kept by later refreshes; the TXT id stays.
TEST(Advertisement, ANameCollisionTakesTheNextNameAndKeepsIt) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    std::vector<std::string> notices;
    Advertisement advertisement(fake_factory(log), counter.builder(),
                                [&notices](const std::string& line) { notices.push_back(line); });
    log->collide_services = 2;
    advertisement.advertise();
    EXPECT_EQ(advertisement.record()->name, "Quorvel-qv_printer01 #3._quorvel._tcp.local.");
    EXPECT_EQ(advertisement.record()->server, "qv_printer01.local.");
    EXPECT_EQ(advertisement.record()->properties.front().second, "qv_printer01");
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "mDNS service name \"Quorvel-qv_printer01\" is already in use; advertising as "
                           "\"Quorvel-qv_printer01 #2\"",
                           "mDNS service name \"Quorvel-qv_printer01 #2\" is already in use; advertising as "
                           "\"Quorvel-qv_printer01 #3\""}));

    // A refresh updates under the name taken, and a host name that collides
    // (the same device id on another host) moves the host too.
    counter.bound = true;
    advertisement.refresh();
    EXPECT_EQ(log->last_record()->name, "Quorvel-qv_printer01 #3._quorvel._tcp.local.");
    log->collide_hosts = 1;
    advertisement.refresh();
    EXPECT_EQ(advertisement.record()->name, "Quorvel-qv_printer01 #3._quorvel._tcp.local.");
    EXPECT_EQ(advertisement.record()->server, "qv_printer01-2.local.");
    EXPECT_EQ(notices.back(), "mDNS host name qv_printer01.local is already in use; advertising as qv_printer01-2.local");
    EXPECT_EQ(log->snapshot_calls(),
              (Calls{"register", "register", "register", "update", "update", "register"}));
    EXPECT_EQ(log->created, 1) << "a collision keeps the responder";
}

TEST(Advertisement, EndlessCollisionsWaitForTheNextRefresh) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    Advertisement advertisement(fake_factory(log), counter.builder(), [](const std::string&) {});
    log->collide_services = Advertisement::MAX_RENAMES_PER_CALL + 2;
    EXPECT_THROW(advertisement.advertise(), platform::MdnsNameCollision);
    EXPECT_FALSE(advertisement.registered());
    advertisement.refresh();
    ASSERT_TRUE(advertisement.registered());
    EXPECT_EQ(advertisement.record()->name, "Quorvel-qv_printer01 #" +
                                                std::to_string(Advertisement::MAX_RENAMES_PER_CALL + 2) +
                                                "._quorvel._tcp.local.");
}

TEST(Advertisement, CallsFromSeveralThreadsNeverMeetInTheResponder) {
    auto log = std::make_shared<ResponderLog>();
    Counter counter;
    Advertisement advertisement(fake_factory(log), counter.builder());
    advertisement.advertise();
    log->call_delay_ms = 2;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&advertisement] {
            for (int j = 0; j < 10; ++j) advertisement.refresh();
        });
    }
    threads.emplace_back([&advertisement] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        advertisement.close();
    });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(log->overlapped);
    const auto calls = log->snapshot_calls();
    ASSERT_GE(calls.size(), 3u);
    // Nothing reaches the responder after it was closed.
    EXPECT_EQ(calls.back(), "close");
    EXPECT_EQ(calls[calls.size() - 2], "unregister");
}

}  // namespace
}  // namespace quorvel::app
