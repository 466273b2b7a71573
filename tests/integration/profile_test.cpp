// The profile, services and account actions through the real route table
// over loopback, behind a real session, against the tests' MariaDB and a fake
// core and IPTV operator.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace {

using fakes::FakeServer;
using logging::Level;
using testenv::LogCapture;

// Users:
//   1 ann    accounts 101 (1000.5 / credit 100) and 102 (234.067 / credit 0.5), both switched on;
//            services Internet (500 x 0.5, turbo mode) and TV (100.333) on 101; tariff Basic -> Plus
//   2 bob    no accounts
//   3 neg    account 301 (-0.001), internet off
//   4 locked an enciphered password that cannot be deciphered
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, email, mobile_telephone,
                   actual_address) VALUES
  (1, 'ann', 'annpw', 0, 101, 'Ann', 'ann@example.com', '79001112233', 'Main st 1'),
  (2, 'bob', 'bobpw', 0, 0, 'Bob', 'bob@example.com', '', ''),
  (3, 'neg', 'negpw', 0, 301, 'Neg', '', '', ''),
  (4, 'locked', 'not base64!', 1, 0, 'Locked', 'l@example.com', '79009990000', '');
INSERT INTO accounts (id, balance, credit, int_status) VALUES
  (101, 1000.5, 100, 1), (102, 234.067, 0.5, 1), (301, -0.001, 0, 0);
INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102), (3, 301);
INSERT INTO `groups` (id, group_name) VALUES (3, 'g3'), (7, 'g7');
INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 3);
INSERT INTO services_data (id, service_name, service_type) VALUES (5, 'Internet', 3), (6, 'TV', 0);
INSERT INTO periodic_services_data (id, cost) VALUES (5, 500), (6, 100.333);
INSERT INTO service_links (id, user_id, account_id, service_id, tariff_link_id) VALUES
  (50, 1, 101, 5, 70), (60, 1, 101, 6, 70);
INSERT INTO periodic_service_links (id, cost_coef) VALUES (50, 0.5);
INSERT INTO once_service_data (id, cost) VALUES (9, 30);
INSERT INTO turbo_mode_settings (id, name, duration, iptraf_service_id, once_service_id, incoming_limit,
                                 outgoing_limit, incoming_rate, outgoing_rate) VALUES
  (8, 'Turbo', 3600, 5, 9, 100, 50, 10, 5);
INSERT INTO tariffs (id, name) VALUES (7, 'Basic'), (8, 'Plus');
INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (70, 101, 7, 8);
)sql";

using fakes::Answer;

// The message goes in unescaped, so it must hold no quotes, backslashes or control characters. The
// closing newline belongs to the expected reply because bodies are compared whole: ErrorBody("")
// stands for {"error":""} plus a newline, which is not the same as the empty body some cases
// expect.
std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// Besides being the expected body, this is what the profile editing test compares a case's reply
// with to decide whether status 200 or 400 is due, so a case that expects success has to use this
// very text.
const std::string kOK = "{\"result\":\"OK\"}\n";

// googletest builds a new fixture object for each test, so rows, recorded core calls and the
// cookie start fresh. The settings and the core's address are set through free functions instead
// of members, so they do not go away with the object. SetUp therefore sets the core's address each
// time, and a test that adds settings needs them removed again, in its own body or in TearDown.
class ProfilePortal : public ::testing::Test {
protected:
    // Builds the whole chain a request runs through: core address, database handle, rows, portal,
    // server, session. The core address is set here for every test because one of the tests points
    // it at a port with no core behind it. A fatal failure in SetUp makes googletest skip the test
    // body but still run TearDown.
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        database = testenv::OpenHandle(tdb);
        tdb.Exec(kData);
        portal::Init();
        std::string error;
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        // The base address is read only once Start has succeeded, and the log-in comes last
        // because the requests in Call need both the address and the cookie.
        base = portalServer.Base();
        cookie = Login(Ann());
    }

    // The server is stopped before the setting goes, so no request can still be running while it
    // changes. Only the IPTV tests set tv24_api_url; it is removed here after every test so that
    // the address of a FakeServer that no longer exists does not reach the next one.
    void TearDown() override {
        portalServer.Stop();
        testenv::UnsetSetting("tv24_api_url");
    }

    // ann as her log-in left her in the session.
    static db::User Ann() {
        // The accounts carry nothing but their ids; balances, services and tariffs in the replies
        // come from the rows of kData. Keep the ids and the group in step with those rows: the
        // tests rely on session and database agreeing until they change one of the two on purpose.
        db::User user;
        user.ID = 1;
        user.Login = "ann";
        user.BasicAccount = 101;
        user.Groups = {3};
        db::Account a, b;
        a.ID = 101;
        b.ID = 102;
        user.Accounts = {a, b};
        return user;
    }

    // Makes a session straight from the given user, without the log-in route and its password
    // check. That is how tests get sessions the database would not back, such as user 99 or ann in
    // another group. The result is a whole Cookie header value of the form name=value.
    static std::string Login(const db::User& user) { return testenv::SessionCookie(user); }

    // Sends one request below /customer_api/auth. An empty body means that no body is sent at all,
    // and an empty sessionCookie means ann's session, so this helper cannot make a request without
    // a session or with extra headers; the cross-site test builds such requests by hand. The
    // target may carry a query string and goes into the URL as it stands.
    http::ClientResult Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& sessionCookie = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = base + "/customer_api/auth" + target;
        req.headers = {{"Cookie", sessionCookie.empty() ? cookie : sessionCookie}};
        if (!body.empty()) {
            req.body = body;
            req.has_body = true;
        }
        auto result = http::Do(req);
        // This check does not stop the test: after a transport failure the caller still gets the
        // result and its own checks on status and body run too. The message here then tells the
        // real cause.
        EXPECT_TRUE(result.ok) << result.error;
        return result;
    }

    // A plain insert with both texts spliced into the SQL, so they must hold no single quotes. It
    // does not replace a row that is already there; tests that go through several values delete
    // from orvex_settings first.
    void SetVariable(const std::string& name, const std::string& value) {
        tdb.Exec("INSERT INTO orvex_settings (variable, value) VALUES ('" + name + "', '" + value + "')");
    }

    // Members are destroyed in reverse order of declaration, so the order here matters: the portal
    // server goes first, then the fake core it calls, then the database handle, and the test
    // database last, after everything that uses it.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    FakeServer coreFake;
    testenv::PortalServer portalServer;
    std::string base;
    std::string cookie;
};

// ---- Profile and services ---------------------------------------------------

TEST_F(ProfilePortal, ProfileOfCustomerWithAccountsHasTotalsServicesAndTariffs) {
    // The totals in the reply are cut down to cents. Balance: 1000.5 + 234.067 = 1234.567 gives
    // 1234.56. Credit: 100 + 0.5 = 100.5. Monthly payment: Internet 500 x 0.5 = 250 plus TV
    // 100.333 gives 350.333, so 350.33. The password member is empty although the row holds one. A
    // find from position 0 that yields 0 means the body starts with the text.
    auto r = Call("GET", "/profile");
    ASSERT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
    ASSERT_FALSE(r.response.body.empty());
    EXPECT_EQ(r.response.body.back(), '\n');
    // Members in the record's order.
    EXPECT_EQ(r.response.body.rfind("{\"id\":1,\"basic_account\":101,\"login\":\"ann\",\"password\":\"\","
                                    "\"full_name\":\"Ann\",\"mobile_telephone\":\"79001112233\","
                                    "\"actual_address\":\"Main st 1\",\"is_active\":true,\"balance\":1234.56,"
                                    "\"credit\":100.5,\"payment_in_month\":350.33,\"tariffs\":[{\"id\":7,"
                                    "\"name\":\"Basic\",\"next_tariff_name\":\"Plus\",\"tariff_link_id\":70,"
                                    "\"account_id\":101}],\"accounts\":[{\"id\":101,",
                                    0),
              0u)
        << r.response.body;
    // The text includes the closing brace and the newline, which pins HotspotLogin as the last
    // member of the record. Together with the check of the beginning it leaves only the account
    // details in the middle to the parsed checks below.
    EXPECT_NE(r.response.body.find("\"groups\":[3],\"encrypted\":0,\"email\":\"ann@example.com\",\"is_juridical\":0,"
                                   "\"is_send_keep_alive\":false,\"HotspotLogin\":\"\"}\n"),
              std::string::npos)
        << r.response.body;

    json::Value v;
    // Parsing is fatal on failure because the lines after it dereference what Find returns without
    // a null check. The two size checks are fatal for the same reason, as the elements are then
    // read by index.
    ASSERT_TRUE(json::Unmarshal(r.response.body, v, json::Mode::Strict));
    const auto& accounts = v.Find("accounts")->array;
    ASSERT_EQ(accounts.size(), 2u);
    ASSERT_EQ(accounts[0].Find("services")->array.size(), 2u);
    EXPECT_EQ(accounts[0].Find("services")->array[0].Find("name")->string, "Internet");
    EXPECT_TRUE(accounts[1].Find("services")->IsNull());  // an account without services: null
}

