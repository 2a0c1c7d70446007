#include "files/share_visitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/settings_store.h"
#include "support/temp_dir.h"
#include "web/engine.h"

namespace qvhub::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'700'000'000;

class NoBody : public web::BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

// One owner granted the tree's "home" folder, and links shared from it.
class Visitors : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"home/share/sub", "home/secret", "home/sharex", "outside"})
            fs::create_directories(tmp_ / d);
        std::ofstream(tmp_ / "home" / "secret" / "s.txt") << "s";
        fs::create_directory_symlink("../secret", tmp_ / "home" / "share" / "out");
        fs::create_directory_symlink("sub", tmp_ / "home" / "share" / "in");
        fs::create_directory_symlink("../../outside", tmp_ / "home" / "share" / "far");
        core::Settings().Mutate([&](core::TotalAllData& d) {
            core::UserInfo u;
            u.Username = "anna";
            core::DirentPermisson grant;
            grant.Dir = R() + "/home";
            u.LocalDir.push_back(grant);
            d.UserInfo.push_back(u);
            return 0;
        });
        store_.Load({tmp_ / "shareLink.data", "shareLink", false});
        open_ = store_.AddShareLink("anna", R() + "/home/share", "", 0, 1, 0, true, false, 0).id;
        edit_ =
            store_.AddShareLink("anna", R() + "/home/share/sub", "", 0, 0, 1, true, false, 0).id;
    }
    void TearDown() override {
        core::Settings().Mutate([](core::TotalAllData& d) {
            d = core::TotalAllData{};
            return 0;
        });
    }
    std::string R() const { return tmp_.path().string(); }
    std::unique_ptr<web::Context> Request() {
        auto c = std::make_unique<web::Context>(engine_, std::make_shared<NoBody>(), tmp_.path());
        c->request.remoteAddr = "192.0.2.9";
        return c;
    }

    test::TempDir tmp_;
    platform::FakeClock clock_{platform::Clock::WallTime(std::chrono::seconds(kStart))};
    ShareLinkStore store_{clock_};
    PasswordThrottle throttle_{clock_};
    ShareAccess access_{store_, clock_, throttle_};
    web::Engine engine_;
    std::string open_, edit_;
};

TEST_F(Visitors, ShareIdsAreCheckedForFormAndExistence) {
    struct Case {
        std::string id;
        bool found;
        const char* message;
    } cases[] = {
        {std::string(14, 'a'), false, "id error"},
        {std::string(16, 'a'), false, "id error"},
        {"", false, "id error"},
        {std::string(15, 'a'), false, "id unexist"},
        {open_, true, nullptr},
    };
    for (const auto& c : cases) {
        auto r = access_.CheckShareID(c.id);
        EXPECT_EQ(r.found, c.found) << c.id;
        if (!c.found) {
            EXPECT_EQ(r.pathOrMessage, c.message);
            EXPECT_EQ(r.owner, "");
            EXPECT_EQ(r.expiry, 0);
        }
    }
    auto r = access_.CheckShareID(open_);
    EXPECT_EQ(r.pathOrMessage, R() + "/home/share");
    EXPECT_EQ(r.owner, "anna");
    EXPECT_EQ(r.expiry, kStart + 86400);
    EXPECT_EQ(access_.CheckShareID(edit_).expiry, 0);
}

TEST_F(Visitors, ALinkIsOpenAtItsDeadlineAndClosedOneSecondLater) {
    clock_.Advance(86400s);
    auto c = Request();
    EXPECT_TRUE(access_.CheckShareVisitor(*c, open_, "", false));
    clock_.Advance(1s);
    auto denied = access_.CheckShareVisitor(*c, open_, "", false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, VisitorRefusal::Expired);
    EXPECT_EQ(denied.error().message, "分享链接已经到期，请联系管理员");
    // A link without expiry stays open.
    clock_.Advance(std::chrono::hours(24 * 365));
    EXPECT_TRUE(access_.CheckShareVisitor(*c, edit_, "", false));
}

TEST_F(Visitors, StoppedPasswordAndReadOnlyLinksAreRefused) {
    auto c = Request();
    const auto locked =
        store_.AddShareLink("anna", R() + "/home", "pw", 0, 0, 1, true, false, 0).id;
    auto denied = access_.CheckShareVisitor(*c, locked, "", false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, VisitorRefusal::PasswordNeeded);
    EXPECT_EQ(denied.error().shareId, locked);

    denied = access_.CheckShareVisitor(*c, open_, "", true);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "权限不足，权限为只读");
    EXPECT_TRUE(access_.CheckShareVisitor(*c, edit_, "", true));

    store_.StopShareLink(open_, "anna", 0);
    denied = access_.CheckShareVisitor(*c, open_, "", false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "分享链接已关闭，请联系管理员");
    denied = access_.CheckShareVisitor(*c, "nope", "", false);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "id error");
}

