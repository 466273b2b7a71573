#pragma once
// Request router: routes tried in registration order, nested sub-routers on
// path prefixes, per-method routes, prefix routes, {name} path variables and
// middleware chains per router.
//
// Templates are always full paths, also inside a sub-router
// (Sub("/api/auth") holds "/api/auth/profile"). A "{name}" segment matches one
// or more bytes other than "/" and lands in Request::vars["name"].
//
// The table is built before the server starts and only read afterwards:
// middleware chains are composed once, on the first dispatch; routes and
// middlewares added after that are not supported.
//
// Each route also says how large a body it takes and whether it ever blocks
// (RouteOptions); the server asks for both with Resolve before it reads the
// body, then runs the route with Serve.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace http {

// The body limits a route may take: the small one for every body the system
// decodes (JSON, forms, agent XML and SOAP documents), the large one only
// where a route needs it.
inline constexpr size_t kSmallBodyLimit = 1u << 20;
inline constexpr size_t kLargeBodyLimit = 32u << 20;

struct RouteOptions {
    // Largest request body taken; a larger one never reaches the handler.
    size_t body_limit = kSmallBodyLimit;
    // The route (with its middlewares) never waits on the database, the core,
    // a provider or a lock held across such a call, so it may run on the
    // server's I/O thread.
    bool nonblocking = false;
    // Picks, from the request's head, the requests whose handling waits on
    // nothing but the database and on work it hands to a worker: those run as
    // a fiber on the I/O thread, their statements yielding to the loop instead
    // of blocking a thread (see runtime/fiber.hpp). Null: every request of the
    // route runs on a worker.
    bool (*database_on_loop)(const Request&) = nullptr;
    // Answers a body above the limit in the protocol's own refusal form; the
    // connection closes after it. Empty: the server's plain 413 reply.
    Handler too_large;
    // What the route table says of the route for the middlewares that read it
    // (Router::UseWithRoute). The platform gives it no meaning.
    std::any mark = {};
};

// A middleware composed once per route with the route's options: it may wrap
// each route according to its mark.
using RouteMiddleware = std::function<Handler(Handler next, const RouteOptions& route)>;

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The path must match the template exactly. Empty methods: any method.
    void Handle(std::string tmpl, std::vector<std::string> methods, Handler h, RouteOptions options = {});
    // The path must begin with the template ("/stat" matches "/stat", "/stat/x", "/statx").
    void HandlePrefix(std::string tmpl, std::vector<std::string> methods, Handler h, RouteOptions options = {});
    // A sub-router tried at this point of the order for paths beginning with the prefix.
    Router& Sub(std::string prefix);
    // Middlewares of this router, the first one added outermost. Those of the
    // outer routers run before those of the inner ones.
    void Use(Middleware m);
    // As Use, for a middleware that reads the options of each route it wraps.
    void UseWithRoute(RouteMiddleware m);
    // Root only. Both default to an empty 200 reply.
    void SetNotFound(Handler h, RouteOptions options = {});
    void SetMethodNotAllowed(Handler h, RouteOptions options = {});

    struct Route;

    // What serves one request, chosen from its method and path alone: a path
    // not in clean form gets a 301 to the cleaned path (query kept); else the
    // first route whose template and methods match, behind its middlewares
    // (its path variables land in req.vars); else the method-not-allowed
    // handler when some template matched, or the not-found handler. These two
    // run without middlewares.
    struct Target {
        enum class Kind { Redirect, Route, MethodNotAllowed, NotFound };
        Kind kind = Kind::NotFound;
        const Route* route = nullptr;       // Kind::Route
        const RouteOptions* options = nullptr;
    };
    Target Resolve(Request& req) const;
    // Runs what Resolve chose.
    void Serve(const Target& target, Request& req, Response& resp) const;
    // Resolve and Serve.
    void ServeHTTP(Request& req, Response& resp) const;

    struct Piece {
        bool is_var;
        std::string text;  // literal text, or the variable's name
    };

private:
    enum class Outcome { Matched, MethodMismatch, NoMatch };

    void Add(std::string tmpl, bool prefix, std::vector<std::string> methods, Handler h, RouteOptions options);
    void Build(std::vector<RouteMiddleware> outer);
    Outcome Match(Request& req, const Route** route) const;
    std::string RedirectLocation(const Request& req) const;

    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<RouteMiddleware> middlewares_;
    Handler not_found_;
    Handler not_allowed_;
    RouteOptions not_found_options_;
    RouteOptions not_allowed_options_;
    RouteOptions redirect_options_{kSmallBodyLimit, true, nullptr, {}};
    mutable std::once_flag built_;
};

// Whether the path matches the template (wholly, or only its beginning when
// prefix is set); the variables found are added to vars.
bool MatchTemplate(const std::vector<Router::Piece>& pieces, std::string_view path, bool prefix,
                   std::map<std::string, std::string>* vars);
std::vector<Router::Piece> ParseTemplate(std::string_view tmpl);

}  // namespace http
