#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::core {

// n characters drawn uniformly from 0-9, a-z, A-Z by the secure random source.
std::string GetRandomString(int n);

// The hardware address of the first interface that has one (not the all-zero address
// of the loopback interface), as "00:1a:2b:3c:4d:5e"; empty when there is none.
Result<std::string> GetMac();

// Whether this host may use the embedded SQL tables.
Result<bool> SqliteSupportSystem();

bool IsHexColor(std::string_view text);

// "YYYY-MM-DD" as midnight UTC in Unix seconds.
Result<std::int64_t> ConvertDateToSeconds(std::string_view text);

// A moment as "YYYY-MM-DD hh:mm:ss" in China Standard Time (fixed UTC+8).
std::string FormatBeijingTime(std::chrono::system_clock::time_point t);
std::string GetBeijingTime();

// Whole seconds in words: 1天1小时1分钟1秒, leading zero units left out.
std::string FormatDuration(int seconds);

// Bytes with two decimals: 512.00B, 1.50KB, ... TB, then EB for 2^50.
std::string FormatFileSize(std::uint64_t size);

// A decimal integer with an optional "+" or "-", digits only; nullopt on anything else
// or on 64-bit overflow.
std::optional<std::int64_t> ParseDecimalInt(std::string_view s);

}  // namespace qvhub::core
