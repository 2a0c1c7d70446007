#include "frame/oper_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvhub::frame {
namespace {

struct PagerCase {
    std::size_t total;
    std::string page;
    std::vector<std::string> shown;  // texts of the shown buttons
    std::string current;             // "" when none is marked
    std::string prev, next;
    bool prevActive, nextActive, firstLast;
    std::string end;
};

std::vector<std::string> Shown(const LogPager& p) {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i)
        if (p.shown[i]) out.push_back(p.buttons[i]);
    return out;
}

std::string Current(const LogPager& p) {
    std::string out;
    for (int i = 0; i < 5; ++i)
        if (p.current[i]) out += p.buttons[i];
    return out;
}

TEST(LogPagerTest, ButtonsAndTargetsFollowTheCountAndThePage) {
    using V = std::vector<std::string>;
    const V first5 = {"1", "2", "3", "4", "5"}, last5 = {"3", "4", "5", "6", "7"};
    const PagerCase cases[] = {
        {0, "", {"1"}, "1", "1", "2", false, false, false, "1"},
        {14, "1", {"1"}, "1", "1", "2", false, false, false, "1"},
        {15, "2", {"1", "2"}, "2", "1", "2", true, false, false, "2"},
        {59, "3", {"1", "2", "3", "4"}, "3", "2", "4", true, true, false, "4"},
        {60, "5", first5, "5", "4", "5", true, false, true, "5"},
        {100, "1", first5, "1", "1", "2", false, true, true, "7"},
        {100, "4", first5, "4", "3", "5", true, true, true, "7"},
        {100, "5", last5, "5", "4", "6", true, true, true, "7"},
        {100, "6", last5, "6", "5", "7", true, true, true, "7"},
        {100, "7", last5, "7", "6", "7", true, false, true, "7"},
        {100, "9", first5, "", "8", "10", true, true, true, "7"},
        {100, "abc", first5, "", "1", "2", true, true, true, "7"},
        {100, "01", first5, "", "1", "2", true, true, true, "7"},
        {100, "-3", first5, "", "-4", "-2", true, true, true, "7"},
        {100, "9223372036854775807", first5, "", "9223372036854775806", "9223372036854775808", true,
         true, true, "7"},
        {100, "99999999999999999999", first5, "", "1", "2", true, true, true, "7"},
        {1000, "30", {"28", "29", "30", "31", "32"}, "30", "29", "31", true, true, true, "67"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.total << " entries, page \"" << k.page << "\"");
        const auto p = MakeLogPager(k.page, k.total);
        EXPECT_EQ(Shown(p), k.shown);
        EXPECT_EQ(Current(p), k.current);
        EXPECT_EQ(p.prevPage, k.prev);
        EXPECT_EQ(p.nextPage, k.next);
        EXPECT_EQ(p.prevActive, k.prevActive);
        EXPECT_EQ(p.nextActive, k.nextActive);
        EXPECT_EQ(p.firstLast, k.firstLast);
        EXPECT_EQ(p.endPage, k.end);
    }
}

TEST(LogPagerTest, PageTextsThatAreNoNumberAskForTheFirstPage) {
    EXPECT_EQ(ParseLogPage("12"), 12);
    EXPECT_EQ(ParseLogPage("+12"), 12);
    for (const char* text : {"", "abc", "1x", " 2", "+", "+-2", "99999999999999999999"})
        EXPECT_EQ(ParseLogPage(text), 1) << text;
}

}  // namespace
}  // namespace qvhub::frame
