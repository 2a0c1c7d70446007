// The online upgrade: the Windows package (online or placed beside the program) and the
// Linux tarball, unpacked through a staging folder over the installation.

#include "frame/upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "core/address_lookup.h"
#include "core/crypto.h"
#include "core/file_utils.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/service_config.h"
#include "frame/upgrade_state.h"
#include "frame/version_check.h"
#include "platform/file_copy.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/request_rules.h"

extern char** environ;

namespace qvhub::frame {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// An open descriptor, closed once.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail("{}", ErrnoText(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::uintmax_t FileSize(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return 0;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

Status downloadFile(const std::string& url, const fs::path& path, std::string_view sha256,
                    const DownloadLimits& limits) {
    if (sha256.empty()) return Fail("the package's digest is unknown");
    fs::path part = path;
    part += ".part";
    Status outcome;
    {
        Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.fd < 0) return Fail("open {}: {}", part.string(), ErrnoText(errno));
        core::Sha256Stream digest;
        std::uint64_t received = 0;
        Status writeError;
        core::HttpRequest req;
        req.url = url;
        req.timeout = limits.timeout;
        req.followRedirects = true;
        req.sink = [&](std::string_view piece) {
            received += piece.size();
            if (received > limits.maxBytes) return false;
            digest.Update(piece);
            writeError = WriteAll(out.fd, piece);
            return bool(writeError);
        };
        core::HttpClient client;
        auto res = client.Do(req);
        if (!writeError)
            outcome = Fail("write {}: {}", part.string(), writeError.error().message);
        else if (received > limits.maxBytes)
            outcome = Fail("the package is larger than {} bytes", limits.maxBytes);
        else if (!res)
            outcome = std::unexpected(res.error());
        else if (res->status != 200)
            outcome = Fail("the download server answered HTTP {}", res->status);
        else if (digest.FinalHex() != sha256)
            outcome = Fail("the package's SHA-256 digest does not match");
        else if (::fsync(out.fd) != 0)
            outcome = Fail("write {}: {}", part.string(), ErrnoText(errno));
    }
    std::error_code ec;
    if (outcome) {
        fs::rename(part, path, ec);
        if (ec) outcome = Fail("rename {}: {}", part.string(), ec.message());
    }
    if (!outcome) fs::remove(part, ec);
    return outcome;
}

bool SkippedEntry(std::string_view name) {
    return name.find("cert.pem") != std::string_view::npos ||
           name.find("key.pem") != std::string_view::npos;
}

Result<std::string> ConfinedName(std::string_view name) {
    const auto refused = [&] { return Fail("illegal file path: {}", name); };
    if (name.empty() || name.front() == '/' || name.front() == '\\') return refused();
    if (name.size() >= 2 && name[1] == ':') return refused();  // a drive
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return refused();
        if (part.find('\0') != std::string_view::npos) return refused();
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) return refused();
    return out;
}

Status InstallStaged(const fs::path& staging, const fs::path& target,
                     const std::vector<StagedEntry>& entries) {
    for (const auto& e : entries) {
        const fs::path to = target / e.name;
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(to, ec);  // as before: a folder that fails shows later
            continue;
        }
        fs::create_directories(to.parent_path(), ec);
        if (ec) return Fail("mkdir {}: {}", to.parent_path().string(), ec.message());
        const fs::path from = staging / e.name;
        if (fs::exists(fs::symlink_status(to, ec)) &&
            e.name.find("favicon.png") == std::string::npos) {
            fs::path aside = to;
            aside += ".qv";
            fs::rename(to, aside, ec);
            if (ec) return Fail("rename {}: {}", to.string(), ec.message());
        }
        fs::rename(from, to, ec);
        if (ec == std::errc::cross_device_link) {
            if (auto s = platform::CopyFileAtomic(from.string(), to.string()); !s) return s;
            struct stat st {};
            if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 0777);
        } else if (ec) {
            return Fail("rename {}: {}", to.string(), ec.message());
        }
    }
    return {};
}

