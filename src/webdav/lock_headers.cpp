#include <charconv>

#include "webdav/lock_system.h"

namespace qvhub::webdav {

namespace {

std::string_view TrimSpace(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<Duration> ParseTimeout(std::string_view s) {
    if (s.empty()) return kInfiniteTimeout;
    if (auto comma = s.find(','); comma != std::string_view::npos) s = s.substr(0, comma);
    s = TrimSpace(s);
    if (s == "Infinite") return kInfiniteTimeout;
    constexpr std::string_view prefix = "Second-";
    if (s.starts_with(prefix)) {
        s.remove_prefix(prefix.size());
        if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (ec == std::errc() && end == s.data() + s.size() && n <= 4294967295LL)
                return std::chrono::seconds(n);
        }
    }
    return Fail("webdav: invalid timeout");
}

namespace {

enum class Tok { End, Not, Word, Angle, Square, Char, Error };

struct Lexed {
    Tok kind = Tok::End;
    std::string_view text;
    char ch = 0;
};

class IfLexer {
  public:
    explicit IfLexer(std::string_view s) : s_(s) {}

    Lexed Peek() {
        std::string_view save = s_;
        Lexed t = Next();
        s_ = save;
        return t;
    }

    Lexed Next() {
        while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
        if (s_.empty()) return {Tok::End, {}, 0};
        char c = s_[0];
        auto until = [&](char close, Tok kind) -> Lexed {
            auto at = s_.find(close, 1);
            if (at == std::string_view::npos) return {Tok::Error, {}, 0};
            Lexed t{kind, s_.substr(1, at - 1), 0};
            s_.remove_prefix(at + 1);
            return t;
        };
        if (c == '<') return until('>', Tok::Angle);
        if (c == '[') return until(']', Tok::Square);
        if (c == '(' || c == ')' || c == '>' || c == ']') {
            s_.remove_prefix(1);
            return {Tok::Char, {}, c};
        }
        std::size_t n = 0;
        while (n < s_.size() && std::string_view(" \t()<>[]").find(s_[n]) == std::string_view::npos)
            ++n;
        std::string_view word = s_.substr(0, n);
        s_.remove_prefix(n);
        return {word == "Not" ? Tok::Not : Tok::Word, word, 0};
    }

  private:
    std::string_view s_;
};

bool ParseCondition(IfLexer& lx, Condition& c) {
    Lexed t = lx.Next();
    if (t.kind == Tok::Not) {
        c.Not = true;
        t = lx.Next();
    }
    if (t.kind == Tok::Word || t.kind == Tok::Angle) {
        c.Token = std::string(t.text);
        return true;
    }
    if (t.kind == Tok::Square) {
        c.ETag = std::string(t.text);
        return true;
    }
    return false;
}

bool ParseList(IfLexer& lx, IfList& list) {
    Lexed t = lx.Next();
    if (t.kind != Tok::Char || t.ch != '(') return false;
    for (;;) {
        Lexed p = lx.Peek();
        if (p.kind == Tok::Error) return false;
        if (p.kind == Tok::Char && p.ch == ')') {
            lx.Next();
            return !list.conditions.empty();
        }
        Condition c;
        if (!ParseCondition(lx, c)) return false;
        list.conditions.push_back(std::move(c));
    }
}

bool IsOpen(const Lexed& t) { return t.kind == Tok::Char && t.ch == '('; }

}  // namespace

std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text) {
    IfLexer lx(TrimSpace(text));
    std::vector<IfList> out;
    Lexed first = lx.Peek();
    if (IsOpen(first)) {
        for (;;) {
            IfList l;
            if (!ParseList(lx, l)) return std::nullopt;
            out.push_back(std::move(l));
            Lexed p = lx.Peek();
            if (p.kind == Tok::End) return out;
            if (!IsOpen(p)) return std::nullopt;
        }
    }
    if (first.kind != Tok::Angle) return std::nullopt;
    std::string tag;
    for (;;) {
        Lexed t = lx.Next();
        if (t.kind != Tok::Angle) return std::nullopt;
        tag = std::string(t.text);
        // a tag is followed by at least one list
        if (!IsOpen(lx.Peek())) return std::nullopt;
        while (IsOpen(lx.Peek())) {
            IfList l;
            l.resourceTag = tag;
            if (!ParseList(lx, l)) return std::nullopt;
            out.push_back(std::move(l));
        }
        Lexed p = lx.Peek();
        if (p.kind == Tok::End) return out;
        if (p.kind != Tok::Angle) return std::nullopt;
    }
}

}  // namespace qvhub::webdav
