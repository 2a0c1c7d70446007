#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qvhub::core {

// A DNS A-record query in wire form: the given id, recursion desired, one question
// (name, type A, class IN). The name may end in "." or not.
Result<std::vector<std::uint8_t>> BuildAQuery(std::uint16_t id, std::string_view name);

// What a reply to our query says.
struct AReply {
    bool matches = false;                // a reply whose id is ours
    std::vector<std::string> addresses;  // dotted A records, in answer order
};

// Reads a reply. A packet that is not a reply to id gives matches == false (the caller
// keeps waiting); a reply that is cut short or malformed gives an error. Every length
// and name pointer is checked, so a hostile packet cannot read past its end or loop.
Result<AReply> ParseAReply(std::span<const std::uint8_t> packet, std::uint16_t id);

}  // namespace qvhub::core
