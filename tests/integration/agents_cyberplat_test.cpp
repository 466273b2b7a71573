// The Cyberplat agent protocol through the main route table, against MariaDB
// and a fake core: byte-exact replies, the order and the payment sent,
// repeats, concurrency and cancellation.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <set>

#include "fakes/osmp_routes.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"

namespace {

using testenv::TestLedger;

using logging::Level;
using osmptest::AgentEntry;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using namespace std::chrono_literals;

constexpr const char* kPath = "/customer_api/callbacks/osmp/cyberplat";
// Matches a date such as 2024-01-31T12:00:00, with no fraction or zone. Anything more in a reply
// would be left beside the word DATE and fail the exact comparison.
const std::regex kDate("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");

// The message goes in as it stands, with no XML escaping, so a case whose text needs it must give
// the escaped form, as the one with o&#39;neil&lt; does.
std::string Reply(const std::string& code, const std::string& message) {
    return kUtf8Declaration + "<response><code>" + code + "</code><message>" + message + "</message></response>";
}

// A reply with authcode and date, the date replaced by DATE.
std::string DoneReply(const std::string& orderID) {
    // The authcode is the id of the row in payment_orders, so a test must read or seed the order
    // before it can build the expected reply.
    return kUtf8Declaration + "<response><code>0</code><message>Ok</message><authcode>" + orderID +
           "</authcode><date>DATE</date></response>";
}
// A body without a date comes back unchanged, so successes and refusals can both be passed through
// here before they are compared or put in one set.
std::string WithoutDate(const std::string& body) { return std::regex_replace(body, kDate, "DATE"); }

// Cases that need a setting to be absent or empty don't use this helper: they list every setting
// themselves through osmptest::Entry.
core::PaymentSystem CyberEntry(osmptest::Items extra = {}) { return AgentEntry(21, "Cyberplat", extra); }

// Fixture for the tests below: it sends agent requests through the routes of the base class and
// seeds or reads payment_orders directly. Expected replies are therefore checked against the
// stored rows and not against what the protocol says of itself.
class OsmpCyberplat : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        AgentRoutes::SetUp();
        // Gives each test one enabled entry to begin with. A test that needs other settings calls
        // this again, which replaces the whole list.
        core::SetPaymentSystemsForTests({CyberEntry()});
    }
    http::ClientResponse Call(const std::string& query) { return Get(kPath, query); }
    std::string Pay(const std::string& receipt, const std::string& amount = "10") {
        // The values are joined into the query without URL encoding, so receipts and amounts
        // passed here must need none. The account is 101 throughout.
        return Call("action=payment&number=101&amount=" + amount + "&receipt=" + receipt).body;
    }
    // An order of this protocol in the given state (NULL when empty); its id.
    std::string SeedOrder(const std::string& receipt, const std::string& state, const std::string& name = "Cyberplat") {
        // The transaction id gets the Cyberplat prefix whatever the name is, so a row seeded for
        // another system can carry exactly the key that this protocol would look up. The amount,
        // 97.5, is the one the expected reversal in CancelByState negates. An empty state is
        // written as SQL NULL, unquoted.
        tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, "
                 "iso_currency_code, state) VALUES ('" + name + "', 'Cyberplat:" + receipt + "', 101, 97.5, 810, " +
                 (state.empty() ? "NULL" : state) + ")");
        // The highest id is the row just inserted only while nothing else inserts, so orders are
        // seeded before any concurrent calls start.
        return *tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"];
    }
    // n identical GETs at once; the replies.
    std::vector<std::string> Concurrently(int n, const std::string& query) {
        // The futures are all created before the first one is waited for; waiting inside the first
        // loop would make the calls run one after another.
        std::vector<std::future<std::string>> calls;
        // The async policy gives each call a thread of its own. With the default policy the
        // library could defer a call until get(), and the requests would not overlap.
        for (int i = 0; i < n; ++i)
            calls.push_back(std::async(std::launch::async, [this, query] { return Call(query).body; }));
        std::vector<std::string> replies;
        for (auto& f : calls) replies.push_back(f.get());
        return replies;
    }
    std::string StateOf(const std::string& id) {
        // A NULL state is returned as the text NULL, so it can be told from an empty string and
        // compared like the other states. The order must exist, because the first row is read
        // without a check.
        return tdb.Query("SELECT state FROM payment_orders WHERE id = " + id)[0]["state"].value_or("NULL");
    }
};

