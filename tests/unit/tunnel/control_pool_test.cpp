#include "tunnel/control_pool.h"

#include <gtest/gtest.h>

namespace qvhub::tunnel {
namespace {

ControlPoolRecord Record(const std::string& address) {
    ControlPoolRecord r;
    r.ControlToken = "ctrlTokenOf20chars12";
    r.BindUsername = "bob";
    r.LocalConn = address;
    r.OSType = "linux";
    return r;
}

ControlInfo Info(const std::string& address, std::uint16_t port, std::uint8_t protocol) {
    return ControlInfo{"ctrlTokenOf20chars12", "bob", address, port, "127.0.0.1", 8866, protocol, 5};
}

const std::string kKey = ControlKey("ctrlTokenOf20chars12", "bob");

TEST(ControlPool, AReconnectKeepsTheFirstRecordAndItsNewMappingsCarryTheNewAddress) {
    ControlPoolTable pool;
    EXPECT_EQ(pool.AddClient(kKey, Record("127.0.0.1:1000"), 100), ControlPoolTable::Added::Created);
    EXPECT_EQ(pool.AddClient(kKey, Record("127.0.0.1:2000"), 200), ControlPoolTable::Added::Kept);
    EXPECT_EQ(pool.Update(kKey, Info("127.0.0.1:2000", 30000, 0)), ControlPoolTable::Entry::Added);
    EXPECT_EQ(pool.Update(kKey, Info("127.0.0.1:2000", 30000, 0)), ControlPoolTable::Entry::Exists);
    EXPECT_EQ(pool.Update("other@#@", Info("x", 1, 0)), ControlPoolTable::Entry::NoRecord);
    const auto j = pool.ToJson();
    ASSERT_EQ(j["ControlPool"].size(), 1u);
    const auto& r = j["ControlPool"]["********************@#@bob"];
    EXPECT_EQ(r["LocalConn"], "127.0.0.1:1000");
    EXPECT_EQ(r["ControlToken"], "********************");
    EXPECT_EQ(r["ControlInfo"][0]["LocalConn"], "127.0.0.1:2000");
    EXPECT_EQ(r["ControlInfo"][0]["ControlToken"], "********************");
    EXPECT_EQ(j["Mutex"], nlohmann::ordered_json::object());
    EXPECT_EQ(j.dump().find("ctrlToken"), std::string::npos);
}

TEST(ControlPool, RemovalTakesOnlyTheSameMapping) {
    ControlPoolTable pool;
    pool.AddClient(kKey, Record("a:1"), 0);
    pool.Update(kKey, Info("a:1", 30000, 0));
    pool.Update(kKey, Info("a:1", 30001, 0));
    pool.Update(kKey, Info("a:1", 30001, 1));  // the same port over UDP is another mapping
    EXPECT_EQ(pool.Remove(kKey, Info("a:1", 30001, 0)), 1u);
    EXPECT_EQ(pool.Remove(kKey, Info("a:1", 30001, 0)), 0u);
    EXPECT_EQ(pool.Remove("none", Info("a:1", 30000, 0)), 0u);
    const auto infos = pool.ToJson()["ControlPool"]["********************@#@bob"]["ControlInfo"];
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0]["ListenPort"], 30000);
    EXPECT_EQ(infos[1]["Protocol"], 1);
}

TEST(ControlPool, IdleRecordsGoAfterAnHourAndTheTableIsCapped) {
    ControlPoolTable pool(2);
    pool.AddClient("live", Record("a:1"), 0);
    pool.AddClient("idle", Record("a:2"), 0);
    EXPECT_EQ(pool.AddClient("third", Record("a:3"), 0), ControlPoolTable::Added::Full);
    EXPECT_EQ(pool.Size(), 2u);
    EXPECT_EQ(pool.Sweep(ControlPoolTable::kIdleSeconds - 1, {"live"}), 0u);
    EXPECT_EQ(pool.Sweep(ControlPoolTable::kIdleSeconds, {"live"}), 1u);  // "idle" went
    EXPECT_EQ(pool.Size(), 1u);
    EXPECT_EQ(pool.AddClient("third", Record("a:3"), 10), ControlPoolTable::Added::Created);
    // "live" was last seen at the sweep before; both are idle an hour later.
    EXPECT_EQ(pool.Sweep(2 * ControlPoolTable::kIdleSeconds - 1, {}), 1u);  // "third"
    EXPECT_EQ(pool.Sweep(2 * ControlPoolTable::kIdleSeconds, {}), 1u);
    EXPECT_EQ(pool.Size(), 0u);
}

TEST(ControlPool, MaskedKeysThatMeetStayApart) {
    ControlPoolTable pool;
    auto a = Record("a:1");
    auto b = Record("a:2");
    b.ControlToken = "anotherTokenOf20char";
    pool.AddClient(ControlKey(a.ControlToken, "bob"), a, 0);
    pool.AddClient(ControlKey(b.ControlToken, "bob"), b, 0);
    EXPECT_EQ(pool.ToJson()["ControlPool"].size(), 2u);
}

}  // namespace
}  // namespace qvhub::tunnel
