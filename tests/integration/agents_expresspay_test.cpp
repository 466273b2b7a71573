// The ExpressPay agent protocol through the main route table and on an agent
// port, against MariaDB and a fake core: byte-exact replies with the OSMP
// codes, Basic credentials in front of every command, the check's balance,
// repeats, a refusing or silent core and concurrent identical payments.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "fakes/osmp_routes.hpp"
#include "fakes/process.hpp"
#include "agents/osmp_server/server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using logging::Level;
using osmptest::AgentEntry;
using osmptest::CheckXml;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using osmptest::PayXml;
using Creds = std::optional<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The route on the main listener. On an agent port with a custom URL it is not served, as the last
// test shows.
constexpr const char* kPath = "/customer_api/callbacks/osmp/expresspay";
// An optional, so that std::nullopt can stand for a request without credentials.
const Creds kAgent = std::make_pair(std::string("xp"), std::string("s3cr3t"));

// The check step's reply: result, comment, balance, sum, osmp_txn_id.
std::string BalanceXml(const std::string& result, const std::string& comment, const std::string& balance = "",
                       const std::string& sum = "", const std::string& txn = "") {
    // The arguments are put in unescaped, so a caller passes text as it appears in the XML, such
    // as &#39; for an apostrophe. Refusals leave balance, sum and osmp_txn_id empty, but their
    // elements are still there.
    return kUtf8Declaration + "<response><result>" + result + "</result><comment>" + comment + "</comment><balance>" +
           balance + "</balance><sum>" + sum + "</sum><osmp_txn_id>" + txn + "</osmp_txn_id></response>";
}

core::PaymentSystem XpEntry(osmptest::Items extra = {}) {
    // The credentials go in front of the extra items. A case that needs an entry without a login
    // therefore calls AgentEntry or Entry directly.
    extra.insert(extra.begin(), {{"Login", "xp"}, {"Password", "s3cr3t"}});
    return AgentEntry(41, "ExpressPay", extra);
}

class OsmpExpressPay : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        AgentRoutes::SetUp();
        // One decimal in the table against "1234.50" in the reply shows that the balance is
        // written with two decimals. Account 101 keeps the fixture's balance, which the replies
        // give as 10.00.
        tdb.Exec("UPDATE accounts SET balance = 1234.5 WHERE id = 102");
        core::SetPaymentSystemsForTests({XpEntry()});
    }
    // Sends the agent's credentials unless told otherwise, so only the tests about authorization
    // mention them.
    http::ClientResponse Call(const std::string& query, const Creds& creds = kAgent) {
        return Get(kPath, query, creds);
    }
};

