#include "core/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/settings_json.h"
#include "platform/atomic_file.h"

namespace qvhub::core {
namespace {

std::mutex configFileMutex;            // serialises reading and writing of the file
std::filesystem::path configFilePath;  // guarded by configFileMutex
std::atomic<bool> forceSaveConfig{false};
std::atomic<bool> configFileMissing{false};

// Opens and reads the whole file; the open error and the read error are told apart
// because the log says which step failed.
struct ReadResult {
    bool opened = false;
    Result<std::string> text = Fail("");
};

ReadResult ReadWhole(const std::filesystem::path& file) {
    ReadResult r;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.text = Fail("{}", std::strerror(errno));
        return r;
    }
    ::close(fd);
    r.opened = true;
    r.text = platform::ReadFileLimited(file, kConfigFileMaxBytes);
    return r;
}

}  // namespace

std::string EncodeConfig(const TotalAllData& settings) {
    const std::string flat = ToJson(settings).dump(2, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(flat.size() + flat.size() / 8);
    for (char c : flat) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

void SetConfigFilePath(std::filesystem::path file) {
    std::lock_guard lock(configFileMutex);
    configFilePath = std::move(file);
}

std::filesystem::path ConfigFilePath() {
    std::lock_guard lock(configFileMutex);
    return configFilePath;
}

void ForceSaveConfig() {
    forceSaveConfig = true;
}

bool ConfigFileMissing() {
    return configFileMissing;
}

SaveOutcome SaveConfig(const TotalAllData& live) {
    const auto path = ConfigFilePath();
    if (live.BasicData.LockConfigFile && !forceSaveConfig) {
        qvlog::Warning("saveconfig failed, {} is lock", path.string());
        return SaveOutcome::Locked;
    }
    forceSaveConfig = false;
    qvlog::Info("SaveConfig {}", path.string());
    std::lock_guard lock(configFileMutex);
    const std::string text = EncodeConfig(live);
    // Replaced in one step with owner-only rights: the file holds password digests and keys.
    if (auto s = platform::WriteFileAtomic(path, text, 0600); !s) {
        qvlog::Error("write {} err: {}", path.string(), s.error());
        return SaveOutcome::Failed;
    }
    qvlog::Info("SaveConfig {} success", path.string());
    return SaveOutcome::Written;
}

void ReadConfig(TotalAllData& defaults) {
    std::lock_guard lock(configFileMutex);
    const auto path = configFilePath;
    auto r = ReadWhole(path);
    if (!r.opened) {
        qvlog::Warning("open {} err:{}", path.string(), r.text.error());
        configFileMissing = true;
        return;
    }
    if (!r.text) {
        qvlog::Error("read {} err: {}", path.string(), r.text.error());
        return;
    }
    DecodeReport report;
    std::string syntax;
    if (!DecodeText(*r.text, defaults, report, &syntax)) {
        qvlog::Error("parse json error({})", syntax);
        return;
    }
    for (const auto& p : report.problems())
        qvlog::Error("parse json error({})", p);
}

bool CheckConfig(const std::filesystem::path& file) {
    qvlog::Info("CheckConfig {}", file.string());
    auto r = ReadWhole(file);
    if (!r.opened) {
        qvlog::Warning("open {} err:{}", file.string(), r.text.error());
        return false;
    }
    if (!r.text) {
        qvlog::Error("read {} err: {}", file.string(), r.text.error());
        return false;
    }
    TotalAllData fresh;
    DecodeReport report;
    std::string syntax;
    if (!DecodeText(*r.text, fresh, report, &syntax) || !report.ok()) {
        qvlog::Error("parse json error");
        return false;
    }
    if (r.text->find("moduleUnload") == std::string::npos) {
        qvlog::Error("json content error");
        return false;
    }
    qvlog::Info("CheckConfig {} success", file.string());
    return true;
}

std::string GetLoadWebConf(const std::filesystem::path& programDir) {
    std::string path = programDir.empty() ? std::string("conf/qvhub.cfg")
                                          : (programDir / "conf/qvhub.cfg").string();
    for (auto& c : path)
        if (c == '\\') c = '/';
    auto r = ReadWhole(path);
    if (!r.opened) {
        qvlog::Error("open {} err {}", path, r.text.error());
        return "";
    }
    if (!r.text) {
        qvlog::Error("read {} err {}", path, r.text.error());
        return "";
    }
    TotalWebData web;
    DecodeReport report;
    std::string syntax;
    if (!DecodeText(*r.text, web, report, &syntax)) {
        qvlog::Error("parse json error({})", syntax);
        return "";
    }
    if (!report.ok()) {
        qvlog::Error("parse json error({})", report.problems().front());
        return "";
    }
    if (web.WebData.WebSwitch) return "http://127.0.0.1:" + std::to_string(web.WebData.WebPort);
    if (web.WebData.HttpsWebSwitch)
        return "https://127.0.0.1:" + std::to_string(web.WebData.HttpsWebPort);
    return "";
}

}  // namespace qvhub::core
