#include "sync/cloud_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/log.h"
#include "web/form.h"
#include "core/json_text.h"

namespace qvhub::sync::bd {
namespace {

namespace qvlog = core::qvlog;
using Json = nlohmann::json;

// Runs of "/" become one, and a trailing "/" goes (the root stays "/"). Dots are left
// alone, so no path climbs out of the application folder on our side.
std::string CollapseSlashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// (parent folder, last element) of a drive path; a path without a folder part has an
// empty parent.
std::pair<std::string, std::string> SplitDrivePath(std::string_view path) {
    std::string p = CollapseSlashes(path);
    if (p == "/") return {"/", "/"};
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return {"", p};
    return {p.substr(0, slash), p.substr(slash + 1)};
}

std::string UnderApp(std::string_view app, std::string_view path) {
    return CollapseSlashes(std::string(app) + "/" + std::string(path));
}

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::string WithoutQuery(std::string_view url) {
    return std::string(url.substr(0, url.find_first_of("?#")));
}

Client::Client(std::string_view apiBase, std::string_view uploadBase, std::string token,
               platform::Clock& clock, DriveTimings timings, std::stop_token cancel)
    : Addr(std::string(apiBase) + "/rest/2.0/xpan"),
      Path(kAppFolder),
      Token(std::move(token)),
      uploadBase_(uploadBase),
      clock_(clock),
      timings_(timings),
      cancel_(std::move(cancel)) {}

Result<File> Client::Stat(std::string_view drivePath) {
    qvlog::Debug("-----------stat----------{}", drivePath);
    const auto [parent, key] = SplitDrivePath(drivePath);
    const auto url = fmt::format("{}/file?dir={}&access_token={}&method=search&key={}", Addr,
                                 web::QueryEscape(UnderApp(Path, parent)),
                                 web::QueryEscape(Token), web::QueryEscape(key));
    qvlog::Debug("stat request {} dir={} key={}", WithoutQuery(url), UnderApp(Path, parent), key);
    core::HttpRequest r;
    r.url = url;
    r.timeout = timings_.searchLimit;
    for (;;) {
        auto reply = http_.Do(r);
        if (!reply) {
            qvlog::Error("Stat error({})", reply.error());
            return Fail("Stat error({})", reply.error());
        }
        auto j = core::ParseJson<Json>(reply->body);
        std::int64_t code = 0;
        std::string message;
        const Json* list = nullptr;
        std::string bad;
        if (j.is_discarded() || !j.is_object()) {
            bad = "reply is not a JSON object";
        } else {
            const auto no = j.find("errno");
            const auto msg = j.find("errMsg");
            const auto l = j.find("list");
            if (no != j.end() && !core::JsonAs<std::int64_t>(*no))
                bad = "errno is not a number";
            else if (msg != j.end() && !msg->is_string() && !msg->is_null())
                bad = "errMsg is not a text";
            else if (l != j.end() && !l->is_array() && !l->is_null())
                bad = "list is not an array";
            if (bad.empty()) {
                if (no != j.end()) code = no->get<std::int64_t>();
                if (msg != j.end() && msg->is_string()) message = msg->get<std::string>();
                if (l != j.end() && l->is_array()) list = &*l;
            }
        }
        if (!bad.empty()) {
            qvlog::Error("json parse error:{}", bad);
            return Fail("json parse error:{}", bad);
        }
        // The drive wants its callers paced, whatever it answered.
        if (!clock_.SleepFor(timings_.replyWait, cancel_)) return Fail("stat stopped");
        qvlog::Debug("multiFileStat:errno {} list {}", code, list ? list->size() : 0);
        if (code == kBusyErrno) {
            if (!clock_.SleepFor(timings_.busyWait, cancel_)) return Fail("stat stopped");
            continue;
        }
        if (code != 0) return Fail("get error ({}:{}) \n", code, message);
        File f;
        f.size = -1;
        if (!list) return f;
        for (const auto& e : *list) {
            if (!e.is_object()) continue;
            const auto name = e.find("server_filename");
            if (name == e.end() || !name->is_string() || name->get<std::string>() != key) continue;
            auto number = [&](const char* k) -> Result<std::int64_t> {
                const auto it = e.find(k);
                if (it == e.end() || it->is_null()) return 0;
                auto n = core::JsonAs<std::int64_t>(*it);
                if (!n) return Fail("{} is not a number", k);
                return n;
            };
            auto size = number("size");
            auto mtime = number("server_mtime");
            auto isdir = number("isdir");
            for (const auto* v : {&size, &mtime, &isdir})
                if (!*v) {
                    qvlog::Error("json parse error:{}", v->error());
                    return Fail("json parse error:{}", v->error());
                }
            f.name = key;
            f.size = *size;
            f.modTime = std::chrono::system_clock::time_point{std::chrono::seconds{*mtime}};
            f.isDir = *isdir != 0;
            return f;
        }
        return f;
    }
}

Status Client::UploadFile(std::string_view drivePath, const std::string& localPath) {
    const auto url =
        fmt::format("{}/rest/2.0/pcs/file?method=upload&access_token={}&path={}&ondup=overwrite",
                    uploadBase_, web::QueryEscape(Token),
                    web::QueryEscape(UnderApp(Path, drivePath)));
    qvlog::Debug("upload {} path={}", WithoutQuery(url), UnderApp(Path, drivePath));
    // Opened here so a missing or unreadable file fails before anything is sent.
    const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const auto why = fmt::format("open {}: {}", localPath, ErrnoText(errno));
        qvlog::Error("open file {} error:{}", localPath, why);
        return Fail("{}", why);
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        const auto why = fmt::format("open {}: not a regular file", localPath);
        qvlog::Error("open file {} error:{}", localPath, why);
        return Fail("{}", why);
    }
    core::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.timeout = std::chrono::milliseconds{0};
    r.connectTimeout = timings_.connect;
    r.stallTimeout = timings_.stall;
    r.sink = [](std::string_view) { return true; };  // the reply body is not read
    core::HttpPart part;
    part.name = "file";
    part.fileName = std::filesystem::path(localPath).filename().string();
    part.file = localPath;
    r.multipart.push_back(std::move(part));
    auto reply = http_.Do(r);
    if (!reply) {
        qvlog::Error("client.Do {} error:{}", WithoutQuery(url), reply.error());
        return std::unexpected(reply.error());
    }
    if (reply->status != 200) return Fail("Upload failed with status code: {}", reply->status);
    return {};
}

}  // namespace qvhub::sync::bd
