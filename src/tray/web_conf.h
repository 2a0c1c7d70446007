#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace qvhub::tray {

// The part of the service's general settings ("admin" of conf/qvhub.cfg) the tray reads.
struct WebData {
    std::int64_t WebPort = 0;
    bool WebSwitch = false;
    std::int64_t HttpsWebPort = 0;
    bool HttpsWebSwitch = false;
};

// The tray's read-only view of the service's configuration file and the browser address
// formed from it. One lock covers the record and the address, held for a whole load.
class WebConf {
public:
    static constexpr std::size_t kReadLimit = 1'024'000;
    static constexpr const char* kFallbackUrl = "http://127.0.0.1:8866";

    // programDir empty: conf/qvhub.cfg relative to the working directory.
    explicit WebConf(const std::filesystem::path& programDir);

    // Re-reads the file; a key missing from it keeps the value of an earlier read, and on
    // any failure the address stays as it was.
    bool Load();
    std::string Url() const;      // empty when neither listener is on
    std::string PageUrl() const;  // the address to open, with the default when empty
    const std::string& File() const { return file_; }

private:
    std::string file_;
    mutable std::mutex mutex_;  // webConfMutex: guards data_ and url_
    WebData data_;
    std::string url_;
};

}  // namespace qvhub::tray
