#include "sync/mount_probe.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cctype>
#include <iostream>
#include <limits>

#include "core/version.h"
#include "platform/clock.h"
#include "platform/host_info.h"
#include "web/form.h"
#include "web/static_files.h"
#include "webdav/multistatus.h"

namespace qvhub::sync {
namespace {

std::string StripLastSlash(std::string_view s) {
    const auto end = s.find_last_not_of('/');
    if (end == std::string_view::npos) return std::string(s);  // slashes only stay
    return std::string(s.substr(0, end + 1));
}

std::string AddSlash(std::string_view s) {
    std::string out(s);
    if (!out.ends_with('/')) out += '/';
    return out;
}

// All values of a header joined with ",".
std::string GetHeader(const core::HttpHeaders& headers, std::string_view name) {
    std::string out;
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (!same) continue;
        if (!out.empty()) out += ',';
        out += v;
    }
    return out;
}

std::set<std::string> MapLine(std::string_view line) {
    std::set<std::string> out;
    while (!line.empty()) {
        const auto comma = line.find(',');
        auto part = line.substr(0, comma);
        const auto b = part.find_first_not_of(" \t");
        if (b != std::string_view::npos)
            out.emplace(part.substr(b, part.find_last_not_of(" \t") - b + 1));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return out;
}

bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The path of an http or https address, its escapes undone; nullopt when it is none.
std::optional<std::string> AddressPath(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return std::nullopt;
    const auto slash = rest.find_first_of("/?#");
    if (slash == 0 || rest.empty()) return std::nullopt;  // no host
    if (slash == std::string_view::npos || rest[slash] != '/') return std::string();
    return webdav::HrefPath(rest.substr(slash));
}

}  // namespace

const std::string& DavUserAgent() {
    static const std::string agent =
        fmt::format("qvhub-{} {} ({})", core::serviceVersion, "linux", platform::BuildArch());
    return agent;
}

std::string DavDirName(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    path = path.substr(0, end + 1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::optional<std::string> StripHrefPrefix(std::string_view href, std::string_view prefix) {
    if (!href.starts_with('/') && href.find("://") == std::string_view::npos) return std::nullopt;
    auto path = webdav::HrefPath(href);
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash != rest.size() - 1) return std::nullopt;
    return std::string(rest);
}

std::chrono::system_clock::time_point ParseDavTime(std::string_view text) {
    using Clock = std::chrono::system_clock;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text.front()))) {
        std::tm tm{};
        const std::string s(text);
        const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
        if (!end || *end != '\0') return {};
        return platform::WallTimeFromUnix(::timegm(&tm)).value_or(Clock::time_point{});
    }
    if (auto t = web::ParseHttpDate(text))
        return platform::WallTimeFromUnix(*t).value_or(Clock::time_point{});
    return {};
}

std::string StripQuotes(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

Result<DavSpace> ParseSpaceHeader(std::string_view header) {
    const auto comma = header.find(',');
    if (comma == std::string_view::npos || header.find(',', comma + 1) != std::string_view::npos)
        return Fail("Invalid string format");
    auto number = [](std::string_view t, std::uint64_t& out) -> Status {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec == std::errc::result_out_of_range)
            return Fail("strconv.ParseUint: parsing {:?}: value out of range", t);
        if (ec != std::errc() || end != t.data() + t.size() || t.empty())
            return Fail("strconv.ParseUint: parsing {:?}: invalid syntax", t);
        return {};
    };
    DavSpace space;
    if (auto s = number(header.substr(0, comma), space.total); !s) {
        std::cout << "Failed to parse first number: " << s.error().message << std::endl;
        return std::unexpected(s.error());
    }
    if (auto s = number(header.substr(comma + 1), space.free); !s) {
        std::cout << "Failed to parse second number: " << s.error().message << std::endl;
        return std::unexpected(s.error());
    }
    return space;
}

DavClient::DavClient(std::string serverUrl, std::string username, std::string password,
                     std::chrono::milliseconds requestLimit)
    : serverUrl_(std::move(serverUrl)),
      username_(std::move(username)),
      password_(std::move(password)),
      requestLimit_(requestLimit),
      http_(core::HttpClientOptions{.caFile = std::string(), .userAgent = DavUserAgent()}) {}

Result<DavClient::Answer> DavClient::Send(std::string method, std::string_view path,
                                          core::HttpHeaders headers, std::string body) {
    if (!path.starts_with('/')) return Fail("path does not start with /");
    core::HttpRequest r;
    r.method = std::move(method);
    r.url = serverUrl_ + web::EscapeUrlPath(path);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.timeout = requestLimit_;
    r.verifyTls = false;
    r.followRedirects = false;
    r.maxBody = std::size_t(16) << 20;
    if (!username_.empty() || !password_.empty()) {
        r.auth = core::HttpAuth::Basic;
        r.username = username_;
        r.password = password_;
    }
    auto reply = http_.Do(r);
    if (!reply) return std::unexpected(reply.error());
    Answer a{std::move(*reply), std::nullopt};
    const long status = a.response.status;
    if (status >= 200 && status <= 299) return a;
    const auto location = a.response.Header("Location");
    if (IsRedirect(status) && !location.empty())
        return Fail("{} {:?}: 400 Will not follow redirect", r.method, r.url);
    a.davError = std::pair{status, location};
    return a;
}

namespace {

std::string StatusLine(long status) {
    return fmt::format("{} {}", status, core::ReasonPhrase(status));
}

}  // namespace

