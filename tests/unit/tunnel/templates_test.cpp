#include "tunnel/templates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qvhub::tunnel {
namespace {

class FakeStore final : public TemplateStore {
  public:
    Status Save(const core::Map<core::TemplateConfig>& table,
                const std::function<void(core::TunnelServer&)>& change) override {
        ++saves;
        if (fail) return Fail("更新失败: disk full");
        core::TunnelServer s;
        change(s);
        saved = table;
        return {};
    }
    std::atomic<int> saves{0};
    bool fail = false;
    core::Map<core::TemplateConfig> saved;
};

class FakeSink final : public TemplateSink {
  public:
    void SendPolicy(const Policy& p) override { policies.push_back(p); }
    void ApplyLimits(const core::TemplateConfig& t, bool expiredNow) override {
        limits.push_back(t);
        flags.push_back(expiredNow);
    }
    void Close() override { closed = true; }
    std::vector<Policy> policies;
    std::vector<core::TemplateConfig> limits;
    std::vector<bool> flags;
    bool closed = false;
};

TemplateValues ValuesOf(const core::TemplateConfig& t) {
    return {t.Token,       t.Remark,     t.PortScope,       t.UploadSpeed, t.DownloadSpeed,
            t.MappingNum, t.TotalConnectNum, t.ValidTime, t.TotalSize};
}

struct TemplatesTest : ::testing::Test {
    TemplatesTest() { templates.Load({}); }
    FakeStore store;
    platform::FakeClock clock;
    Templates templates{store, clock};
};

TEST_F(TemplatesTest, FirstStartHasExactlyTheDefaultTemplateUnsaved) {
    const auto list = templates.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], DefaultTemplate());
    EXPECT_EQ(list[0].Token, "qorvemb");
    EXPECT_EQ(store.saves, 0);
    core::Map<core::TemplateConfig> stored;
    auto t = DefaultTemplate();
    t.ConnectNum = 3;
    t.TotalConnectNum = 3;
    stored["qorvemb"] = t;
    templates.Load(stored);
    EXPECT_EQ(templates.List()[0].ConnectNum, 0);  // counts start from 0 after a restart
}

TEST_F(TemplatesTest, AdmissionCountsAndPushes) {
    auto v = ValuesOf(DefaultTemplate());
    v.totalConnectNum = 2;
    ASSERT_EQ(templates.Update(v), (OpAnswer{0, "success"}));
    auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>(),
         c = std::make_shared<FakeSink>();
    EXPECT_EQ(templates.Admit("qorvemb", "1.1.1.1:1", a), Admission::Admitted);
    EXPECT_EQ(templates.Admit("qorvemb", "1.1.1.1:2", b), Admission::Admitted);
    EXPECT_EQ(templates.Admit("qorvemb", "1.1.1.1:3", c), Admission::Limit);
    EXPECT_EQ(templates.Admit("nope", "1.1.1.1:3", c), Admission::NoTemplate);
    EXPECT_EQ(templates.Admit("", "1.1.1.1:3", c), Admission::NoTemplate);
    ASSERT_EQ(a->policies.size(), 2u);  // its own acceptance, then b's arrival
    EXPECT_EQ(a->policies.back().connectNum, 2);
    EXPECT_TRUE(c->policies.empty());
    EXPECT_TRUE(templates.RemoveConnect("qorvemb", "1.1.1.1:1", a.get()));
    EXPECT_FALSE(templates.RemoveConnect("qorvemb", "1.1.1.1:1", a.get()));
    EXPECT_EQ(b->policies.back().connectNum, 1);
    EXPECT_EQ(templates.Find("qorvemb")->ConnectNum, 1);
    ASSERT_EQ(templates.Stop("qorvemb"), (OpAnswer{0, "success"}));
    EXPECT_EQ(templates.Admit("qorvemb", "1.1.1.1:4", c), Admission::Stopped);
}

TEST_F(TemplatesTest, TwoTemplatesCountApart) {
    auto v = ValuesOf(DefaultTemplate());
    v.token = "second";
    ASSERT_EQ(templates.Add(v).code, 0);
    auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>();
    templates.Admit("qorvemb", "a:1", a);
    templates.Admit("second", "b:1", b);
    templates.RemoveConnect("qorvemb", "a:1", a.get());
    EXPECT_EQ(templates.Find("second")->ConnectNum, 1);
    EXPECT_EQ(templates.Find("qorvemb")->ConnectNum, 0);
    EXPECT_EQ(b->policies.size(), 1u);
}

