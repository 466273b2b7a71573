// The log-in endpoints through the real route table over loopback, against
// the tests' MariaDB server and a fake core: sessions that the session check
// accepts, the error replies, the hotspot records and their refresh, the
// watchdog closing an idle phone log-in, the card prefix and the phone format.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "app/routes.hpp"
#include "caches/captive/captive.hpp"
#include "core/client.hpp"
#include "core/hotspot.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "portal/login.hpp"
#include "session/session.hpp"

namespace {

using testenv::LogCapture;

using namespace std::chrono_literals;
using fakes::FakeServer;


// Users (password in clear unless said otherwise):
//   1 ivanov   pw1, basic account 512, phone 79001112233; a hotspot link on his phone with another password
//   2 hsowner  pw2, phone 79005556677 (captive tariff 3); hotspot links 79004443322/hspw and hotuser/hotpw
//   3 771234   cardpw: the card 1234 behind the core's prefix 77
//   4 locked   enciphered password that cannot be deciphered, basic account 700, phone 79009990000;
//              hotspot links 79008887766/lockpw and locked/(empty)
//   5 selfhs   selfpw; a hotspot link with his own login and password
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, mobile_telephone) VALUES
  (1, 'ivanov', 'pw1', 0, 512, 'Ivan', '79001112233'),
  (2, 'hsowner', 'pw2', 0, 600, 'Hotspot Owner', '79005556677'),
  (3, '771234', 'cardpw', 0, 650, 'Card Holder', ''),
  (4, 'locked', 'not base64!', 1, 700, 'Locked', '79009990000'),
  (5, 'selfhs', 'selfpw', 0, 800, 'Self', '');
INSERT INTO service_links (id, user_id) VALUES (11, 1), (10, 2), (13, 2), (14, 4), (15, 4), (12, 5);
INSERT INTO hotspot_service_links (id, login, password) VALUES
  (11, '79001112233', 'linkpw'), (10, '79004443322', 'hspw'), (13, 'hotuser', 'hotpw'),
  (14, '79008887766', 'lockpw'), (15, 'locked', ''), (12, 'selfhs', 'selfpw');
INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('79005556677', 3);
)sql";

// Empties both hotspot caches (the tests of one process share them).
void ClearCaptiveCaches() {
    // Entries go one by one by the key in the snapshot. What stays behind would be seen by the
    // next test: a record for hotuser left by one test could satisfy another test's GetCaptiveUser
    // check.
    for (auto& e : captive::CaptiveUsers().Snapshot()) captive::CaptiveUsers().Delete(e.key);
    for (auto& e : captive::CustomerTryRegistry().Snapshot()) captive::CustomerTryRegistry().Delete(e.key);
}

// Replies are compared whole, so the newline at the end is part of what the endpoints must send.
const std::string kWrong = "{\"error\":\"User or password is incorrect\"}\n";

// The message goes in as it stands, without JSON escaping, so it must already be written the way
// the reply would carry it.
std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// An Error line that begins with prefix and holds part after it.
bool HasLineWith(LogCapture& log, const std::string& prefix, const std::string& part) {
    // The search for part starts behind the prefix, so text inside the prefix cannot satisfy it.
    // An empty part is found at once, which leaves the prefix and the Error level as the only
    // conditions.
    for (const auto& [level, line] : log.Peek())
        if (level == logging::Level::Error && line.rfind(prefix, 0) == 0 &&
            line.find(part, prefix.size()) != std::string::npos)
            return true;
    return false;
}

