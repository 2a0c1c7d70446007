// The web handlers of dynamic DNS as a whole and of the AliDNS provider.

#include <charconv>
#include <chrono>
#include <mutex>

#include "core/log.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "ddns/alidns.h"
#include "ddns/answer_pauses.h"
#include "ddns/frame.h"
#include "ddns/sending_handlers.h"
#include "ddns/state.h"
#include "web/handlers.h"
#include "web/request_rules.h"
#include "web/templates.h"

namespace qvhub::ddns {
namespace {

using web::Context;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMsgNotSignedIn = "没有登陆";
constexpr std::string_view kMasked = "***";

std::string Mask(const std::string& secret) {
    return secret.empty() ? std::string() : std::string(kMasked);
}

// The section as pages show it: a stored secret reads "***".
Json MaskedAliyun(core::AliyunDNS s) {
    s.KeySecret = Mask(s.KeySecret);
    return core::ToJson(s);
}

// DNSConfig as pages show it, each provider copied under its own pass lock in turn.
Json MaskedDnsConfig() {
    auto& state = State();
    auto config = core::Settings().Get(&core::TotalAllData::DNSConfig);
    auto copy = [&](Provider p, auto member) {
        std::lock_guard lock(state.PassLock(p));
        config.*member = core::Settings().Read(
            [&](const core::TotalAllData& s) { return s.DNSConfig.*member; });
    };
    copy(kAliyun, &core::DNSConfig::AliyunDNS);
    copy(kPubyun, &core::DNSConfig::PubyunDNS);
    copy(kNameYun, &core::DNSConfig::NameYunDNS);
    copy(kTencentcloud, &core::DNSConfig::TencentcloudDNS);
    copy(kCloudflare, &core::DNSConfig::CloudflareDNS);
    config.AliyunDNS.KeySecret = Mask(config.AliyunDNS.KeySecret);
    config.PubyunDNS.KeySecret = Mask(config.PubyunDNS.KeySecret);
    config.NameYunDNS.KeySecret = Mask(config.NameYunDNS.KeySecret);
    config.TencentcloudDNS.SecretKey = Mask(config.TencentcloudDNS.SecretKey);
    config.CloudflareDNS.KeySecret = Mask(config.CloudflareDNS.KeySecret);
    return core::ToJson(config);
}

// The same for a change: JSON answers only.
bool AdmitChange(Context& c) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        web::ReplyJson(c, web::kCodeNoLogin, kMsgNotSignedIn);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return false;
    }
    return true;
}

void GetDnsStatus(Context& c) {
    web::SessionAnswer s;
    if (!AdmitDnsPage(c, s)) return;
    auto data = MaskedDnsConfig();
    if (web::WantsJson(c)) {
        auto keys = web::CommonPageKeys(c, s);
        web::ReplySuccess(c, Json{{"data", std::move(data)},
                                  {"isAdmin", true},
                                  {"isMobile", keys["isMobile"]},
                                  {"isLogin", true}});
        return;
    }
    auto keys = web::CommonPageKeys(c, s);
    keys["data"] = std::move(data);
    keys["dnsStatus"] = true;
    c.Html(200, "dns.html", keys);
}

// A whole decimal number; the error names what was wrong.
Result<long long> ParseInterval(const std::string& text) {
    long long n = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec == std::errc::result_out_of_range)
        return Fail("parsing {:?}: value out of range", text);
    if (ec != std::errc() || ptr != end || text.empty())
        return Fail("parsing {:?}: invalid syntax", text);
    return n;
}

void UpdateDnsStatus(Context& c) {
    if (!AdmitChange(c)) return;
    const auto text = c.PostForm("checkIPTime");
    const auto n = ParseInterval(text);
    if (!n) {
        web::ReplyFail(c, text + " invalid:" + n.error().message);
        return;
    }
    if (*n <= 0 || *n > 99999) {
        web::ReplyFail(c, text + "invalid(1~99999)");
        return;
    }
    const auto interval = static_cast<std::int32_t>(*n);
    auto saved = core::Settings().Transact([&](core::TotalAllData& live, core::SettingsDb& db) {
        auto& d = live.DNSConfig;
        const auto before = d;
        bool due = false;
        if (d.CheckIPTime != interval) {
            d.CheckIPTime = interval;
            due = true;
        }
        if (!d.Switch) {
            d.Switch = true;
            State().ForceAllPasses();
            State().SetAllChanged();
            due = true;
        }
        if (!due) return Status{};
        auto st = db.UpdateDBByOne(d);
        if (!st) {
            d.Switch = before.Switch;
            d.CheckIPTime = before.CheckIPTime;
        }
        return st;
    });
    if (!saved) {
        web::ReplyFail(c, saved.error().message);
        return;
    }
    web::ReplySuccess(c);
}

