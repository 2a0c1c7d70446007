#include "core/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "core/settings_defaults.h"
#include "core/settings_json.h"
#include "platform/atomic_file.h"
#include "support/settings_print.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

std::string Read(const std::filesystem::path& p) {
    return platform::ReadFileLimited(p, std::size_t{128} << 20).value();
}

void Write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

DefaultInputs FixedInputs() {
    DefaultInputs in;
    in.nowUnix = 1700000000;
    in.externalIP = "127.0.0.1";
    in.dataServerAddr = "127.0.0.2";
    in.tmpStorage = "/opt/qvhub/tmpStorage";
    in.adminPasswordDigest = Md5Hex("qvhub@8866");
    in.adminSyncToken = "AbCdEfGh12345678";
    in.mappingServerToken = "Tk8Chars";
    return in;
}

class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override { SetConfigFilePath(dir / "qvhub.cfg"); }
    std::filesystem::path file() const { return dir / "qvhub.cfg"; }
    test::TempDir dir;
};

TEST_F(ConfigFileTest, DefaultRecordMatchesGoldenFileAndReadsBack) {
    const TotalAllData defaults = MakeBuiltinDefaults(FixedInputs());
    ASSERT_EQ(SaveConfig(defaults), SaveOutcome::Written);
    const std::string golden =
        Read(std::filesystem::path(QVHUB_CORE_TEST_DATA) / "default_qvhub.cfg");
    EXPECT_EQ(Read(file()), golden);

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TotalAllData back;
    ReadConfig(back);
    EXPECT_FALSE(ConfigFileMissing());
    EXPECT_EQ(back, defaults);
    EXPECT_TRUE(back.MappingData.IsNull());
    EXPECT_FALSE(back.TunnelServer.TemplateConfig.IsNull());
    EXPECT_TRUE(back.LocalTunnelServer.TemplateConfig.IsNull());
    EXPECT_EQ(EncodeConfig(back), golden);
}

TEST_F(ConfigFileTest, EmptiedListIsWrittenAsEmptyArrayNeverFilledAsNull) {
    TotalAllData s;
    s.MappingData.push_back(MappingData{});
    s.MappingData.erase(s.MappingData.begin());
    const auto j = Json::parse(EncodeConfig(s));
    EXPECT_EQ(j["map"].dump(), "[]");
    EXPECT_TRUE(j["wcConfig"].is_null());
    EXPECT_EQ(j["fileSyncConfig"]["SyncMutex"].dump(), "{}");
    EXPECT_TRUE(j["localTunnelServer"]["TemplateConfig"].is_null());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys.size(), 24u);
    EXPECT_EQ(keys.back(), "moduleUnload");
}

TEST_F(ConfigFileTest, ReadingAppliesTheKeyRulesAndReportsWrongTypes) {
    Write(file(), R"({
      "ADMIN": {"WebPort": 9000, "webSwitch": "yes", "httpsWebPort": 9443, "noSuchKey": 1,
                "maxSearchNum": 1.5, "username": "root"},
      "log": {"output": "elsewhere.txt", "level": "debug"},
      "user": [{"username": "root", "isAdmin": false, "webdav": null, "localDir": [],
                "failedNum": -3}, {"username": "bob", "isAdmin": true}],
      "p2pServer": {"serverListenPort": 70000, "status": "s"},
      "tunnelServer": {"templateConfig": {"t1": {"Token": "t1", "MappingNum": 3}}},
      "map": null,
      "unknownSection": {"x": 1}
    })");
    TotalAllData d = MakeBuiltinDefaults(FixedInputs());
    ReadConfig(d);

    EXPECT_EQ(d.BasicData.WebPort, 9000);       // case-insensitive key
    EXPECT_TRUE(d.BasicData.WebSwitch);         // wrong type: kept
    EXPECT_EQ(d.BasicData.HttpsWebPort, 9443);  // the other keys still apply
    EXPECT_EQ(d.BasicData.MaxSearchNum, 100);   // a fraction is no int32
    EXPECT_EQ(d.BasicData.Username, "root");
    EXPECT_EQ(d.LogData.Output, "qvhub-service.txt");  // only "ouput" sets it
    EXPECT_EQ(d.LogData.Level, "debug");
    EXPECT_EQ(d.P2PServer.ServerListenPort, 6999);  // out of range for uint16: kept
    EXPECT_EQ(d.P2PServer.Status, "s");
    ASSERT_EQ(d.TunnelServer.TemplateConfig.count("t1"), 1u);
    EXPECT_EQ(d.TunnelServer.TemplateConfig["t1"].MappingNum, 3);
    EXPECT_TRUE(d.MappingData.empty());

    // Every user starts empty: none is read over the built-in administrator, whose
    // password and super-administrator mark it would take over.
    ASSERT_EQ(d.UserInfo.size(), 2u);
    EXPECT_EQ(d.UserInfo[0].Username, "root");
    EXPECT_EQ(d.UserInfo[0].Password, "");
    EXPECT_FALSE(d.UserInfo[0].IsSuperAdmin);
    EXPECT_FALSE(d.UserInfo[0].IsAdmin);
    EXPECT_EQ(d.UserInfo[0].FailedNum, -3);
    EXPECT_TRUE(d.UserInfo[0].Webdav.IsNull());
    EXPECT_FALSE(d.UserInfo[0].LocalDir.IsNull());
    EXPECT_TRUE(d.UserInfo[1].IsAdmin);
    EXPECT_EQ(d.UserInfo[1].Password, "");

    // Keys are written back in their own spelling.
    const auto j = Json::parse(EncodeConfig(d));
    EXPECT_TRUE(j["user"][1].contains("IsAdmin"));
    EXPECT_FALSE(j["user"][1].contains("isAdmin"));
    EXPECT_TRUE(j["tunnelServer"].contains("TemplateConfig"));
    EXPECT_EQ(j["user"][0]["localDir"].dump(), "[]");
}

