#include "sync/peer_client.h"

#include <sys/stat.h>

#include <filesystem>
#include <cerrno>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/log.h"
#include "platform/clock.h"
#include "web/form.h"
#include "core/json_text.h"

namespace qvhub::sync::gohttp {
namespace {

namespace fs = std::filesystem;
namespace qvlog = core::qvlog;
using Json = nlohmann::json;

std::string FormBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += web::QueryEscape(k);
        out += '=';
        out += web::QueryEscape(v);
    }
    return out;
}

core::HttpRequest FormRequest(std::string url, std::string body, const ClientTimings& t) {
    core::HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = std::move(body);
    r.timeout = std::chrono::milliseconds{0};
    r.connectTimeout = t.connect;
    r.stallTimeout = t.stall;
    return r;
}

// A JSON object, or why not.
Result<Json> ParseObject(const std::string& body) {
    auto j = core::ParseJson<Json>(body);
    if (j.is_discarded()) return Fail("reply is not JSON");
    if (!j.is_object()) return Fail("reply is not a JSON object");
    return j;
}

Result<std::int64_t> ErrCode(const Json& j) {
    auto code = core::JsonGet<std::int64_t>(j, "errCode");
    if (!code) return Fail("errCode is not a number");
    return code;
}

std::string ErrMsg(const Json& j) {
    return core::JsonGet<std::string>(j, "errMsg").value_or(std::string());
}

Result<File> FileOf(const Json& j) {
    if (!j.is_object()) return Fail("data is not an object");
    auto name = core::JsonGetOr<std::string>(j, "name", {});
    auto size = core::JsonGetOr<std::int64_t>(j, "size", 0);
    auto modTime = core::JsonGetOr<std::int64_t>(j, "modTime", 0);
    auto isDir = core::JsonGetOr<bool>(j, "isDir", false);
    if (!name) return std::unexpected(name.error());
    if (!size) return std::unexpected(size.error());
    if (!modTime) return std::unexpected(modTime.error());
    if (!isDir) return std::unexpected(isDir.error());
    auto when = platform::WallTimeFromUnix(*modTime);
    if (!when) return Fail("modTime out of range: {}", *modTime);
    File f;
    f.name = std::move(*name);
    f.size = *size;
    f.modTime = *when;
    f.isDir = *isDir;
    return f;
}

}  // namespace

Client::Client(std::string addr, std::string username, std::string token, ClientTimings timings)
    : Addr(std::move(addr)),
      Username(std::move(username)),
      Token(std::move(token)),
      timings_(timings) {}

Result<core::HttpResponse> Client::PostForm(std::string_view route, std::string_view path) {
    return http_.Do(FormRequest(
        Addr + std::string(route),
        FormBody({{"username", Username}, {"token", Token}, {"path", path}}), timings_));
}

std::pair<std::unique_ptr<Client>, std::string> NewClient(std::string_view addr,
                                                          std::string_view username,
                                                          std::string_view passwordDigest,
                                                          ClientTimings timings) {
    core::HttpClient http;
    auto reply = http.Do(FormRequest(std::string(addr) + "/get-filesync-token",
                                     FormBody({{"username", username}, {"password", passwordDigest}}),
                                     timings));
    if (!reply) {
        qvlog::Error("postForm error({})", reply.error());
        return {nullptr, "post failed"};
    }
    auto j = ParseObject(reply->body);
    if (!j) {
        qvlog::Error("json parse error:{}", j.error());
        return {nullptr, "parse failed"};
    }
    auto code = ErrCode(*j);
    if (!code) {
        qvlog::Error("json parse error:{}", code.error());
        return {nullptr, "parse failed"};
    }
    if (*code != 0) return {nullptr, fmt::format("failed ({})", ErrMsg(*j))};
    const auto tok = j->find("token");
    if (tok != j->end() && !tok->is_string()) {
        qvlog::Error("json parse error:token is not a text");
        return {nullptr, "parse failed"};
    }
    const std::string token = tok == j->end() ? std::string() : tok->get<std::string>();
    if (token.empty()) return {nullptr, "token is null"};
    return {std::make_unique<Client>(std::string(addr), std::string(username), token, timings),
            "success"};
}

Result<File> Client::Stat(std::string_view path) {
    auto reply = PostForm("/file-stat", path);
    if (!reply) {
        qvlog::Error("Stat error({})", reply.error());
        return Fail("Stat error({})", reply.error());
    }
    auto j = ParseObject(reply->body);
    auto code = j ? ErrCode(*j) : Result<std::int64_t>(std::unexpected(j.error()));
    if (!code) {
        qvlog::Error("json parse error:{}", code.error());
        return Fail("json parse error:{}", code.error());
    }
    if (*code != 0) return Fail("path unexist ({}) \n", ErrMsg(*j));
    const auto* data = core::JsonFind(*j, "data");
    auto f = FileOf(data ? *data : Json());
    if (!f) {
        qvlog::Error("json parse error:{}", f.error());
        return Fail("json parse error:{}", f.error());
    }
    return f;
}

