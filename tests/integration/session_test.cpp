// Sessions, the session check, the request log and the connection table,
// through the real route table over loopback.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "app/routes.hpp"
#include "fakes/settings.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace {

using testenv::LogCapture;

using namespace std::chrono_literals;


// The main route table with two test routes behind the session check.
class Portal : public ::testing::Test {
protected:
    // The lifetime setting is written before portal::Init() and the server start, so whatever
    // those two read at start-up already finds it. The order of these steps matters for that
    // reason.
    void SetUp() override {
        testenv::SetSetting("session_lifetime", "2");
        portal::Init();
        std::string error;
        // Start() hands the route table to the lambda, which adds the test routes before the first
        // request can arrive. If the start fails, the fatal assertion makes gtest skip the test
        // body but still run TearDown(), so Stop() must cope with a server that did not come up.
        ASSERT_TRUE(portalServer.Start(
            [](app::CustomerRoutes& auth) {
                // Answers with the login of the session that the check resolved for this request,
                // so a test can tell from the body whose session was used, not merely that one was
                // accepted.
                auth.Reads("/customer_api/auth/whoami", {"GET"}, [](http::Request& req, http::Response& resp) {
                    auto user = portal::SessionUser(req);
                    resp.body = user ? user->Login : "none";
                });
                auth.Reads("/customer_api/auth/block", {"GET"}, [](http::Request&, http::Response& resp) {
                    // Holds its handler for two seconds. The keep-alive test relies on this being
                    // longer than its own 1500 ms limit, so the two numbers must be changed
                    // together.
                    std::this_thread::sleep_for(2s);
                    resp.body = "late";
                });
                // Runs OpenSession() behind a real request, with the request body taken as the
                // login. This lets a test see the reply and cookie as a client gets them, whereas
                // Login() below looks at a response that is never sent.
                auth.Reads("/customer_api/auth/login", {"POST"}, [](http::Request& req, http::Response& resp) {
                    db::User user;
                    user.ID = 7;
                    user.Login = req.body;
                    resp.headers.Set("Content-Type", "application/json");
                    portal::OpenSession(resp, req, user, "User logged: ", user.Login, true);
                });
            },
            &error))
            << error;
        base = portalServer.Base();
    }
    void TearDown() override { portalServer.Stop(); }
    // Sends one GET to the running server and hands back the raw result without asserting
    // anything. Callers have to look at ok first if a failed connection should be told apart from
    // a wrong reply.
    http::ClientResult Get(const std::string& target, std::vector<http::Header> headers = {}) {
        http::ClientRequest req;
        req.url = base + target;
        req.headers = std::move(headers);
        return http::Do(req);
    }
    // Opens a session in the test's own process and returns its id. The server runs in the same
    // process and looks sessions up in the same store, so the id works at once in a later Get().
    // On the way it checks the exact reply body and the start of the cookie.
    std::string Login(const std::string& login) {
        // Sessions are opened directly: the log-in endpoints come with their own parts.
        db::User user;
        user.ID = 7;
        user.Login = login;
        http::Request req;
        req.remote_addr = "127.0.0.1:1";
        http::Response resp;
        auto sid = portal::OpenSession(resp, req, user, "User logged: ", login, true);
        EXPECT_TRUE(sid);
        EXPECT_EQ(resp.body, "{\"sid_customer\":\"" + *sid + "\"}\n");
        std::string cookie = resp.headers.Get("Set-Cookie");
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The expiry date that follows varies and is left out of the comparison.
        EXPECT_EQ(cookie.rfind("sid_customer=" + *sid + "; Expires=", 0), 0u) << cookie;
        return *sid;
    }
    testenv::PortalServer portalServer;
    std::string base;
};

TEST_F(Portal, SessionIdIsARandomVersion4UUID) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant bits. regex_match covers the whole string, so upper-case digits or extra characters
    // fail too.
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto a = portal::NewUUIDv4(), b = portal::NewUUIDv4();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    EXPECT_NE(*a, *b);
}

