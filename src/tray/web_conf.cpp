#include "tray/web_conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_read.h"
#include "core/json_text.h"
#include "core/log.h"
#include "platform/unique_fd.h"

namespace qvhub::tray {
namespace {

namespace qvlog = core::qvlog;

// Fills only the keys present in the object; null leaves a field as it was.
template <class T>
Status Take(const nlohmann::json& obj, const char* key, T& field) {
    auto v = core::JsonGetOr<T>(obj, key, field);
    if (!v) return std::unexpected(v.error());
    field = *v;
    return {};
}

// The fields the tray needs from the text of the configuration file.
Status ReadWebData(std::string_view text, WebData& out) {
    const auto doc = core::ParseJson(text);
    if (doc.is_discarded()) return Fail("the file is not JSON");
    if (doc.is_null()) return {};
    if (!doc.is_object()) return Fail("the file is not a JSON object");
    const auto* admin = core::JsonFind(doc, "admin");
    if (!admin || admin->is_null()) return {};
    if (!admin->is_object()) return Fail("\"admin\" is not an object");
    for (auto s : {Take(*admin, "webPort", out.WebPort), Take(*admin, "webSwitch", out.WebSwitch),
                   Take(*admin, "httpsWebPort", out.HttpsWebPort),
                   Take(*admin, "httpsWebSwitch", out.HttpsWebSwitch)})
        if (!s) return s;
    return {};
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
    if (auto read = ReadWebData(std::string_view(buf.data(), static_cast<std::size_t>(n)), next);
        !read) {
        qvlog::Error("parse json error({})", read.error().message);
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