TEST_F(OsmpExpressPay, Replies) {
    // The short form without a balance is used for this failure whatever the command, pay
    // included, because the credentials are judged before the command is told apart.
    const std::string authFailed = CheckXml("8", "Basic auth failed");
    const auto entryWith = [](osmptest::Items extra) { return std::vector<core::PaymentSystem>{XpEntry(extra)}; };
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query;
        Creds creds;
        // The whole body, byte for byte. The three forms differ in their elements, so a row also
        // fixes which form is used: CheckXml before a command is chosen, BalanceXml for check and
        // PayXml for pay.
        std::string reply;
    };
    // With several faults the first check decides: a request without a command gets the bare
    // declaration even when the entry is missing. Of a repeated parameter the first value counts,
    // so "command=&command=check" is an empty command. Command names are case-sensitive: "Pay" is
    // invalid. An entry without a login asks for no credentials, even if it has a password. Code 4
    // is for an account that is missing or malformed, 5 for one not found, 300 for txn_id and sum.
    // A check returns the sum as text, so "1,5<" passes and is only escaped, while pay needs a
    // number that is not negative.
    const std::vector<Case> cases = {
        // The command first, then the entry, then the credentials, for every command.
        {"no command, entry missing", {}, "account=101", std::nullopt, kUtf8Declaration},
        {"empty first command", {XpEntry()}, "command=&command=check&account=101", std::nullopt, kUtf8Declaration},
        {"entry missing", {}, "command=check&account=101&txn_id=1&sum=1", std::nullopt,
         CheckXml("2", "Payment system disabled")},
        {"peer not allowed", entryWith({{"Allowed peer addresses", "192.0.2.0/24"}}),
         "command=check&account=101&txn_id=1&sum=1", kAgent, CheckXml("2", "Access denied")},
        {"check without credentials", {XpEntry()}, "command=check&account=101&txn_id=1&sum=1", std::nullopt,
         authFailed},
        {"pay, wrong password", {XpEntry()}, "command=pay&account=101&txn_id=1&sum=1", Creds{{"xp", "s3cr3"}},
         authFailed},
        {"unknown command without credentials", {XpEntry()}, "command=Pay", std::nullopt, authFailed},
        {"unknown command", {XpEntry()}, "command=Pay", kAgent, CheckXml("2", "Command is invalid")},
        {"login not set: served without credentials", {AgentEntry(41, "ExpressPay", {{"Password", "s3cr3t"}})},
         "command=check&account=101&txn_id=7&sum=5", std::nullopt, BalanceXml("0", "ok", "10.00", "5", "7")},
        {"check, balance and the sum as sent", {XpEntry()}, "command=check&account=102&txn_id=7&sum=1%2C5%3C",
         kAgent, BalanceXml("0", "ok", "1234.50", "1,5&lt;", "7")},
        {"check by external id", entryWith({{"Authorization type", "External ID"}}),
         "command=check&account=EXT-102&txn_id=7&sum=5", kAgent, BalanceXml("0", "ok", "1234.50", "5", "7")},
        {"check without account", {XpEntry()}, "command=check&txn_id=7&sum=5", kAgent,
         BalanceXml("4", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {XpEntry()}, "command=check&account=101&sum=5", kAgent,
         BalanceXml("300", "Url Param &#39;txn_id&#39; is missing")},
        {"check without sum", {XpEntry()}, "command=check&account=101&txn_id=7", kAgent,
         BalanceXml("300", "Url Param &#39;sum&#39; is missing")},
        {"check, no such account", {XpEntry()}, "command=check&account=999&txn_id=7&sum=5", kAgent,
         BalanceXml("5", "User not found")},
        {"check, account not a number", {XpEntry()}, "command=check&account=10a&txn_id=7&sum=5", kAgent,
         BalanceXml("4", "Account ID have invalid format")},
        {"check, unsupported authorization", entryWith({{"Authorization type", "Account id"}}),
         "command=check&account=101&txn_id=7&sum=5", kAgent, BalanceXml("8", "Internal error")},
        {"pay without txn_id", {XpEntry()}, "command=pay&account=101&sum=1", kAgent,
         PayXml("", "", "", "300", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {XpEntry()}, "command=pay&account=101&txn_id=7", kAgent,
         PayXml("", "", "", "300", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum not a number", {XpEntry()}, "command=pay&account=101&txn_id=7&sum=ten", kAgent,
         PayXml("", "", "", "300", "Param &#39;sum&#39; not found")},
        {"pay, sum below zero", {XpEntry()}, "command=pay&account=101&txn_id=7&sum=-5", kAgent,
         PayXml("", "", "", "300", "Param &#39;sum&#39; not found")},
        {"pay, turn-on flag unreadable",
         {osmptest::Entry(41, "ExpressPay", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                             {"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", ""}})},
         "command=pay&account=101&txn_id=7&sum=1", std::nullopt, PayXml("", "", "", "8", "Internal error")},
        {"pay without account", {XpEntry()}, "command=pay&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "4", "Url Param &#39;account&#39; is missing")},
        {"pay, no such account", {XpEntry()}, "command=pay&account=301&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "5", "User not found")},
        {"pay, account not a number", {XpEntry()}, "command=pay&account=abc&txn_id=7&sum=1", kAgent,
         PayXml("", "", "", "4", "Account ID have invalid format")},
        {"pay, unsupported authorization", entryWith({{"Authorization type", "Phone"}}),
         "command=pay&account=101&txn_id=7&sum=1", kAgent, PayXml("", "", "", "8", "Internal error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query, c.creds);
        // The type is the same for every reply, including the one that is only a declaration.
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        EXPECT_EQ(reply.body, c.reply);
    }
    // Checked after the whole table: neither the checks that succeed nor the refused payments may
    // store an order or reach the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpExpressPay, CheckOfADeletedAccountRow) {
    // The row stays in the table with its mark set, and the check must answer as if there were no
    // such account.
    tdb.Exec("UPDATE accounts SET is_deleted = 1 WHERE id = 102");
    osmptest::LogCapture log;
    EXPECT_EQ(Call("command=check&account=102&txn_id=7&sum=5").body, BalanceXml("5", "User not found"));
    EXPECT_TRUE(log.Has(Level::Error, "Account with ID: 102, not found"));
    // The success line belongs to successful checks only, so a refusal must not log it.
    EXPECT_FALSE(log.Has(Level::Info, "Success ExpressPay request"));
}

TEST_F(OsmpExpressPay, PaysOnceUnderItsOwnName) {
    // An order of another payment system with the same transaction id. Repeats are looked for
    // under the system's own name, so this one must not stop the payment below.
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, state) "
             "VALUES ('FSG', 'X-1', 101, 5, 1)");
    core::SetPaymentSystemsForTests({XpEntry({{"Payment fees(Percent)", "1"}})});
    osmptest::LogCapture log;
    auto first = Call("command=pay&account=101&txn_id=X-1&sum=200");
    auto rows = Orders();
    // The order put in by hand is the first row and the new one the second.
    ASSERT_EQ(rows.size(), 2u);
    const std::string id = *rows[1]["id"];
    // The reply gives the sum as received, 200.00. The 1 percent fee shows only in the order and
    // in the request to the core, both with 198.
    EXPECT_EQ(first.body, PayXml("X-1", id, "200.00", "0", "OK"));
    EXPECT_EQ(rows[1], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "ExpressPay"},
                                                   {"transaction_id", "X-1"}, {"personal_account_id", "101"},
                                                   {"amount", "198"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = core.Requests(kCorePayments);
    ASSERT_EQ(sent.size(), 1u);
    // The date is the only field that changes between runs, so its digits are replaced by T and
    // the rest is compared exactly.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":101,\"payment_incurrency\":198,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from ExpressPay\","
              "\"comment\":\"Payment from ExpressPay\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(Level::Info, "Got ExpressPay request"));
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: X-1, to account: 101, amount: 198.00"));

    // The order id comes from the first payment, but the sum is that of the repeat: 0.5 is
    // returned as 0.50, not as 200.00. The single request counted below shows that nothing more
    // was paid.
    EXPECT_EQ(Call("command=pay&account=101&txn_id=X-1&sum=0.5").body, PayXml("X-1", id, "0.50", "0", "OK"));
    EXPECT_TRUE(log.Has(Level::Info, "Payment with transaction_id: X-1, already exists"));
    EXPECT_EQ(Orders().size(), 2u);
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
    EXPECT_EQ(log.All().find("s3cr3t"), std::string::npos);
}

TEST_F(OsmpExpressPay, CoreRefusalOrSilenceIsNeverResent) {
    struct Case {
        fakes::FakeServer::Reply answer;
        // The agent gets the same reply in both cases, so the log is where a refusal can be told
        // from an unknown outcome.
        std::string logged;  // the Error line, before the order id
    };
    const std::vector<Case> cases = {
        {{500, "{\"error\":\"down\"}", {}}, "Payment created but not sent to core, try after delay"},
        // The connection closes without a reply: the outcome is unknown.
        {{200, "", {}, 0ms, true}, "Payment sent to core without a reply, its outcome is unknown"},
    };
    int n = 0;
    for (const auto& [answer, logged] : cases) {
        // A new id for each round, as the orders of earlier rounds stay and would turn this
        // payment into a repeat.
        const std::string txn = "R-" + std::to_string(++n);
        SCOPED_TRACE(txn);
        // Starts the count of requests afresh, so that the one expected at the end belongs to this
        // round.
        core.ClearRequests();
        core.Script("POST", kCorePayments, answer);
        osmptest::LogCapture log;
        auto first = Call("command=pay&account=101&txn_id=" + txn + "&sum=10");
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        const std::string id = *rows.back()["id"];
        // The agent is told OK although the core has not confirmed: the order is stored, and from
        // then on it stands for the payment.
        EXPECT_EQ(first.body, PayXml(txn, id, "10.00", "0", "OK"));
        // State 2 is an order without the core's confirmation, against 1 for the accepted payment
        // in the test above.
        EXPECT_EQ(*rows.back()["state"], "2");
        EXPECT_TRUE(log.Has(Level::Error, logged + ", order id: " + id));
        // The core is made to accept before the repeat, so that a payment sent again would go
        // through and be counted.
        core.Script("POST", kCorePayments, {200, "{}", {}});
        // With the same sum and the same order id the repeat's reply equals the first one
        // completely.
        EXPECT_EQ(Call("command=pay&account=101&txn_id=" + txn + "&sum=10").body, first.body);
        EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
    }
}

// A lookup that fails says nothing about whether the payment was made before. It ends in code 8
// with the order fields empty, and the core is left alone.
TEST_F(OsmpExpressPay, FailedDuplicateLookupSendsNothing) {
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    EXPECT_EQ(Call("command=pay&account=101&txn_id=D-1&sum=10").body, PayXml("", "", "", "8", "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpExpressPay, ConcurrentIdenticalPaysCreditOnce) {
    // The delay of 300 ms holds the first payment open while the others come in.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    // Each call gets a thread of its own, so the eight really overlap.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [this] { return Call("command=pay&account=101&txn_id=C-1&sum=10").body; }));
    // A set is enough, since a new payment and its repeat have the same reply when the sums agree:
    // the eight bodies must fall together into one.
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-1", *rows[0]["id"], "10.00", "0", "OK")}));
    // The equal replies cannot show how often the core was asked, so that is counted separately.
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpExpressPay, ServedOnItsAgentPortAtTheCustomUrl) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short port = testenv::FreePort();
    const core::PaymentSystems list = {
        XpEntry({{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}, {"Custom URL", "/xp/pay"}})};
    // The entry is needed both by the settings that answer the request and by the agent servers,
    // which open its port in the next call.
    core::SetPaymentSystemsForTests(list);
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // The test stops here if the port does not open within five seconds, as each request after it
    // would fail too.
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    // Call() goes to the main listener, so the agent port needs its own request. A transport error
    // is returned as text and then shows up in the failed comparison, where an empty string could
    // pass for an unserved path.
    const auto get = [port](const std::string& path) {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + path + "?command=check&account=101&txn_id=P-1&sum=1";
        req.basic_auth = kAgent;
        auto res = http::Do(req);
        return res.ok ? res.response.body : "failed: " + res.error;
    };
    EXPECT_EQ(get("/xp/pay"), BalanceXml("0", "ok", "10.00", "1", "P-1"));
    EXPECT_EQ(get(kPath), "");  // not under the default path
    // An empty list closes the port opened above, so it does not outlive the test.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {});
}

}  // namespace
