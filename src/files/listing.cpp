#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/file_utils.h"
#include "core/log.h"
#include "platform/unique_fd.h"

namespace qvhub::files {
namespace {

constexpr std::array<std::string_view, 8> kHiddenNames = {"System Volume Information",
                                                          "Config.Msi",
                                                          "hiberfil.sys",
                                                          "pagefile.sys",
                                                          "swapfile.sys",
                                                          "BOOTNXT",
                                                          "DumpStack.log.tmp",
                                                          "bootmgr"};

constexpr std::size_t kShortNameMax = 26;
constexpr std::size_t kShortNameKeep = 19;

unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Byte order of the ASCII-lower-cased names.
int CompareFolded(std::string_view a, std::string_view b) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = LowerAscii(static_cast<unsigned char>(a[i]));
        const auto y = LowerAscii(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::int64_t MtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The directory's entries (names and what the read reports), names in byte order.
// lstatAll asks for sizes and times too (the size and time orders need them).
std::expected<std::vector<DirEntry>, std::string> ReadDir(int dirFd, bool lstatAll) {
    const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return std::unexpected(std::string(std::strerror(errno)));
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
        const int err = errno;
        ::close(dupFd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    std::vector<DirEntry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        DirEntry e;
        e.name.assign(name);
        bool known = d->d_type != DT_UNKNOWN;
        e.isDir = d->d_type == DT_DIR;
        if (lstatAll || !known) {
            struct stat st {};
            if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e.isDir = S_ISDIR(st.st_mode);
                e.size = st.st_size;
                e.mtimeNs = MtimeNs(st);
            }
        }
        entries.push_back(std::move(e));
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

platform::UniqueFd OpenDir(const std::string& path) {
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void SetKind(FileInfo& row) {
    switch (core::GetFileType(row.Name)) {
        case 0:
            row.IsPic = true;
            break;
        case 1:
            row.IsWord = true;
            break;
        case 2:
            row.IsExcel = true;
            break;
        case 3:
            row.IsPpt = true;
            break;
        case 4:
            row.IsPdf = true;
            break;
        case 5:
            row.IsTxt = true;
            break;
        case 6:
            row.IsRar = true;
            break;
        case 7:
            row.IsVideo = true;
            break;
        case 8:
            row.IsMusic = true;
            break;
        default:
            break;
    }
}

namespace {

std::string CountText(const std::string& dir, std::string_view catalog) {
    return std::to_string(GetDirObjectNum(dir, catalog)) + "项";
}

// The top level of a user with several roots.
Listing ListRoots(const std::string& rootString, const ListOptions& options) {
    Listing out{0, "success", {}};
    std::size_t start = 0;
    while (start <= rootString.size()) {
        auto bar = rootString.find('|', start);
        if (bar == std::string::npos) bar = rootString.size();
        const std::string target = rootString.substr(start, bar - start);
        start = bar + 1;
        if (target.empty()) continue;
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) {
            core::qvlog::Error("err={}", std::strerror(errno));
            continue;
        }
        FileInfo row;
        row.Name = BaseName(target);
        row.Path = target;
        row.AbsPath = "/" + row.Name;
        row.IsDir = true;
        row.Size = CountText(target, options.catalog);
        row.ModTime = "none";
        out.rows.push_back(std::move(row));
    }
    return out;
}

void AppendEscaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence is copied; every other byte becomes U+FFFD.
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned b = p[i + k];
            const unsigned bl = k == 1 ? lo : 0x80, bh = k == 1 ? hi : 0xBF;
            ok = b >= bl && b <= bh;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
}

void AppendString(std::string& out, std::string_view key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    AppendEscaped(out, value);
    out += '"';
}

void AppendBool(std::string& out, std::string_view key, bool value) {
    out += '"';
    out += key;
    out += "\":";
    out += value ? "true" : "false";
}

std::string ValidUtf8(std::string_view s) {
    // The escaper's output for text without quotes, controls or backslashes is the text
    // itself with bad bytes replaced; the rare others are cheap enough to unescape.
    std::string escaped;
    AppendEscaped(escaped, s);
    if (escaped.find('\\') == std::string::npos) return escaped;
    return nlohmann::json::parse("\"" + escaped + "\"").get<std::string>();
}

}  // namespace

bool IsHiddenName(std::string_view name) {
    if (name.starts_with('.') || name.starts_with('$')) return true;
    return std::find(kHiddenNames.begin(), kHiddenNames.end(), name) != kHiddenNames.end();
}

std::string ShortName(std::string_view name) {
    if (name.size() <= kShortNameMax) return std::string(name);
    return std::string(name.substr(0, kShortNameKeep)) + "...";
}

std::string FormatModTime(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool SortByNameAsc(const DirEntry& a, const DirEntry& b) {
    return CompareFolded(a.name, b.name) < 0;
}
bool SortByNameDesc(const DirEntry& a, const DirEntry& b) {
    return CompareFolded(a.name, b.name) > 0;
}
bool SortBySizeAsc(const DirEntry& a, const DirEntry& b) {
    return a.size != b.size ? a.size < b.size : a.name < b.name;
}
bool SortBySizeDesc(const DirEntry& a, const DirEntry& b) {
    return a.size != b.size ? a.size > b.size : a.name < b.name;
}
bool SortByTimeAsc(const DirEntry& a, const DirEntry& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.name < b.name;
}
bool SortByTimeDesc(const DirEntry& a, const DirEntry& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs > b.mtimeNs : a.name < b.name;
}

void SortEntries(std::vector<DirEntry>& entries, std::string_view sortCode) {
    using Less = bool (*)(const DirEntry&, const DirEntry&);
    Less less = nullptr;
    if (sortCode == "1") less = SortByNameAsc;
    if (sortCode == "2") less = SortByNameDesc;
    if (sortCode == "3") less = SortBySizeAsc;
    if (sortCode == "4") less = SortBySizeDesc;
    if (sortCode == "5") less = SortByTimeAsc;
    if (sortCode == "6") less = SortByTimeDesc;
    if (less) std::stable_sort(entries.begin(), entries.end(), less);
}

int GetDirObjectNum(const std::string& dir, std::string_view catalog) {
    auto fd = OpenDir(dir);
    auto entries = fd.ok() ? ReadDir(fd.get(), false)
                           : std::expected<std::vector<DirEntry>, std::string>(
                                 std::unexpected(std::string(std::strerror(errno))));
    if (!entries) {
        core::qvlog::Error("readDir path {} err : {}", dir, entries.error());
        return 0;
    }
    const bool foldersOnly = catalog == "folder";
    return static_cast<int>(std::count_if(entries->begin(), entries->end(), [&](const DirEntry& e) {
        return !IsHiddenName(e.name) && (!foldersOnly || e.isDir);
    }));
}

Listing FilesGet(const std::string& path, const ListOptions& options) {
    if (path.empty()) {
        core::qvlog::Error("path undefine");
        return {1, "path undefine", {}};
    }
    if (path.find('|') != std::string::npos) return ListRoots(path, options);
    if (!path.starts_with('/')) {
        core::qvlog::Error("abs path {} err: {}", path, "not absolute");
        return {1, "abs path err", {}};
    }
    core::qvlog::Info("Dir: {}", path);

    const bool sizeOrTime = options.sort >= "3" && options.sort <= "6" && options.sort.size() == 1;
    auto fd = OpenDir(path);
    auto entries = fd.ok() ? ReadDir(fd.get(), sizeOrTime)
                           : std::expected<std::vector<DirEntry>, std::string>(
                                 std::unexpected(std::string(std::strerror(errno))));
    if (!entries) {
        core::qvlog::Error("readDir path {} err : {}", path, entries.error());
        return {1, "readdir path(" + path + ")err", {}};
    }
    SortEntries(*entries, options.sort);

    std::string dir = path;
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    const int limit = options.limit;
    const bool foldersOnly = options.catalog == "folder";
    std::vector<FileInfo> folders, files;
    for (const auto& e : *entries) {
        if (IsHiddenName(e.name)) continue;
        if (options.object == "folder" && !e.isDir) continue;
        if (options.object == "file" && e.isDir) continue;
        struct stat st {};
        if (::fstatat(fd.get(), e.name.c_str(), &st, 0) != 0) {
            core::qvlog::Error("get {} faild({})", e.name, std::strerror(errno));
            continue;
        }
        const bool isDir = S_ISDIR(st.st_mode);
        if (!isDir && foldersOnly) continue;
        FileInfo row;
        row.Path = dir + "/" + e.name;
        row.AbsPath = options.absPath + "/" + e.name;
        row.Name = e.name;
        row.ShortName = ShortName(e.name);
        row.IsDir = isDir;
        row.RealSize = st.st_size;
        row.ModTime = FormatModTime(st.st_mtim.tv_sec);
        if (isDir) {
            row.Size = limit < 1 ? "0B" : CountText(row.Path, options.catalog);
            folders.push_back(std::move(row));
            if (limit >= 1 && static_cast<int>(folders.size()) >= limit) break;
        } else {
            row.Size = core::FormatInterFileSize(st.st_size);
            SetKind(row);
            files.push_back(std::move(row));
        }
    }
    if (limit >= 1) {
        const auto room =
            static_cast<std::size_t>(limit) - std::min<std::size_t>(folders.size(), limit);
        if (files.size() > room) files.resize(room);
    }
    Listing out{0, "success", std::move(folders)};
    out.rows.reserve(out.rows.size() + files.size());
    std::move(files.begin(), files.end(), std::back_inserter(out.rows));
    return out;
}

void AppendRowsJson(std::string& out, const std::vector<FileInfo>& rows) {
    if (rows.empty()) {
        out += "null";
        return;
    }
    out.reserve(out.size() + rows.size() * 360);
    out += '[';
    bool first = true;
    for (const auto& r : rows) {
        if (!first) out += ',';
        first = false;
        out += '{';
        AppendString(out, "Path", r.Path);
        out += ',';
        AppendString(out, "AbsPath", r.AbsPath);
        out += ',';
        AppendString(out, "Name", r.Name);
        out += ',';
        AppendString(out, "ShortName", r.ShortName);
        out += ',';
        AppendString(out, "PrevName", r.PrevName);
        out += ',';
        AppendBool(out, "IsDir", r.IsDir);
        out += ',';
        AppendBool(out, "IsPic", r.IsPic);
        out += ',';
        AppendBool(out, "IsWord", r.IsWord);
        out += ',';
        AppendBool(out, "IsExcel", r.IsExcel);
        out += ',';
        AppendBool(out, "IsPpt", r.IsPpt);
        out += ',';
        AppendBool(out, "IsPdf", r.IsPdf);
        out += ',';
        AppendBool(out, "IsTxt", r.IsTxt);
        out += ',';
        AppendBool(out, "IsRar", r.IsRar);
        out += ',';
        AppendBool(out, "IsVideo", r.IsVideo);
        out += ',';
        AppendBool(out, "IsMusic", r.IsMusic);
        out += ',';
        AppendBool(out, "IsOpen", r.IsOpen);
        out += ',';
        AppendString(out, "Size", r.Size);
        out += ",\"RealSize\":";
        out += std::to_string(r.RealSize);
        out += ',';
        AppendString(out, "ModTime", r.ModTime);
        out += '}';
    }
    out += ']';
}

nlohmann::ordered_json RowsJson(const std::vector<FileInfo>& rows) {
    if (rows.empty()) return nullptr;
    auto list = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        list.push_back({{"Path", ValidUtf8(r.Path)},
                        {"AbsPath", ValidUtf8(r.AbsPath)},
                        {"Name", ValidUtf8(r.Name)},
                        {"ShortName", ValidUtf8(r.ShortName)},
                        {"PrevName", ValidUtf8(r.PrevName)},
                        {"IsDir", r.IsDir},
                        {"IsPic", r.IsPic},
                        {"IsWord", r.IsWord},
                        {"IsExcel", r.IsExcel},
                        {"IsPpt", r.IsPpt},
                        {"IsPdf", r.IsPdf},
                        {"IsTxt", r.IsTxt},
                        {"IsRar", r.IsRar},
                        {"IsVideo", r.IsVideo},
                        {"IsMusic", r.IsMusic},
                        {"IsOpen", r.IsOpen},
                        {"Size", r.Size},
                        {"RealSize", r.RealSize},
                        {"ModTime", r.ModTime}});
    }
    return list;
}

}  // namespace qvhub::files
