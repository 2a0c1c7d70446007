#include "sync/mount_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "core/http_client.h"
#include "core/version.h"
#include "platform/host_info.h"
#include "support/fake_service.h"

namespace qvhub::sync {
namespace {

using Json = nlohmann::json;
using std::chrono::system_clock;

// The scripted server of tests/fakes/davprobe.py.
class ProbeServer {
  public:
    ProbeServer() : fake_("davprobe.py") {}
    int port() const { return fake_.port(); }
    std::string Url(std::string_view path = "") const {
        return fmt::format("http://127.0.0.1:{}{}", port(), path);
    }
    void Script(const Json& script) {
        core::HttpRequest r;
        r.method = "POST";
        r.url = Url("/_control/script");
        r.body = script.dump();
        ASSERT_EQ(http_.Do(r).value().status, 200);
    }
    Json Calls() {
        core::HttpRequest r;
        r.url = Url("/_control/calls");
        return Json::parse(http_.Do(r).value().body);
    }

  private:
    test::FakeService fake_;
    core::HttpClient http_;
};

class MountProbe : public testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new ProbeServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(server_->port(), 0); }

    static Status MountWith(const Json& script, std::string_view base = "") {
        server_->Script(script);
        DavClient c(server_->Url(base), "u", "p");
        return c.Mount();
    }

    static ProbeServer* server_;
};

ProbeServer* MountProbe::server_ = nullptr;

TEST_F(MountProbe, DavClassesDecide) {
    struct Case {
        Json dav;
        bool passes;
    };
    for (const auto& c : {Case{"1, 2", true}, Case{"2", true}, Case{"1,2,access-control", true},
                          Case{"3", false}, Case{nullptr, false}}) {
        const auto s = MountWith({{"dav", c.dav}});
        EXPECT_EQ(bool(s), c.passes) << c.dav.dump();
        if (!c.passes && !s) {
            EXPECT_EQ(s.error().message, "not a webdav server");
        }
    }
}

TEST_F(MountProbe, RequestsCarryTheAgentAndSignIn) {
    ASSERT_TRUE(MountWith({}, "/dav/"));
    const auto calls = server_->Calls();
    ASSERT_EQ(calls.size(), 2u) << calls.dump();
    EXPECT_EQ(calls[0][0], "OPTIONS");
    EXPECT_EQ(calls[0][1], "/dav/");  // the trailing slash of the address counted once
    EXPECT_EQ(calls[1][0], "PROPFIND");
    EXPECT_EQ(calls[1][1], "/dav/");
    EXPECT_EQ(calls[1][2]["Depth"], "0");
    EXPECT_EQ(calls[0][2]["User-Agent"], DavUserAgent());
    EXPECT_EQ(calls[0][2]["Authorization"], "Basic dTpw");
    EXPECT_EQ(DavUserAgent(),
              fmt::format("qvhub-{} linux ({})", core::serviceVersion, platform::BuildArch()));
}

TEST_F(MountProbe, RootEntryUnderABasePath) {
    for (const std::string href : {"/dav/", "/dav", "HOST/dav/"}) {
        std::string h = href;
        if (h.starts_with("HOST")) h = server_->Url(h.substr(4));
        server_->Script({{"href", h}});
        DavClient c(server_->Url("/dav"), "u", "p");
        ASSERT_TRUE(c.Mount()) << h;
        EXPECT_EQ(c.BasePath(), "/dav");
        const auto n = c.Stat("/");
        ASSERT_TRUE(n) << h << ": " << n.error().message;
        EXPECT_EQ(n->Name, "dav") << h;
        EXPECT_TRUE(n->IsDir);
    }
}

TEST_F(MountProbe, RefusedAnswers) {
    struct Case {
        Json script;
        std::string error;  // the end of the error text
    };
    for (const auto& c : {
             Case{{{"options_status", 302}, {"location", "/else/"}},
                  "400 Will not follow redirect"},
             Case{{{"propfind_status", 401}}, "401 Unauthorized"},
             Case{{{"options_status", 404}}, "404 Not Found"},
             Case{{{"extra_response", true}}, "500 PropFind error"},
             Case{{{"href", "/other/deeper/"}}, "500 PropFind error"},
             Case{{{"collection", false}}, " is not a directory"},
         }) {
        const auto s = MountWith(c.script);
        ASSERT_FALSE(s) << c.script.dump();
        EXPECT_TRUE(s.error().message.ends_with(c.error))
            << c.script.dump() << ": " << s.error().message;
    }
}

