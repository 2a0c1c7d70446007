#pragma once

// The share-link store: every share link, in creation order, mirrored into
// conf/shareLink.data. It checks no rights, paths or ID forms; its callers do.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/record_store.h"
#include "platform/clock.h"

namespace qvhub::files {

// One share link; the file's keys are the field names, in this order.
struct ShareLinkFileList {
    std::string NO;  // share ID: 15 characters of 0-9, a-z, A-Z
    std::string Name;  // owner
    std::string Path;
    std::string Password;  // empty: none
    std::int64_t Size = 0;
    std::int64_t ExpireTime = 0;  // days; 0: never
    std::int64_t UpdateTime = 0;  // Unix seconds the validity runs from
    std::int64_t Edit = 0;        // not 0: visitors may upload
    std::int64_t Count = 0;
    bool IsDir = false;
    std::string TargetName;
    bool StopStatus = false;
    bool AutoAdd = false;
    int Types = 0;  // 0 local, 1 WebDAV space
    bool operator==(const ShareLinkFileList&) const = default;
};

struct ShareLinkTraits {
    using Record = ShareLinkFileList;
    static void Encode(std::string& out, const Record& r);
    static std::optional<Record> Decode(const nlohmann::json& item);
};

inline constexpr std::string_view kShareLinkFile = "shareLink.data";
inline constexpr int kShareIdLength = 15;

// The link's deadline in Unix seconds: UpdateTime + ExpireTime days, 0 when ExpireTime is
// 0 or less. Values from a hand-edited file saturate rather than wrap.
std::int64_t ExpiryInstant(std::int64_t updateTime, std::int64_t expireDays);
// The deadline as local "YYYY-MM-DD hh:mm:ss"; empty without one.
std::string DeadlineText(std::int64_t updateTime, std::int64_t expireDays);

struct StoreAnswer {
    int code = 0;
    std::string message;
    bool operator==(const StoreAnswer&) const = default;
};

struct AddLinkAnswer {
    int code = 0;
    std::string message;
    std::string id;
    std::string password;
    std::string deadline;
};

struct FoundLink {
    ShareLinkFileList link;
    int found = 0;  // 1 or 0
    std::string error;  // "not found" when found is 0
};

class ShareLinkStore {
  public:
    explicit ShareLinkStore(platform::Clock& clock = platform::SystemClock()) : clock_(clock) {}

    // LoadShareLinkJson.
    void Load(const LoadPlan& plan) { store_.Load(plan); }

    AddLinkAnswer AddShareLink(std::string_view owner, std::string_view path,
                               std::string_view password, std::int64_t size,
                               std::int64_t expireDays, std::int64_t edit, bool isDir,
                               bool autoAdd, int types);
    FoundLink GetLinkByNO(std::string_view id) const;
    // A counted download: Count + 1, and the validity starts anew.
    StoreAnswer UpdateLink(std::string_view id);
    // Found by the ID alone; owner and type are not used.
    StoreAnswer UpdateLinkAttribute(std::string_view id, std::string_view owner,
                                    std::string_view password, std::int64_t expireDays,
                                    std::int64_t edit, int types);
    StoreAnswer DeleteShareLink(std::string_view id, std::string_view owner, int types);
    StoreAnswer StartShareLink(std::string_view id, std::string_view owner, int types);
    StoreAnswer StopShareLink(std::string_view id, std::string_view owner, int types);
    std::vector<ShareLinkFileList> GetShareLink(std::string_view owner, bool all, int types) const;

    // The file's content as the store would write it now.
    std::string Encoded() const { return store_.Encode(); }

  private:
    std::int64_t Now() const;
    StoreAnswer SetStopped(std::string_view id, std::string_view owner, int types, bool stop);

    platform::Clock& clock_;
    RecordStore<ShareLinkTraits> store_;
};

// The process-wide store.
ShareLinkStore& ShareLinks();

// What the start-up load of a store file does, given the conf folder and the program's
// folder (empty: the working directory): the old-database case when the host may use it,
// the file is missing beside the program and conf/qvhub.db is a file there.
LoadPlan StoreLoadPlan(const std::filesystem::path& confDir, const std::string& exeDir,
                       std::string_view fileName, std::string_view logName, bool sqliteHost);

// LoadLink: the start step that loads the process-wide store from the start's conf folder.
void LoadLink();

}  // namespace qvhub::files
