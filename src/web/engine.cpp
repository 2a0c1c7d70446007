#include "web/engine.h"

#include <algorithm>
#include <stdexcept>

#include "web/form.h"
#include "web/static_files.h"
#include "web/templates.h"

namespace qvhub::web {
namespace {

std::string JoinPaths(std::string_view base, std::string_view rel) {
    if (rel.empty()) return std::string(base);
    std::string out(base);
    if (!out.empty() && out.back() == '/') out.pop_back();
    if (rel.front() != '/') out += '/';
    out += rel;
    return out;
}

}  // namespace

RouterGroup::RouterGroup(Engine* engine, std::string basePath, std::vector<Handler> middleware)
    : engine_(engine), basePath_(std::move(basePath)), middleware_(std::move(middleware)) {}

std::string RouterGroup::AbsolutePath(std::string_view relativePath) const {
    return JoinPaths(basePath_, relativePath);
}

RouterGroup RouterGroup::Group(std::string_view relativePath, std::vector<Handler> middleware) {
    auto chain = middleware_;
    for (auto& m : middleware)
        chain.push_back(std::move(m));
    return RouterGroup(engine_, AbsolutePath(relativePath), std::move(chain));
}

void RouterGroup::Use(Handler middleware) {
    middleware_.push_back(std::move(middleware));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, Handler handler) {
    auto chain = middleware_;
    chain.push_back(std::move(handler));
    engine_->AddRoute(method, AbsolutePath(relativePath), std::move(chain));
}

void RouterGroup::HandleNonBlocking(std::string_view method, std::string_view relativePath,
                                    Handler handler) {
    auto chain = middleware_;
    chain.push_back(std::move(handler));
    engine_->AddRoute(method, AbsolutePath(relativePath), std::move(chain), true);
}

void RouterGroup::SetBodyClass(std::string_view method, std::string_view relativePath,
                               BodyClass body, Admission admit) {
    const auto pattern = AbsolutePath(relativePath);
    if (admit && body != BodyClass::Open)
        throw std::invalid_argument("admission on a route that is not open: " + pattern);
    auto mark = [&](Engine::Route& r) {
        r.body = body;
        r.admit = std::move(admit);
    };
    auto tit = engine_->tables_.find(method);
    if (tit != engine_->tables_.end()) {
        auto& table = tit->second;
        if (auto it = table.exact.find(pattern); it != table.exact.end()) {
            mark(it->second);
            return;
        }
        for (auto& r : table.catchAll)
            if (r.pattern == pattern) {
                mark(r);
                return;
            }
    }
    throw std::invalid_argument("no route to mark: " + std::string(method) + " " + pattern);
}

void RouterGroup::Methods(const std::vector<std::string>& methods, std::string_view p, Handler h) {
    for (const auto& m : methods)
        Handle(m, p, h);
}

void RouterGroup::StaticFS(std::string_view relativePath,
                           std::shared_ptr<const StaticSource> source) {
    if (relativePath.find_first_of(":*") != std::string_view::npos)
        throw std::invalid_argument("URL parameters can not be used when serving a static folder");
    const Engine* engine = engine_;
    Handler h = [source, engine](Context& c) {
        if (!source->Serve(c, c.request.Param("filepath"))) {
            c.reply.status = 404;
            engine->RunNoRoute(c);
        }
    };
    const auto pattern = JoinPaths(relativePath, "/*filepath");
    HandleNonBlocking("GET", pattern, h);
    HandleNonBlocking("HEAD", pattern, h);
}

Engine::Engine() : RouterGroup(this, "/", {}) {}
Engine::~Engine() = default;

void Engine::Use(Handler middleware) {
    RouterGroup::Use(std::move(middleware));
    NoRoute(noRoute_, noRouteNonBlocking_, noRouteBody_, noRouteAdmit_);
}

void Engine::NoRoute(Handler handler, bool nonBlocking, BodyClass body, Admission admit) {
    if (admit && body != BodyClass::Open)
        throw std::invalid_argument("admission on a fallback that is not open");
    noRoute_ = std::move(handler);
    noRouteNonBlocking_ = nonBlocking;
    noRouteBody_ = body;
    noRouteAdmit_ = std::move(admit);
    noRouteChain_ = middleware_;
    if (noRoute_) noRouteChain_.push_back(noRoute_);
}

void Engine::SetTemplates(std::shared_ptr<const TemplateSet> templates) {
    templates_ = std::move(templates);
}

void Engine::AddRoute(std::string_view method, std::string pattern, std::vector<Handler> chain,
                      bool nonBlocking) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument("path must begin with '/': " + pattern);
    auto& table = tables_[std::string(method)];
    Route r;
    r.pattern = pattern;
    r.chain = std::move(chain);
    r.nonBlocking = nonBlocking;
    if (auto star = pattern.find('*'); star != std::string::npos) {
        if (star == 0 || pattern[star - 1] != '/' || star + 1 == pattern.size() ||
            pattern.find_first_of("/*:", star + 1) != std::string::npos)
            throw std::invalid_argument("catch-all must end the path: " + pattern);
        r.prefix = pattern.substr(0, star);
        r.paramName = pattern.substr(star + 1);
        auto same = [&](const Route& o) { return o.prefix == r.prefix; };
        if (std::any_of(table.catchAll.begin(), table.catchAll.end(), same))
            throw std::invalid_argument("route registered twice: " + pattern);
        table.catchAll.push_back(std::move(r));
        std::stable_sort(
            table.catchAll.begin(), table.catchAll.end(),
            [](const Route& a, const Route& b) { return a.prefix.size() > b.prefix.size(); });
    } else {
        if (pattern.find(':') != std::string::npos)
            throw std::invalid_argument("named parameters are not supported: " + pattern);
        if (!table.exact.emplace(pattern, std::move(r)).second)
            throw std::invalid_argument("route registered twice: " + pattern);
    }
    routeList_.push_back(std::string(method) + " " + pattern);
}

