#pragma once

// The web handlers of the sending providers, one set per provider: the view, the key
// update and the entry list's add, update and delete.

#include <chrono>
#include <string>
#include <string_view>

#include "core/settings_json.h"
#include "ddns/answer_pauses.h"
#include "ddns/frame.h"
#include "ddns/sending.h"
#include "web/handlers.h"
#include "web/request_rules.h"

namespace qvhub::ddns {

struct PageNames {
    std::string_view tpl;          // "cloudflareDns.html"
    std::string_view providerKey;  // "cloudflareDns"
    bool loginPageOnPost;          // POSTs without a session answer the sign-in page
};

// Sign-in and administrator test of a POST; false when it has answered.
bool AdmitSendingChange(web::Context& c, bool loginPage);
// Sign-in and administrator test of a DNS page; false when it has answered.
bool AdmitDnsPage(web::Context& c, web::SessionAnswer& s);
// The view's answer: the page or (API route) JSON, with the masked section as "data".
void AnswerSendingPage(web::Context& c, const web::SessionAnswer& s, const PageNames& names,
                       nlohmann::ordered_json data);
// The add/update form's checks: "name is null", ... "flagStr is error", "value is null".
// Sets Name, Type, Value, DomainName, Flag, UpdateFlag and Switch; rr receives "RR".
Status CheckEntryForm(web::Context& c, bool add, bool needsRR, core::ProviderMap& e);
void AnswerOp(web::Context& c, const OpAnswer& a, std::chrono::milliseconds pause);


template <class Provider>
struct SendingHandlers {
    using Traits = typename Provider::TraitsType;
    Provider& (*provider)();
    PageNames names;

    void View(web::Context& c) const {
        web::SessionAnswer s;
        if (!AdmitDnsPage(c, s)) return;
        auto section = provider().Get();
        auto& secret = Traits::Secret(section);
        secret = secret.empty() ? std::string() : std::string("***");
        AnswerSendingPage(c, s, names, core::ToJson(section));
    }
    void Key(web::Context& c) const {
        if (!AdmitSendingChange(c, names.loginPageOnPost)) return;
        const auto id = c.PostForm(std::string(Traits::kIdField));
        const auto secret = c.PostForm(std::string(Traits::kSecretField));
        if (id.empty()) return web::ReplyFail(c, std::string(Traits::kIdField) + " is null");
        if (secret.empty())
            return web::ReplyFail(c, std::string(Traits::kSecretField) + " is null");
        AnswerOp(c, provider().UpdateKey(id, secret, kDefaultRefreshTime), Pauses().afterKey);
    }
    void Add(web::Context& c) const { Change(c, true); }
    void Update(web::Context& c) const { Change(c, false); }
    void Delete(web::Context& c) const {
        if (!AdmitSendingChange(c, names.loginPageOnPost)) return;
        const auto name = c.PostForm("name");
        if (name.empty()) return web::ReplyFail(c, "name is null");
        AnswerOp(c, provider().Delete(name), std::chrono::milliseconds(0));
    }

  private:
    void Change(web::Context& c, bool add) const {
        if (!AdmitSendingChange(c, names.loginPageOnPost)) return;
        core::ProviderMap form;
        if (auto s = CheckEntryForm(c, add, Traits::kHasRR, form); !s)
            return web::ReplyFail(c, s.error().message);
        auto entry = Traits::FromForm(form);
        AnswerOp(c, add ? provider().Add(std::move(entry)) : provider().Update(std::move(entry)),
                 Pauses().afterChange);
    }
};

}  // namespace qvhub::ddns