// Requests that must end before an order is written. Each case brings its own settings, and the
// table also fixes which check comes first when several things are wrong.
TEST_F(OsmpCyberplat, RepliesWithoutAnOrder) {
    const core::PaymentSystem plain = CyberEntry();
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // A missing or empty action is answered with the XML declaration alone, without a response
    // element or code, while an unknown action gets code 1.
    const std::string declarationOnly = kUtf8Declaration;
    // Some cases pin an order of checks. An empty query without an entry gets -3, so the entry is
    // looked for before the action. An empty payment method with the unknown account 999 gets the
    // internal error, so the settings are read before the account. In "action=&action=check" the
    // first value counts, which leaves the action empty. The action is compared with its case:
    // Check and PAYMENT are both unknown.
    const std::vector<Case> cases = {
        {"entry missing, no action", {}, "", Reply("-3", "Payment system disabled")},
        {"entry missing", {}, "action=check&number=101", Reply("-3", "Payment system disabled")},
        {"entry of another group", {osmptest::Entry(21, "Cyberplat", {{"Enabled", "yes"}}, 5)},
         "action=check&number=101", Reply("-3", "Payment system disabled")},
        {"entry not enabled", {osmptest::Entry(21, "Cyberplat", {{"Enabled", "no"}})}, "action=check&number=101",
         Reply("-3", "Payment system disabled")},
        {"peer not allowed", {CyberEntry({{"Allowed peer addresses", "10.0.0.0/8"}})}, "action=check&number=101",
         Reply("-3", "Access denied")},
        {"no action", {plain}, "number=101", declarationOnly},
        {"empty action", {plain}, "action=&action=check&number=101", declarationOnly},
        {"action in other case", {plain}, "action=Check&number=101", Reply("1", "Action is incorrect")},
        {"action upper case", {plain}, "action=PAYMENT&number=101", Reply("1", "Action is incorrect")},
        {"unknown action", {plain}, "action=refund&number=101", Reply("1", "Action is incorrect")},
        {"check", {plain}, "action=check&number=101", Reply("0", "ok")},
        {"check by login", {CyberEntry({{"Authorization type", "Login"}})}, "action=check&number=ivanov",
         Reply("0", "ok")},
        {"check by external id", {CyberEntry({{"Authorization type", "External ID"}})},
         "action=check&number=EXT-102", Reply("0", "ok")},
        {"check without number", {plain}, "action=check", Reply("2", "Number is incorrect")},
        {"check, no such account", {plain}, "action=check&number=301",
         Reply("2", "Account with ID: 301, not found")},
        {"check, login not found, text escaped", {CyberEntry({{"Authorization type", "Login"}})},
         "action=check&number=o%27neil%3C", Reply("2", "Account with ID: o&#39;neil&lt;, not found")},
        {"check, number not a number", {plain}, "action=check&number=10.5",
         Reply("2", "Account ID have invalid format")},
        {"check, unsupported authorization", {CyberEntry({{"Authorization type", "Phone"}})},
         "action=check&number=101", Reply("-3", "Internal error")},
        {"pay without receipt", {plain}, "action=payment&number=101&amount=10", Reply("4", "Receipt is incorrect")},
        {"pay without amount", {plain}, "action=status&number=101&receipt=1", Reply("3", "Amount is incorrect")},
        {"pay, decimal comma", {plain}, "action=payment&number=101&amount=100,50&receipt=1",
         Reply("3", "Amount is incorrect")},
        {"pay, amount zero", {plain}, "action=payment&number=101&amount=0&receipt=1",
         Reply("3", "Amount is incorrect")},
        {"pay, amount negative", {plain}, "action=payment&number=101&amount=-5&receipt=1",
         Reply("3", "Amount is incorrect")},
        {"pay, amount infinite", {plain}, "action=payment&number=101&amount=Inf&receipt=1",
         Reply("3", "Amount is incorrect")},
        {"pay, method empty, settings before account",
         {osmptest::Entry(21, "Cyberplat", {{"Enabled", "yes"}, {"Internal currency ID", "810"},
                                            {"Payment method ID", ""}, {"Turn on inet after payment(1,0)", "1"}})},
         "action=payment&number=999&amount=10&receipt=1",
         Reply("-3", "Internal error")},
        {"pay, currency missing",
         {osmptest::Entry(21, "Cyberplat", {{"Enabled", "yes"}, {"Payment method ID", "4"},
                                            {"Turn on inet after payment(1,0)", "1"}})},
         "action=payment&number=101&amount=10&receipt=1", Reply("-3", "Internal error")},
        {"pay without number", {plain}, "action=payment&amount=10&receipt=1", Reply("2", "Number is incorrect")},
        {"pay, no such account", {plain}, "action=payment&number=999&amount=10&receipt=1",
         Reply("2", "Account with ID: 999, not found")},
        {"pay, unsupported authorization", {CyberEntry({{"Authorization type", "Phone"}})},
         "action=payment&number=101&amount=10&receipt=1", Reply("-3", "Internal error")},
        {"pay, fee of 100 percent", {CyberEntry({{"Payment fees(Percent)", "100"}})},
         "action=payment&number=101&amount=10&receipt=1", Reply("-3", "Internal error")},
        {"cancel without receipt", {plain}, "action=cancel", Reply("2", "Receipt is incorrect")},
        {"cancel, never paid", {plain}, "action=cancel&receipt=N-1",
         Reply("6", "Payment with transaction_id: N-1, not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the settings of the case before, so no case depends on its place in the table.
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query);
        EXPECT_EQ(reply.body, c.reply);
        // Checked for the declaration-only replies too: they have no element but are still sent as
        // XML.
        EXPECT_EQ(reply.headers.Get("Content-Type"), "application/xml");
    }
    // One check after the loop is enough: nothing is cleared between cases, so an order or a core
    // request made by any of them would still be here.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpCyberplat, RefusalsAreLogged) {
    // Has everything the payment needs except the setting for turning on inet, so that setting is
    // the one the log must name.
    const core::PaymentSystem noInet = osmptest::Entry(
        21, "Cyberplat", {{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", "4"}});
    struct Case {
        std::string name;
        core::PaymentSystem settings;
        std::string query;
        logging::Level level;
        std::string line;
    };
    // The log line often says more than the agent is told. An unreadable setting is answered with
    // a plain internal error, and a missing entry with "Payment system disabled", while the log
    // gives the cause. A missing action is logged as Info, the other refusals here as Error.
    const std::vector<Case> cases = {
        {"setting unreadable", noInet, "action=payment&number=101&amount=1&receipt=1", Level::Error,
         "Param 'Turn on inet after payment(1,0)' is incorrect"},
        {"amount unreadable", CyberEntry(), "action=payment&number=101&amount=x&receipt=1", Level::Error,
         "Param 'Amount' is incorrect"},
        {"receipt missing", CyberEntry(), "action=payment&number=101&amount=1", Level::Error, "Receipt is incorrect"},
        {"account not found", CyberEntry(), "action=check&number=999", Level::Error,
         "Account with ID: 999, not found"},
        {"action unknown", CyberEntry(), "action=x", Level::Error, "Action is incorrect"},
        {"action missing", CyberEntry(), "number=1", Level::Info, "Url Param 'action' is missing"},
        {"entry missing", osmptest::Entry(21, "Other", {{"Enabled", "yes"}}), "action=check", Level::Error,
         "Settings with group_id: 0 not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({c.settings});
        // Made anew for each case and before the call, so a line logged by an earlier case can't
        // satisfy this one.
        osmptest::LogCapture log;
        Call(c.query);
        // Expected in every case, even without an action or an entry, so the request is logged
        // before either is checked.
        EXPECT_TRUE(log.Has(Level::Info, "Got Cyberplat request"));
        EXPECT_TRUE(log.Has(c.level, c.line));
    }
}

TEST_F(OsmpCyberplat, PaysOnceWithTheFee) {
    // The fee is taken out of the amount paid: 200 less 2.5 percent is 200 - 5 = 195, and that net
    // sum must appear in the order, in the core request and in the log.
    core::SetPaymentSystemsForTests({CyberEntry({{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    const std::string first = Pay("R-1", "200");
    auto rows = Orders();
    // An ASSERT, because the lines below index the rows and would read past the end if the order
    // were missing.
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(WithoutDate(first), DoneReply(id));
    // Compares the whole row. The stored transaction id has the protocol's prefix, while replies
    // and log lines show the agent's bare receipt. State 1 is what an order has once the core took
    // the credit.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "Cyberplat"},
                                                   {"transaction_id", "Cyberplat:R-1"}, {"personal_account_id", "101"},
                                                   {"amount", "195"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    auto sent = core.Requests(kCorePayments);
    ASSERT_EQ(sent.size(), 1u);
    // The time of the payment differs from run to run, so it is replaced by T; all other bytes,
    // the order of the fields included, must match.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":101,\"payment_incurrency\":195,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from Cyberplat\","
              "\"comment\":\"Payment from Cyberplat\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
              "\"turn_on_inet\":1}");
    // The log shows two decimals, 195.00, where the order and the core request have 195.
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: R-1, to account: 101, amount: 195.00"));

    // A repeat, as "status" and for another account and amount: no second order, no second credit.
    EXPECT_EQ(Call("action=status&number=102&amount=5&receipt=R-1").body,
              Reply("10", "Payment with transaction_id: R-1, already exists"));
    // "status" with a new receipt pays like "payment".
    const std::string second = Call("action=status&number=102&amount=5&receipt=R-2").body;
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(WithoutDate(second), DoneReply(*rows[1]["id"]));
    EXPECT_EQ(*rows[1]["personal_account_id"], "102");
    // 5 less 2.5 percent is 5 - 0.125 = 4.875: the net sum is stored without rounding to two
    // decimals.
    EXPECT_EQ(*rows[1]["amount"], "4.875");
    // Three requests so far and two credits: the repeat of R-1 added none.
    EXPECT_EQ(core.Requests(kCorePayments).size(), 2u);
}

TEST_F(OsmpCyberplat, OrderOfAnotherProtocolIsNoDuplicate) {
    // The seeded row has the same transaction id, Cyberplat:X-1, and differs in the system name. A
    // lookup by transaction id alone would take it for a repeat and answer code 10.
    SeedOrder("X-1", "1", "QIWI");
    const std::string reply = Pay("X-1");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(WithoutDate(reply), DoneReply(*rows[1]["id"]));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpCyberplat, CoreRefusalAnswersSuccessAndLeavesTheOrderWaiting) {
    // The order is written before the core is asked, so the agent gets a success with the order's
    // id even though the core said no. The order stays in state 2, and the refusal shows in the
    // log alone.
    core.Script("POST", kCorePayments, {400, "{\"error\":\"account locked\"}", {}});
    osmptest::LogCapture log;
    const std::string reply = Pay("F-1");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(WithoutDate(reply), DoneReply(id));
    EXPECT_EQ(*rows[0]["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment created but not sent to core, try after delay, order id: " + id));
    // The core would accept from here on, so if the repeat sent a credit it would show as a second
    // request in the count below.
    core.Script("POST", kCorePayments, {200, "{}", {}});
    EXPECT_EQ(Pay("F-1"), Reply("10", "Payment with transaction_id: F-1, already exists"));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpCyberplat, FailedDuplicateLookupSendsNothing) {
    // With the table gone the lookup itself fails. That must not be read as "no earlier order":
    // the payment is refused with the internal error, and the core hears nothing.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    EXPECT_EQ(Pay("D-1"), Reply("-3", "Internal error"));
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpCyberplat, ConcurrentIdenticalPaysCreditOnce) {
    // The core's answer is held back for 300 ms so that the other requests arrive while the first
    // payment is still under way.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    // A set folds equal replies into one, so eight calls should leave two texts: the success and
    // the duplicate. It can't tell how many calls got each, which is why the rows and the core
    // requests are counted as well.
    std::set<std::string> replies;
    for (const auto& r : Concurrently(8, "action=payment&number=101&amount=10&receipt=C-1"))
        replies.insert(WithoutDate(r));
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(replies, (std::set<std::string>{DoneReply(*rows[0]["id"]),
                                              Reply("10", "Payment with transaction_id: C-1, already exists")}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpCyberplat, CancelByState) {
    // The credit turned round: the seeded 97.5 becomes -97.5 on the same account and currency,
    // with its own method and comment and with inet left off.
    const std::string reversal =
        "{\"account_id\":101,\"payment_incurrency\":-97.5,\"currency_id\":810,\"actual_date\":T,\"burn_time\":0,"
        "\"method\":3,\"admin_comment\":\"\",\"comment\":\"Canceled payment from Cyberplat\","
        "\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":0}";
    struct Case {
        std::string name, state;
        std::optional<fakes::FakeServer::Reply> core;  // the core's answer to the reversal
        std::string reply, stateAfter;
        size_t reversals;
        std::optional<ledger::HoldKind> hold = std::nullopt;  // set on the order first
        std::string refusal = "";  // the core's refusal of its credit, recorded first
    };
    // The state alone doesn't decide. An order in state 2 is cancelled without the core only where
    // the record says that the credit was refused or the core not reached; with "no reply" or no
    // record the customer may have been credited, so it is left for settling. A hold outranks the
    // state: CreditedUnwritten makes a state 2 order reversible, and ReversedUnwritten lets a
    // state 1 order go to 3 without another request.
    const std::vector<Case> cases = {
        {"wait, refused by the core: canceled without the core", "2", std::nullopt, "done", "3", 0, std::nullopt,
         "refused"},
        {"wait, the core not reached: canceled without the core", "2", std::nullopt, "done", "3", 0, std::nullopt,
         "not reached"},
        {"wait, sent without a reply: settled by hand", "2", std::nullopt, Reply("9", "Internal error"), "2", 0,
         std::nullopt, "no reply"},
        {"wait, no outcome recorded: refused", "2", std::nullopt, Reply("9", "Internal error"), "2", 0},
        {"success: reversed", "1", fakes::Answer(200, "{}"), "done", "3", 1},
        {"success: core refuses", "1", fakes::Answer(500, "{}"), Reply("9", "Internal error"), "1", 1},
        {"already canceled", "3", std::nullopt, Reply("7", "Transaction already canceled: K"), "3", 0},
        {"error state", "0", std::nullopt, Reply("9", "Internal error"), "0", 0},
        {"no state", "", std::nullopt, Reply("9", "Internal error"), "NULL", 0},
        {"wait, credit unknown: settled by hand", "2", std::nullopt, Reply("9", "Internal error"), "2", 0,
         ledger::HoldKind::CreditUnknown},
        {"wait, credited but not written: reversed", "2", fakes::Answer(200, "{}"), "done", "3", 1,
         ledger::HoldKind::CreditedUnwritten},
        {"success, reversal unknown before", "1", fakes::Answer(200, "{}"), Reply("9", "Internal error"), "1", 0,
         ledger::HoldKind::ReversalUnknown},
        {"success, reversed before, state now written", "1", fakes::Answer(200, "{}"), "done", "3", 0,
         ledger::HoldKind::ReversedUnwritten},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the count of reversals below belong to this case alone.
        core.ClearRequests();
        // Cases that expect no request still get a core that would accept, so a reversal sent by
        // mistake would go through and be counted.
        core.Script("POST", kCorePayments, c.core.value_or(fakes::Answer(200, "{}")));
        // A receipt and an order for each case, K1, K2 and so on, keep holds and recorded refusals
        // from touching the next one.
        const std::string receipt = "K" + std::to_string(++n);
        const std::string id = SeedOrder(receipt, c.state);
        // A hold is keyed by the order's id, so it can be set only after the order is seeded, and
        // it must be there before the cancel reads it.
        if (c.hold) ledger::SetHold(TestLedger(), *c.hold, std::stoll(id));
        if (!c.refusal.empty())
            tdb.Exec("INSERT INTO payment_orders_refused (order_id, refusal) VALUES (" + id + ", '" + c.refusal + "')");
        const std::string reply = Call("action=cancel&receipt=" + receipt).body;
        // The table says "done" because the order's id, which the success reply carries, isn't
        // known until the order is seeded.
        std::string expected = c.reply == "done" ? DoneReply(id) : c.reply;
        // Puts the real receipt into the one reply that names it: the already canceled case is the
        // seventh, so its "canceled: K" becomes "canceled: K7". Other replies don't match and stay
        // as they are.
        expected = std::regex_replace(expected, std::regex("canceled: K"), "canceled: " + receipt);
        EXPECT_EQ(WithoutDate(reply), expected);
        EXPECT_EQ(StateOf(id), c.stateAfter);
        auto sent = core.Requests(kCorePayments);
        ASSERT_EQ(sent.size(), c.reversals);
        for (const auto& s : sent)
            EXPECT_EQ(std::regex_replace(s.body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"), reversal);
    }
}

TEST_F(OsmpCyberplat, CancelIsRepeatableUntilReversedAndNeverTwice) {
    const std::string id = SeedOrder("Z-1", "1");
    // A 500 is a definite refusal, so the order stays in state 1 and the agent may repeat the
    // cancel.
    core.Script("POST", kCorePayments, {500, "{}", {}});
    EXPECT_EQ(Call("action=cancel&receipt=Z-1").body, Reply("9", "Internal error"));
    core.Script("POST", kCorePayments, {200, "{}", {}});
    EXPECT_EQ(WithoutDate(Call("action=cancel&receipt=Z-1").body), DoneReply(id));
    EXPECT_EQ(Call("action=cancel&receipt=Z-1").body, Reply("7", "Transaction already canceled: Z-1"));
    // The refused reversal and the accepted one. The third cancel found state 3 and was answered
    // without the core.
    EXPECT_EQ(core.Requests(kCorePayments).size(), 2u);
    EXPECT_EQ(StateOf(id), "3");

    // A reversal sent without a reply is never sent again.
    const std::string lost = SeedOrder("Z-2", "1");
    fakes::FakeServer::Reply hangUp = fakes::Answer(200, "");
    // The core receives the request and closes the connection, so the caller can't know whether
    // the reversal was applied.
    hangUp.close_without_reply = true;
    core.Script("POST", kCorePayments, hangUp);
    EXPECT_EQ(Call("action=cancel&receipt=Z-2").body, Reply("9", "Internal error"));
    core.Script("POST", kCorePayments, {200, "{}", {}});
    EXPECT_EQ(Call("action=cancel&receipt=Z-2").body, Reply("9", "Internal error"));
    // The count goes on from above: two requests for Z-1 and one for Z-2. The second cancel of Z-2
    // sent nothing, though the core would now have accepted it.
    EXPECT_EQ(core.Requests(kCorePayments).size(), 3u);
    EXPECT_EQ(StateOf(lost), "1");
}

TEST_F(OsmpCyberplat, PaymentWithoutACoreReplyIsNeverCancelledWithoutSettling) {
    fakes::FakeServer::Reply hangUp = fakes::Answer(200, "");
    // To the agent this payment looks the same as one the core refused: a success, then code 10 on
    // a repeat. The difference comes at the cancel, which must not simply close an order whose
    // credit may have been applied.
    hangUp.close_without_reply = true;
    core.Script("POST", kCorePayments, hangUp);
    const std::string reply = Pay("U-1");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(WithoutDate(reply), DoneReply(*rows[0]["id"]));
    core.Script("POST", kCorePayments, fakes::Answer(200, "{}"));
    EXPECT_EQ(Pay("U-1"), Reply("10", "Payment with transaction_id: U-1, already exists"));
    EXPECT_EQ(Call("action=cancel&receipt=U-1").body, Reply("9", "Internal error"));
    // Still waiting: the refused cancel changed nothing in the order.
    EXPECT_EQ(StateOf(*rows[0]["id"]), "2");
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

// The core's answers of the next two tests: a gateway's failures (held) and
// the core's own refusals.
struct StatusCase {
    // One status the core route answers with, and whether the outcome then counts as unknown
    // (held) or as a refusal.
    int status;
    bool held;
    fakes::FakeServer::Reply Answer() const {
        // All the statuses get the same kind of HTML body, so the status is the only thing that
        // can tell a gateway's failure from a refusal.
        return fakes::Answer(status, "<html>" + std::to_string(status) + "</html>");
    }
};
// 500 is listed as a refusal on purpose beside 502 and 504: the rule is about these gateway
// statuses, not about every 5xx.
const StatusCase kGatewayOrRefusal[] = {{502, true}, {504, true}, {500, false}, {400, false}};

// A gateway's 502 or 504 in place of the core's reply to a credit is no
// refusal: the payment may have been applied. Held like a credit without a
// reply: never sent again, never cancelled without settling. The core's own
// refusal (any other status) is cancelled without the core.
TEST_F(OsmpCyberplat, CreditAnsweredByAGatewayFailureIsHeldAndNeverCancelledWithoutSettling) {
    int n = 0;
    for (const StatusCase& c : kGatewayOrRefusal) {
        SCOPED_TRACE(c.status);
        core.ClearRequests();
        core.Script("POST", kCorePayments, c.Answer());
        const std::string receipt = "G-" + std::to_string(++n);
        const std::string reply = Pay(receipt);
        // Earlier cases leave their orders in the table, so the one just made is taken from the
        // end of the list.
        const std::string id = *Orders().back()["id"];
        EXPECT_EQ(WithoutDate(reply), DoneReply(id));
        // From here the core accepts, so a repeated credit or a reversal would succeed and show up
        // in the count at the end.
        core.Script("POST", kCorePayments, fakes::Answer(200, "{}"));
        EXPECT_EQ(Pay(receipt), Reply("10", "Payment with transaction_id: " + receipt + ", already exists"));
        const std::string cancel = Call("action=cancel&receipt=" + receipt).body;
        if (c.held) {
            EXPECT_EQ(cancel, Reply("9", "Internal error"));
            EXPECT_EQ(StateOf(id), "2");
        } else {
            // After a refusal there is nothing to reverse: the order goes from 2 to 3 with no
            // request to the core.
            EXPECT_EQ(WithoutDate(cancel), DoneReply(id));
            EXPECT_EQ(StateOf(id), "3");
        }
        EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);  // the credit alone: no second credit, no reversal
    }
}

// The same for a reversal: one answered 502 or 504 is never sent again; one
// the core refused is sent again at the agent's repeat.
TEST_F(OsmpCyberplat, ReversalAnsweredByAGatewayFailureIsNeverSentAgain) {
    int n = 0;
    for (const StatusCase& c : kGatewayOrRefusal) {
        SCOPED_TRACE(c.status);
        core.ClearRequests();
        const std::string receipt = "R-" + std::to_string(++n);
        // Seeded as already paid, so no credit is sent and every request counted below is a
        // reversal.
        const std::string id = SeedOrder(receipt, "1");
        core.Script("POST", kCorePayments, c.Answer());
        // The first cancel gets the same reply whether the outcome is unknown or refused; only the
        // repeat shows which it was.
        EXPECT_EQ(Call("action=cancel&receipt=" + receipt).body, Reply("9", "Internal error"));
        core.Script("POST", kCorePayments, fakes::Answer(200, "{}"));
        const std::string repeat = Call("action=cancel&receipt=" + receipt).body;
        if (c.held) {
            EXPECT_EQ(repeat, Reply("9", "Internal error"));
            EXPECT_EQ(StateOf(id), "1");
            // The unknown reversal stays the only one, and the order keeps state 1 although the
            // agent asked again.
            EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
        } else {
            EXPECT_EQ(WithoutDate(repeat), DoneReply(id));
            EXPECT_EQ(StateOf(id), "3");
            // The refused reversal plus the one the repeat sent.
            EXPECT_EQ(core.Requests(kCorePayments).size(), 2u);
        }
    }
}

TEST_F(OsmpCyberplat, ConcurrentCancelsReverseOnce) {
    const std::string id = SeedOrder("Q-1", "1");
    // The delay keeps the first reversal open while the other cancels arrive. A cancel that acted
    // on the state 1 it read, without regard to the one under way, would send a second reversal
    // and take the money twice.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::set<std::string> replies;
    for (const auto& r : Concurrently(6, "action=cancel&receipt=Q-1")) replies.insert(WithoutDate(r));
    // Both replies must occur: one cancel reverses the order, and the others find it already
    // canceled. None may get the internal error just for coming at the same time.
    EXPECT_EQ(replies, (std::set<std::string>{DoneReply(id), Reply("7", "Transaction already canceled: Q-1")}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

}  // namespace
