#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace {

using http::Handler;
using http::Middleware;
using http::Request;
using http::Response;

Handler Named(std::string name) {
    return [name](Request&, Response& resp) { resp.body += name; };
}

// Marks the body with the middleware's name before the inner handler runs.
Middleware Mark(std::string name, int* built = nullptr) {
    return [name, built](Handler next) -> Handler {
        if (built) ++*built;
        return [name, next](Request& req, Response& resp) {
            resp.body += "[" + name + "]";
            next(req, resp);
        };
    };
}

Request MakeRequest(const std::string& method, const std::string& target) {
    Request req;
    req.method = method;
    req.target = target;
    std::string raw_path = target;
    if (size_t q = target.find('?'); q != std::string::npos) {
        raw_path = target.substr(0, q);
        req.raw_query = target.substr(q + 1);
    }
    req.path = http::PercentDecode(raw_path, false);
    return req;
}

// A tree shaped like the portal's: root middlewares, a prefix sub-router, a
// session-checked sub-router, nested callback routers and prefix routes.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.Use(Mark("r1", &built));
        root.Use(Mark("r2", &built));
        root.SetNotFound(Named("not-found"));
        root.SetMethodNotAllowed(Named("not-allowed"));

        auto& api = root.Sub("/customer_api");
        api.Handle("/customer_api/", {"GET"}, Named("index"));
        api.Handle("/customer_api/login", {"POST"}, Named("login"));
        api.Handle("/customer_api/dup", {"GET"}, Named("dup-first"));
        api.Handle("/customer_api/dup", {"GET"}, Named("dup-second"));
        api.Handle("/customer_api/any", {}, Named("any"));
        api.Handle("/customer_api/oauth/{provider}", {}, Named("oauth"));

        auto& auth = api.Sub("/customer_api/auth");
        auth.Use(Mark("auth", &built));
        auth.Handle("/customer_api/auth/profile", {"GET"}, Named("profile-get"));
        auth.Handle("/customer_api/auth/profile", {"PUT"}, Named("profile-put"));
        auth.Handle("/customer_api/auth/chat", {}, Named("chat"));

        auto& callbacks = api.Sub("/customer_api/callbacks");
        callbacks.Handle("/customer_api/callbacks/pscb", {"GET", "POST"}, Named("pscb"));
        auto& osmp = callbacks.Sub("/customer_api/callbacks/osmp");
        osmp.Handle("/customer_api/callbacks/osmp/universal_qiwi/{PaymentSystemName}/", {"GET"}, Named("uqiwi/"));
        osmp.Handle("/customer_api/callbacks/osmp/universal_qiwi/{PaymentSystemName}", {"GET"}, Named("uqiwi"));

        api.HandlePrefix("/customer_api/server_stat", {"GET"}, Named("stat"));
    }

    Response Dispatch(const std::string& method, const std::string& target, Request* out = nullptr) {
        Request req = MakeRequest(method, target);
        Response resp;
        root.ServeHTTP(req, resp);
        if (out) *out = req;
        return resp;
    }

    http::Router root;
    int built = 0;
};

