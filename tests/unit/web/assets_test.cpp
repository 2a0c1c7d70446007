#include "web/assets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qvhub::web::asset {
namespace {

TEST(Assets, LookUpIsExactAfterBackslashesBecomeSlashes) {
    auto plain = Asset("static/css/file.css");
    ASSERT_TRUE(plain) << plain.error().message;
    auto back = Asset("static\\css\\file.css");
    ASSERT_TRUE(back);
    EXPECT_EQ(*plain, *back);
    EXPECT_NE(plain->find("file-grid"), std::string::npos);

    struct Miss {
        const char* name;
        const char* asset;
        const char* info;
    } misses[] = {
        {"/static/css/file.css", "Asset /static/css/file.css not found",
         "AssetInfo /static/css/file.css not found"},
        {"static/CSS/file.css", "Asset static/CSS/file.css not found",
         "AssetInfo static/CSS/file.css not found"},
        {"./static/css/file.css", "Asset ./static/css/file.css not found",
         "AssetInfo ./static/css/file.css not found"},
        {"static//css/file.css", "Asset static//css/file.css not found",
         "AssetInfo static//css/file.css not found"},
        {"static/views", "Asset static/views not found", "AssetInfo static/views not found"},
    };
    for (const auto& m : misses) {
        auto a = Asset(m.name);
        ASSERT_FALSE(a) << m.name;
        EXPECT_EQ(a.error().message, m.asset);
        auto i = AssetInfo(m.name);
        ASSERT_FALSE(i) << m.name;
        EXPECT_EQ(i.error().message, m.info);
    }
}

TEST(Assets, InfoCarriesTheFullNameSizeAndMode) {
    auto info = AssetInfo("static/favicon.ico");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Name(), "static/favicon.ico");
    EXPECT_EQ(info->Size(), static_cast<std::int64_t>(Asset("static/favicon.ico")->size()));
    EXPECT_EQ(info->Mode(), 0644u);
    EXPECT_FALSE(info->IsDir());
    EXPECT_EQ(info->Sys(), nullptr);
    EXPECT_GT(info->modTime, 0);
}

TEST(Assets, DirectoryListing) {
    auto root = AssetDir("");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::vector<std::string>{"static"});
    auto top = AssetDir("static");
    ASSERT_TRUE(top);
    for (const char* want : {"css", "dist", "favicon.ico", "js", "jszip.min.js", "views"})
        EXPECT_NE(std::find(top->begin(), top->end(), want), top->end()) << want;
    auto views = AssetDir("static\\views");
    ASSERT_TRUE(views);
    for (const char* want : {"err.html", "fileList.html", "login.html", "top.html"})
        EXPECT_NE(std::find(views->begin(), views->end(), want), views->end()) << want;

    for (const char* bad : {"static/favicon.ico", "static/", "nothing", "static/views/x"}) {
        auto r = AssetDir(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string("Asset ") + bad + " not found");
    }
}

TEST(Assets, TheZipScriptIsStoredThreeTimesAlike) {
    auto a = Asset("static/jszip.min.js"), b = Asset("static/js/jszip.min.js"),
         c = Asset("static/dist/js/jszip.min.js");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
}

TEST(Assets, TableAndTreeAgree) {
    std::size_t files = 0;
    std::function<void(const AssetTree&)> walk = [&](const AssetTree& n) {
        if (n.Func) {
            ++files;
            EXPECT_TRUE(n.Children.empty());
        }
        for (const auto& [_, child] : n.Children)
            walk(child);
    };
    walk(Tree());
    EXPECT_EQ(files, StoredFiles().size());
    for (const auto& f : StoredFiles()) {
        auto rec = f.accessor();
        ASSERT_TRUE(rec) << f.name;
        EXPECT_EQ(static_cast<std::int64_t>(rec->bytes.size()), f.size);
        EXPECT_EQ(rec->info.name, f.name);
    }
}

TEST(Assets, BrokenStreamsReportTheNameQuoted) {
    const unsigned char junk[] = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', '!', '!', '!', '!'};
    auto r = DecompressAsset(junk, "static/x.css");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("read \"static/x.css\": ")) << r.error().message;

    // A valid stream cut short.
    const auto* f = FindStored("static/css/file.css");
    ASSERT_NE(f, nullptr);
    auto cut = DecompressAsset(f->gz.first(f->gz.size() / 2), "static/css/file.css");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("read \"static/css/file.css\": "));
}

}  // namespace
}  // namespace qvhub::web::asset
