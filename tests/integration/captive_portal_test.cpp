// The captive portal through the real route table over loopback, against the
// tests' MariaDB server, a fake core and a fake SMS gateway: the tariff list,
// both registrations, the log-in action, the router log-in and the keep-alive,
// with the hotspot records they leave in the two caches.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "caches/captive/captive.hpp"
#include "core/client.hpp"
#include "core/hotspot.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "runtime/sanitizers.hpp"
#include "session/session.hpp"

// Kept as a constant and tested with a plain if, so the memory check below is compiled in both
// kinds of build and merely skipped at run time under AddressSanitizer.
constexpr bool kAddressSanitized = PORTAL_ASAN != 0;

namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;
using testenv::LogCapture;

// Users (passwords in clear unless said otherwise):
//   1 ivanov       pw1; owns the hotspot links hotuser/hotpw and 79004443322/hspw
//   2 79005556677  billpw: a billing login that is a phone number
//   3 79009990000  enciphered password that cannot be deciphered
//   5 selfhs       selfpw; a hotspot link with his own login and password
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, mobile_telephone) VALUES
  (1, 'ivanov', 'pw1', 0, 512, 'Ivan', '79001112233'),
  (2, '79005556677', 'billpw', 0, 600, 'Phone Login', ''),
  (3, '79009990000', 'not base64!', 1, 700, 'Locked', ''),
  (5, 'selfhs', 'selfpw', 0, 800, 'Self', '');
INSERT INTO service_links (id, user_id) VALUES (11, 1), (12, 5), (13, 1);
INSERT INTO hotspot_service_links (id, login, password) VALUES
  (11, 'hotuser', 'hotpw'), (12, 'selfhs', 'selfpw'), (13, '79004443322', 'hspw');
INSERT INTO captive_portal_tariffs (id, name, tariff_id, accounting_period_id, group_id, is_enabled, is_deleted) VALUES
  (4, 'Week <7d>', 41, 5, 0, 1, 0), (2, 'Day', 21, 3, 7, 1, 0), (3, 'Off', 31, 3, 0, 0, 0), (5, 'Gone', 51, 3, 0, 1, 1),
  (6, 'Off and gone', 61, 3, 0, 0, 1);
)sql";

// Used twice, as the setting the portal reads and as the URL expected in registration replies, so
// both change together. The trailing slash is part of the compared text.
const std::string kPortalURL = "https://portal.example/";

// The two caches, and the SMS counted against the registrations' bounds.
void ClearCaptiveCaches() {
    for (auto& e : captive::CaptiveUsers().Snapshot()) captive::CaptiveUsers().Delete(e.key);
    for (auto& e : captive::CustomerTryRegistry().Snapshot()) captive::CustomerTryRegistry().Delete(e.key);
    // Without this the counts would run on from case to case. NewRegistrations registers
    // 79001234567 in four accepted cases, and the fourth would meet the bound of 3 SMS to a phone
    // an hour.
    sms_service::RegistrationBounds().Clear();
}

// The message goes in unescaped, so it must hold no quote or backslash. The newline at the end
// belongs to the reply, as bodies are compared whole.
std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

// A registration reply, members in byte order.
std::string RegistrationBody(const std::string& status, const std::string& msg) {
    // Bodies are compared byte for byte, so the member order and the final newline matter. The two
    // tariff link members are empty in the replies tested here, and both arguments go in
    // unescaped.
    return "{\"URL\":\"" + kPortalURL + "\",\"client_register_msg\":\"" + msg + "\",\"client_register_status\":\"" +
           status + "\",\"client_tariff_link_msg\":\"\",\"client_tariff_link_status\":\"\"}\n";
}

// The log-in action gives this one reply to a registered customer and to a billing user alike, so
// a test has to look at the caches and at the core's requests to tell the two paths apart.
const std::string kLoginOK = "{\"client_register_status\":\"OK\",\"result\":\"\",\"result_msg\":\"\"}\n";
const std::string kRouterOK = "{\"status\":\"OK\"}\n";
const std::string kKeepAliveOK = "{\"update_status\":\"ok\"}\n";

// Leaves LastUpdate at its default, which the address-change test relies on: there a zero time
// means that nothing has renewed the record.
captive::Record MakeRecord(const std::string& login, const std::string& password, const std::string& key = "",
                           const std::string& ip = "") {
    auto r = std::make_shared<core::HotSpotUser>();
    r->Login = login;
    r->Password = password;
    r->Key = key;
    r->IPaddress = ip;
    return r;
}

// A member of a JSON object text ("" when absent or not a text).
std::string Member(const std::string& text, const std::string& key) {
    json::Value v;
    // Text that is not strict JSON gives "" as well. A check that a member is not "" therefore
    // also proves that the reply was a JSON object with a text under that key.
    if (!json::Unmarshal(text, v, json::Mode::Strict)) return "";
    const json::Value* m = v.Find(key);
    return m && m->kind == json::Value::Kind::String ? m->string : "";
}

// Runs the real portal against a database, a fake core and a fake SMS gateway made anew for each
// test. The helpers send HTTP requests to the server; the tests then read the caches directly,
// since the portal runs in the same process, and compare them with the requests the two fakes
// recorded. Caches, settings and the database handle outlive a single test, so SetUp fills them
// and TearDown clears what later tests could trip over. The proxy setting makes an X-Real-Ip
// header sent by a test count as the client's address.
class CaptivePortal : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::UnsetSetting("password_master_key");
        testenv::SetSetting("core_token", "tok");
        testenv::SetSetting("web_customer_portal_url", kPortalURL);
        // The address ends in "?", so what the portal appends reaches the fake as the query. The
        // tests read the SMS text back from its "mes" field, while the script below answers on the
        // path /send.
        testenv::SetSetting("sms_service_url", (gateway_.BaseUrl() + "/send?"));
        testenv::SetSetting("sms_service_login", "gw");
        testenv::SetSetting("sms_service_pass", "gwpass");
        testenv::SetSetting("smsc_sender_name", "Orvex");
        testenv::SetSetting("smsc_msg_template", "Login LOGIN password PASS");
        testenv::SetSetting("send_sms_to_registered", "yes");
        // The tests' requests come from this host, as through a proxy in front of the portal.
        testenv::SetSetting("agent_trusted_proxies", "127.0.0.1, ::1");
        gateway_.Script("GET", "/send", {200, R"({"id":1,"cnt":1})", {}});
        // A new database for each test, so a test may drop tables or switch rows off without
        // putting them back. It is seeded before the server starts.
        tdb_ = std::make_unique<testenv::TestDatabase>();
        tdb_->Exec(kData);
        testenv::OpenHandle(*tdb_);
        core::SetBaseAddress("127.0.0.1", std::to_string(core_.Port()));
        // The three operations answer with user id 9, which the log-in test finds again in its
        // "Resp adding HS user" log line. Tests that need a refusal script the operation anew.
        for (const char* op : {"init_hs_session", "refresh_hs_session", "add_user_hs_tariff"})
            core_.Script("POST", std::string("/api/settings/") + op, {200, R"({"user_id":9})", {}});
        core_.Script("POST", "/api/settings/close_hs_session", {200, R"({"result":"ok"})", {}});
        portal::Init();
        ClearCaptiveCaches();
        std::string error;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // portal that did not start. TearDown still runs.
        ASSERT_TRUE(server_.Start({}, &error)) << error;
    }
    void TearDown() override {
        // The order matters: first the watchdog and the server stop, which are what use the
        // database handle and the caches, then the handle is dropped and the caches are emptied.
        captive::StopWatchdog();
        captive::SetWatchdogPeriods(60s, 90s);
        server_.Stop();
        db::SetHandle(nullptr);
        ClearCaptiveCaches();
        // captive_sms_hour_max is in the list although one test alone sets it and unsets it
        // itself: should that test end early, the low ceiling must not reach the tests after it.
        for (const char* key : {"captive_sms_hour_max", "agent_trusted_proxies", "web_customer_portal_url", "sms_service_url", "sms_service_login", "sms_service_pass",
                                "smsc_sender_name", "smsc_msg_template", "send_sms_to_registered"})
            testenv::UnsetSetting(key);
    }

    http::ClientResponse Send(const std::string& method, const std::string& pathAndQuery, const std::string& body,
                              std::vector<http::Header> headers = {}) {
        http::ClientRequest req;
        req.method = method;
        req.url = server_.Base() + pathAndQuery;
        req.headers = std::move(headers);
        req.body = body;
        // An empty text means a request without a body, not a body of length zero. The cases with
        // body "" test exactly that.
        req.has_body = !body.empty();
        auto res = http::Do(req);
        // An EXPECT, because GoogleTest's ASSERT macros need a function returning void. After a
        // failed exchange the caller gets whatever response there is, and its own checks run on
        // that.
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }
    // Sends no Content-Type, so the portal reads the body as raw JSON. Tests that need a header or
    // a query call Send directly.
    http::ClientResponse Register(const std::string& body, bool router = false) {
        return Send("POST",
                    router ? "/customer_api/captive_portal/mikrotik/register"
                           : "/customer_api/captive_portal/register_client",
                    body);
    }
    http::ClientResponse LoginAction(const std::string& body, std::vector<http::Header> headers = {}) {
        return Send("PUT", "/customer_api/captive_portal/client_login_action", body, std::move(headers));
    }
    http::ClientResponse RouterLogin(const std::string& body, std::vector<http::Header> headers = {}) {
        return Send("POST", "/customer_api/captive_portal/mikrotik/login", body, std::move(headers));
    }
    // The request has no body: the session id has to come in the Cookie header, and the keep-alive
    // tests vary that header alone.
    http::ClientResponse KeepAlive(std::vector<http::Header> headers) {
        return Send("PUT", "/customer_api/auth/keep_alive_hs_session", "", std::move(headers));
    }
    // The session id of a successful portal log-in.
    std::string LogIn(const std::string& path, const std::string& body) {
        auto resp = Send("POST", path, body);
        EXPECT_EQ(resp.status, 200) << resp.body;
        return Member(resp.body, "sid_customer");
    }
    // The password drawn at the registration of phone (from the held record).
    static std::string HeldPassword(const std::string& phone) {
        // The drawn password is not part of the registration reply; it goes out by SMS. Reading it
        // from the registry lets a test log in as the customer would after receiving the message.
        auto held = captive::GetTryRegistry(phone);
        // A phone that is not held gives "". Two such phones compare equal, so the check for
        // different passwords in NewRegistrations fails, rather than passes, when neither was
        // stored.
        return held ? captive::CopyRecord(held).Password : "";
    }

    testenv::TestDatabase& tdb() { return *tdb_; }
    FakeServer core_;
    FakeServer gateway_;

