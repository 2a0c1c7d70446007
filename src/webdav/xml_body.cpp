#include "webdav/xml_body.h"

#include <expat.h>
#include <fmt/format.h>

#include <chrono>

namespace qvhub::webdav {

namespace {

constexpr char kNsSep = '\x01';  // cannot occur in an XML name or a namespace URI
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

XmlName SplitName(const XML_Char* raw) {
    std::string_view s(raw);
    auto sep = s.find(kNsSep);
    if (sep == std::string_view::npos) return XmlName{"", std::string(s)};
    return XmlName{std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
}

}  // namespace

const char* TokenKindName(XmlToken::Kind kind) {
    switch (kind) {
        case XmlToken::Kind::Start: return "StartElement";
        case XmlToken::Kind::End: return "EndElement";
        case XmlToken::Kind::CharData: return "CharData";
    }
    return "Token";
}

struct XmlTokenizer::Impl {
    XML_Parser parser = nullptr;
    XmlTokenizer* owner = nullptr;
    bool refusedDoctype = false;
    bool sawElement = false;
    bool tooMany = false;
    bool tooDeep = false;
    std::size_t depth = 0;

    // Stops the parser once the body holds more tokens than we keep.
    bool Full() {
        if (owner->tokens_.size() < kMaxXmlTokens) return false;
        if (!tooMany) XML_StopParser(parser, XML_FALSE);
        tooMany = true;
        return true;
    }

    ~Impl() {
        if (parser) XML_ParserFree(parser);
    }

    std::size_t Index() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }
    std::size_t Count() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser)); }

    static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Impl*>(data);
        self->sawElement = true;
        if (++self->depth > kMaxXmlDepth) {
            if (!self->tooDeep) XML_StopParser(self->parser, XML_FALSE);
            self->tooDeep = true;
            return;
        }
        if (self->Full()) return;
        XmlToken t;
        t.kind = XmlToken::Kind::Start;
        t.name = SplitName(name);
        for (int i = 0; attrs[i]; i += 2) t.attrs.push_back({SplitName(attrs[i]), attrs[i + 1]});
        t.begin = self->Index();
        t.end = t.begin + self->Count();
        self->owner->tokens_.push_back(std::move(t));
    }
    static void OnEnd(void* data, const XML_Char* name) {
        auto* self = static_cast<Impl*>(data);
        if (self->depth > 0) --self->depth;
        if (self->Full()) return;
        XmlToken t;
        t.kind = XmlToken::Kind::End;
        t.name = SplitName(name);
        t.begin = self->Index();
        t.end = t.begin + self->Count();
        self->owner->tokens_.push_back(std::move(t));
    }
    static void OnText(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<Impl*>(data);
        auto& tokens = self->owner->tokens_;
        if (!tokens.empty() && tokens.back().kind == XmlToken::Kind::CharData) {
            tokens.back().text.append(s, static_cast<std::size_t>(len));
            return;
        }
        if (self->Full()) return;
        XmlToken t;
        t.kind = XmlToken::Kind::CharData;
        t.text.assign(s, static_cast<std::size_t>(len));
        tokens.push_back(std::move(t));
    }
    // No document type declarations, so no entity can ever be declared or expanded.
    static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<Impl*>(data);
        self->refusedDoctype = true;
        XML_StopParser(self->parser, XML_FALSE);
    }
    static void OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char*, const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Impl*>(data);
        self->refusedDoctype = true;
        XML_StopParser(self->parser, XML_FALSE);
    }
};

XmlTokenizer::XmlTokenizer() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->parser = XML_ParserCreateNS(nullptr, kNsSep);
    XML_SetUserData(impl_->parser, impl_.get());
    XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
    XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::OnDoctype);
    XML_SetEntityDeclHandler(impl_->parser, &Impl::OnEntity);
    XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlTokenizer::~XmlTokenizer() = default;

bool XmlTokenizer::SawElement() const { return impl_->sawElement; }

namespace {

BodyError ParserError(XML_Parser p, bool doctype, bool deep) {
    if (deep) return BodyError{400, "webdav: XML nested too deeply"};
    if (doctype) return BodyError{400, "webdav: document type declarations are not accepted"};
    return BodyError{400, fmt::format("XML syntax error on line {}: {}",
                                      XML_GetCurrentLineNumber(p),
                                      XML_ErrorString(XML_GetErrorCode(p)))};
}

}  // namespace