TEST_F(TemplatesTest, QuotaAnswers) {
    auto v = ValuesOf(DefaultTemplate());
    v.totalSize = 100;
    templates.Update(v);
    EXPECT_EQ(templates.Count("qorvemb", 99), (UsageAnswer{0, 0}));
    EXPECT_EQ(templates.Count("qorvemb", 1), (UsageAnswer{1, 0}));  // equality counts
    EXPECT_EQ(templates.Count("gone", 1), (UsageAnswer{-1, -1}));
    v.totalSize = 0;
    v.validTime = 0;  // long past
    templates.Update(v);
    EXPECT_EQ(templates.Count("qorvemb", 1000), (UsageAnswer{0, 1}));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         clock.Now().time_since_epoch()).count();
    v.validTime = now;  // the current second is not yet past
    templates.Update(v);
    EXPECT_EQ(templates.Count("qorvemb", 0), (UsageAnswer{0, 0}));
    EXPECT_EQ(templates.Find("qorvemb")->UsedSize, 1100u);
}

TEST_F(TemplatesTest, ReportsSaveOffTheCallerAndPush) {
    auto a = std::make_shared<FakeSink>();
    templates.Admit("qorvemb", "a:1", a);
    templates.Count("qorvemb", 500);
    templates.Report("qorvemb");
    templates.Flush();
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(store.saved["qorvemb"].UsedSize, 500u);
    EXPECT_EQ(a->policies.back().usedSize, 500u);
}

TEST_F(TemplatesTest, UpdateChangeTable) {
    auto a = std::make_shared<FakeSink>();
    templates.Admit("qorvemb", "a:1", a);
    const auto base = ValuesOf(DefaultTemplate());
    const std::size_t firstPolicies = a->policies.size();

    EXPECT_EQ(templates.Update(base), (OpAnswer{0, "success"}));  // same values
    EXPECT_EQ(store.saves, 0);
    EXPECT_EQ(a->policies.size(), firstPolicies);

    auto v = base;
    v.remark = "changed";
    templates.Update(v);  // remark only: saved, nothing sent
    EXPECT_EQ(store.saves, 1);
    EXPECT_EQ(a->policies.size(), firstPolicies);

    v.portScope = "20000-20010";
    templates.Update(v);  // port scope: saved and pushed, flag cleared
    EXPECT_EQ(store.saves, 2);
    ASSERT_EQ(a->policies.size(), firstPolicies + 1);
    ASSERT_EQ(a->limits.size(), 1u);
    EXPECT_EQ(a->limits[0].PortScope, "20000-20010");
    EXPECT_FALSE(a->flags[0]);

    v.validTime = 1000;  // moved into the past: the clients' flag is set
    templates.Update(v);
    EXPECT_TRUE(a->flags.back());

    templates.Stop("qorvemb");
    const int saves = store.saves;
    templates.Update(v);  // a stopped template is put back in effect
    EXPECT_EQ(store.saves, saves + 1);
    EXPECT_TRUE(templates.Find("qorvemb")->Switch);
}

TEST_F(TemplatesTest, AFailedSaveRestoresTheRecord) {
    const auto before = templates.List();
    store.fail = true;
    auto v = ValuesOf(DefaultTemplate());
    v.uploadSpeed = 1;
    v.remark = "x";
    EXPECT_EQ(templates.Update(v), (OpAnswer{1, "更新失败: disk full"}));
    EXPECT_EQ(templates.List(), before);
    v.token = "new";
    EXPECT_EQ(templates.Add(v).code, 1);
    EXPECT_FALSE(templates.Find("new"));
    EXPECT_EQ(templates.Stop("qorvemb").code, 1);
    EXPECT_TRUE(templates.Find("qorvemb")->Switch);
    EXPECT_EQ(templates.Delete("qorvemb").code, 1);
    EXPECT_EQ(templates.List(), before);
}

TEST_F(TemplatesTest, TokenRefusalsAndDelete) {
    auto v = ValuesOf(DefaultTemplate());
    EXPECT_EQ(templates.Add(v), (OpAnswer{1, "token exist"}));
    v.token = "missing";
    EXPECT_EQ(templates.Update(v), (OpAnswer{1, "token unexist"}));
    EXPECT_EQ(templates.Stop("missing"), (OpAnswer{1, "token unexist"}));
    EXPECT_EQ(templates.Delete("missing"), (OpAnswer{1, "token unexist"}));

    auto a = std::make_shared<FakeSink>();
    templates.Admit("qorvemb", "a:1", a);
    EXPECT_EQ(templates.Delete("qorvemb"), (OpAnswer{0, "success"}));
    EXPECT_TRUE(a->closed);
    EXPECT_FALSE(templates.Find("qorvemb"));
    // Added again: counting starts from nothing, the deleted set is gone.
    ASSERT_EQ(templates.Add(ValuesOf(DefaultTemplate())).code, 0);
    auto b = std::make_shared<FakeSink>();
    templates.Admit("qorvemb", "b:1", b);
    EXPECT_EQ(templates.Find("qorvemb")->ConnectNum, 1);
}

}  // namespace
}  // namespace qvhub::tunnel
