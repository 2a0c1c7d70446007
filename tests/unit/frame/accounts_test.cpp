#include "frame/accounts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/settings_json.h"
#include "core/settings_store.h"
#include "platform/atomic_file.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"

namespace qvhub::frame {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef";

std::vector<std::string> Names(const core::List<core::UserInfo>& users) {
    std::vector<std::string> out;
    for (const auto& u : users)
        out.push_back(u.Username);
    return out;
}

class AccountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetConfigFilePath(cfg());
        ASSERT_TRUE(store.Load(db(), test::FixedDefaults()));
    }
    std::filesystem::path cfg() const { return dir / "qvhub.cfg"; }
    std::filesystem::path db() const { return dir / "qvhub-config.db"; }

    std::vector<std::string> FileUsers() {
        auto text = platform::ReadFileLimited(cfg(), core::kConfigFileMaxBytes);
        EXPECT_TRUE(text.has_value());
        core::TotalAllData out;
        core::DecodeReport report;
        EXPECT_TRUE(core::DecodeText(text.value_or(""), out, report, nullptr));
        return Names(out.UserInfo);
    }
    std::vector<std::string> DatabaseUsers() {
        core::SettingsDb d(db());
        auto all = d.LoadAll<core::UserInfo>();
        EXPECT_TRUE(all.has_value());
        return all ? Names(*all) : std::vector<std::string>{};
    }
    OperResult Add(const std::string& name) {
        UserFields f;
        f.username = name;
        f.password = kDigest;
        return AddCommonUser(store, f, 1700000000);
    }

    test::TempDir dir;
    core::SettingsStore store;
};

// A database rebuilt from the file must not bring a deleted account back, nor lose an
// added one.
TEST_F(AccountsTest, AfterAddAndDeleteTheFileListsExactlyTheDatabasesUsers) {
    ASSERT_TRUE(Add("csrf2").ok());
    EXPECT_EQ(FileUsers(), DatabaseUsers());
    ASSERT_TRUE(Add("late1").ok());
    EXPECT_EQ(FileUsers(), DatabaseUsers());
    ASSERT_TRUE(DeleteCommonUser(store, "csrf2").ok());
    EXPECT_EQ(DatabaseUsers(), (std::vector<std::string>{"admin", "late1"}));
    EXPECT_EQ(FileUsers(), DatabaseUsers());
    ASSERT_TRUE(DisableCommonUser(store, "late1").ok());
    ASSERT_TRUE(UpdateSuperAdminUser(store, "root", "").ok());
    EXPECT_EQ(FileUsers(), (std::vector<std::string>{"root", "late1"}));
    EXPECT_EQ(FileUsers(), DatabaseUsers());
}

// The name travels in the delete request's URL: a name much longer could never be deleted.
TEST_F(AccountsTest, UserNamesHaveALengthLimitOnAddAndRename) {
    const std::string refused = "username longer than 64 characters";
    const std::string longest(kMaxUsernameChars, 'a');
    std::string wide;  // 64 characters of three bytes each
    for (std::size_t i = 0; i < kMaxUsernameChars; ++i)
        wide += "\xe7\x94\xa8";
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {longest, true},
        {wide, true},
        {longest + "b", false},
        {wide + "\xe7\x94\xa8", false},
        {std::string(1000000, 'x'), false},
    };
    for (const auto& k : cases) {
        const auto r = Add(k.name);
        EXPECT_EQ(r.ok(), k.ok) << k.name.size() << " bytes";
        if (!k.ok) {
            EXPECT_EQ(r.message, refused);
        }
    }
    EXPECT_EQ(DatabaseUsers().size(), 3u);

    const auto renamed = UpdateSuperAdminUser(store, std::string(65, 'r'), "");
    EXPECT_EQ(renamed, (OperResult{1, refused}));
    EXPECT_EQ(store.Get(&core::TotalAllData::BasicData).Username, "admin");
    EXPECT_TRUE(UpdateSuperAdminUser(store, std::string(64, 'r'), "").ok());
}

}  // namespace
}  // namespace qvhub::frame
