#pragma once

// The outbound HTTP client replaced at link time for fuzzing: every request is answered
// with the next scripted reply; when none is left, with a transport failure.

#include <string>
#include <vector>

namespace qvhub::fuzz {

struct ScriptedReply {
    long status = 200;
    std::string body;
};

void Script(std::vector<ScriptedReply> replies);
std::size_t RequestsSeen();

}  // namespace qvhub::fuzz
