#pragma once

// The opening of every settings handler: who is signed in and whether that is an
// administrator, with the refusals each handler words its own way.

#include <functional>
#include <optional>
#include <string_view>

#include "core/settings_record.h"
#include "core/settings_store.h"
#include "web/context.h"
#include "web/request_rules.h"

namespace qvhub::frame {

struct GateTexts {
    int noLoginCode = web::kCodeNoLogin;
    std::string_view noLogin = web::kMsgNoLogin;
    int notAdminCode = web::kCodeNotAdmin;
};

// The session of a signed-in administrator; otherwise the refusal is written and the
// answer is empty.
std::optional<web::SessionAnswer> RequireAdmin(web::Context& c, const GateTexts& texts = {});

// Changes a single-record section and saves it only when the change altered it; on a
// failed save the section is put back. The check and the save are one unit under the
// settings store's write lock.
template <core::StoredRecord S>
Status UpdateIfChanged(S core::TotalAllData::*section, const std::function<void(S&)>& change) {
    return core::Settings().Transact([&](core::TotalAllData& live, core::SettingsDb& db) -> Status {
        S& target = live.*section;
        S before = target;
        change(target);
        if (target == before) return {};
        auto s = db.UpdateDBByOne(target);
        if (!s) target = std::move(before);
        return s;
    });
}

}  // namespace qvhub::frame