TEST_F(RouterTest, DispatchTable) {
    struct Case {
        std::string method, target, body;
        std::map<std::string, std::string> vars;
    };
    const std::vector<Case> cases = {
        // Middlewares of the root in order of Use, then those of the sub-router.
        {"GET", "/customer_api/", "[r1][r2]index", {}},
        {"GET", "/customer_api/auth/profile", "[r1][r2][auth]profile-get", {}},
        {"PUT", "/customer_api/auth/profile", "[r1][r2][auth]profile-put", {}},
        {"POST", "/customer_api/login", "[r1][r2]login", {}},
        {"OPTIONS", "/customer_api/any", "[r1][r2]any", {}},
        {"OPTIONS", "/customer_api/auth/chat", "[r1][r2][auth]chat", {}},
        {"POST", "/customer_api/callbacks/pscb", "[r1][r2]pscb", {}},
        // First match wins.
        {"GET", "/customer_api/dup", "[r1][r2]dup-first", {}},
        // A template that matches with no route allowing the method: not allowed, no middleware.
        {"POST", "/customer_api/auth/profile", "not-allowed", {}},
        {"HEAD", "/customer_api/auth/profile", "not-allowed", {}},
        {"GET", "/customer_api/login", "not-allowed", {}},
        {"get", "/customer_api/", "not-allowed", {}},
        {"POST", "/customer_api/server_stat/x", "not-allowed", {}},
        // Nothing matches: not found, no middleware (no session check either).
        {"GET", "/customer_api", "not-found", {}},
        {"GET", "/customer_api/auth/unknown", "not-found", {}},
        {"GET", "/other", "not-found", {}},
        {"GET", "/customer_api/login/", "not-found", {}},
        // Path variables: one segment, with and without a trailing "/".
        {"GET", "/customer_api/callbacks/osmp/universal_qiwi/QIWI_1", "[r1][r2]uqiwi", {{"PaymentSystemName", "QIWI_1"}}},
        {"GET", "/customer_api/callbacks/osmp/universal_qiwi/QIWI_1/", "[r1][r2]uqiwi/", {{"PaymentSystemName", "QIWI_1"}}},
        {"GET", "/customer_api/callbacks/osmp/universal_qiwi/My%20Pay", "[r1][r2]uqiwi", {{"PaymentSystemName", "My Pay"}}},
        {"GET", "/customer_api/callbacks/osmp/universal_qiwi/a/b", "not-found", {}},
        {"GET", "/customer_api/callbacks/osmp/universal_qiwi/", "not-found", {}},
        {"POST", "/customer_api/callbacks/osmp/universal_qiwi/QIWI_1", "not-allowed", {}},
        {"DELETE", "/customer_api/oauth/google", "[r1][r2]oauth", {{"provider", "google"}}},
        // Prefix routes match any longer path.
        {"GET", "/customer_api/server_stat", "[r1][r2]stat", {}},
        {"GET", "/customer_api/server_stat/", "[r1][r2]stat", {}},
        {"GET", "/customer_api/server_stat/a/b?x=1", "[r1][r2]stat", {}},
        {"GET", "/customer_api/server_statistics", "[r1][r2]stat", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Request req;
        Response resp = Dispatch(c.method, c.target, &req);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.body);
        EXPECT_FALSE(resp.headers.Has("Location"));
        if (!c.vars.empty()) {
            EXPECT_EQ(req.vars, c.vars);
        }
    }
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanedPath) {
    struct Case {
        std::string target, location;
    };
    const std::vector<Case> cases = {
        {"/customer_api//login", "/customer_api/login"},
        {"//customer_api/auth/profile", "/customer_api/auth/profile"},
        {"/customer_api/./auth/profile", "/customer_api/auth/profile"},
        {"/customer_api/auth/../login", "/customer_api/login"},
        {"/customer_api/server_stat//", "/customer_api/server_stat/"},
        {"/customer_api/.", "/customer_api"},
        {"/customer_api/./", "/customer_api/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"//", "/"},
        {"/a//b?x=1&y=%20", "/a/b?x=1&y=%20"},
        {"/a//b?", "/a/b?"},
        {"/a%20b//c", "/a%20b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response resp = Dispatch("GET", c.target);
        EXPECT_EQ(resp.status, 301);
        EXPECT_EQ(resp.headers.Get("Location"), c.location);
        EXPECT_EQ(resp.body, "");  // no route and no middleware ran
    }
}

TEST_F(RouterTest, CleanPathsAreNotRedirected) {
    for (const std::string target : {"/", "/customer_api/", "/customer_api/auth/profile", "/x/..a/.b/.../c.",
                                      "/b?x=//../", "/customer_api/server_stat/"}) {
        SCOPED_TRACE(target);
        Response resp = Dispatch("GET", target);
        EXPECT_NE(resp.status, 301);
        EXPECT_FALSE(resp.headers.Has("Location"));
    }
}

TEST_F(RouterTest, MiddlewareChainsAreBuiltOnce) {
    Dispatch("GET", "/customer_api/");
    int after_first = built;
    EXPECT_GT(after_first, 0);
    for (int i = 0; i < 3; ++i) {
        Dispatch("GET", "/customer_api/auth/profile");
        Dispatch("GET", "/nothing");
    }
    EXPECT_EQ(built, after_first);
}

TEST(Router, DefaultUnmatchedHandlersWriteNothing) {
    http::Router root;
    root.Use(Mark("mw"));
    root.Handle("/x", {"GET"}, Named("x"));
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{{"POST", "/x"}, {"GET", "/y"}}) {
        Request req = MakeRequest(method, target);
        Response resp;
        root.ServeHTTP(req, resp);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "");
        EXPECT_TRUE(resp.headers.Empty());
    }
}

