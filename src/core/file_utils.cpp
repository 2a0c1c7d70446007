#include "core/file_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <pugixml.hpp>
#include <vector>

#include "core/processes.h"
#include "platform/atomic_file.h"
#include "platform/file_copy.h"
#include "platform/program_dir.h"

namespace qvhub::core {
namespace {

namespace fs = std::filesystem;

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A signed 64-bit decimal integer, an optional sign in front, nothing else.
Result<std::int64_t> ParseInt64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+'))
        return Fail("invalid number: \"{}\"", text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return Fail("number out of range: \"{}\"", text);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return Fail("invalid number: \"{}\"", text);
    return value;
}

// A folder path cleaned as if it were rooted: "." and ".." are resolved lexically and
// never climb above the start, so a recycle path stays inside its hour folder.
std::string RootedClean(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto next = path.find('/');
        auto part = path.substr(0, next);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (next == std::string_view::npos) break;
        path.remove_prefix(next + 1);
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// mkdir -p with the given permission bits (narrowed by the umask) for every folder made.
Status MkdirAll(const std::string& path, mode_t mode) {
    for (std::size_t pos = 0;;) {
        pos = path.find('/', pos + 1);
        const auto partial = path.substr(0, pos);
        // Runs of "/" are skipped; a folder that exists already is fine.
        if (!partial.empty() && partial.back() != '/' && ::mkdir(partial.c_str(), mode) != 0) {
            const int err = errno;
            if (IsObjectAttribute(partial) != 0)
                return Fail("mkdir {}: {}", partial, std::strerror(err == EEXIST ? ENOTDIR : err));
        }
        if (pos == std::string::npos) return {};
    }
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "a.txt" -> "a_2.txt"; a leading dot does not start an extension.
std::string WithSuffix(const std::string& path, int n) {
    const auto slash = path.rfind('/');
    const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) dot = path.size();
    return fmt::format("{}_{}{}", path.substr(0, dot), n, path.substr(dot));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string GetExePath() {
    auto exe = platform::ProgramPath();
    if (!exe) return "";
    return exe->parent_path().string();
}

int IsObjectAttribute(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

std::int64_t GetFileAttr(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
}

std::string FormatInterFileSize(std::int64_t size) {
    constexpr std::int64_t K = 1LL << 10, M = 1LL << 20, G = 1LL << 30, T = 1LL << 40,
                           E = 1LL << 50;
    if (size < K) return std::to_string(size);
    double value;
    char unit;
    if (size < M) {
        value = double(size) / double(K), unit = 'K';
    } else if (size < G) {
        value = double(size) / double(M), unit = 'M';
    } else if (size < T) {
        value = double(size) / double(G), unit = 'G';
    } else if (size >= E) {
        value = double(size) / double(E), unit = 'E';
    } else {
        value = double(size) / double(T), unit = 'T';
    }
    // printf's rounding of exact ties (1.25 -> 1.2), as the texts have always shown.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%c", value, unit);
    return buf;
}

Result<std::int64_t> FormatStrRetBytes(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
    if (!upper.empty()) {
        int shift = -1;
        switch (upper.back()) {
            case 'B':
                shift = 0;
                break;
            case 'K':
                shift = 10;
                break;
            case 'M':
                shift = 20;
                break;
            case 'G':
                shift = 30;
                break;
            case 'T':
                shift = 40;
                break;
            case 'E':
                shift = 50;
                break;
            default:
                break;
        }
        if (shift >= 0) {
            auto value = ParseInt64(std::string_view(upper).substr(0, upper.size() - 1));
            if (!value) return std::unexpected(value.error());
            if (*value < 0 || *value > 1024) return Fail("0~1024");
            return *value << shift;
        }
    }
    return ParseInt64(upper);
}

std::string GetNameExt(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "null";
    return std::string(name.substr(dot + 1));
}

int GetFileType(std::string_view name) {
    std::string ext = GetNameExt(name);
    std::transform(ext.begin(), ext.end(), ext.begin(), Lower);
    static const std::pair<int, std::vector<std::string_view>> kinds[] = {
        {0, {"bmp", "gif", "jpg", "png"}},
        {1, {"doc", "docx"}},
        {2, {"xls", "xlsx"}},
        {3, {"ppt", "pptx"}},
        {4, {"pdf"}},
        {5,
         {"c", "h", "go", "sh", "cfg", "cpp", "hpp", "ini", "out", "txt", "xml", "java", "json"}},
        {6, {"gz", "rar", "zip"}},
        {7, {"3gp", "flv", "m4v", "mkv", "mov", "mp4", "mpg", "swf", "wmv", "mpeg"}},
        {8, {"au", "aif", "m4a", "mp3", "wav", "aiff"}},
    };
    for (const auto& [code, exts] : kinds)
        if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return code;
    return 9;
}

std::string GetDirSize(const std::string& path) {
    if (path.empty()) return "path is NULL";
    return GetWindowsSize(path);
}

Result<std::string> GetRecylePath(const std::string& root, const std::string& file) {
    return GetRecylePath(root, file, std::chrono::system_clock::now());
}

Result<std::string> GetRecylePath(const std::string& root, const std::string& file,
                                  std::chrono::system_clock::time_point now) {
    // "\" separates as "/" does; it and ":" are turned into "/" before the path is
    // cleaned, so no spelling of ".." can lead out of the hour folder.
    std::string object = file;
    std::replace(object.begin(), object.end(), '\\', '/');
    while (object.size() > 1 && object.back() == '/')
        object.pop_back();  // a folder itself
    const auto slash = object.rfind('/');
    const std::string base = slash == std::string::npos ? object : object.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") return Fail("invalid path: {}", file);
    std::string dir = slash == std::string::npos ? "" : object.substr(0, slash);
    std::replace(dir.begin(), dir.end(), ':', '/');
    dir = RootedClean(dir);

    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const auto stamp = fmt::format("{:04}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour);
    std::string folder = root + "/recycle/" + stamp + dir;
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (auto made = MkdirAll(folder, 0700); !made) return std::unexpected(made.error());
    ::chmod((root + "/recycle").c_str(), 0700);  // made open by an earlier version

    const std::string path = ReplaceAll(folder + "/" + base, "//", "/");
    if (!Exists(path)) return path;
    // An earlier deletion of the same name in this hour keeps its copy.
    for (int n = 1; n < 100000; ++n)
        if (auto candidate = WithSuffix(path, n); !Exists(candidate)) return candidate;
    return Fail("no free recycle name for {}", path);
}

Status MkdirPrivate(const std::string& path) {
    return MkdirAll(path, 0700);
}

Status CreateFile(const std::string& path) {
    return platform::WriteFileAtomic(path, "", 0644);
}

Status CopyFile(const std::string& source, const std::string& target) {
    return platform::CopyFileAtomic(source, target);
}

namespace {

Status CopyTree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) return Fail("open {}: {}", source.string(), ec.message());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    if (auto made = MkdirAll(target.string(), 0755); !made) return made;
    for (const auto& e : entries) {
        const auto to = target / e.path().filename();
        const auto type = e.symlink_status(ec).type();
        if (type == fs::file_type::symlink) {
            // Links are copied as links: following one would copy content from wherever
            // it leads (outside the caller's folders) into the target.
            const auto dest = fs::read_symlink(e.path(), ec);
            if (!ec) fs::create_symlink(dest, to, ec);
            if (ec) return Fail("copy link {}: {}", e.path().string(), ec.message());
            continue;
        }
        auto done = type == fs::file_type::directory ? CopyTree(e.path(), to)
                                                     : CopyFile(e.path().string(), to.string());
        if (!done) return done;
    }
    return {};
}

}  // namespace

Status CopyDir(const std::string& source, const std::string& target) {
    // A target inside the source would meet its own output and descend without end.
    std::error_code ec;
    auto from = fs::weakly_canonical(source, ec).string();
    auto to = ec ? std::string() : fs::weakly_canonical(target, ec).string();
    if (!ec) {
        while (from.size() > 1 && from.back() == '/')
            from.pop_back();
        while (to.size() > 1 && to.back() == '/')
            to.pop_back();
        if (to == from || from == "/" || to.starts_with(from + "/"))
            return Fail("cannot copy {} into itself ({})", source, target);
    }
    return CopyTree(source, target);
}

Result<std::string> QueryUnescape(std::string_view text) {
    if (text.find("%2f") == std::string_view::npos && text.find("%2F") == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                return Fail("invalid URL escape \"{}\"",
                            text.substr(i, std::min<std::size_t>(3, text.size() - i)));
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::string> GetXmlID() {
    const auto dir = GetExePath();
    return GetXmlIDFrom(dir.empty() ? "conf/qvhub.xml" : dir + "/conf/qvhub.xml");
}

Result<std::string> GetXmlIDFrom(const std::string& file) {
    auto content = platform::ReadFileLimited(file, 1 << 20);
    if (!content) return std::unexpected(content.error());
    pugi::xml_document doc;
    // A syntax error ends the scan; what was read up to it still counts.
    doc.load_buffer(content->data(), content->size(), pugi::parse_default | pugi::parse_ws_pcdata,
                    pugi::encoding_auto);
    auto isId = [](const pugi::xml_node& n) {
        std::string_view name = n.name();
        if (auto colon = name.rfind(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        return n.type() == pugi::node_element && name == "id";
    };
    // Document order without recursion: the start of an "id" element opens it, its end
    // closes it, and each text run read while open replaces the identifier.
    std::string id;
    bool inside = false;
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (isId(node)) inside = true;
        if (inside && (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata))
            id = node.value();
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) {
            if (isId(node)) inside = false;
            node = node.parent();
            if (node == doc) node = pugi::xml_node();
        }
        if (node) {
            if (isId(node)) inside = false;
            node = node.next_sibling();
        }
    }
    if (id.empty()) return Fail("id is null");
    return id;
}

}  // namespace qvhub::core
