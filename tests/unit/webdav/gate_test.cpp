#include "webdav/gate.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/crypto.h"
#include "support/empty_body.h"
#include "web/dav_accounts.h"
#include "web/engine.h"

namespace qvhub::webdav {
namespace {

using namespace std::chrono_literals;

core::DirentPermisson Grant(std::string dir, bool readOnly = false, bool noDelete = false) {
    const auto slash = dir.rfind('/');
    std::string name = "/" + dir.substr(slash + 1);
    return core::DirentPermisson{.Dir = std::move(dir), .FileName = std::move(name),
                                 .ReadOnly = readOnly, .NoDelete = noDelete, .Ssize = "NA"};
}

TEST(CheckRights, MultiRootTable) {
    // a: read-write, b: read-only, c: no delete, ab: a name that begins like a.
    const core::List<core::DirentPermisson> dirs{Grant("/srv/a"), Grant("/srv/b", true),
                                                 Grant("/srv/c", false, true), Grant("/srv/ab", true)};
    struct Case {
        const char* method;
        const char* path;
        Refusal want;
    };
    const Case cases[] = {
        {"PUT", "/a/x", Refusal::None},
        {"PUT", "/a/deep/er/x", Refusal::None},
        {"PUT", "/b/x", Refusal::ReadOnly},
        {"LOCK", "/b/x", Refusal::ReadOnly},
        {"PROPPATCH", "/b/x", Refusal::ReadOnly},
        {"PUT", "/x", Refusal::NoMatch},
        {"PUT", "/", Refusal::NoMatch},
        {"MKCOL", "/a", Refusal::NoMatch},  // the granted folder itself
        {"DELETE", "/a", Refusal::NoMatch},
        {"DELETE", "/c/x", Refusal::NoDelete},
        {"PUT", "/c/x", Refusal::None},
        {"DELETE", "/a/x", Refusal::None},
        // "/ab" is its own grant (read-only), never a child of "/a".
        {"PUT", "/ab/x", Refusal::ReadOnly},
        {"GET", "/", Refusal::None},
        {"PROPFIND", "/a", Refusal::None},
        {"GET", "/b/x", Refusal::None},
        {"GET", "/abc", Refusal::NoMatch},
        {"GET", "/d/x", Refusal::NoMatch},
        {"UNLOCK", "/b/x", Refusal::None},
        {"GETSPACE", "/zz", Refusal::NoMatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckRights(dirs, c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(CheckRights, PrefixOfAnotherGrantIsNotAMatch) {
    const core::List<core::DirentPermisson> dirs{Grant("/srv/a"), Grant("/srv/b")};
    EXPECT_EQ(CheckRights(dirs, "GET", "/ab/x"), Refusal::NoMatch);
    EXPECT_EQ(CheckRights(dirs, "PUT", "/ab/x"), Refusal::NoMatch);
    EXPECT_EQ(CheckRights(dirs, "GET", "/ab"), Refusal::NoMatch);
}

TEST(CheckRights, SingleRootAndEdgeGrants) {
    const core::List<core::DirentPermisson> rw{Grant("/srv/a")};
    const core::List<core::DirentPermisson> ro{Grant("/srv/a", true)};
    const core::List<core::DirentPermisson> nd{Grant("/srv/a", false, true)};
    // The whole machine among other grants makes one single root with more than one entry.
    const core::List<core::DirentPermisson> wide{Grant("/srv/a"), Grant("/")};
    const core::List<core::DirentPermisson> none{};
    EXPECT_EQ(CheckRights(rw, "PUT", "/anything"), Refusal::None);
    EXPECT_EQ(CheckRights(rw, "PUT", "/"), Refusal::None);
    EXPECT_EQ(CheckRights(ro, "MOVE", "/x"), Refusal::ReadOnly);
    EXPECT_EQ(CheckRights(ro, "GET", "/x"), Refusal::None);
    EXPECT_EQ(CheckRights(nd, "DELETE", "/x"), Refusal::NoDelete);
    EXPECT_EQ(CheckRights(nd, "COPY", "/x"), Refusal::None);
    EXPECT_EQ(CheckRights(wide, "GET", "/x"), Refusal::Permission);
    EXPECT_EQ(CheckRights(wide, "PUT", "/x"), Refusal::Permission);
    EXPECT_EQ(CheckRights(none, "GET", "/"), Refusal::NoMatch);
    EXPECT_EQ(CheckRights(none, "OPTIONS", "/"), Refusal::NoMatch);
}

TEST(CheckRights, RefusalTexts) {
    EXPECT_EQ(RefusalText(Refusal::Permission), "WebDAV permission(>1) denied!");
    EXPECT_EQ(RefusalText(Refusal::ReadOnly), "WebDAV is read only!");
    EXPECT_EQ(RefusalText(Refusal::NoDelete), "WebDAV delete permission denied!");
    EXPECT_EQ(RefusalText(Refusal::NoMatch), "WebDAV denied, not match!");
    EXPECT_EQ(RefusalText(Refusal::None), "");
}

TEST(CleanRequestPath, NeverClimbsAboveTheTop) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},           {"", "/"},         {"//a///b", "/a/b"}, {"/a/./b/", "/a/b/"},
        {"/a/../b/x", "/b/x"}, {"/../../etc", "/etc"}, {"/a/..", "/"},  {"/a/../", "/"},
        {"/a/b/../../..//c/", "/c/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

TEST(Passwords, WhatPasses) {
    const std::string digest = core::Md5Hex("s3cret");
    EXPECT_TRUE(DavPasswordMatches("alice", "s3cret", digest));
    EXPECT_TRUE(DavPasswordMatches("alice", digest, digest));  // the web sign-in's form
    EXPECT_TRUE(DavPasswordMatches("alice", WebdavInternalSecret("alice"), digest));
    EXPECT_FALSE(DavPasswordMatches("alice", "s3cre", digest));
    EXPECT_FALSE(DavPasswordMatches("alice", digest.substr(0, 31), digest));
    EXPECT_FALSE(DavPasswordMatches("alice", "", digest));
    // Another user's internal secret is no key to this account.
    EXPECT_FALSE(DavPasswordMatches("alice", WebdavInternalSecret("bob"), digest));
    // An account without a stored digest never lets an empty password in.
    EXPECT_FALSE(DavPasswordMatches("alice", "", ""));
}

std::vector<std::pair<std::string, std::string>> compared;
bool RecordingEqual(std::string_view a, std::string_view b) {
    compared.emplace_back(a, b);
    return ConstantTimeEqual(a, b);
}

TEST(Passwords, EveryCandidateGoesThroughTheConstantTimeCompare) {
    const std::string digest = core::Md5Hex("pw");
    for (const char* given : {"pw", "wrong"}) {
        compared.clear();
        DavPasswordMatches("alice", given, digest, RecordingEqual);
        // Three compares whether or not the first one passed: no early way out.
        ASSERT_EQ(compared.size(), 3u) << given;
        EXPECT_EQ(compared[0], (std::pair<std::string, std::string>{core::Md5Hex(given), digest}));
        EXPECT_EQ(compared[1].first, given);
        EXPECT_EQ(compared[2].second, WebdavInternalSecret("alice"));
    }
}

TEST(Passwords, ConstantTimeEqual) {
    EXPECT_TRUE(ConstantTimeEqual("", ""));
    EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
    EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
    EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Passwords, InternalSecretIsAnHmacUnderAKeyOfThisStart) {
    const std::string a = WebdavInternalSecret("alice");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a, WebdavInternalSecret("alice"));  // stable for the run
    EXPECT_NE(a, WebdavInternalSecret("bob"));
    // Not derivable without the start's key: neither a plain hash nor keyed by the name.
    EXPECT_NE(a, core::Sha256Hex("alice"));
    EXPECT_NE(a, core::HexEncode(core::HmacSha256("", "alice")));
    EXPECT_NE(a, core::HexEncode(core::HmacSha256("alice", "alice")));
}

TEST(GuessBrake, SlowsDownAfterAFewFailuresAndDoubles) {
    GuessBrake brake;
    const GuessBrake::Clock::time_point t0{std::chrono::hours(1)};
    for (int i = 0; i < 4; ++i) {
        brake.Failed("a:10.0.0.1", t0);
        EXPECT_FALSE(brake.Blocked("a:10.0.0.1", t0)) << i;
    }
    brake.Failed("a:10.0.0.1", t0);  // fifth: one second
    EXPECT_TRUE(brake.Blocked("a:10.0.0.1", t0));
    EXPECT_TRUE(brake.Blocked("a:10.0.0.1", t0 + 999ms));
    EXPECT_FALSE(brake.Blocked("a:10.0.0.1", t0 + 1s));
    brake.Failed("a:10.0.0.1", t0 + 1s);  // sixth: two seconds
    EXPECT_TRUE(brake.Blocked("a:10.0.0.1", t0 + 2900ms));
    EXPECT_FALSE(brake.Blocked("a:10.0.0.1", t0 + 3s));
    // Other keys are not affected.
    EXPECT_FALSE(brake.Blocked("a:10.0.0.2", t0 + 1s));
    EXPECT_FALSE(brake.Blocked("u:alice", t0 + 1s));
    // A success forgets the count.
    brake.Passed("a:10.0.0.1");
    brake.Failed("a:10.0.0.1", t0 + 10s);
    EXPECT_FALSE(brake.Blocked("a:10.0.0.1", t0 + 10s));
}

TEST(GuessBrake, TheWaitIsCapped) {
    GuessBrake brake;
    const GuessBrake::Clock::time_point t0{std::chrono::hours(1)};
    for (int i = 0; i < 100; ++i) brake.Failed("u:alice", t0);
    EXPECT_TRUE(brake.Blocked("u:alice", t0 + 31s));
    EXPECT_FALSE(brake.Blocked("u:alice", t0 + 32s));
}

// The gate's sign-in before the body: every refusal answers as the gate does, and only
// valid credentials pass.
TEST(DavAdmission, RefusesWhatTheGateRefusesBeforeTheBody) {
    core::UserInfo user;
    user.Username = "admission-user";
    user.Password = core::Md5Hex("right");
    user.WebdavSwitch = true;
    user.Webdav = {Grant("/tmp")};
    web::DavAccounts().AddCommonUserDav(user);
    const auto basic = [](std::string_view text) { return "Basic " + core::Base64Encode(text); };
    struct Case {
        const char* name;
        const char* method;
        std::string authorization;  // empty: none
        int status;                 // 0: admitted
        const char* text;           // in the refusal's body or headers
    };
    const Case cases[] = {
        {"right password", "PUT", basic("admission-user:right"), 0, ""},
        {"stored digest", "PROPFIND", basic("admission-user:" + core::Md5Hex("right")), 0, ""},
        {"wrong password", "PUT", basic("admission-user:wrong"), 401, "password error!"},
        {"unknown name", "PUT", basic("nobody-here:right"), 401, "password error!"},
        {"no credentials", "PUT", "", 401, "Basic realm"},
        {"not Basic", "PUT", "Bearer x", 401, "Basic realm"},
        {"broken Basic", "PUT", "Basic %%%", 401, "Basic realm"},
        {"anonymous OPTIONS", "OPTIONS", "", 200, "PROPFIND"},
    };
    web::Engine engine;
    for (const auto& k : cases) {
        web::Context c(engine, std::make_shared<test::EmptyBody>(), "/tmp");
        c.request.method = k.method;
        c.request.path = "/x";
        c.request.remoteAddr = "192.0.2.77";
        if (!k.authorization.empty()) c.request.headers.push_back({"Authorization", k.authorization});
        const auto refusal = DavAdmission(c);
        if (k.status == 0) {
            EXPECT_FALSE(refusal) << k.name;
            continue;
        }
        ASSERT_TRUE(refusal) << k.name;
        refusal(c);
        EXPECT_EQ(c.reply.status, k.status) << k.name;
        std::string seen = c.reply.body;
        for (const auto& h : c.reply.headers)
            seen += "\n" + h.name + ": " + h.value;
        EXPECT_NE(seen.find(k.text), std::string::npos) << k.name << ": " << seen;
    }
    web::DavAccounts().DeleteCommonUserDav(user.Username);
}

}  // namespace
}  // namespace qvhub::webdav
