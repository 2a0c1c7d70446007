#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "files/favourites.h"
#include "files/share_links.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'700'000'000;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<fs::path> Aside(const fs::path& dir, std::string_view name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(std::string(name) + ".bad-"))
            out.push_back(e.path());
    return out;
}

LoadPlan Plan(const fs::path& file) {
    return {file, "test", false};
}

class LinkStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { store_.Load(Plan(file_)); }
    test::TempDir tmp_;
    fs::path file_ = tmp_ / "shareLink.data";
    platform::FakeClock clock_{platform::Clock::WallTime(std::chrono::seconds(kStart))};
    ShareLinkStore store_{clock_};
};

TEST_F(LinkStoreTest, AddMakesUniqueIdsAndAnswersTheExistingLink) {
    auto a = store_.AddShareLink("anna", "/d/x", "pw", 5, 0, 0, true, true, 0);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.message, "success");
    ASSERT_EQ(a.id.size(), 15u);
    EXPECT_TRUE(std::all_of(a.id.begin(), a.id.end(), [](char ch) { return std::isalnum(ch); }));
    EXPECT_EQ(a.password, "pw");
    EXPECT_EQ(a.deadline, "");
    EXPECT_EQ((fs::status(file_).permissions() & fs::perms::all), fs::perms(0600));

    struct Case {
        const char* owner;
        const char* path;
        int types;
        bool autoAdd;
        int code;
    } cases[] = {
        {"anna", "/d/x", 1, true, 1004},   // the type is not compared
        {"bert", "/d/x", 0, false, 0},     // another owner
        {"anna", "/d/X", 0, false, 0},     // letter case counts
        {"anna", "/d/x", 0, false, 1004},  // clears AutoAdd
    };
    for (const auto& c : cases) {
        auto r = store_.AddShareLink(c.owner, c.path, "other", 1, 7, 1, false, c.autoAdd, c.types);
        EXPECT_EQ(r.code, c.code) << c.owner << c.path;
        if (c.code == 1004) {
            EXPECT_EQ(r.message, "已经存在");
            EXPECT_EQ(r.id, a.id);
            EXPECT_EQ(r.password, "pw");
        } else {
            EXPECT_NE(r.id, a.id);
        }
    }
    auto all = store_.GetShareLink("", true, 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].NO, a.id);
    EXPECT_FALSE(all[0].AutoAdd);
    std::set<std::string> ids;
    for (const auto& l : all)
        ids.insert(l.NO);
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(LinkStoreTest, FileKeepsTheExactFormat) {
    EXPECT_EQ(store_.Encoded(), "null");
    auto a = store_.AddShareLink("an<n>&a", "/d/\xe2\x80\xa8x\"", "", 12, 1, 2, true, false, 1);
    const std::string expected =
        R"([{"NO":")" + a.id +
        R"(","Name":"an\u003cn\u003e\u0026a","Path":"/d/\u2028x\"","Password":"","Size":12,)"
        R"("ExpireTime":1,"UpdateTime":1700000000,"Edit":2,"Count":0,"IsDir":true,)"
        R"("TargetName":"","StopStatus":false,"AutoAdd":false,"Types":1}])";
    EXPECT_EQ(ReadFile(file_), expected);
    EXPECT_EQ(a.deadline, DeadlineText(kStart, 1));
    EXPECT_EQ(ExpiryInstant(kStart, 1), kStart + 86400);
    EXPECT_EQ(ExpiryInstant(kStart, 0), 0);
    EXPECT_EQ(ExpiryInstant(kStart, INT64_MAX), INT64_MAX);  // a hand-edited file
    EXPECT_EQ(store_.DeleteShareLink(a.id, "an<n>&a", 1).code, 0);
    EXPECT_EQ(ReadFile(file_), "[]");
}