private:
    std::unique_ptr<testenv::TestDatabase> tdb_;
    // Declared after the database and the fakes it talks to. Members are destroyed in reverse
    // order, so the server goes first even where TearDown did not stop it.
    testenv::PortalServer server_;
};

TEST_F(CaptivePortal, TariffList) {
    auto resp = Send("GET", "/customer_api/captive_portal/client_tariffs", "");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Methods"));
    EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_EQ(resp.body,
              "[{\"cp_utariff_data_id\":2,\"name\":\"Day\",\"tariff_id\":21,\"accounting_period_id\":3,\"group_id\":7},"
              "{\"cp_utariff_data_id\":4,\"name\":\"Week \\u003c7d\\u003e\",\"tariff_id\":41,"
              "\"accounting_period_id\":5,\"group_id\":0}]\n");

    // With no tariff on offer the reply is an empty array, not null, so a page can loop over it
    // without a special case.
    tdb().Exec("UPDATE captive_portal_tariffs SET is_enabled = 0");
    EXPECT_EQ(Send("GET", "/customer_api/captive_portal/client_tariffs", "").body, "[]\n");

    // Makes the query itself fail. That must be told apart from an empty list: status 400 and an
    // error text, still with the header that lets a page of another origin read it.
    tdb().Exec("DROP TABLE captive_portal_tariffs");
    resp = Send("GET", "/customer_api/captive_portal/client_tariffs", "");
    EXPECT_EQ(resp.status, 400);
    // Checks merely that there is a text, as its wording comes from the database side.
    EXPECT_NE(Member(resp.body, "error"), "");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
}

TEST_F(CaptivePortal, NewRegistrations) {
    const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
    // The body tries to set a password of its own. The record must hold a drawn one of 8
    // hexadecimal digits, so "ignored", with 7 characters, fails the size check should it ever get
    // through.
    const std::string json = R"({"phone":"79001234567","Password":"ignored","tariff_data_id":4})";
    const std::string formBody = "body=" + http::QueryEscape(json);
    const std::string decoding = RegistrationBody("Error", "Decoding body error");
    const std::string format =
        "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)";
    struct Case {
        std::string name;
        bool router;
        std::string query;  // after the path
        std::string contentType;
        std::string body;
        std::string phone;  // the key of the held record; "" when nothing is held
        int status;
        std::string reply;
    };
    const std::string ok = RegistrationBody("ok", "");
    // The form type counts when the header has exactly the spelling of form: without the charset,
    // or with utf-8 in small letters, the body is taken as raw JSON, and "body=%7B..." does not
    // parse. Under the form type the JSON must sit in the field "body", which may also come in the
    // query, where the body's own field wins. The router case keeps "+7 (912) 345" as typed for
    // its key.
    const Case cases[] = {
        {"page, raw JSON", false, "", "", json, "79001234567", 200, ok},
        {"page, empty phone", false, "", "", R"({"phone":""})", "", 400, RegistrationBody("Error", format)},
        {"page, letters only", false, "", "", R"({"phone":"abc"})", "", 400, RegistrationBody("Error", format)},
        {"router, digits among other text", true, "", "", R"({"phone":"+7 (912) 345","tariff_data_id":4})", "+7 (912) 345",
         200, ok},
        {"router, letters only", true, "", "", R"({"phone":"abc"})", "", 400, RegistrationBody("Error", format)},
        {"router, empty phone", true, "", "", R"({"phone":""})", "", 400, RegistrationBody("Error", format)},
        {"form body", false, "", form, formBody, "79001234567", 200, ok},
        {"form field in the query", true, "?" + formBody, form, "", "79001234567", 200, ok},
        {"form body wins over the query", false, "?body=x", form, formBody, "79001234567", 200, ok},
        {"form without the field", false, "", form, "other=1", "", 400, decoding},
        {"form type without charset is raw JSON", false, "", "application/x-www-form-urlencoded", formBody, "", 400,
         decoding},
        {"form type in other letters is raw JSON", false, "", "application/x-www-form-urlencoded; charset=utf-8",
         formBody, "", 400, decoding},
        {"raw JSON under the form type", false, "", form, json, "", 400, decoding},
        {"not JSON", true, "", "", "phone=7900", "", 400, decoding},
        {"phone of the wrong type", false, "", "", R"({"phone":79001234567})", "", 400, decoding},
        {"tariff of the wrong type", false, "", "", R"({"phone":"7900","tariff_data_id":"4"})", "", 400, decoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same phone comes up in several cases. If it stayed held, the next case would be a
        // repeated registration with another reply, and the SMS already counted would use up the
        // phone's hourly bound.
        ClearCaptiveCaches();
        gateway_.ClearRequests();
        std::vector<http::Header> headers;
        if (!c.contentType.empty()) headers.push_back({"Content-Type", c.contentType});
        auto resp = Send("POST",
                         std::string(c.router ? "/customer_api/captive_portal/mikrotik/register"
                                              : "/customer_api/captive_portal/register_client") +
                             c.query,
                         c.body, headers);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.reply);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                              "Access-Control-Allow-Headers"})
            EXPECT_EQ(resp.headers.Get(h), "*") << h;
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Credentials"), "true");

        auto sms = gateway_.Requests();
        // A refused registration leaves no trace: no SMS and an empty registry, whichever check
        // turned it down.
        if (c.status != 200) {
            EXPECT_TRUE(sms.empty());
            EXPECT_TRUE(captive::CustomerTryRegistry().Snapshot().empty());
            continue;
        }
        auto held = captive::GetTryRegistry(c.phone);
        ASSERT_TRUE(held);
        // CopyRecord hands back a value, so the checks below work on one fixed state of a record
        // that the server's threads share.
        const core::HotSpotUser record = captive::CopyRecord(held);
        EXPECT_EQ(record.Login, c.phone);
        EXPECT_EQ(record.Password.size(), 8u);
        EXPECT_EQ(record.Password.find_first_not_of("0123456789abcdef"), std::string::npos) << record.Password;
        EXPECT_TRUE(record.SmsSended);
        EXPECT_EQ(record.Key, "");
        EXPECT_EQ(record.IPaddress, "");
        EXPECT_FALSE(record.IsCardUser);
        EXPECT_FALSE(record.LastUpdate.IsZero());
        // The record holds the id of the offer, tariff_data_id 4, and not that row's tariff_id,
        // which is 41.
        EXPECT_EQ(record.ClientTariffID, 4);
        ASSERT_EQ(sms.size(), 1u);
        // The SMS must carry the same password that the record holds, put in for PASS in the
        // template of SetUp, with the phone put in for LOGIN.
        http::Values query = http::ParseQuery(sms[0].query);
        EXPECT_EQ(http::FirstValue(query, "mes"), "Login " + c.phone + " password " + record.Password);
        EXPECT_EQ(captive::CaptiveUsers().Snapshot().size(), 0u);  // registration is not a log-in
    }
    // Content-Type on two lines is read whole: no form, the body raw JSON.
    ClearCaptiveCaches();
    auto twice = Send("POST", "/customer_api/captive_portal/register_client", formBody,
                      {{"Content-Type", form}, {"Content-Type", form}});
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, decoding);
    // Two registrations draw different passwords.
    ClearCaptiveCaches();
    // A single digit is enough for a phone, so "1" and "2" are two separate customers. Both must
    // be held for the comparison to mean anything.
    Register(R"({"phone":"1","tariff_data_id":4})");
    Register(R"({"phone":"2","tariff_data_id":4})");
    EXPECT_NE(HeldPassword("1"), HeldPassword("2"));
}

// The resident memory of this process, which serves the requests, in bytes.
size_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The line reads "VmRSS:", blanks, a number and "kB". substr(6) cuts off the six characters of
    // the label, stoull skips the blanks and stops at the unit, and the factor 1024 turns the
    // kernel's kB into bytes.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    // Zero stands for a line that was not found. The caller asserts a value above zero before it
    // compares anything.
    return 0;
}