namespace {

// A staging folder that is empty when handed out and gone when this ends.
class Staging {
  public:
    explicit Staging(fs::path dir) : dir_(std::move(dir)) { Clear(); }
    ~Staging() { Clear(); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    Status Create() const {
        if (::mkdir(dir_.c_str(), 0700) != 0)
            return Fail("mkdir {}: {}", dir_.string(), ErrnoText(errno));
        return {};
    }
    const fs::path& Dir() const { return dir_; }

  private:
    void Clear() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Status UnzipEntry(zip_t* za, zip_uint64_t i, const fs::path& to, mode_t mode) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, i, 0));
    if (!in) return Fail("{}", zip_strerror(za));
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return Fail("open {}: {}", to.string(), ErrnoText(errno));
    char buf[65536];
    for (;;) {
        const auto n = zip_fread(in.get(), buf, sizeof buf);
        if (n < 0) return Fail("{}", zip_file_strerror(in.get()));
        if (n == 0) break;
        if (auto s = WriteAll(out.fd, {buf, static_cast<std::size_t>(n)}); !s) return s;
    }
    ::fchmod(out.fd, mode);  // the bits as masked, whatever the umask
    return {};
}

}  // namespace

Status Unzip(const fs::path& package, const fs::path& target, const fs::path& stagingDir) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(package.c_str(), ZIP_RDONLY, &err));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        const std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Fail("{}", text);
    }
    Staging staging(stagingDir);
    if (auto s = staging.Create(); !s) return s;
    std::vector<StagedEntry> entries;
    const auto count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
        if (raw == nullptr) return Fail("{}", zip_strerror(za.get()));
        const std::string_view rawName(raw);
        auto name = ConfinedName(rawName);
        if (!name) return std::unexpected(name.error());
        if (SkippedEntry(*name)) continue;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes);
        mode_t mode = 0644;
        const bool directory = rawName.back() == '/' || rawName.back() == '\\';
        if (opsys == ZIP_OPSYS_UNIX) {
            const mode_t unixMode = attributes >> 16;
            const mode_t kind = unixMode & S_IFMT;
            if (kind != 0 && kind != S_IFREG && kind != S_IFDIR)
                return Fail("illegal file type: {}", rawName);
            if (kind == S_IFDIR && !directory) return Fail("illegal file type: {}", rawName);
            if ((unixMode & 0777) != 0) mode = unixMode & 0777;  // no setuid, setgid, sticky
        }
        const fs::path to = staging.Dir() / *name;
        std::error_code ec;
        if (directory) {
            fs::create_directories(to, ec);
            if (ec) return Fail("mkdir {}: {}", to.string(), ec.message());
            entries.push_back({*name, true});
            continue;
        }
        fs::create_directories(to.parent_path(), ec);
        if (ec) return Fail("mkdir {}: {}", to.parent_path().string(), ec.message());
        if (fs::exists(fs::symlink_status(to, ec))) return Fail("duplicate entry: {}", rawName);
        if (auto s = UnzipEntry(za.get(), index, to, mode); !s) return s;
        entries.push_back({*name, false});
    }
    return InstallStaged(staging.Dir(), target, entries);
}