// Each test runs against a fresh database, fake core and portal server, while settings, the
// database handle, the core address and the hotspot caches are global to the process. SetUp
// therefore sets those globals anew, and a test that changes one relies on SetUp or TearDown to
// put it right for the next.
class LoginEndpoints : public ::testing::Test {
protected:
    // The order matters: the database handle, the core's address and the scripted replies are in
    // place before portal::Init and before the server starts, so no request can arrive while one
    // of them is missing.
    void SetUp() override {
        // The tests start with no log-in type chosen; those that need basic_acc_id set it
        // themselves.
        testenv::UnsetSetting("login_type");
        testenv::UnsetSetting("password_master_key");
        testenv::SetSetting("core_token", "tok");
        // The tests' requests come from this host, as through a proxy in front of the portal.
        testenv::SetSetting("agent_trusted_proxies", "127.0.0.1, ::1");
        tdb_ = std::make_unique<testenv::TestDatabase>();
        tdb_->Exec(kData);
        testenv::OpenHandle(*tdb_);
        core::SetBaseAddress("127.0.0.1", std::to_string(core_.Port()));
        // Default replies for the two core calls most tests meet. A later Script for the same
        // method and path takes over, which is how the tests make the core refuse.
        core_.Script("POST", "/api/settings/refresh_hs_session", {200, R"({"user_id":9})"});
        core_.Script("GET", "/api/settings/card_prefix", {200, R"({"card_prefix":"77"})"});
        portal::Init();
        ClearCaptiveCaches();
        std::string error;
        // A failed ASSERT here ends SetUp and gtest then skips the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE(server_.Start(
            [](app::CustomerRoutes& auth) {
                // A route added for the tests among the customer routes, so its answer shows which
                // user the session check attached to the request. The answer "none" has no bar in
                // it and cannot be confused with "login|full name".
                auth.Reads("/customer_api/auth/whoami", {"GET"}, [](http::Request& req, http::Response& resp) {
                    auto user = portal::SessionUser(req);
                    resp.body = user ? user->Login + "|" + user->Full_name : "none";
                });
            },
            &error))
            << error;
        base_ = server_.Base();
    }
    // Runs even after a failed ASSERT in the test body, which matters for the watchdog: a test
    // that stops halfway would otherwise leave it running into the next one. The server stops
    // before the handle is cleared, so no request is served without a database.
    void TearDown() override {
        captive::StopWatchdog();
        // Replaces the 100ms and 1s of the idle test, which would otherwise hold for the rest of
        // the process.
        captive::SetWatchdogPeriods(60s, 90s);
        server_.Stop();
        db::SetHandle(nullptr);
        testenv::UnsetSetting("login_type");
        testenv::UnsetSetting("agent_trusted_proxies");
    }

    // Sends one request to the portal and returns whatever came back. A refusal such as 400 is a
    // normal result here; only a failed exchange counts as a test failure.
    http::ClientResponse Send(const std::string& method, const std::string& path, const std::string& body,
                              std::vector<http::Header> headers = {}) {
        http::ClientRequest req;
        req.method = method;
        req.url = base_ + path;
        req.headers = std::move(headers);
        req.body = body;
        req.has_body = method == "POST";
        auto res = http::Do(req);
        // This has to be EXPECT, since gtest's ASSERT macros cannot be used in a function that
        // returns a value. After a failed exchange the caller goes on with the response as it is
        // and its own checks may fail too.
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }
    http::ClientResponse Post(const std::string& path, const std::string& body,
                              std::vector<http::Header> headers = {}) {
        return Send("POST", path, body, std::move(headers));
    }
    // The session id of a successful log-in reply.
    static std::string Sid(const http::ClientResponse& resp) {
        // A body that is not JSON or has no sid_customer gives an empty id instead of a crash, so
        // a refused log-in shows up as a mismatch in the WhoAmI comparison that follows.
        json::Value v;
        if (!json::Unmarshal(resp.body, v, json::Mode::Strict)) return "";
        const json::Value* sid = v.Find("sid_customer");
        return sid ? sid->string : "";
    }
    // What the session check lets through for the session: "login|full name".
    std::string WhoAmI(const std::string& sid) {
        // The cookie is built by hand from the id in the reply body, so this proves that the id
        // given to the customer is the one the session check knows.
        return Send("GET", "/customer_api/auth/whoami", "", {{"Cookie", "sid_customer=" + sid}}).body;
    }

    // Valid from SetUp on, where the database is created; it lives until the fixture is destroyed.
    testenv::TestDatabase& tdb() { return *tdb_; }
    // Declared ahead of the server and the database, so it is destroyed after them and the portal
    // never outlives the core it talks to.
    FakeServer core_;

private:
    std::unique_ptr<testenv::TestDatabase> tdb_;
    testenv::PortalServer server_;
    std::string base_;
};

