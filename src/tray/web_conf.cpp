#include "tray/web_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/log.h"
#include "platform/unique_fd.h"

namespace qvhub::tray {
namespace {

namespace qvlog = core::qvlog;

// Fills only the keys present in the object; null leaves a field as it was.
template <class T>
void Take(const nlohmann::json& obj, const char* key, T& field) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    field = it->get<T>();
}

}  // namespace

WebConf::WebConf(const std::filesystem::path& programDir) {
    file_ = programDir.empty() ? std::string("conf/qvhub.cfg")
                               : (programDir / "conf/qvhub.cfg").string();
    std::replace(file_.begin(), file_.end(), '\\', '/');
}

bool WebConf::Load() {
    std::lock_guard lock(mutex_);
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        qvlog::Error("open {} err {}", file_, std::strerror(errno));
        return false;
    }
    // One read: a longer file is cut here and then fails to parse.
    std::vector<char> buf(kReadLimit);
    ssize_t n;
    do {
        n = ::read(fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        qvlog::Error("read {} err {}", file_, n == 0 ? "EOF" : std::strerror(errno));
        return false;
    }
    WebData next = data_;
    try {
        const auto doc = nlohmann::json::parse(buf.begin(), buf.begin() + n);
        if (!doc.is_null() && !doc.is_object())
            throw std::invalid_argument("the file is not a JSON object");
        if (doc.is_object()) {
            if (auto admin = doc.find("admin"); admin != doc.end() && !admin->is_null()) {
                if (!admin->is_object()) throw std::invalid_argument("\"admin\" is not an object");
                Take(*admin, "webPort", next.WebPort);
                Take(*admin, "webSwitch", next.WebSwitch);
                Take(*admin, "httpsWebPort", next.HttpsWebPort);
                Take(*admin, "httpsWebSwitch", next.HttpsWebSwitch);
            }
        }
    } catch (const std::exception& e) {
        qvlog::Error("parse json error({})", e.what());
        return false;
    }
    data_ = next;
    if (data_.WebSwitch)
        url_ = "http://127.0.0.1:" + std::to_string(data_.WebPort);
    else if (data_.HttpsWebSwitch)
        url_ = "https://127.0.0.1:" + std::to_string(data_.HttpsWebPort);
    else
        url_.clear();
    return true;
}

std::string WebConf::Url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

std::string WebConf::PageUrl() const {
    std::lock_guard lock(mutex_);
    return url_.empty() ? std::string(kFallbackUrl) : url_;
}

}  // namespace qvhub::tray
