#pragma once

// JSON texts from outside (request bodies, peers' replies, files): parsed only when their
// nesting stays within a bound, since copies, dumps and walks of a parsed value recurse
// once per level and a deep text would exhaust the stack.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qvhub::core {

// Deeper texts are refused before they are parsed; no legal form comes near it.
inline constexpr int kJsonDepthLimit = 256;

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
inline int JsonNestingDepth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Parses without exceptions: a text that is not JSON, has a number no double holds
// (1e309) or nests deeper than maxDepth gives a discarded value (is_discarded()).
template <class J = nlohmann::json>
J ParseJson(std::string_view text, int maxDepth = kJsonDepthLimit) {
    if (JsonNestingDepth(text) > maxDepth) return J(J::value_t::discarded);
    return J::parse(text.begin(), text.end(), nullptr, false);
}

// The text with every number that no double holds (1e309, -1e400) replaced by null, and
// how many were; strings are left alone. So one such value in a file falls back to its
// default instead of failing the whole text.
inline std::string NullOverflowingNumbers(std::string_view text, int* replaced = nullptr) {
    std::string out;
    out.reserve(text.size());
    int count = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i + 1;
            while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                         text[end] == '.' || text[end] == 'e' ||
                                         text[end] == 'E' || text[end] == '+' || text[end] == '-'))
                ++end;
            const std::string token(text.substr(i, end - i));
            const double v = std::strtod(token.c_str(), nullptr);
            if (v == HUGE_VAL || v == -HUGE_VAL) {
                out += "null";
                ++count;
            } else {
                out += token;
            }
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    if (replaced) *replaced = count;
    return out;
}

}  // namespace qvhub::core