TEST_F(Portal, SessionCheckTakesTheIdFromCookieOrHeader) {
    LogCapture log;
    std::string sid = Login("ann");
    struct Case {
        std::vector<http::Header> headers;
        int status;
        std::string body;
    };
    // The cases fix two rules of precedence. Of several cookies with the same name the last one
    // counts: "wrong" before the real id passes, "wrong" after it gives 401. A cookie also
    // outranks the Sec-WebSocket-Protocol header, so a good id in the header does not rescue a
    // request whose cookie is bad.
    std::vector<Case> cases{
        {{{"Cookie", "sid_customer=" + sid}}, 200, "ann"},
        {{{"Sec-WebSocket-Protocol", sid}}, 200, "ann"},
        {{{"Cookie", "sid_customer=wrong; sid_customer=" + sid}}, 200, "ann"},
        {{{"Cookie", "sid_customer=" + sid + "; sid_customer=wrong"}}, 401, "{\"error\":\"Request is not permitted\"}\n"},
        {{{"Sec-WebSocket-Protocol", sid}, {"Cookie", "sid_customer=bad"}}, 401,
         "{\"error\":\"Request is not permitted\"}\n"},
        {{}, 401, "{\"error\":\"Request is not permitted\"}\n"},
    };
    for (const auto& c : cases) {
        auto res = Get("/customer_api/auth/whoami", c.headers);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, c.body);
        // A refusal must also replace the client's cookie with one that has an expiry date, so
        // each 401 reply is checked for both parts.
        if (c.status == 401) {
            std::string cookie = res.response.headers.Get("Set-Cookie");
            EXPECT_EQ(cookie.rfind("sid_customer=", 0), 0u) << cookie;
            EXPECT_NE(cookie.find("; Expires="), std::string::npos) << cookie;
        }
    }
    // No cookie at all: the expired cookie carries an empty value.
    auto res = Get("/customer_api/auth/whoami");
    EXPECT_EQ(res.response.headers.Get("Set-Cookie").rfind("sid_customer=; Expires=", 0), 0u);
    // The whole session id never reaches the log.
    std::string all = log.All();
    // The log is read after all requests, so it covers accepted and declined ones alike, including
    // the case where the real id came with a wrong one. The login and the address must still be
    // there. The expected text stops before the port, which differs by connection.
    EXPECT_EQ(all.find(sid), std::string::npos) << all;
    EXPECT_NE(all.find("Accepted, user: ann, ip: 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("Request declined, sid_customer: "), std::string::npos);
}

TEST_F(Portal, ExpiredCookieEchoesOnlyValidCookieCharacters) {
    // The value comes in by the header because a semicolon inside a Cookie header would end the
    // pair. Unescaped it is x"y;z\w ok: ten characters, of which seven remain after the three are
    // dropped.
    auto res = Get("/customer_api/auth/whoami", {{"Sec-WebSocket-Protocol", "x\"y;z\\w ok"}});
    EXPECT_EQ(res.response.status, 401);
    std::string cookie = res.response.headers.Get("Set-Cookie");
    // Quote, semicolon and backslash are dropped; the remaining value holds a
    // blank, so it is sent quoted.
    EXPECT_EQ(cookie.substr(0, cookie.find("; Expires=")), "sid_customer=\"xyzw ok\"") << cookie;
}

TEST_F(Portal, OpenSessionWritesTheReplyAndTheCookie) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/customer_api/auth/login";
    req.body = "bob";
    // The test route sits behind the session check: reach it with a session.
    std::string sid = Login("seed");
    req.headers = {{"Cookie", "sid_customer=" + sid}};
    auto res = http::Do(req);
    ASSERT_TRUE(res.ok);
    // The match results point into res.response.body, so res has to stay alive and unchanged until
    // m[1] has been read below.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(res.response.body, m, std::regex("\\{\"sid_customer\":\"([0-9a-f-]{36})\"\\}\n")))
        << res.response.body;
    // The id in the reply names a new session: whoami answers "bob", although the log-in request
    // itself was made with the session of "seed".
    auto next = Get("/customer_api/auth/whoami", {{"Cookie", "sid_customer=" + m[1].str()}});
    EXPECT_EQ(next.response.body, "bob");
}