// The same endpoint reads login in two ways. Unset or "login" takes a text and looks for the
// user's login; "basic_acc_id" takes a number and looks for the basic account, so 512 finds
// ivanov. A value of the wrong kind gets its own message, not the wrong-credentials one.
TEST_F(LoginEndpoints, PasswordLogInByLoginOrBasicAccount) {
    struct Case {
        const char* loginType;  // nullptr: unset
        std::string body;
        std::string session;  // the session check's answer, or "" for a refusal
        std::string error;    // the 400 body of a refusal
    };
    // Zero and the empty text are refused like a missing field, so no lookup result is needed to
    // tell these cases apart.
    const std::string needText = ErrorBody("login have to string type and non empty value");
    const std::string needNumber = ErrorBody("login have to int type and non 0 value");
    // Passwords must match exactly: "PW1" differs in case and "pw1 " by one space, and both are
    // refused. An unknown login gets the same body as a wrong password, so the reply does not tell
    // which logins exist.
    const Case cases[] = {
        {nullptr, R"({"login":"ivanov","password":"pw1"})", "ivanov|Ivan", ""},
        {"login", R"({"login":"ivanov","password":"pw1"})", "ivanov|Ivan", ""},
        {nullptr, R"({"login":"ivanov","password":"PW1"})", "", kWrong},
        {nullptr, R"({"login":"ivanov","password":"pw1 "})", "", kWrong},
        {nullptr, R"({"login":"nobody","password":"pw1"})", "", kWrong},
        {nullptr, R"({"login":512,"password":"pw1"})", "", needText},
        {nullptr, R"({"login":"","password":"pw1"})", "", needText},
        {nullptr, R"({"password":"pw1"})", "", needText},
        {"basic_acc_id", R"({"login":512,"password":"pw1"})", "ivanov|Ivan", ""},
        {"basic_acc_id", R"({"login":512,"password":"pw2"})", "", kWrong},
        {"basic_acc_id", R"({"login":513,"password":"pw1"})", "", kWrong},
        {"basic_acc_id", R"({"login":0,"password":"pw1"})", "", needNumber},
        {"basic_acc_id", R"({"login":"ivanov","password":"pw1"})", "", needNumber},
        {"basic_acc_id", R"({"password":"pw1"})", "", needNumber},
        // A stored password that cannot be deciphered matches nothing, the empty text included.
        {nullptr, R"({"login":"locked","password":""})", "", kWrong},
        {"basic_acc_id", R"({"login":700,"password":""})", "", kWrong},
    };
    for (const auto& c : cases) {
        // Names the case in each failure message, since all cases share the same check lines.
        SCOPED_TRACE(std::string(c.loginType ? c.loginType : "unset") + " " + c.body);
        // Set before each request while the server keeps running, so the setting has to take
        // effect without a restart. The unset branch is needed because the case before may have
        // left a value.
        if (c.loginType) {
            testenv::SetSetting("login_type", c.loginType);
        } else {
            testenv::UnsetSetting("login_type");
        }
        auto resp = Post("/customer_api/login", c.body);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        // A refusal must not hand out a cookie. A success is judged by using the session, not
        // merely by the status.
        if (c.session.empty()) {
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, c.error);
            EXPECT_EQ(resp.headers.Get("Set-Cookie"), "");
        } else {
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(WhoAmI(Sid(resp)), c.session);
        }
    }
}

TEST_F(LoginEndpoints, UndecodableBodyGetsAnEmptyTwoHundred) {
    struct Case {
        const char* path;
        std::string body;
    };
    // Two kinds of failure: text that is no JSON at all, and JSON with a field of the wrong type,
    // such as a number for password or "now" for a time. The last body has the right card and
    // password and still gets the empty 200. A login of the wrong type is different: it decodes
    // and is answered with a 400.
    const Case cases[] = {
        {"/customer_api/login", "not json"},
        {"/customer_api/login", ""},
        {"/customer_api/login", R"({"login":"ivanov","password":1})"},
        {"/customer_api/login_phone", "not json"},
        {"/customer_api/login_phone", R"({"mobile_telephone":79001112233,"password":"pw1"})"},
        {"/customer_api/login_hotspot", "not json"},
        {"/customer_api/captive_login", "not json"},
        {"/customer_api/captive_login", R"({"login":"1234","password":"cardpw","last_update_on_portal":"now"})"},
    };
    for (const auto& c : cases) {
        auto resp = Post(c.path, c.body);
        EXPECT_EQ(resp.status, 200) << c.path << " " << c.body;
        EXPECT_EQ(resp.body, "") << c.path << " " << c.body;
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << c.path << " " << c.body;
    }
}

TEST_F(LoginEndpoints, PhoneLogIn) {
    struct Case {
        std::string body;
        std::string session;
        std::string error;
    };
    // The two messages tell the branches apart. A phone that belongs to a customer answers
    // "incorrect" on a bad password. A phone that is nobody's goes on to the hotspot links, and a
    // miss there answers "not found", so 79004443322 with a wrong password reads as unknown
    // although link 10 exists.
    const Case cases[] = {
        {R"({"mobile_telephone":"79001112233","password":"pw1"})", "ivanov|Ivan", ""},
        // A customer's phone is never tried as a hotspot login, even when a link would match.
        {R"({"mobile_telephone":"79001112233","password":"linkpw"})", "",
         ErrorBody("User login or password is incorrect")},
        {R"({"mobile_telephone":"79009990000","password":""})", "", ErrorBody("User login or password is incorrect")},
        {R"({"mobile_telephone":"79000000000","password":"x"})", "", ErrorBody("User 79000000000 not found")},
        {R"({"mobile_telephone":"79004443322","password":"wrong"})", "", ErrorBody("User 79004443322 not found")},
    };
    for (const auto& c : cases) {
        auto resp = Post("/customer_api/login_phone", c.body);
        if (c.session.empty()) {
            EXPECT_EQ(resp.status, 400) << c.body;
            EXPECT_EQ(resp.body, c.error) << c.body;
        } else {
            EXPECT_EQ(WhoAmI(Sid(resp)), c.session) << c.body;
        }
    }
    // Only the hotspot branch talks to the core.
    EXPECT_TRUE(core_.Requests().empty());
}