BodyResult<std::size_t> XmlTokenizer::Put(std::span<const std::uint8_t> bytes) {
    if (failed_) return std::unexpected(*failed_);
    if (body_.size() + bytes.size() > kMaxXmlBody) {
        failed_ = BodyError{413, "webdav: request body too large"};
        return std::unexpected(*failed_);
    }
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (XML_Parse(impl_->parser, reinterpret_cast<const char*>(bytes.data()),
                  static_cast<int>(bytes.size()), XML_FALSE) != XML_STATUS_OK) {
        failed_ = impl_->tooMany ? BodyError{413, "webdav: request body too large"}
                                 : ParserError(impl_->parser, impl_->refusedDoctype, impl_->tooDeep);
        return std::unexpected(*failed_);
    }
    return bytes.size();
}

BodyResult<void> XmlTokenizer::Finish() {
    if (failed_) return std::unexpected(*failed_);
    if (XML_Parse(impl_->parser, nullptr, 0, XML_TRUE) != XML_STATUS_OK) {
        failed_ = impl_->tooMany ? BodyError{413, "webdav: request body too large"}
                                 : ParserError(impl_->parser, impl_->refusedDoctype, impl_->tooDeep);
        return std::unexpected(*failed_);
    }
    return {};
}

// --- reading ----------------------------------------------------------------------------

namespace {

using Kind = XmlToken::Kind;

bool IsDav(const XmlName& n, std::string_view local) {
    return n.space == kDavNs && n.local == local;
}

std::string LangOf(const XmlToken& t) {
    for (const auto& a : t.attrs)
        if (a.name.space == kXmlNs && a.name.local == "lang") return a.value;
    return {};
}

// Walks the tokens of a finished body.
class Cursor {
  public:
    explicit Cursor(const std::vector<XmlToken>& tokens) : t_(tokens) {}
    const XmlToken* Next() { return i_ < t_.size() ? &t_[i_++] : nullptr; }
    // Index of the end token that matches the start at `start`.
    std::size_t MatchingEnd(std::size_t start) const {
        int depth = 0;
        for (std::size_t k = start; k < t_.size(); ++k) {
            if (t_[k].kind == Kind::Start) ++depth;
            if (t_[k].kind == Kind::End && --depth == 0) return k;
        }
        return t_.size();
    }
    std::size_t Pos() const { return i_; }
    void Seek(std::size_t i) { i_ = i; }
    const XmlToken& At(std::size_t i) const { return t_[i]; }

  private:
    const std::vector<XmlToken>& t_;
    std::size_t i_ = 0;
};

// The direct children of the element starting at `start`, as start indexes.
std::vector<std::size_t> Children(const Cursor& c, std::size_t start) {
    std::vector<std::size_t> out;
    std::size_t end = c.MatchingEnd(start);
    for (std::size_t k = start + 1; k < end; ++k) {
        if (c.At(k).kind != Kind::Start) continue;
        out.push_back(k);
        k = c.MatchingEnd(k);
    }
    return out;
}

std::size_t RootIndex(const std::vector<XmlToken>& tokens) {
    for (std::size_t k = 0; k < tokens.size(); ++k)
        if (tokens[k].kind == Kind::Start) return k;
    return tokens.size();
}

std::string Describe(const XmlName& n) {
    return n.space.empty() ? n.local : n.space + " " + n.local;
}

// "prop" and "include" of PROPFIND: names of empty elements.
BodyResult<std::vector<XmlName>> PropfindProps(Cursor& c, std::size_t start) {
    std::vector<XmlName> names;
    c.Seek(start + 1);
    while (const XmlToken* t = c.Next()) {
        if (t->kind == Kind::End) {
            if (names.empty())
                return std::unexpected(
                    BodyError{400, fmt::format("{} must not be empty", c.At(start).name.local)});
            return names;
        }
        if (t->kind != Kind::Start) continue;
        const XmlToken* e = c.Next();
        if (!e || e->kind != Kind::End)
            return std::unexpected(BodyError{
                400, fmt::format("unexpected token {}", TokenKindName(e ? e->kind : Kind::End))});
        names.push_back(t->name);
    }
    return std::unexpected(BodyError{400, "webdav: invalid propfind"});
}

// Re-encodes a value so every namespace it uses is declared inside it.
class ValueEncoder {
  public:
    void Start(const XmlToken& t) {
        const std::string& parentDefault = defaults_.empty() ? empty_ : defaults_.back();
        out_ += '<';
        out_ += t.name.local;
        if (t.name.space != parentDefault) {
            out_ += " xmlns=\"";
            out_ += EscapeText(t.name.space);
            out_ += '"';
        }
        defaults_.push_back(t.name.space);
        int n = 0;
        for (const auto& a : t.attrs) {
            out_ += ' ';
            if (a.name.space == kXmlNs) {
                out_ += "xml:";
            } else if (!a.name.space.empty()) {
                std::string prefix = "_ns" + std::to_string(++n);
                out_ += "xmlns:" + prefix + "=\"" + EscapeText(a.name.space) + "\" ";
                out_ += prefix + ":";
            }
            out_ += a.name.local + "=\"" + EscapeText(a.value) + '"';
        }
        out_ += '>';
    }
    void End(const XmlToken& t) {
        out_ += "</" + t.name.local + ">";
        defaults_.pop_back();
    }
    void Text(const XmlToken& t) { out_ += EscapeText(t.text); }
    std::string Take() { return std::move(out_); }

