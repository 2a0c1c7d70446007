#include "ddns/sending_handlers.h"

#include "ddns/cloudflare.h"
#include "ddns/dnspod.h"
#include "ddns/nameyun.h"
#include "ddns/pubyun.h"
#include "web/templates.h"

namespace qvhub::ddns {

using Json = nlohmann::ordered_json;

bool AdmitSendingChange(web::Context& c, bool loginPage) {
    const auto s = web::GetSession(c);
    if (!s.signedIn) {
        if (loginPage)
            web::RenderLoginPage(c);
        else
            web::ReplyJson(c, web::kCodeNoLogin, "没有登陆");
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return false;
    }
    return true;
}

bool AdmitDnsPage(web::Context& c, web::SessionAnswer& s) {
    s = web::GetSession(c);
    if (!s.signedIn) {
        if (web::WantsJson(c))
            web::ReplyNoLogin(c);
        else
            web::RenderLoginPage(c);
        return false;
    }
    if (!web::IsAdministrator(s.username)) {
        web::ReplyNotAdmin(c);
        return false;
    }
    return true;
}

void AnswerSendingPage(web::Context& c, const web::SessionAnswer& s, const PageNames& names,
                       Json data) {
    const bool autoRefresh = c.request.Query("refresh") == "on";
    const bool dnsSwitch = DnsSwitchOn();
    auto keys = web::CommonPageKeys(c, s);
    const std::string key(names.providerKey);
    if (web::WantsJson(c)) {
        web::ReplySuccess(c, Json{{"dnsSwitch", dnsSwitch},
                                  {"data", std::move(data)},
                                  {key, true},
                                  {"autoRefresh", autoRefresh},
                                  {"isAdmin", true},
                                  {"isMobile", keys["isMobile"]},
                                  {"isLogin", true},
                                  {"loginUsername", s.username}});
        return;
    }
    keys["pageData"] = web::PageDataIsland(Json{{"provider", key},
                                                {"dnsSwitch", dnsSwitch},
                                                {"autoRefresh", autoRefresh},
                                                {"data", data}});
    keys["dnsSwitch"] = dnsSwitch;
    keys["data"] = std::move(data);
    keys[key] = true;
    keys["autoRefresh"] = autoRefresh;
    keys["isAdmin"] = true;
    c.Html(200, std::string(names.tpl), keys);
}

Status CheckEntryForm(web::Context& c, bool add, bool needsRR, core::ProviderMap& e) {
    e.Name = c.PostForm("name");
    e.RR = c.PostForm("RR");
    e.Type = c.PostForm("type");
    e.DomainName = c.PostForm("domainName");
    e.Value = c.PostForm("value");
    if (e.Name.empty()) return Fail("name is null");
    if (add) {
        if (needsRR && e.RR.empty()) return Fail("RR is null");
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
    e.UpdateFlag = true;
    e.Switch = true;
    return {};
}

void AnswerOp(web::Context& c, const OpAnswer& a, std::chrono::milliseconds pause) {
    web::ReplyJson(c, a.code, a.message);
    c.reply.pauseAfter = pause;
}

namespace {

const SendingHandlers<CloudflareProvider> kCloudflare{&Cloudflare,
                                                       {"cloudflareDns.html", "cloudflareDns", true}};

const SendingHandlers<DnspodProvider> kDnspod{
    &Dnspod, {"tencentcloudDns.html", "tencentcloudDns", true}};

const SendingHandlers<NameYunProvider> kNameYun{&NameYun,
                                                 {"nameyunDns.html", "nameyunDns", false}};

const SendingHandlers<PubyunProvider> kPubyun{&Pubyun, {"pubyunDns.html", "pubyunDns", false}};

const web::HandlerRegistrar registrars[] = {
    {"PubyunDns", [](web::Context& c) { kPubyun.View(c); }},
    {"UpdatePubyunKey", [](web::Context& c) { kPubyun.Key(c); }},
    {"AddPubyunDns", [](web::Context& c) { kPubyun.Add(c); }},
    {"UpdatePubyunDns", [](web::Context& c) { kPubyun.Update(c); }},
    {"DeletePubyunDns", [](web::Context& c) { kPubyun.Delete(c); }},
    {"NameyunDns", [](web::Context& c) { kNameYun.View(c); }},
    {"UpdateNameyunKey", [](web::Context& c) { kNameYun.Key(c); }},
    {"AddNameyunDns", [](web::Context& c) { kNameYun.Add(c); }},
    {"UpdateNameyunDns", [](web::Context& c) { kNameYun.Update(c); }},
    {"DeleteNameyunDns", [](web::Context& c) { kNameYun.Delete(c); }},
    {"TencentcloudDns", [](web::Context& c) { kDnspod.View(c); }},
    {"UpdateTencentcloudKey", [](web::Context& c) { kDnspod.Key(c); }},
    {"AddTencentcloudDns", [](web::Context& c) { kDnspod.Add(c); }},
    {"UpdateTencentcloudDns", [](web::Context& c) { kDnspod.Update(c); }},
    {"DeleteTencentcloudDns", [](web::Context& c) { kDnspod.Delete(c); }},
    {"CloudflareDns", [](web::Context& c) { kCloudflare.View(c); }},
    {"UpdateCloudflareKey", [](web::Context& c) { kCloudflare.Key(c); }},
    {"AddCloudflareDns", [](web::Context& c) { kCloudflare.Add(c); }},
    {"UpdateCloudflareDns", [](web::Context& c) { kCloudflare.Update(c); }},
    {"DeleteCloudflareDns", [](web::Context& c) { kCloudflare.Delete(c); }},
};

}  // namespace
}  // namespace qvhub::ddns