// Follows one hotspot session from log-in to close: the reply's session id must appear in the
// refresh sent to the core, in the cached record and in the close request.
TEST_F(LoginEndpoints, PhoneLogInHotspotBranchRefreshesAndTheWatchdogClosesItWhenIdle) {
    captive::FillCacheUsers();  // records without key or address, never closed
    // Taken in whole seconds before the log-in, so the time in the refresh can be bracketed
    // without failing when everything happens within one second.
    const int64_t before = core::Timestamp::Now().Unix();
    LogCapture log;
    // The phone 79004443322 is no customer's own number, only the login of link 10, so this log-in
    // takes the hotspot branch and opens a session for the link's owner, user 2.
    auto resp = Post("/customer_api/login_phone", R"({"mobile_telephone":"79004443322","password":"hspw"})",
                     {{"X-Real-Ip", "10.0.0.9"}});
    ASSERT_EQ(resp.status, 200);
    const std::string sid = Sid(resp);
    EXPECT_EQ(WhoAmI(sid), "hsowner|Hotspot Owner");

    auto refresh = core_.Requests("/api/settings/refresh_hs_session");
    // ASSERT, because the lines below read the first element.
    ASSERT_EQ(refresh.size(), 1u);
    json::Value sent;
    ASSERT_TRUE(json::Unmarshal(refresh[0].body, sent, json::Mode::Strict)) << refresh[0].body;
    // The tariff is found through the owner, not through the login typed: link 10 belongs to user
    // 2, whose phone 79005556677 has tariff 3 in captive_users.
    EXPECT_EQ(sent.Find("captive_tariff_id")->number, 3);
    EXPECT_EQ(sent.Find("login")->string, "79004443322");
    EXPECT_EQ(sent.Find("password")->string, "pw2");  // the found user's password
    EXPECT_EQ(sent.Find("key")->string, sid);
    // Comes from X-Real-Ip, as the loopback peer is a trusted proxy.
    EXPECT_EQ(sent.Find("ip_address")->string, "10.0.0.9");
    EXPECT_FALSE(sent.Find("is_card_user")->boolean);
    EXPECT_FALSE(sent.Find("SmsSended")->boolean);
    core::Timestamp at;
    ASSERT_TRUE(core::ParseRFC3339(sent.Find("last_update_on_portal")->string, at, nullptr));
    EXPECT_GE(at.Unix(), before);
    EXPECT_LE(at.Unix(), core::Timestamp::Now().Unix());
    EXPECT_TRUE(log.Has(logging::Level::Info, "Resp update HS user :{\"user_id\":9}"));

    // The cache is keyed by the login the customer typed, not by the owner's login hsowner.
    auto cached = captive::GetCaptiveUser("79004443322");
    ASSERT_TRUE(cached);
    EXPECT_EQ(captive::CopyRecord(cached).Key, sid);

    // Left idle, the session is closed in the core; the link records are left alone.
    core_.Script("POST", "/api/settings/close_hs_session", {200, R"({"result":"ok"})"});
    // Short periods, set before the start, let the idle session be closed within the five seconds
    // waited for below.
    captive::SetWatchdogPeriods(100ms, 1s);
    captive::StartWatchdog();
    ASSERT_TRUE(core_.WaitForRequests(3, 5s));
    // Stopped before the requests are read, so the watchdog adds no more of them during the
    // checks.
    captive::StopWatchdog();
    auto closes = core_.Requests("/api/settings/close_hs_session");
    ASSERT_FALSE(closes.empty());
    // Each close has to carry this session's key and address, so a close sent for one of the
    // records loaded by FillCacheUsers would fail here.
    for (const auto& c : closes) EXPECT_EQ(c.body, "{\"key\":\"" + sid + "\",\"ip_address\":\"10.0.0.9\"}");
}