TEST_F(Portal, SessionsOfOneCustomerShareTheStoredRecordOnlyWhileItIsTheSame) {
    // Works like Login() but takes a complete user, because this test varies the id and the
    // account balance as well as the login.
    auto open = [](const db::User& user) {
        http::Request req;
        req.remote_addr = "127.0.0.1:1";
        http::Response resp;
        auto sid = portal::OpenSession(resp, req, user, "User logged: ", user.Login, true);
        EXPECT_TRUE(sid);
        return sid.value_or("");
    };
    db::User ann;
    ann.ID = 41;
    ann.Login = "ann";
    ann.Accounts.push_back(db::Account{});
    ann.Accounts[0].ID = 5;
    ann.Accounts[0].Balance = 10;
    const std::string first = open(ann), second = open(ann);
    ASSERT_NE(first, second);
    auto& store = portal::AuthUsers();
    // The comparison is between the handles, not the contents: two sessions with different ids
    // lead to the same stored object.
    EXPECT_EQ(store.GetShared(first), store.GetShared(second));  // one record for both sessions

    // Anything different, down to an account's balance: a record of its own.
    db::User paid = ann;
    // Only the balance changes, from 10 to 25. The new session must get its own record, and the
    // first one must still read 10, which shows that a stored record is not updated in place for
    // sessions already using it.
    paid.Accounts[0].Balance = 25;
    const std::string third = open(paid);
    ASSERT_NE(store.GetShared(third), store.GetShared(first));
    EXPECT_EQ(store.GetShared(third)->User().Accounts[0].Balance, 25);
    EXPECT_EQ(store.GetShared(first)->User().Accounts[0].Balance, 10);
    db::User other = ann;
    // Here just the id differs, 42 instead of 41, with login and balance equal. That alone must be
    // enough to separate the records.
    other.ID = 42;
    EXPECT_NE(store.GetShared(open(other)), store.GetShared(first));

    // Each session still ends on its own.
    EXPECT_TRUE(store.Delete(first));
    auto res = Get("/customer_api/auth/whoami", {{"Cookie", "sid_customer=" + second}});
    EXPECT_EQ(res.response.body, "ann");
    EXPECT_EQ(Get("/customer_api/auth/whoami", {{"Cookie", "sid_customer=" + first}}).response.status, 401);
}

