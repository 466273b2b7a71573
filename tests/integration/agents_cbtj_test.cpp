// The Commerzbank Tajikistan protocol through the main route table and an
// agent server, against MariaDB and a fake core: dispatch, the exact replies
// of pay, status and balance, signatures, repeats, concurrency, a core that
// refuses or stays silent and a database that fails.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>

#include "text/md5.hpp"
#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/process.hpp"
#include "agents/osmp_server/server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using logging::Level;
using osmptest::Items;
using namespace std::chrono_literals;

// Ends in "?", so a query is appended as it stands.
constexpr const char* kPath = "/customer_api/callbacks/osmp/commerzbanktajikistan?";
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kAlready = "Payment with transaction_id: ";

// The entry with the agent's login and secret, then the extra items.
core::PaymentSystem Cbtj(Items extra = {}) {
    Items items = {{"Login", "agent"}, {"Password", "s3cret"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return osmptest::AgentEntry("CommerzbankTajikistan", items);
}

// With an empty password a caller can compute the matching MD5 without any secret; the cases that
// use this entry expect such a signature to be refused.
core::PaymentSystem NoPassword() {
    return osmptest::AgentEntry("CommerzbankTajikistan", {{"Login", "agent"}, {"Password", ""}});
}

// Hashes login, tranid, number and password with nothing between them: T1 and 101 give the MD5 of
// "agentT1101s3cret". The amount is not part of it, so the same signature fits cases that differ
// only in the amount.
std::string PaySign(const std::string& tranid, const std::string& number, const std::string& password = "s3cret") {
    return text::GetMD5Hash("agent" + tranid + number + password);
}
// The password comes before the number here, unlike in a pay: for 101 the hashed text is
// "agents3cret101".
std::string BalanceSign(const std::string& number) { return text::GetMD5Hash("agents3cret" + number); }

// A pay query with a correct signature.
std::string PayQuery(const std::string& number, const std::string& tranid, const std::string& amount) {
    // The values go into the query unescaped, so callers pass only characters that may stand in a
    // URL as they are.
    return "action=1&number=" + number + "&tranid=" + tranid + "&amount=" + amount + "&sign=" + PaySign(tranid, number);
}

// The whole expected pay reply, compared as text, so the order of elements counts. The action
// reads "New payment" in refusals too, and D stands where Agent puts it for the date. The message
// is inserted as given, so a caller writes a quote in its escaped form, such as &#39;.
std::string PayXml(const std::string& code, const std::string& message, const std::string& rcpt = "") {
    return kDecl + "<response><code>" + code + "</code><action>New payment</action><date>D</date><message>" +
           message + "</message><rcpt>" + rcpt + "</rcpt></response>";
}
// The action is a parameter because only an order that was found is answered with "Check payment
// status"; the refusals expected below leave it empty.
std::string StatusXml(const std::string& code, const std::string& action, const std::string& message,
                      const std::string& errdesc) {
    return kDecl + "<response><code>" + code + "</code><action>" + action + "</action><date>D</date><message>" +
           message + "</message><errdesc>" + errdesc + "</errdesc></response>";
}
// The reason for a refusal has two places. Up to the signature check the message is "Fail" and
// info holds the reason; after it, as for an unknown account, the message holds the reason and
// info is empty.
std::string BalanceXml(const std::string& code, const std::string& message, const std::string& info) {
    return kDecl + "<response><code>" + code + "</code><action>Check balance</action><date>D</date><message>" +
           message + "</message><info>" + info + "</info></response>";
}

// Each test starts with one valid entry in the settings; a test that needs others replaces the
// whole list.
class OsmpCbtj : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({Cbtj()});
    }
    // The reply with its date checked for form and replaced by D.
    std::string Agent(const std::string& query) {
        auto reply = Get(kPath + query);
        // A refusal is also sent with HTTP status 200; only the code inside the XML tells the
        // outcome.
        EXPECT_EQ(reply.status, 200);
        if (!reply.body.empty()) {
            EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        }
        // A date in any other form than 01.02.2024 03:04:05 is not replaced, so the comparison
        // with the expected reply then fails.
        static const std::regex date("<date>\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d</date>");
        return std::regex_replace(reply.body, date, "<date>D</date>");
    }
};

// One request with the settings it runs under and its exact reply; the log line is checked only
// where a case gives one.
struct Case {
    std::string name;
    std::vector<core::PaymentSystem> settings;
    std::string query, reply;
    std::optional<osmptest::Line> log = std::nullopt;
};

