// The software-rental partner's API and the customer's partner link through
// the real route table on loopback, against the tests' MariaDB and a fake core.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/gone_customer.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "session/session.hpp"
#include "text/md5.hpp"

namespace {

using fakes::Answer;
using fakes::FakeServer;
using logging::Level;
using testenv::LogCapture;

// The end of the offers' current accounting period.
constexpr int64_t kPeriodEnd = 1767139200;

// Users:
//   1 ann   basic 101 (60 + credit 40.5), also 102 (500); group 3; tariffs 7 (on 101) and 9 (on 102)
//   2 bob   basic 201 (-5.7); no groups
//   3 corp  basic 301 (1000); group 7; juridical; tariff 8
//   account 999 (50) belongs to nobody
// Offers: row 1 for group 7 (time shift 1, tariffs 8), row 2 for group 3
// (post-paid, time shift 3, tariffs 7, 8, 7).
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, basic_account, is_juridical) VALUES
  (1, 'ann', 101, 0), (2, 'bob', 201, 0), (3, 'corp', 301, 1);
INSERT INTO accounts (id, balance, credit) VALUES
  (101, 60, 40.5), (102, 500, 0), (201, -5.7, 0), (301, 1000, 0), (999, 50, 0);
INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102), (2, 201), (3, 301);
INSERT INTO `groups` (id, group_name) VALUES (3, 'g3'), (7, 'g7');
INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 3), (3, 7);
INSERT INTO tariffs (id, name) VALUES (7, 'T7'), (8, 'T8'), (9, 'T9');
INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES
  (70, 101, 7, 7), (71, 102, 9, 9), (72, 301, 8, 8);
INSERT INTO rentsoft_settings (id, accounting_period_id, group_id, is_post_paid, time_shift, is_enabled) VALUES
  (1, 5, 7, 0, 1, 1), (2, 5, 3, 1, 3, 1);
INSERT INTO discount_periods (static_id, end_date, is_expired) VALUES (5, 1767139200, 0);
INSERT INTO rentsoft_settings_tariffs (rentsoft_setting_id, tariff_id) VALUES (1, 8), (2, 7), (2, 8), (2, 7);
INSERT INTO orvex_settings (variable, value) VALUES
  ('rentsoft_is_enabled', '1'), ('rentsoft_api_key', 'key-123'),
  ('rentsoft_secret', 'shh'), ('rentsoft_domain', 'isp');
)sql";

// Must equal the rentsoft_api_key row in kData: Method() sends it with each call, and GateRefusals
// writes it back before each case.
constexpr const char* kKey = "key-123";

// The expected periodStartDay, worked out in the local time zone because the server runs in this
// process and shares its zone. kPeriodEnd is midnight UTC of 31 December 2025, so this gives "31"
// in UTC but "30" in a zone west of it; a fixed number in the tests would hold in some zones and
// fail in others.
std::string PeriodStartDay() {
    std::time_t t = kPeriodEnd;
    std::tm local{};
    localtime_r(&t, &local);
    return std::to_string(local.tm_mday);
}

