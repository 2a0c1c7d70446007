// Settings handlers whose effect on the running process no request can see: the mapping
// port table and the temporary-storage environment.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/config_file.h"
#include "core/normalise.h"
#include "core/settings_store.h"
#include "frame/service_settings.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"
#include "web/engine.h"

namespace qvhub::frame {
namespace {

class TextBody : public web::BodyReader {
  public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
        const auto n = std::min(buf.size(), text_.size() - at_);
        std::copy_n(text_.data() + at_, n, buf.data());
        at_ += n;
        return n;
    }

  private:
    std::string text_;
    std::size_t at_ = 0;
};

class LiveSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) tmpdir = t;
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(core::Settings().Load(dir / "qvhub-config.db", test::FixedDefaults()));
        core::Settings().Mutate([](core::TotalAllData& d) {
            d.BasicData.LoAuthLogin = true;
            return 0;
        });
    }
    void TearDown() override {
        if (tmpdir)
            ::setenv("TMPDIR", tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        core::Settings().Mutate([](core::TotalAllData& d) {
            d = core::TotalAllData{};
            return 0;
        });
    }

    // Runs a handler for a form posted by this machine (the loopback sign-in).
    nlohmann::json Post(void (*handler)(web::Context&), const std::string& form) {
        web::Context c(engine, std::make_shared<TextBody>(form), dir.path());
        c.request.method = "POST";
        c.request.remoteAddr = "127.0.0.1";
        c.request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        handler(c);
        return nlohmann::json::parse(c.reply.body);
    }

    std::optional<std::string> tmpdir;  // the process's own, put back afterwards
    test::TempDir dir;
    web::Engine engine;
};

TEST_F(LiveSettings, PortPolicyReplacesTableAndCursorAtOnce) {
    auto j = Post(UpdatePortConfig, "firstAutoPort=30000&validPort=80,443,10000-20000");
    ASSERT_EQ(j["errCode"], 0) << j.dump();
    const auto ports = core::GetMappingPorts();
    EXPECT_EQ(ports.next, 30000);
    EXPECT_TRUE(ports.allowed[80] && ports.allowed[443] && ports.allowed[15000]);
    EXPECT_FALSE(ports.allowed[81] || ports.allowed[20001] || ports.allowed[30000]);

    // A refused list leaves the table as it was.
    j = Post(UpdatePortConfig, "firstAutoPort=100&validPort=1-2-3");
    EXPECT_EQ(j["errMsg"], "1-2-3 is invalid");
    EXPECT_EQ(core::GetMappingPorts().next, 30000);
}

// Other threads read the environment while requests run: the change reaches the service
// through its own setting, and TMPDIR stays as the start set it.
TEST_F(LiveSettings, TemporaryStorageChangesTheSettingNotTheEnvironment) {
    ::setenv("TMPDIR", "/as-set-at-start", 1);
    const auto folder = dir / "store";
    std::filesystem::create_directory(folder);
    auto j = Post(UpdateTmpStorage,
                  "tmpStorage=" + folder.string() + "&tmpStorageTime=60&recycleFlag=off");
    ASSERT_EQ(j["errCode"], 0) << j.dump();
    const auto expected = (folder / "tmpStorage").string();
    ASSERT_NE(std::getenv("TMPDIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("TMPDIR")), "/as-set-at-start");
    EXPECT_EQ(core::Settings().Get(&core::TotalAllData::BasicData).TmpStorage, expected);
}

}  // namespace
}  // namespace qvhub::frame
