#include "frame/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/log.h"
#include "core/settings_store.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "frame/admin_gate.h"
#include "platform/atomic_file.h"
#include "web/form.h"
#include "web/handlers.h"

namespace qvhub::frame {
namespace {

namespace fs = std::filesystem;

std::string LocalStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// Everything below folder in a stable order, folders before what they hold.
std::vector<fs::directory_entry> Walk(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::directory_entry> out;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(*it);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    return out;
}

struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};

void ReplyUpload(web::Context& c, int status, const nlohmann::ordered_json& body) {
    c.Json(status, body);
}

// The "file" part of a multipart body, at most kMaxRestoreBytes; the whole body is
// bounded too, so no request can make the service buffer more.
struct UploadedPart {
    std::string fileName;
    std::string data;
};

Result<UploadedPart> ReadFilePart(web::Context& c) {
    const auto contentType = c.request.Header("Content-Type");
    if (web::MediaType(contentType) != "multipart/form-data")
        return Fail("request Content-Type isn't multipart/form-data");
    const auto boundary = web::HeaderParam(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return Fail("no multipart boundary param in Content-Type");
    constexpr std::size_t kBodyLimit = kMaxRestoreBytes + 64 * 1024;
    if (c.request.contentLength && *c.request.contentLength > kBodyLimit)
        return Fail("file larger than {} bytes", kMaxRestoreBytes);

    UploadedPart found;
    bool inFile = false, seen = false;
    web::MultipartParser parser(
        *boundary, {.partBegin = [&](const web::Fields& headers) -> Status {
                        inFile = false;
                        const auto* disp = web::FindHeaderField(headers, "Content-Disposition");
                        if (!disp || seen) return {};
                        auto name = web::HeaderParam(*disp, "name");
                        auto fileName = web::HeaderParam(*disp, "filename");
                        if (name && *name == "file" && fileName) {
                            inFile = seen = true;
                            found.fileName = *fileName;
                        }
                        return {};
                    },
                    .partData = [&](std::string_view data) -> Status {
                        if (!inFile) return {};
                        if (found.data.size() + data.size() > kMaxRestoreBytes)
                            return Fail("file larger than {} bytes", kMaxRestoreBytes);
                        found.data.append(data);
                        return {};
                    },
                    .partEnd = [&]() -> Status {
                        inFile = false;
                        return {};
                    }});
    std::string buf(64 * 1024, '\0');
    std::size_t total = 0;
    while (true) {
        auto n = c.Body().Read(buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        total += *n;
        if (total > kBodyLimit) return Fail("file larger than {} bytes", kMaxRestoreBytes);
        if (auto s = parser.Feed(std::string_view(buf.data(), *n)); !s)
            return std::unexpected(s.error());
    }
    if (auto s = parser.Finish(); !s) return std::unexpected(s.error());
    if (!seen) return Fail("http: no such file");
    return found;
}

}  // namespace

Status ZipFolder(const fs::path& folder, const fs::path& base, const fs::path& archive) {
    std::error_code ec;
    auto entries = Walk(folder, ec);
    if (ec) return Fail("{}", ec.message());
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!z) return Fail("zip open {}: error {}", archive.string(), err);
    auto name = [&](const fs::path& p) { return p.lexically_relative(base).generic_string(); };
    if (zip_dir_add(z.get(), (name(folder) + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0)
        return Fail("zip: {}", zip_strerror(z.get()));
    for (const auto& e : entries) {
        const auto status = e.symlink_status(ec);
        if (ec) continue;
        if (fs::is_directory(status)) {
            if (zip_dir_add(z.get(), (name(e.path()) + "/").c_str(), ZIP_FL_ENC_UTF_8) < 0)
                return Fail("zip: {}", zip_strerror(z.get()));
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        zip_source_t* src = zip_source_file(z.get(), e.path().c_str(), 0, -1);
        if (!src) return Fail("zip: {}", zip_strerror(z.get()));
        const auto index = zip_file_add(z.get(), name(e.path()).c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            return Fail("zip: {}", zip_strerror(z.get()));
        }
        zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(z.get()) < 0) return Fail("zip: {}", zip_strerror(z.get()));
    z.release();
    ::chmod(archive.c_str(), 0600);
    return {};
}

void SendAttachment(web::Context& c, const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        c.Redirect(302, "/404");
        return;
    }
    std::shared_ptr<const int> owned(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    auto& r = c.reply;
    r.status = 200;
    r.SetHeader("Content-Type", "application/octet-stream");
    r.SetHeader("Content-Disposition", "attachment; filename=" + file.filename().string());
    r.SetHeader("Content-Transfer-Encoding", "binary");
    r.SetHeader("Cache-Control", "no-cache");
    r.body.clear();
    r.file = web::FileBody{std::move(owned), 0, static_cast<std::uint64_t>(st.st_size)};
    r.written = true;
}

void DownloadConfigFile(web::Context& c) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    const fs::path confDir = core::GetStartValues().confDir;
    std::error_code ec;
    if (!fs::is_directory(confDir, ec)) {
        web::ReplyFail(c, fmt::format("folderPath({}) unexist", confDir.string()));
        return;
    }
    const auto name = "qvhub-config-" + LocalStamp();
    core::Settings().SaveConfig();

    const auto tmp = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.TmpStorage; });
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const fs::path work = fmt::format("{}/{}/{}", tmp, session->username, nanos);
    fs::create_directories(work.parent_path(), ec);
    // Owner-only: the archive holds password digests and keys.
    if (!ec && ::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
        ec = std::error_code(errno, std::generic_category());
    if (ec) {
        web::ReplyFail(c, fmt::format("create folderPath({}) failed", work.string()));
        core::userlog::SendUserLog(3, session->username, "create folder({}) failed", work.string());
        return;
    }
    if (!fs::is_directory(work, ec)) {
        web::ReplyFail(c, fmt::format("folderPath({}) unexist", work.string()));
        core::userlog::SendUserLog(3, session->username, "folderPath({}) unexist", work.string());
        return;
    }
    const fs::path archive = work / (name + ".zip");
    // Under the settings lock no save runs, so database and file are taken as one state.
    auto zipped = core::Settings().Read([&](const core::TotalAllData&) {
        return ZipFolder(confDir, confDir.parent_path(), archive);
    });
    if (!zipped) core::qvlog::Error("zip {} error:{}", archive.string(), zipped.error());
    SendAttachment(c, archive);
    // The reply holds the open file; the copy on disk goes at once.
    fs::remove(archive, ec);
    fs::remove(work, ec);
}

void DownloadCfgConfigFile(web::Context& c) {
    if (!RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn})) return;
    core::Settings().SaveConfig();
    const auto path = core::ConfigFilePath();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        web::ReplyFail(c, fmt::format("config file({}) unexist", path.string()));
        return;
    }
    SendAttachment(c, path);
}

