#pragma once

// Typed reads of JSON that came from outside (provider and peer replies, request bodies,
// restored files). A missing key, a value of another type or a number that does not fit
// the wanted type answers an error value; nothing here throws or indexes a const value.
// Works with both nlohmann::json and nlohmann::ordered_json.
//
//   JsonFind(j, "k")           the member, or nullptr (also when j is not an object)
//   JsonAs<T>(v)               v as T
//   JsonGet<T>(j, "k")         the member as T; missing is an error
//   JsonGetOr<T>(j, "k", d)    the member as T; missing or null gives d
//
// T: bool, std::string, an integer type (range-checked, integral JSON numbers only),
// double (any finite JSON number), or a std::vector of one of these (a list, every
// element of that type).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

template <class J>
const J* JsonFind(const J& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member if it is an object (or an array), else nullptr.
template <class J>
const J* JsonObjectAt(const J& object, std::string_view key) {
    const J* v = JsonFind(object, key);
    return v && v->is_object() ? v : nullptr;
}
template <class J>
const J* JsonArrayAt(const J& object, std::string_view key) {
    const J* v = JsonFind(object, key);
    return v && v->is_array() ? v : nullptr;
}

namespace json_read_detail {
template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class T>
constexpr const char* Wanted() {
    if constexpr (IsVector<T>::value)
        return "a list of the wanted kind";
    else if constexpr (std::is_same_v<T, bool>)
        return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>)
        return "a string";
    else if constexpr (std::is_floating_point_v<T>)
        return "a number";
    else
        return "an integer in range";
}
}  // namespace json_read_detail

template <class T, class J>
Result<T> JsonAs(const J& v) {
    using json_read_detail::Wanted;
    const auto wrong = [&] { return Fail("not {}", Wanted<T>()); };
    if constexpr (json_read_detail::IsVector<T>::value) {
        if (!v.is_array()) return wrong();
        T out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto got = JsonAs<typename T::value_type>(e);
            if (!got) return wrong();
            out.push_back(std::move(*got));
        }
        return out;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return wrong();
        return v.template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return wrong();
        return v.template get_ref<const std::string&>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) return wrong();
        const double d = v.template get<double>();
        if (!std::isfinite(d) || d > static_cast<double>(std::numeric_limits<T>::max()) ||
            d < -static_cast<double>(std::numeric_limits<T>::max()))
            return wrong();
        return static_cast<T>(d);
    } else {
        static_assert(std::is_integral_v<T>, "JsonAs: bool, std::string, integers or double");
        if (v.is_number_unsigned()) {
            const auto n = v.template get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return wrong();
            return static_cast<T>(n);
        }
        if (v.is_number_integer()) {
            const auto n = v.template get<std::int64_t>();
            if (!std::in_range<T>(n)) return wrong();
            return static_cast<T>(n);
        }
        return wrong();
    }
}

template <class T, class J>
Result<T> JsonGet(const J& object, std::string_view key) {
    const J* v = JsonFind(object, key);
    if (!v) return Fail("\"{}\" missing", key);
    auto got = JsonAs<T>(*v);
    if (!got) return Fail("\"{}\" {}", key, got.error().message);
    return got;
}

template <class T, class J>
Result<T> JsonGetOr(const J& object, std::string_view key, T fallback) {
    const J* v = JsonFind(object, key);
    if (!v || v->is_null()) return fallback;
    return JsonGet<T>(object, key);
}

}  // namespace qvhub::core
