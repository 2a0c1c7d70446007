#include "relay/mapping_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "relay/mapping_entries.h"

namespace qvhub::relay::client {
namespace {

using namespace std::chrono_literals;

TEST(MappingClient, EntryValuesAreCheckedInOrder) {
    struct Case {
        std::string name, ip;
        std::int64_t port, mappingPort;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a", "127.0.0.1", 1, 0, ""},
        {"a", "127.0.0.1", 65535, 65535, ""},
        {"a", "::1", 80, 0, ""},
        {"", "host", 0, -1, "name:  invalid!"},
        {"a", "host", 0, -1, "port: 0 invalid!"},
        {"a", "127.0.0.1", 65536, 0, "port: 65536 invalid!"},
        {"a", "host", 80, -1, "mappingPort: -1 invalid!"},
        {"a", "127.0.0.1", 80, 65536, "mappingPort: 65536 invalid!"},
        {"a", "example.org", 80, 0, "ip: example.org invalid!"},
        {"a", "", 80, 0, "ip:  invalid!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckEntryValues(c.name, c.ip, c.port, c.mappingPort), c.refusal) << c.name;
}

TEST(MappingClient, NamesAreUniqueAndTheFirstEntryStays) {
    EXPECT_EQ(InitMappingAddr("u1", "127.0.0.1", 80, 0, true), (Answer{0, "add u1 success!"}));
    EXPECT_EQ(InitMappingAddr("u1", "127.0.0.2", 81, 5, false), (Answer{1, "add u1 exist!"}));
    EXPECT_EQ(InitMappingAddr("u2", "127.0.0.1", 0, 0, true), (Answer{1, "port: 0 invalid!"}));
    std::lock_guard lock(MappingClientsLock());
    auto& table = MappingClients();
    ASSERT_TRUE(table.contains("u1"));
    EXPECT_FALSE(table.contains("u2"));
    const auto& e = *table.at("u1");
    EXPECT_EQ(e.LocalIP, "127.0.0.1");
    EXPECT_EQ(e.LocalPort, 80);
    EXPECT_EQ(e.FailedMsg, "not connect");
    EXPECT_TRUE(e.StartStatus);
    EXPECT_TRUE(e.conf.FlagEncryption);
    EXPECT_FALSE(e.conf.FlagGzip);
    EXPECT_EQ(e.conf.Type, "tcp");
    table.clear();
}

// The first attempt follows at once; the pauses double from the starting one until they
// reach the cap and then stay.
TEST(MappingClient, ReconnectPausesDoubleUpToTheCap) {
    std::vector<std::chrono::milliseconds> seen;
    auto pause = 1000ms;
    for (int i = 0; i < 8; ++i) {
        pause = NextReconnectPause(pause, 60'000ms);
        seen.push_back(pause);
    }
    const std::vector<std::chrono::milliseconds> want = {2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s};
    EXPECT_EQ(seen, want);
}

// What a control process waits before each reconnect attempt, by what the lost connections
// did: 'S' a connection that answered a heartbeat, 'F' a failed attempt, 'D' a login that
// worked and a connection dropped before any answer.
TEST(MappingClient, ReconnectScheduleKeepsGrowingForDroppedSessions) {
    struct Case {
        std::string name, events;
        std::vector<std::chrono::milliseconds> waits;  // before each attempt
    };
    const std::vector<Case> cases = {
        {"sound connection lost, then failures", "SFFFFFFF",
         {0ms, 2s, 4s, 8s, 16s, 32s, 64s, 64s}},
        {"a relay that drops every session", "DDDDDDDD",
         {2s, 4s, 8s, 16s, 32s, 64s, 64s, 64s}},
        {"failures and drops share one schedule", "DFDFD", {2s, 4s, 8s, 16s, 32s}},
        {"a sound session starts the pauses again", "DDDSFF", {2s, 4s, 8s, 0ms, 2s, 4s}},
        {"silent first login, then failures", "FFF", {2s, 4s, 8s}},
    };
    for (const auto& c : cases) {
        ReconnectSchedule s(1000ms, 60'000ms);
        std::vector<std::chrono::milliseconds> waits;
        for (char ev : c.events) {
            if (ev == 'S') s.Sound();
            waits.push_back(s.NextWait());
        }
        EXPECT_EQ(waits, c.waits) << c.name;
    }
}

TEST(MappingClient, PortInUseRefusals) {
    EXPECT_TRUE(PortInUseRefusal("mappingport:10001 already in use"));
    EXPECT_TRUE(PortInUseRefusal("mappingport:0 already in use"));
    for (const char* other : {"authorization failed(a)", "mappingport:10001 is exist",
                              "mappingport:10001 not in valid range", "already in use",
                              "mappingport:10001 already in use!", ""})
        EXPECT_FALSE(PortInUseRefusal(other)) << other;
}

TEST(MappingClient, ServerLineOfThePage) {
    EXPECT_EQ(MappingServerLine(false, "n", "1.2.3.4", 16818), "");
    EXPECT_EQ(MappingServerLine(true, "relay-A-long-name", "1.2.3.4", 16818),
              "relay-A-lon(1.2.3.4:16818)");
    EXPECT_EQ(MappingServerLine(true, "short", "1.2.3.4", 0), "short(选择的服务端不支持该功能)");
    // Cut at 11 bytes, as stored.
    EXPECT_EQ(MappingServerLine(true, "中继服务器", "1.2.3.4", 1), "中继服\xe5\x8a(1.2.3.4:1)");
}

}  // namespace
}  // namespace qvhub::relay::client