// Each phone registered is held for good, also when its SMS fails, and is
// sent an SMS at the system's cost: what cannot be a phone number (more than
// 15 digits, more than 32 bytes, no digit, other characters) is refused in
// the route's own form before it is looked up, stored or sent.
TEST_F(CaptivePortal, RegistrationRefusesWhatIsNoPhoneNumber) {
    const std::string refused = RegistrationBody(
        "Error", "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)");
    struct Case {
        std::string phone;
        bool taken;
    };
    // A row just past one limit stays within the other, so it is refused for one reason: the 16
    // digits with separators take 26 bytes, and the row of 33 bytes has 12 digits.
    const Case cases[] = {
        {"790012345678901", true},                    // 15 digits
        {"7900123456789012", false},                  // 16
        {"+7 (912) 345-67-89", true},                 // as people write it
        {"+7 (900) 123-45-67-89-01", true},           // 15 digits, 24 bytes
        {"+7 (900) 123-45-67-89-01-2", false},        // 16 digits
        {"+1 (234) 567 89 01             1", true},   // 32 bytes
        {"+1 (234) 567 89 01              1", false}, // 33
        {std::string(40, 'a'), false},
        // An optional leading plus sign, then digits with blanks, "-", "("
        // and ")" among them: nothing else.
        {"79123456789", true},
        {"+79123456789", true},
        {"(912) 345-6789", true},
        {"8-912-345-67-89", true},
        {"7", true},
        {"call-me-now", false},
        {"", false},
        {"+", false},
        {"+ - ( )", false},
        {"++79123456789", false},
        {" +79123456789", false},  // the plus sign leads or is not there
        {"7912+3456789", false},
        {"7912345678x", false},
        {"+7 (912) 345-67-89 ext 1", false},
        {"7912.345.67", false},
        {"7912/3456789", false},
        {"7912\t3456789", false},
        {"7912\n3456789", false},
        {"\xef\xbc\x97\xef\xbc\x99\xef\xbc\x91", false},  // full-width digits
        {"0x1F", false},
    };
    for (bool router : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE((router ? "router: " : "page: ") + c.phone);
            ClearCaptiveCaches();
            gateway_.ClearRequests();
            LogCapture log;
            // json::Encode supplies the quotes and escapes the tab, the newline and the other odd
            // characters. The phone thus reaches the portal as valid JSON, and the refusal comes
            // from the phone check and not from the decoding.
            auto resp = Register(R"({"phone":)" + json::Encode(c.phone) + R"(,"tariff_data_id":4})", router);
            if (!c.taken) {
                EXPECT_EQ(resp.status, 400);
                EXPECT_EQ(resp.body, refused);
                EXPECT_TRUE(captive::CustomerTryRegistry().Snapshot().empty());
                EXPECT_TRUE(gateway_.Requests().empty());
                // The "New client" line belongs to registrations that got past the checks, so its
                // absence shows that the refusal came earlier.
                EXPECT_FALSE(log.HasPrefix(logging::Level::Info, "New client : ")) << log.All();
                continue;
            }
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(resp.body, RegistrationBody("ok", ""));
            EXPECT_TRUE(captive::GetTryRegistry(c.phone));
            EXPECT_EQ(gateway_.Requests().size(), 1u);
        }
    }

    // 200 registrations of 1 MB "phones", whose SMS would fail besides, leave
    // the memory and the cache as they were; a real phone still registers.
    ClearCaptiveCaches();
    // The gateway answers with status 200 but reports an error in the body, which counts as an SMS
    // that failed. The registration after it leaves one held record, the baseline for the counts
    // below.
    gateway_.Script("GET", "/send", {200, R"({"error":"bad phone","error_code":7})", {}});
    ASSERT_EQ(Register(R"({"phone":"79001112200","tariff_data_id":4})").status, 400);  // held, although its SMS failed
    gateway_.ClearRequests();
    // Repeats one digit a million times, a different one for each i: 0 gives '1', 8 gives '9', and
    // 9 starts again at '1'. The body names no tariff, yet the reply expected is the one about the
    // phone format, so the phone is checked before the tariff.
    const auto hugePhone = [](int i) {
        return R"({"phone":")" + std::string(1000000, static_cast<char>('1' + i % 9)) + "\"}";
    };
    // These first requests let the buffers grow to the size such bodies need, so that growth is
    // not counted in the comparison. Odd numbers take the router's route, even ones the page's.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Register(hugePhone(i), i % 2 == 1).status, 400);  // buffers warmed
    const size_t before = ResidentBytes();
    // Stops here if the memory could not be read: with a zero for the start the comparison below
    // would say nothing.
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 200; ++i) {
        auto resp = Register(hugePhone(i), i % 2 == 1);
        ASSERT_EQ(resp.status, 400);
        ASSERT_EQ(resp.body, refused);
    }
    const size_t after = ResidentBytes();
    // AddressSanitizer keeps freed memory aside for a while (its quarantine),
    // so the resident size says nothing there; the cache's size still does.
    if (!kAddressSanitized) {
        // Keeping the 200 phones just once would add 200 million bytes, about three times the 64
        // MiB allowed here, while the normal ups and downs of the allocator stay below the limit.
        EXPECT_LT(after, before + (64u << 20)) << "resident " << before / 1024 << " KiB before, " << after / 1024
                                               << " KiB after";
    }
    // The one record is 79001112200, registered before the flood.
    EXPECT_EQ(captive::CustomerTryRegistry().Snapshot().size(), 1u);
    EXPECT_TRUE(gateway_.Requests().empty());
    gateway_.Script("GET", "/send", {200, R"({"id":1,"cnt":1})", {}});
    auto resp = Register(R"({"phone":"+7 912 345-67-89","tariff_data_id":4})", true);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, RegistrationBody("ok", ""));
    // The second record is the phone just registered, held under the spelling it was sent in.
    EXPECT_EQ(captive::CustomerTryRegistry().Snapshot().size(), 2u);
    EXPECT_TRUE(captive::GetTryRegistry("+7 912 345-67-89"));
    EXPECT_EQ(gateway_.Requests().size(), 1u);
}

// Anonymous floods of registrations send at most 3 SMS to a phone an hour
// (however the phone is written) and 20 for one client address a minute;
// past a bound the registration is answered as when the SMS could not be
// sent, with an Info line. Another customer's registration still gets its SMS.
TEST_F(CaptivePortal, RegistrationFloodsSendBoundedSms) {
    // The two texts differ by what the portal knows of the phone: this one answers a phone that is
    // not held, the next one a repeat by a phone that is.
    const std::string checkLog = RegistrationBody("Error", "Check log");
    const std::string checkPortalLog = RegistrationBody("Error", "Check customer portal`s log");
    const std::string phoneBound = " not sent: 3 were sent to this phone within the hour (captive_sms_phone_hour_max)";
    struct Case {
        std::string name;
        bool router;
        std::function<std::string(int)> phone;  // of each try
        std::string address;
        size_t sms;            // let through of 60 tries: the first ones
        std::string infoLine;  // "": a phone's line, whichever form it names
    };
    // The first two cases run into the bound per phone, at 3, the other two into the bound per
    // address, at 20. The new phones count up from 100, so tries 0 to 19 use the endings 100 to
    // 119, and the first one refused is 79005550120, the phone its log line names.
    const Case cases[] = {
        {"one phone, again and again", false, [](int) { return std::string("79001230000"); }, "10.0.0.7", 3,
         "Registration SMS to 79001230000" + phoneBound},
        {"one phone in many forms", true,
         [](int i) {
             // Four spellings of the digits 79001230001. Tries 0 to 2 use up the bound with the
             // first three. Try 3 brings the fourth, refused as a new phone and not held; try 4
             // brings the first again, which is held and gets the answer for a repeat.
             const char* forms[] = {"+7 (900) 123-00-01", "79001230001", "7 900 123 00 01", "+7-900-123-0001"};
             return std::string(forms[i % 4]);
         },
         "10.0.0.7", 3, ""},
        {"new phones from one address", true, [](int i) { return "79005550" + std::to_string(100 + i); },
         "10.20.30.40", 20,
         "Registration SMS to 79005550120 not sent: 20 were asked from the address 10.20.30.40 within the minute "
         "(captive_sms_address_minute_max)"},
        {"new phones from one address, ports apart", false,
         [](int i) { return "79005560" + std::to_string(100 + i); }, "10.20.30.41:40", 20,
         "Registration SMS to 79005560120 not sent: 20 were asked from the address 10.20.30.41 within the minute "
         "(captive_sms_address_minute_max)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCaptiveCaches();
        gateway_.ClearRequests();
        // Made anew for each case, so a line logged by the case before cannot satisfy the checks
        // at the end.
        LogCapture log;
        std::set<std::string> held;  // the phones whose SMS went out
        for (int i = 0; i < 60; ++i) {
            const std::string phone = c.phone(i);
            SCOPED_TRACE(phone);
            // Each try from another port of the address, as from new connections.
            const std::string address =
                c.address.find(':') == std::string::npos ? c.address : c.address + std::to_string(i);
            // The count before and after the request tells whether this try sent an SMS. That
            // works because the reply reports how the SMS went, so the gateway has been asked by
            // the time the reply arrives.
            const size_t before = gateway_.Requests().size();
            auto resp = Send("POST",
                             c.router ? "/customer_api/captive_portal/mikrotik/register"
                                      : "/customer_api/captive_portal/register_client",
                             R"({"phone":")" + phone + R"(","tariff_data_id":4})", {{"X-Real-Ip", address}});
            const bool sent = gateway_.Requests().size() > before;
            // The bound lets the first tries through and then stays closed: with 3, tries 0, 1 and
            // 2 send and the other 57 do not.
            EXPECT_EQ(sent, i < static_cast<int>(c.sms));
            if (sent) {
                EXPECT_EQ(resp.status, 200);
                EXPECT_EQ(Member(resp.body, "client_register_status"), "ok");
                held.insert(phone);
                continue;
            }
            // Answered as an SMS that failed: a repeat in its own form, a new
            // phone as a new one, and then not held.
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, held.count(phone) ? checkPortalLog : checkLog);
            // A refused registration must not change who is held. A phone that got its SMS earlier
            // stays, and a new one is not added, so a flood cannot fill the registry.
            EXPECT_EQ(static_cast<bool>(captive::GetTryRegistry(phone)), held.count(phone) == 1);
        }
        EXPECT_EQ(gateway_.Requests().size(), c.sms);
        if (!c.infoLine.empty()) {
            EXPECT_TRUE(log.Has(logging::Level::Info, c.infoLine)) << log.All();
        } else {
            // The refused tries of this case come in several spellings, so the check takes the
            // start and the end of the line and leaves the phone between them open.
            EXPECT_TRUE(log.HasLike(logging::Level::Info, "Registration SMS to ", phoneBound)) << log.All();
        }
        EXPECT_FALSE(log.HasPrefix(logging::Level::Error, "Registration SMS ceiling reached")) << log.All();

        // Someone else, from another address, still registers and gets the SMS.
        gateway_.ClearRequests();
        // Neither this phone nor this address was used in the flood, so the bounds that just
        // closed for the others must not touch it.
        auto resp = Send("POST", "/customer_api/captive_portal/register_client",
                         R"({"phone":"+7 911 000-00-00","tariff_data_id":4})", {{"X-Real-Ip", "10.99.0.1"}});
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, RegistrationBody("ok", ""));
        ASSERT_EQ(gateway_.Requests().size(), 1u);
        EXPECT_EQ(http::FirstValue(http::ParseQuery(gateway_.Requests()[0].query), "mes"),
                  "Login +7 911 000-00-00 password " + HeldPassword("+7 911 000-00-00"));
    }
}