const Engine::Route* Engine::Find(const MethodTable& t, std::string_view path,
                                  std::string* param) const {
    if (auto it = t.exact.find(path); it != t.exact.end()) return &it->second;
    for (const auto& r : t.catchAll) {
        if (path.starts_with(r.prefix)) {
            if (param) *param = std::string(path.substr(r.prefix.size() - 1));
            return &r;
        }
    }
    return nullptr;
}

const Engine::Route* Engine::FindFor(const std::string& method, std::string_view path,
                                     std::string* param, const MethodTable** table) const {
    static const std::string kGet = "GET";
    *table = nullptr;
    auto tit = tables_.find(method);
    if (tit != tables_.end()) {
        *table = &tit->second;
        if (const Route* r = Find(tit->second, path, param)) return r;
    }
    if (method == "HEAD") {
        // HEAD answers GET's headers; the server leaves out the body.
        if (auto git = tables_.find(kGet); git != tables_.end()) {
            if (const Route* r = Find(git->second, path, param)) {
                *table = &git->second;
                return r;
            }
            if (!*table) *table = &git->second;
        }
    }
    return nullptr;
}

bool Engine::Dispatch(Context& c) const {
    auto& req = c.request;
    std::string value;
    const MethodTable* table = nullptr;
    if (const Route* r = FindFor(req.method, req.path, &value, &table)) {
        if (!r->paramName.empty()) req.SetParam(r->paramName, std::move(value));
        c.RunChain(&r->chain);
        return true;
    }
    if (!table) return false;
    // A path that differs from a route only by a trailing slash is redirected to it.
    if (req.method != "CONNECT" && !req.path.empty() && req.path != "/") {
        std::string other = req.path;
        if (other.back() == '/')
            other.pop_back();
        else
            other += '/';
        const MethodTable* otherTable = nullptr;
        if (FindFor(req.method, other, nullptr, &otherTable)) {
            std::string location = EscapeUrlPath(other);
            if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
            const int code = req.method == "GET" || req.method == "HEAD" ? 301 : 307;
            c.reply.status = code;
            c.reply.SetHeader("Location", location);
            c.reply.written = true;
            return true;
        }
    }
    return false;
}

bool Engine::NonBlocking(const Request& r) const {
    const MethodTable* table = nullptr;
    if (const Route* route = FindFor(r.method, r.path, nullptr, &table)) return route->nonBlocking;
    // A trailing-slash redirect or the fallback.
    return noRouteNonBlocking_;
}

void Engine::SetSessionCheck(std::function<bool(Context&)> check) {
    sessionCheck_ = std::move(check);
}

void Engine::SetSessionAttach(std::function<void(Context&)> attach) {
    sessionAttach_ = std::move(attach);
}

BodyPlan Engine::PlanBody(Context& c) const {
    const MethodTable* table = nullptr;
    const Route* route = FindFor(c.request.method, c.request.path, nullptr, &table);
    const BodyClass body = route ? route->body : noRouteBody_;
    const Admission& admit = route ? route->admit : noRouteAdmit_;
    if (body == BodyClass::Small) return {};
    if (sessionAttach_) sessionAttach_(c);
    if (body == BodyClass::Session)
        return {sessionCheck_ && sessionCheck_(c) ? BodyPlan::Stream : BodyPlan::Whole, {}};
    if (!admit) return {BodyPlan::Stream, {}};
    Handler refusal = admit(c);
    if (!refusal) return {BodyPlan::Stream, {}};
    return {BodyPlan::Refused, std::move(refusal)};
}

void Engine::ServeRefusal(Context& c, const Handler& refusal) const {
    const MethodTable* table = nullptr;
    std::string value;
    const Route* route = FindFor(c.request.method, c.request.path, &value, &table);
    const auto& full = route ? route->chain : noRouteChain_;
    if (route && !route->paramName.empty()) c.request.SetParam(route->paramName, std::move(value));
    // The route's middleware as it stands (logging, CORS, sessions), the refusal last.
    const bool handlerLast = (route || noRoute_) && !full.empty();
    std::vector<Handler> chain(full.begin(), handlerLast ? full.end() - 1 : full.end());
    chain.push_back(refusal);
    c.RunChain(&chain);
}

void Engine::Serve(Context& c) const {
    if (!Dispatch(c)) RunNoRoute(c);
}

void Engine::ServeAsterisk(Context& c) const {
    std::vector<Handler> chain = middleware_;
    chain.push_back([](Context& ctx) { ctx.Status(200); });
    c.RunChain(&chain);
}

void Engine::HandleContext(Context& c) const {
    c.request.params.clear();
    Serve(c);
}

void Engine::RunNoRoute(Context& c) const {
    c.RunChain(&noRouteChain_);
}

bool Engine::HasRoute(std::string_view method, std::string_view path) const {
    auto it = tables_.find(method);
    return it != tables_.end() && it->second.exact.contains(path);
}

std::vector<std::string> Engine::RouteList() const {
    return routeList_;
}

}  // namespace qvhub::web
