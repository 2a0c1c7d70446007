#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config_file.h"
#include "core/settings_store.h"
#include "frame/accounts.h"
#include "support/fixed_defaults.h"
#include "support/temp_dir.h"
#include "web/dav_accounts.h"

namespace qvhub::frame {
namespace {

using core::DirAttrItem;
namespace fs = std::filesystem;

class GrantTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"a/music", "b/music", "data", "x|y", "tag<w>"})
            fs::create_directories(dir / d);
        std::ofstream(dir / "file.txt") << "x";
        core::SetConfigFilePath(dir / "qvhub.cfg");
        ASSERT_TRUE(store.Load(dir / "qvhub-config.db", test::FixedDefaults()));
        core::UserInfo bob;
        bob.Username = "bob";
        bob.Password = "0123456789abcdef0123456789abcdef";
        ASSERT_TRUE(store.Add(&core::TotalAllData::UserInfo, bob));
    }
    void TearDown() override { web::DavAccounts().DeleteCommonUserDav("bob"); }

    std::string P(const std::string& rel) const { return (dir / rel).string(); }
    core::UserInfo Bob() const { return *store.Find(&core::TotalAllData::UserInfo, "bob"); }

    test::TempDir dir;
    core::SettingsStore store;
};

TEST_F(GrantTest, RowsAreCheckedInOrderAndTheFirstBadRowDecides) {
    struct Case {
        std::vector<DirAttrItem> rows;
        std::string error;
    };
    const std::string whole = "/ 包含所有目录，不需要再设置其他目录";
    const std::vector<Case> cases = {
        {{{"/", "", ""}, {P("data"), "", ""}}, whole},
        {{{P("data"), "", ""}, {"/", "", ""}}, whole},
        {{{P("a/music"), "", ""}, {P("b/music"), "", ""}},
         P("b/music") + " 与 " + P("a/music") + " 有相同的名字music"},
        {{{P("data"), "", ""}, {P("data/"), "", ""}},
         P("data") + " 与 " + P("data") + " 有相同的名字data"},
        {{{P("missing"), "", ""}}, P("missing") + " 不是目录"},
        {{{P("file.txt"), "", ""}}, P("file.txt") + " 不是目录"},
        {{{"data", "", ""}}, "data 不是目录"},
        {{{"", "", ""}}, " 不是目录"},
        {{{P("x|y"), "", ""}}, P("x|y") + " 含有不允许的字符(| < >)"},
        {{{P("tag<w>"), "", ""}}, P("tag<w>") + " 含有不允许的字符(| < >)"},
    };
    for (const auto& c : cases) {
        auto g = MakeGrant(c.rows);
        ASSERT_FALSE(g) << c.error;
        EXPECT_EQ(g.error().message, c.error);
        // A refusal changes nothing, whoever the user is.
        EXPECT_EQ(UpdateWebdavUser(store, "bob", c.rows), (OperResult{1, c.error}));
        EXPECT_EQ(UpdateLocalUser(store, "nobody", c.rows), (OperResult{1, c.error}));
    }
    EXPECT_FALSE(Bob().WebdavSwitch);
    EXPECT_FALSE(Bob().LocalFileSwitch);
}

TEST_F(GrantTest, PathsAreCleanedAndMarksReadFromYesOrOn) {
    auto g = MakeGrant(
        {{P("data") + "//", "on", "yes"}, {"\\" + P("a/music").substr(1) + "\\", "YES", "off"}});
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_EQ(g->entries.size(), 2u);
    EXPECT_EQ(g->entries[0].Dir, P("data"));
    EXPECT_EQ(g->entries[0].FileName, "/data");
    EXPECT_TRUE(g->entries[0].ReadOnly);
    EXPECT_TRUE(g->entries[0].NoDelete);
    EXPECT_FALSE(g->entries[0].Ssize.empty());
    EXPECT_EQ(g->entries[1].Dir, P("a/music"));
    EXPECT_EQ(g->entries[1].FileName, "/music");
    EXPECT_FALSE(g->entries[1].ReadOnly);
    EXPECT_FALSE(g->entries[1].NoDelete);
    EXPECT_EQ(g->root, P("data") + "|" + P("a/music"));

    auto all = MakeGrant({{"/", "", ""}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->entries[0].Dir, "/");
    EXPECT_EQ(all->entries[0].FileName, "/");
    EXPECT_EQ(all->root, "/");

    auto none = MakeGrant({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    EXPECT_EQ(none->root, "");
}

TEST_F(GrantTest, SettingAndWithdrawingAGrant) {
    EXPECT_EQ(UpdateWebdavUser(store, "", {}), (OperResult{1, "no username"}));
    EXPECT_EQ(UpdateWebdavUser(store, "nobody", {}),
              (OperResult{1, "not find webdav user nobody"}));
    EXPECT_EQ(UpdateLocalUser(store, "nobody", {}),
              (OperResult{1, "not find local file user nobody"}));
    EXPECT_EQ(StopWebdavUser(store, ""), (OperResult{1, "没有找到用户"}));
    EXPECT_EQ(StopLocalUser(store, "nobody"), (OperResult{1, "没有找到用户"}));

    const std::vector<DirAttrItem> rows = {{P("data"), "on", ""}, {P("a/music"), "", ""}};
    EXPECT_TRUE(UpdateWebdavUser(store, "bob", rows).ok());
    EXPECT_TRUE(UpdateLocalUser(store, "bob", {{P("data"), "", ""}}).ok());
    auto bob = Bob();
    EXPECT_TRUE(bob.WebdavSwitch);
    EXPECT_EQ(bob.WebdavPath, P("data") + "|" + P("a/music"));
    EXPECT_TRUE(bob.Webdav[0].ReadOnly);
    EXPECT_TRUE(bob.LocalFileSwitch);
    EXPECT_EQ(bob.LocalFilePath, P("data"));
    auto account = web::DavAccounts().Find("bob");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->root, "/" + P("data") + "|" + P("a/music"));
    EXPECT_EQ(account->password, bob.Password);

    // Saved to the database as it is in memory.
    core::SettingsDb db(dir / "qvhub-config.db");
    auto stored = db.LoadAll<core::UserInfo>();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->back(), bob);

    // With its grants on the account can be neither disabled nor deleted.
    EXPECT_EQ(DisableCommonUser(store, "bob").code, 1);
    EXPECT_EQ(DeleteCommonUser(store, "bob").code, 1);

    EXPECT_TRUE(StopWebdavUser(store, "bob").ok());
    EXPECT_TRUE(StopLocalUser(store, "bob").ok());
    EXPECT_FALSE(web::DavAccounts().Find("bob"));
    bob = Bob();
    EXPECT_FALSE(bob.WebdavSwitch);
    EXPECT_FALSE(bob.LocalFileSwitch);
    EXPECT_EQ(bob.Webdav.size(), 2u);  // kept until the next update
    EXPECT_EQ(bob.LocalFilePath, P("data"));

    // Set again, the account comes back with the stored password; disabled, it goes.
    EXPECT_TRUE(UpdateWebdavUser(store, "bob", {{"/", "", ""}}).ok());
    EXPECT_EQ(web::DavAccounts().Find("bob")->root, "/");
    EXPECT_TRUE(StopWebdavUser(store, "bob").ok());
    EXPECT_TRUE(DisableCommonUser(store, "bob").ok());
    EXPECT_TRUE(UpdateWebdavUser(store, "bob", rows).ok());
    EXPECT_FALSE(web::DavAccounts().Find("bob"));  // disabled: no account
}

}  // namespace
}  // namespace qvhub::frame
