#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/context.h"

namespace qvhub::web {

class TemplateSet;
class StaticSource;

// How a route takes its body. Small: read whole by the network thread before the handler
// runs, up to the engine's small-body limit (413 past it), so a slow client holds no
// handler thread. Session: streamed to the handler thread when the request carries a valid
// sign-in, else as Small. Open: streamed once the route's admission (if any) passes on the
// network thread; the handler checks the caller again. A client's streamed bodies share a
// few handler threads.
enum class BodyClass { Small, Session, Open };

// The cheap test of an Open route's caller (headers, query, cookie, in-memory tables;
// never disk or network): run on a network thread before a byte of the body is read. An
// empty handler admits; otherwise the step it returns writes the refusal in place of the
// route's handler, after the route's middleware, on the network thread, and the body is
// never handed to a handler thread. It may admit more than the handler does, never less.
using Admission = std::function<Handler(Context&)>;

// What becomes of a request's body: read whole first, streamed to a handler thread, or
// refused by the route's admission (refusal set).
struct BodyPlan {
    enum Kind { Whole, Stream, Refused } kind = Whole;
    Handler refusal;
};

// Registers routes under a path prefix with the middleware in force at registration.
class RouterGroup {
  public:
    // A new group below this one; it starts with this group's middleware.
    RouterGroup Group(std::string_view relativePath, std::vector<Handler> middleware = {});
    // Adds middleware for the routes registered after it through this group.
    void Use(Handler middleware);

    // Pattern: a fixed path, or a fixed prefix ending in a catch-all "/*name" that takes
    // the rest of the path with its leading "/". Any method token is allowed.
    void Handle(std::string_view method, std::string_view relativePath, Handler handler);
    void GET(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
    void POST(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
    void PUT(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
    void DELETE(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
    void OPTIONS(std::string_view p, Handler h) { Handle("OPTIONS", p, std::move(h)); }
    void HEAD(std::string_view p, Handler h) { Handle("HEAD", p, std::move(h)); }
    // For handlers that never block and never read a body (in-memory replies, file
    // metadata): the engine may run them on its network threads.
    void HandleNonBlocking(std::string_view method, std::string_view relativePath, Handler handler);
    // Marks the route registered under this method and pattern (see BodyClass); admit
    // only for Open routes.
    void SetBodyClass(std::string_view method, std::string_view relativePath, BodyClass body,
                      Admission admit = {});
    // The same handler under each of the given methods.
    void Methods(const std::vector<std::string>& methods, std::string_view p, Handler h);

    // Serves a file tree under the prefix for GET and HEAD; a missing file goes to the
    // fallback with status 404 preset.
    void StaticFS(std::string_view relativePath, std::shared_ptr<const StaticSource> source);

    const std::string& BasePath() const { return basePath_; }

  protected:
    RouterGroup(Engine* engine, std::string basePath, std::vector<Handler> middleware);
    std::string AbsolutePath(std::string_view relativePath) const;

    Engine* engine_;
    std::string basePath_;
    std::vector<Handler> middleware_;
};

// The request dispatcher: routes, middleware chains, fallback and page templates. Built
// once at start; read-only (and so shared freely between threads) while serving.
class Engine : public RouterGroup {
  public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Engine-wide middleware: later routes and the fallback run it.
    void Use(Handler middleware);
    // The handler for paths without a route; it runs after the engine's middleware.
    void NoRoute(Handler handler, bool nonBlocking = false, BodyClass body = BodyClass::Small,
                 Admission admit = {});
    void SetTemplates(std::shared_ptr<const TemplateSet> templates);
    const TemplateSet* Templates() const { return templates_.get(); }

    // Whether the request's chain may run on a network thread (see HandleNonBlocking).
    bool NonBlocking(const Request& r) const;
    // The sign-in test of Session routes; it runs on a network thread and must not block.
    void SetSessionCheck(std::function<bool(Context&)> check);
    // Gives a request its cookie sessions before a network thread's test of it (the
    // session check, an admission).
    void SetSessionAttach(std::function<void(Context&)> attach);
    // Largest body of a Small route.
    void SetSmallBodyLimit(std::size_t limit) { smallBodyLimit_ = limit; }
    std::size_t SmallBodyLimit() const { return smallBodyLimit_; }
    // What becomes of the request's body (see BodyClass); runs on a network thread.
    BodyPlan PlanBody(Context& c) const;
    // Runs the route's middleware and then the refusal of its admission.
    void ServeRefusal(Context& c, const Handler& refusal) const;
    // Routes and runs a request; the entry from the server.
    void Serve(Context& c) const;
    // A request for the whole server ("OPTIONS *"): the engine's middleware, then 200.
    void ServeAsterisk(Context& c) const;
    // Routes the request again (after a handler changed its path) and runs that chain.
    void HandleContext(Context& c) const;
    // Runs the fallback chain on a request (status as preset by the caller).
    void RunNoRoute(Context& c) const;

    // Whether a fixed route of this method and path is registered.
    bool HasRoute(std::string_view method, std::string_view path) const;
    // Every registered "METHOD pattern", for the start-up listing and tests.
    std::vector<std::string> RouteList() const;

  private:
    friend class RouterGroup;
    struct Route {
        std::string pattern;
        std::string prefix;     // catch-all routes: the fixed part with its final "/"
        std::string paramName;  // catch-all routes
        std::vector<Handler> chain;
        bool nonBlocking = false;
        BodyClass body = BodyClass::Small;
        Admission admit;
    };
    // Looked up by views of the request's text, without a string made per request.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
    struct MethodTable {
        TextMap<Route> exact;
        std::vector<Route> catchAll;  // longest prefix first
    };

    void AddRoute(std::string_view method, std::string pattern, std::vector<Handler> chain,
                  bool nonBlocking = false);
    const Route* Find(const MethodTable& t, std::string_view path, std::string* param) const;
    // The route of a method and path; HEAD takes GET's route when it has none of its own.
    const Route* FindFor(const std::string& method, std::string_view path, std::string* param,
                         const MethodTable** table) const;
    bool Dispatch(Context& c) const;  // false when no route matched

    TextMap<MethodTable> tables_;
    Handler noRoute_;
    bool noRouteNonBlocking_ = false;
    BodyClass noRouteBody_ = BodyClass::Small;
    Admission noRouteAdmit_;
    std::function<bool(Context&)> sessionCheck_;
    std::function<void(Context&)> sessionAttach_;
    std::size_t smallBodyLimit_ = 64 * 1024;
    std::vector<Handler> noRouteChain_;
    std::shared_ptr<const TemplateSet> templates_;
    std::vector<std::string> routeList_;
};

}  // namespace qvhub::web
