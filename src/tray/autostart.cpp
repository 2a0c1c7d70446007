#include "tray/autostart.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

namespace qvhub::tray {
namespace {

// The value's own escapes (\s \n \t \r \\) as a desktop file's string values use them.
std::string UnescapeValue(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += v[i];
        }
    }
    return out;
}

std::string EscapeValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

}  // namespace

std::filesystem::path AutostartFile() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "") / ".config";
    }
    return base / "autostart" / "qvhub.desktop";
}

std::string QuoteExec(const std::string& path) {
    // Inside double quotes the command line keeps ", `, $ and \ only when escaped.
    std::string q = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    return EscapeValue(q);
}

std::string UnquoteExec(const std::string& value) {
    const auto v = UnescapeValue(value);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

Result<bool> IsAppInStartup(const std::filesystem::path& program) {
    const auto file = AutostartFile();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return Fail("{}: {}", file.string(), ec.message());
        return false;
    }
    std::ifstream in(file);
    if (!in) return Fail("open {}: cannot read", file.string());
    std::string line;
    bool entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) entry = line == "[Desktop Entry]";
        else if (entry && line.starts_with("Exec="))
            return UnquoteExec(line.substr(5)) == program.string();
    }
    return false;
}

Status AddStartup(const std::filesystem::path& program) {
    const auto file = AutostartFile();
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return Fail("{}: {}", file.parent_path().string(), ec.message());
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=qvhub\n"
         << "Exec=" << QuoteExec(program.string()) << "\n"
         << "Path=" << EscapeValue(program.parent_path().string()) << "\n"
         << "Terminal=false\n";
    return platform::WriteFileAtomic(file, text.str(), 0644);
}

Status RemoveStartup(const std::filesystem::path& program) {
    auto set = IsAppInStartup(program);
    if (!set) return std::unexpected(set.error());
    if (!*set) return {};
    std::error_code ec;
    std::filesystem::remove(AutostartFile(), ec);
    if (ec) return Fail("{}: {}", AutostartFile().string(), ec.message());
    return {};
}

}  // namespace qvhub::tray