// Opening the session does not depend on the core: the customer is logged in whether the refresh
// is refused or not sent at all.
TEST_F(LoginEndpoints, PhoneLogInHotspotBranchFailuresKeepTheSession) {
    // A refused refresh is logged; the session and the record stay.
    core_.Script("POST", "/api/settings/refresh_hs_session", {500, "busy"});
    LogCapture log;
    auto resp = Post("/customer_api/login_phone", R"({"mobile_telephone":"79004443322","password":"hspw"})");
    EXPECT_EQ(WhoAmI(Sid(resp)), "hsowner|Hotspot Owner");
    EXPECT_TRUE(log.Has(logging::Level::Error, "busy"));
    EXPECT_TRUE(captive::GetCaptiveUser("79004443322"));

    // The owner's stored password is unknown: the session opens, but no record
    // with an empty password is cached or sent to the core.
    core_.ClearRequests();
    // Link 14 has a readable password of its own, so the log-in matches, but its owner is user 4,
    // whose stored password cannot be deciphered. The hotspot record would need the owner's
    // password, hence neither a cached record nor a refresh.
    resp = Post("/customer_api/login_phone", R"({"mobile_telephone":"79008887766","password":"lockpw"})");
    EXPECT_EQ(WhoAmI(Sid(resp)), "locked|Locked");
    EXPECT_FALSE(captive::GetCaptiveUser("79008887766"));
    EXPECT_TRUE(core_.Requests().empty());
}

// The address of a peer that is no trusted proxy is its own, whatever
// headers it sends.
TEST_F(LoginEndpoints, HotspotLogInFromAnUntrustedPeerKeepsThePeerAddress) {
    testenv::SetSetting("agent_trusted_proxies", "10.255.0.1");
    auto resp = Post("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})",
                     {{"X-Real-Ip", "10.0.0.9"}, {"X-Forwarded-For", "10.0.0.8"}});
    ASSERT_EQ(resp.status, 200);
    auto record = captive::CopyRecord(captive::GetCaptiveUser("hotuser"));
    EXPECT_EQ(record.Key, Sid(resp));
    EXPECT_EQ(record.IPaddress, "127.0.0.1");
}

TEST_F(LoginEndpoints, HotspotLogIn) {
    // Only the type of login is checked up front here. An empty login passes that check and ends
    // as wrong credentials, unlike on /customer_api/login, where it gets the type message.
    EXPECT_EQ(Post("/customer_api/login_hotspot", R"({"login":42,"password":"hotpw"})").body,
              ErrorBody("login have to string type and non empty value"));
    EXPECT_EQ(Post("/customer_api/login_hotspot", R"({"login":"hotuser","password":"HOTPW"})").body, kWrong);
    EXPECT_EQ(Post("/customer_api/login_hotspot", R"({"login":"","password":""})").body, kWrong);
    // Refused log-ins must not reach the core, and the refresh count further down starts from zero
    // because of it.
    EXPECT_TRUE(core_.Requests().empty());

    std::string lastSid;
    // The same login twice from different addresses. The first one carries a port, which must be
    // cut off before the address is stored.
    for (const char* address : {"10.0.0.7:443", "10.0.0.8"}) {
        auto resp = Post("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})",
                         {{"X-Forwarded-For", address}});
        ASSERT_EQ(resp.status, 200);
        lastSid = Sid(resp);
        EXPECT_EQ(WhoAmI(lastSid), "hsowner|Hotspot Owner");
        auto record = captive::CopyRecord(captive::GetCaptiveUser("hotuser"));
        EXPECT_EQ(record.Key, lastSid);  // the newest session replaces the cached record
        EXPECT_EQ(record.IPaddress, std::string(address).substr(0, 8));
        // The record holds the link's own password here, while the phone log-in sends the owner's.
        EXPECT_EQ(record.Password, "hotpw");
        // Stays 0 although the owner's phone has tariff 3; only the phone log-in is expected to
        // look that up.
        EXPECT_EQ(record.ClientTariffID, 0);
    }
    auto refresh = core_.Requests("/api/settings/refresh_hs_session");
    // One refresh for each of the two log-ins, in order, so the second has to carry the newer
    // session id.
    ASSERT_EQ(refresh.size(), 2u);
    EXPECT_NE(refresh[1].body.find("\"key\":\"" + lastSid + "\""), std::string::npos);

    // A core that refuses the refresh changes nothing for the customer.
    core_.Script("POST", "/api/settings/refresh_hs_session", {500, "busy"});
    EXPECT_EQ(Post("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})").status, 200);
}