TEST_F(MountProbe, EntryValues) {
    server_->Script({{"etag", "\"abc\""},
                     {"lastmodified", "Wed, 01 May 2024 10:20:30 GMT"},
                     {"creationdate", "2024-05-01T10:20:30Z"}});
    DavClient c(server_->Url(), "u", "p");
    ASSERT_TRUE(c.Mount());
    const auto entries = c.PropFind("/", 0, {});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().Etag, "abc");
    const auto n = c.Stat("/").value();
    const auto when = system_clock::time_point(std::chrono::seconds(1714558830));
    EXPECT_EQ(n.Mtime, when);
    EXPECT_EQ(n.Ctime, when);

    server_->Script({{"etag", "\""}, {"creationdate", "2024-05-01T10:20:30+02:00"}});
    EXPECT_EQ(c.PropFind("/", 0, {}).value().front().Etag, "\"");
    EXPECT_EQ(c.Stat("/").value().Ctime, system_clock::time_point{});
}

TEST_F(MountProbe, Space) {
    DavClient c(server_->Url(), "u", "p");
    server_->Script({{"space", "1000,400"}});
    ASSERT_TRUE(c.Mount());
    const auto space = c.GetSpace();
    ASSERT_TRUE(space);
    EXPECT_EQ(space->total, 1000u);
    EXPECT_EQ(space->free, 400u);
    server_->Script({{"space", nullptr}});
    EXPECT_EQ(c.GetSpace().error().message, "Invalid string format");
}

TEST_F(MountProbe, TimeLimitEndsASilentServer) {
    server_->Script({{"delay", 8}});
    DavClient c(server_->Url(), "u", "p");
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = c.Mount();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(s);
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::milliseconds(7500));
    server_->Script({});
}

TEST(MountProbeParts, SpaceHeader) {
    struct Case {
        std::string header;
        bool ok;
        std::string error;  // start of the error text
    };
    for (const auto& c : std::initializer_list<Case>{
             {"100,40", true, ""},
             {"0,0", true, ""},
             {"1, 2", false, "strconv.ParseUint: parsing \" 2\": invalid syntax"},
             {" 1,2", false, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
             {"1,2,3", false, "Invalid string format"},
             {"12", false, "Invalid string format"},
             {"", false, "Invalid string format"},
             {"99999999999999999999,1", false, "strconv.ParseUint"}}) {
        const auto r = ParseSpaceHeader(c.header);
        EXPECT_EQ(bool(r), c.ok) << c.header;
        if (!r) {
            EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
        }
    }
}

TEST(MountProbeParts, Times) {
    const auto may1 = system_clock::time_point(std::chrono::seconds(1714558830));
    struct Case {
        std::string text;
        system_clock::time_point want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"2024-05-01T10:20:30Z", may1},
             {"Wed, 01 May 2024 10:20:30 GMT", may1},
             {"Wednesday, 01-May-24 10:20:30 GMT", may1},
             {"Wed May  1 10:20:30 2024", may1},
             {"2024-05-01T10:20:30+02:00", {}},
             {"2024-05-01T10:20:30.5Z", {}},
             {"yesterday", {}},
             // Beyond what the wall clock holds.
             {"1600-01-01T00:00:00Z", {}},
             {"2300-01-01T00:00:00Z", {}},
             {"Sat, 01 Jan 2300 00:00:00 GMT", {}},
             {"99999999999-01-01T00:00:00Z", {}},
             {"", {}}}) {
        EXPECT_EQ(ParseDavTime(c.text), c.want) << c.text;
    }
}

TEST(MountProbeParts, NamesOfEntries) {
    EXPECT_EQ(DavDirName("/dav/"), "/");
    EXPECT_EQ(DavDirName("/a/b/"), "/a");
    EXPECT_EQ(DavDirName("/"), "/");
    EXPECT_EQ(DavDirName("a"), "/");
    struct Case {
        std::string href, prefix;
        std::optional<std::string> name;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"/dav/", "/", "dav/"},
             {"http://h:1/dav/", "/", "dav/"},
             {"/dav/x%20y", "/dav/", "x y"},
             {"/dav/a/b", "/dav/", std::nullopt},
             {"dav/", "/", std::nullopt},
             {"/bad%zz", "/", std::nullopt}}) {
        EXPECT_EQ(StripHrefPrefix(c.href, c.prefix), c.name) << c.href;
    }
    EXPECT_EQ(StripQuotes("\"abc\""), "abc");
    EXPECT_EQ(StripQuotes("\""), "\"");
}

}  // namespace
}  // namespace qvhub::sync