// The request function is passed in because Agent is a protected member of the fixture, which a
// free function cannot call; the test hands over a lambda that can.
void RunCases(OsmpCbtj&, const std::vector<Case>& cases, const std::function<std::string(const std::string&)>& agent) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        osmptest::LogCapture log;
        EXPECT_EQ(agent(c.query), c.reply);
        EXPECT_TRUE(log.Has(Level::Info, "Got CommerzBankTajikistan request"));
        if (c.log) {
            EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All();
        }
        // The password must not reach the log in any case, refused or paid.
        EXPECT_EQ(log.All().find("s3cret"), std::string::npos);
    }
}

// Sends requests that must all end without a payment and, through their replies, fixes the order
// in which the handler makes its checks.
TEST_F(OsmpCbtj, DispatchPayAndBalanceRefusals) {
    const auto plain = Cbtj();
    const std::vector<core::PaymentSystem> none;
    // This reply has a shape of its own: the action stands before the code and is empty, and there
    // is no date, so none of the builders above fits.
    const std::string unsupported =
        kDecl + "<response><action></action><code>10</code><message>Unsupported action</message></response>";
    const std::string failedSign = PayXml("3", "failed sign");
    const std::string good = PaySign("T1", "101");
    // Builds a full entry in which only the named item is unreadable, so the refusal can come from
    // nothing else.
    auto noSetting = [](const std::string& item) {
        Items items = {{"Enabled", "yes"}, {"Login", "agent"}, {"Password", "s3cret"},
                       {"Internal currency ID", "810"}, {"Payment method ID", "4"},
                       {"Turn on inet after payment(1,0)", "1"}};
        for (auto& [n, v] : items)
            if (n == item) v = "x";
        return osmptest::Entry(9, "CommerzbankTajikistan", items);
    };
    // Some cases are wrong in two ways to show which check comes first. Action 3 without any entry
    // is "Unsupported action", so the action is judged before the settings. Account 999 with an
    // unreadable currency is "Internal error", so the settings are read before the account is
    // looked up. In "action=&action=1" the first, empty value counts. The amount "inf" parses as a
    // number and is refused only later, as invalid.
    const std::vector<Case> cases = {
        {"no action", {plain}, "number=101", "", osmptest::Line{Level::Info, "Url Param 'action' is missing"}},
        {"empty action", {plain}, "action=&action=1", ""},
        {"action 01", {plain}, "action=01", unsupported},
        {"action pay", {plain}, "action=pay", unsupported},
        {"action 3", none, "action=3", unsupported},
        // pay
        {"pay, no entry", none, PayQuery("101", "T1", "10"), PayXml("3", "Payment system disabled"),
         osmptest::Line{Level::Error, "Settings with group_id: 0 not found"}},
        {"pay, entry of another group", {osmptest::Entry(9, "CommerzbankTajikistan", {{"Enabled", "yes"}}, 2)},
         PayQuery("101", "T1", "10"), PayXml("3", "Payment system disabled")},
        {"pay, peer not allowed", {Cbtj({{"Allowed peer addresses", "10.1.1.1"}})}, PayQuery("101", "T1", "10"),
         PayXml("3", "Access denied")},
        {"pay, nothing but the action", {plain}, "action=1", PayXml("3", "Url Param &#39;number&#39; is missing")},
        {"pay, no tranid", {plain}, "action=1&number=101", PayXml("3", "Url Param &#39;tranid&#39; is missing")},
        {"pay, no amount", {plain}, "action=1&number=101&tranid=T1&sign=" + good,
         PayXml("3", "Url Param &#39;amount&#39; is missing")},
        {"pay, amount not a number", {plain}, "action=1&number=101&tranid=T1&amount=1,5&sign=" + good,
         PayXml("3", "strconv.ParseFloat: parsing &#34;1,5&#34;: invalid syntax"),
         osmptest::Line{Level::Error, "Param 'amount' is not number"}},
        {"pay, no sign", {plain}, "action=1&number=101&tranid=T1&amount=10",
         PayXml("3", "Url Param &#39;sign&#39; is missing")},
        {"pay, sign of another order", {plain},
         "action=1&number=101&tranid=T1&amount=10&sign=" + text::GetMD5Hash("s3cretT1101agent"), failedSign},
        {"pay, sign in upper case", {plain}, "action=1&number=101&tranid=T1&amount=10&sign=" + [&] {
             std::string s = good;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF.
             for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return s;
         }(),
         failedSign},
        {"pay, entry without password", {NoPassword()},
         "action=1&number=101&tranid=T1&amount=10&sign=" + PaySign("T1", "101", ""), failedSign},
        {"pay, currency unreadable", {noSetting("Internal currency ID")}, PayQuery("999", "T1", "10"),
         PayXml("3", "Internal error"), osmptest::Line{Level::Error, "Param 'Internal currency ID' is inccorect"}},
        {"pay, method unreadable, no such account", {noSetting("Payment method ID")}, PayQuery("999", "T1", "10"),
         PayXml("3", "Internal error"), osmptest::Line{Level::Error, "Param 'Payment method ID' is inccorect"}},
        {"pay, turn-on unreadable", {noSetting("Turn on inet after payment(1,0)")}, PayQuery("101", "T1", "10"),
         PayXml("3", "Internal error")},
        {"pay, no such account", {plain}, PayQuery("999", "T1", "10"),
         PayXml("3", "Account with ID: 999, not found"),
         osmptest::Line{Level::Error, "Account with ID: 999, not found"}},
        {"pay, number not a number", {plain}, PayQuery("x1", "T1", "10"),
         PayXml("3", "Account ID (number) have invalid format"),
         osmptest::Line{Level::Error, "Account ID have invalid format"}},
        {"pay, authorization type unsupported", {Cbtj({{"Authorization type", "login"}})},
         PayQuery("ivanov", "T1", "10"), PayXml("3", "Internal error"),
         osmptest::Line{Level::Error, "Auth type not supported"}},
        {"pay, amount zero", {plain}, PayQuery("101", "T1", "0"), PayXml("3", "Invalid amount")},
        {"pay, amount negative", {plain}, PayQuery("101", "T1", "-5"), PayXml("3", "Invalid amount")},
        {"pay, amount infinite", {plain}, PayQuery("101", "T1", "inf"), PayXml("3", "Invalid amount")},
        // balance
        {"balance, no entry", none, "action=5&number=101&sign=" + BalanceSign("101"),
         BalanceXml("3", "Fail", "Payment system disabled")},
        {"balance, no number", {plain}, "action=5&sign=x", BalanceXml("3", "Fail", "Url Param &#39;number&#39; is missing")},
        {"balance, no sign", {plain}, "action=5&number=101", BalanceXml("3", "Fail", "Url Param &#39;sign&#39; is missing")},
        {"balance, pay's order of signing", {plain}, "action=5&number=101&sign=" + text::GetMD5Hash("agent101s3cret"),
         BalanceXml("3", "Fail", "failed sign")},
        {"balance, entry without password", {NoPassword()},
         "action=5&number=101&sign=" + text::GetMD5Hash("agent101"), BalanceXml("3", "Fail", "failed sign")},
        {"balance, no such account", {plain}, "action=5&number=999&sign=" + BalanceSign("999"),
         BalanceXml("3", "Account with ID: 999, not found", "")},
        {"balance, number not a number", {plain}, "action=5&number=1.5&sign=" + BalanceSign("1.5"),
         BalanceXml("3", "Account ID (number) have invalid format", "")},
        {"balance, authorization type unsupported", {Cbtj({{"Authorization type", "Phone"}})},
         "action=5&number=101&sign=" + BalanceSign("101"), BalanceXml("3", "Internal error", "")},
        {"balance", {plain}, "action=5&number=101&sign=" + BalanceSign("101"),
         BalanceXml("0", "Operation successful", "1E+01"),
         osmptest::Line{Level::Warn, "Authorization type not setted, will auth via Account ID"}},
        {"balance by login", {Cbtj({{"Authorization type", "Login"}})},
         "action=5&number=ivanov&sign=" + BalanceSign("ivanov"), BalanceXml("0", "Operation successful", "1E+01")},
        {"balance by external id", {Cbtj({{"Authorization type", "External ID"}})},
         "action=5&number=EXT-102&sign=" + BalanceSign("EXT-102"), BalanceXml("0", "Operation successful", "0E+00")},
    };
    RunCases(*this, cases, [this](const std::string& q) { return Agent(q); });
    // Asked through Get, not Agent, because Agent looks at the content type only when there is a
    // body, and here its absence is the point.
    auto bare = Get(kPath + std::string("number=101"));
    EXPECT_EQ(bare.body, "");
    EXPECT_EQ(bare.headers.Get("Content-Type"), "");
    // Checked once after all cases: no refusal and no balance query may leave an order or reach
    // the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpCbtj, PaysOnceAndReportsStatus) {
    // The fee is taken off the amount: 1.5 percent of 1000 is 15, so 985 is what the log, the
    // order and the request to the core must show.
    core::SetPaymentSystemsForTests({Cbtj({{"Payment fees(Percent)", "1.5"}})});
    osmptest::LogCapture log;
    const std::string first = Agent(PayQuery("101", "TR-1", "1000"));
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The database assigns the id, so it is read back from the row before the expected reply can
    // be built.
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first, PayXml("0", "Operation successful", id));
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: TR-1, to account: 101, amount: 985.00"));
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "commerzbank_tajikistan_push"},
                                                   {"transaction_id", "TR-1"}, {"personal_account_id", "101"},
                                                   {"amount", "985"}, {"iso_currency_code", "810"},
                                                   {"state", "1"}}));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The date of the payment changes from run to run, so WithoutDate puts T in its place; the
    // rest of the body must match to the byte.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":985,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from commerzbank_tajikistan_push\","
              "\"comment\":\"Payment from commerzbank_tajikistan_push\",\"payment_ext_number\":\"\","
              "\"payment_to_invoice\":0,\"turn_on_inet\":1}");

    // A repeat, for any account or amount, names the first order.
    EXPECT_EQ(Agent(PayQuery("101", "TR-1", "1000")), PayXml("7", kAlready + "TR-1, already exists", id));
    // The other account and amount change nothing: the transaction id alone makes this a repeat,
    // and the reply carries the first order's id.
    EXPECT_EQ(Agent(PayQuery("102", "TR-1", "5")), PayXml("7", kAlready + "TR-1, already exists", id));
    EXPECT_TRUE(log.Has(Level::Info, kAlready + "TR-1, already exists"));
    // The first row must be unchanged as well, not merely still the only one.
    EXPECT_EQ(Orders(), rows);
    EXPECT_EQ(CorePayments().size(), 1u);

    // The login's basic account is credited.
    core::SetPaymentSystemsForTests({Cbtj({{"Authorization type", "Login"}})});
    // The entry set just before has no fee item, so 7.5 is stored in full.
    const std::string byLogin = Agent(PayQuery("ivanov", "TR-2", "7.5"));
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(byLogin, PayXml("0", "Operation successful", *rows[1]["id"]));
    EXPECT_EQ(*rows[1]["personal_account_id"], "101");
    EXPECT_EQ(*rows[1]["amount"], "7.5");

    // Status: no signature; the key of another protocol is not this one's.
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, state) "
             "VALUES ('Eleksnet v3.5', 'OTHER', 101, 1, 1)");
    const std::string noRows = "sql: no rows in result set";
    struct StatusCase {
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // A found order answers code 0 and returns its tranid in errdesc. Without an entry the code is
    // 3 although TR-1 is stored, so the settings are checked before the order.
    const std::vector<StatusCase> status = {
        {{Cbtj()}, "action=2&tranid=TR-1", StatusXml("0", "Check payment status", "Payment successful", "TR-1")},
        {{Cbtj()}, "action=2&tranid=OTHER", StatusXml("6", "", noRows, "Tranid error")},
        {{Cbtj()}, "action=2&tranid=", StatusXml("6", "", "Url Param &#39;tranid&#39; is missing", "Tranid error")},
        {{}, "action=2&tranid=TR-1",
         StatusXml("3", "", "Payment system disabled", "Settings with group_id: 0 not found")},
    };
    for (const auto& c : status) {
        SCOPED_TRACE(c.query);
        core::SetPaymentSystemsForTests(c.settings);
        EXPECT_EQ(Agent(c.query), c.reply);
    }
    // The three orders are TR-1, TR-2 and the row inserted by hand. Only the first two were sent
    // to the core, and asking for a status adds neither an order nor a payment.
    EXPECT_EQ(Orders().size(), 3u);
    EXPECT_EQ(CorePayments().size(), 2u);
}

