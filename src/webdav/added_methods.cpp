// GETSPACE, PATCH and PATCHSTAT: the methods of our own beside RFC 4918.
#include <fcntl.h>

#include <charconv>
#include <cstdio>

#include "core/log.h"
#include "webdav/disk_space.h"
#include "webdav/handler.h"
#include "webdav/properties.h"

namespace qvhub::webdav {
namespace {

constexpr std::int64_t kLastSecond = 33257468799;  // 3023-11-21 09:46:39 UTC

// "bytes=<n>-" with n >= 0; nullopt for anything else.
std::optional<std::int64_t> ParseUpdateRange(std::string_view v) {
    constexpr std::string_view unit = "bytes=";
    if (!v.starts_with(unit) || !v.ends_with('-')) return std::nullopt;
    v = v.substr(unit.size(), v.size() - unit.size() - 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
    return n;
}

}  // namespace

MethodResult Handler::HandleGetSpace(Req& r) const {
    if (!StripPrefix(r, r.req.path)) return {404, "webdav: prefix mismatch"};
    const auto space = GetTotalDiskSpace(fileSystem->GetRootDir());
    r.c.reply.SetHeader("Space", fmt::format("{},{}", space.total, space.free));
    return {};
}

MethodResult Handler::HandlePatch(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return {404, "webdav: prefix mismatch"};
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    if (auto info = fileSystem->Stat(*name); info && info->isDir)
        return {412, "file already exists"};
    const bool partial = r.req.Header("If-Match") == "*";
    std::int64_t offset = 0;
    if (partial) {
        // A range we cannot read must not write anywhere: at offset 0 it would
        // overwrite the start of the file.
        if (const auto range = r.req.Header("X-Update-Range"); !range.empty()) {
            auto n = ParseUpdateRange(range);
            if (!n) return {400, "webdav: invalid update range"};
            offset = *n;
        }
    }
    auto file = fileSystem->OpenFile(*name, O_RDWR | O_CREAT | (partial ? 0 : O_TRUNC), 0666);
    if (!file) return {file.error().code == FsErrc::Special ? 403 : 404, file.error().message};
    File& f = **file;
    FsStatus copied;
    if (partial) {
        if (auto pos = f.Seek(offset, SEEK_SET); !pos) {
            copied = std::unexpected(pos.error());
        } else {
            std::vector<char> buf(1 << 20);
            for (;;) {
                auto n = r.c.Body().Read(buf);
                if (!n) {
                    copied = FsFail(FsErrc::Other, n.error().message);
                    break;
                }
                if (*n == 0) break;
                if (auto w = f.Write(std::span<const char>(buf.data(), *n)); !w) {
                    copied = std::unexpected(w.error());
                    break;
                }
            }
        }
    }
    auto info = f.Stat();
    auto closed = f.Close();
    if (!copied) return {405, copied.error().message};
    if (!info) return {405, info.error().message};
    if (!closed) return {405, closed.error().message};
    auto etag = FindETag(*fileSystem, *name, *info);
    if (!etag) return {500, etag.error().message};
    r.c.reply.SetHeader("ETag", *etag);
    return {201, ""};
}

MethodResult Handler::HandlePatchStat(Req& r) const {
    auto name = StripPrefix(r, r.req.path);
    if (!name) return {404, "webdav: prefix mismatch"};
    Release release;
    if (auto res = ConfirmLocks(r, *name, "", release); res.status) return res;
    if (auto info = fileSystem->Stat(*name); info && info->isDir)
        return {412, "file already exists"};
    const std::string text = r.req.Header("lastmodified");
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        core::qvlog::Print("{} modify time:{} is error\n", *name,
                           text.empty() ? "empty value" : "invalid syntax");
        return {};
    }
    if (seconds < 1 || seconds > kLastSecond) {
        core::qvlog::Print("updateTime {} range error\n", seconds);
        return {};
    }
    if (auto st = fileSystem->UpdateFile(*name, seconds); !st) return {405, st.error().message};
    return {};
}

}  // namespace qvhub::webdav