// The ceiling on all registration SMS of an hour, set low: registrations past
// it send nothing, each with an Info line, and the operator is told once.
TEST_F(CaptivePortal, RegistrationSmsCeiling) {
    // Lowered to 5 so that a handful of requests reaches it. The bound per phone and the one per
    // address stay as they are.
    testenv::SetSetting("captive_sms_hour_max", "5");
    LogCapture log;
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const std::string phone = "7900777000" + std::to_string(i);
        auto resp = Send("POST", "/customer_api/captive_portal/register_client",
                         R"({"phone":")" + phone + R"(","tariff_data_id":4})",
                         {{"X-Real-Ip", "10.5.0." + std::to_string(i + 1)}});
        // Tries 0 to 4 use up the five SMS; 5 to 8 are refused.
        if (i < 5) {
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(resp.body, RegistrationBody("ok", ""));
            continue;
        }
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.body, RegistrationBody("Error", "Check log"));
        EXPECT_FALSE(captive::GetTryRegistry(phone));
        EXPECT_TRUE(log.Has(logging::Level::Info, "Registration SMS to " + phone +
                                                      " not sent: the ceiling of 5 SMS an hour is reached "
                                                      "(captive_sms_hour_max)"))
            << log.All();
    }
    EXPECT_EQ(gateway_.Requests().size(), 5u);
    // Four registrations were refused, each with an Info line, but the Error line must appear
    // once, so that a flood does not bury the operator's log.
    EXPECT_EQ(log.Count(logging::Level::Error,
                        "Registration SMS ceiling reached: 5 were sent within the hour (captive_sms_hour_max); "
                        "registrations send no SMS until the oldest of them is an hour old"),
              1u)
        << log.All();

    // A repeat past the ceiling is refused as well, in the repeat's own form.
    auto resp = Send("POST", "/customer_api/captive_portal/register_client", R"({"phone":"79007770000","tariff_data_id":4})",
                     {{"X-Real-Ip", "10.5.0.1"}});
    // 79007770000 was registered on try 0 and is held, so its reply is the one for a repeat. It
    // came from the same address both times, which is far from the bound of 20.
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, RegistrationBody("Error", "Check customer portal`s log"));
    EXPECT_EQ(gateway_.Requests().size(), 5u);
    testenv::UnsetSetting("captive_sms_hour_max");
}

// Checks that each route logs its own text for a new client, and that the gateway's answer is
// logged too.
TEST_F(CaptivePortal, RegistrationLogLines) {
    struct Case {
        bool router;
        std::string line;
    };
    // The wording tells the routes apart in the log: the page says "registering" with a blank
    // after it, the router says "register".
    const Case cases[] = {
        {false, "New client : 7900 wanna registering "},
        {true, "New client : 7900 wanna register"},
    };
    for (const auto& c : cases) {
        ClearCaptiveCaches();
        LogCapture log;
        Register(R"({"phone":"7900","tariff_data_id":4})", c.router);
        EXPECT_TRUE(log.Has(logging::Level::Info, c.line)) << log.All();
        EXPECT_TRUE(log.Has(logging::Level::Info, "Success response from smsc:{\"id\":1,\"cnt\":1}")) << log.All();
        // "gwpass" is the password for the SMS gateway set in SetUp. It goes out with the request
        // to the gateway and must not show up in any captured line.
        EXPECT_EQ(log.All().find("gwpass"), std::string::npos);
    }
}

// Phone 79005556677 is the login of billing user 2. Registering it must not draw a new password or
// send an SMS; the record takes over the billing password, so the customer logs in with what he
// already knows.
TEST_F(CaptivePortal, RegistrationOfABillingLoginSendsNoSms) {
    auto resp = Register(R"({"phone":"79005556677","tariff_data_id":2})");
    EXPECT_EQ(resp.status, 200);
    // The status is "Ok" here, against "ok" for a new registration. Comparing whole bodies makes
    // the letter case count.
    EXPECT_EQ(resp.body, RegistrationBody("Ok", "User 79005556677 already regged earlier"));
    EXPECT_TRUE(gateway_.Requests().empty());
    auto held = captive::GetTryRegistry("79005556677");
    ASSERT_TRUE(held);
    const auto record = captive::CopyRecord(held);
    EXPECT_EQ(record.Password, "billpw");
    // The record takes the tariff named in the request, also for a customer who is in billing
    // already.
    EXPECT_EQ(record.ClientTariffID, 2);
    EXPECT_FALSE(record.SmsSended);

    // A billing user whose stored password is unknown leaves no record with an empty password.
    resp = Register(R"({"phone":"79009990000","tariff_data_id":4})");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, RegistrationBody("Ok", "User 79009990000 already regged earlier"));
    // A record with an empty password could be opened by anyone sending an empty password, as the
    // log-in action below tries. Nothing held means that attempt is answered as by an unknown
    // client.
    EXPECT_FALSE(captive::GetTryRegistry("79009990000"));
    EXPECT_EQ(LoginAction(R"({"login":"79009990000","password":""})").body,
              ErrorBody("There is unregistered client: 79009990000"));
}

// A look-up the database cannot answer, of the billing user or of the
// offered tariffs, is no "new client" and no tariff refused: neither form of
// the registration registers anybody or sends an SMS, whether the phone is a
// billing login (it is here) or not.
TEST_F(CaptivePortal, RegistrationDuringADatabaseFailureRegistersNobody) {
    struct Case {
        std::string table;
        std::string line;
    };
    // The two look-ups of a registration, each broken in turn: first that of the billing user,
    // then that of the offered tariffs. The log line says which of them failed.
    const Case cases[] = {
        {"users", "Registration of 79005556677 refused, the billing user look-up failed: "},
        {"captive_portal_tariffs", "Registration of 79005556677 refused, the captive tariff look-up failed: "},
    };
    for (const auto& c : cases) {
        for (bool router : {false, true}) {
            SCOPED_TRACE(c.table + (router ? ", router" : ", page"));
            LogCapture log;
            // Renaming makes the query fail while the rows are kept. The table gets its name back
            // right after the request, so that the checks and the following rounds find it again.
            tdb().Exec("RENAME TABLE " + c.table + " TO away");
            auto resp = Register(R"({"phone":"79005556677","tariff_data_id":2})", router);
            tdb().Exec("RENAME TABLE away TO " + c.table);
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, RegistrationBody("Error", "Internal error"));
            EXPECT_TRUE(log.HasLike(logging::Level::Error, c.line, c.table + "' doesn't exist")) << log.All();
            // With a colon right after "refused" this is the line for a tariff that is not
            // offered. A failed look-up must not be logged as such, since the database said
            // nothing about the tariff.
            EXPECT_FALSE(log.HasPrefix(logging::Level::Info, "Registration of 79005556677 refused: ")) << log.All();
            EXPECT_FALSE(captive::GetTryRegistry("79005556677"));
            EXPECT_TRUE(gateway_.Requests().empty());
            // The core hears nothing of a registration that failed, just as the gateway does not.
            EXPECT_TRUE(core_.Requests().empty());
        }
    }
    // Back again: the billing login is told apart from a new client.
    EXPECT_EQ(Register(R"({"phone":"79005556677","tariff_data_id":2})").body,
              RegistrationBody("Ok", "User 79005556677 already regged earlier"));
    EXPECT_TRUE(gateway_.Requests().empty());
}