// After a request whose outcome at the core is a refusal or unknown, the order stays in state 2
// and a repeat from the agent must not send it again, since the core may already have credited it.
TEST_F(OsmpCbtj, CoreRefusalOrSilenceIsNeverResent) {
    const std::vector<fakes::FakeServer::Reply> cores = {
        {422, "{\"error\":\"refused\"}", {}},
        {200, "", {}, 0ms, true},  // the connection closes without a reply
    };
    int n = 0;
    for (const auto& answer : cores) {
        const std::string tranid = "R" + std::to_string(++n);
        SCOPED_TRACE(tranid);
        // Emptied for each round, so that the count of one payment at the end concerns this order
        // alone.
        core.ClearRequests();
        core.Script("POST", kPayments, answer);
        osmptest::LogCapture log;
        const std::string reply = Agent(PayQuery("101", tranid, "10"));
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        const std::string id = *rows.back()["id"];
        // The agent is answered with success although the core did not confirm; the failure shows
        // only in the order's state and in the error log with the order's id.
        EXPECT_EQ(reply, PayXml("0", "Operation successful", id));
        EXPECT_EQ(*rows.back()["state"], "2");
        EXPECT_TRUE(log.HasLike(Level::Error, "", "order id: " + id)) << log.All();
        // The core would accept from here on, so a resend would be seen as a second payment or a
        // changed state instead of failing unnoticed.
        core.Script("POST", kPayments, {200, "{}", {}});
        EXPECT_EQ(Agent(PayQuery("101", tranid, "10")), PayXml("7", kAlready + tranid + ", already exists", id));
        EXPECT_EQ(Agent("action=2&tranid=" + tranid),
                  StatusXml("0", "Check payment status", "Payment successful", tranid));
        EXPECT_EQ(CorePayments().size(), 1u);
        EXPECT_EQ(*Orders().back()["state"], "2");
    }
}

