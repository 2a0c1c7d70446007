#include "frame/service_settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/log.h"
#include "core/normalise.h"
#include "core/ports.h"
#include "core/start_values.h"
#include "core/user_log.h"
#include "core/values.h"
#include "frame/admin_gate.h"
#include "web/handlers.h"

namespace qvhub::frame {
namespace {

namespace fs = std::filesystem;

// The reply object as the refusal entries of the user log print it.
std::string ReplyText(std::string_view message) {
    return fmt::format("map[errCode:1 errMsg:{}]", message);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto pos = text.find(from, at);
        if (pos == std::string_view::npos) break;
        out.append(text, at, pos - at);
        out += to;
        at = pos + from.size();
    }
    out.append(text, at);
    return out;
}

}  // namespace

PortListCheck parsePerPort(std::string_view item) {
    if (item.find('-') == std::string_view::npos) {
        const auto check = core::CheckPortInvaildString(item);
        if (check.failed) return {1, fmt::format("{} is invalid({})", item, check.message)};
        return {0, "success"};
    }
    const auto dash = item.find('-');
    const auto lo = item.substr(0, dash), hi = item.substr(dash + 1);
    const auto a = core::CheckPortInvaildString(lo);
    const auto b = core::CheckPortInvaildString(hi);
    if (hi.find('-') != std::string_view::npos || a.failed || b.failed || b.port < a.port)
        return {1, fmt::format("{} is invalid", item)};
    return {0, "success"};
}

PortListCheck parseMappingPort(std::string_view list) {
    while (true) {
        const auto comma = list.find(',');
        auto r = parsePerPort(list.substr(0, comma));
        if (r.code != 0) return r;
        if (comma == std::string_view::npos) return {0, "success"};
        list.remove_prefix(comma + 1);
    }
}

TmpStorageTarget TmpStorageTargetFor(std::string_view folder) {
    std::string base(folder);
    if (base.ends_with("tmpStorage")) {
        base = fs::path(base).parent_path().string();
        if (base.empty()) base = ".";
    }
    const auto path = ReplaceAll(ReplaceAll(base + "/tmpStorage", "\\", "/"), "//", "/");
    return {base, path};
}

void UpdateLogConfig(web::Context& c) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    const auto level = c.PostForm("level");
    const auto dayText = c.PostForm("day");
    const auto userDayText = c.PostForm("userlogday");
    auto refuse = [&](const std::string& message) {
        web::ReplyFail(c, message);
        core::userlog::SendUserLog(2, session->username, "update log config failed({})",
                                   ReplyText(message));
    };
    if (level != "debug" && level != "info" && level != "warn" && level != "error")
        return refuse(fmt::format("level({}) is error", level));
    const auto day = core::ParseDecimalInt(dayText);
    if (!day) return refuse(fmt::format("day({}) is error", dayText));
    if (*day < 0 || *day > 30) return refuse(fmt::format("day({}) is error(0-30)", dayText));
    const auto userDay = core::ParseDecimalInt(userDayText);
    if (!userDay) return refuse(fmt::format("userLogDay({}) is error", userDayText));
    if (*userDay < 0 || *userDay > 365)
        return refuse(fmt::format("userLogDay({}) is error(0-365)", userDayText));

    bool changed = false;
    core::LogData saved;
    auto s = UpdateIfChanged<core::LogData>(&core::TotalAllData::LogData, [&](core::LogData& d) {
        const auto before = d;
        d.Level = level;
        d.Day = *day;
        d.UserLogDay = *userDay;
        changed = !(d == before);
        saved = d;
    });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    if (changed)
        core::qvlog::ApplyLogSettings(saved.Output, saved.Level, saved.Day,
                                      core::GetStartValues().logDir.string());
    web::ReplySuccess(c);
    core::userlog::SendUserLog(1, session->username, "update log config success");
}

