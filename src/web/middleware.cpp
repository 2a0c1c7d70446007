#include "web/middleware.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/log_batch.h"
#include "web/form.h"

namespace qvhub::web {
namespace {

constexpr std::string_view kSecretParams[] = {"token", "password", "filetoken"};
// A log line shows this much of a target; the rest is cut with a mark.
constexpr std::size_t kLoggedTargetMax = 1024;

// Compared as the handlers read it: decoded, and in any case ("Password", "pass%77ord").
bool SecretKey(std::string_view rawKey) {
    auto key = PercentDecode(rawKey, true).value_or(std::string(rawKey));
    for (auto& ch : key)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return std::find(std::begin(kSecretParams), std::end(kSecretParams), key) !=
           std::end(kSecretParams);
}

// The target in quotes with escapes, formatted into the log record as it is made; the
// common plain target skips the escaping pass, which would leave it as it is.
struct QuotedTarget {
    std::string_view text;
};

}  // namespace
}  // namespace qvhub::web

template <>
struct fmt::formatter<qvhub::web::QuotedTarget> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qvhub::web::QuotedTarget& t, fmt::format_context& ctx) const {
        const bool plain = std::all_of(t.text.begin(), t.text.end(), [](char ch) {
            return ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\';
        });
        if (!plain) return fmt::format_to(ctx.out(), "{:?}", t.text);
        auto out = ctx.out();
        *out++ = '"';
        out = std::copy(t.text.begin(), t.text.end(), out);
        *out++ = '"';
        return out;
    }
};

namespace qvhub::web {

std::string LoggedTarget(const Request& r) {
    std::string out = r.path;
    if (!r.rawQuery.empty()) {
        out += '?';
        std::string_view rest = r.rawQuery;
        bool first = true;
        while (true) {
            auto amp = rest.find('&');
            auto pair = rest.substr(0, amp);
            auto eq = pair.find('=');
            const auto key = pair.substr(0, eq);
            if (!first) out += '&';
            first = false;
            if (eq != std::string_view::npos && SecretKey(key)) {
                out += key;
                out += "=***";
            } else {
                out += pair;
            }
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    if (out.size() > kLoggedTargetMax) {
        const auto whole = out.size();
        out.resize(kLoggedTargetMax);
        out += fmt::format("...[cut, {} bytes]", whole);
    }
    return out;
}

Handler RequestLogger() {
    return [](Context& c) {
        const auto start = std::chrono::steady_clock::now();
        // Taken before the chain runs: handlers may rewrite the path.
        const std::string method = c.request.method.substr(0, 32);
        const std::string target = LoggedTarget(c.request);
        c.Next();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        char ms[40];
        const auto took = fmt::format_to_n(ms, sizeof ms, "{}.{:03}ms", us / 1000, us % 1000);
        core::qvlog::InfoInPlace("| {:3} | {:>10} | {:>15} | {:<7} {}", c.reply.status,
                                 std::string_view(ms, std::min(took.size, sizeof ms)),
                                 c.request.remoteAddr, method, QuotedTarget{target});
    };
}

Handler Recovery() {
    return [](Context& c) {
        try {
            c.Next();
        } catch (const std::exception& e) {
            core::qvlog::Error("panic recovered: {} {:?}: {}", c.request.method,
                               LoggedTarget(c.request), e.what());
            c.Abort();
            c.FailStream();  // a streamed reply already begun can only be cut
            c.reply.status = 500;
            c.reply.body.clear();
            c.reply.file.reset();
            c.reply.DelHeader("Content-Type");
            c.reply.DelHeader("Content-Disposition");
            c.reply.written = true;
        } catch (...) {
            core::qvlog::Error("panic recovered: {} {:?}", c.request.method,
                               LoggedTarget(c.request));
            c.Abort();
            c.FailStream();  // a streamed reply already begun can only be cut
            c.reply.status = 500;
            c.reply.body.clear();
            c.reply.file.reset();
            c.reply.DelHeader("Content-Type");
            c.reply.written = true;
        }
    };
}

Handler Cors(std::vector<std::string> allowedOrigins) {
    return [allowed = std::move(allowedOrigins)](Context& c) {
        const std::string* origin = FindHeaderField(c.request.headers, "Origin");
        if (origin && !origin->empty()) {
            const std::string own = c.request.scheme + "://" + c.request.Host();
            const bool ok = *origin == own ||
                            std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
            if (ok) {
                c.reply.SetHeader("Access-Control-Allow-Origin", *origin);
                c.reply.SetHeader("Access-Control-Allow-Credentials", "true");
                c.reply.AddHeader("Vary", "Origin");
            }
        }
        c.reply.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        c.reply.SetHeader("Access-Control-Allow-Methods", "PUT, PATCH, POST, GET, DELETE");
        c.Next();
    };
}

}  // namespace qvhub::web
