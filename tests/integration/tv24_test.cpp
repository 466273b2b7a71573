// The IPTV operator's API through the real route table on loopback, against
// the tests' MariaDB and a fake core.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "session/session.hpp"

namespace {

using fakes::Answer;
using fakes::FakeServer;
using logging::Level;
using testenv::LogCapture;

// Users:
//   7 ann  basic account 701, static address 10.0.0.5, phone "+7 (900) 111-22-33"
//   8 bob  basic account 801, no phone
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, basic_account, mobile_telephone) VALUES
  (7, 'ann', 701, '+7 (900) 111-22-33'), (8, 'bob', 801, '');
INSERT INTO accounts (id, balance, credit) VALUES (701, 10, 0), (801, 0, 0);
INSERT INTO users_accounts (uid, account_id) VALUES (7, 701), (8, 801);
INSERT INTO service_links (id, user_id) VALUES (900, 7);
INSERT INTO iptraffic_service_links (id, ip_group_id) VALUES (900, 10);
INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (10, 167772165, -1);
INSERT INTO orvex_settings (variable, value) VALUES
  ('24tv_is_enabled', '1'), ('24tv_login', 'operator'), ('24tv_password', 's3cret-pw');
)sql";

// This and kPassword have to match the 24tv_login and 24tv_password rows in kData, because Post
// sends them by default. The gate test writes the same values again in its own INSERT, so a change
// has to be made there too.
constexpr const char* kOperator = "operator";
constexpr const char* kPassword = "s3cret-pw";

// One valid request per route. The gate and method tests loop over these, so a refusal there comes
// from the settings, the credentials or the method, not from a missing parameter.
struct Endpoint {
    const char* path;
    const char* query;  // complete and valid
    // Empty for the routes that read the query; Post then sends no body.
    const char* body;
    bool isAuth;        // failures carry "err"
};

const Endpoint kEndpoints[] = {
    {"/24tv/auth", "ip=10.0.0.5&phone=1", "", true},
    {"/24tv/cont", "user_id=7&sum=1&cont_id=c&trf_id=t&message=m", "", false},
    {"/24tv/packet", "", R"({"user":{"provider_uid":"7"},"packet":{"id":5}})", false},
    {"/24tv/delete_subscription", "user_id=7&sub_id=s", "", false},
};

// Builds the whole expected body, final newline included, since the tests compare bodies as exact
// strings. The message is pasted in without JSON escaping, so pass only text that needs none.
std::string Failure(const Endpoint& e, const std::string& message) {
    return e.isAuth ? "{\"status\":-1,\"err\":-1,\"errmsg\":\"" + message + "\"}\n"
                    : "{\"status\":-1,\"errmsg\":\"" + message + "\"}\n";
}

// GoogleTest makes a new fixture object for each test, so settings and scripted core replies
// changed by one test are set up anew for the next.
class Tv24Api : public ::testing::Test {
protected:
    // The rows are loaded and the core address is set before the portal starts, so the first
    // request already finds users, settings and a core to call.
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        // The fake core's port is asked for at run time, so the address cannot be a constant.
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        database = testenv::OpenHandle(tdb);
        tdb.Exec(kData);
        portal::Init();
        std::string error;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test sends requests
        // to a portal that did not start.
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        // A stray call to the core would get this 200 and could pass unnoticed, which is why the
        // tests also look at coreFake.Requests().
        coreFake.SetDefault(Answer(200, "{}"));
    }

    using Auth = std::optional<std::pair<std::string, std::string>>;

    // Sends one request to the portal and returns its response. POST is only the default method.
    // The query goes out exactly as written, so callers percent-encode it themselves, as in
    // "phone=%2B7+(900)". Passing std::nullopt as auth sends no basic credentials, which leaves
    // room for an Authorization header of the caller's own.
    http::ClientResponse Post(const std::string& path, const std::string& query, const std::string& body = "",
                              Auth auth = std::make_pair(std::string(kOperator), std::string(kPassword)),
                              const std::string& method = "POST", std::vector<http::Header> headers = {}) {
        http::ClientRequest req;
        req.method = method;
        req.url = portalServer.Base() + "/customer_api/integrations" + path + (query.empty() ? "" : "?" + query);
        req.basic_auth = std::move(auth);
        req.headers = std::move(headers);
        // An empty body leaves has_body at its default, so the "empty body" packet case sets no
        // body at all.
        if (!body.empty()) {
            req.body = body;
            req.has_body = true;
        }
        auto result = http::Do(req);
        // ASSERT_TRUE cannot be used here because it needs a function returning void. A transport
        // error is therefore recorded as a failure and the caller goes on with whatever response
        // there is.
        EXPECT_TRUE(result.ok) << result.error;
        return result.response;
    }

    // Deleting first leaves one row for the name, or none. std::nullopt means the setting is
    // missing, while "" stores an empty value; the gate test needs both. The strings go straight
    // into the SQL text, so they must not contain a single quote.
    void SetVariable(const std::string& name, const std::optional<std::string>& value) {
        tdb.Exec("DELETE FROM orvex_settings WHERE variable = '" + name + "'");
        if (value) tdb.Exec("INSERT INTO orvex_settings (variable, value) VALUES ('" + name + "', '" + *value + "')");
    }

    // Members are destroyed in reverse order, so the portal server goes first, and the fake core,
    // the database handle and the test database outlive it.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    FakeServer coreFake;
    testenv::PortalServer portalServer;
};

