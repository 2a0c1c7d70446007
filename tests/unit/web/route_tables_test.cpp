#include "web/route_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvhub::web {
namespace {

using Key = std::pair<std::string, std::string>;  // method, path

std::vector<RouteEntry> AllRoutes() {
    std::vector<RouteEntry> all;
    for (auto table : {PageRoutes(), ApiRoutes(), DavRoutes()})
        all.insert(all.end(), table.begin(), table.end());
    return all;
}

const RouteEntry* Find(std::span<const RouteEntry> table, std::string_view method,
                       std::string_view path) {
    for (const auto& r : table)
        if (r.method == method && r.path == path) return &r;
    return nullptr;
}

std::set<std::string> Paths(std::span<const RouteEntry> table) {
    std::set<std::string> paths;
    for (const auto& r : table)
        paths.emplace(r.path);
    return paths;
}

TEST(RouteTables, PageCountsPerSubsystem) {
    auto pages = PageRoutes();
    EXPECT_EQ(pages.size(), 223u);
    EXPECT_EQ(Paths(pages).size(), 221u);

    // Paths per owning subsystem; /login (2) and /mapping (5) carry two methods each.
    const std::map<int, std::pair<size_t, size_t>> expected = {
        {2, {42, 43}}, {3, {51, 51}}, {4, {26, 26}}, {5, {20, 21}},
        {6, {14, 14}}, {7, {23, 23}}, {8, {29, 29}}, {9, {16, 16}}};
    std::map<int, std::set<std::string>> paths;
    std::map<int, size_t> routes;
    for (const auto& r : pages) {
        paths[r.subsystem].emplace(r.path);
        ++routes[r.subsystem];
    }
    ASSERT_EQ(paths.size(), expected.size());
    for (auto [sub, counts] : expected) {
        EXPECT_EQ(paths[sub].size(), counts.first) << "subsystem " << sub;
        EXPECT_EQ(routes[sub], counts.second) << "subsystem " << sub;
    }
    EXPECT_EQ(pages.front().path, "/user-defined.jpg");
    EXPECT_EQ(pages.back().path, "/upload-http-file");
}

TEST(RouteTables, ApiGroupsInOrder) {
    const std::vector<std::pair<std::string_view, size_t>> expected = {
        {"globalAPI", 16}, {"serverMappingAPI", 20}, {"userMgmtAPI", 12},   {"fileMgmtAPI", 36},
        {"mountAPI", 6},   {"proxyAPI", 8},          {"ddnsAPI", 29},       {"fileSyncAPI", 10},
        {"p2pAPI", 17},    {"tunnelAPI", 22},        {"reverseProxyAPI", 6}};
    auto groups = ApiGroups();
    ASSERT_EQ(groups.size(), expected.size());
    auto flat = ApiRoutes();
    size_t at = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].name, expected[i].first);
        EXPECT_EQ(groups[i].routes.size(), expected[i].second) << groups[i].name;
        // The flat list is the groups one after another.
        for (const auto& r : groups[i].routes) {
            ASSERT_LT(at, flat.size());
            EXPECT_EQ(flat[at].method, r.method);
            EXPECT_EQ(flat[at].path, r.path);
            ++at;
        }
    }
    EXPECT_EQ(flat.size(), 182u);
    EXPECT_EQ(at, flat.size());
    EXPECT_EQ(Paths(flat).size(), 181u);
}

TEST(RouteTables, DavRoutesInRegistrationOrder) {
    const std::vector<std::string_view> methods = {
        "GET",   "PROPFIND",  "OPTIONS", "GETSPACE", "HEAD", "POST", "DELETE", "PUT",
        "PATCH", "PATCHSTAT", "MKCOL",   "COPY",     "MOVE", "LOCK", "UNLOCK", "PROPPATCH"};
    auto dav = DavRoutes();
    ASSERT_EQ(dav.size(), 1 + 2 * methods.size());
    EXPECT_EQ(dav[0].method, "OPTIONS");
    EXPECT_EQ(dav[0].path, "/");
    for (size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(dav[1 + i].method, methods[i]);
        EXPECT_EQ(dav[1 + i].path, "/qvdav");
        EXPECT_EQ(dav[1 + methods.size() + i].method, methods[i]);
        EXPECT_EQ(dav[1 + methods.size() + i].path, "/qvdav/*path");
    }
    for (const auto& r : dav) {
        EXPECT_EQ(r.handler, "WebdavProcess");
        EXPECT_EQ(r.subsystem, 2);
    }
}

TEST(RouteTables, NoTwoRoutesShareMethodAndPath) {
    std::set<Key> seen;
    for (const auto& r : AllRoutes())
        EXPECT_TRUE(seen.emplace(r.method, r.path).second) << r.method << " " << r.path;
}