// Each case logs in its own user and reads the same route. The users carry little more than an id
// and a login, so whatever else appears in the reply, such as bob's full name and e-mail, was read
// from the database during the request.
TEST_F(ProfilePortal, ProfileEdgeCases) {
    struct Case {
        const char* name;
        db::User session;
        std::string body;  // whole, or a fragment when fragment is set
        bool fragment;
    };
    db::User bob;
    bob.ID = 2;
    bob.Login = "bob";
    db::User neg;
    neg.ID = 3;
    neg.Login = "neg";
    // The flag is set only in the session object; the row of neg says nothing about it. The same
    // user serves two cases: the balance -0.001 becomes -0.01 because it is rounded down and not
    // towards zero, and the flag appears as true.
    neg.IsSendKeepAlive = true;
    db::User ghost;
    // No row in kData has id 99, so the session is valid while the user behind it cannot be found.
    // The expected body is empty and compared whole, so even a lone newline would fail the case.
    ghost.ID = 99;
    ghost.Login = "ghost";
    const Case cases[] = {
        {"no accounts: active, zero totals, nulls", bob,
         "{\"id\":2,\"basic_account\":0,\"login\":\"bob\",\"password\":\"\",\"full_name\":\"Bob\","
         "\"mobile_telephone\":\"\",\"actual_address\":\"\",\"is_active\":true,\"balance\":0,\"credit\":0,"
         "\"payment_in_month\":0,\"tariffs\":null,\"accounts\":null,\"groups\":null,\"encrypted\":0,"
         "\"email\":\"bob@example.com\",\"is_juridical\":0,\"is_send_keep_alive\":false,\"HotspotLogin\":\"\"}\n",
         false},
        {"negative balance floors away from zero, internet off is inactive", neg,
         "\"is_active\":false,\"balance\":-0.01,", true},
        {"keep-alive flag comes from the session", neg, "\"is_send_keep_alive\":true,", true},
        {"a user the database does not have: empty 200", ghost, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Call("GET", "/profile", "", Login(c.session));
        EXPECT_EQ(r.response.status, 200);
        // A fragment may stand anywhere in the body. A whole body is compared exactly, which also
        // covers the order of members, the null lists and the closing newline.
        if (c.fragment) {
            EXPECT_NE(r.response.body.find(c.body), std::string::npos) << r.response.body;
        } else {
            EXPECT_EQ(r.response.body, c.body);
        }
    }
}

// Values that may be absent are written as an object with the value and a Valid flag, not as plain
// JSON null. Internet (service 5) gets its turbo members from turbo_mode_settings row 8, whose
// iptraf_service_id is 5, and the cost 30 from once_service_data row 9. The coefficient 0.5 is
// reported beside the cost 500 and not multiplied into it.
TEST_F(ProfilePortal, ServicesListTurboModeMembersAsNullableObjects) {
    auto r = Call("GET", "/services");
    ASSERT_EQ(r.response.status, 200);
    EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
    EXPECT_NE(r.response.body.find(
                  "{\"id\":50,\"service_id\":5,\"name\":\"Internet\",\"tariff_link_id\":70,"
                  "\"cost_with_taxes\":500,\"cost\":500,\"cost_coef\":0.5,\"turbo_id\":{\"Int64\":8,\"Valid\":true},"
                  "\"turbo_name\":{\"String\":\"Turbo\",\"Valid\":true},\"turbo_duration\":{\"Int64\":3600,"
                  "\"Valid\":true},\"turbo_link_setting_id\":{\"Int64\":0,\"Valid\":false},\"turbo_cost\":"
                  "{\"Float64\":30,\"Valid\":true},"),
              std::string::npos)
        << r.response.body;
    // TV has no row in periodic_service_links, hence the coefficient 1, and no turbo settings,
    // hence zero values with Valid false. The cost keeps its three decimals here; only the totals
    // of the profile are cut to cents.
    EXPECT_NE(r.response.body.find("\"name\":\"TV\",\"tariff_link_id\":70,\"cost_with_taxes\":100.333,\"cost\":100.333,"
                                   "\"cost_coef\":1,\"turbo_id\":{\"Int64\":0,\"Valid\":false},\"turbo_name\":"
                                   "{\"String\":\"\",\"Valid\":false},"),
              std::string::npos)
        << r.response.body;

    // bob has no service links. The list is then the JSON value null with a newline, neither []
    // nor an empty body.
    db::User bob;
    bob.ID = 2;
    auto none = Call("GET", "/services", "", Login(bob));
    EXPECT_EQ(none.response.body, "null\n");
}

// ---- The action frame -------------------------------------------------------

TEST_F(ProfilePortal, ActionsSendTheSessionUserAndTheBodyToTheCore) {
    // Bodies are compared as text, so the order of members towards the core is part of the
    // expectation, and it differs between actions: user_id comes last for move_funds but first for
    // promised_payments. Names may change on the way too, as card becomes card_id.
    struct Case {
        const char* path;
        std::string body;
        const char* corePath;
        std::string coreBody;
    };
    // The user id is taken from the session: the first case sends user_id as a text and the core
    // still gets 1, so the member is neither used nor able to spoil the decoding. All source
    // accounts and links in the table are ann's, since a foreign one would be refused before the
    // core is asked.
    const Case cases[] = {
        {"/movefunds", R"({"account_id_from":101,"account_id_to":102,"amount":12.5,"user_id":"ignored"})",
         "/api/customer/move_funds", R"({"account_id_from":101,"account_id_to":102,"amount":12.5,"user_id":1})"},
        {"/promisedpayment", R"({"account_id":101,"value":300})", "/api/customer/promised_payments",
         R"({"user_id":1,"account_id":101,"value":300})"},
        {"/cardpayment", R"({"account_id":101,"card":123456,"secret":"0042"})", "/api/customer/card_payment",
         R"({"user_id":1,"account_id":101,"card_id":123456,"secret":"0042"})"},
        {"/turbomode", R"({"slink_id":50,"tms_id":8})", "/api/customer/enable_turbo_mode",
         R"({"slink_id":50,"user_id":1,"tms_id":8})"},
        {"/enablesuspend", R"({"account_id":101,"start":1700000000,"end":1700086400})",
         "/api/customer/enable_voluntary_blocking",
         R"({"account_id":101,"user_id":1,"start":1700000000,"end":1700086400})"},
        {"/disablesuspend", R"({"account_id":101})", "/api/customer/disable_voluntary_blocking",
         R"({"account_id":101,"user_id":1})"},
        {"/changeaccountintstatus", R"({"account_id":102,"int_status":0})",
         "/api/customer/change_account_int_status", R"({"account_id":102,"user_id":1,"int_status":0})"},
        {"/tariffs", R"({"account_id":101,"next_tariff_id":8,"tariff_link_id":70})", "/api/customer/tarifflinks",
         R"({"user_id":1,"account_id":101,"next_tariff_id":8,"tariff_link_id":70})"},
        // Into another customer's account: the core decides.
        {"/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":0.01})", "/api/customer/move_funds",
         R"({"account_id_from":101,"account_id_to":301,"amount":0.01,"user_id":1})"},
        // null decodes to an all-zero body.
        {"/cardpayment", "null", "/api/customer/card_payment",
         R"({"user_id":1,"account_id":0,"card_id":0,"secret":""})"},
    };
    // The default answers any path with success, so a request to a wrong path still gets a reply
    // and shows up as a difference in the recorded path below.
    coreFake.SetDefault(Answer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(" ") + c.body);
        // The fake core collects requests across the loop. Without this call the count of one
        // would fail from the second case on.
        coreFake.ClearRequests();
        auto r = Call("POST", c.path, c.body);
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, kOK);
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
        auto sent = coreFake.Requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].path, c.corePath);
        EXPECT_EQ(sent[0].body, c.coreBody);
    }
}

// For most actions the customer sees the core's own error text, or a fixed text when no connection
// is possible. The card payment gives the same reply in both situations, so the customer cannot
// tell a bad card from a core that is down.
TEST_F(ProfilePortal, ActionRefusalsCarryTheCoreMessageExceptTheCardPayment) {
    struct Case {
        const char* path;
        std::string body;
        bool coreUp;
        std::string reply;
    };
    const Case cases[] = {
        {"/promisedpayment", R"({"account_id":101,"value":300})", true, ErrorBody("Promised payment limit")},
        {"/movefunds", R"({"account_id_from":101,"account_id_to":102,"amount":1})", true,
         ErrorBody("Promised payment limit")},
        {"/cardpayment", R"({"account_id":101,"card":1,"secret":"x"})", true,
         ErrorBody("Card number or pin is invalid")},
        {"/enablesuspend", R"({"account_id":101})", false, ErrorBody("Connection with core not available")},
        {"/cardpayment", R"({"account_id":101,"card":1,"secret":"x"})", false,
         ErrorBody("Card number or pin is invalid")},
    };
    coreFake.SetDefault(Answer(400, R"({"error":"Promised payment limit"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + std::string(c.coreUp ? " core up" : " core down"));
        // The address stays in force until it is set again, so every case sets it, also those with
        // the core up: the last card payment would otherwise depend on the case before it. For a
        // core that is down it names a port other than the fake core's.
        core::SetBaseAddress("127.0.0.1", std::to_string(c.coreUp ? coreFake.Port() : testenv::FreePort()));
        auto r = Call("POST", c.path, c.body);
        EXPECT_EQ(r.response.status, 400);
        EXPECT_EQ(r.response.body, c.reply);
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
    }
}

// One action stands for the shared way of decoding. Among the bodies are a text where a number
// belongs, a fraction for an integer id, and an array in place of an object. The empty entry is
// sent without any body, because Call leaves it out.
TEST_F(ProfilePortal, UndecodableActionBodiesEndWithEmptyReplyAndNoCoreCall) {
    const std::string bodies[] = {"", "not json", R"({"account_id":"5","value":1})", R"({"account_id":1.5})",
                                  "[]", R"({"account_id":1,"value":"2"})"};
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // The capture is created before the request and lives for one round of the loop, so a line
        // logged for an earlier body cannot satisfy the check for this one.
        LogCapture log;
        auto r = Call("POST", "/promisedpayment", body);
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, "");
        size_t infos = 0;
        // The comparison adds 1 or 0. At least one Info line is asked for and not exactly one, so
        // further Info lines logged for the same request do not fail the test.
        for (const auto& [level, msg] : log.Peek()) infos += level == Level::Info;
        EXPECT_GE(infos, 1u) << log.All();
    }
    // Nothing clears the recorded requests inside the loop, so this one check covers all the
    // bodies.
    EXPECT_TRUE(coreFake.Requests().empty());
}

