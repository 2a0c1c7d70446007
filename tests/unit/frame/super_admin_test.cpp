#include <gtest/gtest.h>

#include <string>

#include "core/config_file.h"
#include "core/settings_store.h"
#include "frame/accounts.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"
#include "web/dav_accounts.h"

namespace qvhub::frame {
namespace {

const std::string kOld = "0123456789abcdef0123456789abcdef";
const std::string kNew = "fedcba9876543210fedcba9876543210";

class SuperAdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(store.Load(dir / "qvhub-config.db", test::FixedDefaults()));
        name = store.Get(&core::TotalAllData::BasicData).Username;
        ASSERT_TRUE(store.UpdateElement(&core::TotalAllData::UserInfo, name, [](core::UserInfo& u) {
            u.Password = kOld;
            u.WebdavSwitch = true;
        }));
        web::DavAccounts().AddCommonUserDav(*store.Find(&core::TotalAllData::UserInfo, name));
    }
    void TearDown() override {
        for (const char* n : {"admin", "root", "ghost"})
            if (web::DavAccounts().Find(n)) web::DavAccounts().DeleteCommonUserDav(n);
    }

    test::TempDir dir;
    core::SettingsStore store;
    std::string name;
};

TEST_F(SuperAdminTest, SameNameSetsThePasswordOfTheAccountAndItsWebdavAccount) {
    for (const std::string& p : {std::string(), std::string(kUnchangedDigest), kOld})
        EXPECT_TRUE(UpdateSuperAdminUser(store, name, p).ok());
    EXPECT_EQ(web::DavAccounts().Find(name)->password, kOld);
    EXPECT_TRUE(UpdateSuperAdminUser(store, name, kNew).ok());
    EXPECT_EQ(store.Find(&core::TotalAllData::UserInfo, name)->Password, kNew);
    EXPECT_EQ(web::DavAccounts().Find(name)->password, kNew);
}

TEST_F(SuperAdminTest, RenameMovesTheAccountAndItsWebdavAccount) {
    const auto before = *store.Find(&core::TotalAllData::UserInfo, name);
    EXPECT_TRUE(UpdateSuperAdminUser(store, "root", kUnchangedDigest).ok());
    EXPECT_EQ(store.Get(&core::TotalAllData::BasicData).Username, "root");
    EXPECT_FALSE(store.Find(&core::TotalAllData::UserInfo, name));
    auto root = *store.Find(&core::TotalAllData::UserInfo, "root");
    EXPECT_EQ(root.Index, before.Index);
    EXPECT_EQ(root.Password, kOld);
    EXPECT_EQ(root.SyncFileToken, before.SyncFileToken);
    EXPECT_FALSE(web::DavAccounts().Find(name));
    EXPECT_EQ(web::DavAccounts().Find("root")->password, kOld);

    core::SettingsDb db(dir / "qvhub-config.db");
    EXPECT_EQ(db.LoadOne<core::BasicData>()->Username, "root");
    EXPECT_EQ(db.LoadAll<core::UserInfo>()->front().Username, "root");
}

TEST_F(SuperAdminTest, ARenameWithoutTheOldRecordIsRefused) {
    // A general-settings name that no record bears: renaming would leave no account, and
    // the next start would re-create one with the default password.
    ASSERT_TRUE(store.Update(&core::TotalAllData::BasicData,
                             [](core::BasicData& b) { b.Username = "ghost"; }));
    const auto users = store.Get(&core::TotalAllData::UserInfo);
    EXPECT_EQ(UpdateSuperAdminUser(store, "root", kNew), (OperResult{1, "没有找到超级管理员账户"}));
    EXPECT_EQ(UpdateSuperAdminUser(store, "ghost", kNew),
              (OperResult{1, "没有找到超级管理员账户"}));
    EXPECT_EQ(store.Get(&core::TotalAllData::BasicData).Username, "ghost");
    EXPECT_EQ(store.Get(&core::TotalAllData::UserInfo), users);
}

}  // namespace
}  // namespace qvhub::frame
