#pragma once

// The wrapper in which four DNS providers keep their secret in the settings: the secret
// between a fixed prefix (16 characters) and suffix (14), with every other code point
// swapped end for end. It hides the secret from a glance at the file, nothing more; an
// installation may set its own texts in conf/service.json ("secretWrap": {"prefix",
// "suffix"}), and then only it can read its stored secrets.

#include <string>
#include <string_view>

namespace qvhub::ddns {

inline constexpr std::size_t kWrapPrefixLength = 16;
inline constexpr std::size_t kWrapSuffixLength = 14;

struct WrapTexts {
    std::string prefix;
    std::string suffix;
};

// The deployment's texts, or the built-in ones when none (or malformed ones) are set.
WrapTexts CurrentWrapTexts();

std::string WrapSecret(std::string_view secret, const WrapTexts& texts = CurrentWrapTexts());
// Texts of fewer than 30 code points come back unchanged.
std::string UnwrapSecret(std::string_view stored, const WrapTexts& texts = CurrentWrapTexts());

}  // namespace qvhub::ddns