Result<std::vector<File>> Client::ReadDir(std::string_view path) {
    auto reply = PostForm("/read-dir", path);
    if (!reply) {
        qvlog::Error("Stat error({})", reply.error());
        return Fail("Stat error({})", reply.error());
    }
    auto j = ParseObject(reply->body);
    auto code = j ? ErrCode(*j) : Result<std::int64_t>(std::unexpected(j.error()));
    if (!code) {
        qvlog::Error("json parse error:{}", code.error());
        return Fail("json parse error:{}", code.error());
    }
    if (*code != 0) {
        qvlog::Error("path unexist ({})", ErrMsg(*j));
        return Fail("path unexist ({}) \n", ErrMsg(*j));
    }
    std::vector<File> out;
    const auto data = j->find("data");
    if (data == j->end() || data->is_null()) return out;
    if (!data->is_array()) {
        qvlog::Error("json parse error:data is not a list");
        return Fail("json parse error:data is not a list");
    }
    for (const auto& e : *data) {
        auto f = FileOf(e);
        if (!f) {
            qvlog::Error("json parse error:{}", f.error());
            return Fail("json parse error:{}", f.error());
        }
        out.push_back(std::move(*f));
    }
    return out;
}

namespace {

// RemoveAll and MkdirAll: a loose object whose errCode is zero.
Status SimpleReply(const Result<core::HttpResponse>& reply, std::string_view verb) {
    if (!reply) {
        qvlog::Error("{} error({})", verb, reply.error());
        return Fail("{} error({})", verb, reply.error());
    }
    auto j = ParseObject(reply->body);
    auto code = j ? ErrCode(*j) : Result<std::int64_t>(std::unexpected(j.error()));
    if (!code) return Fail("json parse error:{}", code.error());
    if (*code != 0) return Fail("{} failed ({})", verb, ErrMsg(*j));
    return {};
}

}  // namespace

Status Client::RemoveAll(std::string_view path) {
    return SimpleReply(PostForm("/remove-all", path), "remove");
}

Status Client::MkdirAll(std::string_view path) {
    return SimpleReply(PostForm("/mkdir-all", path), "mkdir");
}

Status Client::UploadFile(std::string_view path, const std::string& localPath) {
    std::error_code ec;
    const auto st = fs::status(localPath, ec);
    if (ec) {
        qvlog::Error("{}", ec.message());
        return Fail("{}", ec.message());
    }
    if (fs::is_directory(st)) {
        qvlog::Error("is dir");
        return Fail("is dir");
    }
    struct stat info {};
    if (::stat(localPath.c_str(), &info) != 0) {
        const auto why = std::error_code(errno, std::generic_category()).message();
        qvlog::Error("{}", why);
        return Fail("{}", why);
    }
    const auto secs = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    core::HttpRequest r;
    r.method = "POST";
    r.url = Addr + "/upload-http-file";
    r.timeout = std::chrono::milliseconds{0};
    r.connectTimeout = timings_.connect;
    r.stallTimeout = timings_.stall;
    // The text fields first, so the peer can refuse before it stores a byte.
    auto text = [](std::string name, std::string value) {
        core::HttpPart p;
        p.name = std::move(name);
        p.data = std::move(value);
        return p;
    };
    r.multipart.push_back(text("username", Username));
    r.multipart.push_back(text("path", std::string(path)));
    r.multipart.push_back(text("token", Token));
    r.multipart.push_back(text("modTime", std::to_string(secs)));
    core::HttpPart file;
    file.name = "upload";
    file.fileName = fs::path(localPath).filename().string();
    file.contentType = "application/octet-stream";
    file.file = localPath;
    r.multipart.push_back(std::move(file));
    auto reply = http_.Do(r);
    if (!reply) {
        qvlog::Error("{}", reply.error());
        return Fail("{}", reply.error());
    }
    auto j = ParseObject(reply->body);
    auto code = j ? ErrCode(*j) : Result<std::int64_t>(std::unexpected(j.error()));
    if (!code) {
        qvlog::Error("json parse error:{}", code.error());
        return Fail("json parse error:{}", code.error());
    }
    if (*code != 0) return Fail("upload failed ({})", ErrMsg(*j));
    return {};
}

}  // namespace qvhub::sync::gohttp