TEST_F(Portal, RouteTableBehaviour) {
    LogCapture log;
    struct Case {
        std::string method, target;
        int status;
        std::string body, location;
    };
    // None of these requests carries a session, so a check that ran for the unknown path or the
    // wrong method would give 401 instead of the empty 200. The redirect case shows that repeated
    // slashes are collapsed while the query is kept, and HEAD gets the status of its GET without
    // the body.
    std::vector<Case> cases{
        {"GET", "/customer_api/", 200, "{}\n", ""},
        {"GET", "/customer_api/is_logged", 200, "{}\n", ""},
        {"GET", "/customer_api", 200, "", ""},
        {"GET", "//customer_api//is_logged?x=1", 301, "", "/customer_api/is_logged?x=1"},
        {"GET", "/customer_api/auth/nothing", 200, "", ""},  // not found: no session check
        {"POST", "/customer_api/auth/whoami", 200, "", ""},  // not allowed: no session check
        {"HEAD", "/customer_api/is_logged", 200, "", ""},
    };
    for (const auto& c : cases) {
        http::ClientRequest req;
        req.method = c.method;
        req.url = base + c.target;
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.response.body, c.body) << c.method << " " << c.target;
        if (!c.location.empty()) { EXPECT_EQ(res.response.headers.Get("Location"), c.location); }
    }
    std::string all = log.All();
    EXPECT_NE(all.find("Request error: not found, ip: 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("Request error: not allowed, ip: 127.0.0.1:"), std::string::npos) << all;
    EXPECT_NE(all.find("Request ip: 127.0.0.1:"), std::string::npos) << all;
    // Second proof that the session check stayed out of the way: it would have logged a declined
    // request.
    EXPECT_EQ(all.find("Request declined"), std::string::npos) << all;
}

TEST_F(Portal, RequestLogLeavesOutCredentials) {
    LogCapture log;
    // The result is ignored on purpose, since this test judges only what the request leaves in the
    // log.
    Get("/customer_api/is_logged?dpass=hunter2&apikey=k3y&x=1");
    http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/customer_api/unknown?token=t0k";
    // The path is unknown, yet the body is still logged. The login has to stay readable there
    // while the password beside it is left out.
    req.body = "{\"login\":\"ann\",\"password\":\"pw-s3cret\"}";
    http::Do(req);
    std::string all = log.All();
    for (const char* secret : {"hunter2", "k3y", "t0k", "pw-s3cret"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // Masking replaces the value and keeps the name, the order and harmless parameters, so x=1
    // comes through unchanged.
    EXPECT_NE(all.find("url: /customer_api/is_logged?dpass=***&apikey=***&x=1"), std::string::npos) << all;
    EXPECT_NE(all.find("\"login\":\"ann\""), std::string::npos) << all;
}

TEST_F(Portal, ConnectionDumpListsTheCallersOwnConnection) {
    auto res = Get("/customer_api/server_stat/anything?x=1");
    ASSERT_TRUE(res.ok);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    // The pattern allows exactly one entry and must match the whole body, so a second connection
    // in the table would fail the test. Ports and times vary and are matched as digits.
    std::regex want(
        "\\{\"127\\.0\\.0\\.1:[0-9]+\":\\{\"Object\":\\{\"client_ip\":\"127\\.0\\.0\\.1:[0-9]+\","
        "\"connection_status\":\"active\",\"change_status_time\":[0-9]+\\},\"Expiration\":[0-9]+\\}\\}\n");
    EXPECT_TRUE(std::regex_match(res.response.body, want)) << res.response.body;
    // Once idle, the connection leaves the table.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(portal::ConnCache().Snapshot().empty());
}

TEST_F(Portal, ManyKeepAliveClientsServedWhileAHandlerBlocks) {
    std::string sid = Login("ann");
    // launch::async forces a thread of its own. With the default policy the call might be deferred
    // until get(), and nothing would be blocked during the measurement.
    auto blocked = std::async(std::launch::async,
                              [&] { return Get("/customer_api/auth/block", {{"Cookie", "sid_customer=" + sid}}); });
    // Gives the blocking request time to reach its handler before the clock starts.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<int>> clients;
    for (int c = 0; c < 32; ++c) {
        clients.push_back(std::async(std::launch::async, [&] {
            int ok = 0;
            for (int i = 0; i < 10; ++i) {
                http::ClientRequest req;
                req.url = base + "/customer_api/is_logged";
                // A failed request is not reported by itself but leaves the count below 10, which
                // the check on get() then catches.
                if (http::DoShared(req).response.body == "{}\n") ++ok;
            }
            return ok;
        }));
    }
    // get() waits for each client, so all 320 requests are finished before the time is taken in
    // the next step.
    for (auto& c : clients) EXPECT_EQ(c.get(), 10);
    // The blocked handler sleeps 2 s and began about 100 ms before the clock, so it wakes near
    // 1900 ms. Finishing within 1500 ms means the clients did not have to wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(blocked.get().response.body, "late");
}

}  // namespace
