#include "tray/web_conf.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "support/temp_dir.h"
#include "tray_support.h"

namespace qvhub::tray::test {
namespace {

void Write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string Admin(int port, bool http, int httpsPort, bool https) {
    return fmt::format(
        R"({{"admin": {{"webPort": {}, "webSwitch": {}, "httpsWebPort": {}, "httpsWebSwitch": {}, "other": "x"}}, "user": []}})",
        port, http, httpsPort, https);
}

// One WebConf read again and again, as the tray does: each row changes the file (or
// not) and says what Load answers, the address after it and a log text expected.
struct Step {
    const char* what;
    std::string file;  // empty: leave the file as it is; "-": remove it
    bool ok;
    std::string url;
    std::string logged;
};

TEST(TrayWebConf, ReadsTheAddressAndKeepsItOnFailures) {
    qvhub::test::TempDir dir;
    const auto log = dir / "tray.txt";
    core::qvlog::InitLog("file", log.string(), "debug", 3);
    WebConf conf(dir.path());
    const auto cfg = dir.path() / "conf/qvhub.cfg";
    const std::vector<Step> steps = {
        {"no file", "-", false, "", "open " + cfg.string() + " err"},
        {"both on", Admin(8866, true, 8886, true), true, "http://127.0.0.1:8866", ""},
        {"https only", Admin(8866, false, 8886, true), true, "https://127.0.0.1:8886", ""},
        {"both off", Admin(8866, false, 8886, false), true, "", ""},
        {"port 9000", Admin(9000, true, 8886, false), true, "http://127.0.0.1:9000", ""},
        {"admin missing", R"({"user": []})", true, "http://127.0.0.1:9000", ""},
        {"2,000,000 bytes", R"({"admin": {"webPort": 1, "x": ")" + std::string(2'000'000, 'a') + "\"}}",
         false, "http://127.0.0.1:9000", "parse json error("},
        {"empty", "", false, "http://127.0.0.1:9000", "read " + cfg.string() + " err"},
        {"not json", "{admin", false, "http://127.0.0.1:9000", "parse json error("},
        {"wrong type", R"({"admin": {"webPort": "80"}})", false, "http://127.0.0.1:9000",
         "parse json error("},
        // Numbers no port field holds, and kinds the switches are not.
        {"port 1e300", R"({"admin": {"webPort": 1e300, "webSwitch": true}})", false,
         "http://127.0.0.1:9000", "parse json error("},
        {"port 1e309", R"({"admin": {"webPort": 1e309, "webSwitch": true}})", false,
         "http://127.0.0.1:9000", "parse json error("},
        {"port 2^64-1", R"({"admin": {"webPort": 18446744073709551615, "webSwitch": true}})",
         false, "http://127.0.0.1:9000", "parse json error("},
        {"port 2.5", R"({"admin": {"webPort": 2.5, "webSwitch": true}})", false,
         "http://127.0.0.1:9000", "parse json error("},
        {"switch 1", R"({"admin": {"webSwitch": 1}})", false, "http://127.0.0.1:9000",
         "parse json error("},
        {"admin a list", R"({"admin": [1]})", false, "http://127.0.0.1:9000",
         "parse json error("},
        {"a list", "[1]", false, "http://127.0.0.1:9000", "parse json error("},
        {"null", "null", true, "http://127.0.0.1:9000", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.file == "-") {
            std::filesystem::remove(cfg);
        } else {
            Write(cfg, s.file);
        }
        EXPECT_EQ(conf.Load(), s.ok);
        EXPECT_EQ(conf.Url(), s.url);
        EXPECT_EQ(conf.PageUrl(), s.url.empty() ? "http://127.0.0.1:8866" : s.url);
        if (!s.logged.empty()) {
            EXPECT_NE(ReadFile(log).find(s.logged), std::string::npos);
        }
    }
    core::qvlog::InitLog("console", "", "error", 0);
}

}  // namespace
}  // namespace qvhub::tray::test