TEST_F(LinkStoreTest, ChangesFindTheirLinkOrFailAsTheyShould) {
    auto a = store_.AddShareLink("anna", "/d/x", "pw", 5, 7, 0, true, true, 0);
    clock_.Advance(std::chrono::hours(24 * 6));
    EXPECT_EQ(store_.UpdateLink(a.id), (StoreAnswer{0, "success"}));
    auto got = store_.GetLinkByNO(a.id);
    ASSERT_EQ(got.found, 1);
    EXPECT_EQ(got.link.Count, 1);
    EXPECT_EQ(ExpiryInstant(got.link.UpdateTime, got.link.ExpireTime), kStart + 13 * 86400);

    struct Case {
        const char* what;
        StoreAnswer answer;
        StoreAnswer expected;
    } cases[] = {
        {"stop", store_.StopShareLink(a.id, "anna", 0), {0, "success"}},
        {"stop again", store_.StopShareLink(a.id, "anna", 0), {0, "success"}},
        {"stop other owner", store_.StopShareLink(a.id, "bert", 0), {1, "stop shareLink failed"}},
        {"start other type", store_.StartShareLink(a.id, "anna", 1), {1, "start shareLink failed"}},
        {"update unknown", store_.UpdateLink("nope"), {1, "update shareLink failed"}},
        {"attribute unknown", store_.UpdateLinkAttribute("nope", "anna", "x", 1, 1, 0),
         {1, "update shareLink failed"}},
        {"delete other type", store_.DeleteShareLink(a.id, "anna", 1),
         {1, "delete shareLink failed"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, c.expected) << c.what;
    EXPECT_TRUE(store_.GetLinkByNO(a.id).link.StopStatus);
    EXPECT_EQ(store_.StartShareLink(a.id, "anna", 0).code, 0);
    EXPECT_FALSE(store_.GetLinkByNO(a.id).link.StopStatus);

    // Found by ID alone: another owner and type change it too.
    clock_.Advance(10s);
    EXPECT_EQ(store_.UpdateLinkAttribute(a.id, "bert", "new", 3, 4, 1).code, 0);
    got = store_.GetLinkByNO(a.id);
    EXPECT_EQ(got.link.Password, "new");
    EXPECT_EQ(got.link.ExpireTime, 3);
    EXPECT_EQ(got.link.Edit, 4);
    EXPECT_FALSE(got.link.AutoAdd);
    EXPECT_EQ(got.link.UpdateTime, kStart + 6 * 86400 + 10);

    auto missing = store_.GetLinkByNO("nope");
    EXPECT_EQ(missing.found, 0);
    EXPECT_EQ(missing.error, "not found");
    EXPECT_EQ(missing.link, ShareLinkFileList{});
}

TEST_F(LinkStoreTest, ListsByOwnerAndTypeInCreationOrder) {
    store_.AddShareLink("anna", "/1", "", 0, 0, 0, false, false, 0);
    store_.AddShareLink("bert", "/2", "", 0, 0, 0, false, false, 0);
    store_.AddShareLink("anna", "/3", "", 0, 0, 0, false, false, 1);
    store_.AddShareLink("anna", "/4", "", 0, 0, 0, false, false, 0);
    auto paths = [](const std::vector<ShareLinkFileList>& l) {
        std::vector<std::string> out;
        for (const auto& r : l)
            out.push_back(r.Path);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(paths(store_.GetShareLink("anna", false, 0)), (V{"/1", "/4"}));
    EXPECT_EQ(paths(store_.GetShareLink("anna", true, 0)), (V{"/1", "/2", "/4"}));
    EXPECT_EQ(paths(store_.GetShareLink("anna", false, 1)), (V{"/3"}));
    EXPECT_EQ(paths(store_.GetShareLink("carl", false, 0)), V{});
}

TEST(LinkStoreConcurrency, SixteenThreadsAddingLoseNothing) {
    test::TempDir tmp;
    ShareLinkStore store;
    store.Load(Plan(tmp / "shareLink.data"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                EXPECT_EQ(store.AddShareLink("u" + std::to_string(t), "/p" + std::to_string(i), "",
                                             0, 0, 0, false, false, 0)
                              .code,
                          0);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store.GetShareLink("", true, 0).size(), 160u);
    ShareLinkStore again;
    again.Load(Plan(tmp / "shareLink.data"));
    EXPECT_EQ(again.GetShareLink("", true, 0).size(), 160u);
}

TEST(LinkStoreConcurrency, ChangesBeforeTheLoadWaitForIt) {
    test::TempDir tmp;
    const auto file = tmp / "shareLink.data";
    ShareLinkStore first;
    first.Load(Plan(file));
    const auto old = first.AddShareLink("anna", "/old", "", 0, 0, 0, false, false, 0);

    ShareLinkStore store;
    std::thread early([&] {
        EXPECT_EQ(store.AddShareLink("anna", "/new", "", 0, 0, 0, false, false, 0).code, 0);
    });
    std::this_thread::sleep_for(50ms);
    store.Load(Plan(file));
    early.join();
    auto all = store.GetShareLink("anna", false, 0);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].NO, old.id);
    EXPECT_EQ(all[1].Path, "/new");
}

struct LoadCase {
    const char* what;
    std::string content;  // "<missing>" for no file
    std::size_t links;
    bool movedAside;
};

class LinkLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LinkLoad, LoadsOrMovesTheFileAside) {
    const auto& c = GetParam();
    test::TempDir tmp;
    const auto file = tmp / "shareLink.data";
    if (c.content != "<missing>") WriteFile(file, c.content);
    ShareLinkStore store;
    store.Load(Plan(file));
    EXPECT_EQ(store.GetShareLink("", true, 0).size(), c.links);
    const auto aside = Aside(tmp.path(), "shareLink.data");
    EXPECT_EQ(aside.size(), c.movedAside ? 1u : 0u);
    if (c.movedAside) {
        EXPECT_EQ(ReadFile(aside[0]), c.content);  // kept whole, never overwritten
        store.AddShareLink("anna", "/x", "", 0, 0, 0, false, false, 0);
        EXPECT_EQ(ReadFile(aside[0]), c.content);
    }
    if (c.content == "<missing>") {
        EXPECT_FALSE(fs::exists(file));
    }
}

std::string Padded(std::size_t size) {
    std::string text = R"([{"NO":"abcdefghijklmno","Name":"anna","Path":"/p","Types":0}])";
    text.insert(1, std::string(size - text.size(), ' '));
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Files, LinkLoad,
    ::testing::Values(
        LoadCase{"missing", "<missing>", 0, false}, LoadCase{"null", "null", 0, false},
        LoadCase{"empty list", "[]", 0, false},
        LoadCase{"one", R"([{"NO":"abcdefghijklmno","Name":"a","Path":"/p","Size":3}])", 1, false},
        LoadCase{"keys in any case, unknown keys", R"([{"no":"x","EXTRA":1}])", 1, false},
        LoadCase{"at the limit", Padded(kStoreReadLimit), 1, false},
        LoadCase{"one byte over", Padded(kStoreReadLimit + 1), 0, true},
        LoadCase{"empty file", "", 0, true}, LoadCase{"not JSON", "[{\"NO\":", 0, true},
        LoadCase{"not a list", "{}", 0, true},
        LoadCase{"text for a number", R"([{"NO":"x","Size":"12"}])", 0, true},
        LoadCase{"fraction for a number", R"([{"NO":"x","Count":1.5}])", 0, true}),
    [](const auto& param) {
        std::string n = param.param.what;
        std::replace_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return n;
    });

TEST(LinkLoadPlan, TheOldDatabaseStartsAnEmptyFile) {
    test::TempDir tmp;
    fs::create_directories(tmp / "conf");
    WriteFile(tmp / "conf" / "qvhub.db", "x");
    const auto exe = tmp.path().string();
    auto plan = StoreLoadPlan(tmp / "conf", exe, kShareLinkFile, "shareLink", true);
    EXPECT_TRUE(plan.legacyDatabase);
    EXPECT_FALSE(StoreLoadPlan(tmp / "conf", exe, kShareLinkFile, "shareLink", false).legacyDatabase);
    ShareLinkStore store;
    store.Load(plan);
    EXPECT_EQ(ReadFile(tmp / "conf" / "shareLink.data"), "null");
    // Once the file is there, it is loaded as usual.
    EXPECT_FALSE(StoreLoadPlan(tmp / "conf", exe, kShareLinkFile, "shareLink", true).legacyDatabase);
}

TEST(LinkStoreLimit, AnAddThatWouldNotLoadAgainIsRefused) {
    test::TempDir tmp;
    const auto file = tmp / "shareLink.data";
    ShareLinkStore store;
    store.Load(Plan(file));
    const std::string big(kStoreReadLimit / 2, 'p');
    EXPECT_EQ(store.AddShareLink("anna", "/a", big, 0, 0, 0, false, false, 0).code, 0);
    const auto before = ReadFile(file);
    auto r = store.AddShareLink("anna", "/b", big, 0, 0, 0, false, false, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "insert shareLink db failed");
    EXPECT_EQ(store.GetShareLink("anna", false, 0).size(), 1u);
    EXPECT_EQ(ReadFile(file), before);
}

TEST(LinkStoreWrite, AFailedWriteKeepsTheChangeInMemory) {
    test::TempDir tmp;
    const auto dir = tmp / "conf";
    fs::create_directories(dir);
    ShareLinkStore store;
    store.Load(Plan(dir / "shareLink.data"));
    fs::remove_all(dir);  // nowhere to write
    auto r = store.AddShareLink("anna", "/a", "", 0, 0, 0, false, false, 0);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.message, "insert shareLink db failed");
    EXPECT_EQ(store.GetShareLink("anna", false, 0).size(), 1u);
    fs::create_directories(dir);
    EXPECT_EQ(store.AddShareLink("anna", "/b", "", 0, 0, 0, false, false, 0).code, 0);
    EXPECT_NE(ReadFile(dir / "shareLink.data").find("\"/a\""), std::string::npos);
}