TEST(Router, VariableTakesLongestSegmentThatLetsTheRestMatch) {
    std::map<std::string, std::string> vars;
    auto pieces = http::ParseTemplate("/files/{name}.json");
    EXPECT_TRUE(http::MatchTemplate(pieces, "/files/a.b.json", false, &vars));
    EXPECT_EQ(vars["name"], "a.b");
    EXPECT_FALSE(http::MatchTemplate(pieces, "/files/.json", false, nullptr));
    EXPECT_FALSE(http::MatchTemplate(pieces, "/files/a/b.json", false, nullptr));
}

TEST(CleanPath, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},       {"/", "/"},         {"//a//b//", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/../../b", "/b"},
        {"a/../..", ".."}, {"a/b/../c", "a/c"}, {"/..", "/"},       {"./", "."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(http::CleanPath(in), out) << in;
}

// What the server asks before it reads a body: the route's options, from the
// method and path alone; the route then runs as ServeHTTP would run it.
TEST(RouterResolve, GivesTheRouteOptionsBeforeTheBody) {
    http::Router root;
    const http::RouteOptions large{http::kLargeBodyLimit, false, nullptr, {}};
    const http::RouteOptions onLoop{http::kSmallBodyLimit, true, nullptr, {}};
    root.Use(Mark("r"));
    root.SetNotFound(Named("not-found"), onLoop);
    auto& api = root.Sub("/api");
    api.Handle("/api/json", {"POST"}, Named("json"));
    api.Handle("/api/upload", {"POST"}, Named("upload"), large);
    api.Handle("/api/fast", {"GET"}, Named("fast"), onLoop);
    api.Handle("/api/p/{name}", {"GET"}, Named("var"));

    using Kind = http::Router::Target::Kind;
    struct Case {
        std::string method, target;
        Kind kind;
        size_t body_limit;
        bool nonblocking;
        std::string body;  // after Serve
    };
    const std::vector<Case> cases = {
        {"POST", "/api/json", Kind::Route, http::kSmallBodyLimit, false, "[r]json"},
        {"POST", "/api/upload", Kind::Route, http::kLargeBodyLimit, false, "[r]upload"},
        {"GET", "/api/fast", Kind::Route, http::kSmallBodyLimit, true, "[r]fast"},
        {"GET", "/api/p/x", Kind::Route, http::kSmallBodyLimit, false, "[r]var"},
        {"GET", "/api/json", Kind::MethodNotAllowed, http::kSmallBodyLimit, false, ""},
        {"POST", "/nowhere", Kind::NotFound, http::kSmallBodyLimit, true, "not-found"},
        {"POST", "/api//upload", Kind::Redirect, http::kSmallBodyLimit, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Request req = MakeRequest(c.method, c.target);
        http::Router::Target target = root.Resolve(req);
        EXPECT_EQ(target.kind, c.kind);
        ASSERT_NE(target.options, nullptr);
        EXPECT_EQ(target.options->body_limit, c.body_limit);
        EXPECT_EQ(target.options->nonblocking, c.nonblocking);
        Response resp;
        root.Serve(target, req, resp);
        EXPECT_EQ(resp.body, c.body);
    }
}

}  // namespace