// An anonymous registration names one of the tariffs the tariff list
// offers, or is refused in the registration's own form with an Info line
// naming the tariff: nothing held, no SMS, nothing for the core, also for a
// phone already held (no SMS again) or a billing login. The tariff of an
// accepted registration is the one the core gets with the hotspot session,
// from the log-in action and the router log-in alike.
TEST_F(CaptivePortal, RegistrationTakesOnlyAnOfferedTariff) {
    const std::string refused = RegistrationBody("Error", "Tariff is not offered");
    struct Case {
        std::string name;
        std::string tariff;  // the member as sent ("" absent)
        int64_t id;          // as the Info line names it
    };
    // 4294967300 is 2 to the 32nd plus 4: cut to 32 bits it would become 4, which is on offer, so
    // the id has to be compared in full width. A missing member counts as 0. Rows 3, 5 and 6 exist
    // in the table but are switched off, deleted or both.
    const Case cases[] = {
        {"switched off", "3", 3},
        {"deleted", "5", 5},
        {"switched off and deleted", "6", 6},
        {"unknown", "999", 999},
        {"none named", "", 0},
        {"zero", "0", 0},
        {"an offered id negated", "-4", -4},
        {"beyond 32 bits", "4294967300", 4294967300},
    };
    // Seeded once, before the loops. The checks on the registry's size and on this password show
    // after each refusal that the record is still there and unchanged.
    captive::StoreTryRegistry(MakeRecord("79001230000", "heldpw"));
    const std::string phones[] = {"79001234501", "79001230000", "79005556677"};
    for (bool router : {false, true}) {
        for (const auto& c : cases) {
            // A new phone, a phone already held, a billing login.
            for (const std::string& phone : phones) {
                SCOPED_TRACE(std::string(router ? "router, " : "page, ") + c.name + ", " + phone);
                gateway_.ClearRequests();
                core_.ClearRequests();
                LogCapture log;
                // With no tariff named the member is left out altogether, which is a different
                // body from one that sends 0, though both are logged as tariff 0.
                const std::string tariff = c.tariff.empty() ? "" : ",\"tariff_data_id\":" + c.tariff;
                auto resp = Register(R"({"phone":")" + phone + "\"" + tariff + "}", router);
                EXPECT_EQ(resp.status, 400);
                EXPECT_EQ(resp.body, refused);
                EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
                EXPECT_TRUE(log.Has(logging::Level::Info, "Registration of " + phone + " refused: captive tariff " +
                                                              std::to_string(c.id) + " is not offered"))
                    << log.All();
                EXPECT_FALSE(log.HasPrefix(logging::Level::Info, "New client : ")) << log.All();
                EXPECT_TRUE(gateway_.Requests().empty());
                EXPECT_TRUE(core_.Requests().empty());
                // The one record is the seeded 79001230000. Neither the new phone nor the billing
                // login may have been added.
                EXPECT_EQ(captive::CustomerTryRegistry().Snapshot().size(), 1u);
                EXPECT_EQ(captive::CopyRecord(captive::GetTryRegistry("79001230000")).Password, "heldpw");
                EXPECT_TRUE(captive::CaptiveUsers().Snapshot().empty());
            }
        }
    }
    // Nothing held: the log-in action and the router log-in know no such client.
    EXPECT_EQ(LoginAction(R"({"login":"79001234501","password":""})").body,
              ErrorBody("There is unregistered client: 79001234501"));
    // The router log-in knows neither a registration nor a hotspot link for this phone, so it
    // refuses as well.
    EXPECT_EQ(RouterLogin(R"({"login":"79001234501","password":""})").status, 400);
    EXPECT_TRUE(core_.Requests().empty());

    // An offered tariff goes on to the core: with the session the log-in
    // action opens, and with the router log-in's tariff request.
    struct Offered {
        bool router;
        std::string phone;
        int64_t tariff;
        std::string coreOp;
    };
    // Pairs both ways to register with both ways to log in, so that the tariff is followed along
    // each of the four paths. Neighbouring rows use different offers, 4 and 2, which would show up
    // a tariff carried over from the phone before.
    const Offered offered[] = {
        {false, "79001234501", 4, "init_hs_session"},
        {true, "79001234502", 2, "init_hs_session"},
        {false, "79001234503", 2, "add_user_hs_tariff"},
        {true, "79001234504", 4, "add_user_hs_tariff"},
    };
    for (const auto& o : offered) {
        SCOPED_TRACE(o.phone);
        gateway_.ClearRequests();
        core_.ClearRequests();
        auto resp = Register(R"({"phone":")" + o.phone + R"(","tariff_data_id":)" + std::to_string(o.tariff) + "}",
                             o.router);
        ASSERT_EQ(resp.status, 200) << resp.body;
        EXPECT_EQ(resp.body, RegistrationBody("ok", ""));
        EXPECT_EQ(gateway_.Requests().size(), 1u);
        // Built after the registration, because the password exists only from then on.
        const std::string credentials =
            R"({"login":")" + o.phone + R"(","password":")" + HeldPassword(o.phone) + R"(","ip_address":"10.0.0.9"})";
        // These phones have no billing user and no hotspot link. For such a customer the log-in
        // action opens a session, while the router log-in asks the core to add the tariff.
        resp = o.coreOp == "init_hs_session" ? LoginAction(credentials) : RouterLogin(credentials);
        EXPECT_EQ(resp.status, 200) << resp.body;
        auto sent = core_.Requests("/api/settings/" + o.coreOp);
        ASSERT_EQ(sent.size(), 1u);
        // Decoding the request body instead of comparing text checks that the core can read the
        // tariff and the login out of what it was sent.
        core::HotSpotUser record;
        ASSERT_TRUE(core::DecodeHotSpotUser(sent[0].body, record, nullptr)) << sent[0].body;
        EXPECT_EQ(record.ClientTariffID, o.tariff);
        EXPECT_EQ(record.Login, o.phone);
        EXPECT_EQ(captive::CopyRecord(captive::GetTryRegistry(o.phone)).ClientTariffID, o.tariff);
    }
}

// A phone already held may register again, and send_sms_to_registered decides whether its password
// is sent once more. Each case registers once under working settings, then changes the setting or
// the gateway and registers again.
TEST_F(CaptivePortal, RepeatedRegistrationFollowsTheSetting) {
    struct Case {
        const char* setting;
        int gatewayStatus;
        int status;
        std::string reply;
        bool sends;
    };
    const std::string checkLog = "Check customer portal`s log";
    // The setting has to be exactly "yes" or "no". "YES" is neither, so no SMS goes out and the
    // reply is the error of a failed sending, even though the gateway is working.
    const Case cases[] = {
        {"yes", 200, 200, RegistrationBody("ok", "sms is sended one more time"), true},
        {"yes", 500, 400, RegistrationBody("Error", checkLog), true},
        {"no", 200, 200,
         RegistrationBody("Already registered", "Client already registered, sms with login/pass sended earlier"), false},
        {"YES", 200, 400, RegistrationBody("Error", checkLog), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ClearCaptiveCaches();
        // The case before may have left another setting or a failing gateway behind, so both are
        // put right before the first registration.
        testenv::SetSetting("send_sms_to_registered", "yes");
        gateway_.Script("GET", "/send", {200, R"({"id":1,"cnt":1})", {}});
        ASSERT_EQ(Register(R"({"phone":"+7900 1","tariff_data_id":4})").status, 200);
        // A copy, not the shared record: if the repeat changed the held record, this one would
        // keep the old values to compare with.
        const core::HotSpotUser first = captive::CopyRecord(captive::GetTryRegistry("+7900 1"));

        testenv::SetSetting("send_sms_to_registered", c.setting);
        gateway_.Script("GET", "/send", {c.gatewayStatus, R"({"id":1,"cnt":1})", {}});
        gateway_.ClearRequests();
        LogCapture log;
        // The repeat comes by the other route and names another tariff. The held record must keep
        // tariff 4 from the first registration, and the customer his old password.
        auto resp = Register(R"({"phone":"+7900 1","tariff_data_id":2})", true);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.reply);
        EXPECT_TRUE(log.Has(logging::Level::Info, "User: +7900 1 already registered and sms with password has sended"));
        auto sms = gateway_.Requests();
        ASSERT_EQ(sms.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            // The password in the second SMS must be the one drawn first, since a new one would
            // make the first message useless.
            EXPECT_EQ(http::FirstValue(http::ParseQuery(sms[0].query), "mes"),
                      "Login +7900 1 password " + first.Password);
        }
        // The held record is left as it was.
        const core::HotSpotUser after = captive::CopyRecord(captive::GetTryRegistry("+7900 1"));
        EXPECT_EQ(after.Password, first.Password);
        EXPECT_EQ(after.ClientTariffID, 4);
        EXPECT_EQ(after.LastUpdate, first.LastUpdate);
    }
}