// The customer types 1234, the core gives the prefix 77, and the user looked up is 771234.
TEST_F(LoginEndpoints, CardLogInUsesTheCoresPrefix) {
    auto resp = Post("/customer_api/captive_login", R"({"login":"1234","password":"cardpw"})");
    ASSERT_EQ(resp.status, 200);
    // The session shows "Captive User" instead of the stored name "Card Holder".
    EXPECT_EQ(WhoAmI(Sid(resp)), "771234|Captive User");
    EXPECT_EQ(core_.Requests("/api/settings/card_prefix").size(), 1u);
    // A card log-in through this endpoint leaves no hotspot record and sends no refresh.
    EXPECT_FALSE(captive::GetCaptiveUser("1234"));
    EXPECT_TRUE(core_.Requests("/api/settings/refresh_hs_session").empty());

    EXPECT_EQ(Post("/customer_api/captive_login", R"({"login":"1234","password":"CARDPW"})").body, kWrong);
    // The prefix is added to whatever is typed, so the full login 771234 is looked up as 77771234
    // and no such user exists.
    EXPECT_EQ(Post("/customer_api/captive_login", R"({"login":"771234","password":"cardpw"})").body, kWrong);

    LogCapture log;
    // The core's own error text goes to the log, while the customer gets a fixed message.
    core_.Script("GET", "/api/settings/card_prefix", {500, R"({"error":"no prefix"})"});
    resp = Post("/customer_api/captive_login", R"({"login":"1234","password":"cardpw"})");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, ErrorBody("Fail to get card prefix"));
    EXPECT_TRUE(log.Has(logging::Level::Error, "Failed to get card_prefix from core,error: no prefix"));

    // A free port has no listener, so the call fails without any reply and must end in the same
    // answer as a refusal. This comes last, because the portal no longer reaches the fake core
    // afterwards; the next SetUp sets the address again.
    core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort()));
    resp = Post("/customer_api/captive_login", R"({"login":"1234","password":"cardpw"})");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, ErrorBody("Fail to get card prefix"));
}

