#include "relay/server_rows.h"

#include <algorithm>

namespace qvhub::relay {

namespace {
constexpr std::size_t kSubNameBytes = 11;
}

std::string ShortServerName(std::string_view name) {
    std::size_t n = std::min(name.size(), kSubNameBytes);
    // Never end inside a UTF-8 sequence: back off over its continuation bytes.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return std::string(name.substr(0, n));
}

std::vector<dataserver::ServerData> OrderServerRows(std::vector<dataserver::ServerData> rows,
                                                    std::string_view selectedName,
                                                    std::string_view ownName) {
    std::vector<dataserver::ServerData> selected, own, official, rest;
    for (auto& r : rows) {
        r.SubName = ShortServerName(r.Name);
        r.SecondTokenFlag = !r.SecondToken.empty();
        r.SelectStatus = false;
        if (!selectedName.empty() && r.Name == selectedName) {
            r.SelectStatus = true;
            selected.push_back(std::move(r));
        } else if (!ownName.empty() && r.Name == ownName) {
            own.push_back(std::move(r));
        } else if (r.IsBelong) {
            official.push_back(std::move(r));
        } else {
            rest.push_back(std::move(r));
        }
    }
    // sortServerByNameAsc
    std::sort(rest.begin(), rest.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
    std::vector<dataserver::ServerData> out;
    out.reserve(rows.size());
    for (auto* group : {&selected, &own, &official, &rest})
        for (auto& r : *group) out.push_back(std::move(r));
    return out;
}

}  // namespace qvhub::relay
