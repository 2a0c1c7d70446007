#pragma once

// The data pipe of a mapping: plain bytes on one connection, frames on the other.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "relay/conn.h"

namespace qvhub::relay {

// The identity of one mapping as both ends carry it into its pipes.
struct BaseConf {
    std::string Name;  // names the mapping in log records
    std::string Type;
    std::int64_t MappingPort = 0;
    bool FlagEncryption = false;
    bool FlagGzip = false;
};

// Sending direction: plain bytes from src, frames of at most 5120 data bytes to dst.
boost::asio::awaitable<void> pipeEncrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                         const std::string& token);
// Receiving direction: frames from src, plain bytes to dst.
boost::asio::awaitable<void> pipeDecrypt(ConnPtr src, ConnPtr dst, const BaseConf& conf,
                                         const std::string& token);

// Runs both directions until either stops; each stop closes both connections.
boost::asio::awaitable<void> DataInteraction(ConnPtr plain, ConnPtr framed, BaseConf conf,
                                             std::string token);

}  // namespace qvhub::relay
