#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// The web files built into the program: one gzip stream per file under its store name
// ("static/..."), read-only for the life of the process.
namespace qvhub::web::asset {

inline constexpr std::uint32_t kModeDir = 1u << 31;

// The file information of one stored file.
struct StoredFileInfo {
    std::string name;  // the full store name
    std::int64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t modTime = 0;  // Unix seconds

    const std::string& Name() const { return name; }
    std::int64_t Size() const { return size; }
    std::uint32_t Mode() const { return mode; }
    std::chrono::system_clock::time_point ModTime() const {
        return std::chrono::system_clock::time_point(std::chrono::seconds(modTime));
    }
    bool IsDir() const { return (mode & kModeDir) != 0; }
    std::nullptr_t Sys() const { return nullptr; }
};

// One file after decompression.
struct AssetRecord {
    std::string bytes;
    StoredFileInfo info;
};

// One entry of the name table: the compressed stream and the constants recorded at build.
struct StoredFile {
    std::string_view name;
    std::span<const unsigned char> gz;
    std::int64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t modTime = 0;
    Result<AssetRecord> (*accessor)() = nullptr;

    StoredFileInfo Info() const { return {std::string(name), size, mode, modTime}; }
};

// The name table (generated at build time), in no promised order.
std::span<const StoredFile> StoredFiles();

// One node of the directory tree; a file has an accessor and no children.
struct AssetTree {
    Result<AssetRecord> (*Func)() = nullptr;
    std::map<std::string, AssetTree, std::less<>> Children;
};

// The tree, built on first use from the name table.
const AssetTree& Tree();

// The uncompressed bytes of a gzip stream; name only labels the error.
Result<std::string> DecompressAsset(std::span<const unsigned char> gz, std::string_view name);

// Decompresses a table entry into a fresh record (what every accessor does).
Result<AssetRecord> ReadStored(const StoredFile& file);

// Exact, case-sensitive look-up after turning backslashes into slashes; nullptr on a miss.
const StoredFile* FindStored(std::string_view name);

Result<std::string> Asset(std::string_view name);
Result<StoredFileInfo> AssetInfo(std::string_view name);
// The names of a directory's children; the empty name is the root.
Result<std::vector<std::string>> AssetDir(std::string_view name);

}  // namespace qvhub::web::asset