// Runs each kind of log-in with the right credentials while the database fails, then again once it
// works. Because the credentials are right, a "wrong password" reply during the failure could only
// come from a lookup error mistaken for a missing user.
TEST_F(LoginEndpoints, DatabaseFailureIsAnInternalErrorNeverWrongCredentials) {
    // Passwords no other log line could hold by chance.
    tdb().Exec(R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, mobile_telephone) VALUES
  (6, 'dbuser', 'Kx7-user-secret', 0, 900, 'Db User', '79001230000'),
  (7, '77dbcard', 'Cx7-card-secret', 0, 901, 'Db Card', '');
INSERT INTO service_links (id, user_id) VALUES (16, 6);
INSERT INTO hotspot_service_links (id, login, password) VALUES (16, 'dbhot', 'Hx7-link-secret');
)sql");
    // Registrations whose passwords match: a failing lookup must not let
    // them open or refresh a hotspot session either.
    auto registered = [](const std::string& login, const std::string& password) {
        auto r = std::make_shared<core::HotSpotUser>();
        r->Login = login;
        r->Password = password;
        captive::StoreTryRegistry(r);
    };
    registered("dbuser", "Kx7-user-secret");
    registered("dbhot", "Hx7-link-secret");
    // With these answered 200, a refusal by the core cannot be the reason why a log-in fails
    // below.
    core_.Script("POST", "/api/settings/init_hs_session", {200, R"({"user_id":9})"});
    core_.Script("POST", "/api/settings/add_user_hs_tariff", {200, R"({"user_id":9})"});

    // One way to log in, with the request that succeeds, the ones that are refused and the text
    // expected in the log.
    struct Case {
        const char* name;
        const char* loginType;  // nullptr: unset
        const char* method;
        const char* path;
        std::string body;      // the right credentials
        std::string login;     // as the failure line names it
        std::string password;  // never in the log
        std::string unknownBody, unknownReply;
        std::string wrongBody, wrongReply;  // "" where the log-in has no wrong password of its own
    };
    const std::string portalLogin = "/customer_api/login";
    // The login field follows what the customer typed: the basic account appears as 900 and the
    // card as dbcard, without the prefix. The phone log-in's hotspot branch has no wrong-password
    // case, since a bad password for a link already gives its "not found" reply.
    const Case cases[] = {
        {"login", nullptr, "POST", "/customer_api/login", R"({"login":"dbuser","password":"Kx7-user-secret"})",
         "dbuser", "Kx7-user-secret", R"({"login":"nobody","password":"Kx7-user-secret"})", kWrong,
         R"({"login":"dbuser","password":"Kx7-user-secreT"})", kWrong},
        {"basic account", "basic_acc_id", "POST", "/customer_api/login",
         R"({"login":900,"password":"Kx7-user-secret"})",
         "900", "Kx7-user-secret", R"({"login":999,"password":"Kx7-user-secret"})", kWrong,
         R"({"login":900,"password":"wrong"})", kWrong},
        {"phone", nullptr, "POST", "/customer_api/login_phone",
         R"({"mobile_telephone":"79001230000","password":"Kx7-user-secret"})", "79001230000", "Kx7-user-secret",
         R"({"mobile_telephone":"79000000000","password":"x"})", ErrorBody("User 79000000000 not found"),
         R"({"mobile_telephone":"79001230000","password":"wrong"})",
         ErrorBody("User login or password is incorrect")},
        {"phone, hotspot branch", nullptr, "POST", "/customer_api/login_phone",
         R"({"mobile_telephone":"dbhot","password":"Hx7-link-secret"})", "dbhot", "Hx7-link-secret",
         R"({"mobile_telephone":"dbhot","password":"wrong"})", ErrorBody("User dbhot not found"), "", ""},
        {"hotspot", nullptr, "POST", "/customer_api/login_hotspot", R"({"login":"dbhot","password":"Hx7-link-secret"})",
         "dbhot", "Hx7-link-secret", R"({"login":"nobody","password":"x"})", kWrong,
         R"({"login":"dbhot","password":"wrong"})", kWrong},
        {"card", nullptr, "POST", "/customer_api/captive_login", R"({"login":"dbcard","password":"Cx7-card-secret"})",
         "dbcard", "Cx7-card-secret", R"({"login":"nocard","password":"x"})", kWrong,
         R"({"login":"dbcard","password":"wrong"})", kWrong},
        {"captive portal log-in action", nullptr, "PUT", "/customer_api/captive_portal/client_login_action",
         R"({"login":"dbuser","password":"Kx7-user-secret"})", "dbuser", "Kx7-user-secret",
         R"({"login":"nobody","password":"x"})", ErrorBody("There is unregistered client: nobody"),
         R"({"login":"dbuser","password":"wrong"})", ErrorBody("There is unregistered client: dbuser")},
        {"router", nullptr, "POST", "/customer_api/captive_portal/mikrotik/login",
         R"({"login":"dbhot","password":"Hx7-link-secret","ip_address":"10.0.0.9"})", "dbhot", "Hx7-link-secret",
         R"({"login":"nobody","password":"x","ip_address":"10.0.0.9"})", kWrong,
         R"({"login":"dbhot","password":"wrong","ip_address":"10.0.0.9"})", kWrong},
    };
    // The cases share one process-wide setting, so each sets or clears it before its request;
    // otherwise "phone" would run with the value left by "basic account".
    auto setLoginType = [](const Case& c) {
        if (c.loginType) {
            testenv::SetSetting("login_type", c.loginType);
        } else {
            testenv::UnsetSetting("login_type");
        }
    };

    testenv::DatabaseOutage outage(tdb());
    // Each way the database fails: every log-in answers "Internal error", logs
    // the failure at Error without the password, opens no session and asks
    // the core for no hotspot session.
    struct Failure {
        const char* name;
        // The checks between start and end are all EXPECT, so a failed one does not leave the loop
        // and end is still reached.
        std::function<void()> start, end;
        std::string cause;  // a part of the failure's text
    };
    // The outage takes the database away; the rename leaves it answering but makes the statements
    // that use the table fail. Only the second has a predictable text, the table's name, so the
    // outage passes an empty cause, which HasLineWith accepts in any matching line.
    const Failure failures[] = {
        {"outage", [&] { outage.Cut(); }, [&] { outage.Restore(); }, ""},
        {"failing statement", [&] { tdb().Exec("RENAME TABLE users_groups_link TO users_groups_link_gone"); },
         [&] { tdb().Exec("RENAME TABLE users_groups_link_gone TO users_groups_link"); }, "users_groups_link"},
    };
    for (const auto& f : failures) {
        f.start();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.name);
            setLoginType(c);
            // Requests and log lines are collected afresh for each case, so one log-in cannot pass
            // or fail on what another left.
            core_.ClearRequests();
            LogCapture log;
            auto resp = Send(c.method, c.path, c.body);
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, ErrorBody("Internal error"));
            EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
            EXPECT_EQ(resp.headers.Get("Set-Cookie"), "");
            // The prefix ends before the address, so the check does not depend on which loopback
            // form the client used.
            EXPECT_TRUE(HasLineWith(log, "Login failure, user lookup failed: " + c.login + ", ip: ", f.cause))
                << log.All();
            EXPECT_EQ(log.CountPrefix("Login failure, user not found"), 0u) << log.All();
            EXPECT_EQ(log.All().find(c.password), std::string::npos) << log.All();
            // The card log-in needs the prefix before it can look up the user, so that request is
            // allowed. A request to open or refresh a hotspot session is not.
            for (const auto& r : core_.Requests()) EXPECT_EQ(r.path, "/api/settings/card_prefix");
        }
        f.end();
    }

    // The database answering again: unknown logins and wrong passwords are
    // told as before, and the right credentials log in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLoginType(c);
        LogCapture log;
        // The refusals come before the successful log-in, so the log checks below cover them
        // alone. Some of these bodies carry the right password with an unknown login, and it must
        // not be logged then either.
        auto unknown = Send(c.method, c.path, c.unknownBody);
        EXPECT_EQ(unknown.status, 400);
        EXPECT_EQ(unknown.body, c.unknownReply);
        if (!c.wrongBody.empty()) {
            auto wrong = Send(c.method, c.path, c.wrongBody);
            EXPECT_EQ(wrong.status, 400);
            EXPECT_EQ(wrong.body, c.wrongReply);
        }
        // An ordinary refusal is not an Error, which keeps that level for lookups that really
        // failed.
        EXPECT_FALSE(log.HasPrefix(logging::Level::Error, "Login failure")) << log.All();
        EXPECT_EQ(log.All().find(c.password), std::string::npos) << log.All();
        EXPECT_EQ(Send(c.method, c.path, c.body).status, 200);
    }
}