  private:
    std::vector<std::string> defaults_;
    std::string empty_;
    std::string out_;
};

std::string XmlValue(const Cursor& c, std::size_t start) {
    std::size_t end = c.MatchingEnd(start);
    ValueEncoder enc;
    for (std::size_t k = start + 1; k < end; ++k) {
        const XmlToken& t = c.At(k);
        if (t.kind == Kind::Start) enc.Start(t);
        else if (t.kind == Kind::End) enc.End(t);
        else enc.Text(t);
    }
    return enc.Take();
}

BodyResult<std::vector<Property>> ProppatchProps(const Cursor& c, std::size_t start) {
    std::vector<Property> props;
    std::string listLang = LangOf(c.At(start));
    for (std::size_t k : Children(c, start)) {
        Property p;
        p.name = c.At(k).name;
        p.lang = LangOf(c.At(k));
        if (p.lang.empty()) p.lang = listLang;
        p.innerXML = XmlValue(c, k);
        props.push_back(std::move(p));
    }
    if (props.empty())
        return std::unexpected(
            BodyError{400, fmt::format("{} must not be empty", c.At(start).name.local)});
    return props;
}

}  // namespace

BodyResult<LockInfo> LockInfoReader::Finish() {
    auto done = tok_.Finish();
    if (!done) {
        if (!tok_.SawElement() && done.error().status == 400) {
            if (tok_.BytesRead() == 0) return LockInfo{};
            return std::unexpected(BodyError{400, "webdav: invalid lock info"});
        }
        return std::unexpected(done.error());
    }
    const auto& tokens = tok_.Tokens();
    Cursor c(tokens);
    std::size_t root = RootIndex(tokens);
    if (root == tokens.size()) return std::unexpected(BodyError{400, "webdav: invalid lock info"});
    if (tokens[root].name.local != "lockinfo")
        return std::unexpected(BodyError{
            400, fmt::format("expected element type <lockinfo> but have <{}>",
                             tokens[root].name.local)});
    LockInfo li;
    li.present = true;
    for (std::size_t k : Children(c, root)) {
        const std::string& local = tokens[k].name.local;
        if (local == "lockscope" || local == "locktype") {
            for (std::size_t g : Children(c, k)) {
                const std::string& inner = tokens[g].name.local;
                if (local == "lockscope" && inner == "exclusive") li.exclusive = true;
                if (local == "lockscope" && inner == "shared") li.shared = true;
                if (local == "locktype" && inner == "write") li.write = true;
            }
        } else if (local == "owner") {
            const XmlToken& end = tokens[c.MatchingEnd(k)];
            std::size_t from = tokens[k].end, to = end.begin;
            if (to > from && to - from > kMaxLockOwner)
                return std::unexpected(BodyError{413, "webdav: lock owner too large"});
            li.ownerXML = to > from ? std::string(tok_.Body().substr(from, to - from)) : "";
        }
    }
    if (!li.exclusive || li.shared || !li.write)
        return std::unexpected(BodyError{501, "webdav: unsupported lock info"});
    return li;
}