TEST(RouteTables, PathShapes) {
    for (const auto& r : PageRoutes()) {
        EXPECT_TRUE(r.path.starts_with("/")) << r.path;
        EXPECT_FALSE(r.path.starts_with("/api/")) << r.path;
        EXPECT_FALSE(r.path.starts_with(kDavPrefix)) << r.path;
    }
    for (const auto& r : ApiRoutes())
        EXPECT_TRUE(r.path.starts_with("/api/qv/v1/")) << r.path;
    for (const auto& r : AllRoutes()) {
        SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
        EXPECT_EQ(r.path.find(':'), std::string_view::npos);
        EXPECT_EQ(r.path.find("//"), std::string_view::npos);
        EXPECT_TRUE(r.path == "/" || !r.path.ends_with("/"));
        // A catch-all can only be the last segment.
        auto star = r.path.find('*');
        if (star == std::string_view::npos) continue;
        auto tail = r.path.substr(star - 1);
        EXPECT_TRUE(tail == "/*t" || tail == "/*p" || tail == "/*path") << tail;
    }
}

TEST(RouteTables, RowsAreComplete) {
    for (const auto& r : AllRoutes()) {
        SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
        EXPECT_FALSE(r.method.empty());
        ASSERT_FALSE(r.handler.empty());
        EXPECT_TRUE(r.handler[0] >= 'A' && r.handler[0] <= 'Z') << r.handler;
        EXPECT_GE(r.subsystem, 2);
        EXPECT_LE(r.subsystem, 9);
        EXPECT_EQ(r.into.empty(), r.params.empty());
    }
    for (const auto& r : PageRoutes())
        EXPECT_TRUE(r.into.empty()) << r.path;
    for (const auto& r : PageRoutes())
        EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "DELETE") << r.path;
    for (const auto& r : ApiRoutes())
        EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "DELETE") << r.path;
}

// A handler is one function: wherever it is bound, it has one owner and one rule.
TEST(RouteTables, HandlerOwnerAndRuleAgreeEverywhere) {
    std::map<std::string, const RouteEntry*> first;
    for (const auto& r : AllRoutes()) {
        auto [it, fresh] = first.emplace(r.handler, &r);
        if (fresh) continue;
        EXPECT_EQ(it->second->subsystem, r.subsystem) << r.handler;
        EXPECT_EQ(it->second->admin_only, r.admin_only) << r.handler;
    }
}

// A thin API entry asks its page handler for the JSON form; it shares the page handler's
// owner and rule, and the page handler is bound on a page route.
TEST(RouteTables, ThinEntriesLeadToPageHandlers) {
    std::map<std::string, const RouteEntry*> page_handlers;
    for (const auto& r : PageRoutes())
        page_handlers.emplace(r.handler, &r);
    size_t thin = 0;
    for (const auto& r : ApiRoutes()) {
        if (r.into.empty()) continue;
        ++thin;
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.method, "GET");
        EXPECT_NE(r.into, r.handler);
        ASSERT_FALSE(r.params.empty());
        EXPECT_EQ(r.params[0].name, "t");
        EXPECT_EQ(r.params[0].value, "/api");
        auto page = page_handlers.find(std::string(r.into));
        ASSERT_NE(page, page_handlers.end()) << r.into;
        EXPECT_EQ(page->second->subsystem, r.subsystem);
        EXPECT_EQ(page->second->admin_only, r.admin_only);
    }
    EXPECT_EQ(thin, 25u);

    auto params = [](std::string_view path) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& p : Find(ApiRoutes(), "GET", path)->params)
            out.emplace_back(p.name, p.value);
        return out;
    };
    using P = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(params("/api/qv/v1/get-dirList"),
              (P{{"t", "/api"}, {"glo", "on"}, {"sort", "0"}, {"object", "folder"}}));
    EXPECT_EQ(params("/api/qv/v1/get-fileList"), (P{{"t", "/api"}, {"sort", "0"}}));
    EXPECT_EQ(params("/api/qv/v1/find-files"), (P{{"t", "/api"}, {"sort", "0"}}));
    EXPECT_EQ(params("/api/qv/v1/mapping-list"), (P{{"t", "/api"}}));
}

struct Spot {
    enum Table { kPage, kApi, kDav } table;
    std::string_view method, path, handler;
    int subsystem;
    bool admin;
    std::string_view into = {};
};

