#include "sync/mount_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::sync {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
    return platform::ReadFileLimited(p, 1 << 20).value();
}

void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

unsigned Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Runs f and answers what it wrote to the service log.
template <class F>
std::string Logged(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

bool Has(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

TEST(MountIni, StartRebuildHoldsExactlyTheDrives) {
    test::TempDir dir;
    const auto file = dir / "qvmount.ini";
    Write(file, "[old]\r\ntype = webdav\r\n");
    ::chmod(file.c_str(), 0644);
    const NetworkDrive drives[] = {
        {"d1", "webdav", "https://a.example/dav", "rclone", "ann", "p1"},
        {"d2", "webdav", "http://b.example", "qvhub", "", ""},
        {"d3", "webdav", "https://c.example", "rclone", "cy", "p3"},
    };
    const auto log = Logged([&] { RebuildMountIni(drives, file); });
    EXPECT_TRUE(Has(log, "Data cleared successfully.")) << log;
    EXPECT_FALSE(Has(log, "New config file created successfully.")) << log;
    EXPECT_EQ(Read(file),
              "[d1]\r\ntype = webdav\r\nurl = https://a.example/dav\r\nvendor = rclone\r\n"
              "user = ann\r\npass = p1\r\n"
              "\r\n[d2]\r\ntype = webdav\r\nurl = http://b.example\r\nvendor = qvhub\r\n"
              "user = \r\npass = \r\n"
              "\r\n[d3]\r\ntype = webdav\r\nurl = https://c.example\r\nvendor = rclone\r\n"
              "user = cy\r\npass = p3\r\n");
    EXPECT_EQ(Mode(file), 0600u);
}

TEST(MountIni, InitCreatesAPrivateEmptyFile) {
    test::TempDir dir;
    const auto file = dir / "qvmount.ini";
    auto log = Logged([&] { InitIniLoad(file); });
    EXPECT_TRUE(Has(log, "New config file created successfully.")) << log;
    EXPECT_TRUE(Has(log, "Data cleared successfully.")) << log;
    EXPECT_EQ(Read(file), "");
    EXPECT_EQ(Mode(file), 0600u);

    log = Logged([&] { InitIniLoad(dir / "missing" / "qvmount.ini"); });
    EXPECT_TRUE(Has(log, "[E] Failed to create config file: ")) << log;
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MountIni, UpdateChangesInPlaceOrAddsAtTheEnd) {
    test::TempDir dir;
    const auto file = dir / "qvmount.ini";
    Write(file, "; hand-written\n[a]\nvendor = old\nextra = kept\ntype=x\n\n[b]\ntype = webdav\n");
    auto log = Logged([&] { UpdateIniSection("a", "webdav", "u", "qvhub", "me", "pw", file); });
    EXPECT_TRUE(Has(log, "a entry updated successfully.")) << log;
    log = Logged([&] { UpdateIniSection("c", "webdav", "u3", "rclone", "", "", file); });
    EXPECT_TRUE(Has(log, "New entry added successfully.")) << log;

    auto sections = ParseIni(Read(file)).value();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "a");
    using Keys = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sections[0].keys, (Keys{{"vendor", "qvhub"},
                                      {"extra", "kept"},
                                      {"type", "webdav"},
                                      {"url", "u"},
                                      {"user", "me"},
                                      {"pass", "pw"}}));
    EXPECT_EQ(sections[1].name, "b");
    EXPECT_EQ(sections[2].name, "c");
    EXPECT_EQ(sections[2].keys.front(), (std::pair<std::string, std::string>{"type", "webdav"}));

    // Names are compared exactly; deleting a missing section changes nothing.
    Logged([&] { DelIniSection("B", file); });
    EXPECT_EQ(ParseIni(Read(file)).value().size(), 3u);
    Logged([&] { DelIniSection("b", file); });
    sections = ParseIni(Read(file)).value();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[1].name, "c");
}

TEST(MountIni, FailuresAreLoggedAndLeaveTheFileAlone) {
    test::TempDir dir;
    const auto file = dir / "qvmount.ini";
    auto log = Logged([&] { UpdateIniSection("a", "webdav", "u", "v", "x", "y", file); });
    EXPECT_TRUE(Has(log, "[E] Failed to read config file: ")) << log;
    EXPECT_FALSE(fs::exists(file));

    Write(file, "[a]\ntype = webdav\n");
    for (const char* name : {"a\r\n[b]", "a\n", "", " padded"}) {
        log = Logged([&] { UpdateIniSection(name, "webdav", "u", "v", "x", "y", file); });
        EXPECT_TRUE(Has(log, "[E] Failed to create new section: ")) << log;
    }
    Write(file, "[a]\nno equals sign\n");
    log = Logged([&] { DelIniSection("a", file); });
    EXPECT_TRUE(Has(log, "[E] Failed to read config file: line 2")) << log;
    EXPECT_EQ(Read(file), "[a]\nno equals sign\n");
}

TEST(MountIni, EveryValueReadsBackUnchanged) {
    const std::string values[] = {
        "plain",
        "",
        "has # hash",
        "semi;colon",
        " leading and trailing ",
        "say \"hi\"",
        "both \" and `",
        "line\nbreak",
        "crlf\r\nbreak",
        "x\r\n[evil]\r\npass = stolen",
        "\"starts with a quote",
        "ends with a quote \" and `",
        "= equals =",
    };
    for (const auto& v : values) {
        std::vector<IniSection> in = {{"drive", {{"url", v}, {"pass", "p"}}},
                                      {"next", {{"k", "v"}}}};
        auto text = FormatIni(in);
        ASSERT_TRUE(text.has_value()) << v;
        auto back = ParseIni(*text);
        ASSERT_TRUE(back.has_value()) << *text;
        ASSERT_EQ(back->size(), 2u) << *text;
        EXPECT_EQ((*back)[0].keys, in[0].keys) << *text;
        EXPECT_EQ((*back)[1].name, "next");
    }
    EXPECT_FALSE(FormatIni({{"d", {{"url", "ends with newline and quote\n\""}}}}).has_value());
}

TEST(MountIni, HostileTextIsRefused) {
    for (const char* text :
         {"[unclosed\n", "[]\n", "[ ]\n", "[a]\nk = v\n[ \t ]\nk = v\n", "[a]\n= value\n", "[a]\nkey\n", "[a]\npass = \"\"\"never closed\n",
          "[a]\npass = \"\"\"x\"\"\" tail\n"})
        EXPECT_FALSE(ParseIni(text).has_value()) << text;
    auto ok = ParseIni("top = 1\n[a]\r\nk = v ; comment\r\n  # note\r\n").value();
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].name, "");
    EXPECT_EQ(ok[1].keys.at(0).second, "v");
    EXPECT_EQ(ParseIni("[ a]b ]\n").value().at(0).name, "a]b");
}

TEST(MountIni, ConcurrentChangesKeepEverySection) {
    test::TempDir dir;
    const auto file = dir / "qvmount.ini";
    Logged([&] {
        InitIniLoad(file);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                UpdateIniSection("d" + std::to_string(i), "webdav", "u", "qvhub", "x", "y", file);
            });
    });
    EXPECT_EQ(ParseIni(Read(file)).value().size(), 16u);
}

}  // namespace
}  // namespace qvhub::sync