BodyResult<Propfind> PropfindReader::Finish() {
    auto done = tok_.Finish();
    if (!done) {
        if (!tok_.SawElement() && done.error().status == 400) {
            if (tok_.BytesRead() == 0) {
                Propfind all;
                all.allprop = true;
                return all;
            }
            return std::unexpected(BodyError{400, "webdav: invalid propfind"});
        }
        return std::unexpected(done.error());
    }
    const auto& tokens = tok_.Tokens();
    Cursor c(tokens);
    std::size_t root = RootIndex(tokens);
    if (root == tokens.size()) return std::unexpected(BodyError{400, "webdav: invalid propfind"});
    if (!IsDav(tokens[root].name, "propfind"))
        return std::unexpected(BodyError{
            400, fmt::format("expected element <propfind> in name space DAV: but have <{}>",
                             Describe(tokens[root].name))});
    Propfind pf;
    bool hasProp = false, hasInclude = false;
    for (std::size_t k : Children(c, root)) {
        const XmlName& n = tokens[k].name;
        if (IsDav(n, "allprop")) pf.allprop = true;
        else if (IsDav(n, "propname")) pf.propname = true;
        else if (IsDav(n, "prop") || IsDav(n, "include")) {
            auto names = PropfindProps(c, k);
            if (!names) return std::unexpected(names.error());
            auto& into = n.local == "prop" ? pf.prop : pf.include;
            into.insert(into.end(), names->begin(), names->end());
            (n.local == "prop" ? hasProp : hasInclude) = true;
        }
    }
    BodyError invalid{400, "webdav: invalid propfind"};
    if (hasInclude && !pf.allprop) return std::unexpected(invalid);
    if (pf.allprop && (hasProp || pf.propname)) return std::unexpected(invalid);
    if (hasProp && pf.propname) return std::unexpected(invalid);
    if (!pf.allprop && !hasProp && !pf.propname) return std::unexpected(invalid);
    return pf;
}

BodyResult<std::vector<Proppatch>> ProppatchReader::Finish() {
    auto done = tok_.Finish();
    if (!done) {
        if (!tok_.SawElement() && done.error().status == 400)
            return std::unexpected(BodyError{400, "EOF"});
        return std::unexpected(done.error());
    }
    const auto& tokens = tok_.Tokens();
    Cursor c(tokens);
    std::size_t root = RootIndex(tokens);
    if (root == tokens.size()) return std::unexpected(BodyError{400, "EOF"});
    if (!IsDav(tokens[root].name, "propertyupdate"))
        return std::unexpected(BodyError{
            400, fmt::format("expected element <propertyupdate> in name space DAV: but have <{}>",
                             Describe(tokens[root].name))});
    BodyError invalid{400, "webdav: invalid proppatch"};
    std::vector<Proppatch> out;
    for (std::size_t k : Children(c, root)) {
        const XmlName& n = tokens[k].name;
        Proppatch patch;
        if (IsDav(n, "set")) patch.remove = false;
        else if (IsDav(n, "remove")) patch.remove = true;
        else return std::unexpected(invalid);
        for (std::size_t g : Children(c, k)) {
            if (!IsDav(tokens[g].name, "prop")) continue;
            auto props = ProppatchProps(c, g);
            if (!props) return std::unexpected(props.error());
            patch.props.insert(patch.props.end(), props->begin(), props->end());
        }
        if (patch.remove)
            for (const auto& p : patch.props)
                if (!p.innerXML.empty()) return std::unexpected(invalid);
        out.push_back(std::move(patch));
    }
    return out;
}

namespace {

template <class Reader>
auto ReadWhole(std::string_view body) {
    Reader r;
    if (auto put = r.Put(body); !put)
        return decltype(r.Finish())(std::unexpected(put.error()));
    return r.Finish();
}

}  // namespace

BodyResult<LockInfo> ReadLockInfo(std::string_view body) { return ReadWhole<LockInfoReader>(body); }
BodyResult<Propfind> ReadPropfind(std::string_view body) { return ReadWhole<PropfindReader>(body); }
BodyResult<std::vector<Proppatch>> ReadProppatch(std::string_view body) {
    return ReadWhole<ProppatchReader>(body);
}

// --- writing ----------------------------------------------------------------------------

std::string EscapeText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '&': out += "&amp;"; ++i; continue;
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '"': out += "&#34;"; ++i; continue;
            case '\'': out += "&#39;"; ++i; continue;
            case '\t': out += "&#x9;"; ++i; continue;
            case '\n': out += "&#xA;"; ++i; continue;
            case '\r': out += "&#xD;"; ++i; continue;
            default: break;
        }
        // Copy one UTF-8 sequence; anything not valid in XML becomes U+FFFD.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        std::uint32_t cp = 0;
        bool ok = len != 0 && i + len <= s.size();
        if (ok) {
            cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) {
                unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        bool valid = ok && (cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                            (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF));
        static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && cp < kMin[len]) valid = false;  // overlong form
        if (valid) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += ok ? len : 1;
        }
    }
    return out;
}

