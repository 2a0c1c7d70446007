#include "web/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

#include "web/middleware.h"
#include "web/session.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace qvhub::web {
namespace {

class NoBody : public BodyReader {
  public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
};

struct Call {
    std::unique_ptr<Context> c;
    Reply& reply() { return c->reply; }
};

Call Serve(const Engine& e, std::string method, std::string path, Fields headers = {}) {
    Call call{std::make_unique<Context>(e, std::make_shared<NoBody>(), "/tmp")};
    call.c->request.method = std::move(method);
    call.c->request.path = std::move(path);
    call.c->request.headers = std::move(headers);
    call.c->request.scheme = "http";
    e.Serve(*call.c);
    return call;
}

Handler Says(std::string text) {
    return [text](Context& c) {
        c.String(200, text + (c.request.Param("t").empty() ? "" : " t=" + c.request.Param("t")));
    };
}

TEST(Router, ExactBeforeCatchAllAndRedirectsForTrailingSlashes) {
    Engine e;
    e.GET("/setting/*t", Says("setting"));
    e.GET("/setting/fixed", Says("fixed"));
    e.GET("/home", Says("home"));
    e.PUT("/put", Says("put"));
    e.GET("/a b", Says("space"));
    e.Handle("PROPFIND", "/dav/*path", Says("dav"));
    e.NoRoute(Says("fallback"));

    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* location;
    } cases[] = {
        {"GET", "/setting/", 200, "setting t=/", ""},
        {"GET", "/setting/api", 200, "setting t=/api", ""},
        {"GET", "/setting/a/b", 200, "setting t=/a/b", ""},
        {"GET", "/setting/fixed", 200, "fixed", ""},
        {"GET", "/setting", 301, "", "/setting/"},
        {"GET", "/home/", 301, "", "/home"},
        {"PUT", "/put/", 307, "", "/put"},
        {"GET", "/a b/", 301, "", "/a%20b"},
        {"POST", "/home", 200, "fallback", ""},  // no "method not allowed"
        {"GET", "/nothing", 200, "fallback", ""},
        {"PROPFIND", "/dav/x", 200, "dav", ""},
        {"MKCOL", "/dav/x", 200, "fallback", ""},
    };
    for (const auto& k : cases) {
        auto r = Serve(e, k.method, k.path);
        EXPECT_EQ(r.reply().status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(r.reply().body, k.body) << k.method << " " << k.path;
        const auto* loc = r.reply().FindHeader("Location");
        EXPECT_EQ(loc ? *loc : "", k.location) << k.method << " " << k.path;
    }
}

TEST(Router, RoutesRunTheMiddlewareAddedBeforeThem) {
    Engine e;
    auto mark = [](std::string name) {
        return [name](Context& c) {
            c.Set("trail", c.Get("trail").value_or("") + name);
            c.Next();
        };
    };
    auto trail = [](Context& c) { c.String(200, c.Get("trail").value_or("")); };
    e.Use(mark("a"));
    e.GET("/early", trail);
    e.Use(mark("b"));
    auto g = e.Group("/grp", {mark("g")});
    g.GET("/x", trail);
    e.GET("/late", trail);
    e.NoRoute(trail);
    EXPECT_EQ(Serve(e, "GET", "/early").reply().body, "a");
    EXPECT_EQ(Serve(e, "GET", "/grp/x").reply().body, "abg");
    EXPECT_EQ(Serve(e, "GET", "/late").reply().body, "ab");
    EXPECT_EQ(Serve(e, "GET", "/none").reply().body, "ab");
}

TEST(Router, DispatchAgainWithAChangedPath) {
    Engine e;
    e.GET("/target/*p", [](Context& c) { c.String(200, "got " + c.request.Param("p")); });
    e.GET("/alias", [](Context& c) {
        c.request.path = "/target/file";
        c.engine().HandleContext(c);
    });
    EXPECT_EQ(Serve(e, "GET", "/alias").reply().body, "got /file");
}

TEST(Router, RefusesPatternsItCannotServe) {
    Engine e;
    e.GET("/a", Says("a"));
    EXPECT_THROW(e.GET("/a", Says("again")), std::invalid_argument);
    EXPECT_THROW(e.GET("/x/:id", Says("named")), std::invalid_argument);
    EXPECT_THROW(e.GET("/x/*p/more", Says("middle")), std::invalid_argument);
    EXPECT_NO_THROW(e.POST("/a", Says("other method")));
}

TEST(Middleware, RecoveryAnswers500AndCorsKeepsItsHeaders) {
    Engine e;
    e.Use(Recovery());
    e.Use(Cors({"https://listed.example"}));
    e.GET("/boom", [](Context& c) {
        c.String(200, "half");
        throw std::runtime_error("boom");
    });
    e.GET("/ok", Says("ok"));
    auto r = Serve(e, "GET", "/boom", {{"Origin", "https://listed.example"}});
    EXPECT_EQ(r.reply().status, 500);
    EXPECT_EQ(r.reply().body, "");
    EXPECT_NE(r.reply().FindHeader("Access-Control-Allow-Origin"), nullptr);

    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {{"http://me:8866", true},
                 {"https://listed.example", true},
                 {"https://me:8866", false},  // scheme differs from the listener's
                 {"http://evil.example", false},
                 {"", false}};
    for (const auto& k : cases) {
        Fields h{{"Host", "me:8866"}};
        if (*k.origin) h.push_back({"Origin", k.origin});
        auto ok = Serve(e, "GET", "/ok", h);
        const auto* acao = ok.reply().FindHeader("Access-Control-Allow-Origin");
        EXPECT_EQ(acao != nullptr, k.allowed) << k.origin;
        if (acao) {
            EXPECT_EQ(*acao, k.origin);
        }
        EXPECT_EQ(ok.reply().FindHeader("Access-Control-Allow-Credentials") != nullptr, k.allowed);
        EXPECT_EQ(*ok.reply().FindHeader("Access-Control-Allow-Methods"),
                  "PUT, PATCH, POST, GET, DELETE");
        EXPECT_EQ(*ok.reply().FindHeader("Access-Control-Allow-Headers"),
                  "Content-Type, Authorization");
    }
}

TEST(Middleware, LogLineHidesSecretQueryValues) {
    Request r;
    r.path = "/api/x";
    r.rawQuery = "token=abc&path=/a&password=pw&fileToken=ft&tokenish=keep&password";
    EXPECT_EQ(LoggedTarget(r),
              "/api/x?token=***&path=/a&password=***&fileToken=***&tokenish=keep&password");
    // Names as the handlers decode them, in any case.
    r.rawQuery = "Password=a&pass%77ord=b&TOKEN=c&file%54oken=d&pass+word=e";
    EXPECT_EQ(LoggedTarget(r),
              "/api/x?Password=***&pass%77ord=***&TOKEN=***&file%54oken=***&pass+word=e");
}

TEST(Middleware, LogLineIsBounded) {
    Request r;
    r.path = "/" + std::string(1 << 20, 'a');
    r.rawQuery = "password=secret";
    const auto logged = LoggedTarget(r);
    EXPECT_LT(logged.size(), 1100u);
    EXPECT_TRUE(logged.ends_with("...[cut, 1048590 bytes]")) << logged.substr(1000);
}

TEST(Router, HeadAnswersAsGetAndAsteriskRunsTheMiddleware) {
    Engine e;
    e.Use(Cors({}));
    e.GET("/icon", Says("icon"));
    e.GET("/dir", Says("dir"));
    e.HEAD("/own", Says("own head"));
    e.NoRoute(Says("fallback"));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"HEAD", "/icon", 200, "icon"},  // the server leaves out the body
        {"HEAD", "/own", 200, "own head"},
        {"HEAD", "/dir/", 301, ""},
        {"HEAD", "/none", 200, "fallback"},
    };
    for (const auto& k : cases) {
        auto r = Serve(e, k.method, k.path);
        EXPECT_EQ(r.reply().status, k.status) << k.path;
        EXPECT_EQ(r.reply().body, k.body) << k.path;
    }
    Call star{std::make_unique<Context>(e, std::make_shared<NoBody>(), "/tmp")};
    star.c->request.method = "OPTIONS";
    star.c->request.path = "*";
    e.ServeAsterisk(*star.c);
    EXPECT_EQ(star.reply().status, 200);
    EXPECT_TRUE(star.reply().FindHeader("Access-Control-Allow-Methods"));
}