void SetCfgConfigAttr(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto readOnly = c.PostForm("readOnly");
    if (readOnly.empty()) {
        web::ReplyFail(c, "readOnly is null");
        return;
    }
    const auto path = core::ConfigFilePath();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        web::ReplyFail(c, fmt::format("config file({}) unexist", path.string()));
        return;
    }
    if (readOnly != "on" && readOnly != "off") {
        web::ReplyFail(c, "readOnly value is error");
        return;
    }
    const bool lock = readOnly == "on";
    const bool locked = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.LockConfigFile; });
    if (locked != lock)
        if (auto s = core::Settings().SetConfigFileLock(lock); !s) {
            web::ReplyFail(c, s.error().message);
            return;
        }
    web::ReplySuccess(c);
}

void UploadCfgConfigFile(web::Context& c) {
    const auto session =
        RequireAdmin(c, {.noLoginCode = web::kCodeFail, .noLogin = "上传失败，没有登陆"});
    if (!session) return;
    // One restore at a time: each holds its file in memory until it is written.
    static std::mutex restoreMutex;
    std::unique_lock restoring(restoreMutex, std::try_to_lock);
    if (!restoring.owns_lock()) {
        ReplyUpload(c, 400, {{"message", "文件上传失败"}, {"error", "another restore is running"}});
        return;
    }
    auto part = ReadFilePart(c);
    if (!part) {
        ReplyUpload(c, 400, {{"message", "文件上传失败"}, {"error", part.error().message}});
        return;
    }
    const fs::path target = core::GetStartValues().confDir / "qvhub.cfg.recover";
    core::qvlog::Info("Filename={} savePath={}", part->fileName, target.string());
    std::error_code ec;
    fs::remove(target, ec);
    if (fs::exists(fs::symlink_status(target, ec))) {
        core::qvlog::Warning("{} is exist", target.string());
        core::userlog::SendUserLog(2, session->username, "upload file error, {} is exist",
                                   target.string());
        ReplyUpload(
            c, 500,
            {{"message", "保存文件失败"}, {"error", fmt::format("{} is exist", target.string())}});
        return;
    }
    if (auto s = platform::WriteFileAtomic(target, part->data, 0600); !s) {
        ReplyUpload(c, 500, {{"message", "保存文件失败"}, {"error", s.error().message}});
        core::userlog::SendUserLog(2, session->username,
                                   "upload cfg config file error, save failed : {}",
                                   target.string());
        return;
    }
    if (!core::CheckConfig(target)) {
        fs::remove(target, ec);
        ReplyUpload(c, 500, {{"error", nullptr}, {"message", "配置文件格式错误"}});
        core::userlog::SendUserLog(
            2, session->username, "check cfg config file error, save failed : {}", target.string());
        return;
    }
    ReplyUpload(c, 200, {{"message", "文件上传成功"}, {"file", part->fileName}});
    core::userlog::SendUserLog(1, session->username, "upload cfg config file success({})",
                               target.string());
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"DownloadConfigFile", DownloadConfigFile},
    {"DownloadCfgConfigFile", DownloadCfgConfigFile},
    {"SetCfgConfigAttr", SetCfgConfigAttr},
    {"UploadCfgConfigFile", UploadCfgConfigFile},
};
}  // namespace

}  // namespace qvhub::frame