TEST(SettingsJson, WrongTypesAreReportedWithTheirPlace) {
    TotalAllData d;
    DecodeReport report;
    ASSERT_TRUE(DecodeText(R"({"admin": {"webSwitch": "yes", "webPort": 8000},
                              "p2pServer": {"serverListenPort": -1},
                              "user": {"username": "x"}})",
                           d, report, nullptr));
    ASSERT_EQ(report.problems().size(), 3u);
    EXPECT_NE(report.problems()[0].find("admin.webSwitch"), std::string::npos);
    EXPECT_NE(report.problems()[1].find("p2pServer.serverListenPort of type uint16"),
              std::string::npos);
    EXPECT_EQ(d.BasicData.WebPort, 8000);
}

// A number no double holds (the parser throws another kind of error for it) is left unset
// and reported, never an exception out of the reader.
TEST(SettingsJson, NumbersBeyondADoubleAreLeftUnsetAndReported) {
    for (const char* text : {R"({"admin": {"webPort": 4e769}})", "[1e400]", "-1e99999"}) {
        TotalAllData d;
        d.BasicData.WebPort = 8000;
        DecodeReport report;
        std::string syntax;
        EXPECT_NO_THROW(DecodeText(text, d, report, &syntax)) << text;
        EXPECT_EQ(d.BasicData.WebPort, 8000) << text;
        const auto& p = report.problems();
        EXPECT_TRUE(std::any_of(p.begin(), p.end(), [](const std::string& line) {
            return line.find("too large for any type left unset") != std::string::npos;
        })) << text;
    }
}

TEST_F(ConfigFileTest, TextThatIsNotJsonChangesNothing) {
    const TotalAllData before = MakeBuiltinDefaults(FixedInputs());
    for (const std::string& text :
         {std::string("{\"admin\": {\"webPort\": 1}"), std::string("not json"),
          std::string("[1, 2]"), std::string("")}) {
        Write(file(), text);
        TotalAllData d = before;
        ReadConfig(d);
        EXPECT_EQ(d, before) << text;
    }
}

TEST_F(ConfigFileTest, MissingFileIsNotedAndKeepsDefaults) {
    TotalAllData d = MakeBuiltinDefaults(FixedInputs());
    const TotalAllData before = d;
    ReadConfig(d);
    EXPECT_TRUE(ConfigFileMissing());
    EXPECT_EQ(d, before);
}

TEST_F(ConfigFileTest, LargeValidFileIsReadWholeAndOversizedFileIsRefusedUntouched) {
    TotalAllData s;
    s.BasicData.LoginPage = std::string(2'000'000, 'x');
    s.BasicData.WebPort = 1234;
    Write(file(), EncodeConfig(s));
    TotalAllData d;
    ReadConfig(d);
    EXPECT_EQ(d.BasicData.WebPort, 1234);
    EXPECT_EQ(d.BasicData.LoginPage.size(), 2'000'000u);

    ASSERT_EQ(::truncate(file().c_str(), static_cast<off_t>(kConfigFileMaxBytes) + 1), 0);
    TotalAllData e;
    ReadConfig(e);
    EXPECT_EQ(e, TotalAllData{});
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), kConfigFileMaxBytes + 1);
}