TEST_F(ProfilePortal, TransferAmountsAndPromisedValuesMustBeAboveZero) {
    // The three ways a request can end: Refused is status 400 with a fixed message and a Warn
    // line, Undecodable is status 200 with an empty body, and ToCore means the core was asked
    // exactly once. In the first two the core hears nothing.
    enum class Outcome { Refused, Undecodable, ToCore };
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        Outcome outcome;
        std::string detail;  // Refused: the Warn line; ToCore: the body the core receives
    };
    // The Warn line shows the number as it was decoded, not as it was sent: 1e-400 and a missing
    // member both appear as 0, while -0.0 keeps its sign and appears as -0.
    const std::string moveWarn = "Account action refused, transfer amount ";
    const std::string fromTo = " from account 101 to account 301 of user 1 is not above 0";
    const std::string promisedWarn = "Account action refused, promised payment value ";
    const std::string onAccount = " on account 101 of user 1 is not above 0";
    // Amounts are decoded as doubles, which explains the borders. 1e-400 is too small and becomes
    // 0, so it is refused as an amount; 1e400 is too large and fails to decode. Minus zero equals
    // zero and is therefore not above it. 5e-324 is the smallest positive double and passes.
    // 1.7e308 reaches the core as 1.7e+308: the same number, written anew.
    const Case cases[] = {
        // A negative transfer would take the money out of the other customer's account.
        {"negative transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":-100})",
         Outcome::Refused, moveWarn + "-100" + fromTo},
        {"zero transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":0})", Outcome::Refused,
         moveWarn + "0" + fromTo},
        {"minus zero", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":-0.0})",
         Outcome::Refused, moveWarn + "-0" + fromTo},
        {"below the smallest double: 0", "/movefunds",
         R"({"account_id_from":101,"account_id_to":301,"amount":1e-400})", Outcome::Refused, moveWarn + "0" + fromTo},
        {"amount missing", "/movefunds", R"({"account_id_from":101,"account_id_to":301})", Outcome::Refused,
         moveWarn + "0" + fromTo},
        {"amount null", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":null})",
         Outcome::Refused, moveWarn + "0" + fromTo},
        {"a tiny negative", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":-1e-300})",
         Outcome::Refused, moveWarn + "-1e-300" + fromTo},
        // Refused before the ownership check: the other customer's account is not looked at.
        {"negative transfer out of another's account", "/movefunds",
         R"({"account_id_from":301,"account_id_to":101,"amount":-5})", Outcome::Refused,
         moveWarn + "-5 from account 301 to account 101 of user 1 is not above 0"},
        {"negative promised payment", "/promisedpayment", R"({"account_id":101,"value":-300})", Outcome::Refused,
         promisedWarn + "-300" + onAccount},
        {"zero promised payment", "/promisedpayment", R"({"account_id":101,"value":0})", Outcome::Refused,
         promisedWarn + "0" + onAccount},
        {"minus zero promised payment", "/promisedpayment", R"({"account_id":101,"value":-0})", Outcome::Refused,
         promisedWarn + "-0" + onAccount},
        {"value missing", "/promisedpayment", R"({"account_id":101})", Outcome::Refused,
         promisedWarn + "0" + onAccount},
        // Numbers beyond a double and texts do not decode: the empty reply of such a body.
        {"huge transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":1e400})",
         Outcome::Undecodable, ""},
        {"huge negative transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":-1e400})",
         Outcome::Undecodable, ""},
        {"transfer amount as text", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":"-100"})",
         Outcome::Undecodable, ""},
        {"huge promised payment", "/promisedpayment", R"({"account_id":101,"value":1e400})", Outcome::Undecodable,
         ""},
        // Above 0 the core decides, however small or large.
        {"smallest positive transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":301,"amount":5e-324})",
         Outcome::ToCore, R"({"account_id_from":101,"account_id_to":301,"amount":5e-324,"user_id":1})"},
        {"largest transfer", "/movefunds", R"({"account_id_from":101,"account_id_to":102,"amount":1.7e308})",
         Outcome::ToCore, R"({"account_id_from":101,"account_id_to":102,"amount":1.7e+308,"user_id":1})"},
        {"positive promised payment", "/promisedpayment", R"({"account_id":102,"value":0.01})", Outcome::ToCore,
         R"({"user_id":1,"account_id":102,"value":0.01})"},
    };
    coreFake.SetDefault(Answer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.body);
        coreFake.ClearRequests();
        LogCapture log;
        auto r = Call("POST", c.path, c.body);
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
        const auto sent = coreFake.Requests();
        switch (c.outcome) {
            case Outcome::Refused:
                EXPECT_EQ(r.response.status, 400);
                EXPECT_EQ(r.response.body, ErrorBody("Invalid amount"));
                EXPECT_TRUE(log.Has(Level::Warn, c.detail)) << log.All();
                // A failed ownership check logs a line that begins with exactly this text, while
                // the amount lines go on with "transfer amount" or "promised payment value". Its
                // absence shows that the amount is checked first, which matters for the case that
                // moves -5 out of account 301.
                EXPECT_FALSE(log.HasPrefix(Level::Warn, "Account action refused, account")) << log.All();
                EXPECT_TRUE(sent.empty());
                break;
            case Outcome::Undecodable:
                EXPECT_EQ(r.response.status, 200);
                EXPECT_EQ(r.response.body, "");
                EXPECT_TRUE(sent.empty());
                break;
            case Outcome::ToCore:
                EXPECT_EQ(r.response.status, 200);
                EXPECT_EQ(r.response.body, kOK);
                // Fatal, because the next line reads the first element. It leaves the whole test,
                // so later cases do not run after such a failure.
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].body, c.detail);
                break;
        }
    }
}

// ---- Profile editing --------------------------------------------------------

TEST_F(ProfilePortal, ProfileEditingNeedsTheSwitchAndARowOfTheCustomersGroups) {
    // Two conditions must hold: the variable has to permit editing, and a row for one of the
    // customer's groups, or for group 0, has to give a mask other than 0. The first row that
    // applies decides: with {3, 0} before {0, 15}, ann in group 3 gets mask 0 and is refused,
    // although the row for group 0 would allow everything.
    struct Case {
        const char* name;
        const char* variable;  // nullptr: no row
        std::vector<std::pair<int64_t, int64_t>> rows;  // group, mask
        std::string reply;
    };
    const Case cases[] = {
        {"variable missing", nullptr, {{0, 15}}, ErrorBody("sql: no rows in result set")},
        {"variable yes", "yes", {{0, 15}}, ErrorBody("Edit profile not allowed")},
        {"variable 0", "0", {{0, 15}}, ErrorBody("Edit profile not allowed")},
        {"only another group's row", "1", {{7, 2}}, ErrorBody("Edit profile not allowed")},
        {"mask 0", "1", {{3, 0}, {0, 15}}, ErrorBody("Edit profile not allowed")},
        {"group 0 row applies", "1", {{7, 2}, {0, 15}}, kOK},
    };
    coreFake.SetDefault(Answer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both tables are emptied so that each case starts without a switch and without rows. The
        // order of the inserts below then decides which row comes first.
        tdb.Exec("DELETE FROM orvex_settings; DELETE FROM edit_profile_settings");
        if (c.variable) SetVariable("customer_portal_edit_profile", c.variable);
        for (auto [group, mask] : c.rows)
            tdb.Exec("INSERT INTO edit_profile_settings (group_id, available_fields) VALUES (" +
                     std::to_string(group) + ", " + std::to_string(mask) + ")");
        auto r = Call("PUT", "/profile", R"({"full_name":"New"})");
        EXPECT_EQ(r.response.body, c.reply);
        // The status follows from the expected reply: 200 with kOK, 400 with any of the error
        // texts. This includes the missing variable, whose database error text is passed on to the
        // customer.
        EXPECT_EQ(r.response.status, c.reply == kOK ? 200 : 400);
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
    }
}