// The gateway answers with status 200 and an error in the body. The customer is told that it
// failed, but the record stays, unlike after a registration stopped by an SMS bound.
TEST_F(CaptivePortal, RefusedSmsStillLeavesTheRecordToLogInWith) {
    gateway_.Script("GET", "/send", {200, R"({"error":"no money","error_code":3})", {}});
    LogCapture log;
    auto resp = Register(R"({"phone":"7911","tariff_data_id":4})");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, RegistrationBody("Error", "Check log"));
    EXPECT_TRUE(log.Has(logging::Level::Error, "Error response from smsc:no money"));
    auto held = captive::GetTryRegistry("7911");
    ASSERT_TRUE(held);
    EXPECT_FALSE(captive::CopyRecord(held).SmsSended);

    // Uses the password from the registry, as no SMS delivered it. The log-in succeeds although
    // SmsSended is still false, so that flag is no condition for logging in.
    resp = LoginAction("{\"login\":\"7911\",\"password\":\"" + HeldPassword("7911") + "\",\"ip_address\":\"10.9.9.9\"}");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, kLoginOK);
}

// Follows one customer from registration to the open session, and then through a second log-in
// from another address.
TEST_F(CaptivePortal, LogInActionOfARegisteredCustomerOpensTheSession) {
    ASSERT_EQ(Register(R"({"phone":"7922","tariff_data_id":4})").status, 200);
    const std::string password = HeldPassword("7922");
    LogCapture log;
    auto resp = LoginAction("{\"login\":\"7922\",\"password\":\"" + password + "\"}", {{"X-Real-Ip", "10.1.2.3:443"}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, kLoginOK);
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Credentials"), "true");

    const core::HotSpotUser record = captive::CopyRecord(captive::GetTryRegistry("7922"));
    // 36 characters with a '4' at index 14 is the text form of a version 4 UUID, that is, a random
    // one.
    EXPECT_EQ(record.Key.size(), 36u);
    EXPECT_EQ(record.Key[14], '4');
    EXPECT_EQ(record.IPaddress, "10.1.2.3");
    EXPECT_TRUE(record.IsCardUser);
    EXPECT_FALSE(captive::GetCaptiveUser("7922"));  // not watched before a keep-alive

    auto init = core_.Requests("/api/settings/init_hs_session");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].headers.Get("Cookie"), "token=tok");
    // The request must equal the record as it stands afterwards, so the key, the address and the
    // card flag have to be filled in before the core is asked.
    EXPECT_EQ(init[0].body, json::Encode(record));
    EXPECT_TRUE(log.Has(logging::Level::Info, "New user 7922 with Key: " + record.Key + " registered and added"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Resp adding HS user :{\"user_id\":9}"));

    // The same customer again from an address given in the body: a new key, a new session.
    resp = LoginAction("{\"login\":\"7922\",\"password\":\"" + password + "\",\"ip_address\":\"10.7.7.7\"}");
    EXPECT_EQ(resp.body, kLoginOK);
    const core::HotSpotUser again = captive::CopyRecord(captive::GetTryRegistry("7922"));
    EXPECT_EQ(again.IPaddress, "10.7.7.7");
    // Each log-in that opens a session draws a new key, so the core can tell the two sessions
    // apart.
    EXPECT_NE(again.Key, record.Key);
    EXPECT_EQ(core_.Requests("/api/settings/init_hs_session").size(), 2u);
}

// Which core operation runs depends on two things: whether the login and password match a held
// registration, and whether billing knows the user too. Both match: the session is refreshed. Just
// one of them matches: a new one is opened. Neither: the client is unregistered and the core is
// not asked. A refusal by the core has a different message on each of the three paths.
TEST_F(CaptivePortal, LogInActionOutcomes) {
    struct Case {
        std::string name;
        std::string held;      // login of a record seeded in the registration-attempt cache ("" none)
        std::string heldPass;  // its password
        std::string body;
        std::string coreOp;  // the core call expected ("" none)
        int coreStatus;
        int status;
        std::string reply;
    };
    // Passwords must match to the letter: "PW1" does not open "pw1". A registration under another
    // password does not block the right billing password. Where the stored password cannot be
    // read, an empty one must not match it.
    const Case cases[] = {
        {"registered, billing user too: refresh", "79005556677", "billpw",
         R"({"login":"79005556677","password":"billpw","ip_address":"10.0.0.1"})", "refresh_hs_session", 200, 200,
         kLoginOK},
        {"registered, refresh refused", "79005556677", "billpw",
         R"({"login":"79005556677","password":"billpw","ip_address":"10.0.0.1"})", "refresh_hs_session", 500, 400,
         RegistrationBody("Error", "Fail with Hot Spot Session Update")},
        {"registered, no billing user, opening refused", "7933", "abcd1234",
         R"({"login":"7933","password":"abcd1234","ip_address":"10.0.0.1"})", "init_hs_session", 400, 400,
         RegistrationBody("Error", "Fail to added client")},
        {"billing user without registration: new session", "", "", R"({"login":"ivanov","password":"pw1"})",
         "init_hs_session", 200, 200, kLoginOK},
        {"billing user without registration, opening refused", "", "", R"({"login":"ivanov","password":"pw1"})",
         "init_hs_session", 500, 400, RegistrationBody("Error", "Fail to start hs session")},
        {"registration with another password, billing password right", "ivanov", "other",
         R"({"login":"ivanov","password":"pw1"})", "init_hs_session", 200, 200, kLoginOK},
        {"wrong billing password", "", "", R"({"login":"ivanov","password":"PW1"})", "", 200, 400,
         ErrorBody("There is unregistered client: ivanov")},
        {"registered password differs by case", "7933", "abcd1234", R"({"login":"7933","password":"ABCD1234"})", "",
         200, 400, ErrorBody("There is unregistered client: 7933")},
        {"unknown stored password never matches", "", "", R"({"login":"79009990000","password":""})", "", 200, 400,
         ErrorBody("There is unregistered client: 79009990000")},
        {"nobody", "", "", R"({"login":"nobody","password":""})", "", 200, 400,
         ErrorBody("There is unregistered client: nobody")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCaptiveCaches();
        core_.ClearRequests();
        if (!c.held.empty()) captive::StoreTryRegistry(MakeRecord(c.held, c.heldPass));
        // The body says "refused" even where the status is 200, and those cases still expect a
        // successful log-in. It is the core's status that decides, not its text.
        if (!c.coreOp.empty())
            core_.Script("POST", "/api/settings/" + c.coreOp, {c.coreStatus, R"({"error":"refused"})", {}});
        auto resp = LoginAction(c.body, {{"X-Forwarded-For", "10.5.5.5"}});
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.reply);
        auto calls = core_.Requests();
        // Counts the requests on all paths, so a refresh followed by an opening, or a call after a
        // wrong password, would be noticed.
        ASSERT_EQ(calls.size(), c.coreOp.empty() ? 0u : 1u);
        if (!c.coreOp.empty()) {
            EXPECT_EQ(calls[0].path, "/api/settings/" + c.coreOp);
        }
        // Puts the working answer back for the next case. For cases without a core call it scripts
        // a path that the portal does not use here.
        core_.Script("POST", "/api/settings/" + (c.coreOp.empty() ? std::string("x") : c.coreOp),
                     {200, R"({"user_id":9})", {}});
    }
}

TEST_F(CaptivePortal, LogInActionRecords) {
    // A billing user's new session: a record of his own in the hotspot-user cache.
    auto resp = LoginAction(R"({"login":"ivanov","password":"pw1"})", {{"X-Real-Ip", "10.3.3.3"}});
    ASSERT_EQ(resp.body, kLoginOK);
    // A billing user who never registered goes straight into the hotspot-user cache, which the
    // watchdog looks through. A registered customer gets there with a keep-alive.
    auto cached = captive::GetCaptiveUser("ivanov");
    ASSERT_TRUE(cached);
    const core::HotSpotUser record = captive::CopyRecord(cached);
    EXPECT_EQ(record.Password, "pw1");
    EXPECT_EQ(record.Key.size(), 36u);
    EXPECT_EQ(record.IPaddress, "10.3.3.3");
    // The card flag sets the two kinds of customer apart: false here, true for one who logs in by
    // way of a registration.
    EXPECT_FALSE(record.IsCardUser);
    EXPECT_EQ(record.ClientTariffID, 0);
    EXPECT_EQ(core_.Requests("/api/settings/init_hs_session")[0].body, json::Encode(record));

    // A refresh answered with user id 0 is logged; a refused one keeps the record's changes.
    captive::StoreTryRegistry(MakeRecord("79005556677", "billpw", "k-1"));
    // An answer with no body still counts as success. The user id is then taken as 0, which is
    // what the log line shows.
    core_.Script("POST", "/api/settings/refresh_hs_session", {200, "", {}});
    LogCapture log;
    resp = LoginAction(R"({"login":"79005556677","password":"billpw","ip_address":"10.4.4.4"})");
    EXPECT_EQ(resp.body, kLoginOK);
    // A refresh keeps the key "k-1" that the record already had; opening a session would draw a
    // new one.
    EXPECT_TRUE(log.Has(logging::Level::Info, "User 79005556677 with Key: k-1 updeted")) << log.All();
    EXPECT_TRUE(log.Has(logging::Level::Info, "Resp update HS user :{\"user_id\":0}"));

    core_.Script("POST", "/api/settings/refresh_hs_session", {500, "core down", {}});
    resp = LoginAction(R"({"login":"79005556677","password":"billpw","ip_address":"10.6.6.6"})");
    EXPECT_EQ(resp.status, 400);
    const core::HotSpotUser kept = captive::CopyRecord(captive::GetTryRegistry("79005556677"));
    EXPECT_EQ(kept.IPaddress, "10.6.6.6");
    EXPECT_TRUE(kept.IsCardUser);
    EXPECT_EQ(kept.Key, "k-1");
    EXPECT_TRUE(log.Has(logging::Level::Error, "core down"));
}

