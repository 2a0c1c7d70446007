#pragma once

// Control of this installation's own mapping server: start, stop and restart, serialised by
// one lock, and the pure rules of the settings form.

#include <optional>
#include <string>
#include <string_view>

#include "relay/mapping_client.h"

namespace qvhub::relay {

using client::Answer;

// (0, "success" | "already start service") or (1, the failure).
Answer QVSStart();
// (0, "success" | "already stop service") or (1, the failure).
Answer QVSStop();
// Stops the server, then answers QVSStart's result.
Answer QVSRestart();

// The server's token must fit the registry's own rule (5 to 15 bytes); otherwise the text
// of the refusal.
std::optional<std::string> CheckLocalToken(std::string_view token);
// The connection limit of the form: empty gives 0; any other text must read as 1 to 999
// (a text that is no number reads as 0).
std::optional<int> ParseMaxConnectNum(std::string_view text);

}  // namespace qvhub::relay
