#include "core/service_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/settings_defaults.h"
#include "core/timings.h"
#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace qvhub::core {
namespace {

using Json = nlohmann::ordered_json;

std::string Read(const std::filesystem::path& p) {
    return platform::ReadFileLimited(p, 1 << 20).value();
}

void Write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
}

TEST(ServiceConfig, FirstLoadCreatesPrivateFileWithEveryKey) {
    test::TempDir dir;
    const auto file = dir / "conf/service.json";
    auto c = LoadServiceConfig(file);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->sessionSecret.size(), 64u);
    EXPECT_EQ(c->defaultAdminPassword, kBuiltinAdminPassword);
    EXPECT_TRUE(c->corsOrigins.empty());

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto j = Json::parse(Read(file));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionSecret", "corsOrigins",
                                              "defaultAdminPassword", "endpoints",
                                              "defaultProxyPassword"}));
    EXPECT_EQ(c->Extra("defaultProxyPassword"), kDefaultProxyPassword);

    // The secret is kept across loads and differs between installations.
    EXPECT_EQ(LoadServiceConfig(file)->sessionSecret, c->sessionSecret);
    test::TempDir other;
    EXPECT_NE(LoadServiceConfig(other / "service.json")->sessionSecret, c->sessionSecret);
}

TEST(ServiceConfig, KeepsGivenValuesAndFillsMissingOnes) {
    test::TempDir dir;
    const auto file = dir / "service.json";
    Write(file, R"({"corsOrigins":["http://a.example"],
                    "endpoints":{"custom":"x:1","list":["u1","u2"]}})");
    auto c = LoadServiceConfig(file);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->corsOrigins, std::vector<std::string>{"http://a.example"});
    EXPECT_EQ(c->Endpoint("custom"), "x:1");
    EXPECT_EQ(c->EndpointList("list"), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(c->EndpointList("custom"), std::vector<std::string>{"x:1"});
    EXPECT_EQ(c->Endpoint("missing"), "");
    auto j = Json::parse(Read(file));
    EXPECT_EQ(j["sessionSecret"], c->sessionSecret);
    EXPECT_EQ(j["endpoints"]["custom"], "x:1");
}

TEST(ServiceConfig, ProxyPasswordFillsBothProxiesFirstRecords) {
    test::TempDir dir;
    const auto file = dir / "service.json";
    Write(file, R"({"defaultProxyPassword":"Deploy-7"})");
    auto c = LoadServiceConfig(file);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    SetServiceConfig(*c);
    const auto d = MakeBuiltinDefaults(FreshDefaultInputs(1700000000, "127.0.0.1", "", "/tmp"));
    EXPECT_EQ(d.ProxyData.Password, "Deploy-7");
    EXPECT_EQ(d.Socks5Data.Password, "Deploy-7");
    SetServiceConfig(ServiceConfig{});
    EXPECT_EQ(DefaultProxyPassword(), kDefaultProxyPassword);
}

TEST(ServiceConfig, MalformedFilesAreRefusedAndLeftAlone) {
    const std::vector<std::string> bad = {
        "{not json",
        "[]",
        R"({"corsOrigins":"http://a"})",
        R"({"corsOrigins":[1]})",
        R"({"defaultAdminPassword":"short"})",
        R"({"defaultAdminPassword":"has space!"})",
        R"({"sessionSecret":"tooshort"})",
        R"({"sessionSecret":42})",
        R"({"endpoints":[]})",
        R"({"defaultProxyPassword":804719})",
    };
    for (const auto& text : bad) {
        test::TempDir dir;
        const auto file = dir / "service.json";
        Write(file, text);
        auto c = LoadServiceConfig(file);
        EXPECT_FALSE(c.has_value()) << text;
        if (!c) {
            EXPECT_NE(c.error().message.find("service.json"), std::string::npos);
        }
        EXPECT_EQ(Read(file), text);
    }
}

TEST(ServiceConfig, ProcessWideCopy) {
    ServiceConfig c;
    c.sessionSecret = std::string(40, 'k');
    SetServiceConfig(c);
    auto held = GetServiceConfig();
    EXPECT_EQ(held->sessionSecret, c.sessionSecret);
    c.sessionSecret = std::string(40, 'z');
    SetServiceConfig(c);
    EXPECT_EQ(held->sessionSecret, std::string(40, 'k'));  // snapshots stay valid
    EXPECT_EQ(GetServiceConfig()->sessionSecret, std::string(40, 'z'));
}

}  // namespace
}  // namespace qvhub::core

namespace qvhub::core {
namespace {

TEST(ServiceConfigExtra, OtherKeysAreKeptAndTimingOverridesApply) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "svc_extra";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "service.json";
    {
        std::ofstream(file) << R"({"relayTimings": {"heartbeat": 250, "bogus": 1, "wait": -5}})";
    }
    auto config = LoadServiceConfig(file);
    ASSERT_TRUE(config) << config.error().message;
    auto again = LoadServiceConfig(file);  // the rewrite keeps the module's object
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Extra("relayTimings")["heartbeat"], 250);

    std::chrono::milliseconds heartbeat{30000}, wait{10000};
    const TimingField fields[] = {{"heartbeat", &heartbeat}, {"wait", &wait}};
    const auto skipped = ApplyTimingOverrides(*again, "relayTimings", fields);
    EXPECT_EQ(heartbeat, std::chrono::milliseconds(250));
    EXPECT_EQ(wait, std::chrono::milliseconds(10000));
    EXPECT_EQ(skipped.size(), 2u);
    EXPECT_TRUE(ApplyTimingOverrides(*again, "missing", fields).empty());
}

}  // namespace
}  // namespace qvhub::core
