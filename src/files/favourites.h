#pragma once

// The favourites store: every favourite, newest first, mirrored into conf/collect.data.
// It checks no rights, paths or sign-ins; its callers do.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/record_store.h"
#include "files/share_links.h"

namespace qvhub::files {

// One favourite; the file's keys are the field names, in this order.
struct CollectFileList {
    int Types = 0;  // 0 local, 1 WebDAV space
    std::string Path;
    std::string Name;  // owner
    std::int64_t Size = 0;
    std::int64_t UpdateTime = 0;  // Unix seconds it was added
    bool IsDir = false;
    bool IsTop = false;  // pinned
    bool operator==(const CollectFileList&) const = default;
};

struct CollectTraits {
    using Record = CollectFileList;
    static void Encode(std::string& out, const Record& r);
    static std::optional<Record> Decode(const nlohmann::json& item);
};

inline constexpr std::string_view kCollectFile = "collect.data";

class CollectStore {
  public:
    // LoadCollectJson.
    void Load(const LoadPlan& plan) { store_.Load(plan); }

    // An owner has one favourite per path, whatever its type.
    StoreAnswer AddCollect(std::string_view path, std::string_view owner, std::int64_t size,
                           std::int64_t addedTime, bool isDir, int types);
    StoreAnswer DeleteCollect(std::string_view path, std::string_view owner, int types);
    StoreAnswer UpdateCollectTop(std::string_view path, std::string_view owner, bool pinned,
                                 int types);
    // Pinned ones first, each group newest first.
    std::vector<CollectFileList> GetCollect(std::string_view owner, bool all, int types) const;

    std::string Encoded() const { return store_.Encode(); }

  private:
    RecordStore<CollectTraits> store_;
};

// The process-wide store.
CollectStore& Favourites();

// LoadCollect: the start step that loads the process-wide store.
void LoadCollect();

}  // namespace qvhub::files
