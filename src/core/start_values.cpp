#include "core/start_values.h"

#include <chrono>
#include <mutex>

#include "core/crypto.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/values.h"

namespace qvhub::core {
namespace {

std::mutex startValuesMutex;
StartValues startValues;  // guarded by startValuesMutex

}  // namespace

std::int64_t StartupTimeUnix() {
    static const std::int64_t startupTimeUnix =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    return startupTimeUnix;
}

const std::string& OfficeFileToken() {
    static const std::string officeFileToken = GetRandomString(16);
    return officeFileToken;
}

const std::string& MachineID() {
    static const std::string machineID = [] {
        auto mac = GetMac();
        if (!mac) qvlog::Error("get mac error:{}", mac.error());
        return Md5Hex(mac ? *mac : std::string("00:00:00:00:00:00"));
    }();
    return machineID;
}

void SetStartValues(StartValues values) {
    std::lock_guard lock(startValuesMutex);
    startValues = std::move(values);
}

StartValues GetStartValues() {
    std::lock_guard lock(startValuesMutex);
    return startValues;
}

CertKeyPaths GetCertKeyPath() {
    auto bothFiles = [](const std::string& cert, const std::string& key) {
        return IsObjectAttribute(cert) == 1 && IsObjectAttribute(key) == 1;
    };
    const auto conf = GetStartValues().confDir.string();
    if (!conf.empty()) {
        CertKeyPaths first{conf + "/cert.pem", conf + "/key.pem", {}};
        if (bothFiles(first.cert, first.key)) return first;
    }
    const std::string exe = GetExePath();
    const std::string dir = exe.empty() ? "conf/" : exe + "/conf/";
    CertKeyPaths second{dir + "cert.pem", dir + "key.pem", {}};
    for (auto* p : {&second.cert, &second.key})
        for (auto& c : *p)
            if (c == '\\') c = '/';
    if (!bothFiles(second.cert, second.key))
        second.status = Fail("cert key({} or {}) is unexist", second.cert, second.key);
    return second;
}

}  // namespace qvhub::core