// The expected bodies show the bits of the mask: 1 password, 2 full name, 4 e-mail, 8 mobile
// telephone. Mask 6 is 2 + 4, so name and e-mail come from the request while telephone and
// password come from the database. The core always gets all four fields, so a field that is not
// permitted is sent with its stored value and not left out.
TEST_F(ProfilePortal, ProfileEditingTakesMaskedFieldsFromTheBodyAndTheRestFromTheDatabase) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> rows;  // group, mask, in id order
        std::vector<int64_t> groups;
        std::string body;
        std::string coreBody;
    };
    // Changes every field and also names user 77. The core must still receive user 1 in each case,
    // which shows that the id comes from the session here as well.
    const std::string all = R"({"user_id":77,"full_name":"N","email":"n@x","mobile_telephone":"7999","password":"np"})";
    const Case cases[] = {
        {"group 3 gets mask 15", {{7, 2}, {0, 15}}, {3}, all,
         R"({"user_id":1,"full_name":"N","email":"n@x","mobile_telephone":"7999","password":"np"})"},
        {"group 7 gets mask 2", {{7, 2}, {0, 15}}, {7}, all,
         R"({"user_id":1,"full_name":"N","email":"ann@example.com","mobile_telephone":"79001112233","password":"annpw"})"},
        {"mask 6", {{0, 6}}, {3}, all,
         R"({"user_id":1,"full_name":"N","email":"n@x","mobile_telephone":"79001112233","password":"annpw"})"},
        {"mask 1 with an empty password keeps the stored one", {{0, 1}}, {3},
         R"({"full_name":"N","password":""})",
         R"({"user_id":1,"full_name":"Ann","email":"ann@example.com","mobile_telephone":"79001112233","password":"annpw"})"},
        {"mask 8", {{0, 8}}, {3}, all,
         R"({"user_id":1,"full_name":"Ann","email":"ann@example.com","mobile_telephone":"7999","password":"annpw"})"},
    };
    SetVariable("customer_portal_edit_profile", "1");
    // Scripted once for the whole loop: clearing the recorded requests does not remove the answer,
    // and it serves any number of calls.
    coreFake.Script("PUT", "/api/customer/profile", Answer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec("DELETE FROM edit_profile_settings");
        for (auto [group, mask] : c.rows)
            tdb.Exec("INSERT INTO edit_profile_settings (group_id, available_fields) VALUES (" +
                     std::to_string(group) + ", " + std::to_string(mask) + ")");
        db::User user = Ann();
        // Only the session's groups change; the database keeps ann in group 3. The second case
        // still gets mask 2 from the row for group 7, so the groups that count here are those of
        // the session. For group 3 the first row does not apply and the row for group 0 gives mask
        // 15.
        user.Groups = c.groups;
        coreFake.ClearRequests();
        auto r = Call("PUT", "/profile", c.body, Login(user));
        EXPECT_EQ(r.response.body, kOK);
        auto sent = coreFake.Requests("/api/customer/profile");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "PUT");
        EXPECT_EQ(sent[0].body, c.coreBody);
    }
}

// The steps build on each other, so their order matters: the mask goes from 6 to 3, the core's
// answer from success to refusal, and the table is dropped at the end. Each block has its own
// LogCapture or request list, so that it sees only its own traces.
TEST_F(ProfilePortal, ProfileEditingFailures) {
    SetVariable("customer_portal_edit_profile", "1");
    // Mask 6 lacks the password bit, so the stored password would have to go to the core along
    // with the new name. That is what makes the edit of user 4 fail, whose password is marked as
    // encrypted but cannot be deciphered.
    tdb.Exec("INSERT INTO edit_profile_settings (group_id, available_fields) VALUES (0, 6)");
    db::User locked;
    locked.ID = 4;
    locked.Login = "locked";

    // The stored password could not be deciphered: never send it as empty.
    {
        LogCapture log;
        auto r = Call("PUT", "/profile", R"({"full_name":"L"})", Login(locked));
        EXPECT_EQ(r.response.status, 400);
        EXPECT_EQ(r.response.body, ErrorBody("Internal error"));
        EXPECT_TRUE(log.HasPrefix(Level::Error, "Edit profile refused")) << log.All();
    }
    // With the password bit and a new password the stored one is not needed.
    tdb.Exec("UPDATE edit_profile_settings SET available_fields = 3");
    coreFake.Script("PUT", "/api/customer/profile", Answer(200, "{}"));
    {
        // Mask 3 is password plus full name. The new password replaces the unreadable one, while
        // e-mail and telephone are still filled in from the row of user 4.
        auto r = Call("PUT", "/profile", R"({"full_name":"L","password":"fresh"})", Login(locked));
        EXPECT_EQ(r.response.body, kOK);
        auto sent = coreFake.Requests("/api/customer/profile");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body,
                  R"({"user_id":4,"full_name":"L","email":"l@example.com","mobile_telephone":"79009990000","password":"fresh"})");
    }
    // Removes the successful edit from the record, so that the count at the end of the test covers
    // only the steps from here on.
    coreFake.ClearRequests();
    // A body that does not decode: logged at Error, empty 200.
    {
        LogCapture log;
        auto r = Call("PUT", "/profile", R"({"full_name":5})");
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, "");
        size_t errors = 0;
        for (const auto& [level, msg] : log.Peek()) errors += level == Level::Error;
        // Exactly one Error line, unlike the other actions, where a body that does not decode is
        // reported at Info.
        EXPECT_EQ(errors, 1u) << log.All();
    }
    // The core refuses.
    coreFake.Script("PUT", "/api/customer/profile", Answer(400, R"({"error":"Email is busy"})"));
    // Mask 3 does not include the e-mail, so the core is asked with the stored address and not
    // with b@x. What is checked is that the core's refusal text reaches the customer unchanged.
    EXPECT_EQ(Call("PUT", "/profile", R"({"email":"b@x"})").response.body, ErrorBody("Email is busy"));
    // The rows cannot be read.
    tdb.Exec("DROP TABLE edit_profile_settings");
    {
        // The customer gets only the general message, while the database's own text goes to the
        // log. With the table gone no later edit could succeed, so this step has to remain the
        // last one.
        LogCapture log;
        auto r = Call("PUT", "/profile", R"({"email":"b@x"})");
        EXPECT_EQ(r.response.body, ErrorBody("Error while fetching settings edit profile"));
        EXPECT_TRUE(log.HasLike(Level::Error, "Error while fetching settings edit profile: ",
                                "edit_profile_settings' doesn't exist"))
            << log.All();
    }
    // Since the list was cleared there were three edits: the body that did not decode and the
    // unreadable settings stopped before the core, which leaves the one that it refused.
    EXPECT_EQ(coreFake.Requests().size(), 1u);  // only the refused edit
}

// ---- Socially significant resources ----------------------------------------

TEST_F(ProfilePortal, SIRServiceIsOfferedOnlyWhenSwitchedOnAndNotHeld) {
    // The reply is a bare 0 or 1, without JSON members and without a newline. The switch is read
    // differently from the one for profile editing: a missing row or "0" is off and any other text
    // is on, even an empty one, whereas "yes" does not permit editing.
    struct Case {
        const char* name;
        const char* enabled;    // nullptr: no row
        const char* serviceID;  // nullptr: no row
        const char* reply;
    };
    // Service 12 appears in no row of kData, so the offer depends only on whether ann holds the
    // service and not on whether it exists. Service 6 is the TV she has on account 101, hence 0 in
    // the last case.
    const Case cases[] = {
        {"enabled missing", nullptr, "12", "0"},
        {"enabled 0", "0", "12", "0"},
        {"service id missing", "1", nullptr, "0"},
        {"service id not a number", "1", "twelve", "0"},
        {"not held", "1", "12", "1"},
        {"empty text counts as on", "", "12", "1"},
        {"any other text counts as on", "no", "12", "1"},
        {"already held", "1", "6", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec("DELETE FROM orvex_settings");
        if (c.enabled) SetVariable("sir_is_enabled", c.enabled);
        if (c.serviceID) SetVariable("sir_service_id", c.serviceID);
        auto r = Call("GET", "/is_allowed_sir_connect_service");
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, c.reply);
    }
}

TEST_F(ProfilePortal, SIRConnectionGoesToTheBasicAccount) {
    // The first call succeeds and the second is refused, in this order. The third request of the
    // test must not reach the core, so no third answer is scripted.
    coreFake.ScriptSequence("POST", "/api/customer/connect_sir_service",
                            {Answer(200, "{}"), Answer(400, R"({"error":"Service is off"})")});
    auto ok = Call("POST", "/sir_connect_service");
    EXPECT_EQ(ok.response.body, kOK);
    EXPECT_EQ(ok.response.headers.Get("Content-Type"), "application/json");
    ASSERT_EQ(coreFake.Requests().size(), 1u);
    // The request has no body, so the account can only come from the session's user. The core gets
    // the account alone, without a user id.
    EXPECT_EQ(coreFake.Requests()[0].body, R"({"account_id":101})");

    // Created after the successful call, this capture serves both refusals below. In the first one
    // the core's text goes only to the log and the customer gets the general message.
    LogCapture log;
    auto refused = Call("POST", "/sir_connect_service");
    EXPECT_EQ(refused.response.status, 400);
    EXPECT_EQ(refused.response.body, ErrorBody("Failed activate socially significant resources service"));
    EXPECT_TRUE(log.Has(Level::Error, "Failed activate socially significant resources service: Service is off"))
        << log.All();

    // The basic account the log-in saw, no longer linked to ann: refused, the core not asked.
    tdb.Exec("UPDATE users_accounts SET is_deleted = 1 WHERE uid = 1 AND account_id = 101");
    // Drops the two earlier calls so that the empty list below speaks for the third request alone.
    // The session still names 101 as basic account; the refusal comes from the link in the
    // database, looked up anew during the request.
    coreFake.ClearRequests();
    auto gone = Call("POST", "/sir_connect_service");
    EXPECT_EQ(gone.response.status, 400);
    EXPECT_EQ(gone.response.body, ErrorBody("Account not found"));
    EXPECT_TRUE(coreFake.Requests().empty());
    EXPECT_TRUE(log.Has(Level::Warn, "Account action refused, account 101 is not an account of user 1")) << log.All();
}

