// The universal QIWI agent protocol through the main route table, against
// MariaDB and a fake core: the agent's name from the path as order name and
// key prefix, replies, repeats, concurrency and a core that refuses.

#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"

namespace {

using osmptest::AgentEntry;
using osmptest::CheckXml;
using osmptest::PayXml;
using namespace std::chrono_literals;

// The trailing slash matters: the agent's name is appended directly, then "?" and the query.
// Nothing is percent-encoded on the way, so a caller passes names and values already fit for a
// URL, as the bad UTF-8 case does with %FF%FE.
const std::string kBase = "/customer_api/callbacks/osmp/universal_qiwi/";

// One settings entry, "Universal qiwi", serves whatever name stands in the path: agentA, Kassa-1
// or agentC need no entry of their own. What tells agents apart is the name stored with the order
// and put before the txn_id in its key.
class OsmpUniversalQiwi : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        // This is the default entry; a test that needs a fee, another group or no entry at all
        // calls this again with its own list before it sends a request.
        core::SetPaymentSystemsForTests({AgentEntry("Universal qiwi")});
    }
    // GET .../universal_qiwi/<name>?<query>
    http::ClientResponse Agent(const std::string& name, const std::string& query) {
        return Get(kBase + name + "?" + query);
    }
};

// Covers requests that must leave no trace: checks, whether they succeed or not, and pays refused
// before an order is stored.
TEST_F(OsmpUniversalQiwi, Replies) {
    const auto plain = AgentEntry("Universal qiwi");
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string agent, query, reply;
    };
    // The cases pin the order of the tests. A missing entry wins over a missing command (2, not
    // 300), and until the command is accepted the reply has the check form, even for a pay. After
    // that a pay fails in the pay form, which repeats the txn_id for an unknown customer but
    // leaves it blank for a missing parameter, a fee or a bad key. Two cases rest on arithmetic: a
    // 150 percent fee on 1 is 1.5, leaving -0.5 to credit, and 250 letters, ":" and 10 digits make
    // a key of 261 characters.
    const std::vector<Case> cases = {
        {"no command", {plain}, "agentA", "account=101", CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"no command, trailing slash", {plain}, "agentA/", "",
         CheckXml("300", "Url Param &#39;command&#39; is missing")},
        {"entry missing, no command", {}, "agentA", "", CheckXml("2", "Payment system disabled")},
        {"entry missing, pay", {}, "agentA", "command=pay&account=101&txn_id=1&sum=1",
         CheckXml("2", "Payment system disabled")},
        {"entry of another group", {osmptest::Entry(9, "Universal qiwi", {{"Enabled", "yes"}}, 3)}, "agentA",
         "command=check&account=101&txn_id=1", CheckXml("2", "Payment system disabled")},
        {"peer not allowed", {AgentEntry("Universal qiwi", {{"Allowed peer addresses", "fd00::/8"}})}, "agentA",
         "command=check&account=101&txn_id=1", CheckXml("2", "Access denied")},
        {"command in other case", {plain}, "agentA", "command=PAY", CheckXml("2", "Command is invalid")},
        {"check without sum", {plain}, "agentA", "command=check&account=101&txn_id=5", CheckXml("0", "ok", "5")},
        {"check, trailing slash", {plain}, "agentA/", "command=check&account=101&txn_id=5",
         CheckXml("0", "ok", "5")},
        {"check without account", {plain}, "agentA", "command=check&txn_id=5",
         CheckXml("2", "Url Param &#39;account&#39; is missing")},
        {"check without txn_id", {plain}, "agentA", "command=check&account=101",
         CheckXml("2", "Url Param &#39;txn_id&#39; is missing")},
        {"check, no such customer", {plain}, "agentA", "command=check&account=999&txn_id=5",
         CheckXml("2", "User not found", "5")},
        {"check, account not a number", {plain}, "agentA", "command=check&account=x1&txn_id=5",
         CheckXml("2", "Account ID have invalid format", "5")},
        {"check, unsupported authorization", {AgentEntry("Universal qiwi", {{"Authorization type", "Email"}})},
         "agentA", "command=check&account=101&txn_id=5", CheckXml("2", "Internal error")},
        {"check by login, basic account 0", {AgentEntry("Universal qiwi", {{"Authorization type", "Login"}})},
         "agentA", "command=check&account=zero&txn_id=5", CheckXml("0", "ok", "5")},
        {"pay without txn_id", {plain}, "agentA", "command=pay&account=101&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;txn_id&#39; is missing")},
        {"pay without sum", {plain}, "agentA", "command=pay&account=101&txn_id=1",
         PayXml("", "", "", "2", "Url Param &#39;sum&#39; is missing")},
        {"pay, sum not a number", {plain}, "agentA", "command=pay&account=101&txn_id=1&sum=1e",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, sum not a number value", {plain}, "agentA", "command=pay&account=101&txn_id=1&sum=nan",
         PayXml("", "", "", "2", "Param &#39;sum&#39; not found")},
        {"pay, turn-on flag unreadable",
         {osmptest::Entry(9, "Universal qiwi", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                                {"Payment method ID", "4"}})},
         "agentA", "command=pay&account=101&txn_id=1&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay without account", {plain}, "agentA", "command=pay&txn_id=1&sum=1",
         PayXml("", "", "", "2", "Url Param &#39;account&#39; is missing")},
        {"pay, no such customer", {plain}, "agentA", "command=pay&account=301&txn_id=6&sum=1",
         PayXml("6", "", "", "2", "User not found")},
        {"pay, fee eats the sum", {AgentEntry("Universal qiwi", {{"Payment fees(Percent)", "150"}})}, "agentA",
         "command=pay&account=101&txn_id=6&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay, key longer than the column", {plain}, std::string(250, 'n'),
         "command=pay&account=101&txn_id=0123456789&sum=1", PayXml("", "", "", "2", "Internal error")},
        {"pay, key not UTF-8", {plain}, "agentA", "command=pay&account=101&txn_id=%FF%FE&sum=1",
         PayXml("", "", "", "2", "Internal error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings are replaced for each case, so none depends on the one before it.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Agent(c.agent, c.query);
        // Refusals also come with HTTP 200 and XML; the agent learns the outcome only from the
        // result code in the body.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
        EXPECT_EQ(reply.body, c.reply);
    }
    // Looked at once, after the whole table, so a failure here does not tell which case stored an
    // order or called the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpUniversalQiwi, EachNameIsAnAgentOfItsOwn) {
    // A fee makes the two amounts differ: 2.5 percent of 100 is 2.5, so 97.5 is stored and
    // credited while the reply repeats the 100.00 the agent sent.
    core::SetPaymentSystemsForTests({AgentEntry("Universal qiwi", {{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    auto first = Agent("Kassa-1", "command=pay&account=101&txn_id=77&sum=100");
    auto rows = Orders();
    // Stops the test before rows[0] is read, as the order's id is known only from the database and
    // the expected reply is built from it.
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first.body, PayXml("77", id, "100.00", "0", "OK"));
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "Kassa-1"},
                                                   {"transaction_id", "Kassa-1:77"}, {"personal_account_id", "101"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    // The payment's date changes from run to run, so it is compared as T; the remaining fields
    // must match exactly, including the agent's name in both comments.
    EXPECT_EQ(WithoutDate(sent[0].body),
              "{\"account_id\":101,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from Kassa-1\","
              "\"comment\":\"Payment from Kassa-1\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment system: Kassa-1"));
    EXPECT_TRUE(log.Has(logging::Level::Info,
                        "Making payment with transactionID: Kassa-1:77, to account: 101, amount: 97.50"));

    // The repeat, with the trailing slash: the first order, this sum, nothing new.
    EXPECT_EQ(Agent("Kassa-1/", "command=pay&account=101&txn_id=77&sum=3").body, PayXml("77", id, "3.00", "0", "OK"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "Payment with transaction_id: Kassa-1:77, already exists"));
    // The count runs on from the first pay, so 1 means the repeat sent nothing, although its sum
    // was 3 and not 100.
    EXPECT_EQ(CorePayments().size(), 1u);

    // The same txn_id under another name is a new payment.
    auto other = Agent("Kassa-2", "command=pay&account=102&txn_id=77&sum=100");
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(other.body, PayXml("77", *rows[1]["id"], "100.00", "0", "OK"));
    EXPECT_EQ(*rows[1]["payment_system_name"], "Kassa-2");
    EXPECT_EQ(*rows[1]["transaction_id"], "Kassa-2:77");
    // One credit for each name: Kassa-1:77 and Kassa-2:77 are different keys, so the second is not
    // taken for a repeat.
    EXPECT_EQ(CorePayments().size(), 2u);
}

TEST_F(OsmpUniversalQiwi, CoreRefusalAnswersOkAndIsNeverResent) {
    // The core refuses the credit after the order is stored. The agent still gets OK with the
    // order's id, and the refusal shows only in the state, 2 where a credited order has 1.
    core.Script("POST", kPayments, {403, "{\"error\":\"no\"}", {}});
    auto first = Agent("agentR", "command=pay&account=101&txn_id=R-1&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(first.body, PayXml("R-1", *rows[0]["id"], "10.00", "0", "OK"));
    EXPECT_EQ(*rows[0]["state"], "2");
    // The core would now accept the payment, so if the repeat sent one it would succeed and be
    // counted. The single request below is the refused one.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Agent("agentR", "command=pay&account=101&txn_id=R-1&sum=10").body, first.body);
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpUniversalQiwi, ConcurrentIdenticalPaysCreditOnce) {
    // The delay holds the first credit open for 300 ms, so the other requests arrive while its
    // outcome is still unknown.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    auto replies = Concurrently(8, kBase + "agentC?command=pay&account=101&txn_id=C-3&sum=10");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    // The replies are gathered in a set, so eight equal bodies become one element; a request
    // answered with an error or another order's id would add a second.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("C-3", *rows[0]["id"], "10.00", "0", "OK")}));
    EXPECT_EQ(CorePayments().size(), 1u);
}

}  // namespace