// Covers the ways a log-in action can be sent. POST works like PUT, and the form type follows the
// registration's rule: the JSON has to sit in the field "body".
TEST_F(CaptivePortal, LogInActionBodies) {
    struct Case {
        std::string method;
        std::string contentType;
        std::string body;
        int status;
    };
    const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
    // A UserID sent as text fails the decoding although login and password are right: a member of
    // the wrong type spoils the whole body.
    const Case cases[] = {
        {"POST", "", R"({"login":"ivanov","password":"pw1"})", 200},
        {"PUT", form, "body=" + http::QueryEscape(R"({"login":"ivanov","password":"pw1"})"), 200},
        {"PUT", "", "not json", 400},
        {"PUT", "", "", 400},
        {"PUT", "", R"({"login":"ivanov","password":"pw1","UserID":"7"})", 400},
        {"PUT", form, R"({"login":"ivanov","password":"pw1"})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        std::vector<http::Header> headers;
        if (!c.contentType.empty()) headers.push_back({"Content-Type", c.contentType});
        auto resp = Send(c.method, "/customer_api/captive_portal/client_login_action", c.body, headers);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
        if (c.status == 200) {
            EXPECT_EQ(resp.body, kLoginOK);
            continue;
        }
        // A body that cannot be read is reported in "result" and "result_msg". The reply leaves
        // out client_register_status, so a client must not count on finding it.
        EXPECT_EQ(Member(resp.body, "result"), "Error") << resp.body;
        EXPECT_NE(Member(resp.body, "result_msg"), "") << resp.body;
        EXPECT_EQ(resp.body.find("client_register_status"), std::string::npos);
    }
    EXPECT_EQ(Send("GET", "/customer_api/captive_portal/client_login_action", "").body, "");
}

// The router log-in accepts a held registration or, where none is held for the login, a hotspot
// link. The core is asked for the tariff when a registered customer has no link; a link already
// stands for a service he has.
TEST_F(CaptivePortal, RouterLogIn) {
    struct Case {
        std::string name;
        std::string held, heldPass, heldIP;  // a seeded registration record ("" none)
        std::string body;
        int status;
        bool asksTariff;   // AddUserHStariff sent
        std::string ip;    // the held (or new cached) record's address afterwards
        bool cachedUser;   // a new record in the hotspot-user cache
    };
    const std::string bad = ErrorBody("User or password is incorrect");
    // A held registration decides before the link: hotuser with the link's right password is
    // refused when he is registered with another one. An address that the request leaves out is
    // stored as an empty text, and that does not prevent the log-in.
    const Case cases[] = {
        {"link, never registered", "", "", "", R"({"login":"hotuser","password":"hotpw","ip_address":"10.0.0.5"})",
         200, false, "10.0.0.5", true},
        {"link, never registered, empty address", "", "", "", R"({"login":"hotuser","password":"hotpw"})", 200, false,
         "", true},
        {"registered, no link: tariff asked", "7944", "pw", "", R"({"login":"7944","password":"pw","ip_address":"10.0.0.6"})",
         200, true, "10.0.0.6", false},
        {"registered, no link, same address", "7944", "pw", "10.0.0.6",
         R"({"login":"7944","password":"pw","ip_address":"10.0.0.6"})", 200, true, "10.0.0.6", false},
        {"registered with the link's password", "79004443322", "hspw", "10.1.1.1",
         R"({"login":"79004443322","password":"hspw","ip_address":"10.0.0.7"})", 200, false, "10.0.0.7", false},
        {"link, but registered with another password", "hotuser", "other", "",
         R"({"login":"hotuser","password":"hotpw","ip_address":"10.0.0.8"})", 400, false, "", false},
        {"registered, wrong password", "7944", "pw", "", R"({"login":"7944","password":"PW"})", 400, false, "", false},
        {"nothing", "", "", "", R"({"login":"ghost","password":"x"})", 400, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCaptiveCaches();
        core_.ClearRequests();
        // The address seeded here lets some cases start with the address they will send and others
        // with a different one.
        if (!c.held.empty()) captive::StoreTryRegistry(MakeRecord(c.held, c.heldPass, "", c.heldIP));
        auto resp = RouterLogin(c.body);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.status == 200 ? kRouterOK : bad);
        auto tariff = core_.Requests("/api/settings/add_user_hs_tariff");
        ASSERT_EQ(tariff.size(), c.asksTariff ? 1u : 0u);
        // The total equals the number of tariff requests, so the router log-in neither opens nor
        // refreshes a session at the core.
        EXPECT_EQ(core_.Requests().size(), tariff.size());
        if (c.status != 200) {
            EXPECT_TRUE(captive::CaptiveUsers().Snapshot().empty());
            continue;
        }
        const std::string login = Member(c.body, "login");
        // A customer with a link and no registration gets a new record in the hotspot-user cache;
        // a registered one has his held record updated in the registry.
        auto record = c.cachedUser ? captive::GetCaptiveUser(login) : captive::GetTryRegistry(login);
        ASSERT_TRUE(record);
        const core::HotSpotUser r = captive::CopyRecord(record);
        EXPECT_EQ(r.IPaddress, c.ip);
        // No key is drawn here, in contrast to the log-in action. The watchdog closes sessions
        // with a key and an address, so it passes this record over.
        EXPECT_EQ(r.Key, "");
        if (c.asksTariff) {
            EXPECT_EQ(tariff[0].body, json::Encode(r));
        }
        EXPECT_EQ(captive::CaptiveUsers().Snapshot().size(), c.cachedUser ? 1u : 0u);
    }
}

// The record's time is renewed when the address changes and stays as it was when the same address
// comes again.
TEST_F(CaptivePortal, RouterLogInAddressChangeRenewsTheRecord) {
    // The test keeps the pointer it stored, so reading through it after a request shows what the
    // portal did to the cached record itself.
    auto held = MakeRecord("7955", "pw", "", "10.0.0.1");
    captive::StoreTryRegistry(held);
    ASSERT_EQ(RouterLogin(R"({"login":"7955","password":"pw","ip_address":"10.0.0.1"})").status, 200);
    EXPECT_TRUE(captive::CopyRecord(held).LastUpdate.IsZero());  // same address: nothing renewed
    ASSERT_EQ(RouterLogin(R"({"login":"7955","password":"pw","ip_address":"10.0.0.2"})").status, 200);
    EXPECT_FALSE(captive::CopyRecord(held).LastUpdate.IsZero());
    EXPECT_EQ(captive::CopyRecord(captive::GetTryRegistry("7955")).IPaddress, "10.0.0.2");

    // A refused tariff request does not change the reply.
    core_.Script("POST", "/api/settings/add_user_hs_tariff", {500, R"({"error":"no"})", {}});
    // The tariff request is an extra step after the log-in has been accepted, so the router hears
    // OK even when the core answers 500.
    EXPECT_EQ(RouterLogin(R"({"login":"7955","password":"pw","ip_address":"10.0.0.2"})").body, kRouterOK);
}

// This route treats all requests alike: OPTIONS gets no answer of its own as a preflight and GET
// no rejection by method. Both have no body to decode, so they end in the same "Bad body" reply.
TEST_F(CaptivePortal, RouterLogInHeadersAndBadBodies) {
    struct Case {
        std::string method;
        std::string origin;  // "" none
        std::string body;
    };
    const Case cases[] = {
        {"OPTIONS", "https://hotspot.example", ""},
        {"GET", "", ""},
        {"POST", "https://a.example", "not json"},
        {"POST", "", R"({"login":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        std::vector<http::Header> headers;
        if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
        auto resp = Send(c.method, "/customer_api/captive_portal/mikrotik/login", c.body, headers);
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.body, ErrorBody("Bad body"));
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        // The request's own origin is returned, not "*", because browsers refuse the wildcard when
        // credentials are allowed, as they are below.
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), c.origin);
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Headers"), "*");
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Credentials"), "true");
    }
    // The failure line names the request's address, never the password.
    LogCapture log;
    RouterLogin(R"({"login":"ghost","password":"s3cret","ip_address":"10.0.0.9"})", {{"X-Real-Ip", "10.2.2.2"}});
    EXPECT_TRUE(log.Has(logging::Level::Debug,
                        "Login failure, user not found: ghost, or password is incorrect, ip: 10.2.2.2"));
    EXPECT_EQ(log.All().find("s3cret"), std::string::npos);
}