// ---- Services a customer connects and removes -------------------------------

TEST_F(ProfilePortal, IndependentServiceRowDecidesWhatIsConnected) {
    // A row may name a service, a tariff, both or neither, with 0 meaning none. Row 3 is tied to
    // group 3, which is ann's; the others have group 0 and apply to everybody.
    tdb.Exec(
        "INSERT INTO independent_connect_services (id, service_id, tariff_id, group_id, is_enabled) VALUES "
        "(1, 5, 0, 0, 1), (2, 0, 9, 0, 1), (3, 5, 9, 3, 1), (4, 0, 0, 0, 1)");
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> coreCalls;  // path and body
        std::string reply;
    };
    // The customer sends only the id of the row, and the service and tariff ids towards the core
    // come from the row itself. is_use_bonus becomes 0 when it is missing. A row with neither id
    // is an error with status 400, whereas an unknown row gives status 200 with an empty body.
    const Case cases[] = {
        {"service", R"({"account_id":101,"setting_id":1,"is_use_bonus":1})",
         {"/api/customer/connect_service {\"account_id\":101,\"user_id\":1,\"service_id\":5,\"is_use_bonus\":1}"},
         kOK},
        {"tariff", R"({"account_id":101,"setting_id":2})",
         {"/api/customer/connect_tariff {\"account_id\":101,\"user_id\":1,\"tariff_id\":9,\"is_use_bonus\":0}"},
         kOK},
        {"both (a row of the customer's group); the second answers", R"({"account_id":102,"setting_id":3})",
         {"/api/customer/connect_service {\"account_id\":102,\"user_id\":1,\"service_id\":5,\"is_use_bonus\":0}",
          "/api/customer/connect_tariff {\"account_id\":102,\"user_id\":1,\"tariff_id\":9,\"is_use_bonus\":0}"},
         ErrorBody("No tariff for you")},
        {"neither", R"({"account_id":101,"setting_id":4})", {}, ErrorBody("Setting is incorrect")},
        {"no such row", R"({"account_id":101,"setting_id":5})", {}, ""},
        {"body does not decode", R"({"account_id":101,"setting_id":"1"})", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Service and tariff alone succeed; row 3 gets the tariff's refusal.
        const bool both = c.coreCalls.size() == 2;
        coreFake.Script("POST", "/api/customer/connect_service", Answer(200, "{}"));
        coreFake.Script("POST", "/api/customer/connect_tariff",
                        both ? Answer(400, R"({"error":"No tariff for you"})") : Answer(200, "{}"));
        coreFake.ClearRequests();
        auto r = Call("POST", "/independent_connect_services", c.body);
        EXPECT_EQ(r.response.body, c.reply);
        // An expected reply that starts with an error member means 400; kOK and the empty reply
        // mean 200. A new case gets its status from its reply in the same way.
        EXPECT_EQ(r.response.status, c.reply.rfind("{\"error", 0) == 0 ? 400 : 200);
        std::vector<std::string> calls;
        for (const auto& rec : coreFake.Requests()) calls.push_back(rec.path + " " + rec.body);
        // Compares the whole list in order, so for row 3 the service has to be connected before
        // the tariff. An empty list means that the core was not asked.
        EXPECT_EQ(calls, c.coreCalls);
    }
}

// The reply is the same for a foreign account, service link or tariff link, and the log line tells
// which check refused. Each row added below breaks just one condition, so that no other check can
// be the one that refuses.
TEST_F(ProfilePortal, ActionsActOnlyOnTheCustomersOwnAccounts) {
    // 103: ann's link deleted; 104: linked to ann, the account deleted;
    // 80: neg's service link, 61: ann's deleted one, 62: ann's on neg's
    // account 301; tariff links 71: neg's (account 301), 72: ann's on 102,
    // 73: ann's on 101, deleted.
    tdb.Exec("INSERT INTO accounts (id, is_deleted) VALUES (103, 0), (104, 1);"
             "INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 103, 1), (1, 104, 0);"
             "INSERT INTO service_links (id, user_id, account_id, service_id, is_deleted) VALUES "
             "(80, 3, 301, 5, 0), (61, 1, 101, 6, 1), (62, 1, 301, 6, 0);"
             "INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id, is_deleted) VALUES "
             "(71, 301, 7, 8, 0), (72, 102, 7, 8, 0), (73, 101, 7, 8, 1);"
             "INSERT INTO independent_connect_services (id, service_id, group_id, is_enabled) VALUES (1, 5, 0, 1)");
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        std::string refused;  // the Warn line after "Account action refused, "
    };
    const std::string account301 = "account 301 is not an account of user 1";
    const auto slink = [](int id) { return "service link " + std::to_string(id) + " is not a service link of user 1"; };
    // The account is fixed at 101 because the bodies that expect this line all name that account.
    // The check is narrower than "a link of the customer": link 72 is on ann's own account 102 and
    // is refused all the same.
    const auto tariffLink = [](int id) {
        return "tariff link " + std::to_string(id) + " is not a tariff link of account 101 of user 1";
    };
    const auto tariffChange = [](int link) {
        return R"({"account_id":101,"next_tariff_id":8,"tariff_link_id":)" + std::to_string(link) + "}";
    };
    // When account and link are both given, the account is checked first: 301 with ann's valid
    // link 70 is reported as an account. A missing tariff_link_id counts as 0 and is refused as
    // link 0. Service link 62 carries ann's user id but sits on account 301, so the user id alone
    // is not enough.
    const Case cases[] = {
        {"POST", "/movefunds", R"({"account_id_from":301,"account_id_to":101,"amount":5})", account301},
        {"POST", "/promisedpayment", R"({"account_id":301,"value":300})", account301},
        {"POST", "/promisedpayment", R"({"account_id":103,"value":300})", "account 103 is not an account of user 1"},
        {"POST", "/promisedpayment", R"({"account_id":104,"value":300})", "account 104 is not an account of user 1"},
        {"POST", "/promisedpayment", R"({"account_id":999,"value":300})", "account 999 is not an account of user 1"},
        {"POST", "/enablesuspend", R"({"account_id":301,"start":1700000000,"end":1700086400})", account301},
        {"POST", "/disablesuspend", R"({"account_id":301})", account301},
        {"POST", "/changeaccountintstatus", R"({"account_id":301,"int_status":1})", account301},
        {"POST", "/tariffs", R"({"account_id":301,"next_tariff_id":8,"tariff_link_id":70})", account301},
        {"POST", "/tariffs", tariffChange(71), tariffLink(71)},
        {"POST", "/tariffs", tariffChange(72), tariffLink(72)},
        {"POST", "/tariffs", tariffChange(73), tariffLink(73)},
        {"POST", "/tariffs", tariffChange(999), tariffLink(999)},
        {"POST", "/tariffs", R"({"account_id":101,"next_tariff_id":8})", tariffLink(0)},
        {"POST", "/independent_connect_services", R"({"account_id":301,"setting_id":1})", account301},
        {"POST", "/turbomode", R"({"slink_id":80,"tms_id":8})", slink(80)},
        {"POST", "/turbomode", R"({"slink_id":61,"tms_id":8})", slink(61)},
        {"POST", "/turbomode", R"({"slink_id":62,"tms_id":8})", slink(62)},
        {"DELETE", "/independent_connect_services?slink_id=80", "", slink(80)},
        {"DELETE", "/independent_connect_services?slink_id=62", "", slink(62)},
    };
    coreFake.SetDefault(Answer(200, "{}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        coreFake.ClearRequests();
        LogCapture log;
        auto r = Call(c.method, c.target, c.body);
        EXPECT_EQ(r.response.status, 400);
        EXPECT_EQ(r.response.body, ErrorBody("Account not found"));
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
        EXPECT_TRUE(coreFake.Requests().empty());
        EXPECT_TRUE(log.Has(Level::Warn, "Account action refused, " + c.refused)) << log.All();
    }

    // Payments into an account may still name any account.
    coreFake.ClearRequests();
    // The counterpart to the refusals: only the account that money leaves has to be the customer's
    // own. Account 301 is foreign and still accepted as the target of a card payment and of a
    // transfer out of ann's account 102, and both reach the core.
    EXPECT_EQ(Call("POST", "/cardpayment", R"({"account_id":301,"card":1,"secret":"x"})").response.body, kOK);
    EXPECT_EQ(Call("POST", "/movefunds", R"({"account_id_from":102,"account_id_to":301,"amount":5})").response.body,
              kOK);
    EXPECT_EQ(coreFake.Requests().size(), 2u);
}

