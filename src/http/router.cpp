#include "http/router.hpp"

#include <algorithm>
#include <cctype>

namespace http {

struct Router::Route {
    std::vector<Piece> pieces;
    bool prefix = false;
    std::vector<std::string> methods;  // empty: any
    Handler handler;
    RouteOptions options;
    std::unique_ptr<Router> sub;
    Handler chain;  // handler behind the middlewares of every router above it
};

namespace {

// Matches pieces[i..] against path[pos..]; a variable takes the longest run of
// non-"/" bytes that lets the rest match.
bool MatchFrom(const std::vector<Router::Piece>& pieces, size_t i, std::string_view path, size_t pos, bool prefix,
               std::vector<std::string_view>& values) {
    if (i == pieces.size()) return prefix || pos == path.size();
    const Router::Piece& piece = pieces[i];
    if (!piece.is_var) {
        if (path.compare(pos, piece.text.size(), piece.text) != 0) return false;
        return MatchFrom(pieces, i + 1, path, pos + piece.text.size(), prefix, values);
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    for (size_t stop = end; stop > pos; --stop) {
        values.push_back(path.substr(pos, stop - pos));
        if (MatchFrom(pieces, i + 1, path, stop, prefix, values)) return true;
        values.pop_back();
    }
    return false;
}

void EmptyReply(Request&, Response&) {}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::vector<Router::Piece> ParseTemplate(std::string_view tmpl) {
    std::vector<Router::Piece> pieces;
    std::string literal;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        size_t open = tmpl.find('{', pos);
        size_t close = open == std::string_view::npos ? open : tmpl.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1) {
            literal.append(tmpl.substr(pos));
            break;
        }
        literal.append(tmpl.substr(pos, open - pos));
        if (!literal.empty()) pieces.push_back({false, std::move(literal)});
        literal.clear();
        pieces.push_back({true, std::string(tmpl.substr(open + 1, close - open - 1))});
        pos = close + 1;
    }
    if (!literal.empty()) pieces.push_back({false, std::move(literal)});
    return pieces;
}

bool MatchTemplate(const std::vector<Router::Piece>& pieces, std::string_view path, bool prefix,
                   std::map<std::string, std::string>* vars) {
    std::vector<std::string_view> values;
    if (!MatchFrom(pieces, 0, path, 0, prefix, values)) return false;
    if (vars) {
        size_t v = 0;
        for (const auto& piece : pieces)
            if (piece.is_var) (*vars)[piece.text] = std::string(values[v++]);
    }
    return true;
}

Router::Router() = default;
Router::~Router() = default;

void Router::Add(std::string tmpl, bool prefix, std::vector<std::string> methods, Handler h, RouteOptions options) {
    auto route = std::make_unique<Route>();
    route->pieces = ParseTemplate(tmpl);
    route->prefix = prefix;
    for (auto& m : methods) route->methods.push_back(Upper(std::move(m)));
    route->handler = std::move(h);
    route->options = std::move(options);
    routes_.push_back(std::move(route));
}

void Router::Handle(std::string tmpl, std::vector<std::string> methods, Handler h, RouteOptions options) {
    Add(std::move(tmpl), false, std::move(methods), std::move(h), std::move(options));
}

void Router::HandlePrefix(std::string tmpl, std::vector<std::string> methods, Handler h, RouteOptions options) {
    Add(std::move(tmpl), true, std::move(methods), std::move(h), std::move(options));
}

Router& Router::Sub(std::string prefix) {
    Add(std::move(prefix), true, {}, nullptr, {});
    routes_.back()->sub = std::make_unique<Router>();
    return *routes_.back()->sub;
}

void Router::Use(Middleware m) {
    middlewares_.push_back([m = std::move(m)](Handler next, const RouteOptions&) { return m(std::move(next)); });
}

void Router::UseWithRoute(RouteMiddleware m) { middlewares_.push_back(std::move(m)); }

void Router::SetNotFound(Handler h, RouteOptions options) {
    not_found_ = std::move(h);
    not_found_options_ = std::move(options);
}

void Router::SetMethodNotAllowed(Handler h, RouteOptions options) {
    not_allowed_ = std::move(h);
    not_allowed_options_ = std::move(options);
}

void Router::Build(std::vector<RouteMiddleware> outer) {
    outer.insert(outer.end(), middlewares_.begin(), middlewares_.end());
    for (auto& route : routes_) {
        if (route->sub) {
            route->sub->Build(outer);
            continue;
        }
        Handler chain = route->handler ? route->handler : Handler(EmptyReply);
        for (auto it = outer.rbegin(); it != outer.rend(); ++it) chain = (*it)(std::move(chain), route->options);
        route->chain = std::move(chain);
    }
}

Router::Outcome Router::Match(Request& req, const Route** found) const {
    bool method_mismatch = false;
    for (const auto& route : routes_) {
        if (route->sub) {
            if (!MatchTemplate(route->pieces, req.path, true, nullptr)) continue;
            Outcome inner = route->sub->Match(req, found);
            if (inner == Outcome::Matched) return inner;
            if (inner == Outcome::MethodMismatch) method_mismatch = true;
            continue;
        }
        std::map<std::string, std::string> vars;
        if (!MatchTemplate(route->pieces, req.path, route->prefix, &vars)) continue;
        if (!route->methods.empty() &&
            std::find(route->methods.begin(), route->methods.end(), req.method) == route->methods.end()) {
            method_mismatch = true;
            continue;
        }
        req.vars = std::move(vars);
        *found = route.get();
        return Outcome::Matched;
    }
    return method_mismatch ? Outcome::MethodMismatch : Outcome::NoMatch;
}

namespace {

// Whether cleaning would leave the path as it is: rooted, and no segment
// empty, "." or ".." but for an empty last one (a trailing slash). Most paths
// are, and this tells so without building the cleaned one.
bool alreadyClean(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (size_t pos = 1;;) {
        const size_t slash = path.find('/', pos);
        const std::string_view seg = path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        if (seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        if (seg.empty()) return false;
        pos = slash + 1;
    }
}

}  // namespace

// The cleaned path to redirect to, "" when the path is clean already.
std::string Router::RedirectLocation(const Request& req) const {
    if (alreadyClean(req.path)) return {};
    std::string path = req.path.empty() ? "/" : req.path;
    if (path.front() != '/') path.insert(path.begin(), '/');
    std::string clean = CleanPath(path);
    if (path.back() == '/' && clean != "/") clean.push_back('/');
    if (clean == req.path) return {};
    std::string location = EscapePath(clean);
    if (!req.raw_query.empty()) {
        location += "?" + req.raw_query;
    } else if (!req.target.empty() && req.target.back() == '?' &&
               std::count(req.target.begin(), req.target.end(), '?') == 1) {
        location += "?";
    }
    return location;
}

Router::Target Router::Resolve(Request& req) const {
    std::call_once(built_, [this] { const_cast<Router*>(this)->Build({}); });
    Target target;
    if (!RedirectLocation(req).empty()) {
        target.kind = Target::Kind::Redirect;
        target.options = &redirect_options_;
        return target;
    }
    const Route* route = nullptr;
    switch (Match(req, &route)) {
        case Outcome::Matched:
            target.kind = Target::Kind::Route;
            target.route = route;
            target.options = &route->options;
            break;
        case Outcome::MethodMismatch:
            target.kind = Target::Kind::MethodNotAllowed;
            target.options = &not_allowed_options_;
            break;
        case Outcome::NoMatch:
            target.kind = Target::Kind::NotFound;
            target.options = &not_found_options_;
            break;
    }
    return target;
}

void Router::Serve(const Target& target, Request& req, Response& resp) const {
    switch (target.kind) {
        case Target::Kind::Redirect:
            resp.headers.Set("Location", RedirectLocation(req));
            resp.status = 301;
            return;
        case Target::Kind::Route:
            target.route->chain(req, resp);
            return;
        case Target::Kind::MethodNotAllowed:
            if (not_allowed_) not_allowed_(req, resp);
            return;
        case Target::Kind::NotFound:
            if (not_found_) not_found_(req, resp);
            return;
    }
}

void Router::ServeHTTP(Request& req, Response& resp) const { Serve(Resolve(req), req, resp); }

}  // namespace http
