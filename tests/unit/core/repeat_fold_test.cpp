#include "core/repeat_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvhub::core {
namespace {

using namespace std::chrono_literals;

struct Step {
    std::string source;  // "+" moves the clock by the window instead
    bool write = false;
    std::uint64_t folded = 0;
    std::size_t foldedSources = 0;
};

void Replay(const std::string& name, RepeatFold::Limits limits, const std::vector<Step>& steps) {
    platform::FakeClock clock;
    RepeatFold fold(clock, limits);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        if (s.source == "+") {
            clock.Advance(limits.window);
            continue;
        }
        const auto v = fold.Admit(s.source);
        EXPECT_EQ(v.write, s.write) << name << " step " << i;
        EXPECT_EQ(v.folded, s.folded) << name << " step " << i;
        EXPECT_EQ(v.foldedSources, s.foldedSources) << name << " step " << i;
    }
}

TEST(RepeatFold, WritesAFewPerSourceAndWindowAndCountsTheRest) {
    const RepeatFold::Limits two{.window = 1000ms, .perSource = 2, .total = 5, .sources = 3};
    Replay("per source", two,
        {{"a", true}, {"a", true}, {"a", false}, {"a", false}, {"b", true}, {"b", true},
         {"b", false}, {"+"}, {"a", true, 3, 2}, {"a", true}, {"a", false}, {"+"},
         {"b", true, 1, 1}});
    Replay("the total caps every source", two,
        {{"a", true}, {"b", true}, {"c", true}, {"a", true}, {"b", true}, {"c", false},
         {"a", false}, {"+"}, {"c", true, 2, 2}});
    // Sources past the remembered ones share the total and count as one folded source.
    Replay("sources past the table", two,
        {{"a", true}, {"b", true}, {"c", true}, {"d", true}, {"e", true}, {"f", false},
         {"g", false}, {"a", false}, {"+"}, {"z", true, 3, 2}});
    Replay("nothing folded, nothing to tell", two, {{"a", true}, {"+"}, {"a", true}, {"+"}, {"b", true}});

    // Failed sign-ins: a generous total, so each address has its own few records.
    const RepeatFold::Limits perAddress{.window = 60s, .perSource = 2, .total = 1000, .sources = 3};
    Replay("an address flood is written a few times and counted", perAddress,
        {{"a", true}, {"a", true}, {"a", false}, {"a", false}, {"a", false}, {"a", false},
         {"a", false}, {"b", true}, {"+"}, {"a", true, 5, 1}, {"a", true}, {"a", false}});
    // Many addresses: the table stays bounded and every address past it is still written.
    std::vector<Step> many;
    for (int i = 0; i < 100; ++i)
        many.push_back({"x" + std::to_string(i), true});
    Replay("many addresses", perAddress, many);
}

// Within a window no flood, however many sources, makes more than the total; the count
// of the rest comes with the first record of a later window.
TEST(RepeatFold, AFloodMakesABoundedNumberOfRecords) {
    platform::FakeClock clock;
    const RepeatFold::Limits limits{.window = 60s, .perSource = 3, .total = 30, .sources = 1024};
    RepeatFold fold(clock, limits);
    std::size_t written = 0;
    for (int i = 0; i < 100'000; ++i) {
        const auto source = "10.0." + std::to_string(i % 5000 / 256) + "." + std::to_string(i % 256);
        written += fold.Admit(source).write;
        if (i % 1000 == 0) clock.Advance(1ms);
    }
    EXPECT_EQ(written, 30u);
    clock.Advance(60s);
    const auto v = fold.Admit("10.9.9.9");
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.folded, 100'000u - 30u);
    EXPECT_EQ(v.foldedSources, 1024u + 1u);  // the remembered ones and the others
}

}  // namespace
}  // namespace qvhub::core
