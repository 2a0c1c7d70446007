#include "files/favourites.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/start_sequence.h"
#include "core/start_values.h"
#include "core/values.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kInsertFailed = "insert collect db failed";

bool Matches(const CollectFileList& r, std::string_view path, std::string_view owner, int types) {
    return r.Name == owner && r.Path == path && r.Types == types;
}

StoreAnswer Answer(const Status& s, std::string_view path, std::string_view what) {
    if (s) return {web::kCodeSuccess, std::string(web::kMsgSuccess)};
    core::qvlog::Error("{} collect failed({}): {}", what, path, s.error().message);
    return {web::kCodeFail, s.error().message};
}

}  // namespace

void CollectTraits::Encode(std::string& out, const Record& r) {
    out += fmt::format(R"({{"Types":{},"Path":)", r.Types);
    AppendJsonText(out, r.Path);
    out += R"(,"Name":)";
    AppendJsonText(out, r.Name);
    out += fmt::format(R"(,"Size":{},"UpdateTime":{},"IsDir":{},"IsTop":{}}})", r.Size,
                       r.UpdateTime, r.IsDir, r.IsTop);
}

std::optional<CollectFileList> CollectTraits::Decode(const nlohmann::json& item) {
    Record r;
    const bool ok = ReadField(item, "Types", r.Types) && ReadField(item, "Path", r.Path) &&
                    ReadField(item, "Name", r.Name) && ReadField(item, "Size", r.Size) &&
                    ReadField(item, "UpdateTime", r.UpdateTime) &&
                    ReadField(item, "IsDir", r.IsDir) && ReadField(item, "IsTop", r.IsTop);
    if (!ok) return std::nullopt;
    return r;
}

StoreAnswer CollectStore::AddCollect(std::string_view path, std::string_view owner,
                                     std::int64_t size, std::int64_t addedTime, bool isDir,
                                     int types) {
    bool existed = false;
    auto s = store_.Change([&](std::vector<CollectFileList>& list) -> Result<bool> {
        for (const auto& r : list)
            if (r.Name == owner && r.Path == path) {
                existed = true;
                return false;
            }
        list.insert(list.begin(), CollectFileList{types, std::string(path), std::string(owner),
                                                  size, addedTime, isDir, false});
        return true;
    });
    if (existed) {
        core::qvlog::Error("AddCollect({}) failed exist({}, {})", owner, path, 1);
        return {web::kCodeExists, std::string(web::kMsgExists)};
    }
    if (!s) {
        core::qvlog::Error("{}({}): {}", kInsertFailed, path, s.error().message);
        return {web::kCodeFail, std::string(kInsertFailed)};
    }
    return {web::kCodeSuccess, std::string(web::kMsgSuccess)};
}

StoreAnswer CollectStore::DeleteCollect(std::string_view path, std::string_view owner, int types) {
    auto s = store_.Change([&](std::vector<CollectFileList>& list) -> Result<bool> {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const CollectFileList& r) { return Matches(r, path, owner, types); });
        if (it == list.end()) return Fail("{} not found {}", owner, path);
        list.erase(it);
        return true;
    });
    return Answer(s, path, "delete");
}

StoreAnswer CollectStore::UpdateCollectTop(std::string_view path, std::string_view owner,
                                           bool pinned, int types) {
    auto s = store_.Change([&](std::vector<CollectFileList>& list) -> Result<bool> {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const CollectFileList& r) { return Matches(r, path, owner, types); });
        if (it == list.end()) return Fail("{} not found {}", owner, path);
        if (it->IsTop == pinned) return false;
        it->IsTop = pinned;
        return true;
    });
    return Answer(s, path, "update");
}

std::vector<CollectFileList> CollectStore::GetCollect(std::string_view owner, bool all,
                                                      int types) const {
    return store_.Read([&](const std::vector<CollectFileList>& list) {
        std::vector<CollectFileList> out;
        for (const auto& r : list)
            if (r.Types == types && (all || r.Name == owner)) out.push_back(r);
        std::stable_partition(out.begin(), out.end(),
                              [](const CollectFileList& r) { return r.IsTop; });
        return out;
    });
}

CollectStore& Favourites() {
    static CollectStore store;
    return store;
}

void LoadCollect() {
    auto confDir = core::GetStartValues().confDir;
    if (confDir.empty()) confDir = "conf";
    Favourites().Load(StoreLoadPlan(confDir, core::GetExePath(), kCollectFile, "collect",
                                    core::SqliteSupportSystem().value_or(false)));
}

namespace {
const core::StartStepRegistrar kLoadCollectStep{"LoadCollect",
                                                [](std::stop_token) { LoadCollect(); }};
}  // namespace

}  // namespace qvhub::files
