#include "files/share_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include "core/file_utils.h"
#include "core/log.h"
#include "core/start_sequence.h"
#include "core/start_values.h"
#include "core/values.h"
#include "web/request_rules.h"

namespace qvhub::files {
namespace {

constexpr std::string_view kInsertFailed = "insert shareLink db failed";
constexpr std::string_view kUpdateFailed = "update shareLink failed";
constexpr std::string_view kDeleteFailed = "delete shareLink failed";
constexpr std::string_view kStartFailed = "start shareLink failed";
constexpr std::string_view kStopFailed = "stop shareLink failed";
constexpr std::int64_t kDaySeconds = 86'400;

void Key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

void Number(std::string& out, std::string_view key, std::int64_t v) {
    Key(out, key);
    out += std::to_string(v);
    out += ',';
}

void Flag(std::string& out, std::string_view key, bool v) {
    Key(out, key);
    out += v ? "true" : "false";
    out += ',';
}

void Text(std::string& out, std::string_view key, std::string_view v) {
    Key(out, key);
    AppendJsonText(out, v);
    out += ',';
}

// The step's not-found error, also logged as the step logs it.
Error NotFound(std::string_view id) {
    core::qvlog::Error("not found id={}", id);
    return Error{fmt::format("not found id={}", id)};
}

StoreAnswer Answer(const Status& s, std::string_view id, std::string_view failed) {
    if (s) return {web::kCodeSuccess, std::string(web::kMsgSuccess)};
    core::qvlog::Error("{}({}): {}", failed, id, s.error().message);
    return {web::kCodeFail, std::string(failed)};
}

}  // namespace

void ShareLinkTraits::Encode(std::string& out, const Record& r) {
    out += '{';
    Text(out, "NO", r.NO);
    Text(out, "Name", r.Name);
    Text(out, "Path", r.Path);
    Text(out, "Password", r.Password);
    Number(out, "Size", r.Size);
    Number(out, "ExpireTime", r.ExpireTime);
    Number(out, "UpdateTime", r.UpdateTime);
    Number(out, "Edit", r.Edit);
    Number(out, "Count", r.Count);
    Flag(out, "IsDir", r.IsDir);
    Text(out, "TargetName", r.TargetName);
    Flag(out, "StopStatus", r.StopStatus);
    Flag(out, "AutoAdd", r.AutoAdd);
    Key(out, "Types");
    out += std::to_string(r.Types);
    out += '}';
}

std::optional<ShareLinkFileList> ShareLinkTraits::Decode(const nlohmann::json& item) {
    Record r;
    const bool ok = ReadField(item, "NO", r.NO) && ReadField(item, "Name", r.Name) &&
                    ReadField(item, "Path", r.Path) && ReadField(item, "Password", r.Password) &&
                    ReadField(item, "Size", r.Size) &&
                    ReadField(item, "ExpireTime", r.ExpireTime) &&
                    ReadField(item, "UpdateTime", r.UpdateTime) &&
                    ReadField(item, "Edit", r.Edit) && ReadField(item, "Count", r.Count) &&
                    ReadField(item, "IsDir", r.IsDir) &&
                    ReadField(item, "TargetName", r.TargetName) &&
                    ReadField(item, "StopStatus", r.StopStatus) &&
                    ReadField(item, "AutoAdd", r.AutoAdd) && ReadField(item, "Types", r.Types);
    if (!ok) return std::nullopt;
    return r;
}

std::int64_t ExpiryInstant(std::int64_t updateTime, std::int64_t expireDays) {
    if (expireDays <= 0) return 0;
    std::int64_t span = 0, at = 0;
    if (__builtin_mul_overflow(expireDays, kDaySeconds, &span) ||
        __builtin_add_overflow(updateTime, span, &at))
        return std::numeric_limits<std::int64_t>::max();
    return at == 0 ? 1 : at;  // 0 would read as "never"
}

std::string DeadlineText(std::int64_t updateTime, std::int64_t expireDays) {
    const auto at = ExpiryInstant(updateTime, expireDays);
    if (at == 0) return {};
    const auto t = static_cast<std::time_t>(at);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::int64_t ShareLinkStore::Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
}

AddLinkAnswer ShareLinkStore::AddShareLink(std::string_view owner, std::string_view path,
                                           std::string_view password, std::int64_t size,
                                           std::int64_t expireDays, std::int64_t edit,
                                           bool isDir, bool autoAdd, int types) {
    AddLinkAnswer answer;
    bool existed = false;
    std::string id;
    auto s = store_.Change([&](std::vector<ShareLinkFileList>& list) -> Result<bool> {
        auto taken = [&](const std::string& candidate) {
            return std::any_of(list.begin(), list.end(),
                               [&](const ShareLinkFileList& r) { return r.NO == candidate; });
        };
        do {
            id = core::GetRandomString(kShareIdLength);
        } while (taken(id));
        const auto now = Now();
        for (auto& r : list) {
            if (r.Name != owner || r.Path != path) continue;
            existed = true;
            r.AutoAdd = r.AutoAdd && autoAdd;
            answer = {web::kCodeExists, std::string(web::kMsgExists), r.NO, r.Password,
                      DeadlineText(r.UpdateTime, r.ExpireTime)};
            return true;
        }
        ShareLinkFileList r;
        r.NO = id;
        r.Name = owner;
        r.Path = path;
        r.Password = password;
        r.Size = size;
        r.ExpireTime = expireDays;
        r.UpdateTime = now;
        r.Edit = edit;
        r.IsDir = isDir;
        r.AutoAdd = autoAdd;
        r.Types = types;
        list.push_back(std::move(r));
        answer = {web::kCodeSuccess, std::string(web::kMsgSuccess), id, std::string(password),
                  DeadlineText(now, expireDays)};
        return true;
    });
    if (existed) return answer;  // a failed rewrite of the flag is not reported
    if (!s) {
        core::qvlog::Error("{}({}): {}", kInsertFailed, id, s.error().message);
        return {web::kCodeFail, std::string(kInsertFailed), {}, {}, {}};
    }
    return answer;
}

FoundLink ShareLinkStore::GetLinkByNO(std::string_view id) const {
    return store_.Read([&](const std::vector<ShareLinkFileList>& list) {
        for (const auto& r : list)
            if (r.NO == id) return FoundLink{r, 1, {}};
        return FoundLink{{}, 0, "not found"};
    });
}

StoreAnswer ShareLinkStore::UpdateLink(std::string_view id) {
    auto s = store_.Change([&](std::vector<ShareLinkFileList>& list) -> Result<bool> {
        for (auto& r : list)
            if (r.NO == id) {
                r.UpdateTime = Now();
                ++r.Count;
                return true;
            }
        return std::unexpected(NotFound(id));
    });
    return Answer(s, id, kUpdateFailed);
}

StoreAnswer ShareLinkStore::UpdateLinkAttribute(std::string_view id, std::string_view,
                                                std::string_view password,
                                                std::int64_t expireDays, std::int64_t edit, int) {
    auto s = store_.Change([&](std::vector<ShareLinkFileList>& list) -> Result<bool> {
        for (auto& r : list)
            if (r.NO == id) {
                r.ExpireTime = expireDays;
                r.Password = password;
                r.Edit = edit;
                r.AutoAdd = false;
                r.UpdateTime = Now();
                return true;
            }
        return std::unexpected(NotFound(id));
    });
    return Answer(s, id, kUpdateFailed);
}

StoreAnswer ShareLinkStore::DeleteShareLink(std::string_view id, std::string_view owner,
                                            int types) {
    auto s = store_.Change([&](std::vector<ShareLinkFileList>& list) -> Result<bool> {
        auto it = std::find_if(list.begin(), list.end(), [&](const ShareLinkFileList& r) {
            return r.NO == id && r.Name == owner && r.Types == types;
        });
        if (it == list.end()) return Fail("{} not found {}", owner, id);
        list.erase(it);
        return true;
    });
    return Answer(s, id, kDeleteFailed);
}

StoreAnswer ShareLinkStore::SetStopped(std::string_view id, std::string_view owner, int types,
                                       bool stop) {
    auto s = store_.Change([&](std::vector<ShareLinkFileList>& list) -> Result<bool> {
        for (auto& r : list)
            if (r.NO == id && r.Name == owner && r.Types == types) {
                r.StopStatus = stop;
                return true;
            }
        return std::unexpected(NotFound(id));
    });
    return Answer(s, id, stop ? kStopFailed : kStartFailed);
}

StoreAnswer ShareLinkStore::StartShareLink(std::string_view id, std::string_view owner,
                                           int types) {
    return SetStopped(id, owner, types, false);
}

StoreAnswer ShareLinkStore::StopShareLink(std::string_view id, std::string_view owner, int types) {
    return SetStopped(id, owner, types, true);
}

std::vector<ShareLinkFileList> ShareLinkStore::GetShareLink(std::string_view owner, bool all,
                                                            int types) const {
    return store_.Read([&](const std::vector<ShareLinkFileList>& list) {
        std::vector<ShareLinkFileList> out;
        for (const auto& r : list)
            if (r.Types == types && (all || r.Name == owner)) out.push_back(r);
        return out;
    });
}

ShareLinkStore& ShareLinks() {
    static ShareLinkStore store;
    return store;
}

LoadPlan StoreLoadPlan(const std::filesystem::path& confDir, const std::string& exeDir,
                       std::string_view fileName, std::string_view logName, bool sqliteHost) {
    LoadPlan plan;
    plan.file = confDir / fileName;
    plan.logName = logName;
    if (sqliteHost) {
        const std::string base = exeDir.empty() ? "conf/" : exeDir + "/conf/";
        plan.legacyDatabase = core::IsObjectAttribute(base + std::string(fileName)) == -1 &&
                              core::IsObjectAttribute(base + "qvhub.db") == 1;
    }
    return plan;
}

void LoadLink() {
    auto confDir = core::GetStartValues().confDir;
    if (confDir.empty()) confDir = "conf";
    ShareLinks().Load(StoreLoadPlan(confDir, core::GetExePath(), kShareLinkFile, "shareLink",
                                    core::SqliteSupportSystem().value_or(false)));
}

namespace {
const core::StartStepRegistrar kLoadLinkStep{"LoadLink", [](std::stop_token) { LoadLink(); }};
}  // namespace

}  // namespace qvhub::files