void StopDnsStatus(Context& c) {
    if (!AdmitChange(c)) return;
    auto saved = core::Settings().Transact([&](core::TotalAllData& live, core::SettingsDb& db) {
        auto& d = live.DNSConfig;
        if (!d.Switch) return Status{};
        d.Switch = false;
        auto st = db.UpdateDBByOne(d);
        if (!st) d.Switch = true;
        return st;
    });
    if (!saved) {
        web::ReplyFail(c, saved.error().message);
        return;
    }
    web::ReplySuccess(c);
}

void AliDnsPage(Context& c) {
    web::SessionAnswer s;
    if (!AdmitDnsPage(c, s)) return;
    const bool autoRefresh = c.request.Query("refresh") == "on";
    auto data = MaskedAliyun(AliDns().Section());
    const bool dnsSwitch = DnsSwitchOn();
    auto keys = web::CommonPageKeys(c, s);
    if (web::WantsJson(c)) {
        web::ReplySuccess(c, Json{{"dnsSwitch", dnsSwitch},
                                  {"data", std::move(data)},
                                  {"aliDns", true},
                                  {"autoRefresh", autoRefresh},
                                  {"isAdmin", true},
                                  {"isMobile", keys["isMobile"]},
                                  {"isLogin", true},
                                  {"loginUsername", s.username},
                                  {"flagVersion", keys["flagVersion"]}});
        return;
    }
    keys["pageData"] = web::PageDataIsland(Json{{"provider", "aliDns"},
                                                {"dnsSwitch", dnsSwitch},
                                                {"autoRefresh", autoRefresh},
                                                {"data", data}});
    keys["dnsSwitch"] = dnsSwitch;
    keys["data"] = std::move(data);
    keys["aliDns"] = true;
    keys["autoRefresh"] = autoRefresh;
    keys["isAdmin"] = true;
    c.Html(200, "aliDns.html", keys);
}

// The entry of an add or update form, or the message that refuses it.
Result<core::DNSMapping> EntryFromForm(Context& c, bool add) {
    core::DNSMapping e;
    e.Name = c.PostForm("name");
    e.RR = c.PostForm("RR");
    e.Type = c.PostForm("type");
    e.DomainName = c.PostForm("domainName");
    e.Value = c.PostForm("value");
    if (e.Name.empty()) return Fail("name is null");
    if (add) {
        if (e.RR.empty()) return Fail("RR is null");
        if (e.Type.empty()) return Fail("dnsType is null");
        if (e.DomainName.empty()) return Fail("domainName is null");
    }
    const auto flag = c.PostForm("flagStr");
    if (flag == "auto") {
        e.Flag = false;
    } else if (flag == "define") {
        if (e.Value.empty()) return Fail("value is null");
        e.Flag = true;
    } else {
        return Fail("flagStr is error");
    }
    e.Switch = true;
    return e;
}

void Answer(Context& c, const OpAnswer& a, std::chrono::milliseconds pause) {
    web::ReplyJson(c, a.code, a.message);
    c.reply.pauseAfter = pause;
}

void AddAliDnsHandler(Context& c) {
    if (!AdmitChange(c)) return;
    auto e = EntryFromForm(c, true);
    if (!e) return web::ReplyFail(c, e.error().message);
    Answer(c, AliDns().AddAliDns(std::move(*e)), Pauses().afterChange);
}

void UpdateAliDnsHandler(Context& c) {
    if (!AdmitChange(c)) return;
    auto e = EntryFromForm(c, false);
    if (!e) return web::ReplyFail(c, e.error().message);
    Answer(c, AliDns().UpdateAliDns(std::move(*e)), Pauses().afterChange);
}

void InactivateAliDnsHandler(Context& c) {
    if (!AdmitChange(c)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, AliDns().InactivateAliDns(name), Pauses().afterChange);
}

void DeleteAliDnsHandler(Context& c) {
    if (!AdmitChange(c)) return;
    const auto name = c.PostForm("name");
    if (name.empty()) return web::ReplyFail(c, "name is null");
    Answer(c, AliDns().DeleteAliDns(name), std::chrono::milliseconds(0));
}

void UpdateAliKeyHandler(Context& c) {
    if (!AdmitChange(c)) return;
    const auto id = c.PostForm("keyID");
    const auto secret = c.PostForm("keySecret");
    if (id.empty()) return web::ReplyFail(c, "keyID is null");
    if (secret.empty()) return web::ReplyFail(c, "keySecret is null");
    Answer(c, AliDns().UpdateAliKey(id, secret, kDefaultRefreshTime), Pauses().afterKey);
}

const web::HandlerRegistrar registrars[] = {
    {"GetDnsStatus", &GetDnsStatus},
    {"UpdateDnsStatus", &UpdateDnsStatus},
    {"StopDnsStatus", &StopDnsStatus},
    {"AliDns", &AliDnsPage},
    {"AddAliDns", &AddAliDnsHandler},
    {"UpdateAliDns", &UpdateAliDnsHandler},
    {"InactivateAliDns", &InactivateAliDnsHandler},
    {"DeleteAliDns", &DeleteAliDnsHandler},
    {"UpdateAliKey", &UpdateAliKeyHandler},
};

}  // namespace
}  // namespace qvhub::ddns
