#include "sync/mount_ini.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "platform/atomic_file.h"

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;
namespace qvlog = core::qvlog;

// Guards every load-change-save of the file, so concurrent changes cannot lose each
// other's sections.
std::mutex iniLock;

constexpr std::size_t kMaxIniBytes = 16 << 20;
constexpr mode_t kIniMode = 0600;  // it holds the drives' credentials
constexpr std::string_view kBlank = " \t";

std::string_view Trim(std::string_view s) {
    const auto b = s.find_first_not_of(kBlank);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

Status CheckName(std::string_view name) {
    if (Trim(name).empty() || Trim(name) != name)
        return Fail("section name \"{}\" is empty or has surrounding blanks", std::string(name));
    if (HasLineBreak(name) || name.find('\0') != std::string_view::npos)
        return Fail("section name \"{}\" holds a line break", std::string(name));
    return {};
}

Result<std::string> QuoteValue(std::string_view v) {
    const bool plain = v.find_first_of("#;\"`\r\n") == std::string_view::npos && Trim(v) == v;
    if (plain) return std::string(v);
    const bool oneLine = !HasLineBreak(v);
    if (oneLine && v.find('"') == std::string_view::npos) return fmt::format("\"{}\"", v);
    if (oneLine && v.find('`') == std::string_view::npos) return fmt::format("`{}`", v);
    if (v.find("\"\"\"") == std::string_view::npos && !v.ends_with('"'))
        return fmt::format("\"\"\"{}\"\"\"", v);
    return Fail("value cannot be written in the ini file");
}

Result<std::vector<IniSection>> Load(const fs::path& file) {
    auto text = platform::ReadFileLimited(file, kMaxIniBytes);
    if (!text) return std::unexpected(text.error());
    return ParseIni(*text);
}

Status Save(const fs::path& file, const std::vector<IniSection>& sections) {
    auto text = FormatIni(sections);
    if (!text) return std::unexpected(text.error());
    return platform::WriteFileAtomic(file, *text, kIniMode);
}

void SetKeys(IniSection& s, std::string_view type, std::string_view url, std::string_view vendor,
             std::string_view user, std::string_view pass) {
    const std::pair<const char*, std::string_view> wanted[] = {
        {"type", type}, {"url", url}, {"vendor", vendor}, {"user", user}, {"pass", pass}};
    for (const auto& [key, value] : wanted) {
        auto it = std::find_if(s.keys.begin(), s.keys.end(),
                               [&](const auto& kv) { return kv.first == key; });
        if (it != s.keys.end())
            it->second = std::string(value);
        else
            s.keys.emplace_back(key, std::string(value));
    }
}

IniSection* Find(std::vector<IniSection>& sections, std::string_view name) {
    for (auto& s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

// AddSection's work on a loaded file; iniLock held.
void AddLocked(const fs::path& file, std::vector<IniSection>& sections, std::string_view name,
               std::string_view type, std::string_view url, std::string_view vendor,
               std::string_view user, std::string_view pass) {
    if (auto s = CheckName(name); !s) {
        qvlog::Error("Failed to create new section: {}", s.error());
        return;
    }
    IniSection* section = Find(sections, name);
    if (!section) section = &sections.emplace_back(IniSection{std::string(name), {}});
    SetKeys(*section, type, url, vendor, user, pass);
    if (auto s = Save(file, sections); !s) {
        qvlog::Error("Failed to save config file: {}", s.error());
        return;
    }
    qvlog::Info("New entry added successfully.");
}

}  // namespace

Result<std::vector<IniSection>> ParseIni(std::string_view text) {
    std::vector<IniSection> out;
    std::size_t pos = 0, lineNo = 0;
    while (pos < text.size()) {
        ++lineNo;
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        auto raw = text.substr(pos, nl - pos);
        const std::size_t lineStart = pos;
        pos = nl + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const auto line = Trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // A blank name is refused here as the writer refuses it.
            const auto name = line.back() == ']' && line.size() >= 3
                                  ? Trim(line.substr(1, line.size() - 2))
                                  : std::string_view();
            if (name.empty()) return Fail("line {}: bad section header", lineNo);
            out.push_back({std::string(name), {}});
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || Trim(line.substr(0, eq)).empty())
            return Fail("line {}: not a key = value line", lineNo);
        if (out.empty()) out.push_back({});  // keys before any section header
        const auto key = std::string(Trim(line.substr(0, eq)));
        const auto value = Trim(line.substr(eq + 1));
        std::string v;
        if (value.starts_with("\"\"\"")) {
            // Runs to the next three quotes, line ends included as they stand.
            const std::size_t from =
                lineStart + static_cast<std::size_t>(value.data() - raw.data()) + 3;
            const auto close = text.find("\"\"\"", from);
            if (close == std::string_view::npos)
                return Fail("line {}: unclosed \"\"\" value", lineNo);
            v = std::string(text.substr(from, close - from));
            lineNo += static_cast<std::size_t>(std::count(v.begin(), v.end(), '\n'));
            auto end = text.find('\n', close);
            if (end == std::string_view::npos) end = text.size();
            auto rest = text.substr(close + 3, end - close - 3);
            if (rest.ends_with('\r')) rest.remove_suffix(1);
            if (!Trim(rest).empty()) return Fail("line {}: text after a quoted value", lineNo);
            pos = end + 1;
        } else if (value.size() >= 2 && (value.front() == '"' || value.front() == '`') &&
                   value.back() == value.front()) {
            v = std::string(value.substr(1, value.size() - 2));
        } else {
            // An unquoted value ends at a comment sign.
            v = std::string(Trim(value.substr(0, value.find_first_of("#;"))));
        }
        out.back().keys.emplace_back(key, std::move(v));
    }
    return out;
}

Result<std::string> FormatIni(const std::vector<IniSection>& sections) {
    std::string out;
    for (const auto& s : sections) {
        if (!s.name.empty() || !out.empty()) {
            if (auto ok = CheckName(s.name); !ok) return std::unexpected(ok.error());
            if (!out.empty()) out += "\r\n";
            out += fmt::format("[{}]\r\n", s.name);
        }
        for (const auto& [key, value] : s.keys) {
            auto quoted = QuoteValue(value);
            if (!quoted) return Fail("{}: {}", key, quoted.error());
            out += fmt::format("{} = {}\r\n", key, *quoted);
        }
    }
    return out;
}

void InitIniLoad(const fs::path& file) {
    std::lock_guard lock(iniLock);
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found) {
        if (auto s = platform::WriteFileAtomic(file, "", kIniMode); !s) {
            qvlog::Error("Failed to create config file: {}", s.error());
            return;
        }
        qvlog::Info("New config file created successfully.");
    } else if (ec) {
        qvlog::Error("Failed to access config file: {}", ec.message());
        return;
    }
    if (auto s = platform::WriteFileAtomic(file, "", kIniMode); !s) {
        qvlog::Error("Failed to open config file: {}", s.error());
        return;
    }
    qvlog::Info("Data cleared successfully.");
}

