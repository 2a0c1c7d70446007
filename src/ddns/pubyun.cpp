#include "ddns/pubyun.h"

#include <sstream>

#include "core/crypto.h"
#include "core/log.h"
#include "core/service_config.h"

namespace qvhub::ddns {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr std::string_view kUserAgent = "myclient/1.0 support@qvhub.net";
// "NOCHG" leaves the host's mail exchanger as it is.
constexpr std::string_view kMx = "NOCHG";

struct Word {
    std::string_view word;
    std::string_view message;
};
constexpr Word kFailures[] = {
    {"abuse", "该域名被系统禁止"},
    {"dnserr", "DNS 服务器更新失败"},
    {"nohost", "域名不存在"},
    {"!yours", "该域名存在，但不是该用户所有"},
    {"badsys", "该域名不是动态域名"},
    {"!active", "该域名被系统关闭"},
    {"badauth", "身份认证出错，请检查用户名和密码"},
    {"notfqdn", "没有提供域名参数"},
    {"!donator", "必须是收费用户，才能使用 offline 离线功能"},
    {"badagent", "客户端名称被系统封杀"},
    {"interror", "服务器内部严重错误"},
};

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string EncodeParams(const std::map<std::string, std::string>& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out += '&';
        out += QueryEscape(k) + "=" + QueryEscape(v);
    }
    return out;
}

OpAnswer PubyunReply(std::string_view body) {
    const auto trimmed = Trim(body);
    std::size_t end = 0;
    while (end < trimmed.size() && !Blank(trimmed[end])) ++end;
    const auto first = trimmed.substr(0, end);
    if (first == "good" || first == "nochg")
        return {0, "更新成功(" + std::string(trimmed) + ")"};
    for (const auto& w : kFailures)
        if (first == w.word) return {1, std::string(w.message)};
    return {1, "未知响应:" + std::string(trimmed)};
}

OpAnswer PubyunUpdate(core::HttpClient& http, std::string_view endpoint, std::string_view user,
                      std::string_view password, std::string_view host, std::string_view value) {
    const std::map<std::string, std::string> params{
        {"wildcard", "OFF"},       {"mx", std::string(kMx)},   {"backmx", "NO"},
        {"offline", "NO"},         {"hostname", std::string(host)}, {"myip", std::string(value)}};
    std::string base(endpoint);
    while (base.ends_with('/')) base.pop_back();
    core::HttpRequest r;
    r.url = base + "/dyndns/update?" + EncodeParams(params);
    r.headers = {{"Authorization", "Basic " + core::Base64Encode(std::string(user) + ":" +
                                                                 std::string(password))},
                 {"User-Agent", std::string(kUserAgent)}};
    r.timeout = kCallTimeout;
    r.maxBody = std::size_t(1) << 20;
    core::HttpResponse partial;
    auto reply = http.Do(r, &partial);
    if (!reply) {
        auto text = partial.error.empty() ? reply.error().message : partial.error;
        core::qvlog::Error("Error sending request:{}", text);
        return {1, text};
    }
    std::string shown = "map[";
    for (const auto& [k, v] : params) shown += (shown.size() > 4 ? " " : "") + k + ":" + v;
    shown += "]";
    const auto trimmed = Trim(reply->body);
    core::qvlog::Info("update params:{} response:{}", shown, trimmed);
    return PubyunReply(reply->body);
}

PubyunProvider::PubyunProvider(DdnsState& state)
    : SendingProvider(state, kPubyun, "init PubyunDNS") {}

OpAnswer PubyunProvider::Activate(const core::PubyunMap& entry, const std::string& user,
                                  const std::string& password) {
    return PubyunUpdate(http_, core::GetServiceConfig()->Endpoint("pubyun"), user, password,
                        entry.DomainName, entry.Value);
}

PubyunProvider& Pubyun() {
    static PubyunProvider provider(State());
    return provider;
}

namespace {
const bool registered = [] {
    RegisterProvider(Pubyun());
    return true;
}();
}  // namespace

}  // namespace qvhub::ddns
