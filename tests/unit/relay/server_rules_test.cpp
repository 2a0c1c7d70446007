#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/local_server.h"
#include "relay/server_rows.h"
#include "relay/shared_call.h"

namespace qvhub::relay {
namespace {

using dataserver::ServerData;

TEST(LocalServerForm, TokenLengthFollowsTheRegistry) {
    struct Case {
        std::string token;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"", "token length 0(5~15) error"},
        {"abcd", "token length 4(5~15) error"},
        {"abcde", std::nullopt},
        {"abcdefghijklmno", std::nullopt},
        {"abcdefghijklmnop", "token length 16(5~15) error"},
        {std::string(32, 'x'), "token length 32(5~15) error"},
        {"\xe4\xb8\xad\xe6\x96\x87", std::nullopt},  // bytes, not characters: 6
    };
    for (const auto& c : cases) EXPECT_EQ(CheckLocalToken(c.token), c.refusal) << c.token;
}

TEST(LocalServerForm, MaxConnectNumRange) {
    struct Case {
        std::string text;
        std::optional<int> value;
    };
    const std::vector<Case> cases = {{"", 0},           {"1", 1},         {"999", 999},
                                     {"0", std::nullopt}, {"1000", std::nullopt},
                                     {"-5", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(ParseMaxConnectNum(c.text), c.value) << c.text;
}

ServerData Row(std::string name, bool official = false, std::string secondToken = {}) {
    ServerData d;
    d.Name = std::move(name);
    d.IsBelong = official;
    d.SecondToken = std::move(secondToken);
    d.SelectStatus = true;  // whatever the data centre says, the page decides
    return d;
}

std::vector<std::string> Names(const std::vector<ServerData>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name);
    return out;
}

TEST(ServerRows, SelectedThenOwnThenOfficialThenTheRestByName) {
    std::vector<ServerData> rows = {Row("zeta"),      Row("off2", true), Row("Beta"),
                                    Row("own"),       Row("alpha"),      Row("off1", true),
                                    Row("picked", true)};
    const auto out = OrderServerRows(rows, "picked", "own");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"picked", "own", "off2", "off1", "Beta",
                                                    "alpha", "zeta"}));
    for (const auto& r : out) EXPECT_EQ(r.SelectStatus, r.Name == "picked") << r.Name;
}

TEST(ServerRows, SelectedComesFirstEvenWhenItIsTheOwnServer) {
    const auto out = OrderServerRows({Row("b"), Row("own"), Row("a", true)}, "own", "own");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"own", "a", "b"}));
    EXPECT_TRUE(out[0].SelectStatus);
}

TEST(ServerRows, NothingSelectedMarksNoRowAndPageFieldsAreFilled) {
    const auto out =
        OrderServerRows({Row(""), Row("N17000000001234567890", false, "abc")}, "", "");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].SelectStatus || out[1].SelectStatus);
    EXPECT_EQ(out[1].SubName, "N1700000000");
    EXPECT_TRUE(out[1].SecondTokenFlag);
    EXPECT_FALSE(out[0].SecondTokenFlag);
    EXPECT_EQ(ShortServerName("short"), "short");
    // Names from other installations may be Chinese: the cut never splits a character.
    EXPECT_EQ(ShortServerName("中转服务器甲"), "中转服");        // 9 bytes, not 11
    EXPECT_EQ(ShortServerName("ab中转服务器"), "ab中转服");      // 2 + 9 bytes exactly
    EXPECT_EQ(ShortServerName("abc中转服务器"), "abc中转");
    EXPECT_EQ(ShortServerName("中转服务"), "中转服");            // 12 bytes: cut to 9
}

TEST(SharedCall, CallersArrivingMeanwhileShareOneCall) {
    SharedCall<int> calls;
    std::atomic<int> made{0};
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto slow = [&] {
        ++made;
        gate.wait();
        return 7;
    };
    auto first = std::async(std::launch::async, [&] { return calls.Run("all", slow); });
    while (made.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < 4; ++i)
        waiting.push_back(std::async(std::launch::async, [&] { return calls.Run("all", slow); }));
    // Another key is its own call.
    EXPECT_EQ(calls.Run("other", [] { return 3; }), 3);
    while (calls.Callers("all") < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    EXPECT_EQ(first.get(), 7);
    for (auto& w : waiting) EXPECT_EQ(w.get(), 7);
    EXPECT_EQ(made.load(), 1);
    // Once done, the next caller makes a fresh call.
    EXPECT_EQ(calls.Run("all", [&] { return ++made; }), 2);
}

}  // namespace
}  // namespace qvhub::relay