// ---- The gate ------------------------------------------------------------------

TEST_F(Tv24Api, GateRefusesBeforeAnythingElse) {
    struct Case {
        const char* name;
        // Changes made on top of the working settings; an empty list keeps them as they are, and
        // std::nullopt removes a row.
        std::vector<std::pair<std::string, std::optional<std::string>>> settings;
        Auth auth;
        std::vector<http::Header> headers;  // instead of auth
        const char* message;
    };
    const Auth good = std::make_pair(std::string(kOperator), std::string(kPassword));
    // The switch is on only for exactly "1", and it is looked at before the credentials: with "0"
    // and no credentials the answer is still "24tv is disabled". Login and password are compared
    // in full and by letter case. An empty or missing setting matches nothing, not even
    // credentials that are empty too.
    const Case cases[] = {
        {"switch 0", {{"24tv_is_enabled", "0"}}, good, {}, "24tv is disabled"},
        {"switch true", {{"24tv_is_enabled", "true"}}, good, {}, "24tv is disabled"},
        {"switch with a blank", {{"24tv_is_enabled", " 1"}}, good, {}, "24tv is disabled"},
        {"switch missing", {{"24tv_is_enabled", std::nullopt}}, good, {}, "24tv is disabled"},
        {"switch off wins over bad credentials", {{"24tv_is_enabled", "0"}}, std::nullopt, {}, "24tv is disabled"},
        {"no Authorization header", {}, std::nullopt, {}, "Basic auth failed"},
        {"another scheme", {}, std::nullopt, {{"Authorization", "Bearer operator"}}, "Basic auth failed"},
        {"wrong user", {}, std::make_pair(std::string("Operator"), std::string(kPassword)), {}, "Basic auth failed"},
        {"wrong password", {}, std::make_pair(std::string(kOperator), std::string("s3cret-pW")), {},
         "Basic auth failed"},
        {"password prefix", {}, std::make_pair(std::string(kOperator), std::string("s3cret")), {},
         "Basic auth failed"},
        {"login setting empty", {{"24tv_login", ""}}, good, {}, "Basic auth failed"},
        {"password setting missing", {{"24tv_password", std::nullopt}}, good, {}, "Basic auth failed"},
        {"empty settings refuse empty credentials", {{"24tv_login", ""}, {"24tv_password", ""}},
         std::make_pair(std::string(), std::string()), {}, "Basic auth failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the full working settings. Without this, the row removed by
        // "switch missing" would stay away and turn the later "Basic auth failed" cases into "24tv
        // is disabled".
        tdb.Exec("DELETE FROM orvex_settings");
        tdb.Exec(
            "INSERT INTO orvex_settings (variable, value) VALUES ('24tv_is_enabled', '1'), ('24tv_login', "
            "'operator'), ('24tv_password', 's3cret-pw')");
        for (const auto& [name, value] : c.settings) SetVariable(name, value);
        for (const auto& e : kEndpoints) {
            SCOPED_TRACE(e.path);
            LogCapture log;
            auto r = Post(e.path, e.query, e.body, c.auth, "POST", c.headers);
            // A refusal is still HTTP 200; only status -1 in the body tells the caller.
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, Failure(e, c.message));
            EXPECT_TRUE(log.Has(Level::Error, c.message)) << log.All();
            // The configured password must stay out of the log even when the request carried it.
            EXPECT_EQ(log.All().find(kPassword), std::string::npos) << log.All();
        }
    }
    // Nothing clears the recorded requests in this test, so this one check covers all 13 cases on
    // 4 routes, 52 requests.
    EXPECT_TRUE(coreFake.Requests().empty());
}