TEST(RouteTables, SpotChecks) {
    const Spot spots[] = {
        {Spot::kPage, "POST", "/login", "LoginPost", 2, false},
        {Spot::kPage, "GET", "/login", "LoginGet", 2, false},
        {Spot::kPage, "GET", "/get-currentuser/api", "CurrentUserGet", 2, false},
        {Spot::kPage, "GET", "/user-logout", "ExitGet", 2, false},
        {Spot::kPage, "GET", "/setting/*t", "SettingGet", 2, true},
        {Spot::kPage, "GET", "/restart-proccess", "RestartProcess", 2, true},
        {Spot::kPage, "GET", "/open-file/*p", "OpenFileGet", 3, false},
        {Spot::kPage, "DELETE", "/delete-object", "DeleteObject", 3, false},
        {Spot::kPage, "POST", "/update-localFileUser", "UpdateUserLocalFile", 3, true},
        {Spot::kPage, "GET", "/webdav-open-video-file/*t", "WebdavOpenVideoFile", 4, false},
        {Spot::kPage, "POST", "/update-webdav-web", "UpdateWebdavWeb", 4, true},
        {Spot::kPage, "GET", "/mapping/*t", "MappingGet", 5, true},
        {Spot::kPage, "DELETE", "/mapping", "MappingDelete", 5, true},
        {Spot::kPage, "POST", "/open-brServerService", "OpenBrServer", 5, true},
        {Spot::kPage, "GET", "/tunnel-server/*t", "TunnelTemplate", 6, true},
        {Spot::kPage, "POST", "/start-socks5", "Socks5Update", 7, true},
        {Spot::kPage, "POST", "/inactivate-aliDns", "InactivateAliDns", 8, true},
        {Spot::kPage, "DELETE", "/delete-file-sync-task", "DeleteFileSyncTask", 9, true},
        {Spot::kPage, "POST", "/upload-http-file", "UploadPost", 9, false},
        {Spot::kApi, "GET", "/api/qv/v1/get-homeInfo", "GetHomeInfo", 2, true, "QVHomeGet"},
        {Spot::kApi, "GET", "/api/qv/v1/get-currentUser", "GetCurrentUser", 2, false},
        {Spot::kApi, "POST", "/api/qv/v1/logout", "ExitApiGet", 2, false},
        {Spot::kApi, "POST", "/api/qv/v1/upload", "FileuploaFilePost", 3, false},
        {Spot::kApi, "DELETE", "/api/qv/v1/delete", "DeleteObject", 3, false},
        {Spot::kApi, "GET", "/api/qv/v1/open-file/*p", "OpenFile", 3, false, "OpenFileGet"},
        {Spot::kApi, "POST", "/api/qv/v1/start-qvdav", "StartQVdavService", 4, true},
        {Spot::kApi, "DELETE", "/api/qv/v1/mapping", "MappingDelete", 5, true},
        {Spot::kApi, "GET", "/api/qv/v1/local-tunnel-client", "LocalTunnelClientList", 6, true},
        {Spot::kApi, "POST", "/api/qv/v1/update-portConfig", "UpdatePortConfig", 2, true},
        {Spot::kApi, "GET", "/api/qv/v1/tencentcloudDns", "TencentcloudDnsList", 8, true,
         "TencentcloudDns"},
        {Spot::kApi, "DELETE", "/api/qv/v1/delete-webdav-client", "DeleteWebdavClient", 9, true},
        {Spot::kDav, "OPTIONS", "/", "WebdavProcess", 2, false},
        {Spot::kDav, "PATCHSTAT", "/qvdav/*path", "WebdavProcess", 2, false},
        {Spot::kDav, "GETSPACE", "/qvdav", "WebdavProcess", 2, false},
    };
    for (const auto& s : spots) {
        SCOPED_TRACE(std::string(s.method) + " " + std::string(s.path));
        auto table = s.table == Spot::kPage  ? PageRoutes()
                     : s.table == Spot::kApi ? ApiRoutes()
                                             : DavRoutes();
        const RouteEntry* r = Find(table, s.method, s.path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->handler, s.handler);
        EXPECT_EQ(r->subsystem, s.subsystem);
        EXPECT_EQ(r->admin_only, s.admin);
        EXPECT_EQ(r->into, s.into);
    }
}

// Groups hold some routes whose handlers live elsewhere; they stay in their group.
TEST(RouteTables, GroupMembership) {
    const std::pair<std::string_view, std::string_view> members[] = {
        {"userMgmtAPI", "/api/qv/v1/upload"},
        {"fileMgmtAPI", "/api/qv/v1/start-qvdav"},
        {"p2pAPI", "/api/qv/v1/update-portConfig"},
        {"serverMappingAPI", "/api/qv/v1/open-brServerService"},
        {"globalAPI", "/api/qv/v1/get-loginSysInfo"},
        {"reverseProxyAPI", "/api/qv/v1/delete-reverse-proxy"},
    };
    for (auto [group, path] : members) {
        int found = 0;
        for (const auto& g : ApiGroups())
            for (const auto& r : g.routes)
                if (r.path == path) {
                    ++found;
                    EXPECT_EQ(g.name, group) << path;
                }
        EXPECT_EQ(found, 1) << path;
    }
}

// Near misses that must not be routes: they go to the engine's fallback.
TEST(RouteTables, AbsentRoutes) {
    const Key absent[] = {
        {"GET", "/update-UserInfo"},
        {"POST", "/update-UserInfo"},
        {"PUT", "/login"},
        {"GET", "/mapping"},
        {"GET", "/api/qv/v1/get-currentuser"},
        {"GET", "/api/qv/v1/download-file/*t"},
        {"GET", "/api/qv/v1"},
        {"SEARCH", "/qvdav/*path"},
        {"GET", "/qvdav/"},
        {"GET", "/"},  // the start page belongs to the engine's static set-up
    };
    std::set<Key> all;
    for (const auto& r : AllRoutes())
        all.emplace(r.method, r.path);
    for (const auto& k : absent)
        EXPECT_FALSE(all.contains(k)) << k.first << " " << k.second;
}

}  // namespace
}  // namespace qvhub::web
