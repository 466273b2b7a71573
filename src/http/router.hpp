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

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace http {

class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The path must match the template exactly. Empty methods: any method.
    void Handle(std::string tmpl, std::vector<std::string> methods, Handler h);
    // The path must begin with the template ("/stat" matches "/stat", "/stat/x", "/statx").
    void HandlePrefix(std::string tmpl, std::vector<std::string> methods, Handler h);
    // A sub-router tried at this point of the order for paths beginning with the prefix.
    Router& Sub(std::string prefix);
    // Middlewares of this router, the first one added outermost. Those of the
    // outer routers run before those of the inner ones.
    void Use(Middleware m);
    // Root only. Both default to an empty 200 reply.
    void SetNotFound(Handler h);
    void SetMethodNotAllowed(Handler h);

    // Dispatch of one request: a path not in clean form gets a 301 to the
    // cleaned path (query kept); else the first route whose template and
    // methods match runs behind its middlewares; else the method-not-allowed
    // handler when some template matched, or the not-found handler. These two
    // run without middlewares.
    void ServeHTTP(Request& req, Response& resp) const;

    struct Piece {
        bool is_var;
        std::string text;  // literal text, or the variable's name
    };

private:
    struct Route;
    enum class Outcome { Matched, MethodMismatch, NoMatch };

    void Add(std::string tmpl, bool prefix, std::vector<std::string> methods, Handler h);
    void Build(std::vector<Middleware> outer);
    Outcome Match(Request& req, const Handler** handler) const;

    std::vector<std::unique_ptr<Route>> routes_;
    std::vector<Middleware> middlewares_;
    Handler not_found_;
    Handler not_allowed_;
    mutable std::once_flag built_;
};

// Whether the path matches the template (wholly, or only its beginning when
// prefix is set); the variables found are added to vars.
bool MatchTemplate(const std::vector<Router::Piece>& pieces, std::string_view path, bool prefix,
                   std::map<std::string, std::string>* vars);
std::vector<Router::Piece> ParseTemplate(std::string_view tmpl);

}  // namespace http