TEST_F(ConfigFileTest, LockedFileIsWrittenOnceByTheForcedSaveThenLeftAlone) {
    TotalAllData s;
    ASSERT_EQ(SaveConfig(s), SaveOutcome::Written);

    s.BasicData.LockConfigFile = true;
    s.BasicData.WebPort = 1;
    ForceSaveConfig();
    ASSERT_EQ(SaveConfig(s), SaveOutcome::Written);  // records the lock switched on
    const std::string locked = Read(file());
    EXPECT_NE(locked.find("\"lockConfigFile\": true"), std::string::npos);

    s.BasicData.WebPort = 2;
    EXPECT_EQ(SaveConfig(s), SaveOutcome::Locked);
    EXPECT_EQ(Read(file()), locked);

    s.BasicData.LockConfigFile = false;
    EXPECT_EQ(SaveConfig(s), SaveOutcome::Written);
    EXPECT_NE(Read(file()).find("\"webPort\": 2"), std::string::npos);
}

TEST_F(ConfigFileTest, ForcedSaveIsUsedUpByAnUnlockedSave) {
    TotalAllData s;
    ForceSaveConfig();
    ASSERT_EQ(SaveConfig(s), SaveOutcome::Written);
    s.BasicData.LockConfigFile = true;
    EXPECT_EQ(SaveConfig(s), SaveOutcome::Locked);
}

TEST_F(ConfigFileTest, SaveFailureIsReportedAndSuccessLeavesNoTemporaryFile) {
    SetConfigFilePath(dir / "missing-folder" / "qvhub.cfg");
    EXPECT_EQ(SaveConfig(TotalAllData{}), SaveOutcome::Failed);
    SetConfigFilePath(file());
    ASSERT_EQ(SaveConfig(TotalAllData{}), SaveOutcome::Written);
    ASSERT_EQ(SaveConfig(TotalAllData{}), SaveOutcome::Written);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"qvhub.cfg"});
}

TEST_F(ConfigFileTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
    TotalAllData s;
    s.BasicData.LoginPage =
        "a\xff"
        "b";
    ASSERT_EQ(SaveConfig(s), SaveOutcome::Written);
    TotalAllData d;
    ReadConfig(d);
    EXPECT_EQ(d.BasicData.LoginPage,
              "a\xef\xbf\xbd"
              "b");
}

TEST_F(ConfigFileTest, CheckConfigWantsParsableRecordWithModuleSwitches) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {EncodeConfig(TotalAllData{}), true},
        {R"({"admin": {"webPort": 1}})", false},                        // no "moduleUnload"
        {R"({"admin": {"webPort": "x"}, "moduleUnload": {}})", false},  // wrong type
        {R"({"moduleUnload": {)", false},                               // not JSON
    };
    for (const auto& c : cases) {
        Write(dir / "candidate.cfg", c.text);
        EXPECT_EQ(CheckConfig(dir / "candidate.cfg"), c.ok) << c.text;
    }
    EXPECT_FALSE(CheckConfig(dir / "absent.cfg"));

    // An uploaded candidate nested very deeply is refused, not a crash; brackets inside
    // texts do not count.
    const std::string deep = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') +
                             ", \"moduleUnload\": {}}";
    Write(dir / "candidate.cfg", deep);
    EXPECT_FALSE(CheckConfig(dir / "candidate.cfg"));
    TotalAllData s;
    s.BasicData.LoginPage = std::string(100, '[') + "\"\\\"";
    Write(dir / "candidate.cfg", EncodeConfig(s));
    EXPECT_TRUE(CheckConfig(dir / "candidate.cfg"));
}

TEST(GetLoadWebConf, AddressFollowsTheWebSwitches) {
    struct Case {
        const char* text;  // nullptr: no file
        const char* want;
    };
    const Case cases[] = {
        {R"({"admin": {"webPort": 8866, "webSwitch": true, "httpsWebPort": 8886,
             "httpsWebSwitch": true}})",
         "http://127.0.0.1:8866"},
        {R"({"admin": {"webPort": 8866, "webSwitch": false, "httpsWebPort": 9443,
             "httpsWebSwitch": true}})",
         "https://127.0.0.1:9443"},
        {R"({"admin": {"WEBPORT": 81, "WebSwitch": true}, "user": [1]})", "http://127.0.0.1:81"},
        {R"({"admin": {"webPort": 8866, "webSwitch": false}})", ""},
        {R"({"admin": {"webPort": "8866", "webSwitch": true}})", ""},  // wrong type
        {"{broken", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        test::TempDir home;
        std::filesystem::create_directories(home / "conf");
        if (c.text) Write(home / "conf/qvhub.cfg", c.text);
        EXPECT_EQ(GetLoadWebConf(home.path()), c.want) << (c.text ? c.text : "(no file)");
    }
}

}  // namespace
}  // namespace qvhub::core
