// The pure rules behind the settings handlers: form texts in, stored values or refusals
// out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "frame/appearance.h"
#include "frame/backup.h"
#include "frame/module_switches.h"
#include "frame/service_settings.h"
#include "frame/web_access.h"
#include "support/temp_dir.h"

namespace qvhub::frame {
namespace {

TEST(SecurePath, IsCleanedAsStored) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"//admin//", "admin"},
        {"\\admin\\", "admin"},
        {"/", ""},
        {"", ""},
        {"a\\\\b", "a/b"},
        // One pass: "///" leaves "//".
        {"a///b", "a//b"},
        {"/my/entry/", "my/entry"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CleanSecurePath(in), out) << in;
}

TEST(PortList, FirstBadItemIsReported) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"1-65535", "success"},
        {"80,443,10000-20000", "success"},
        {"5-5", "success"},
        {"80, 443", " 443 is invalid(illegal symbol( 443))"},
        {"80,,90", " is invalid(illegal symbol())"},
        {"70000", "70000 is invalid(invalid(70000))"},
        {"abc", "abc is invalid(illegal symbol(abc))"},
        {"9-3", "9-3 is invalid"},
        {"1-2-3", "1-2-3 is invalid"},
        {"-5", "-5 is invalid"},
        {"80,", " is invalid(illegal symbol())"},
    };
    for (const auto& [in, out] : cases) {
        const auto r = parseMappingPort(in);
        EXPECT_EQ(r.message, out) << in;
        EXPECT_EQ(r.code, out == "success" ? 0 : 1) << in;
    }
}

TEST(TmpStorage, FolderLeadsToItsStorage) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"D:/data/tmpStorage", "D:/data", "D:/data/tmpStorage"},
        {"D:/data", "D:/data", "D:/data/tmpStorage"},
        {"D:/data/mytmpStorage", "D:/data", "D:/data/tmpStorage"},
        {"/srv/", "/srv/", "/srv/tmpStorage"},
        {"C:\\data", "C:\\data", "C:/data/tmpStorage"},
        {"tmpStorage", ".", "./tmpStorage"},
    };
    for (const auto& [in, base, path] : cases) {
        const auto t = TmpStorageTargetFor(in);
        EXPECT_EQ(t.base, base) << in;
        EXPECT_EQ(t.path, path) << in;
    }
}

TEST(Background, SizesMustBeCss) {
    for (auto ok : {"100%", "cover", "contain", "auto", "320px", "1.5em", "50vh", "0px", ".5em"})
        EXPECT_TRUE(IsCssSize(ok)) << ok;
    for (auto bad : {"", "100", "Cover", "1.em", "100%;color:red", "10 px", "px",
                     "expression(alert(1))", "-5px", "1e3px"})
        EXPECT_FALSE(IsCssSize(bad)) << bad;
}

TEST(ModuleSwitches, HidingIsRefusedWhileServicesRun) {
    core::TotalAllData s;
    EXPECT_EQ(HideRefusal(s, "proxy"), std::nullopt);
    s.Socks5Data.Switch = s.ProxyData.Switch = true;
    EXPECT_EQ(HideRefusal(s, "proxy"), "请先关闭socks代理服务");
    s.Socks5Data.Switch = false;
    EXPECT_EQ(HideRefusal(s, "proxy"), "请先关闭https代理服务");

    s.P2PClient.resize(4);
    s.P2PClient[0].ClientStatus = s.P2PClient[2].ClientStatus = true;
    s.P2PServer.ServerStatus = true;
    EXPECT_EQ(HideRefusal(s, "p2pMapping"), "请先关闭P2P客户端 1 3");

    s.SelectServer.IP = "198.51.100.1";
    EXPECT_EQ(HideRefusal(s, "portMapping"), "请先取消选择服务器");
    s.SelectServer.IP.clear();
    s.LocalServer.Switch = true;
    EXPECT_EQ(HideRefusal(s, "portMapping"), "请先关闭服务器");

    s.DavData.Flag2 = true;  // only the first listener counts
    EXPECT_EQ(HideRefusal(s, "webdav"), std::nullopt);

    EXPECT_EQ(ModuleField("Proxy"), nullptr);
    EXPECT_EQ(ModuleField(""), nullptr);
    EXPECT_EQ(ModuleField("dnsService"), &core::ModuleUnload::DNSService);
}

TEST(Backup, ArchiveHoldsTheFolderUnderItsName) {
    test::TempDir dir;
    const auto conf = dir / "conf";
    std::filesystem::create_directories(conf / "icon");
    std::ofstream(conf / "qvhub.cfg") << "{}";
    std::ofstream(conf / "icon" / "favicon.png") << "png";
    std::filesystem::create_symlink("/etc/passwd", conf / "link");
    const auto archive = dir / "out.zip";
    ASSERT_TRUE(ZipFolder(conf, dir.path(), archive));

    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string names;
    FILE* p = ::popen(("unzip -Z1 " + archive.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
        names += buf;
    ::pclose(p);
    EXPECT_EQ(names, "conf/\nconf/icon/\nconf/icon/favicon.png\nconf/qvhub.cfg\n");
}

}  // namespace
}  // namespace qvhub::frame