TEST_F(CaptivePortal, KeepAliveRefusals) {
    // This log-in leaves a record in the hotspot-user cache and refreshes the session at the core
    // once. The record is deleted below, so the session is valid but has nothing behind it.
    const std::string hotspotSid = LogIn("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})");
    // The password pw1 matches neither of ivanov's hotspot links, whose logins and passwords are
    // their own, so his session has no hotspot login. selfhs uses the same pair for billing and
    // for his link, and so has one.
    const std::string ivanovSid = LogIn("/customer_api/login", R"({"login":"ivanov","password":"pw1"})");
    const std::string selfSid = LogIn("/customer_api/login", R"({"login":"selfhs","password":"selfpw"})");
    captive::CaptiveUsers().Delete("hotuser");
    struct Case {
        std::string name;
        std::vector<http::Header> headers;
        std::string error;
    };
    // The WebSocket header is enough to pass the session check, as the 400 shows, but the
    // keep-alive itself wants the cookie. In the last case the first cookie passes that check, and
    // the error then names the session id of the second.
    const Case cases[] = {
        {"session only through the WebSocket header", {{"Sec-Websocket-Protocol", hotspotSid}},
         "There is no sid in coockie"},
        {"hotspot customer without a cached record", {{"Cookie", "sid_customer=" + hotspotSid}},
         "There is no Registered client in cache"},
        {"no hotspot login behind the session", {{"Cookie", "sid_customer=" + ivanovSid}},
         "User with sid " + ivanovSid + " is not authorizated"},
        {"own hotspot login, no registration", {{"Cookie", "sid_customer=" + selfSid}},
         "There is no Registered client in cache"},
        // The session check takes the first cookie; the keep-alive the last one.
        {"last cookie decides", {{"Cookie", "sid_customer=" + selfSid + "; sid_customer=" + ivanovSid}},
         "User with sid " + ivanovSid + " is not authorizated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resp = KeepAlive(c.headers);
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.body, ErrorBody(c.error));
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Origin"));
    }
    EXPECT_EQ(core_.Requests("/api/settings/refresh_hs_session").size(), 1u);  // the hotspot log-in's only
    // Without any session id the request is turned away with 401 before the keep-alive's own
    // checks, which answer 400.
    EXPECT_EQ(KeepAlive({}).status, 401);
}

// A keep-alive refreshes a hotspot session only for a customer who is still
// live, and, for one who logged in through a hotspot link, only while that
// link is still his: otherwise the answer for no hotspot login behind the
// session, a Warn line, and the core is not asked.
TEST_F(CaptivePortal, KeepAliveRefreshesOnlyALiveCustomersLiveHotspotLink) {
    struct Case {
        const char* name;
        std::string change;  // made after the log-in, undone after the case
        std::string undo;
        std::string warn;  // "" when the keep-alive is served
    };
    // User 1 owns hotspot link 11, "hotuser". A deleted customer is caught by the check for a live
    // user, whose line names the route. A deleted hotspot link, a deleted service link and a new
    // owner all end in the same second line.
    const Case cases[] = {
        {"live customer, live link", "", "", ""},
        {"customer deleted", "UPDATE users SET is_deleted = 1 WHERE id = 1",
         "UPDATE users SET is_deleted = 0 WHERE id = 1",
         "PUT /customer_api/auth/keep_alive_hs_session refused, user 1 is not a live user"},
        {"hotspot link deleted", "UPDATE hotspot_service_links SET is_deleted = 1 WHERE id = 11",
         "UPDATE hotspot_service_links SET is_deleted = 0 WHERE id = 11",
         "Keep-alive of a hotspot session refused, hotspot link \"hotuser\" is not a hotspot link of user 1"},
        {"its service link deleted", "UPDATE service_links SET is_deleted = 1 WHERE id = 11",
         "UPDATE service_links SET is_deleted = 0 WHERE id = 11",
         "Keep-alive of a hotspot session refused, hotspot link \"hotuser\" is not a hotspot link of user 1"},
        {"link given to another customer", "UPDATE service_links SET user_id = 5 WHERE id = 11",
         "UPDATE service_links SET user_id = 1 WHERE id = 11",
         "Keep-alive of a hotspot session refused, hotspot link \"hotuser\" is not a hotspot link of user 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log-in comes before the change, because the case is about a session that was opened
        // while customer and link were still good.
        const std::string sid = LogIn("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})");
        if (!c.change.empty()) tdb().Exec(c.change);
        // The log-in itself refreshes the session once. That request is dropped, so the counts
        // below belong to the keep-alive.
        core_.ClearRequests();
        LogCapture log;
        auto resp = KeepAlive({{"Cookie", "sid_customer=" + sid}});
        if (c.warn.empty()) {
            EXPECT_EQ(resp.status, 200);
            EXPECT_EQ(resp.body, kKeepAliveOK);
            EXPECT_EQ(core_.Requests("/api/settings/refresh_hs_session").size(), 1u);
        } else {
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, ErrorBody("User with sid " + sid + " is not authorizated"));
            EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
            EXPECT_TRUE(core_.Requests().empty());
            EXPECT_TRUE(log.Has(logging::Level::Warn, c.warn)) << log.All();
        }
        // The changes would carry over to the next case, whose log-in needs a live customer and
        // link. The checks above are EXPECTs, so this line is reached even when one of them fails.
        if (!c.undo.empty()) tdb().Exec(c.undo);
    }
}

// A customer who logged in through a link is in the hotspot-user cache already. His keep-alive
// renews that record and depends on the core: if the core refuses, so does the keep-alive.
TEST_F(CaptivePortal, KeepAliveOfAHotspotCustomer) {
    const std::string sid = LogIn("/customer_api/login_hotspot", R"({"login":"hotuser","password":"hotpw"})");
    auto cached = captive::GetCaptiveUser("hotuser");
    ASSERT_TRUE(cached);
    {
        // The record is shared with the portal's threads, so the write takes the lock. The old
        // time makes the renewal visible: a fresh one might not differ within the same second.
        std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
        cached->LastUpdate = core::Timestamp::FromUnix(1000);
    }
    core_.ClearRequests();
    auto resp = KeepAlive({{"Cookie", "sid_customer=" + sid}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, kKeepAliveOK);
    const core::HotSpotUser renewed = captive::CopyRecord(cached);
    EXPECT_GT(renewed.LastUpdate.Unix(), 1000);
    auto refresh = core_.Requests("/api/settings/refresh_hs_session");
    ASSERT_EQ(refresh.size(), 1u);
    // The core must receive the record as it stands after the renewal, so the time is set first
    // and the request is built from it.
    EXPECT_EQ(refresh[0].body, json::Encode(renewed));

    core_.Script("POST", "/api/settings/refresh_hs_session", {400, "session unknown", {}});
    resp = KeepAlive({{"Cookie", "sid_customer=" + sid}});
    EXPECT_EQ(resp.status, 400);
    // The core's own text is handed on as the error, so the client learns why the session was not
    // kept.
    EXPECT_EQ(resp.body, ErrorBody("session unknown"));
}

// A customer held in the registry is not watched until his first keep-alive puts the same record
// into the hotspot-user cache. From then on the log-in action, the keep-alive and the watchdog
// share one record.
TEST_F(CaptivePortal, KeepAliveOfARegisteredCustomerIsWatchedAfterwards) {
    const std::string sid = LogIn("/customer_api/login", R"({"login":"selfhs","password":"selfpw"})");
    auto held = MakeRecord("selfhs", "selfpw", "key-1", "10.0.0.1");
    captive::StoreTryRegistry(held);
    core_.Script("POST", "/api/settings/refresh_hs_session", {500, "busy", {}});  // does not change the reply
    auto resp = KeepAlive({{"Cookie", "sid_customer=" + sid}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, kKeepAliveOK);
    // Compares pointers. With a copy in the second cache, the address change below would not reach
    // what the watchdog reads.
    EXPECT_EQ(captive::GetCaptiveUser("selfhs"), held);  // both caches hold the same record
    EXPECT_FALSE(captive::CopyRecord(held).LastUpdate.IsZero());
    EXPECT_EQ(core_.Requests("/api/settings/refresh_hs_session").size(), 1u);

    // A later log-in action that moves the customer is what the watchdog closes.
    core_.Script("POST", "/api/settings/refresh_hs_session", {200, R"({"user_id":9})", {}});
    // selfhs is registered and a billing user, so this log-in refreshes the session: the key stays
    // "key-1" and the address in the shared record becomes 10.0.0.2.
    ASSERT_EQ(LoginAction(R"({"login":"selfhs","password":"selfpw","ip_address":"10.0.0.2"})").body, kLoginOK);
    // Drops the refresh requests, so that the wait below ends with a request from the watchdog and
    // not with an earlier one.
    core_.ClearRequests();
    // With an idle bound of zero the session is due at the first pass, although it was renewed a
    // moment ago.
    captive::SetWatchdogPeriods(50ms, 0s);
    captive::StartWatchdog();
    ASSERT_TRUE(core_.WaitForRequests(1, 5s));
    captive::StopWatchdog();
    auto closes = core_.Requests("/api/settings/close_hs_session");
    ASSERT_FALSE(closes.empty());
    // The old key with the new address shows that the watchdog read the record as the log-in
    // action left it, and not as it was when the keep-alive stored it.
    EXPECT_EQ(closes[0].body, R"({"key":"key-1","ip_address":"10.0.0.2"})");
}

}  // namespace