void UpdatePortConfig(web::Context& c) {
    const auto session = RequireAdmin(c, {.noLogin = web::kMsgNoLoginCn});
    if (!session) return;
    const auto firstText = c.PostForm("firstAutoPort");
    const auto validPort = c.PostForm("validPort");
    auto refuse = [&](const std::string& message, const std::string& logged) {
        web::ReplyFail(c, message);
        core::userlog::SendUserLog(2, session->username, "update port config failed({})", logged);
    };
    const auto first = core::CheckPortInvaildString(firstText);
    if (first.failed) {
        const auto message = fmt::format("firstAutoConfigPort({}) is error", firstText);
        return refuse(message, ReplyText(message));
    }
    if (validPort.empty()) return refuse("validPort is null", ReplyText("validPort is null"));
    if (auto r = parseMappingPort(validPort); r.code != 0) return refuse(r.message, r.message);

    auto s =
        core::Settings().Update(&core::TotalAllData::ServerConfig, [&](core::ServerConfig& sc) {
            sc.ValidPort = validPort;
            sc.FirstAutoPort = first.port;
        });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    // Table and cursor change together, so the mapping server never sees one without the
    // other.
    auto table = core::ParsePortTable(validPort);
    core::WithMappingPorts([&](core::MappingPorts& m) {
        m.allowed = table;
        m.next = first.port;
    });
    core::userlog::SendUserLog(1, session->username, "update port config success");
    web::ReplySuccess(c);
}

void UpdateTmpStorage(web::Context& c) {
    const auto session = RequireAdmin(c);
    if (!session) return;
    const auto folder = c.PostForm("tmpStorage");
    const auto timeText = c.PostForm("tmpStorageTime");
    const auto recycle = c.PostForm("recycleFlag");
    auto refuse = [&](const std::string& message) {
        web::ReplyFail(c, message);
        core::userlog::SendUserLog(2, session->username, "update tmpStorage failed({})",
                                   ReplyText(message));
    };
    if (folder.empty()) return refuse("tmpStorage is null");
    if (timeText.empty()) return refuse("tmpStorageTime is null");
    const auto time = core::ParseDecimalInt(timeText);
    if (!time) return refuse(fmt::format("time({}) is error", timeText));
    if (recycle.empty()) return refuse("recycleFlag is null");
    const bool restoreDefaults = folder == "000" && timeText == "000";
    // A shorter age would let the cleaner remove uploads still being written.
    if (!restoreDefaults && *time < kMinTmpStorageTime)
        return refuse(fmt::format("time({}) is error(>={})", timeText, kMinTmpStorageTime));

    std::string path;
    std::int64_t age = *time;
    bool recycleOn = recycle == "on";
    if (restoreDefaults) {
        path = (core::GetStartValues().confDir.parent_path() / "tmpStorage").string();
        age = 43200;
        recycleOn = false;
    } else {
        const auto target = TmpStorageTargetFor(folder);
        std::error_code ec;
        if (!fs::is_directory(target.base, ec)) {
            web::ReplyFail(c, fmt::format("folderPath({}) unexist", target.base));
            core::userlog::SendUserLog(3, session->username, "tmpStorage({}) unexist", target.base);
            return;
        }
        path = target.path;
        if (!fs::is_directory(path, ec)) {
            fs::create_directory(path, ec);
            if (ec) {
                web::ReplyFail(c, "create tmpStorage folder failed");
                core::userlog::SendUserLog(3, session->username, "create tmpStorage({}) failed",
                                           path);
                return;
            }
        }
    }
    auto s = core::Settings().Update(&core::TotalAllData::BasicData, [&](core::BasicData& b) {
        b.TmpStorage = path;
        b.TmpStorageTime = age;
        b.RecycleFlag = recycleOn;
    });
    if (!s) {
        web::ReplyFail(c, s.error().message);
        return;
    }
    // Not TMPDIR: other threads read the environment. Uploads and staged files follow
    // the setting itself.
    web::ReplySuccess(c);
    core::userlog::SendUserLog(1, session->username, "update TmpStorage success");
}

namespace {
const web::HandlerRegistrar registrars[] = {
    {"UpdateLogConfig", UpdateLogConfig},
    {"UpdatePortConfig", UpdatePortConfig},
    {"UpdateTmpStorage", UpdateTmpStorage},
};
}  // namespace

}  // namespace qvhub::frame