TEST_F(Tv24Api, OtherMethodsNeverReachTheHandlers) {
    for (const auto& e : kEndpoints) {
        SCOPED_TRACE(e.path);
        LogCapture log;
        // Credentials, query and body are all valid, so the method is the only thing that can keep
        // the request out.
        auto r = Post(e.path, e.query, e.body, std::make_pair(std::string(kOperator), std::string(kPassword)), "GET");
        EXPECT_EQ(r.body.find("status"), std::string::npos) << r.body;
        // For /24tv/auth this is the check that decides: its success answer is {"user_id":7},
        // which has no "status" for the line above to find.
        EXPECT_EQ(log.CountPrefix("Got 24TV"), 0u) << log.All();
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// ---- auth ---------------------------------------------------------------------

TEST_F(Tv24Api, AuthFindsTheCustomerByAddressThenByPhoneDigits) {
    struct Case {
        const char* name;
        std::string query;
        std::string want;
    };
    const std::string ann = "{\"user_id\":7}\n";
    // An empty phone has to end here as well. Bob's stored phone is '', so comparing empty with
    // empty would name user 8.
    const std::string notFound = "{\"status\":-1,\"err\":-1,\"errmsg\":\"User not found\"}\n";
    const Case cases[] = {
        {"by address", "ip=10.0.0.5&phone=000", ann},
        {"address wins over another customer's phone", "ip=10.0.0.5&phone=", ann},
        {"empty address: the phone decides", "ip=&phone=79001112233", ann},
        {"a name without value counts as present", "ip&phone=79001112233", ann},
        {"phone with plus, blanks, brackets and dashes", "ip=10.0.0.9&phone=%2B7+(900)+111-22-33", ann},
        {"first value of a repeated parameter", "ip=10.0.0.9&phone=79001112233&phone=1", ann},
        {"nobody", "ip=10.0.0.9&phone=79990000000", notFound},
        {"a phone without digits names nobody", "ip=&phone=", notFound},
        {"ip missing", "phone=79001112233", "{\"status\":-1,\"err\":-1,\"errmsg\":\"Not found ip in request\"}\n"},
        {"both missing: ip first", "", "{\"status\":-1,\"err\":-1,\"errmsg\":\"Not found ip in request\"}\n"},
        {"phone missing", "ip=10.0.0.5", "{\"status\":-1,\"err\":-1,\"errmsg\":\"Not found phone in request\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Post("/24tv/auth", c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// ---- cont ---------------------------------------------------------------------

TEST_F(Tv24Api, ContChargesOnceThroughTheCore) {
    // The core takes the request and closes the connection. The portal cannot know whether the
    // payment was made, so a second attempt might charge the customer twice.
    FakeServer::Reply silent;
    silent.close_without_reply = true;
    struct Case {
        const char* name;
        std::string query;
        FakeServer::Reply core;
        std::string want;
        std::string coreBody;  // "" when nothing may reach the core
    };
    const Case cases[] = {
        {"accepted: id as sent, as text", "user_id=7&sum=10.5&cont_id=00123&trf_id=trf&message=Film+%3CA%26B%3E",
         Answer(200, ""), "{\"id\":\"00123\",\"status\":1}\n",
         R"({"user_id":7,"mark":"00123","service_key":"trf","service_name":"Film \u003cA\u0026B\u003e","comment":"Film \u003cA\u0026B\u003e","amount":10.5})"},
        {"escapes in the id", "user_id=7&sum=1&cont_id=%3Cc%26%3E&trf_id=&message=", Answer(200, ""),
         "{\"id\":\"\\u003cc\\u0026\\u003e\",\"status\":1}\n",
         R"({"user_id":7,"mark":"\u003cc\u0026\u003e","service_key":"","service_name":"","comment":"","amount":1})"},
        {"sum and user id that do not parse count as 0", "user_id=7x&sum=ten&cont_id=c&trf_id=t&message=m",
         Answer(200, ""), "{\"id\":\"c\",\"status\":1}\n",
         R"({"user_id":0,"mark":"c","service_key":"t","service_name":"m","comment":"m","amount":0})"},
        {"core refuses: its message stays here", "user_id=7&sum=1&cont_id=c&trf_id=t&message=m",
         Answer(400, R"({"error":"no money"})"), "{\"status\":-1,\"errmsg\":\"Payment failed\"}\n",
         R"({"user_id":7,"mark":"c","service_key":"t","service_name":"m","comment":"m","amount":1})"},
        {"core silent: not sent again", "user_id=7&sum=1&cont_id=c&trf_id=t&message=m", silent,
         "{\"status\":-1,\"errmsg\":\"Payment failed\"}\n",
         R"({"user_id":7,"mark":"c","service_key":"t","service_name":"m","comment":"m","amount":1})"},
        {"user_id missing", "sum=1&cont_id=c&trf_id=t&message=m", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found user_id in request\"}\n", ""},
        {"sum missing", "user_id=7&cont_id=c&trf_id=t&message=m", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found sum in request\"}\n", ""},
        {"cont_id missing", "user_id=7&sum=1&trf_id=t&message=m", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found cont_id in request\"}\n", ""},
        {"trf_id missing", "user_id=7&sum=1&cont_id=c&message=m", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found trf_id in request\"}\n", ""},
        {"message missing", "user_id=7&sum=1&cont_id=c&trf_id=t", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found message in request\"}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests of the case before would spoil the count below.
        coreFake.ClearRequests();
        coreFake.Script("POST", "/api/customer/custom_service_payment", c.core);
        LogCapture log;
        auto r = Post("/24tv/cont", c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
        auto sent = coreFake.Requests();
        if (c.coreBody.empty()) {
            EXPECT_TRUE(sent.empty());
            // The parameter cases end here; what follows reads sent[0].
            continue;
        }
        // Stops before sent[0] is read from an empty list. A count of exactly one also shows that
        // a silent core is not asked again.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.coreBody);
        // "tok" is the core_token setting written in SetUp.
        EXPECT_EQ(sent[0].headers.Get("Cookie"), "token=tok");
        // Checked both ways: the error line must be there when the payment failed and must be
        // absent when it went through.
        EXPECT_EQ(log.Has(Level::Error, "Core payment failed"), c.want.find("Payment failed") != std::string::npos);
    }
}

// ---- packet -------------------------------------------------------------------

TEST_F(Tv24Api, PacketConnectsToTheBasicAccount) {
    struct Case {
        const char* name;
        std::string body;
        FakeServer::Reply core;
        std::string want;
        std::string coreBody;  // "" when nothing may reach the core
    };
    FakeServer::Reply silent;
    silent.close_without_reply = true;
    // Broken JSON, wrong types and unknown customers all get this same answer, so the caller
    // cannot tell them apart.
    const std::string bad = "{\"status\":-1,\"errmsg\":\"Bad request\"}\n";
    // The customer id arrives as a JSON string and is turned into the basic account before the
    // core is called: "7" becomes 701 and "8" becomes 801. The packet id must be a whole JSON
    // number, so "5" and 5.5 are both refused. "seven" counts as customer 0, who is not in kData.
    // Unlike in cont, the core's own error text is passed on to the caller.
    const Case cases[] = {
        {"connected", R"({"user":{"id":3,"provider_uid":"7"},"packet":{"id":5,"price":"1","name":"n","is_base":true},"type":"x"})",
         Answer(200, ""), "{\"status\":1}\n", R"({"account_id":701,"packet_id":5})"},
        {"text after the first value is ignored", R"({"user":{"provider_uid":"8"},"packet":{"id":6}} trailing)",
         Answer(200, ""), "{\"status\":1}\n", R"({"account_id":801,"packet_id":6})"},
        {"core refuses: its message", R"({"user":{"provider_uid":"7"},"packet":{"id":5}})",
         Answer(409, R"({"error":"Packet <x> already connected"})"),
         "{\"status\":-1,\"errmsg\":\"Packet \\u003cx\\u003e already connected\"}\n",
         R"({"account_id":701,"packet_id":5})"},
        {"core silent", R"({"user":{"provider_uid":"7"},"packet":{"id":5}})", silent,
         "{\"status\":-1,\"errmsg\":\"Connection with core not available\"}\n", R"({"account_id":701,"packet_id":5})"},
        {"provider_uid as a number", R"({"user":{"provider_uid":7},"packet":{"id":5}})", Answer(200, ""), bad, ""},
        {"packet id as text", R"({"user":{"provider_uid":"7"},"packet":{"id":"5"}})", Answer(200, ""), bad, ""},
        {"packet id with a fraction", R"({"user":{"provider_uid":"7"},"packet":{"id":5.5}})", Answer(200, ""), bad,
         ""},
        {"not JSON", "user=7", Answer(200, ""), bad, ""},
        {"empty body", "", Answer(200, ""), bad, ""},
        {"unknown customer", R"({"user":{"provider_uid":"99"},"packet":{"id":5}})", Answer(200, ""), bad, ""},
        {"provider_uid not a number: customer 0", R"({"user":{"provider_uid":"seven"},"packet":{"id":5}})",
         Answer(200, ""), bad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coreFake.ClearRequests();
        coreFake.Script("POST", "/api/customer/connect_24tv_service", c.core);
        auto r = Post("/24tv/packet", "", c.body);
        // The core's 409 is not forwarded as a status code.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
        auto sent = coreFake.Requests();
        if (c.coreBody.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.coreBody);
    }
}

// ---- delete_subscription ------------------------------------------------------

TEST_F(Tv24Api, DeleteSubscriptionPassesTheIdAsText) {
    struct Case {
        const char* name;
        std::string query;
        FakeServer::Reply core;
        std::string want;
        std::string coreTarget;  // "" when nothing may reach the core
    };
    // Success carries an empty errmsg here, unlike the packet route's plain {"status":1}.
    const std::string removed = "{\"status\":1,\"errmsg\":\"\"}\n";
    const std::string cannot = "{\"status\":-1,\"errmsg\":\"Can't remove service\"}\n";
    // sub_id is decoded and then encoded again for the core: "a+b%26c%3D" is "a b&c=", and
    // unescaped its "&" would start a new parameter. It is never read as a number, so "0042" keeps
    // its zeros, while user_id is one and "x" becomes 0.
    const Case cases[] = {
        {"removed", "user_id=7&sub_id=0042", Answer(200, ""), removed,
         "/api/customer/24tv_service?user_id=7&sub_id=0042"},
        {"sub_id escaped as one value", "user_id=7&sub_id=a+b%26c%3D", Answer(200, ""), removed,
         "/api/customer/24tv_service?user_id=7&sub_id=a+b%26c%3D"},
        {"user_id that does not parse is 0", "user_id=x&sub_id=1", Answer(200, ""), removed,
         "/api/customer/24tv_service?user_id=0&sub_id=1"},
        {"core refuses", "user_id=7&sub_id=1", Answer(404, R"({"error":"no such subscription"})"), cannot,
         "/api/customer/24tv_service?user_id=7&sub_id=1"},
        {"user_id missing", "sub_id=1", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found user_id in request\"}\n", ""},
        {"sub_id missing", "user_id=7", Answer(200, ""),
         "{\"status\":-1,\"errmsg\":\"Not found sub_id in request\"}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coreFake.ClearRequests();
        // Only the path is scripted; the query is checked through the recorded target.
        coreFake.Script("DELETE", "/api/customer/24tv_service", c.core);
        LogCapture log;
        auto r = Post("/24tv/delete_subscription", c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
        auto sent = coreFake.Requests();
        if (c.coreTarget.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "DELETE");
        EXPECT_EQ(sent[0].target, c.coreTarget);
        EXPECT_TRUE(sent[0].body.empty());
        // The caller sees just "Can't remove service", so the core's reason has to be found in the
        // log.
        if (c.want == cannot) { EXPECT_TRUE(log.Has(Level::Error, "no such subscription")) << log.All(); }
    }
}

}  // namespace