namespace {

// Runs a program to its end; its error output comes back in *errors (at most 64 KiB).
Status RunProgram(const std::vector<std::string>& args, std::string* errors) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
    Fd readEnd(pipefd[0]);
    Fd writeEnd(pipefd[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Fail("exec: \"{}\": {}", args[0], ErrnoText(rc));
    ::close(writeEnd.fd);
    writeEnd.fd = -1;
    char buf[4096];
    for (;;) {
        const auto n = ::read(readEnd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (errors->size() < 65536) errors->append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return Fail("exit status {}", WEXITSTATUS(status));
    return Fail("signal: {}", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The staged tree in walking order (a folder before what it holds), links and special
// files refused, permission bits masked to 0777.
Result<std::vector<StagedEntry>> ListStaged(const fs::path& root) {
    std::vector<StagedEntry> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) break;
        const auto name = fs::relative(it->path(), root, ec).generic_string();
        if (ec) break;
        if (fs::is_directory(st)) {
            out.push_back({name, true});
        } else if (fs::is_regular_file(st)) {
            if (::chmod(it->path().c_str(), static_cast<mode_t>(st.permissions()) & 0777) != 0)
                return Fail("chmod {}: {}", name, ErrnoText(errno));
            out.push_back({name, false});
        } else {
            return Fail("illegal file type: {}", name);
        }
    }
    if (ec) return Fail("{}", ec.message());
    return out;
}

}  // namespace

Status DeCompress(const fs::path& tarball, const fs::path& target, const fs::path& stagingDir) {
    Staging staging(stagingDir);
    if (auto s = staging.Create(); !s) return s;
    std::string errors;
    auto s = RunProgram({"tar", "--no-same-owner", "--no-same-permissions", "-xf",
                         fs::absolute(tarball).string(), "-C", staging.Dir().string()},
                        &errors);
    if (!s) {
        core::qvlog::Warning("{}, {}", s.error(), errors);
        return s;
    }
    auto entries = ListStaged(staging.Dir());
    if (!entries) return std::unexpected(entries.error());
    std::vector<StagedEntry> kept;
    for (auto& e : *entries)
        if (!SkippedEntry(e.name)) kept.push_back(std::move(e));
    return InstallStaged(staging.Dir(), target, kept);
}

namespace {

using web::Context;

constexpr std::string_view kUpgradeBusy = "an upgrade is already running";
constexpr std::string_view kDirModified = "The directory is modified. The default is qvhub";

std::atomic<bool> upgradeRunning{false};

// The right to run the one upgrade of the process; released when it ends.
class UpgradeSlot {
  public:
    static std::optional<UpgradeSlot> Take() {
        bool expected = false;
        if (!upgradeRunning.compare_exchange_strong(expected, true)) return std::nullopt;
        return UpgradeSlot();
    }
    UpgradeSlot(UpgradeSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    UpgradeSlot& operator=(UpgradeSlot&&) = delete;
    ~UpgradeSlot() {
        if (held_) upgradeRunning = false;
    }

  private:
    UpgradeSlot() = default;
    bool held_ = true;
};

struct Places {
    fs::path programDir, target, staging;
};

// Everything relative to the program's folder, whatever the working directory.
Places GetPlaces() {
    const fs::path dir = core::GetExePath();
    return {dir, dir.parent_path(), dir / ".upgrade-staging"};
}

std::string DownloadAddress(bool resolve) {
    const auto config = core::GetServiceConfig();
    const std::string host = config->Endpoint("downloadServer");
    const std::string fallback = config->Endpoint("downloadServerFallback");
    std::string port = config->Endpoint("downloadPort");
    if (port.empty()) port = "8080";
    std::string address = fallback;
    if (resolve) {
        if (auto ip = core::GetDnsIP(host))
            address = *ip;
        else
            core::qvlog::Error("GetDnsIP({}) error({})", host, ip.error());
    }
    return fmt::format("{}:{}", address, port);
}

// Steps from the unpack on, for a package that is there and large enough.
void InstallPackage(const fs::path& package) {
    const auto places = GetPlaces();
    SetUpgradeMessage("正在解压...");
    core::qvlog::Info("uncompress...");
    auto s = Unzip(package, places.target, places.staging);
    std::error_code ec;
    fs::remove(package, ec);
    if (!s) {
        core::qvlog::Error("uncompress failed:{}", s.error());
        SetUpgradeMessage(fmt::format("解压失败:{}", s.error().message));
        return;
    }
    if (auto m = core::CreateFile((places.programDir / "upgrade.lock").string()); !m) {
        core::qvlog::Error("create upgrade.lock file failed:{}", m.error());
        SetUpgradeMessage(fmt::format("创建uprade.lock失败:{}", m.error().message));
        return;
    }
    core::qvlog::Info("update success");
    SetUpgradeMessage("请重启软件");
}

void UpgradeFile(const std::string& url, const fs::path& path, const std::string& sha256) {
    SetUpgradeMessage("正在下载...");
    core::qvlog::Info("downloading...");
    if (auto s = downloadFile(url, path, sha256); !s) {
        core::qvlog::Error("download failed:{}", s.error());
        SetUpgradeMessage(fmt::format("下载失败:{}", s.error().message));
        return;
    }
    if (FileSize(path) < kMinPackageSize) {
        core::qvlog::Error("download failed, file unexist");
        SetUpgradeMessage("下载失败,文件不存在");
        return;
    }
    InstallPackage(path);
}

// The sign-in and administrator refusals of the four routes that change the installation.
bool Refused(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeFail, web::kMsgNoLoginCn);
        return true;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return true;
    }
    return false;
}

void UpgradeQVHubFile(Context& c) {
    if (Refused(c)) return;
    const std::string address = DownloadAddress(true);
    const auto places = GetPlaces();
    if (!places.programDir.string().ends_with("qvhub")) {
        core::qvlog::Error("{}", kDirModified);
        web::ReplyFail(c, kDirModified);
        return;
    }
    auto slot = UpgradeSlot::Take();
    if (!slot) {
        web::ReplyFail(c, kUpgradeBusy);
        return;
    }
    const std::string url = fmt::format("http://{}/download/qvhub-windows-{}.zip", address,
                                        web::QueryEscape(web::LatestVersion()));
    std::thread([url, path = places.programDir / "qvhub-windows-tmp.zip",
                 digest = LatestPackageDigests().windowsZip, slot = std::move(*slot)] {
        UpgradeFile(url, path, digest);
    }).detach();
    web::ReplySuccess(c);
}

void ExeUpgrade(Context& c) {
    if (Refused(c)) return;
    auto slot = UpgradeSlot::Take();
    if (!slot) {
        web::ReplyFail(c, kUpgradeBusy);
        return;
    }
    const fs::path package = GetPlaces().programDir / "qvhub-tmp.zip";
    if (FileSize(package) < kMinPackageSize) {
        core::qvlog::Error("upgrade failed, file:{} unexist", package.string());
        SetUpgradeMessage("文件不存在");
    } else {
        InstallPackage(package);
    }
    c.String(200, "");
}

// The Linux routes answer their code as a text.
void ReplyText(Context& c, const Status& s) {
    nlohmann::ordered_json j;
    j["errCode"] = s ? "0" : "1";
    j["errMsg"] = s ? std::string(web::kMsgSuccess) : s.error().message;
    c.Json(200, j);
}

void GetQVHubFile(Context& c) {
    if (Refused(c)) return;
    auto slot = UpgradeSlot::Take();
    if (!slot) {
        ReplyText(c, Fail("{}", kUpgradeBusy));
        return;
    }
    const std::string url =
        fmt::format("http://{}/download/qvhub-linux-v1.6.3.tar.gz", DownloadAddress(false));
    ReplyText(c, downloadFile(url, GetPlaces().programDir / "qvhub-linux-tmp.tar.gz",
                              LatestPackageDigests().linuxTarball));
}

void UnZipQVHubFile(Context& c) {
    if (Refused(c)) return;
    auto slot = UpgradeSlot::Take();
    if (!slot) {
        ReplyText(c, Fail("{}", kUpgradeBusy));
        return;
    }
    const auto places = GetPlaces();
    ReplyText(
        c, DeCompress(places.programDir / "qvhub-linux-tmp.tar.gz", places.target, places.staging));
}

const web::HandlerRegistrar upgradeQVHubFile("UpgradeQVHubFile", UpgradeQVHubFile);
const web::HandlerRegistrar exeUpgrade("ExeUpgrade", ExeUpgrade);
const web::HandlerRegistrar getQVHubFile("GetQVHubFile", GetQVHubFile);
const web::HandlerRegistrar unZipQVHubFile("UnZipQVHubFile", UnZipQVHubFile);

}  // namespace
}  // namespace qvhub::frame
