#pragma once

// The one JSON codec of the settings records, driven by the tables of settings_schema.h.
//
// Writing: keys in field order; lists that were never filled as null; maps in ascending
// key order; lock members as {}; client handles as null.
// Reading: a key matches its field exactly or, failing that, without regard to ASCII
// letter case; unknown keys are ignored; null leaves a value as it is (and empties a list
// or map); a value of the wrong type or out of range is skipped and reported while the
// other keys still apply; each list element is read over a fresh one of its type.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_read.h"
#include "core/json_text.h"
#include "core/settings_schema.h"

namespace qvhub::core {

using Json = nlohmann::ordered_json;

namespace json_detail {

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

inline const char* KindOf(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        default:
            return "number";
    }
}

template <class T>
constexpr std::string_view TypeName() {
    if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return "uint8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "uint16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "uint32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "uint64";
    else if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (IsList<T>::value)
        return "list";
    else if constexpr (IsMap<T>::value)
        return "map";
    else
        return "object";
}

}  // namespace json_detail

// Problems met while reading: each names the key path and what was wrong with it.
class DecodeReport {
  public:
    bool ok() const { return problems_.empty(); }
    const std::vector<std::string>& problems() const { return problems_; }

    void Push(std::string_view key) { path_.emplace_back(key); }
    void Pop() { path_.pop_back(); }
    void Problem(const Json& value, std::string_view type) {
        std::string where;
        for (const auto& p : path_)
            where += where.empty() ? p : "." + p;
        std::string shown = json_detail::KindOf(value);
        if (value.is_number()) shown += " " + value.dump();
        problems_.push_back("json: cannot unmarshal " + shown + " into field " + where +
                            " of type " + std::string(type));
    }
    void Note(std::string text) { problems_.push_back(std::move(text)); }

  private:
    std::vector<std::string> path_;
    std::vector<std::string> problems_;
};

template <class T>
Json ToJson(const T& value);

template <class T>
void FromJson(const Json& j, T& out, DecodeReport& report);

template <class T>
Json ToJson(const T& value) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> ||
                  std::is_same_v<T, std::string>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, LockMember>) {
        return Json::object();
    } else if constexpr (std::is_same_v<T, NullHandle>) {
        return Json(nullptr);
    } else if constexpr (IsList<T>::value) {
        if (value.IsNull()) return Json(nullptr);
        Json out = Json::array();
        for (const auto& e : value)
            out.push_back(ToJson(e));
        return out;
    } else if constexpr (IsMap<T>::value) {
        if (value.IsNull()) return Json(nullptr);
        Json out = Json::object();
        for (const auto& [k, e] : value)
            out[k] = ToJson(e);
        return out;
    } else {
        static_assert(Record<T>, "no field table for this type");
        Json out = Json::object();
        ForEachField<T>([&](const auto& f) { out[std::string(f.key)] = ToJson(value.*f.member); });
        return out;
    }
}

namespace json_detail {

template <class I>
bool ReadInteger(const Json& j, I& out) {
    auto v = JsonAs<I>(j);
    if (!v) return false;
    out = *v;
    return true;
}

// Calls f(field) for the field that the key names: exact match first, then ASCII
// case-insensitive. Returns false when no field matches.
template <class T, class F>
bool WithFieldForKey(std::string_view key, F&& f) {
    bool found = false;
    ForEachField<T>([&](const auto& field) {
        if (!found && field.key == key) {
            found = true;
            f(field);
        }
    });
    if (found) return true;
    ForEachField<T>([&](const auto& field) {
        if (!found && EqualFoldAscii(field.key, key)) {
            found = true;
            f(field);
        }
    });
    return found;
}

}  // namespace json_detail

template <class T>
void FromJson(const Json& j, T& out, DecodeReport& report) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, LockMember> || std::is_same_v<T, NullHandle>) {
        return;  // runtime state, never read back
    } else if constexpr (IsList<T>::value) {
        if (j.is_null()) {
            out.SetNull();
        } else if (!j.is_array()) {
            report.Problem(j, TypeName<T>());
        } else {
            // Each element over a fresh one (no list element type has built-in defaults):
            // read over the element already at that place, a record without a key would
            // inherit another record's value (a user the default administrator's mark).
            T read;
            read.MarkFilled();
            for (std::size_t i = 0; i < j.size(); ++i) {
                typename T::value_type e{};
                FromJson(j[i], e, report);
                read.push_back(std::move(e));
            }
            out = std::move(read);
        }
    } else if constexpr (IsMap<T>::value) {
        if (j.is_null()) {
            out.SetNull();
        } else if (!j.is_object()) {
            report.Problem(j, TypeName<T>());
        } else {
            out.MakePresent();
            for (const auto& [k, v] : j.items()) {
                typename T::mapped_type e{};
                report.Push(k);
                FromJson(v, e, report);
                report.Pop();
                out.insert_or_assign(k, std::move(e));
            }
        }
    } else if (j.is_null()) {
        return;  // null leaves a value as it is
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.is_boolean())
            out = j.get<bool>();
        else
            report.Problem(j, TypeName<T>());
    } else if constexpr (std::is_integral_v<T>) {
        if (!ReadInteger(j, out)) report.Problem(j, TypeName<T>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (j.is_string())
            out = j.get<std::string>();
        else
            report.Problem(j, TypeName<T>());
    } else {
        static_assert(Record<T>, "no field table for this type");
        if (!j.is_object()) {
            report.Problem(j, "object");
            return;
        }
        for (const auto& [k, v] : j.items()) {
            WithFieldForKey<T>(k, [&](const auto& field) {
                report.Push(field.key);
                FromJson(v, out.*field.member, report);
                report.Pop();
            });
        }
    }
}

// Settings records nest a few levels; the parser and the value copies recurse per level,
// so deeper texts are refused before they are parsed.
inline constexpr int kMaxJsonDepth = 64;

// Parses text and reads it over `out`. Text that is not JSON changes nothing and is
// reported as a syntax error; returns whether the text parsed.
template <class T>
bool DecodeText(std::string_view text, T& out, DecodeReport& report, std::string* syntaxError) {
    if (JsonNestingDepth(text) > kMaxJsonDepth) {
        if (syntaxError) *syntaxError = "JSON nested deeper than 64 levels";
        return false;
    }
    // A number no double holds would fail the whole text: it reads as null (the field
    // keeps its value) and is reported.
    int overflowing = 0;
    const std::string fitted = NullOverflowingNumbers(text, &overflowing);
    Json j;
    try {
        j = Json::parse(fitted);
    } catch (const Json::exception& e) {  // also a number too large for a double
        if (syntaxError) *syntaxError = e.what();
        return false;
    }
    if (overflowing > 0)
        report.Note("json: " + std::to_string(overflowing) +
                    " number(s) too large for any type left unset");
    FromJson(j, out, report);
    return true;
}

// The text form of a field's value, as look-ups by field compare it.
template <class M>
std::string FieldText(const M& v) {
    if constexpr (std::is_same_v<M, std::string>)
        return v;
    else if constexpr (std::is_same_v<M, bool>)
        return v ? "true" : "false";
    else if constexpr (std::is_integral_v<M>)
        return std::to_string(v);
    else
        return ToJson(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Whether T has a field of this name; if so, its value's text goes to *text.
template <Record T>
bool FieldTextByName(const T& record, std::string_view name, std::string* text) {
    bool found = false;
    ForEachField<T>([&](const auto& f) {
        if (!found && f.name == name) {
            found = true;
            if (text) *text = FieldText(record.*f.member);
        }
    });
    return found;
}

}  // namespace qvhub::core
