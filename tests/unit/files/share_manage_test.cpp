#include "files/share_manage.h"

#include <gtest/gtest.h>

#include "files/share_browse.h"

namespace qvhub::files {
namespace {

TEST(ShareManage, BoundedNumbers) {
    struct Case {
        const char* text;
        std::int64_t max;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"0", 3600, 0},          {"3600", 3600, 3600},    {"3601", 3600, std::nullopt},
        {"-1", 3600, std::nullopt}, {"", 3600, std::nullopt}, {"1.5", 3600, std::nullopt},
        {"+5", 3600, std::nullopt}, {" 5", 3600, std::nullopt}, {"10", 10, 10},
        {"11", 10, std::nullopt},   {"99999999999999999999", 3600, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoundedNumber(c.text, c.max), c.want) << c.text;
}

TEST(ShareManage, DeadTimeTexts) {
    constexpr std::int64_t start = 1'700'000'000;
    EXPECT_EQ(DeadTimeText(start, 0, start + 999'999), "长期");
    // The expiry second itself already counts as expired in the list.
    EXPECT_EQ(DeadTimeText(start, 1, start + 86400), "已过期");
    EXPECT_EQ(DeadTimeText(start, 1, start + 86399), DeadlineText(start, 1));
    EXPECT_EQ(DeadlineText(start, 1).size(), 19u);
}

TEST(ShareManage, RowStateTexts) {
    ShareLinkFileList link;
    link.NO = "abcdefghijklmno";
    link.Name = "anna";
    link.Path = "/srv/docs\\report.pdf";
    link.Edit = 1;
    auto row = LinkRow(link, {-1, false}, true, 0);
    EXPECT_EQ(row["FileName"], "report.pdf");
    EXPECT_EQ(row["Size"], "DELETE");
    EXPECT_EQ(row["RealSize"], -1);
    EXPECT_EQ(row["TargetName"], "任何人");
    EXPECT_EQ(row["IsPdf"], true);
    EXPECT_EQ(row["Edit"], false);  // a file never takes uploads
    EXPECT_EQ(row["Types"], 0);

    link.IsDir = true;
    row = LinkRow(link, {0, false}, false, 0);
    EXPECT_EQ(row["Size"], "NA");
    EXPECT_EQ(row["Edit"], true);
    EXPECT_EQ(row["IsPdf"], false);
    EXPECT_EQ(row["IsContain"], false);

    link.Types = 1;
    row = LinkRow(link, {123, true}, true, 0);
    EXPECT_EQ(row["Size"], "未找到");
    EXPECT_EQ(row["RealSize"], 0);
    row = LinkRow(link, {-1, false}, true, 0);
    EXPECT_EQ(row["Size"], "已删除");

    const auto virtualRow = AutoAddedRow(3);
    EXPECT_EQ(virtualRow["Path"], "自动分享文件");
    EXPECT_EQ(virtualRow["Size"], "3项");
    EXPECT_EQ(virtualRow["DeadTime"], "NNN");
    EXPECT_EQ(virtualRow["IsDir"], true);
    EXPECT_EQ(virtualRow["IsContain"], true);
    EXPECT_EQ(virtualRow["NO"], "");
    EXPECT_EQ(virtualRow["TargetName"], "");
    EXPECT_EQ(virtualRow.size(), row.size());
}

TEST(ShareManage, BaseAddress) {
    struct Case {
        const char* setting;
        const char* referer;
        const char* want;
    };
    const Case cases[] = {
        {"https://files.example:9000", "http://other:1/x", "https://files.example:9000"},
        {"", "", "http://127.0.0.1:8866"},
        {"", "https://host.example:8443/page?x=1", "https://host.example:8443"},
        {"", "ftp://host.example:8866/", "http://host.example:8866"},
        {"", "ftp://host.example:8886/", "https://host.example:8886"},
        {"", "ftp://host.example:1/", "http://127.0.0.1:8866"},
        {"", "http://a", ""},  // shorter than 10 characters
        {"", "::not an address", "http://127.0.0.1:8866"},
    };
    for (const auto& c : cases) {
        BaseAddressInputs in{c.setting, 8866, c.referer, 8866, 8886};
        EXPECT_EQ(ShareBaseAddress(in), c.want) << c.setting << " " << c.referer;
    }
}

TEST(ShareManage, StoredBaseAddress) {
    EXPECT_EQ(StoredShareUrl("").value(), "");
    EXPECT_EQ(StoredShareUrl("https://share.example:8443/a/b?q=1#f").value(),
              "https://share.example:8443");
    EXPECT_FALSE(StoredShareUrl("not an address"));
    EXPECT_FALSE(StoredShareUrl("http://bad host/"));
}

TEST(ShareBrowse, Breadcrumb) {
    using Steps = std::vector<std::pair<std::string, std::string>>;
    auto steps = [](std::string_view path, std::string_view root) {
        Steps out;
        for (const auto& s : ShareBreadcrumb(path, root)) {
            EXPECT_EQ(s.AbsPath, "");
            out.emplace_back(s.Path, s.Name);
        }
        return out;
    };
    EXPECT_EQ(steps("/a/b/c", "/a/b"), (Steps{{"/a/b/", "b"}, {"/a/b/c/", "c"}}));
    EXPECT_EQ(steps("/a/b", "/a/b"), (Steps{{"/a/b/", "b"}}));
    EXPECT_EQ(steps("D:/a/b/c", "D:/a/b"), (Steps{{"D:/a/b/", "b"}, {"D:/a/b/c/", "c"}}));
    EXPECT_EQ(steps("/srv//x/", "/srv"), (Steps{{"/srv/", "srv"}, {"/srv/x/", "x"}}));
}

}  // namespace
}  // namespace qvhub::files
