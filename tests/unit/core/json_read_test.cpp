#include "core/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qvhub::core {
namespace {

using nlohmann::json;

// Every value of the wrong type or out of range is an error value, never an exception.
TEST(JsonRead, TypesAndRanges) {
    const auto j = json::parse(R"({"s":"2","i":-5,"u":18446744073709551615,"big":1e300,
        "f":2.5,"b":true,"n":null,"o":{"k":1},"a":[1],"i32":4294967296})");
    EXPECT_EQ(JsonGet<std::string>(j, "s"), "2");
    EXPECT_FALSE(JsonGet<std::int64_t>(j, "s"));
    EXPECT_EQ(JsonGet<std::int64_t>(j, "i"), -5);
    EXPECT_FALSE(JsonGet<std::uint32_t>(j, "i"));
    EXPECT_FALSE(JsonGet<std::int64_t>(j, "u"));
    EXPECT_EQ(JsonGet<std::uint64_t>(j, "u"), 18446744073709551615ull);
    EXPECT_FALSE(JsonGet<std::int64_t>(j, "big"));
    EXPECT_FALSE(JsonGet<std::int64_t>(j, "f"));
    EXPECT_EQ(JsonGet<double>(j, "f"), 2.5);
    EXPECT_EQ(JsonGet<double>(j, "big"), 1e300);
    EXPECT_FALSE(JsonGet<float>(j, "big"));
    EXPECT_FALSE(JsonGet<std::int32_t>(j, "i32"));
    EXPECT_EQ(JsonGet<std::int64_t>(j, "i32"), 4294967296);
    EXPECT_EQ(JsonGet<bool>(j, "b"), true);
    EXPECT_FALSE(JsonGet<bool>(j, "i"));
    EXPECT_FALSE(JsonGet<std::string>(j, "n"));
    EXPECT_EQ(JsonGet<std::string>(j, "missing").error().message, "\"missing\" missing");
    EXPECT_EQ(JsonGet<std::int64_t>(j, "s").error().message, "\"s\" not an integer in range");
    // Missing or null gives the fallback; a wrong type stays an error.
    EXPECT_EQ(JsonGetOr<std::int64_t>(j, "missing", 7), 7);
    EXPECT_EQ(JsonGetOr<std::int64_t>(j, "n", 7), 7);
    EXPECT_FALSE(JsonGetOr<std::int64_t>(j, "s", 7));
    // Members of what is not an object are missing.
    EXPECT_EQ(JsonFind(j["a"], "k"), nullptr);
    EXPECT_FALSE(JsonGet<std::int64_t>(json("text"), "k"));
    EXPECT_NE(JsonObjectAt(j, "o"), nullptr);
    EXPECT_EQ(JsonObjectAt(j, "a"), nullptr);
    EXPECT_NE(JsonArrayAt(j, "a"), nullptr);
    EXPECT_EQ(JsonArrayAt(j, "o"), nullptr);
    // Lists: every element of the wanted kind, or the whole list is an error.
    const auto l = json::parse(R"({"s":["a","b"],"e":[],"mixed":["a",1],"nul":[null],
        "wide":[1,4294967296],"text":"a"})");
    EXPECT_EQ(JsonGet<std::vector<std::string>>(l, "s"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(JsonGet<std::vector<std::string>>(l, "e"), std::vector<std::string>{});
    EXPECT_EQ(JsonGet<std::vector<std::int64_t>>(l, "wide"),
              (std::vector<std::int64_t>{1, 4294967296}));
    for (const char* key : {"mixed", "nul", "text"})
        EXPECT_FALSE(JsonGet<std::vector<std::string>>(l, key)) << key;
    EXPECT_FALSE(JsonGet<std::vector<std::int32_t>>(l, "wide"));
    // Both JSON flavours.
    const auto o = nlohmann::ordered_json::parse(R"({"k":3})");
    EXPECT_EQ(JsonGet<int>(o, "k"), 3);
}

}  // namespace
}  // namespace qvhub::core