// Each action checks when it runs that the customer is still a live user who
// holds what it acts on: the same requests through a session opened before
// the customer was deleted reach the core no more.
TEST_F(ProfilePortal, ASessionOpenedBeforeTheCustomerWasDeletedActsNoMore) {
    // The switch and the row with mask 2 let the profile edit through for a live customer, and the
    // offered service does the same for the connection. Without them those requests would fail in
    // the first pass for reasons that have nothing to do with the deletion.
    SetVariable("customer_portal_edit_profile", "1");
    tdb.Exec("INSERT INTO edit_profile_settings (group_id, available_fields) VALUES (0, 2);"
             "INSERT INTO independent_connect_services (id, service_id, group_id, is_enabled) VALUES (1, 5, 0, 1)");
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        const char* corePath;
        std::string refusal;  // the reply once ann is deleted
        // Most rows leave the last two members out and get these defaults. They are the
        // expectations that differ for some of the reads: status 401, and four core calls for the
        // list of documents.
        int status = 400;     // its status
        size_t calls = 1;     // the core calls a live customer's request makes
    };
    const std::string notFound = ErrorBody("Account not found");
    const std::string notPermitted = ErrorBody("Request is not permitted");
    // The refusals differ by route: actions answer that the account is not found, some reads
    // answer 401, and the card payment keeps its usual text although the core is not asked. The
    // profile edit gives an empty reply with status 200, because the stored user it needs for the
    // other fields is missing.
    const Case cases[] = {
        {"POST", "/movefunds", R"({"account_id_from":101,"account_id_to":102,"amount":5})", "/api/customer/move_funds",
         notFound},
        {"POST", "/promisedpayment", R"({"account_id":101,"value":300})", "/api/customer/promised_payments", notFound},
        {"POST", "/cardpayment", R"({"account_id":101,"card":1,"secret":"x"})", "/api/customer/card_payment",
         ErrorBody("Card number or pin is invalid")},
        {"POST", "/turbomode", R"({"slink_id":50,"tms_id":8})", "/api/customer/enable_turbo_mode", notFound},
        {"POST", "/enablesuspend", R"({"account_id":101,"start":1700000000,"end":1700086400})",
         "/api/customer/enable_voluntary_blocking", notFound},
        {"POST", "/disablesuspend", R"({"account_id":101})", "/api/customer/disable_voluntary_blocking", notFound},
        {"POST", "/changeaccountintstatus", R"({"account_id":101,"int_status":0})",
         "/api/customer/change_account_int_status", notFound},
        {"POST", "/tariffs", R"({"account_id":101,"next_tariff_id":8,"tariff_link_id":70})",
         "/api/customer/tarifflinks", notFound},
        {"POST", "/sir_connect_service", "", "/api/customer/connect_sir_service", notFound},
        {"POST", "/independent_connect_services", R"({"account_id":101,"setting_id":1})",
         "/api/customer/connect_service", notFound},
        {"DELETE", "/independent_connect_services?slink_id=60", "", "/api/customer/customer_service_links", notFound},
        // The stored user is not found: an empty reply, as for a user that is gone.
        {"PUT", "/profile", R"({"full_name":"Anna"})", "/api/customer/profile", ""},
        {"GET", "/requiredpayment?account_id=101", "", "/api/customer/required_payment",
         ErrorBody("Account does not belong to customer")},
        // Reads that ask the core for the customer act too.
        {"GET", "/voluntarysuspensionsettings?account_id=101", "", "/api/customer/voluntary_blocking", notFound},
        {"GET", "/servicelinks/slink_shaping?slink_id=50", "", "/api/users/servicelinks/slink_shaping", notPermitted,
         401},
        {"GET", "/docs", "", "/api/reports/invoices_doc_list", notPermitted, 401, 4},
        {"GET", "/download_doc?doc_type=1&invoice_id=5&file_type=1", "", "/api/users/documents", notPermitted, 401},
    };
    coreFake.SetDefault(Answer(200, "{}"));
    // The live pass has to come first, as the deletion is not undone. It proves that every request
    // does reach the core, so that the empty list in the second pass is due to the deletion and
    // not to a malformed request. The fake core changes no rows, so both passes see the same
    // accounts and links.
    for (const bool deleted : {false, true}) {
        if (deleted) tdb.Exec("UPDATE users SET is_deleted = 1 WHERE id = 1");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(deleted ? "deleted: " : "live: ") + c.method + " " + c.target);
            coreFake.ClearRequests();
            // Uses the cookie made in SetUp in both passes, so the session itself stays the same
            // and only the database row changes.
            auto r = Call(c.method, c.target, c.body);
            if (!deleted) {
                EXPECT_EQ(r.response.status, 200) << r.response.body;
                EXPECT_EQ(coreFake.Requests(c.corePath).size(), c.calls);
                continue;
            }
            EXPECT_EQ(r.response.body, c.refusal);
            // An empty refusal goes with status 200, whatever the case's status member says. That
            // member therefore matters only for rows with an error text.
            EXPECT_EQ(r.response.status, c.refusal.empty() ? 200 : c.status);
            EXPECT_TRUE(coreFake.Requests().empty());
        }
    }
}

// A row is offered when it is switched on and its group is 0 or one of the customer's. Rows 1 and
// 2 meet this; row 3 is for group 9, rows 4 and 5 are switched off, and row 6 has NULL as its
// switch, which does not count as on.
TEST_F(ProfilePortal, OnlyServicesOfferedToTheCustomersGroupsAreConnected) {
    // ann is in group 3.
    tdb.Exec(
        "INSERT INTO independent_connect_services (id, service_id, tariff_id, group_id, is_enabled) VALUES "
        "(1, 5, 0, 0, 1), (2, 5, 0, 3, 1), (3, 5, 0, 9, 1), (4, 5, 0, 0, 0), (5, 0, 9, 3, 0), (6, 5, 0, 0, NULL)");
    coreFake.SetDefault(Answer(200, "{}"));
    struct Case {
        int64_t setting;
        bool offered;
    };
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}, Case{5, false},
                          Case{6, false}}) {
        SCOPED_TRACE(c.setting);
        coreFake.ClearRequests();
        LogCapture log;
        auto r = Call("POST", "/independent_connect_services",
                      R"({"account_id":101,"setting_id":)" + std::to_string(c.setting) + "}");
        EXPECT_EQ(r.response.status, 200);
        // A row that is not offered gives the same reply as one that does not exist: status 200
        // with an empty body. The difference between success and refusal shows in the body, the
        // core's record and the log, not in the status.
        EXPECT_EQ(r.response.body, c.offered ? kOK : "");
        EXPECT_EQ(coreFake.Requests().size(), c.offered ? 1u : 0u);
        // Comparing with the negated flag checks both directions: the Error line must be there
        // when the row is not offered and must be missing when it is.
        EXPECT_EQ(log.HasPrefix(Level::Error, "Independent connect setting " + std::to_string(c.setting) +
                                                  " is not offered to user 1"),
                  !c.offered)
            << log.All();
    }
}