// Googletest builds a new fixture for each test, so every test starts from kData as written and
// from an empty list of core requests. Within one test nothing is reset, so loops over cases must
// put back the settings and recorded requests they depend on.
class Rentsoft : public ::testing::Test {
protected:
    // The order matters: the core's address, the database handle and the rows are in place before
    // portal::Init() and before the server takes its first request. A failed ASSERT here ends
    // SetUp, and googletest then skips the test body.
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        // With no suffix set, links use the built-in host, which is what ExpectLinkOfUser1
        // expects: domain "isp" becomes isp.rentsoft.ru.
        testenv::UnsetSetting("rentsoft_host_suffix");
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        database = testenv::OpenHandle(tdb);
        tdb.Exec(kData);
        portal::Init();
        std::string error;
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        // Marks "refuse" and "silent" make the core refuse or never answer.
        coreFake.SetHandler([](const FakeServer::Recorded& r) {
            // The mark is the partner's txid, so a test picks the core's behaviour by naming an
            // item's txid. The search is for the exact JSON text and would miss a body written
            // with a space after the colon.
            if (r.body.find("\"mark\":\"refuse\"") != std::string::npos)
                return Answer(400, R"({"error":"Denied <by> core"})");
            // Closing the connection without a reply stands for a lost core; charge reports it as
            // "Connection with core not available", unlike a refusal, whose own text is passed on.
            if (r.body.find("\"mark\":\"silent\"") != std::string::npos) {
                FakeServer::Reply reply;
                reply.close_without_reply = true;
                return reply;
            }
            return Answer(200, "{}");
        });
    }

    // The suffix is set through a free function and not held by the fixture, so it has to be
    // removed here or the next test could build links for the wrong host.
    void TearDown() override { testenv::UnsetSetting("rentsoft_host_suffix"); }

    // Posts to the partner's route with the query taken as it stands, so that a case can leave
    // out, empty or misspell a parameter. A transport failure is recorded but does not stop the
    // test; the caller then compares whatever response is left.
    http::ClientResponse Api(const std::string& query, const std::string& body) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = portalServer.Base() + "/customer_api/integrations/rentsoft?" + query;
        req.body = body;
        // Set even when the string is empty, because the empty body is itself a case in BodyQuirks
        // and GetUserInfo.
        req.has_body = true;
        auto result = http::Do(req);
        EXPECT_TRUE(result.ok) << result.error;
        return result.response;
    }

    // Passes the gate with the right key, for tests about what a method does once it is admitted.
    // The method name goes into the URL unescaped.
    http::ClientResponse Method(const std::string& method, const std::string& body) {
        return Api(std::string("apikey=") + kKey + "&method=" + method, body);
    }

    // Asks a customer route, with the cookie as the sole proof of who is asking. The request
    // method is left at the client's default, a GET, as the refusal line in
    // LinkIsSignedOnlyForALiveCustomer shows.
    http::ClientResponse Link(const std::string& path, const std::string& cookie) {
        http::ClientRequest req;
        req.url = portalServer.Base() + "/customer_api/auth" + path;
        if (!cookie.empty()) req.headers = {{"Cookie", cookie}};
        auto result = http::Do(req);
        EXPECT_TRUE(result.ok) << result.error;
        return result.response;
    }

    // A link for user 1 (in user-id mode).
    static void ExpectLinkOfUser1(const http::ClientResponse& r) {
        EXPECT_EQ(r.status, 200);
        // rfind with position 0 can match at the start and nowhere else, so this is a prefix test.
        // What follows the prefix is a random number, a time and a signature, which
        // LinkIsSignedOverItsQuery examines.
        EXPECT_EQ(r.body.rfind("https://isp.rentsoft.ru/2.01/iframe/?ag_uuid=1&ag_rnd=", 0), 0u) << r.body;
    }
    // Deleting first leaves at most one row per variable. nullopt leaves no row at all while ""
    // leaves a row with an empty value, and the routes treat these differently: a missing switch
    // is off, an empty one is on. Name and value are pasted into the SQL, so neither may contain a
    // quote.
    void SetVariable(const std::string& name, const std::optional<std::string>& value) {
        tdb.Exec("DELETE FROM orvex_settings WHERE variable = '" + name + "'");
        if (value) tdb.Exec("INSERT INTO orvex_settings (variable, value) VALUES ('" + name + "', '" + *value + "')");
    }

    // Builds the session's user by hand without reading the database, so a test can give it a
    // basic account that differs from the stored one and see which of the two is used.
    static db::User Session(int64_t id, int64_t basicAccount) {
        db::User user;
        user.ID = id;
        user.Login = "u" + std::to_string(id);
        user.BasicAccount = basicAccount;
        return user;
    }

    // Members are destroyed in reverse order: the portal server goes first, then the fake core,
    // the database handle and the test database. Keep the server last so that it does not outlive
    // what it calls.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    FakeServer coreFake;
    testenv::PortalServer portalServer;
};

// ---- The gate ------------------------------------------------------------------