TEST_F(Visitors, NeverReachOutsideTheSharedRoot) {
    struct Case {
        const char* asked;    // "@" is the tree's folder
        const char* reached;  // nullptr: refused
    } cases[] = {
        {"", "@/home/share"},
        {"@/home/share", "@/home/share"},
        {"@/home/share/", "@/home/share"},
        {"@/home/share/sub/new.txt", "@/home/share/sub/new.txt"},
        {"@/home/share//sub/./x", "@/home/share/sub/x"},
        {"@/home/share/sub/..", "@/home/share"},
        {"@/home/share/in/f", "@/home/share/in/f"},          // a link that stays inside
        {"@/home/share/%2e%2e/x", "@/home/share/%2e%2e/x"},  // a name, not a step up
        {"@/home/share/..", nullptr},
        {"@/home/share/../secret/s.txt", nullptr},
        {"@/home/share/sub/../../secret", nullptr},
        {"@\\home\\share\\..\\secret", nullptr},
        {"@/home/share\\..\\secret", nullptr},
        {"@/home/sharex", nullptr},
        {"@/home", nullptr},
        {"home/share/sub", nullptr},
        // Decoded once where the request arrived: what is left of an escape is a name.
        {"@/home/share/%2e%2e%2fsecret", "@/home/share/%2e%2e%2fsecret"},
        {"@/home/share/%2E%2E%2Fsecret/s.txt", "@/home/share/%2E%2E%2Fsecret/s.txt"},
        {"@/home/share/sub%2f..%2f..%2fsecret", "@/home/share/sub%2f..%2f..%2fsecret"},
        {"@/home/share/..%5c..%2fsecret", "@/home/share/..%5c..%2fsecret"},
        {"@/home/share/out", nullptr},  // a link out to the owner's other folder
        {"@/home/share/out/s.txt", nullptr},
        {"@/home/share/far", nullptr},  // a link out of the owner's grants
        {"/etc/passwd", nullptr},
    };
    auto expand = [&](const char* text) {
        std::string s(text);
        if (s.starts_with('@')) s = R() + s.substr(1);
        return s;
    };
    auto c = Request();
    for (const auto& k : cases) {
        std::string reached;
        auto v = access_.CheckShareVisitor(*c, open_, expand(k.asked), false);
        if (v) {
            auto gated = VisitorPath(*v, kOpGet);
            if (gated) reached = gated->Path();
        }
        EXPECT_EQ(reached, k.reached ? expand(k.reached) : "") << k.asked;
    }
    // A write right does not widen the root.
    auto v = access_.CheckShareVisitor(*c, edit_, R() + "/home/share/out", true);
    EXPECT_FALSE(v);
}

TEST_F(Visitors, TheProofIsNoPassword) {
    const auto proof = ShareProof(open_, "pw");
    EXPECT_EQ(proof.size(), 64u);
    EXPECT_EQ(proof.find("pw"), std::string::npos);
    EXPECT_NE(proof, ShareProof(open_, "pw2"));
    EXPECT_NE(proof, ShareProof(edit_, "pw"));
}

TEST(Throttle, WrongPasswordsWaitLongerPerClientAndPerShare) {
    platform::FakeClock clock;
    ThrottleLimits limits;
    limits.clientFreeFailures = 2;
    limits.shareFreeFailures = 4;
    limits.clientMaxWait = 8s;
    limits.shareMaxWait = 3s;
    limits.forgetAfter = 60s;
    PasswordThrottle t(clock, limits);
    t.Failed("s", "a");
    t.Failed("s", "a");
    EXPECT_EQ(t.WaitSeconds("s", "a"), 0);
    std::int64_t waits[6];
    for (auto& w : waits) {
        t.Failed("s", "a");
        w = t.WaitSeconds("s", "a");
    }
    // The share's own wait (from its fifth failure) is shorter than the client's.
    EXPECT_EQ(waits[0], 1);
    EXPECT_EQ(waits[1], 2);
    EXPECT_EQ(waits[2], 4);
    EXPECT_EQ(waits[3], 8);
    EXPECT_EQ(waits[5], 8);  // capped
    // Another client of that share waits for the share's count.
    EXPECT_EQ(t.WaitSeconds("s", "b"), 3);
    EXPECT_EQ(t.WaitSeconds("other", "a"), 0);
    clock.Advance(3s);
    EXPECT_EQ(t.WaitSeconds("s", "b"), 0);
    EXPECT_EQ(t.WaitSeconds("s", "a"), 5);
    t.Succeeded("s", "a");
    EXPECT_EQ(t.WaitSeconds("s", "a"), 0);
    // A quiet spell forgets the counts.
    t.Failed("s", "c");
    t.Failed("s", "c");
    clock.Advance(61s);
    t.Failed("s", "c");
    EXPECT_EQ(t.WaitSeconds("s", "c"), 0);
}

TEST(Throttle, KeepsItsTablesBounded) {
    platform::FakeClock clock;
    ThrottleLimits limits;
    limits.maxEntries = 50;
    limits.clientFreeFailures = 0;
    limits.shareFreeFailures = 1000;
    PasswordThrottle t(clock, limits);
    for (int i = 0; i < 500; ++i) {
        t.Failed("s", "client" + std::to_string(i));
        clock.Advance(1ms);
    }
    EXPECT_EQ(t.WaitSeconds("s", "client499"), 1);
    EXPECT_EQ(t.WaitSeconds("s", "client0"), 0);  // the stalest went first
}

}  // namespace
}  // namespace qvhub::files