TEST(Sessions, SignedCookiesRoundTripAndRefuseTampering) {
    SessionStore store("mySession", "k1-0123456789abcdef0123456789abcdef");
    const std::int64_t now = 1'800'000'000;
    const SessionValues values{{"userAbc", "admin"}, {"share1", "pw=1;x"}};
    const auto cookie = store.Encode(values, now);
    EXPECT_EQ(store.Decode(cookie, now + 10), values);

    EXPECT_FALSE(store.Decode(cookie, now + 21601));  // older than max-age
    SessionStore otherKey("mySession", "k2-0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(otherKey.Decode(cookie, now));
    SessionStore otherName("yourSession", "k1-0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(otherName.Decode(cookie, now));
    std::string flipped = cookie;
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(store.Decode(flipped, now));
    EXPECT_FALSE(store.Decode("garbage", now));
    EXPECT_FALSE(store.Decode(cookie.substr(0, cookie.find('.')), now));

    // Signed times at the ends of the range are refused without an overflowing age.
    for (const std::int64_t extreme : {std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max()})
        EXPECT_FALSE(store.Decode(store.Encode(values, extreme), now)) << extreme;
    // A value that is not UTF-8 still makes a cookie (written with U+FFFD), never a throw.
    const auto odd = store.Decode(store.Encode({{"userAbc", "ad\x81min"}}, now), now);
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->at(0).second, "ad\xEF\xBF\xBDmin");

    const auto header = store.SetCookie(values, now);
    EXPECT_TRUE(header.starts_with("mySession="));
    EXPECT_TRUE(header.ends_with("; Path=/; Max-Age=21600")) << header;
}

TEST(Bodies, OnlyMarkedRoutesStreamAndSessionRoutesOnlyToTheSignedIn) {
    Engine e;
    for (const char* p : {"/small", "/session", "/open", "/files/*p"})
        e.POST(p, [](Context& c) { c.Status(200); });
    e.SetBodyClass("POST", "/session", BodyClass::Session);
    e.SetBodyClass("POST", "/open", BodyClass::Open);
    e.SetBodyClass("POST", "/files/*p", BodyClass::Session);
    EXPECT_THROW(e.SetBodyClass("PUT", "/open", BodyClass::Open), std::invalid_argument);
    bool signedIn = false;
    e.SetSessionCheck([&](Context&) { return signedIn; });
    auto streams = [&](std::string method, std::string path) {
        Context c(e, std::make_shared<NoBody>(), "/tmp");
        c.request.method = std::move(method);
        c.request.path = std::move(path);
        return e.PlanBody(c).kind == BodyPlan::Stream;
    };
    struct Case {
        const char *method, *path;
        bool out, in;  // streams signed out, signed in
    };
    const Case cases[] = {
        {"POST", "/small", false, false},   {"POST", "/session", false, true},
        {"POST", "/open", true, true},      {"POST", "/files/a/b", false, true},
        {"PUT", "/session", false, false},  {"POST", "/none", false, false},
    };
    for (const auto& c : cases) {
        signedIn = false;
        EXPECT_EQ(streams(c.method, c.path), c.out) << c.method << " " << c.path;
        signedIn = true;
        EXPECT_EQ(streams(c.method, c.path), c.in) << c.method << " " << c.path;
    }
    e.NoRoute([](Context&) {}, false, BodyClass::Open);
    EXPECT_TRUE(streams("PUT", "/none"));
    EXPECT_EQ(e.SmallBodyLimit(), 64u * 1024);
}

TEST(Bodies, AnOpenRoutesAdmissionRefusesAfterTheMiddlewareWithoutTheHandler) {
    Engine e;
    std::vector<std::string> ran;
    e.Use([&](Context& c) {
        ran.push_back("middleware");
        c.Next();
    });
    bool attached = false;
    e.SetSessionAttach([&](Context&) { attached = true; });
    e.PUT("/open/*p", [&](Context& c) {
        ran.push_back("handler " + c.request.Param("p"));
        c.Status(201);
    });
    e.SetBodyClass("PUT", "/open/*p", BodyClass::Open, [](Context& c) -> Handler {
        if (c.request.Header("X-Key") == "k") return {};
        return [](Context& ctx) { ctx.String(401, "no " + ctx.request.Param("p")); };
    });
    EXPECT_THROW(e.SetBodyClass("PUT", "/open/*p", BodyClass::Session, [](Context&) {
        return Handler{};
    }),
                 std::invalid_argument);
    auto make = [&](std::string key) {
        auto c = std::make_unique<Context>(e, std::make_shared<NoBody>(), "/tmp");
        c->request.method = "PUT";
        c->request.path = "/open/a";
        if (!key.empty()) c->request.headers.push_back({"X-Key", key});
        return c;
    };
    struct Case {
        const char* key;
        BodyPlan::Kind kind;
    };
    for (const Case& k : {Case{"k", BodyPlan::Stream}, Case{"bad", BodyPlan::Refused},
                          Case{"", BodyPlan::Refused}}) {
        attached = false;
        auto c = make(k.key);
        const auto plan = e.PlanBody(*c);
        EXPECT_TRUE(attached) << k.key;
        EXPECT_EQ(plan.kind, k.kind) << k.key;
        EXPECT_EQ(static_cast<bool>(plan.refusal), k.kind == BodyPlan::Refused) << k.key;
    }
    ran.clear();
    auto refused = make("bad");
    const auto plan = e.PlanBody(*refused);
    ASSERT_TRUE(plan.refusal);
    e.ServeRefusal(*refused, plan.refusal);
    EXPECT_EQ(ran, std::vector<std::string>{"middleware"});
    EXPECT_EQ(refused->reply.status, 401);
    EXPECT_EQ(refused->reply.body, "no /a");
}

TEST(Templates, EscapeIncludeAndNameTheBrokenTemplate) {
    TemplateSet set;
    ASSERT_TRUE(set.Add("top.html", "<h1>{{title}}</h1>"));
    ASSERT_TRUE(set.Add("page.html", "{{> top.html}}{{#items}}<i>{{.}}</i>{{/items}}{{{raw}}}"));
    ASSERT_TRUE(set.Add("loop.html", "x{{> loop.html}}"));
    auto out = set.Render("page.html", {{"title", "<b>&"}, {"items", {"a", 1}}, {"raw", "<br>"}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "<h1>&lt;b&gt;&amp;</h1><i>a</i><i>1</i><br>");
    auto loop = set.Render("loop.html", {});
    ASSERT_TRUE(loop);  // a cycle of includes ends
    EXPECT_FALSE(set.Render("missing.html", {}));
    auto bad = set.Add("bad.html", "{{#open}}never closed");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("bad.html"), std::string::npos);
}

TEST(Templates, EmbeddedSetNamesViewsByTheirShortName) {
    auto set = LoadTemplate();
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_TRUE((*set)->Has("login.html"));
    EXPECT_TRUE((*set)->Has("static/dist/index.html"));
    EXPECT_FALSE((*set)->Has("static/views/login.html"));
    // The sign-in page with its layout template included.
    auto page = (*set)->Render("login.html", {{"productName", "T<"}});
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<h1>T&lt;</h1>"), std::string::npos);
    EXPECT_NE(page->find("class=\"qv-top"), std::string::npos);
}

TEST(StaticFiles, PathsAndDates) {
    struct {
        const char* in;
        const char* out;
    } paths[] = {{"", "/"},           {"/", "/"},
                 {"/a/./b/", "/a/b"}, {"/../../etc/passwd", "/etc/passwd"},
                 {"a/../../b", "/b"}, {"//x//y", "/x/y"},
                 {"/a/b.txt", "/a/b.txt"}, {"/.x/y", "/.x/y"},
                 {"/a/..", "/"},      {"/a/b/", "/a/b"}};
    for (const auto& p : paths)
        EXPECT_EQ(CleanPath(p.in), p.out) << p.in;
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
    EXPECT_EQ(MimeByExtension("a/B.CSS"), "text/css; charset=utf-8");
    EXPECT_EQ(MimeByExtension("dir.d/noext"), "");
}

TEST(StaticFiles, RangesAndConditions) {
    Engine e;
    const std::int64_t mtime = 1'700'000'000;
    e.GET("/f", [&](Context& c) { ServeBytes(c, "f.txt", mtime, "0123456789"); });
    struct Case {
        Fields headers;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {{}, 200, "0123456789", ""},
        {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
        {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
        {{{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
        {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
        {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
        {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
        {{{"If-Modified-Since", HttpDate(mtime)}}, 304, "", ""},
        {{{"If-Modified-Since", HttpDate(mtime - 1)}}, 200, "0123456789", ""},
        {{{"If-Unmodified-Since", HttpDate(mtime - 1)}}, 412, "", ""},
        {{{"Range", "bytes=0-0"}, {"If-Range", HttpDate(mtime - 5)}}, 200, "0123456789", ""},
        {{{"Range", "bytes=0-0"}, {"If-Range", HttpDate(mtime)}}, 206, "0", "bytes 0-0/10"},
    };
    for (const auto& k : cases) {
        auto r = Serve(e, "GET", "/f", k.headers);
        const auto label = k.headers.empty() ? std::string("plain") : k.headers[0].value;
        EXPECT_EQ(r.reply().status, k.status) << label;
        EXPECT_EQ(r.reply().body, k.body) << label;
        const auto* cr = r.reply().FindHeader("Content-Range");
        EXPECT_EQ(cr ? *cr : "", k.contentRange) << label;
    }
}

TEST(StaticFiles, AnEmptyFileHasNoSatisfiableRange) {
    Engine e;
    e.GET("/empty", [](Context& c) { ServeBytes(c, "e.txt", 1'700'000'000, ""); });
    for (const char* range : {"bytes=-5", "bytes=0-", "bytes=0-0"}) {
        auto r = Serve(e, "GET", "/empty", {{"Range", range}});
        EXPECT_EQ(r.reply().status, 416) << range;
        const auto* cr = r.reply().FindHeader("Content-Range");
        EXPECT_EQ(cr ? *cr : "", "bytes */0") << range;
    }
}

// Small files are kept in memory once they have been left alone for a while; a file that
// changes afterwards, even to the same size and modification time, is served as it is now.
TEST(StaticFiles, KeptSmallFilesFollowChangesOnDisk) {
    test::TempDir dir;
    const auto file = dir / "a.txt";
    ASSERT_TRUE(platform::WriteFileAtomic(file, "first text"));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Only a file whose times are a few seconds old is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Engine e;
    e.StaticFS("/s", DiskStatic(dir.path()));
    // Kept files come as bytes, others as an open file.
    auto body = [&](const char* path) {
        auto r = Serve(e, "GET", path);
        std::string bytes = r.reply().body;
        if (const auto& f = r.reply().file) {
            bytes.resize(f->length);
            const auto n = ::pread(*f->fd, bytes.data(), bytes.size(), f->offset);
            bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return std::to_string(r.reply().status) + " " + bytes;
    };
    EXPECT_EQ(body("/s/a.txt"), "200 first text");
    EXPECT_EQ(body("/s/a.txt"), "200 first text");
    EXPECT_EQ(Serve(e, "GET", "/s/a.txt/").reply().status, 301);

    // Rewritten in place to the same size, its modification time put back.
    {
        FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs("other text", f);
        std::fclose(f);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    EXPECT_EQ(body("/s/a.txt"), "200 other text");
    // Replaced by another file of the same size.
    ASSERT_TRUE(platform::WriteFileAtomic(file, "third text"));
    EXPECT_EQ(body("/s/a.txt"), "200 third text");
    std::filesystem::remove(file);
    EXPECT_EQ(Serve(e, "GET", "/s/a.txt").reply().status, 404);
}

// A body that breaks off after its first bytes, as a peer that goes away.
class BrokenBody : public BodyReader {
  public:
    explicit BrokenBody(std::string first) : first_(std::move(first)) {}
    Result<std::size_t> Read(std::span<char> buf) override {
        if (first_.empty()) return Fail("unexpected EOF");
        const auto n = std::min(buf.size(), first_.size());
        std::copy_n(first_.data(), n, buf.data());
        first_.erase(0, n);
        return n;
    }

  private:
    std::string first_;
};

TEST(Forms, AFailedMultipartParseStaysFailed) {
    Engine e;
    Context c(e,
              std::make_shared<BrokenBody>("--b\r\nContent-Disposition: form-data; "
                                           "name=\"a\"\r\n\r\nvalue\r\n--b\r\nContent-"
                                           "Disposition: form-data; name=\"f\"; "
                                           "filename=\"x\"\r\n\r\npart of the fi"),
              ::testing::TempDir());
    c.request.headers = {{"Content-Type", "multipart/form-data; boundary=b"}};
    EXPECT_FALSE(c.Multipart());
    // A handler that asks again (or reads a field first) never sees a truncated form.
    auto again = c.Multipart();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "unexpected EOF");
    EXPECT_EQ(c.PostForm("a"), "");
}

}  // namespace
}  // namespace qvhub::web
