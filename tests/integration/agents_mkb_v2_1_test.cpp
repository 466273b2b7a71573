// The MKB v2.1 agent protocol through the main route table, against MariaDB
// and a fake core: replies, the empty reply without a command, the order and
// payment it makes, repeats, concurrency and a core that refuses.

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"

namespace {

using osmptest::AgentEntry;
using osmptest::CheckXml;
using osmptest::PayXml;
using namespace std::chrono_literals;

// The trailing '?' lets a query be appended as it is, both by Agent() and by the concurrency test,
// which builds the full path itself.
constexpr const char* kPath = "/customer_api/callbacks/osmp/mkbv2_1?";

// Adds only this protocol's path and settings entry to the shared agent fixture; tdb, core,
// Orders(), CorePayments() and Concurrently() are inherited. A test that needs another
// authorization type, or no entry at all, replaces the settings list itself.
class OsmpMkbV21 : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        // Comes after the base setup, so this single entry is the list in force when a test
        // starts.
        core::SetPaymentSystemsForTests({AgentEntry("MKBv2.1")});
    }
    http::ClientResponse Agent(const std::string& query) { return Get(kPath + query); }
};

TEST_F(OsmpMkbV21, Replies) {
    const auto plain = AgentEntry("MKBv2.1");
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // The wrong-case command is refused before the entry matters: with no entry at all the answer
    // is still "Command is invalid". A refused pay leaves the transaction id, order id and sum
    // empty even when the request carried them, as with account=301&txn_id=6&sum=1. The first
    // value of a repeated parameter counts, so account=&account=1 is a missing account. 10%2C5
    // decodes to "10,5", which is refused as a number.
    const std::vector<Case> cases = {
        {"command in other case, entry missing", {}, "command=Check", CheckXml("2", "Command is invalid")},
        {"check, entry missing", {}, "command=check&account=101&txn_id=1", CheckXml("2", "Payment system disabled")},
        {"pay, entry missing", {}, "command=pay&account=101&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Payment system disabled")},
        {"check from a peer not allowed", {AgentEntry("MKBv2.1", {{"Allowed peer addresses", "10.0.0.1, 10.0.0.2"}})},
         "command=check&account=101&txn_id=1", CheckXml("2", "Access denied")},
        {"check without sum", {plain}, "command=check&account=101&txn_id=5", CheckXml("0", "ok", "5")},
        {"check without account", {plain}, "command=check&txn_id=5",
         CheckXml("2", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {plain}, "command=check&account=101",
         CheckXml("2", "Url Param &#39;txn_id&#39; is missing")},
        {"check, no such customer", {plain}, "command=check&account=999&txn_id=5", CheckXml("2", "User not found")},
        {"check, empty first account", {plain}, "command=check&account=&account=1&txn_id=5",
         CheckXml("2", "Url Param &#39;account&#39; is missing")},
        {"check, account a decimal", {plain}, "command=check&account=1.5&txn_id=5",
         CheckXml("2", "Account ID have invalid format")},
        {"check, unsupported authorization", {AgentEntry("MKBv2.1", {{"Authorization type", "LOGIN"}})},
         "command=check&account=ivanov&txn_id=5", CheckXml("2", "Internal error")},
        {"check by external id of an account without owner",
         {AgentEntry("MKBv2.1", {{"Authorization type", "External ID"}})}, "command=check&account=EXT-301&txn_id=5",
         CheckXml("2", "User not found")},
        {"pay without txn_id", {plain}, "command=pay&account=101&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {plain}, "command=pay&account=101&txn_id=1",
         PayXml("", "", "", "2", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum not a number", {plain}, "command=pay&account=101&txn_id=1&sum=10%2C5",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, currency unreadable",
         {osmptest::Entry(9, "MKBv2.1", {{"Enabled", "yes"}, {"Internal currency ID", "RUB"},
                                         {"Payment method ID", "4"}, {"Turn on inet after payment(1,0)", "1"}})},
         "command=pay&account=101&txn_id=1&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay without account", {plain}, "command=pay&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;account&#39; is missing")},
        {"pay, no such customer", {plain}, "command=pay&account=301&txn_id=6&sum=1",
         PayXml("", "", "", "2", "User not found")},
        {"pay, account not a number", {plain}, "command=pay&account=abc&txn_id=6&sum=1",
         PayXml("", "", "", "2", "Account ID have invalid format")},
        {"pay, unsupported authorization", {AgentEntry("MKBv2.1", {{"Authorization type", "Phone"}})},
         "command=pay&account=101&txn_id=6&sum=1", PayXml("", "", "", "2", "Internal error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case installs its own list, so the cases do not depend on their order; an empty
        // list stands for a missing entry.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Agent(c.query);
        // Refusals also travel as HTTP 200 with an XML body; the outcome is told only by the
        // result element.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        EXPECT_EQ(reply.body, c.reply);
    }
    // Without a command nothing is written at all, whatever the settings.
    for (const std::string query : {"account=101", "command=&command=pay"}) {
        // Both queries run with and without the entry. The second has an empty first command,
        // which counts as none although "pay" follows it.
        for (const auto& settings : {std::vector<core::PaymentSystem>{plain}, std::vector<core::PaymentSystem>{}}) {
            SCOPED_TRACE(query);
            core::SetPaymentSystemsForTests(settings);
            auto reply = Agent(query);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "");
            EXPECT_NE(reply.headers.Get("Content-Type"), "application/xml");
        }
    }
    // Nothing is cleared between the requests above, so these two checks cover all of them, the
    // successful checks included.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpMkbV21, PaysOnceUnderItsOwnName) {
    // Another protocol's order with the same transaction id does not count.
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, state) "
             "VALUES ('qiwi_push', 'M-1', 101, 5, 1)");
    // With login authorization "ivanov" has to resolve to account 101, which the order row and the
    // core's request body confirm below.
    core::SetPaymentSystemsForTests({AgentEntry("MKBv2.1", {{"Authorization type", "Login"}})});
    osmptest::LogCapture log;
    auto first = Agent("command=pay&account=ivanov&txn_id=M-1&sum=250.5");
    auto rows = Orders();
    // The seeded qiwi_push order is the first row and the new one the second. The assertion stops
    // the test before rows[1] could be read out of range.
    ASSERT_EQ(rows.size(), 2u);
    const std::string id = *rows[1]["id"];
    EXPECT_EQ(first.body, PayXml("M-1", id, "250.50", "0", "OK"));
    // The amount is 250.5 in the table and in the JSON, but 250.50 in the reply and the log, which
    // print two decimals. State 1 is what an order holds once the core has accepted the payment.
    EXPECT_EQ(rows[1], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "MKBv2.1"},
                                                   {"transaction_id", "M-1"}, {"personal_account_id", "101"},
                                                   {"amount", "250.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared whole, so the time-dependent actual_date is masked as T first.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":250.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from MKBv2.1\","
              "\"comment\":\"Payment from MKBv2.1\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(logging::Level::Info, "Got MKBv2.1 request"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment fee not setted"));
    EXPECT_TRUE(log.Has(logging::Level::Info,
                        "Making payment with transactionID: M-1, to account: 101, amount: 250.50"));

    // The repeat carries another sum on purpose: the reply keeps the first order's id but echoes
    // this request's sum, 1.00, while the order and the credit stay single.
    EXPECT_EQ(Agent("command=pay&account=ivanov&txn_id=M-1&sum=1").body, PayXml("M-1", id, "1.00", "0", "OK"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment with transaction_id: M-1, already exists"));
    EXPECT_EQ(Orders().size(), 2u);
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_EQ(Agent("command=check&account=ivanov&txn_id=M-2").body, CheckXml("0", "ok", "M-2"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Success MKBv2.1 request"));
}

// Whether the core refuses or drops the connection, the agent is told OK, the order stays in state
// 2, and a repeated pay does not send the payment again.
TEST_F(OsmpMkbV21, CoreRefusalOrSilenceIsNeverResent) {
    const std::vector<fakes::FakeServer::Reply> cores = {
        {422, "{\"error\":\"refused\"}", {}},
        {200, "", {}, 0ms, true},  // the connection closes without a reply
    };
    int n = 0;
    for (const auto& answer : cores) {
        // A fresh id per round, R-1 then R-2, makes each round create its own order, so the table
        // holds exactly n rows and the last one belongs to this round.
        const std::string txn = "R-" + std::to_string(++n);
        SCOPED_TRACE(txn);
        // Drops the previous round's requests, so that the count at the end of the round is this
        // transaction's alone.
        core.ClearRequests();
        core.Script("POST", kPayments, answer);
        auto first = Agent("command=pay&account=101&txn_id=" + txn + "&sum=10");
        auto rows = Orders();
        ASSERT_EQ(rows.size(), static_cast<size_t>(n));
        EXPECT_EQ(first.body, PayXml(txn, *rows.back()["id"], "10.00", "0", "OK"));
        EXPECT_EQ(*rows.back()["state"], "2");
        // From here the core would accept, so a resend would succeed and show up as a second
        // request in the count below.
        core.Script("POST", kPayments, {200, "{}", {}});
        EXPECT_EQ(Agent("command=pay&account=101&txn_id=" + txn + "&sum=10").body, first.body);
        EXPECT_EQ(CorePayments().size(), 1u);
    }
}

TEST_F(OsmpMkbV21, ConcurrentIdenticalPaysCreditOnce) {
    // The delay holds the first payment open while the other requests arrive. With an instant
    // answer they could run one after another and not overlap at all.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    auto replies = Concurrently(8, std::string(kPath) + "command=pay&account=101&txn_id=C-4&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The replies are collected in a set, so eight identical bodies collapse to one element; a
    // single differing reply would add a second.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-4", *rows[0]["id"], "10.00", "0", "OK")}));
    EXPECT_EQ(CorePayments().size(), 1u);
}

}  // namespace