std::string Escape(std::string_view s) {
    if (s.find_first_of("\"&'<>") == std::string_view::npos) return std::string(s);
    return EscapeText(s);
}

std::string WriteLockInfo(std::string_view token, const LockDetails& d) {
    long long seconds = 0;
    if (d.duration.count() >= 0)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(d.duration).count();
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>\n"
        "\t<D:locktype><D:write/></D:locktype>\n"
        "\t<D:lockscope><D:exclusive/></D:lockscope>\n"
        "\t<D:depth>{}</D:depth>\n"
        "\t<D:owner>{}</D:owner>\n"
        "\t<D:timeout>Second-{}</D:timeout>\n"
        "\t<D:locktoken><D:href>{}</D:href></D:locktoken>\n"
        "\t<D:lockroot><D:href>{}</D:href></D:lockroot>\n"
        "</D:activelock></D:lockdiscovery></D:prop>",
        d.ZeroDepth ? "0" : "infinity", d.OwnerXML, seconds, Escape(token), Escape(d.Root));
}

MultistatusWriter::MultistatusWriter(MultistatusSink sink, QuotaFn quota)
    : sink_(std::move(sink)), quota_(std::move(quota)) {}

namespace {

void WriteProperty(std::string& out, const Property& p) {
    std::string tag;
    std::string decl;
    if (p.name.space == kDavNs) {
        tag = "D:" + p.name.local;
    } else if (p.name.space.empty()) {
        tag = p.name.local;
    } else {
        tag = "ns0:" + p.name.local;
        decl = " xmlns:ns0=\"" + EscapeText(p.name.space) + "\"";
    }
    out += "<" + tag + decl;
    if (!p.lang.empty()) out += " xml:lang=\"" + EscapeText(p.lang) + "\"";
    out += ">";
    out += p.innerXML;
    out += "</" + tag + ">";
}

bool ValidResponse(const Response& r) {
    if (r.href.empty()) return false;
    if (r.href.size() == 1) return r.propstat.empty() != r.status.empty();
    return !r.status.empty() && r.propstat.empty();
}

}  // namespace

Status MultistatusWriter::Write(const Response& r, const std::string& root) {
    if (!ValidResponse(r)) return Fail("webdav: invalid response");
    std::string out;
    if (!started_) {
        if (sink_.start) sink_.start(207, "text/xml; charset=utf-8");
        out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
        started_ = true;
    }
    out += "<D:response>";
    for (const auto& h : r.href) out += "<D:href>" + EscapeText(h) + "</D:href>";
    for (const auto& ps : r.propstat) {
        out += "<D:propstat><D:prop>";
        for (Property p : ps.props) {
            if (p.name.space == kDavNs &&
                (p.name.local == "quota-used-bytes" || p.name.local == "quota-available-bytes") &&
                quota_) {
                auto [total, free] = quota_(root);
                if (total != 0)
                    p.innerXML = std::to_string(p.name.local == "quota-used-bytes" ? total - free
                                                                                   : free);
            }
            WriteProperty(out, p);
        }
        out += "</D:prop><D:status>" + EscapeText(ps.status) + "</D:status>";
        if (ps.errorXML) out += "<D:error>" + *ps.errorXML + "</D:error>";
        if (!ps.responseDescription.empty())
            out += "<D:responsedescription>" + EscapeText(ps.responseDescription) +
                   "</D:responsedescription>";
        out += "</D:propstat>";
    }
    if (!r.status.empty()) out += "<D:status>" + EscapeText(r.status) + "</D:status>";
    if (r.errorXML) out += "<D:error>" + *r.errorXML + "</D:error>";
    if (!r.responseDescription.empty())
        out += "<D:responsedescription>" + EscapeText(r.responseDescription) +
               "</D:responsedescription>";
    out += "</D:response>";
    return sink_.write(out);
}

Status MultistatusWriter::Close() {
    if (!started_) return {};
    std::string out;
    if (!closingDescription.empty())
        out += "<D:responsedescription>" + EscapeText(closingDescription) +
               "</D:responsedescription>";
    out += "</D:multistatus>";
    return sink_.write(out);
}

}  // namespace qvhub::webdav
