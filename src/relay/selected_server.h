#pragma once

// The relay server this installation uses: the settings record SelectServer (kept across
// restarts) and whether the data centre accepted it since the start (memory only).

#include <atomic>
#include <cstdint>
#include <string>

namespace qvhub::relay {

// False at every start; set by the data-centre client when its selection is accepted.
extern std::atomic<bool> serverSelected;

// What a reader takes of the live SelectServer record when it connects; never kept.
struct ServerTarget {
    std::string Name;
    std::string IP;
    std::int64_t Port = 0;  // the mapping server's port, 0 = none
    std::string Token;
};
ServerTarget CurrentServer();

}  // namespace qvhub::relay