// A request that changes something is compared by its Origin with the two configured addresses.
// Requests without an Origin and reads pass. The cases after the loop cover other ways to carry
// the session, repeated headers and missing settings.
TEST_F(ProfilePortal, CrossSiteRequestsAreRefusedBeforeAnyHandler) {
    // The addresses are set while the portal is already running and take effect at once. They are
    // written with a path, a closing slash and a capitalised host, none of which an Origin header
    // has, so they must be reduced to scheme, host and port before comparing.
    testenv::SetSetting("web_customer_portal_url", "https://portal.example/");
    testenv::SetSetting("web_customer_portal_api_url", "https://API.example:8443/customer_api/");
    coreFake.SetDefault(Answer(200, "{}"));
    const std::string moveFunds = R"({"account_id_from":101,"account_id_to":102,"amount":5})";
    struct Case {
        std::string origin;  // "" sends none
        const char* method;
        std::string target;
        std::string body;
        bool refused;
    };
    // Scheme, host and port must all agree. http in place of https is refused, a host that merely
    // begins with the portal's name is refused, and so is the portal's host with the API's port
    // 8443. Port 443 is the default of https, so naming it changes nothing, and api.example
    // matches API.example because host names ignore case.
    const Case cases[] = {
        {"http://evil.example", "POST", "/movefunds", moveFunds, true},
        {"null", "POST", "/movefunds", moveFunds, true},
        {"http://portal.example", "POST", "/movefunds", moveFunds, true},
        {"https://portal.example.evil.example", "POST", "/movefunds", moveFunds, true},
        {"https://portal.example:8443", "POST", "/movefunds", moveFunds, true},
        {"https://evil.example", "PUT", "/profile", R"({"full_name":"X"})", true},
        {"https://evil.example", "DELETE", "/independent_connect_services?slink_id=50", "", true},
        {"https://portal.example", "POST", "/movefunds", moveFunds, false},
        {"https://portal.example:443", "POST", "/movefunds", moveFunds, false},
        {"https://api.example:8443", "POST", "/movefunds", moveFunds, false},
        {"", "POST", "/movefunds", moveFunds, false},
        {"https://evil.example", "GET", "/services", "", false},  // reads change nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.method + " " + c.target);
        coreFake.ClearRequests();
        // Built by hand because Call takes no extra headers. text/plain is a content type that a
        // browser lets a page send to another site without asking first; the accepted cases show
        // that the portal decodes such a body too.
        http::ClientRequest req;
        req.method = c.method;
        req.url = base + "/customer_api/auth" + c.target;
        req.headers = {{"Cookie", cookie}, {"Content-Type", "text/plain"}};
        // An empty origin leaves the header out, which is different from sending it empty. The
        // text "null" is a real header value and is refused.
        if (!c.origin.empty()) req.headers.push_back({"Origin", c.origin});
        req.body = c.body;
        req.has_body = !c.body.empty();
        LogCapture log;
        auto r = http::Do(req);
        ASSERT_TRUE(r.ok) << r.error;
        if (c.refused) {
            EXPECT_EQ(r.response.status, 403);
            EXPECT_EQ(r.response.body, ErrorBody("Cross-site request refused"));
            EXPECT_TRUE(coreFake.Requests().empty());
            EXPECT_TRUE(log.HasPrefix(Level::Warn, "Cross-site request refused, origin: \"" + c.origin + "\", ip: "))
                << log.All();
        } else {
            // The allowed cases lead to different handlers, so only the absence of the refusal is
            // checked, in the status as well as in the log.
            EXPECT_NE(r.response.status, 403);
            EXPECT_FALSE(log.HasPrefix(Level::Warn, "Cross-site request refused")) << log.All();
        }
    }

    // Without the cookie (the session in Sec-WebSocket-Protocol, which no page
    // of another site can send) and outside the session check: unchanged.
    const std::string sid = cookie.substr(cookie.find('=') + 1);
    http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/customer_api/auth/movefunds";
    req.headers = {{"Sec-WebSocket-Protocol", sid}, {"Origin", "http://evil.example"}};
    req.body = moveFunds;
    req.has_body = true;
    EXPECT_EQ(http::Do(req).response.body, kOK);
    // A header sent on two lines is read whole: two session ids are none, two
    // Origin lines (the site's own twice) no origin of the site's.
    req.headers = {{"Sec-WebSocket-Protocol", sid}, {"Sec-WebSocket-Protocol", sid}};
    EXPECT_EQ(http::Do(req).response.status, 401);
    req.headers = {{"Cookie", cookie}, {"Origin", "https://portal.example"}, {"Origin", "https://portal.example"}};
    {
        // The log line shows the two values joined by a comma. That joined text is what gets
        // compared, and it equals neither of the configured addresses although each part would.
        LogCapture log;
        auto r = http::Do(req);
        EXPECT_EQ(r.response.status, 403);
        EXPECT_EQ(r.response.body, ErrorBody("Cross-site request refused"));
        EXPECT_TRUE(log.HasPrefix(Level::Warn, "Cross-site request refused, origin: "
                                               "\"https://portal.example, https://portal.example\", ip: "))
            << log.All();
    }
    req.url = base + "/customer_api/login";
    req.headers = {{"Origin", "http://evil.example"}};
    req.body = "not json";
    // The log-in has no session to protect yet. The body is not valid JSON, so the request may
    // fail for other reasons; only the cross-site refusal is ruled out.
    EXPECT_NE(http::Do(req).response.status, 403);

    // With neither address set, no Origin is the site's own.
    testenv::UnsetSetting("web_customer_portal_url");
    testenv::UnsetSetting("web_customer_portal_api_url");
    // Call sends no Origin, so the transfer still goes through without configured addresses. The
    // request after it does send one and is refused, although the same origin was accepted while
    // the setting was in place.
    EXPECT_EQ(Call("POST", "/movefunds", moveFunds).response.body, kOK);
    req.url = base + "/customer_api/auth/movefunds";
    req.headers = {{"Cookie", cookie}, {"Origin", "https://portal.example"}};
    req.body = moveFunds;
    EXPECT_EQ(http::Do(req).response.status, 403);
}

// Link 42 is added as a live link of ann's on her account 102, so the ownership check lets it
// through and the cases differ only in the parameter and in the core's answer.
TEST_F(ProfilePortal, RemovingAServiceLinkChecksSlinkID) {
    tdb.Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (42, 1, 102, 6)");
    struct Case {
        const char* query;
        int coreStatus;
        int status;
        std::string reply;
        bool coreCalled;
    };
    // A missing slink_id gives an empty reply with status 200, while an empty or non-numeric one
    // is an error. When the parameter is repeated the first value counts: 42 is used and x is not
    // looked at. A core failure is answered with a general text, and the core's own "locked" does
    // not appear in the reply.
    const Case cases[] = {
        {"", 200, 200, "", false},
        {"?slink_id=abc", 200, 400, ErrorBody("slink_id is not int"), false},
        {"?slink_id=", 200, 400, ErrorBody("slink_id is not int"), false},
        {"?slink_id=42&slink_id=x", 200, 200, kOK, true},
        {"?slink_id=42", 500, 400, ErrorBody("Internal error"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        coreFake.ClearRequests();
        coreFake.Script("DELETE", "/api/customer/customer_service_links",
                        Answer(c.coreStatus, c.coreStatus == 200 ? "{}" : R"({"error":"locked"})"));
        auto r = Call("DELETE", std::string("/independent_connect_services") + c.query);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.reply);
        auto sent = coreFake.Requests();
        ASSERT_EQ(sent.size(), c.coreCalled ? 1u : 0u);
        // The whole target is compared, including the query. The user id is added from the
        // session, since the customer's request names only the link.
        if (c.coreCalled) { EXPECT_EQ(sent[0].target, "/api/customer/customer_service_links?user_id=1&slink_id=42"); }
    }
}

// ---- Required payment and documents -----------------------------------------

TEST_F(ProfilePortal, RequiredPaymentOnlyForTheSessionsAccountsRoundedUpToCents) {
    // Amounts are rounded up to the next cent, whereas the profile's totals are rounded down:
    // 12.341 gives 12.35 and 0.001 gives 0.01. For a negative amount up means towards zero, so
    // -3.456 becomes -3.45. Account 301 exists but belongs to another user and gets the same
    // refusal as account 5, which does not exist.
    struct Case {
        const char* query;
        std::string coreReply;  // "" : the core must not be asked
        int status;
        std::string reply;
    };
    const Case cases[] = {
        {"", "", 400, ErrorBody("URL param account_id not found")},
        {"?account_id=", "", 400, ErrorBody("URL param account_id not found")},
        {"?account_id=5", "", 400, ErrorBody("Account does not belong to customer")},
        {"?account_id=301", "", 400, ErrorBody("Account does not belong to customer")},
        {"?account_id=101", R"({"required_payment":12.341})", 200, "{\"required_payment\":12.35}\n"},
        {"?account_id=102", R"({"required_payment":0.001})", 200, "{\"required_payment\":0.01}\n"},
        {"?account_id=102", R"({"required_payment":-3.456})", 200, "{\"required_payment\":-3.45}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + c.coreReply);
        coreFake.ClearRequests();
        // The answer is scripted only when the core is expected to be asked. The same empty text
        // later stands for an expected count of zero requests.
        if (!c.coreReply.empty()) coreFake.Script("GET", "/api/customer/required_payment", Answer(200, c.coreReply));
        auto r = Call("GET", std::string("/requiredpayment") + c.query);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.reply);
        EXPECT_EQ(coreFake.Requests().size(), c.coreReply.empty() ? 0u : 1u);
    }

    // Not a number: the parser's text; the core stays unasked.
    auto bad = Call("GET", "/requiredpayment?account_id=1x");
    EXPECT_EQ(bad.response.status, 400);
    EXPECT_NE(bad.response.body.find("1x"), std::string::npos) << bad.response.body;

    // The log line lists all values of a repeated parameter, and the reply is not looked at here.
    // Neither 17 nor 18 is an account of ann's, so the refusal does not depend on which of them is
    // used.
    LogCapture log;
    Call("GET", "/requiredpayment?account_id=17&account_id=18");
    EXPECT_TRUE(log.Has(Level::Error, "Account does not belong to customer, account_id: [17 18], user_id: 1"))
        << log.All();
    // A core that fails answers 0.
    coreFake.Script("GET", "/api/customer/required_payment", Answer(500, R"({"error":"x"})"));
    // A failed request to the core cannot be told from a payment of nothing: the reply has the
    // normal form with 0, and no error text is passed on.
    EXPECT_EQ(Call("GET", "/requiredpayment?account_id=101").response.body, "{\"required_payment\":0}\n");
}

// All three parameters must be present, and doc_type must also be one of the accepted types; the
// cases show 1, 2, 4 and 7 accepted in this file and 3 refused. The other two are converted
// leniently, so invoice_id=x and an empty file_type are sent to the core as 0.
TEST_F(ProfilePortal, DocumentDownloadChecksItsParametersBeforeAskingTheCore) {
    struct Case {
        const char* query;
        std::string coreTarget;  // "" : the core must not be asked
        int status;
        std::string reply;
    };
    // The refusal is an error object with an empty message, not an empty body. The distinction
    // matters because a failing core, at the end of the test, does lead to a really empty body.
    const std::string empty = ErrorBody("");
    const Case cases[] = {
        {"", "", 400, empty},
        {"?invoice_id=1&file_type=1", "", 400, empty},
        {"?doc_type=3&invoice_id=1&file_type=1", "", 400, empty},
        {"?doc_type=abc&invoice_id=1&file_type=1", "", 400, empty},
        {"?doc_type=1&file_type=1", "", 400, empty},
        {"?doc_type=1&invoice_id=1", "", 400, empty},
        {"?doc_type=2&invoice_id=55&file_type=1", "/api/users/documents?user_id=1&doc_type=2&file_type=1&base_id=55",
         200, "%PDF-1.4 bytes\x01\x02"},
        {"?doc_type=7&invoice_id=x&file_type=", "/api/users/documents?user_id=1&doc_type=7&file_type=0&base_id=0",
         200, "%PDF-1.4 bytes\x01\x02"},
    };
    // The answer ends in two control bytes to show that the document is passed on byte for byte
    // and not treated as text or JSON.
    coreFake.Script("GET", "/api/users/documents", Answer(200, "%PDF-1.4 bytes\x01\x02"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        coreFake.ClearRequests();
        auto r = Call("GET", std::string("/download_doc") + c.query);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.reply);
        auto sent = coreFake.Requests();
        ASSERT_EQ(sent.size(), c.coreTarget.empty() ? 0u : 1u);
        if (!c.coreTarget.empty()) { EXPECT_EQ(sent[0].target, c.coreTarget); }
    }
    // The core fails: an empty body with status 200.
    coreFake.Script("GET", "/api/users/documents", Answer(404, "gone"));
    // This request passes the parameter checks with type 4. The core's status 404 and its text
    // "gone" are both dropped, so the customer gets neither of them.
    auto failed = Call("GET", "/download_doc?doc_type=4&invoice_id=1&file_type=1");
    EXPECT_EQ(failed.response.status, 200);
    EXPECT_EQ(failed.response.body, "");
}

// ---- IPTV subscriptions -----------------------------------------------------

TEST_F(ProfilePortal, IPTVSubscriptionsJoinTheOperatorsRepliesAndKeepTheKeyOutOfTheLog) {
    // Kept in one place because the test both expects the key in the requests to the operator and
    // searches the log for it. A distinctive value keeps the search from matching anything else.
    const std::string key = "S3CR3T-KEY";
    FakeServer tv;
    testenv::SetSetting("tv24_api_url", tv.BaseUrl());
    tv.Script("GET", "/v2/users/c1/subscriptions/k1", Answer(200, R"({"id":"A"})"));
    // Status 404 with a JSON body: the reply is still put into the list, so only the body counts
    // and not the operator's status.
    tv.Script("GET", "/v2/users/c1/subscriptions/k2", Answer(404, R"({"id":"B"})"));

    struct Case {
        const char* name;
        const char* enabled;  // nullptr: no row
        bool withKey;
        std::vector<std::string> subs;  // customer id / key pairs as "cid key"
        std::string reply;
    };
    // The operator is asked only when the switch is "1", a key is stored and there are
    // subscriptions. "true" does not count as on, although other switches of the portal accept any
    // text. Whatever is missing, the customer gets an empty list with status 200 and no error.
    const Case cases[] = {
        {"switch missing", nullptr, true, {"c1 k1"}, "[]"},
        {"switch true", "true", true, {"c1 k1"}, "[]"},
        {"key missing", "1", false, {"c1 k1"}, "[]"},
        {"no subscriptions", "1", true, {}, "[]"},
        {"two replies joined as they came", "1", true, {"c1 k1", "c1 k2"}, R"([{"id":"A"},{"id":"B"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec("DELETE FROM orvex_settings; DELETE FROM customer_subscriptions");
        if (c.enabled) SetVariable("24tv_is_enabled", c.enabled);
        if (c.withKey) SetVariable("24tv_api_key", key);
        // Splits each entry at its first space into customer id and key, so neither part may hold
        // a space. The order of the inserts is the order expected in the joined reply.
        for (const auto& s : c.subs)
            tdb.Exec("INSERT INTO customer_subscriptions (customer_id, service_customer_id, service_key) VALUES (1, '" +
                     s.substr(0, s.find(' ')) + "', '" + s.substr(s.find(' ') + 1) + "')");
        tv.ClearRequests();
        LogCapture log;
        auto r = Call("GET", "/24tv_subscriptions");
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, c.reply);
        // Checked for every case. The key travels in the query of the request, so the logged
        // address has to end before the question mark, as the Info line below confirms.
        EXPECT_EQ(log.All().find(key), std::string::npos) << log.All();
        // Two subscriptions occur only in the case that succeeds, so the count stands for "the
        // operator is asked". Another successful case with one subscription would need a different
        // condition here.
        if (c.subs.size() == 2) {
            auto sent = tv.Requests();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0].method, "GET");
            EXPECT_EQ(sent[0].target, "/v2/users/c1/subscriptions/k1?token=" + key);
            EXPECT_EQ(sent[1].target, "/v2/users/c1/subscriptions/k2?token=" + key);
            EXPECT_TRUE(log.Has(Level::Info, "Making request: " + tv.BaseUrl() + "/v2/users/c1/subscriptions/k1"))
                << log.All();
        } else {
            EXPECT_TRUE(tv.Requests().empty());
        }
    }
}

