#pragma once

// Directory listings: the listing row, the hidden names, the six sort orders and
// FilesGet, which turns a gated path into the rows of a file list.

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qvhub::files {

// One listing row. Its JSON keys are its field names, in this order.
struct FileInfo {
    std::string Path;
    std::string AbsPath;
    std::string Name;
    std::string ShortName;
    std::string PrevName;
    bool IsDir = false;
    bool IsPic = false;
    bool IsWord = false;
    bool IsExcel = false;
    bool IsPpt = false;
    bool IsPdf = false;
    bool IsTxt = false;
    bool IsRar = false;
    bool IsVideo = false;
    bool IsMusic = false;
    bool IsOpen = false;
    std::string Size;
    std::int64_t RealSize = 0;
    std::string ModTime;
    bool operator==(const FileInfo&) const = default;
};

// Left out of every listing and every count.
bool IsHiddenName(std::string_view name);

// The name for display: whole up to 26 bytes, else its first 19 bytes and "...".
std::string ShortName(std::string_view name);

// The kind flags of a file's row (IsPic ... IsMusic) by its name's extension.
void SetKind(FileInfo& row);

// Local time as "2024-05-01 09:03:07".
std::string FormatModTime(std::time_t t);

// What the six sort orders compare: the entry as the directory read reports it.
struct DirEntry {
    std::string name;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool isDir = false;  // as read: a link to a folder is not one
};

// Sort codes "1" to "6": name, size, time, each ascending then descending. Any other
// code leaves the entries in ascending byte order of their names.
void SortEntries(std::vector<DirEntry>& entries, std::string_view sortCode);
bool SortByNameAsc(const DirEntry& a, const DirEntry& b);
bool SortByNameDesc(const DirEntry& a, const DirEntry& b);
bool SortBySizeAsc(const DirEntry& a, const DirEntry& b);
bool SortBySizeDesc(const DirEntry& a, const DirEntry& b);
bool SortByTimeAsc(const DirEntry& a, const DirEntry& b);
bool SortByTimeDesc(const DirEntry& a, const DirEntry& b);

struct ListOptions {
    int limit = 0;               // < 1: no limit
    std::string sort;            // "1" .. "6", anything else none
    std::string catalog;         // "folder": folders only, and counts of folders only
    std::string absPath;         // display path the rows' AbsPath starts with
    std::string object = "all";  // "folder", "file" or anything else for both
};

struct Listing {
    int code = 0;  // 0 or 1
    std::string message;
    std::vector<FileInfo> rows;
};

// FilesGet: path is absolute (a folder, "/" included) or a root string of several
// folders joined by "|" (their top level). The path must have passed the path gate.
Listing FilesGet(const std::string& path, const ListOptions& options);

// GetDirObjectNum: visible entries of a folder (folders only for catalog "folder"); 0 when
// it cannot be read.
int GetDirObjectNum(const std::string& dir, std::string_view catalog);

// The rows as a JSON array (null when empty), written directly for large folders; names
// that are not valid UTF-8 get U+FFFD for each bad byte.
void AppendRowsJson(std::string& out, const std::vector<FileInfo>& rows);
nlohmann::ordered_json RowsJson(const std::vector<FileInfo>& rows);

}  // namespace qvhub::files
