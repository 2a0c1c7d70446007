#include "ddns/secret_wrap.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qvhub::ddns {
namespace {

const WrapTexts kTexts{"ABCDEFGHIJKLMNOP", "abcdefghijklmn"};

TEST(SecretWrap, Table) {
    struct Case {
        const char* what;
        std::string secret;
    } cases[] = {
        {"20 ASCII", "0123456789abcdefghij"},
        {"20 with non-ASCII", "密钥-ключ-κλειδί-🔑12345"},
        {"empty", ""},
        {"one", "x"},
    };
    for (const auto& c : cases) {
        const auto stored = WrapSecret(c.secret, kTexts);
        EXPECT_NE(stored, kTexts.prefix + c.secret + kTexts.suffix) << c.what;
        EXPECT_EQ(UnwrapSecret(stored, kTexts), c.secret) << c.what;
    }
    // Fewer than 30 code points cannot be a wrapped secret: used as stored.
    EXPECT_EQ(UnwrapSecret("0123456789", kTexts), "0123456789");
    EXPECT_EQ(UnwrapSecret("密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密", kTexts),
              "密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密钥密");
}

// The swapped positions: for n = 33 the pairs (0,32), (2,30) ... (14,18) with 16 in
// place; for n = 34 the pairs end with (16,17).
TEST(SecretWrap, SwappedPositions) {
    for (std::size_t n : {33u, 34u}) {
        const std::string joined = kTexts.prefix + std::string(n - 30, '*') + kTexts.suffix;
        std::string secret(n - 30, '*');
        // Mark every position of the secret so a wrong swap shows.
        for (std::size_t k = 0; k < secret.size(); ++k)
            secret[k] = static_cast<char>('0' + k);
        std::string want = kTexts.prefix + secret + kTexts.suffix;
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (std::size_t i = 0, j = n - 1; i < j; i += 2, j -= 2)
            pairs.emplace_back(i, j);
        using Pair = std::pair<std::size_t, std::size_t>;
        const Pair last = n == 33 ? Pair(14, 18) : Pair(16, 17);
        ASSERT_EQ(pairs.back(), last);
        for (auto [i, j] : pairs)
            std::swap(want[i], want[j]);
        EXPECT_EQ(WrapSecret(secret, kTexts), want) << n;
        EXPECT_EQ(joined.size(), n);
    }
}

TEST(SecretWrap, BuiltinTextsWhenTheDeploymentSetsNone) {
    const auto t = CurrentWrapTexts();
    EXPECT_EQ(t.prefix.size(), kWrapPrefixLength);
    EXPECT_EQ(t.suffix.size(), kWrapSuffixLength);
    EXPECT_EQ(UnwrapSecret(WrapSecret("abc")), "abc");
}

}  // namespace
}  // namespace qvhub::ddns
