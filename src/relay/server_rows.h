#pragma once

// The rows of the relay-server page, as the browser shows them.

#include <string>
#include <string_view>
#include <vector>

#include "relay/data_center.h"

namespace qvhub::relay {

// The first 11 bytes of a server name (the whole name when shorter).
std::string ShortServerName(std::string_view name);

// Fills the page fields of each row and orders them: the selected server, the own server,
// the official ones (each in the reply's order), then the rest by name, byte-wise.
std::vector<dataserver::ServerData> OrderServerRows(std::vector<dataserver::ServerData> rows,
                                                    std::string_view selectedName,
                                                    std::string_view ownName);

}  // namespace qvhub::relay
