#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace qvhub::core::qvlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

int LocalDay(std::time_t t) {
    // Asked on every write; the local time conversion is costly, a second's answer is not.
    thread_local std::time_t cachedSecond = -1;
    thread_local int cachedDay = 0;
    if (t == cachedSecond) return cachedDay;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    cachedDay = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    cachedSecond = t;
    return cachedDay;
}

std::string DayText(int day) {
    return fmt::format("{:04}-{:02}-{:02}", day / 10000, day / 100 % 100, day % 100);
}

void Complain(std::string_view what) {
    fmt::print(stderr, "service log: {}\n", what);
}

}  // namespace

LogFile::LogFile(Options options) : options_(std::move(options)) {
    // Days beyond a century are as good as for ever and keep the arithmetic in range.
    options_.maxDays = std::clamp<std::int64_t>(options_.maxDays, 0, 36500);
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point LogFile::Now() const {
    return options_.clock ? options_.clock() : system_clock::now();
}

Result<std::unique_ptr<LogFile>> LogFile::Open(Options options) {
    std::unique_ptr<LogFile> file(new LogFile(std::move(options)));
    const auto parent = fs::path(file->options_.path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Fail("mkdir {}: {}", parent.string(), ec.message());
    }
    if (auto opened = file->OpenFile(file->Now()); !opened) return std::unexpected(opened.error());
    return file;
}

Status LogFile::OpenFile(system_clock::time_point now) {
    const auto& path = options_.path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return Fail("open {}: {}", path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail("stat {}: {}", path, std::strerror(errno));
    size_ = st.st_size;
    lines_ = 0;
    // A file carried over from an earlier run keeps the day of its records, so the first
    // record of a later day rotates it under its own date.
    openDay_ = size_ > 0 ? LocalDay(st.st_mtime) : LocalDay(system_clock::to_time_t(now));
    if (size_ > 0 && size_ < options_.maxSize) {
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(in, buf, sizeof buf)) > 0)
                lines_ += std::count(buf, buf + n, '\n');
            ::close(in);
        }
    }
    return {};
}

void LogFile::Write(std::string_view records) {
    const auto now = Now();
    const int today = LocalDay(system_clock::to_time_t(now));
    if (lines_ >= options_.maxLines || size_ >= options_.maxSize || today != openDay_)
        Rotate(now, today);
    // After a failed rotation the file is tried again; meanwhile records go to standard
    // output rather than nowhere.
    if (fd_ < 0 && !OpenFile(now)) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        std::fwrite(records.data(), 1, records.size(), stdout);
        std::fflush(stdout);
        return;
    }
    for (std::size_t done = 0; done < records.size();) {
        const auto n = ::write(fd_, records.data() + done, records.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Complain(fmt::format("write {}: {}", options_.path, std::strerror(errno)));
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    size_ += static_cast<std::int64_t>(records.size());
    lines_ += std::count(records.begin(), records.end(), '\n');
}

void LogFile::Rotate(system_clock::time_point now, int today) {
    const auto& path = options_.path;
    std::string target;
    for (int n = 1; n <= 999 && target.empty(); ++n) {
        auto candidate = fmt::format("{}.{}.{:03}", path, DayText(openDay_), n);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) target = std::move(candidate);
    }
    if (target.empty()) {
        Complain(fmt::format("no free name to rotate {} into", path));
    } else {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (::rename(path.c_str(), target.c_str()) != 0)
            Complain(fmt::format("rename {}: {}", path, std::strerror(errno)));
        if (auto opened = OpenFile(now); !opened) {
            Complain(opened.error().message);
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    // Whatever happened, count afresh, so a failed rotation is not retried on every record.
    lines_ = 0;
    size_ = 0;
    openDay_ = today;
    DeleteOld(now);
}

void LogFile::DeleteOld(system_clock::time_point now) {
    const fs::path live(options_.path);
    const auto dir = live.has_parent_path() ? live.parent_path() : fs::path(".");
    const auto prefix = live.filename().string();
    const auto cutoff = system_clock::to_time_t(now - std::chrono::hours(24) * options_.maxDays);
    struct Kept {
        std::time_t mtime;
        std::int64_t size;
        fs::path path;
    };
    std::vector<Kept> kept;
    std::int64_t total = size_;
    auto remove = [](const fs::path& p) {
        if (::unlink(p.c_str()) != 0)
            Complain(fmt::format("remove {}: {}", p.string(), std::strerror(errno)));
    };
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // The live file is never removed, whatever its age.
        if (!name.starts_with(prefix) || name == prefix) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime < cutoff) {
            remove(it->path());
            continue;
        }
        kept.push_back({st.st_mtime, static_cast<std::int64_t>(st.st_size), it->path()});
        total += st.st_size;
    }
    // Within the days, the oldest go first while the log's files hold too much.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    for (const auto& k : kept) {
        if (total <= options_.maxTotal) break;
        remove(k.path);
        total -= k.size;
    }
}

}  // namespace qvhub::core::qvlog
