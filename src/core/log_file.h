#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::core::qvlog {

// The file output of the service log. It rotates the file when the local day changes,
// after maxLines lines or once maxSize bytes were written: the file is renamed to
// "<name>.YYYY-MM-DD.NNN" (the day its records were written, the first free number from
// 001) and a new one started; then every other file of the folder whose name begins with
// the log's name and that was last changed more than maxDays days ago is deleted, and the
// oldest of the rest while the log's files together hold more than maxTotal bytes.
// Not thread-safe: the logger serialises all calls.
class LogFile {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        std::string path;
        std::int64_t maxDays = 7;
        std::int64_t maxLines = 1000000;
        std::int64_t maxSize = std::int64_t{256} << 20;
        std::int64_t maxTotal = std::int64_t{1} << 30;  // the live file and its rotated ones
        Clock clock;  // the system clock when empty
    };

    // Opens (creating the folder when missing) and appends to the file.
    static Result<std::unique_ptr<LogFile>> Open(Options options);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Writes whole records; a failed write is reported on standard error.
    void Write(std::string_view records);

    const Options& options() const { return options_; }

  private:
    explicit LogFile(Options options);
    Status OpenFile(std::chrono::system_clock::time_point now);
    void Rotate(std::chrono::system_clock::time_point now, int today);
    void DeleteOld(std::chrono::system_clock::time_point now);
    std::chrono::system_clock::time_point Now() const;

    Options options_;
    int fd_ = -1;
    std::int64_t lines_ = 0;
    std::int64_t size_ = 0;
    int openDay_ = 0;  // YYYYMMDD, local time, of the records in the file
};

}  // namespace qvhub::core::qvlog