Status DavClient::Mount() {
    if (!prepared_) {
        serverUrl_ = StripLastSlash(serverUrl_);
        auto path = AddressPath(serverUrl_);
        if (!path) return Fail("parse {:?}: invalid URI for request", serverUrl_);
        basePath_ = *path;
        prepared_ = true;
    }
    auto options = Send("OPTIONS", "/", {{"Accept", "*/*"}});
    if (!options) return std::unexpected(options.error());
    if (options->davError) return Fail("{}", StatusLine(options->davError->first));
    davClasses_ = MapLine(GetHeader(options->response.headers, "DAV"));
    if (!davClasses_.contains("1") && !davClasses_.contains("2"))
        return Fail("not a webdav server");
    auto root = Stat("/");
    if (!root) return std::unexpected(root.error());
    if (!root->IsDir) return Fail("{} is not a directory", serverUrl_);
    return {};
}

Result<std::vector<DavEntry>> DavClient::PropFind(std::string_view path, int depth,
                                                  const std::vector<std::string>& names) {
    const bool redirectRefs = davClasses_.contains("redirectrefs");
    std::string body = R"(<?xml version="1.0" encoding="utf-8" ?><D:propfind xmlns:D='DAV:'>)";
    if (names.empty()) {
        body += "<D:prop><D:resourcetype/><D:creationdate/><D:getlastmodified/><D:getetag/>"
                "<D:getcontentlength/>";
        if (redirectRefs) body += "<D:reftarget/>";
        body += "</D:prop>";
    } else if (names.size() == 1 && names.front() == "allprop") {
        body += "<D:allprop/>";
    } else {
        body += "<D:prop>";
        for (const auto& n : names)
            body += fmt::format("<D:{}/>", n);
        body += "</D:prop>";
    }
    body += "</D:propfind>";
    core::HttpHeaders headers{{"Content-Type", "text/xml"}, {"Depth", depth <= 0 ? "0" : "1"}};
    if (redirectRefs) headers.emplace_back("Apply-To-Redirect-Ref", "T");
    auto answer = Send("PROPFIND", path, std::move(headers), std::move(body));
    if (!answer) return std::unexpected(answer.error());
    lastDavError_ = answer->davError;
    if (answer->davError) return Fail("{}", StatusLine(answer->davError->first));

    auto responses = webdav::ReadMultistatus(answer->response.body);
    if (!responses) return std::unexpected(responses.error());
    if (responses->empty()) return Fail("XML decode error");
    std::string prefix = basePath_ + std::string(path);
    if (depth <= 0) {
        prefix = DavDirName(prefix);
        if (prefix != "/") prefix += '/';
    }
    std::vector<DavEntry> out;
    for (const auto& r : *responses) {
        if (r.propstat.empty()) return Fail("XML decode error");
        const auto* p = r.Ok();
        if (!p) p = &r.propstat.front().props;
        DavEntry e;
        e.Etag = StripQuotes(p->etag.value_or(""));
        e.CreationDate = p->creationDate.value_or("");
        e.LastModified = p->lastModified.value_or("");
        e.ContentLength = p->contentLength.value_or("");
        std::string href = r.href;
        if (p->collection) {
            e.ResourceType = "collection";
            href = AddSlash(href);
        }
        auto name = StripHrefPrefix(href, prefix);
        if (!name) continue;
        const auto other = [&](std::string_view key) -> const std::string* {
            for (const auto& kv : p->other)
                if (kv.first == key) return &kv.second;
            return nullptr;
        };
        if (other("redirectref")) {
            const auto* target = other("reftarget");
            if (!target || target->empty()) continue;  // a reference without a target
            e.ResourceType = "redirectref";
            e.RefTarget = *target;
        }
        e.Name = std::move(*name);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<DavEntry>> DavClient::PropFindWithRedirect(
    std::string_view path, int depth, const std::vector<std::string>& names) {
    auto first = PropFind(path, depth, names);
    if (first || !lastDavError_) return first;
    // A 3xx that is no redirect (300, 304) naming the same folder with a trailing slash:
    // asked once more there.
    const auto [status, location] = *lastDavError_;
    if (status < 300 || status > 399 || location.empty()) return first;
    const auto target = location.starts_with('/') ? webdav::HrefPath(location)
                                                  : AddressPath(location);
    if (!target || *target != basePath_ + std::string(path) + "/") return first;
    return PropFind(std::string(path) + "/", depth, names);
}

Result<Dnode> DavClient::Stat(std::string_view path) {
    auto entries = PropFindWithRedirect(path, 0, {});
    if (!entries) return std::unexpected(entries.error());
    if (entries->size() != 1) return Fail("500 PropFind error");
    const auto& e = entries->front();
    Dnode n;
    n.Name = e.Name;
    while (!n.Name.empty() && n.Name.back() == '/')
        n.Name.pop_back();
    n.IsDir = e.ResourceType == "collection";
    if (!e.ContentLength.empty()) {
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(e.ContentLength.data(),
                                         e.ContentLength.data() + e.ContentLength.size(), size);
        if (ec == std::errc::result_out_of_range)
            n.Size = std::numeric_limits<std::uint64_t>::max();
        else if (ec == std::errc() && end == e.ContentLength.data() + e.ContentLength.size())
            n.Size = size;
    }
    n.Mtime = ParseDavTime(e.LastModified);
    n.Ctime = ParseDavTime(e.CreationDate);
    return n;
}

Result<DavSpace> DavClient::GetSpace() {
    auto answer = Send("GETSPACE", "/", {{"Accept", "*/*"}});
    if (!answer) return std::unexpected(answer.error());
    if (answer->davError) return Fail("{}", StatusLine(answer->davError->first));
    return ParseSpaceHeader(GetHeader(answer->response.headers, "SPACE"));
}

}  // namespace qvhub::sync
