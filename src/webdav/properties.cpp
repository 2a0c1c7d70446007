#include "webdav/properties.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "web/static_files.h"
#include "webdav/lock_system.h"
#include "webdav/xml_body.h"

namespace qvhub::webdav {

namespace {

using Finder = FsResult<std::string> (*)(FileSystem&, std::string_view, const FileInfo&);

FsResult<std::string> FindResourceType(FileSystem&, std::string_view, const FileInfo& fi) {
    return fi.isDir ? std::string("<D:collection xmlns:D=\"DAV:\"/>") : std::string();
}

FsResult<std::string> FindDisplayName(FileSystem&, std::string_view name, const FileInfo& fi) {
    if (SlashClean(name) == "/") return std::string();
    return EscapeXML(fi.name);
}

FsResult<std::string> FindContentLength(FileSystem&, std::string_view, const FileInfo& fi) {
    return std::to_string(fi.size);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

FsResult<std::string> FindLastModified(FileSystem&, std::string_view, const FileInfo& fi) {
    return web::HttpDate(FloorDiv(fi.modTimeNs, 1'000'000'000));
}

FsResult<std::string> FindSupportedLock(FileSystem&, std::string_view, const FileInfo&) {
    return std::string(
        "<D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockentry>");
}

struct Live {
    const char* local;
    Finder find;  // none: never reported with a value
    bool dir;     // applies to folders
};

constexpr Live kLive[] = {
    {"resourcetype", &FindResourceType, true},
    {"displayname", &FindDisplayName, true},
    {"getcontentlength", &FindContentLength, false},
    {"getlastmodified", &FindLastModified, true},
    {"creationdate", nullptr, false},
    {"getcontentlanguage", nullptr, false},
    {"getcontenttype", &FindContentType, false},
    {"getetag", &FindETag, false},
    {"lockdiscovery", nullptr, false},
    {"supportedlock", &FindSupportedLock, true},
};

const Live* LiveOf(const XmlName& n) {
    if (n.space != kDavNs) return nullptr;
    for (const auto& l : kLive)
        if (n.local == l.local) return &l;
    return nullptr;
}

bool Applies(const Live& l, const FileInfo& fi) { return l.find && (l.dir || !fi.isDir); }

Property NameOnly(const XmlName& n) { return Property{n, "", ""}; }

struct Opened {
    std::unique_ptr<File> file;
    FileInfo info;
    ~Opened() {
        if (file) (void)file->Close();
    }
};

FsResult<std::unique_ptr<Opened>> OpenAndStat(FileSystem& fs, std::string_view name, int flags) {
    auto f = fs.OpenFile(name, flags, 0);
    if (!f) return std::unexpected(f.error());
    auto o = std::make_unique<Opened>();
    o->file = std::move(*f);
    auto st = o->file->Stat();
    if (!st) return std::unexpected(st.error());
    o->info = std::move(*st);
    return o;
}

// The properties of an object already opened (fi: what its fstat said).
FsResult<std::vector<Propstat>> PropsOf(FileSystem& fs, std::string_view name,
                                        const std::vector<XmlName>& names, FileInfo fi,
                                        std::string_view requestPath, std::string_view label) {
    // The top of a share describes its items by the names the share shows.
    if (requestPath == "/")
        fi = MakeQVFile(std::string(name) + std::string(label), fi.size, fi.modTimeNs, fi.isDir);

    Propstat found{{}, 200, "", ""}, missing{{}, 404, "", ""};
    for (const auto& n : names) {
        const Live* live = LiveOf(n);
        if (live && Applies(*live, fi)) {
            auto value = live->find(fs, name, fi);
            if (!value) return std::unexpected(value.error());
            found.props.push_back(Property{n, "", std::move(*value)});
        } else {
            missing.props.push_back(NameOnly(n));
        }
    }
    std::vector<Propstat> out;
    if (!found.props.empty()) out.push_back(std::move(found));
    if (!missing.props.empty()) out.push_back(std::move(missing));
    if (out.empty()) out.push_back(Propstat{{}, 200, "", ""});
    return out;
}

std::vector<XmlName> NamesFor(const FileInfo& fi) {
    std::vector<XmlName> out;
    for (const auto& l : kLive)
        if (Applies(l, fi)) out.push_back(XmlName{kDavNs, l.local});
    return out;
}

}  // namespace

FsResult<std::vector<Propstat>> Props(FileSystem& fs, std::string_view name,
                                      const std::vector<XmlName>& names,
                                      std::string_view requestPath, std::string_view label) {
    auto opened = OpenAndStat(fs, name, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    return PropsOf(fs, name, names, (*opened)->info, requestPath, label);
}

FsResult<std::vector<Propstat>> PropsOfInfo(FileSystem& fs, std::string_view name,
                                            const FileInfo& info, const std::vector<XmlName>& names,
                                            std::string_view requestPath, std::string_view label) {
    return PropsOf(fs, name, names, info, requestPath, label);
}

FsResult<std::vector<Propstat>> AllpropOfInfo(FileSystem& fs, std::string_view name,
                                              const FileInfo& info,
                                              std::string_view requestPath, std::string_view label) {
    return PropsOf(fs, name, NamesFor(info), info, requestPath, label);
}

FsResult<std::vector<XmlName>> Propnames(FileSystem& fs, std::string_view name) {
    auto opened = OpenAndStat(fs, name, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    return NamesFor((*opened)->info);
}

FsResult<std::vector<Propstat>> Allprop(FileSystem& fs, std::string_view name,
                                        const std::vector<XmlName>& include,
                                        std::string_view requestPath, std::string_view label) {
    // One open for the names and their values.
    auto opened = OpenAndStat(fs, name, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    auto names = NamesFor((*opened)->info);
    for (const auto& n : include)
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    return PropsOf(fs, name, names, (*opened)->info, requestPath, label);
}

namespace {

// Digits only; anything else makes the number 0.
std::int64_t UnixSecondsOf(std::string_view text) {
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (n > (INT64_MAX - (c - '0')) / 10) return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

FsResult<std::vector<Propstat>> Patch(FileSystem& fs, std::string_view name,
                                      const std::vector<Proppatch>& patches) {
    std::vector<Property> all;
    for (const auto& p : patches)
        for (const auto& prop : p.props) all.push_back(NameOnly(prop.name));

    const Property* firstLive = nullptr;
    for (const auto& p : patches) {
        for (const auto& prop : p.props)
            if (LiveOf(prop.name)) {
                firstLive = &prop;
                break;
            }
        if (firstLive) break;
    }

    if (firstLive) {
        if (firstLive->name.local == "getlastmodified") {
            std::int64_t secs = UnixSecondsOf(firstLive->innerXML);
            if (secs > 0) {
                if (auto st = fs.UpdateFile(name, secs); !st) return std::unexpected(st.error());
                return std::vector<Propstat>{Propstat{std::move(all), 200, "", ""}};
            }
        } else {
            Propstat forbidden{{}, 403, "<D:cannot-modify-protected-property xmlns:D=\"DAV:\"/>", ""};
            Propstat dependent{{}, 424, "", ""};
            for (const auto& p : all) (LiveOf(p.name) ? forbidden : dependent).props.push_back(p);
            std::vector<Propstat> out;
            if (!forbidden.props.empty()) out.push_back(std::move(forbidden));
            if (!dependent.props.empty()) out.push_back(std::move(dependent));
            return out;
        }
    }
    // Nothing is stored: the files here keep no dead properties.
    auto opened = OpenAndStat(fs, name, O_RDWR);
    if (!opened) return std::unexpected(opened.error());
    return std::vector<Propstat>{Propstat{std::move(all), 403, "", ""}};
}

FsResult<std::string> FindETag(FileSystem&, std::string_view, const FileInfo& fi) {
    return fmt::format("\"{:x}{:x}\"", fi.modTimeNs, fi.size);
}

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// /etc/mime.types, read once.
const std::map<std::string, std::string>& SystemTypes() {
    static const std::map<std::string, std::string> types = [] {
        std::map<std::string, std::string> m;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, ext;
            if (!(words >> type)) continue;
            if (type.starts_with("text/")) type += "; charset=utf-8";
            while (words >> ext) m.emplace("." + Lower(ext), type);
        }
        return m;
    }();
    return types;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
    auto sep = name.find_last_of("/\\");
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
    std::string ext = Lower(name.substr(dot));
    std::string builtIn = web::MimeByExtension(ext);
    if (!builtIn.empty()) return builtIn;
    auto it = SystemTypes().find(ext);
    return it == SystemTypes().end() ? std::string() : it->second;
}

FsResult<std::string> FindContentType(FileSystem& fs, std::string_view name, const FileInfo& fi) {
    // A known extension decides without opening the file.
    std::string type = TypeByExtension(name);
    if (!type.empty()) return type;
    // A FIFO, device or socket is never read: its bytes are not a file's content.
    if (fi.special) return std::string("application/octet-stream");
    auto f = fs.OpenFile(name, O_RDONLY, 0);
    if (!f) return std::unexpected(f.error());
    struct Closer {
        File& f;
        ~Closer() { (void)f.Close(); }
    } closer{**f};
    std::string head(512, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        auto n = (*f)->Read(std::span<char>(head.data() + got, head.size() - got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        got += *n;
    }
    head.resize(got);
    type = SniffContentType(head);
    if (auto s = (*f)->Seek(0, SEEK_SET); !s) return std::unexpected(s.error());
    return type;
}

namespace {

bool IsWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// "<TAG" followed by a space or ">", letters compared without case, after white space.
bool HtmlSig(std::string_view data, std::string_view sig) {
    std::size_t i = 0;
    while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
    if (data.size() < sig.size() + 1) return false;
    for (std::size_t k = 0; k < sig.size(); ++k) {
        char a = data[k], b = sig[k];
        if (b >= 'A' && b <= 'Z') a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
        if (a != b) return false;
    }
    char end = data[sig.size()];
    return end == ' ' || end == '>';
}

bool Mp4Sig(std::string_view d) {
    if (d.size() < 12) return false;
    std::uint32_t boxSize = (static_cast<unsigned char>(d[0]) << 24) |
                            (static_cast<unsigned char>(d[1]) << 16) |
                            (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
    if (d.size() < boxSize || boxSize % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
    for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
        if (st == 12) continue;  // the minor version
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

}  // namespace

std::string SniffContentType(std::string_view d) {
    if (d.size() > 512) d = d.substr(0, 512);
    auto starts = [&](std::string_view p) { return d.starts_with(p); };
    using namespace std::string_view_literals;

    static constexpr std::string_view kHtml[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
        "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    for (auto sig : kHtml)
        if (HtmlSig(d, sig)) return "text/html; charset=utf-8";
    {
        std::size_t i = 0;
        while (i < d.size() && IsWs(static_cast<unsigned char>(d[i]))) ++i;
        if (d.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
    }
    if (starts("%PDF-")) return "application/pdf";
    if (starts("%!PS-Adobe-")) return "application/postscript";
    if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
    if (starts("BM")) return "image/bmp";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
    if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (d.size() >= 12 && starts("FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
    if (starts("ID3")) return "audio/mpeg";
    if (starts("OggS\x00"sv)) return "application/ogg";
    if (starts("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "AVI ") return "video/avi";
    if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WAVE") return "audio/wave";
    if (Mp4Sig(d)) return "video/mp4";
    if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
    if (starts("\x00\x01\x00\x00"sv)) return "font/ttf";
    if (starts("OTTO")) return "font/otf";
    if (starts("ttcf")) return "font/collection";
    if (starts("wOFF")) return "font/woff";
    if (starts("wOF2")) return "font/woff2";
    if (starts("\x1F\x8B\x08")) return "application/x-gzip";
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts("Rar!\x1A\x07\x00"sv) || starts("Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (starts("\x00\x61\x73\x6D"sv)) return "application/wasm";
    for (unsigned char c : d)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string EscapeXML(std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '_' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
               (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return plain ? std::string(s) : EscapeText(s);
}

}  // namespace qvhub::webdav