// The IPTV operator is asked only for a customer who is still live: one
// deleted after the log-in gets the list of a customer without subscriptions,
// and the operator hears nothing.
TEST_F(ProfilePortal, IPTVOperatorIsAskedOnlyForALiveCustomer) {
    // The server is local to the test and its address differs each time, so the setting has to be
    // made after it exists.
    FakeServer tv;
    testenv::SetSetting("tv24_api_url", tv.BaseUrl());
    tv.SetDefault(Answer(200, R"({"id":"A"})"));
    SetVariable("24tv_is_enabled", "1");
    SetVariable("24tv_api_key", "S3CR3T-KEY");
    tdb.Exec("INSERT INTO customer_subscriptions (customer_id, service_customer_id, service_key) VALUES "
             "(1, 'c1', 'k1')");
    // The live pass comes first because the deletion remains. It shows that the switch, key and
    // subscription are enough to reach the operator, so the silence in the second pass comes from
    // the deletion alone.
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "live");
        if (deleted) tdb.Exec("UPDATE users SET is_deleted = 1 WHERE id = 1");
        tv.ClearRequests();
        LogCapture log;
        auto r = Call("GET", "/24tv_subscriptions");
        EXPECT_EQ(r.response.status, 200);
        EXPECT_EQ(r.response.body, deleted ? "[]" : R"([{"id":"A"}])");
        EXPECT_EQ(tv.Requests().size(), deleted ? 0u : 1u);
        // Compared with the flag itself, so the Warn line is required for the deleted customer and
        // forbidden for the live one.
        EXPECT_EQ(log.Has(Level::Warn, "GET /customer_api/auth/24tv_subscriptions refused, user 1 is not a live user"),
                  deleted)
            << log.All();
    }
}

// A connection that breaks is treated differently from an error status: one failed transfer
// empties the whole list, even though the first subscription had already been answered. The
// customer never gets a partial list.
TEST_F(ProfilePortal, IPTVTransportFailureDropsWhatWasGathered) {
    FakeServer tv;
    testenv::SetSetting("tv24_api_url", tv.BaseUrl());
    tv.Script("GET", "/v2/users/c1/subscriptions/k1", Answer(200, R"({"id":"A"})"));
    FakeServer::Reply hangUp;
    hangUp.close_without_reply = true;
    tv.Script("GET", "/v2/users/c1/subscriptions/k2", hangUp);
    SetVariable("24tv_is_enabled", "1");
    SetVariable("24tv_api_key", "S3CR3T-KEY");
    // A stored value cannot move the request elsewhere: it stays one path segment.
    tdb.Exec("INSERT INTO customer_subscriptions (customer_id, service_customer_id, service_key) VALUES "
             "(1, 'c1', 'k1'), (1, 'c1', 'k2'), (1, 'c/../x', 'k?a#b')");
    LogCapture log;
    EXPECT_EQ(Call("GET", "/24tv_subscriptions").response.body, "[]");
    // A transport error is a second path on which an address could be logged, so the key is looked
    // for here as well.
    EXPECT_EQ(log.All().find("S3CR3T-KEY"), std::string::npos) << log.All();

    // Removing the subscription that hangs up leaves k1 and the one with special characters. The
    // latter has no scripted path and gets the default answer, whose id C appears second in the
    // list.
    tdb.Exec("DELETE FROM customer_subscriptions WHERE service_key = 'k2'");
    tv.ClearRequests();
    tv.SetDefault(Answer(200, R"({"id":"C"})"));
    EXPECT_EQ(Call("GET", "/24tv_subscriptions").response.body, R"([{"id":"A"},{"id":"C"}])");
    auto sent = tv.Requests();
    ASSERT_EQ(sent.size(), 2u);
    // Slash, question mark and hash are percent-encoded as %2F, %3F and %23, while the dots stay
    // as they are. Without this, c/../x would change the path, and the question mark in the key
    // would start the query before the token.
    EXPECT_EQ(sent[1].target, "/v2/users/c%2F..%2Fx/subscriptions/k%3Fa%23b?token=S3CR3T-KEY");
}

}  // namespace