void UpdateIniSection(std::string_view name, std::string_view type, std::string_view url,
                      std::string_view vendor, std::string_view user, std::string_view pass,
                      const fs::path& file) {
    std::lock_guard lock(iniLock);
    auto sections = Load(file);
    if (!sections) {
        qvlog::Error("Failed to read config file: {}", sections.error());
        return;
    }
    IniSection* section = Find(*sections, name);
    if (!section) {
        AddLocked(file, *sections, name, type, url, vendor, user, pass);
        return;
    }
    SetKeys(*section, type, url, vendor, user, pass);
    if (auto s = Save(file, *sections); !s) {
        qvlog::Error("Failed to save config file: {}", s.error());
        return;
    }
    qvlog::Info("{} entry updated successfully.", name);
}

void AddSection(std::string_view name, std::string_view type, std::string_view url,
                std::string_view vendor, std::string_view user, std::string_view pass,
                const fs::path& file) {
    std::lock_guard lock(iniLock);
    auto sections = Load(file);
    if (!sections) {
        qvlog::Error("Failed to read config file: {}", sections.error());
        return;
    }
    AddLocked(file, *sections, name, type, url, vendor, user, pass);
}

void DelIniSection(std::string_view name, const fs::path& file) {
    std::lock_guard lock(iniLock);
    auto sections = Load(file);
    if (!sections) {
        qvlog::Error("Failed to read config file: {}", sections.error());
        return;
    }
    std::erase_if(*sections, [&](const IniSection& s) { return s.name == name; });
    if (auto s = Save(file, *sections); !s)
        qvlog::Error("Failed to save config file: {}", s.error());
}

void RebuildMountIni(std::span<const NetworkDrive> drives, const fs::path& file) {
    InitIniLoad(file);
    for (const auto& d : drives)
        UpdateIniSection(d.Name, d.MountType, d.RemoteAddr, d.MountVender, d.RemoteUsername,
                         d.RemotePassword, file);
}

}  // namespace qvhub::sync
