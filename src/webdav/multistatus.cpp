#include "webdav/multistatus.h"

#include <expat.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace qvhub::webdav {

namespace {

constexpr char kNsSep = '\x01';

std::string_view LocalName(const XML_Char* raw) {
    std::string_view s(raw);
    auto sep = s.find(kNsSep);
    return sep == std::string_view::npos ? s : s.substr(sep + 1);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where the reader stands: the element path below the root, as far as it matters.
enum class At { Outside, Root, Response, Href, RespStatus, Propstat, PsStatus, Prop, Property, Other };

}  // namespace

const DavProps* DavResponse::Ok() const {
    for (const auto& ps : propstat)
        if (ps.status == 200) return &ps.props;
    return nullptr;
}

int ParseStatusLine(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' ||
                             line.front() == '\r'))
        line.remove_prefix(1);
    if (!line.starts_with("HTTP/")) return 0;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    line.remove_prefix(sp + 1);
    if (line.size() < 3) return 0;
    int code = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + 3, code);
    if (ec != std::errc() || p != line.data() + 3 || code < 100 || code > 999) return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '\r' && line[3] != '\n') return 0;
    return code;
}

std::optional<std::string> HrefPath(std::string_view href) {
    auto scheme = href.find("://");
    if (scheme != std::string_view::npos && href.find('/') > scheme) {
        auto slash = href.find('/', scheme + 3);
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    href = href.substr(0, href.find_first_of("?#"));
    std::string out;
    out.reserve(href.size());
    for (std::size_t i = 0; i < href.size(); ++i) {
        char c = href[i];
        if (c == '%') {
            if (i + 2 >= href.size()) return std::nullopt;
            int hi = HexValue(href[i + 1]), lo = HexValue(href[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

struct MultistatusReader::Impl {
    XML_Parser parser = nullptr;
    ResponseFn onResponse;
    MultistatusLimits limits;
    std::uint64_t bytes = 0;
    std::size_t responses = 0;
    std::optional<Error> failed;
    bool sawRoot = false;

    // One entry per open element: what it is to us.
    std::vector<At> stack;
    DavResponse current;
    bool haveHref = false;
    std::string text;            // text of the element being collected
    std::string property;        // local name of the open property
    std::size_t propertyDepth = 0;

    ~Impl() {
        if (parser) XML_ParserFree(parser);
    }

    void Stop(std::string message) {
        if (!failed) failed = Error{std::move(message)};
        XML_StopParser(parser, XML_FALSE);
    }

    At Top() const { return stack.empty() ? At::Outside : stack.back(); }

    DavProps& Props() { return current.propstat.back().props; }

    void Start(std::string_view name) {
        if (failed) return;
        if (stack.size() >= limits.maxDepth) return Stop("multistatus: elements nested too deep");
        At parent = Top(), self = At::Other;
        switch (parent) {
            case At::Outside:
                if (name != "multistatus") return Stop("multistatus: the root is not multistatus");
                sawRoot = true;
                self = At::Root;
                break;
            case At::Root:
                if (name == "response") {
                    current = DavResponse{};
                    haveHref = false;
                    self = At::Response;
                }
                break;
            case At::Response:
                if (name == "href") self = At::Href;
                else if (name == "status") self = At::RespStatus;
                else if (name == "propstat") {
                    if (current.propstat.size() >= limits.maxPropstats)
                        return Stop("multistatus: too many propstat elements");
                    current.propstat.emplace_back();
                    self = At::Propstat;
                }
                break;
            case At::Propstat:
                if (name == "status") self = At::PsStatus;
                else if (name == "prop") self = At::Prop;
                break;
            case At::Prop:
                self = At::Property;
                property.assign(name);
                propertyDepth = stack.size();
                break;
            case At::Property:
                if (property == "resourcetype" && name == "collection") Props().collection = true;
                break;
            default: break;
        }
        if (self == At::Href || self == At::RespStatus || self == At::PsStatus || self == At::Property)
            text.clear();
        stack.push_back(self);
    }

    void Text(std::string_view s) {
        if (failed) return;
        // Text anywhere inside a collected element counts (a property may wrap its value).
        bool collecting = false;
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
            if (*it == At::Href || *it == At::RespStatus || *it == At::PsStatus || *it == At::Property) {
                collecting = true;
                break;
            }
            if (*it != At::Other) break;
        }
        if (!collecting) return;
        if (text.size() + s.size() > limits.maxText) return Stop("multistatus: element text too long");
        text.append(s);
    }

    static std::string Trimmed(std::string_view s) {
        auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string_view::npos) return {};
        auto e = s.find_last_not_of(" \t\r\n");
        return std::string(s.substr(b, e - b + 1));
    }

    void End() {
        if (failed || stack.empty()) return;
        At self = stack.back();
        stack.pop_back();
        switch (self) {
            case At::Href:
                if (!haveHref) current.href = Trimmed(text);
                haveHref = true;
                break;
            case At::RespStatus: current.status = ParseStatusLine(text); break;
            case At::PsStatus: current.propstat.back().status = ParseStatusLine(text); break;
            case At::Property: SetProperty(); break;
            case At::Response: {
                if (!haveHref) return Stop("multistatus: a response without href");
                ++responses;
                if (auto st = onResponse(std::move(current)); !st) {
                    failed = st.error();
                    XML_StopParser(parser, XML_FALSE);
                }
                current = DavResponse{};
                break;
            }
            default: break;
        }
    }

    void SetProperty() {
        auto& p = Props();
        if (property == "displayname") p.displayName = text;
        else if (property == "getcontentlength") p.contentLength = Trimmed(text);
        else if (property == "getlastmodified") p.lastModified = Trimmed(text);
        else if (property == "getcontenttype") p.contentType = Trimmed(text);
        else if (property == "getetag") p.etag = Trimmed(text);
        else if (property == "creationdate") p.creationDate = Trimmed(text);
        else if (property != "resourcetype" && p.other.size() < kMaxOtherProps)
            p.other.emplace_back(property, Trimmed(text));
        text.clear();
    }

    static void OnStart(void* data, const XML_Char* name, const XML_Char**) {
        static_cast<Impl*>(data)->Start(LocalName(name));
    }
    static void OnEnd(void* data, const XML_Char*) { static_cast<Impl*>(data)->End(); }
    static void OnText(void* data, const XML_Char* s, int len) {
        static_cast<Impl*>(data)->Text(std::string_view(s, static_cast<std::size_t>(len)));
    }
    static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Impl*>(data)->Stop("multistatus: document type declarations are not accepted");
    }
    static void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Impl*>(data)->Stop("multistatus: document type declarations are not accepted");
    }

    Error ParserError() const {
        if (failed) return *failed;
        return Error{fmt::format("multistatus: XML syntax error on line {}: {}",
                                 XML_GetCurrentLineNumber(parser),
                                 XML_ErrorString(XML_GetErrorCode(parser)))};
    }
};

MultistatusReader::MultistatusReader(ResponseFn onResponse, MultistatusLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->onResponse = std::move(onResponse);
    impl_->limits = limits;
    impl_->parser = XML_ParserCreateNS(nullptr, kNsSep);
    XML_SetUserData(impl_->parser, impl_.get());
    XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
    XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::OnDoctype);
    XML_SetEntityDeclHandler(impl_->parser, &Impl::OnEntity);
    XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

MultistatusReader::~MultistatusReader() = default;

std::size_t MultistatusReader::Responses() const { return impl_->responses; }

Result<std::size_t> MultistatusReader::Put(std::string_view bytes) {
    return Put(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::size_t> MultistatusReader::Put(std::span<const std::uint8_t> bytes) {
    auto& d = *impl_;
    if (d.failed) return std::unexpected(*d.failed);
    d.bytes += bytes.size();
    if (d.limits.maxBody && d.bytes > d.limits.maxBody) {
        d.failed = Error{"multistatus: reply too large"};
        return std::unexpected(*d.failed);
    }
    // Expat takes an int length; larger pieces go in slices.
    constexpr std::size_t kSlice = std::size_t(1) << 30;
    for (std::size_t off = 0; off < bytes.size(); off += kSlice) {
        auto n = std::min(kSlice, bytes.size() - off);
        if (XML_Parse(d.parser, reinterpret_cast<const char*>(bytes.data() + off), static_cast<int>(n),
                      XML_FALSE) != XML_STATUS_OK || d.failed) {
            d.failed = d.ParserError();
            return std::unexpected(*d.failed);
        }
    }
    return bytes.size();
}

Status MultistatusReader::Finish() {
    auto& d = *impl_;
    if (d.failed) return std::unexpected(*d.failed);
    if (XML_Parse(d.parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK || d.failed) {
        d.failed = d.ParserError();
        return std::unexpected(*d.failed);
    }
    if (!d.sawRoot) {
        d.failed = Error{"multistatus: empty reply"};
        return std::unexpected(*d.failed);
    }
    return {};
}

Result<std::vector<DavResponse>> ReadMultistatus(std::string_view body, MultistatusLimits limits) {
    std::vector<DavResponse> out;
    MultistatusReader reader(
        [&](DavResponse&& r) -> Status {
            out.push_back(std::move(r));
            return {};
        },
        limits);
    if (auto put = reader.Put(body); !put) return std::unexpected(put.error());
    if (auto fin = reader.Finish(); !fin) return std::unexpected(fin.error());
    return out;
}

}  // namespace qvhub::webdav