TEST_F(Rentsoft, GateRefusals) {
    // The cases pin the order of the checks: the switch, then the configured key, then the apikey
    // parameter, then the method. For example, the first case sends a bad key with the switch at 0
    // and is told "Rentsoft disabled", not that its key is invalid.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> settings;
        std::string query;
        int status;
        std::string body;
        // nullptr means that the log is not checked for an Error line, not that there must be
        // none.
        const char* logged;  // an Error line, or nullptr
    };
    const std::string disabled = "{\"error\":\"Rentsoft disabled\"}\n";
    // An empty configured key must never match an empty apikey, so that pair is refused as
    // disabled. A parameter that is missing or empty gets status 200 with no body, while a wrong
    // key gets 400. The comparison covers the whole key: "key-12", a prefix of the right one, is
    // refused too.
    const Case cases[] = {
        {"switch 0, before the key", {{"rentsoft_is_enabled", "0"}}, "apikey=bad&method=canCharge", 400, disabled,
         nullptr},
        {"switch missing", {{"rentsoft_is_enabled", std::nullopt}}, "apikey=key-123&method=canCharge", 400, disabled,
         nullptr},
        {"api key missing", {{"rentsoft_api_key", std::nullopt}}, "apikey=key-123&method=canCharge", 400, disabled,
         nullptr},
        {"api key empty", {{"rentsoft_api_key", ""}}, "apikey=&method=canCharge", 400, disabled,
         "Rentsoft enabled, but api key is empty"},
        {"no apikey: empty reply", {}, "method=canCharge", 200, "", "Url Param 'apikey' is missing"},
        {"empty apikey: empty reply", {}, "apikey=&method=canCharge", 200, "", "Url Param 'apikey' is missing"},
        {"wrong apikey", {}, "apikey=key-124&method=canCharge", 400, "{\"error\":\"Apikey is invalid\"}\n",
         "Apikey is invalid"},
        {"apikey prefix", {}, "apikey=key-12&method=canCharge", 400, "{\"error\":\"Apikey is invalid\"}\n",
         "Apikey is invalid"},
        {"no method", {}, "apikey=key-123", 200, "", "Url Param 'method' is missing"},
        {"method in another letter case", {}, "apikey=key-123&method=Charge", 200, "", nullptr},
        {"unknown method", {}, "apikey=key-123&method=refund", 200, "", nullptr},
        {"switch empty counts as on", {{"rentsoft_is_enabled", ""}}, "apikey=key-123&method=canCharge", 200,
         "txid0=t\nerror0=OK\n", nullptr},
        {"switch yes counts as on", {{"rentsoft_is_enabled", "yes"}}, "apikey=key-123&method=canCharge", 200,
         "txid0=t\nerror0=OK\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables go back to working values before the case's own settings are applied;
        // otherwise a switch turned off by one case would decide all the later ones.
        SetVariable("rentsoft_is_enabled", "1");
        SetVariable("rentsoft_api_key", kKey);
        for (const auto& [name, value] : c.settings) SetVariable(name, value);
        LogCapture log;
        // One item that passes the money test, so a canCharge that gets through the gate answers
        // OK and any other reply comes from the gate or the method's name.
        auto r = Api(c.query, "uuid0=1&txid0=t&amount0=1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
        if (c.logged) { EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All(); }
        // The API key must stay out of the log at every level, also when the caller sent the right
        // one.
        EXPECT_EQ(log.All().find(kKey), std::string::npos) << log.All();
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// ---- charge -------------------------------------------------------------------

TEST_F(Rentsoft, ChargeItemsInUserIdMode) {
    // User 1 can spend 60 + 40.5 = 100.5, so 100 passes and 101 does not. The fake core leaves the
    // balance alone, which is why items 5 and 6 still pass the money test after item 0. Items 2
    // and 8 show that an amount must be a plain whole number: "1.5" and " 1" with its leading
    // space both fail. Item 9 shows that a negative amount can be posted, here for a user whose
    // balance is -5.7.
    const std::string body =
        "uuid0=1&txid0=t0&amount0=100&comment0=c%20x&serviceKey0=k+1&serviceName0=Soft"
        "&uuid1=1&txid1=t1&amount1=101"
        "&uuid2=1&txid2=t2&amount2=1.5"
        "&uuid3=x&txid3=t3&amount3=5"
        "&uuid4=99&txid4=t4&amount4=5"
        "&uuid5=1&txid5=refuse&amount5=5"
        "&uuid6=1&txid6=silent&amount6=5"
        "&uuid7=1&txid7=t0&amount7=100"
        "&uuid8=2&txid8=t8&amount8= 1"
        "&uuid9=2&txid9=t9&amount9=-5";
    LogCapture log;
    auto r = Method("charge", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // Every item gets its two lines, in the order of the item numbers, and a failed item does not
    // stop those after it. The core's own error text is passed on as it is, angle brackets
    // included.
    EXPECT_EQ(r.body,
              "txid0=t0\nerror0=OK\n"
              "txid1=t1\nerror1=USER_NO_MONEY\n"
              "txid2=t2\nerror2=USER_ERRORS\n"
              "txid3=t3\nerror3=USER_UNKNOWN_UUID\n"
              "txid4=t4\nerror4=USER_UNKNOWN_UUID\n"
              "txid5=refuse\nerror5=Denied <by> core\n"
              "txid6=silent\nerror6=Connection with core not available\n"
              "txid7=t0\nerror7=OK\n"
              "txid8=t8\nerror8=USER_ERRORS\n"
              "txid9=t9\nerror9=OK\n");
    // Item 7 repeats item 0 and is not posted again; nothing is retried.
    auto sent = coreFake.Requests("/api/customer/custom_service_payment");
    // An ASSERT because the lines below index into the list. The four are items 0, 5, 6 and 9; the
    // others are settled before the core is asked.
    ASSERT_EQ(sent.size(), 4u);
    // Values are not URL-decoded: "c%20x" and "k+1" reach the core exactly as the partner wrote
    // them. Names absent from the body become empty strings, as in the next request.
    EXPECT_EQ(sent[0].body,
              R"({"user_id":1,"mark":"t0","service_key":"k+1","service_name":"Soft","comment":"c%20x","amount":100})");
    EXPECT_EQ(sent[1].body,
              R"({"user_id":1,"mark":"refuse","service_key":"","service_name":"","comment":"","amount":5})");
    EXPECT_EQ(sent[2].body,
              R"({"user_id":1,"mark":"silent","service_key":"","service_name":"","comment":"","amount":5})");
    EXPECT_EQ(sent[3].body, R"({"user_id":2,"mark":"t9","service_key":"","service_name":"","comment":"","amount":-5})");
    // Counts requests to every path, so a stray call to another core endpoint would show here.
    EXPECT_EQ(coreFake.Requests().size(), 4u);
    // One line for the refused item and one for the unanswered item; the repeat of t0 and the
    // items refused locally add none.
    EXPECT_EQ(log.Count(Level::Error, "Core payment failed"), 2u) << log.All();
    EXPECT_TRUE(log.Has(Level::Error, "Error parse amount"));
    EXPECT_TRUE(log.Has(Level::Info, "Charge request"));
    EXPECT_TRUE(log.Has(Level::Debug, "Response:"));
}

// The number of items is the number of times "uuid" occurs in the body, wherever it stands.
// "uuid0=1&txid0=a&amount0=1&comment0=about uuid" holds it twice and so has items 0 and 1. Item 1
// finds no names, so its txid is empty; charge and canCharge stumble over the missing amount
// (USER_ERRORS), while uncharge, which reads no amount, stumbles over the missing uuid
// (USER_UNKNOWN_UUID).
TEST_F(Rentsoft, BodyQuirks) {
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        std::string want;
        size_t posted;
    };
    // Names are found by their first occurrence. With item 10 ahead of item 1, the search for
    // "txid1" stops inside "txid10=k"; the character after the name is skipped as if it were the
    // "=", which leaves the value "=k" and the reply line "txid1==k". In the same way amount1
    // becomes "=1", which is no number, hence USER_ERRORS. These replies are pinned as they are,
    // so a stricter parser would change what the partner receives.
    const Case cases[] = {
        {"empty body: empty reply", "charge", "", "", 0},
        {"uuid inside a comment adds an item (charge)", "charge",
         "uuid0=1&txid0=a&amount0=1&comment0=about uuid", "txid0=a\nerror0=OK\ntxid1=\nerror1=USER_ERRORS\n", 1},
        {"uuid inside a comment adds an item (uncharge)", "uncharge", "uuid0=1&txid0=a&comment0=uuid",
         "txid0=a\nerror0=OK\ntxid1=\nerror1=USER_UNKNOWN_UUID\n", 1},
        {"uuid inside a comment adds an item (canCharge)", "canCharge", "uuid0=1&txid0=a&amount0=1&c=uuid",
         "txid0=a\nerror0=OK\ntxid1=\nerror1=USER_ERRORS\n", 0},
        {"item 10 before item 1 misreads item 1", "canCharge",
         "uuid0=1&txid0=a&amount0=1&uuid2=1&txid2=c&amount2=1&uuid3=1&txid3=d&amount3=1&uuid4=1&txid4=e&amount4=1"
         "&uuid5=1&txid5=f&amount5=1&uuid6=1&txid6=g&amount6=1&uuid7=1&txid7=h&amount7=1&uuid8=1&txid8=i&amount8=1"
         "&uuid9=1&txid9=j&amount9=1&uuid10=1&txid10=k&amount10=1&uuid1=1&txid1=b&amount1=1",
         "txid0=a\nerror0=OK\ntxid1==k\nerror1=USER_ERRORS\ntxid2=c\nerror2=OK\ntxid3=d\nerror3=OK\n"
         "txid4=e\nerror4=OK\ntxid5=f\nerror5=OK\ntxid6=g\nerror6=OK\ntxid7=h\nerror7=OK\ntxid8=i\nerror8=OK\n"
         "txid9=j\nerror9=OK\ntxid10=k\nerror10=OK\n",
         0},
        {"uuid not a number but amount is", "canCharge", "uuid0=abc&txid0=a&amount0=1",
         "txid0=a\nerror0=USER_UNKNOWN_UUID\n", 0},
        {"canCharge: money test without a charge", "canCharge",
         "uuid0=1&txid0=a&amount0=100&uuid1=1&txid1=b&amount1=101&uuid2=2&txid2=c&amount2=-5"
         "&uuid3=2&txid3=d&amount3=1&uuid4=5&txid4=e&amount4=1",
         "txid0=a\nerror0=OK\ntxid1=b\nerror1=USER_NO_MONEY\ntxid2=c\nerror2=OK\ntxid3=d\nerror3=USER_NO_MONEY\n"
         "txid4=e\nerror4=USER_UNKNOWN_UUID\n",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The posted count is per case, so requests of earlier cases must go first.
        coreFake.ClearRequests();
        auto r = Method(c.method, c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
        EXPECT_EQ(coreFake.Requests().size(), c.posted);
    }
}

// Names inside other values with no "&" between them would make each value
// run to the end of the body: a reply and core requests as large as the
// square of the body. Such a body is refused before any item.
TEST_F(Rentsoft, BodyOfOverlappingValuesIsRefusedBeforeAnyItem) {
    // Item 0 is well-formed and could be charged by itself; it is here to show that the refusal
    // comes before any item is handled and not when the first bad one is reached.
    std::string body = "uuid0=1&txid0=a&amount0=1&";
    // Some 1,170 numbered pairs fit into 20,000 bytes. Without "&" each value would run on to the
    // end, about 10,000 bytes on average, so the txids alone would add up to more than 11 MB.
    for (int i = 1; body.size() < 20000; ++i) body += "uuid" + std::to_string(i) + "=1txid" + std::to_string(i) + "=";
    for (const char* method : {"charge", "canCharge", "uncharge"}) {
        SCOPED_TRACE(method);
        // A new capture per method, so each of the three has to log its own refusal.
        LogCapture log;
        auto r = Method(method, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(log.HasPrefix(Level::Error, "Rentsoft request refused, its items' values overlap: ")) << log.All();
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// Each body is read once, whatever the number of items: a 1 MiB body costs
// per byte about what a 1 KiB one does (much less, as the fixed cost of a
// request spreads), where reading each item's names over the whole body took
// minutes. Bodies of "uuid" alone (items without values, answered without a
// look-up) and of well-formed items whose uuid and amount are no numbers.
TEST_F(Rentsoft, BodyCostsTimeLinearInItsSize) {
    using Clock = std::chrono::steady_clock;
    // Builds a body of exactly the given size. The shape "uuid" gives size / 4 items, so 256 for
    // the small body and 262,144 for the large one; the other shape gives numbered items with
    // three values each.
    const auto bodyOf = [](const std::string& shape, size_t size) {
        std::string body;
        for (size_t i = 0; body.size() < size; ++i) {
            const std::string n = std::to_string(i);
            body += shape == "uuid" ? "uuid" : "uuid" + n + "=x&txid" + n + "=t" + n + "&amount" + n + "=1.5&";
        }
        // The cut may fall inside the last item. That does no harm, as the test looks at the start
        // of the reply.
        body.resize(size);
        return body;
    };
    // Per byte, the large body may cost this many times what the small one does.
    constexpr double kMaxPerByteRatio = 8;
    constexpr size_t kSmall = 1024, kLarge = 1u << 20;
    // Each item logs its outcome's Error line: the body of "uuid" alone, with
    // a quarter million items, once.
    const std::pair<const char*, const char*> runs[] = {
        {"charge", "uuid"}, {"charge", "items"}, {"canCharge", "items"}, {"uncharge", "items"}};
    for (const auto& [method, shape] : runs) {
        SCOPED_TRACE(std::string(method) + ", body of " + shape);
        const std::string small = bodyOf(shape, kSmall), large = bodyOf(shape, kLarge);
        // The median of 15 runs is the yardstick, so a slow first request or a single pause of the
        // machine does not shift it.
        std::vector<double> smallTimes;
        for (int i = 0; i < 15; ++i) {
            const auto start = Clock::now();
            auto r = Method(method, small);
            smallTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            ASSERT_EQ(r.status, 200);
        }
        std::sort(smallTimes.begin(), smallTimes.end());
        const double perByteSmall = smallTimes[smallTimes.size() / 2] / kSmall;
        // A body read as the square of its size never ends in time: fail at the limit.
        http::ClientRequest req;
        // Built here and not through Method(), because this request needs a time limit of its own.
        req.method = "POST";
        req.url = portalServer.Base() + "/customer_api/integrations/rentsoft?apikey=" + kKey + "&method=" + method;
        req.body = large;
        req.has_body = true;
        // Twice the time that the comparison below allows, plus a second. If the small body takes
        // 1 ms, the large one may take 1 ms * 1024 * 8 = 8.192 s and the limit is 17.384 s. A
        // reply that is merely too slow is thus still measured and reported with its numbers,
        // while one far slower ends the wait.
        req.timeout_ms = static_cast<long>(2 * kMaxPerByteRatio * perByteSmall * kLarge * 1000) + 1000;
        const auto start = Clock::now();
        auto result = http::Do(req);
        const double perByteLarge = std::chrono::duration<double>(Clock::now() - start).count() / kLarge;
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.response.status, 200);
        // Shows that the body was answered item by item and not refused with an empty reply. The
        // code is left open after "USER_" because it depends on the method: an amount of "1.5"
        // gives USER_ERRORS, a uuid of "x" gives USER_UNKNOWN_UUID.
        const std::string firstItem =
            std::string(shape) == "uuid" ? "txid0=\nerror0=USER_" : "txid0=t0\nerror0=USER_";
        EXPECT_EQ(result.response.body.rfind(firstItem, 0), 0u) << result.response.body.substr(0, 100);
        EXPECT_LT(perByteLarge, kMaxPerByteRatio * perByteSmall)
            << "per byte: " << perByteLarge * 1e9 << " ns of the large body, " << perByteSmall * 1e9
            << " ns of the small one";
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// Items 1 and 2 fail at the user look-up and item 4 repeats item 0's txid, which is answered OK
// without a second post; that leaves two core requests, for t0 and for "refuse". A revoke carries
// the fixed comment "Payment revoke" and amount 0, and the core has just the mark to tell which
// payment is meant.
TEST_F(Rentsoft, UnchargeInUserIdMode) {
    LogCapture log;
    auto r = Method("uncharge", "uuid0=1&txid0=t0&uuid1=99&txid1=t1&uuid2=x&txid2=t2&uuid3=1&txid3=refuse"
                                "&uuid4=1&txid4=t0");
    EXPECT_EQ(r.body,
              "txid0=t0\nerror0=OK\ntxid1=t1\nerror1=USER_UNKNOWN_UUID\ntxid2=t2\nerror2=USER_UNKNOWN_UUID\n"
              "txid3=refuse\nerror3=Denied <by> core\ntxid4=t0\nerror4=OK\n");
    auto sent = coreFake.Requests("/api/customer/custom_service_revoke");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              R"({"user_id":1,"mark":"t0","service_key":"","service_name":"","comment":"Payment revoke","amount":0})");
    EXPECT_EQ(coreFake.Requests().size(), 2u);
    EXPECT_TRUE(log.Has(Level::Error, "Core payment revoke failed"));
    EXPECT_TRUE(log.Has(Level::Info, "Uncharge request"));
}

// With this variable at 1 the uuid is an account id and the core is called on its "_account"
// paths. The look-ups differ by method: charge accepts an existing account even if nobody owns it
// (999), while uncharge needs one that is some user's basic account. So 102 can be charged but not
// uncharged, as ann's basic account is 101.
TEST_F(Rentsoft, AccountIdMode) {
    SetVariable("rentsoft_is_aid_instead_of_uid", "1");
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        std::string want;
        const char* path;  // where the one core request goes, or nullptr
        std::string coreBody;
        const char* logged;
    };
    const Case cases[] = {
        {"charge from any existing account", "charge", "uuid0=102&txid0=a&amount0=500&serviceKey0=k",
         "txid0=a\nerror0=OK\n", "/api/customer/custom_service_payment_account",
         R"({"account_id":102,"mark":"a","service_key":"k","service_name":"","comment":"","amount":500})", nullptr},
        {"charge from an account nobody owns", "charge", "uuid0=999&txid0=a&amount0=50", "txid0=a\nerror0=OK\n",
         "/api/customer/custom_service_payment_account",
         R"({"account_id":999,"mark":"a","service_key":"","service_name":"","comment":"","amount":50})", nullptr},
        {"charge above the account's money", "charge", "uuid0=102&txid0=a&amount0=501",
         "txid0=a\nerror0=USER_NO_MONEY\n", nullptr, "", nullptr},
        {"charge from a missing account", "charge", "uuid0=5&txid0=a&amount0=1",
         "txid0=a\nerror0=USER_UNKNOWN_UUID\n", nullptr, "", "User account not found"},
        {"canCharge from a missing account", "canCharge", "uuid0=5&txid0=a&amount0=1",
         "txid0=a\nerror0=USER_UNKNOWN_UUID\n", nullptr, "", "User basic account not found"},
        {"uncharge of a basic account", "uncharge", "uuid0=101&txid0=a", "txid0=a\nerror0=OK\n",
         "/api/customer/custom_service_revoke_account",
         R"({"account_id":101,"mark":"a","service_key":"","service_name":"","comment":"Payment revoke","amount":0})",
         nullptr},
        {"uncharge of an account that is nobody's basic one", "uncharge", "uuid0=102&txid0=a",
         "txid0=a\nerror0=USER_UNKNOWN_UUID\n", nullptr, "", "User not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        coreFake.ClearRequests();
        LogCapture log;
        auto r = Method(c.method, c.body);
        EXPECT_EQ(r.body, c.want);
        // Taken without a path, so that a request sent to the user-id endpoint by mistake is
        // counted too.
        auto sent = coreFake.Requests();
        if (!c.path) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].path, c.path);
            EXPECT_EQ(sent[0].body, c.coreBody);
        }
        if (c.logged) { EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All(); }
    }
}

// Two overlapping charges cannot both spend the same money: the second one
// sees the balance the first one left.
TEST_F(Rentsoft, OverlappingChargesOfOneAccountAreSerialised) {
    // Should both charges reach the core at once, the handler could run twice in parallel; the
    // lock keeps the two from using tdb together.
    std::mutex dbMutex;
    coreFake.SetHandler([&](const FakeServer::Recorded&) {
        // The pause comes before the balance is lowered, to hold open the gap between money test
        // and payment. A second charge that tested its money during these 300 ms would still see
        // 100.5 and pass; one that waits sees 100.5 - 60 = 40.5, less than its 60.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(dbMutex);
        tdb.Exec("UPDATE accounts SET balance = balance - 60 WHERE id = 101");
        return Answer(200, "{}");
    });
    // The two txids must differ: with the same one the second charge could be answered OK as a
    // repeat and the money test would prove nothing.
    auto charge = [&](const std::string& txid) {
        return Method("charge", "uuid0=1&txid0=" + txid + "&amount0=60").body;
    };
    // launch::async forces two threads; the default policy may put the call off until get(), and
    // the charges would then run one after the other.
    auto a = std::async(std::launch::async, charge, "a");
    auto b = std::async(std::launch::async, charge, "b");
    const std::string ra = a.get(), rb = b.get();
    // Either charge may win, so the outcomes are counted and not tied to a or b.
    const int ok = (ra.find("error0=OK") != std::string::npos) + (rb.find("error0=OK") != std::string::npos);
    const int noMoney =
        (ra.find("error0=USER_NO_MONEY") != std::string::npos) + (rb.find("error0=USER_NO_MONEY") != std::string::npos);
    EXPECT_EQ(ok, 1) << ra << rb;
    EXPECT_EQ(noMoney, 1) << ra << rb;
    EXPECT_EQ(coreFake.Requests().size(), 1u);
}

// ---- getUserInfo --------------------------------------------------------------

TEST_F(Rentsoft, GetUserInfo) {
    const std::string day = PeriodStartDay();
    struct Case {
        const char* name;
        // Run before the request and not undone. The two cases that use it spoil the offers for
        // whatever follows, so cases that need offers must stand before them.
        const char* setup;  // SQL, or nullptr
        bool aid;
        std::string body;
        std::string want;
    };
    // The body is split at "&" and each piece is an item, whatever its name: the id is what stands
    // between the first and the second "=", so "a=1=2" asks for user 1. A piece without "=", and
    // the empty piece after a trailing "&", count as items with an empty id. Amounts drop their
    // fraction: 100.5 becomes 100 and -5.7 becomes -5. Ann's tariff 7 stands twice in her group's
    // offer row and is listed twice, "7 7", also when asked through account 102, which has tariff
    // 9.
    const Case cases[] = {
        {"user-id mode", nullptr, false, "uuid0=1&uuid1=x&uuid2=99&name&uuid4=2&uuid5=3",
         "uuid0=1\nperiodStartDay0=" + day + "\ntimeShift0=3\namount0=100\ntariffId0=7 7\nisJuridical0=0\n"
         "isPostpaid0=1\nerror0=OK\n"
         "uuid1=x\nerror1=USER_UNKNOWN_UUID\n"
         "uuid2=99\nerror2=USER_UNKNOWN_UUID\n"
         "uuid3=\nerror3=USER_UNKNOWN_UUID\n"
         "uuid4=2\nperiodStartDay4=0\ntimeShift4=0\namount4=-5\ntariffId4=\nisJuridical4=0\nisPostpaid4=0\n"
         "error4=OK\n"
         "uuid5=3\nperiodStartDay5=" + day + "\ntimeShift5=1\namount5=1000\ntariffId5=8\nisJuridical5=1\n"
         "isPostpaid5=0\nerror5=OK\n"},
        {"value between the first and the second =", nullptr, false, "a=1=2",
         "uuid0=1\nperiodStartDay0=" + day + "\ntimeShift0=3\namount0=100\ntariffId0=7 7\nisJuridical0=0\n"
         "isPostpaid0=1\nerror0=OK\n"},
        {"account-id mode: the account's owner and that account", nullptr, true, "a=102&b=999",
         "uuid0=102\nperiodStartDay0=" + day + "\ntimeShift0=3\namount0=500\ntariffId0=7 7\nisJuridical0=0\n"
         "isPostpaid0=1\nerror0=OK\n"
         "uuid1=999\nerror1=USER_UNKNOWN_UUID\n"},
        {"empty body is one item", nullptr, false, "", "uuid0=\nerror0=USER_UNKNOWN_UUID\n"},
        {"no offer rows", "UPDATE rentsoft_settings SET is_enabled = 0", false, "uuid0=1&",
         "uuid0=1\nerror0=USER_ERRORS\nuuid1=\nerror1=USER_ERRORS\n"},
        // The database's failure: the route's error, not an empty reply.
        {"offer rows unreadable", "DROP TABLE rentsoft_settings", false, "uuid0=1", "{\"error\":\"Internal error\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetVariable("rentsoft_is_aid_instead_of_uid", c.aid ? "1" : "0");
        if (c.setup) tdb.Exec(c.setup);
        auto r = Method("getUserInfo", c.body);
        // The expected status follows from the expected text: a reply that starts with "{" is the
        // route's JSON error with status 400, all others are item lines with 200.
        EXPECT_EQ(r.status, c.want.rfind("{", 0) == 0 ? 400 : 200);
        EXPECT_EQ(r.body, c.want);
    }
    EXPECT_TRUE(coreFake.Requests().empty());
}

// ---- The partner link ---------------------------------------------------------

TEST_F(Rentsoft, LinkAndSwitch) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<std::string>>> settings;
        std::string enabled;   // reply of rentsoft_is_enabled
        bool link;             // a link, else 400 "Rentsoft disabled"
        const char* logged;    // an Error line, or nullptr
    };
    // The switch route answers from rentsoft_is_enabled alone, so it says "1" even where a missing
    // or empty secret or domain makes the link fail. An empty secret or domain is logged as an
    // Error; a missing one is refused without that line.
    const Case cases[] = {
        {"on", {}, "1", true, nullptr},
        {"switch 0", {{"rentsoft_is_enabled", "0"}}, "0", false, nullptr},
        {"switch missing", {{"rentsoft_is_enabled", std::nullopt}}, "0", false, nullptr},
        {"switch empty", {{"rentsoft_is_enabled", ""}}, "1", true, nullptr},
        {"switch yes", {{"rentsoft_is_enabled", "yes"}}, "1", true, nullptr},
        {"secret empty", {{"rentsoft_secret", ""}}, "1", false, "Rentsoft enabled, but secret is empty"},
        {"secret missing", {{"rentsoft_secret", std::nullopt}}, "1", false, nullptr},
        {"domain empty", {{"rentsoft_domain", ""}}, "1", false, "Rentsoft enabled, but domain is empty"},
        {"domain missing", {{"rentsoft_domain", std::nullopt}}, "1", false, nullptr},
    };
    const std::string cookie = testenv::SessionCookie(Session(1, 101));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three variables are restored before each case, so that a case breaks just the one it
        // names.
        SetVariable("rentsoft_is_enabled", "1");
        SetVariable("rentsoft_secret", "shh");
        SetVariable("rentsoft_domain", "isp");
        for (const auto& [name, value] : c.settings) SetVariable(name, value);
        auto e = Link("/rentsoft_is_enabled", cookie);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.body, c.enabled);
        // Started after the switch request, so the lines checked below belong to the link request.
        LogCapture log;
        auto r = Link("/rentsoft_url", cookie);
        if (c.link) {
            ExpectLinkOfUser1(r);
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, "{\"error\":\"Rentsoft disabled\"}\n");
        }
        if (c.logged) {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        } else {
            // The prefix covers both the secret and the domain complaint, so neither may appear
            // where none is expected.
            EXPECT_FALSE(log.HasPrefix(Level::Error, "Rentsoft enabled")) << log.All();
        }
    }
}

TEST_F(Rentsoft, LinkIsSignedOverItsQuery) {
    // Group 2 is the signed part, from ag_uuid up to but not including "&ag_sign"; groups 3 to 5
    // lie inside it and group 6 is the signature. The random number is 0 to 999999999 without
    // leading zeros, and the signature is 32 lower-case hex digits.
    const std::regex form(
        R"(^(https://[^/?]+/2\.01/iframe/)\?(ag_uuid=(-?\d+)&ag_rnd=(0|[1-9]\d{0,8})&ag_timestamp=(\d+))&ag_sign=([0-9a-f]{32})$)");
    struct Case {
        const char* name;
        db::User session;
        bool aid;
        const char* suffix;  // rentsoft_host_suffix, or nullptr
        std::string front;
        std::string uuid;
    };
    // User 1's stored basic account is 101, so the expected 555 can come from nowhere but the
    // session. A session with no basic account still gets a link, with uuid 0.
    const Case cases[] = {
        {"user id", Session(1, 101), false, nullptr, "https://isp.rentsoft.ru/2.01/iframe/", "1"},
        {"basic account from the session, not the database", Session(1, 555), true, nullptr,
         "https://isp.rentsoft.ru/2.01/iframe/", "555"},
        {"no basic account in account-id mode", Session(2, 0), true, nullptr, "https://isp.rentsoft.ru/2.01/iframe/",
         "0"},
        {"host suffix of the deployment", Session(1, 101), false, ".partner.test",
         "https://isp.partner.test/2.01/iframe/", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetVariable("rentsoft_is_aid_instead_of_uid", c.aid ? "1" : "0");
        if (c.suffix) testenv::SetSetting("rentsoft_host_suffix", c.suffix);
        const std::string cookie = testenv::SessionCookie(c.session);
        // The server's clock, not time()'s coarse one, which may still show
        // the second before while the server already reads the next.
        const auto unixNow = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        // Taken just before and after the two requests, so each link's timestamp must fall between
        // them, ends included, however slow the machine is.
        const int64_t before = unixNow();
        auto first = Link("/rentsoft_url", cookie);
        auto second = Link("/rentsoft_url", cookie);
        const int64_t after = unixNow();
        // Removed before the checks, since a failed ASSERT below leaves the test at once, and so
        // that the next case starts from the built-in host.
        testenv::UnsetSetting("rentsoft_host_suffix");
        for (const auto* r : {&first, &second}) {
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(r->body, m, form)) << r->body;
            EXPECT_EQ(m[1], c.front);
            EXPECT_EQ(m[3], c.uuid);
            const int64_t ts = std::stoll(m[5]);
            EXPECT_GE(ts, before);
            EXPECT_LE(ts, after);
            // The signature is the MD5 of the secret followed directly by the query as sent, here
            // "shh" + "ag_uuid=1&ag_rnd=...&ag_timestamp=...". Changing the order or spelling of
            // the parameters therefore changes the signature.
            EXPECT_EQ(m[6], text::GetMD5Hash("shh" + m[2].str()));
        }
        // A fresh random number, so a fresh signature, for every link.
        EXPECT_NE(first.body, second.body);
    }
}

// The link is signed for a customer the partner may be told of: one who is
// still live. A customer deleted after the log-in, or not there at all, gets
// the answer of a missing session (and a Warn line); the switch, a read,
// still answers from the session.
TEST_F(Rentsoft, LinkIsSignedOnlyForALiveCustomer) {
    for (const testenv::GoneCustomerCase& c : testenv::GoneCustomerCases(1)) {
        SCOPED_TRACE(c.name);
        // The session is made before the change, so it stays valid while its customer disappears;
        // the refusal has to come from a look at the database and not from the cookie.
        const std::string cookie = testenv::SessionCookie(Session(c.user, 101));
        if (!c.change.empty()) tdb.Exec(c.change);
        LogCapture log;
        auto r = Link("/rentsoft_url", cookie);
        // A case that is not marked gone must still get its link, which shows that the check does
        // not refuse everybody.
        if (!c.gone) {
            ExpectLinkOfUser1(r);
        } else {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, "{\"error\":\"Request is not permitted\"}\n");
            EXPECT_TRUE(log.Has(Level::Warn, "GET /customer_api/auth/rentsoft_url refused, user " +
                                                 std::to_string(c.user) + " is not a live user"))
                << log.All();
        }
        auto e = Link("/rentsoft_is_enabled", cookie);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.body, "1");
        // Puts the customer back, so the next case starts from a live one.
        if (!c.undo.empty()) tdb.Exec(c.undo);
    }
}

TEST_F(Rentsoft, LinkNeedsASession) {
    for (const char* path : {"/rentsoft_url", "/rentsoft_is_enabled"}) {
        SCOPED_TRACE(path);
        // A cookie is sent but its id belongs to no session. Both routes refuse it, so the switch,
        // which does answer for a deleted customer, still needs a session.
        auto r = Link(path, "sid_customer=unknown");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "{\"error\":\"Request is not permitted\"}\n");
    }
}

}  // namespace