TEST_F(LoginEndpoints, PhoneLogInHotspotBranchOnAFailingStatementIsAnInternalError) {
    // The phone is nobody's, so the hotspot links are asked, and that statement fails.
    tdb().Exec("DROP TABLE hotspot_service_links");
    LogCapture log;
    auto resp = Post("/customer_api/login_phone", R"({"mobile_telephone":"79004443322","password":"hspw"})");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, ErrorBody("Internal error"));
    EXPECT_TRUE(HasLineWith(log, "Login failure, user lookup failed: 79004443322, ip: ", "hotspot_service_links"))
        << log.All();
    EXPECT_EQ(log.All().find("hspw"), std::string::npos) << log.All();
    // A customer's own phone is still found without the hotspot links.
    EXPECT_EQ(WhoAmI(Sid(Post("/customer_api/login_phone", R"({"mobile_telephone":"79001112233","password":"pw1"})"))),
              "ivanov|Ivan");
}

TEST_F(LoginEndpoints, PhoneFormat) {
    struct Case {
        const char* setup;
        std::string format;
    };
    const Case cases[] = {
        {"", portal::kDefaultPhoneFormat},
        {"INSERT INTO orvex_settings (variable, value) VALUES ('customer_portal_phone_format', '')",
         portal::kDefaultPhoneFormat},
        {"UPDATE orvex_settings SET value = '+7 (999) 999-99-99<'", "+7 (999) 999-99-99\\u003c"},
        {"UPDATE orvex_settings SET is_deleted = 1", portal::kDefaultPhoneFormat},
    };
    for (const auto& c : cases) {
        // The first case runs no statement. The others change the table while the server is
        // running, so each request has to see the current value.
        if (*c.setup) tdb().Exec(c.setup);
        auto resp = Send("GET", "/customer_api/phone_format", "");
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(resp.body, "{\"phone_format\":\"" + c.format + "\"}\n") << c.setup;
    }
}

TEST_F(LoginEndpoints, CacheUserLoginFindsTheHotspotLoginBehindASession) {
    auto self = portal::GetCacheUserLogin("no-such-sid");
    EXPECT_FALSE(self.ok);
    EXPECT_EQ(self.text, "There is no user with sid no-such-sid");

    // Link 12 has the same login and password as the user himself, which is what lets the lookup
    // succeed.
    std::string selfSid = Sid(Post("/customer_api/login", R"({"login":"selfhs","password":"selfpw"})"));
    self = portal::GetCacheUserLogin(selfSid);
    EXPECT_TRUE(self.ok);
    EXPECT_EQ(self.text, "selfhs");

    // User 1 has a link too, but under 79001112233 with "linkpw". It does not match ivanov with
    // pw1, so owning a link is not enough.
    std::string ivanovSid = Sid(Post("/customer_api/login", R"({"login":"ivanov","password":"pw1"})"));
    auto ivanov = portal::GetCacheUserLogin(ivanovSid);
    EXPECT_FALSE(ivanov.ok);
    EXPECT_EQ(ivanov.text, "There is no captive user with sid " + ivanovSid);

    // An unknown stored password is never tried as an empty one (the link locked/"" exists).
    db::User locked;
    ASSERT_TRUE(db::FindUserViaLogin("locked", locked, nullptr));
    ASSERT_TRUE(locked.PasswordUnknown);
    http::Request req;
    http::Response resp;
    // The log-in endpoint refuses this user's own login, so the session is opened directly.
    auto sid = portal::OpenSession(resp, req, locked, "User logged: ", "locked", true);
    ASSERT_TRUE(sid);
    // Trying the unknown password as an empty text would match link 15 and make this result ok.
    EXPECT_FALSE(portal::GetCacheUserLogin(*sid).ok);
}

}  // namespace
