#include "frame/appearance.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>

#include "core/settings_defaults.h"
#include "core/settings_json.h"
#include "core/user_log.h"
#include "core/values.h"
#include "frame/admin_gate.h"
#include "platform/program_dir.h"
#include "web/handlers.h"

namespace qvhub::frame {
namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return text;
}

}  // namespace

bool IsCssSize(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kKeywords = {"auto", "cover", "contain"};
    static constexpr std::array<std::string_view, 15> kUnits = {"%",  "px",   "em",   "rem", "vw",
                                                                "vh", "vmin", "vmax", "pt",  "pc",
                                                                "cm", "mm",   "in",   "ex",  "ch"};
    if (std::find(kKeywords.begin(), kKeywords.end(), text) != kKeywords.end()) return true;
    std::size_t i = 0, digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t frac = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i, ++frac;
        if (frac == 0) return false;
        digits += frac;
    }
    if (digits == 0 || digits > 12) return false;
    const auto unit = text.substr(i);
    return std::find(kUnits.begin(), kUnits.end(), unit) != kUnits.end();
}

void UpdateWebBackground(web::Context& c) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    const auto name = c.PostForm("background");
    const auto color = c.PostForm("backgroundColor");
    const auto width = c.PostForm("widthModel");
    const auto height = c.PostForm("heightModel");
    const auto back = c.PostForm("backColor");
    const char* refusal = nullptr;
    if (name.empty())
        refusal = "background is null";
    else if (color.empty())
        refusal = "backgroundColor is null";
    else if (!core::IsHexColor(color))
        refusal = "backgroundColor format(#FFFFFF) error";
    else if (width.empty())
        refusal = "widthModel is null";
    else if (!IsCssSize(width))
        refusal = "widthModel format(100%|auto|cover|contain) error";
    else if (height.empty())
        refusal = "heightModel is null";
    else if (!IsCssSize(height))
        refusal = "heightModel format(100%|auto|cover|contain) error";
    else if (back.empty())
        refusal = "backColor is null";
    else if (!core::IsHexColor(back))
        refusal = "backColor format(#FFFFFF) error";
    if (refusal) {
        web::ReplyFail(c, refusal);
        return;
    }
    const auto presets = core::BackgroundPresets();
    auto preset = std::find_if(presets.begin(), presets.end(),
                               [&](const core::BackgroundT& p) { return p.Name == name; });
    if (preset == presets.end()) {
        web::ReplyFail(c, "not found " + name);
        core::userlog::SendUserLog(3, session->username, "update web background:{} failed", name);
        return;
    }
    auto s = core::Settings().Update(&core::TotalAllData::BasicData, [&](core::BasicData& b) {
        b.Background = {preset->Name, preset->BgPic, Upper(color), width, height, Upper(back)};
    });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    web::ReplySuccess(c);
    core::userlog::SendUserLog(1, session->username, "update Background success");
}

void GetWebBackground(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto current = core::Settings().Read(
        [](const core::TotalAllData& live) { return live.BasicData.Background; });
    core::Json presets = core::Json::array();
    for (const auto& p : core::BackgroundPresets())
        presets.push_back(core::ToJson(p));
    web::ReplySuccess(c, {{"background", core::ToJson(current)}, {"backgroundList", presets}});
}

void UpdateLoginPage(web::Context& c) {
    if (!RequireAdmin(c)) return;
    const auto page = c.PostForm("loginPage");
    auto s = UpdateIfChanged<core::BasicData>(&core::TotalAllData::BasicData,
                                              [&](core::BasicData& b) { b.LoginPage = page; });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    web::ReplySuccess(c);
}

void OpenUserDefineJpg(web::Context& c) {
    std::string path = "./conf/user-defined.jpg";
    if (auto exe = platform::ProgramPath(); exe && !exe->parent_path().empty())
        path = (exe->parent_path() / "conf/user-defined.jpg").string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        c.Json(404, {{"filePath", path}, {"err", "file not exist"}});
        return;
    }
    c.File(path);
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"UpdateWebBackground", UpdateWebBackground},
    {"GetWebBackground", GetWebBackground},
    {"UpdateLoginPage", UpdateLoginPage},
    {"OpenUserDefineJpg", OpenUserDefineJpg},
};
}  // namespace

}  // namespace qvhub::frame