// --- favourites ------------------------------------------------------------------

class CollectStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { store_.Load(Plan(file_)); }
    std::vector<std::string> Paths(std::string_view owner, bool all = false, int types = 0) {
        std::vector<std::string> out;
        for (const auto& r : store_.GetCollect(owner, all, types))
            out.push_back(r.Path);
        return out;
    }
    test::TempDir tmp_;
    fs::path file_ = tmp_ / "collect.data";
    CollectStore store_;
};

using V = std::vector<std::string>;

TEST_F(CollectStoreTest, AddsNewestFirstAndRefusesASecondForThePath) {
    EXPECT_EQ(store_.AddCollect("/A", "anna", 1, 10, false, 0), (StoreAnswer{0, "success"}));
    EXPECT_EQ(store_.AddCollect("/B", "anna", 2, 11, true, 0).code, 0);
    EXPECT_EQ(store_.AddCollect("/C", "anna", 3, 12, false, 0).code, 0);
    const auto file = ReadFile(file_);
    EXPECT_EQ(store_.AddCollect("/A", "anna", 9, 99, true, 1), (StoreAnswer{1004, "已经存在"}));
    EXPECT_EQ(ReadFile(file_), file);
    EXPECT_EQ(store_.AddCollect("/A", "bert", 1, 10, false, 0).code, 0);
    EXPECT_EQ(store_.AddCollect("/a", "anna", 1, 10, false, 0).code, 0);
    EXPECT_EQ(Paths("anna"), (V{"/a", "/C", "/B", "/A"}));
    EXPECT_EQ(Paths("anna", true), (V{"/a", "/A", "/C", "/B", "/A"}));
    EXPECT_EQ(Paths("anna", false, 1), V{});
    EXPECT_TRUE(store_.Encoded().starts_with(
        R"([{"Types":0,"Path":"/a","Name":"anna","Size":1,"UpdateTime":10,"IsDir":false,"IsTop":false},)"))
        << store_.Encoded();
}