TEST_F(OsmpCbtj, ConcurrentIdenticalPaysCreditOnce) {
    // The slow reply keeps the first payment open for 300 ms, so the other requests arrive while
    // it is still in progress.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    auto replies = Concurrently(8, kPath + PayQuery("101", "C1", "10"));
    ASSERT_EQ(Orders().size(), 1u);
    const std::string id = *Orders()[0]["id"];
    // These replies do not pass through Agent, so their dates are replaced here, without a check
    // of their form.
    static const std::regex date("<date>[^<]*</date>");
    std::set<std::string> seen;
    for (const auto& r : replies) seen.insert(std::regex_replace(r, date, "<date>D</date>"));
    // The set shows that both kinds of reply occur and no third one, but not how often; that only
    // one payment was made follows from the single order and the single request to the core.
    EXPECT_EQ(seen, (std::set<std::string>{PayXml("0", "Operation successful", id),
                                           PayXml("7", kAlready + "C1, already exists", id)}));
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCbtj, FailingDatabaseSendsNothing) {
    // With the table renamed, statements on payment_orders fail while the database itself still
    // answers.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    EXPECT_EQ(Agent(PayQuery("101", "D1", "10")), PayXml("3", "Internal error"));
    EXPECT_EQ(Agent("action=2&tranid=D1"), StatusXml("6", "", "Internal error", "Tranid error"));
    // An order that cannot be recorded must not be sent: the core would credit a payment that no
    // later repeat could be matched against.
    EXPECT_TRUE(core.Requests().empty());
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    // The same tranid now pays as new, so the failed attempt left nothing behind that would make
    // it a repeat.
    const std::string paid = Agent(PayQuery("101", "D1", "10"));
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(paid, PayXml("0", "Operation successful", *rows[0]["id"]));
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCbtj, AgentServerServesTheEntry) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short plainPort = testenv::FreePort();
    auto entry = Cbtj({{"OSMPFLAG", "1"}, {"Port", std::to_string(plainPort)}, {"Custom URL", "/cbtj"}});
    // A failed ASSERT leaves the test at once, so the servers are closed by a destructor: applying
    // an empty list of entries takes the agent server down on every way out.
    struct CloseServers {
        ~CloseServers() { osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {}); }
    } closeServers;
    core::SetPaymentSystemsForTests({entry});
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {entry});
    // The port may open a little after the settings are applied; without the wait the first
    // request could be refused.
    ASSERT_TRUE(testenv::WaitForPort(plainPort, 5s));
    const std::string base = "http://127.0.0.1:" + std::to_string(plainPort);
    // Agent asks the main listener, so requests to the entry's own port need this separate client.
    auto get = [&](const std::string& pathAndQuery) {
        http::ClientRequest req;
        req.url = base + pathAndQuery;
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        static const std::regex date("<date>[^<]*</date>");
        return std::regex_replace(res.response.body, date, "<date>D</date>");
    };
    EXPECT_EQ(get("/cbtj?action=5&number=101&sign=" + BalanceSign("101")),
              BalanceXml("0", "Operation successful", "1E+01"));
    // The path of the main route table is not served on the agent's port, even with a valid
    // signature; only the entry's custom URL is.
    EXPECT_EQ(get(kPath + std::string("action=5&number=101&sign=") + BalanceSign("101")), "");
}

}  // namespace