TEST_F(CollectStoreTest, PinningOrdersAndWritesOnlyChanges) {
    for (auto p : {"/A", "/B", "/C"})
        store_.AddCollect(p, "anna", 0, 0, false, 0);
    EXPECT_EQ(Paths("anna"), (V{"/C", "/B", "/A"}));
    EXPECT_EQ(store_.UpdateCollectTop("/A", "anna", true, 0).code, 0);
    EXPECT_EQ(Paths("anna"), (V{"/A", "/C", "/B"}));
    // Pinned already: success without a write.
    fs::remove(file_);
    EXPECT_EQ(store_.UpdateCollectTop("/A", "anna", true, 0), (StoreAnswer{0, "success"}));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(store_.UpdateCollectTop("/A", "anna", false, 0).code, 0);
    EXPECT_EQ(Paths("anna"), (V{"/C", "/B", "/A"}));

    EXPECT_EQ(store_.UpdateCollectTop("/A", "anna", true, 1), (StoreAnswer{1, "anna not found /A"}));
    EXPECT_EQ(store_.DeleteCollect("/A", "anna", 1), (StoreAnswer{1, "anna not found /A"}));
    EXPECT_EQ(store_.DeleteCollect("/B", "anna", 0).code, 0);
    EXPECT_EQ(Paths("anna"), (V{"/C", "/A"}));
    store_.DeleteCollect("/C", "anna", 0);
    store_.DeleteCollect("/A", "anna", 0);
    EXPECT_EQ(ReadFile(file_), "[]");

    CollectStore again;
    again.Load(Plan(file_));
    EXPECT_TRUE(again.GetCollect("anna", true, 0).empty());
}

TEST(CollectLoad, LoadsTheFileAndMovesAnUnusableOneAside) {
    test::TempDir tmp;
    const auto file = tmp / "collect.data";
    WriteFile(file,
              R"([{"Types":0,"Path":"/x","Name":"anna","Size":1,"UpdateTime":2,"IsDir":true,"IsTop":true}])");
    CollectStore store;
    store.Load(Plan(file));
    auto all = store.GetCollect("anna", false, 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (CollectFileList{0, "/x", "anna", 1, 2, true, true}));

    WriteFile(file, "[{\"Types\":true}]");
    CollectStore bad;
    bad.Load(Plan(file));
    EXPECT_TRUE(bad.GetCollect("anna", true, 0).empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Aside(tmp.path(), "collect.data").size(), 1u);
}

TEST(CollectConcurrency, SixteenThreadsAddingLoseNothing) {
    test::TempDir tmp;
    CollectStore store;
    store.Load(Plan(tmp / "collect.data"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                store.AddCollect("/p" + std::to_string(i), "u" + std::to_string(t), 0, 0, false, 0);
        });
    for (auto& th : threads)
        th.join();
    CollectStore again;
    again.Load(Plan(tmp / "collect.data"));
    EXPECT_EQ(again.GetCollect("", true, 0).size(), 160u);
}

}  // namespace
}  // namespace qvhub::files
