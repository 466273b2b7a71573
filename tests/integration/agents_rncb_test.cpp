// The RNCB agent protocol through the main route table, against MariaDB and
// a fake core: byte-exact replies, the order and the payment sent, repeats,
// concurrency and the reconciliation list.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "fakes/osmp_routes.hpp"

namespace {

using logging::Level;
using osmptest::AgentEntry;
using osmptest::kCorePayments;
using osmptest::kUtf8Declaration;
using namespace std::chrono_literals;

// Has no question mark, because Get() of this fixture takes the path and the query apart.
constexpr const char* kPath = "/customer_api/callbacks/osmp/rncb";

// Arguments go into the text as they are, so callers pass them already escaped, as in O&#39;Brien.
// BALANCE and FIO are present but empty in a refusal; the reply is compared byte for byte, so
// leaving them out would not match.
std::string CheckXml(const std::string& error, const std::string& comments, const std::string& balance = "",
                     const std::string& fio = "") {
    return kUtf8Declaration + "<CHECKRESPONSE><ERROR>" + error + "</ERROR><COMMENTS>" + comments +
           "</COMMENTS><BALANCE>" + balance + "</BALANCE><FIO>" + fio + "</FIO></CHECKRESPONSE>";
}
// The reply to an unknown QueryType has no BALANCE or FIO element at all, which is why CheckXml()
// can't build it.
std::string InvalidXml() {
    return kUtf8Declaration + "<CHECKRESPONSE><ERROR>2</ERROR><COMMENTS>Command is invalid</COMMENTS></CHECKRESPONSE>";
}
// The id is the last argument, though it comes first in the reply, because most refusals have
// none. Code 10 is the exception: it carries the id of the order that already exists.
std::string PayXml(const std::string& error, const std::string& comments, const std::string& id = "") {
    return kUtf8Declaration + "<PAYRESPONSE><OUT_PAYMENT_ID>" + id + "</OUT_PAYMENT_ID><ERROR>" + error +
           "</ERROR><COMMENTS>" + comments + "</COMMENTS></PAYRESPONSE>";
}
// Total and count are text, since a refusal leaves both empty while an empty period gives "0.00"
// and "0".
std::string BalanceXml(const std::string& total, const std::string& error, const std::string& comments,
                       const std::string& count, const std::vector<std::string>& rows = {}) {
    std::string s = kUtf8Declaration + "<BALANCERESPONSE><FULL_SUMMA>" + total + "</FULL_SUMMA><ERROR>" + error +
                    "</ERROR><COMMENTS>" + comments + "</COMMENTS><NUMBER_OF_PAYMENTS>" + count +
                    "</NUMBER_OF_PAYMENTS>";
    // Every row gets a PAYMENTS element of its own; there is no common one around the list.
    for (const auto& r : rows) s += "<PAYMENTS><PAYMENT_ROW>" + r + "</PAYMENT_ROW></PAYMENTS>";
    return s + "</BALANCERESPONSE>";
}

// The name matters here: orders are stored under it as payment_system_name, and the reconciliation
// list takes only rows with that name.
core::PaymentSystem RncbEntry(osmptest::Items extra = {}) { return AgentEntry(31, "RNCB", extra); }

// Tests send queries with Call() or Pay() and then read Orders() and the fake core's requests. The
// settings list is global and replaced as a whole, so SetUp() gives each test a plain RNCB entry,
// and a test with other needs sets its own before the request.
class OsmpRncb : public osmptest::AgentRoutes {
protected:
    void SetUp() override {
        // Creates what the inserts below need, so it has to run before them.
        AgentRoutes::SetUp();
        // A customer with an apostrophe in the name and a negative balance.
        tdb.Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (3, 'obrien', 401, 'O''Brien');"
                 "INSERT INTO accounts (id, balance, credit, external_id) VALUES (401, -12.5, 100, '');"
                 "INSERT INTO users_accounts (uid, account_id) VALUES (3, 401)");
        core::SetPaymentSystemsForTests({RncbEntry()});
    }
    http::ClientResponse Call(const std::string& query) { return Get(kPath, query); }
    // Covers the tests in which only the id, and at times the account or sum, matters. Exec_date
    // is fixed at 1000, so a test about times has to write its query out with Call().
    std::string Pay(const std::string& id, const std::string& account = "101", const std::string& summa = "10") {
        return Call("QueryType=pay&Account=" + account + "&Payment_id=" + id + "&Summa=" + summa + "&Exec_date=1000")
            .body;
    }
};

// Pins the replies and the order of the tests behind them. Code 1 is kept for a customer who isn't
// found; the other refusals here have code 2. Check, pay and balance each refuse in their own XML
// form.
TEST_F(OsmpRncb, RepliesWithoutAnOrder) {
    const core::PaymentSystem plain = RncbEntry();
    // The method id is not a number. The query used with it has neither Account nor Exec_date, yet
    // the reply is "Internal error": the settings are read before those parameters are missed.
    const core::PaymentSystem badMethod = osmptest::Entry(
        31, "RNCB", {{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", "four"},
                     {"Turn on inet after payment(1,0)", "1"}});
    // Ends without Summa, so a case either appends one or uses it as it is to test that the sum is
    // required.
    const std::string pay = "QueryType=pay&Account=101&Payment_id=P&Exec_date=1000";
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string query, reply;
    };
    // A QueryType that is absent or empty gives an empty body, even with no entry in the settings,
    // so it is tested before the entry. For "QueryType=&QueryType=check" the first, empty value
    // decides. Names are case-sensitive too: a lower-case "account" counts as a missing Account.
    const std::vector<Case> cases = {
        {"no QueryType, entry missing", {}, "Account=101", ""},
        {"empty QueryType", {plain}, "QueryType=&QueryType=check&Account=101", ""},
        {"QueryType in other case", {plain}, "QueryType=Pay&Account=101", InvalidXml()},
        {"QueryType upper case", {plain}, "QueryType=CHECK&Account=101", InvalidXml()},
        {"check, entry missing", {}, "QueryType=check&Account=101", CheckXml("2", "Payment system disabled")},
        {"check, entry of another group", {osmptest::Entry(31, "RNCB", {{"Enabled", "yes"}}, 4)},
         "QueryType=check&Account=101", CheckXml("2", "Payment system disabled")},
        {"check, peer not allowed", {RncbEntry({{"Allowed peer addresses", "192.0.2.0/24"}})},
         "QueryType=check&Account=101", CheckXml("2", "Access denied")},
        {"check", {plain}, "QueryType=check&Account=101", CheckXml("0", "Success", "10.00", "Ivanov I.")},
        {"check, negative balance, name escaped", {plain}, "QueryType=check&Account=401",
         CheckXml("0", "Success", "-12.50", "O&#39;Brien")},
        {"check by login", {RncbEntry({{"Authorization type", "Login"}})}, "QueryType=check&Account=ivanov",
         CheckXml("0", "Success", "10.00", "Ivanov I.")},
        {"check by external id", {RncbEntry({{"Authorization type", "External ID"}})},
         "QueryType=check&Account=EXT-102", CheckXml("0", "Success", "0.00", "Ivanov I.")},
        {"check without Account", {plain}, "QueryType=check&account=101",
         CheckXml("2", "Url Param &#39;Account&#39; is missing")},
        {"check, no such customer", {plain}, "QueryType=check&Account=301", CheckXml("1", "User not found")},
        {"check, Account not a number", {plain}, "QueryType=check&Account=1e3",
         CheckXml("2", "Account ID have invalid format")},
        {"check, unsupported authorization", {RncbEntry({{"Authorization type", "Phone"}})},
         "QueryType=check&Account=101", CheckXml("2", "Internal error")},
        {"pay, entry missing", {}, pay + "&Summa=1", PayXml("2", "Payment system disabled")},
        {"pay without Payment_id", {plain}, "QueryType=pay&Account=101&Summa=1&Exec_date=1",
         PayXml("2", "Url Param &#39;Payment_id&#39; is missing")},
        {"pay without Summa", {plain}, pay, PayXml("2", "Url Param &#39;Summa&#39; is missing")},
        {"pay, Summa with a comma", {plain}, pay + "&Summa=1,5", PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, Summa zero", {plain}, pay + "&Summa=0", PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, Summa negative", {plain}, pay + "&Summa=-3", PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, Summa not finite", {plain}, pay + "&Summa=NaN", PayXml("2", "Param &#39;sum&#39; not found")},
        {"pay, settings before Account", {badMethod}, "QueryType=pay&Payment_id=P&Summa=1",
         PayXml("2", "Internal error")},
        {"pay without Account", {plain}, "QueryType=pay&Payment_id=P&Summa=1&Exec_date=1",
         PayXml("2", "Url Param &#39;Account&#39; is missing")},
        {"pay without Exec_date", {plain}, "QueryType=pay&Account=101&Payment_id=P&Summa=1",
         PayXml("2", "Url Param &#39;Exec_date&#39; is missing")},
        {"pay, Exec_date not a number", {plain}, "QueryType=pay&Account=101&Payment_id=P&Summa=1&Exec_date=2024-01-01",
         PayXml("2", "strconv.ParseFloat: parsing &#34;2024-01-01&#34;: invalid syntax")},
        {"pay, Exec_date not finite", {plain}, "QueryType=pay&Account=101&Payment_id=P&Summa=1&Exec_date=inf",
         PayXml("2", "Param &#39;Exec_date&#39; is out of range: inf")},
        {"pay, no such customer", {plain}, "QueryType=pay&Account=999&Payment_id=P&Summa=1&Exec_date=1",
         PayXml("1", "User not found")},
        {"pay, Account not a number", {plain}, "QueryType=pay&Account=abc&Payment_id=P&Summa=1&Exec_date=1",
         PayXml("2", "Account ID have invalid format")},
        {"pay, fee of 100 percent", {RncbEntry({{"Payment fees(Percent)", "100"}})}, pay + "&Summa=1",
         PayXml("2", "Internal error")},
        {"balance, entry missing", {}, "QueryType=balance&DateFrom=1&DateTo=2",
         BalanceXml("", "2", "Payment system disabled", "")},
        {"balance without DateFrom", {plain}, "QueryType=balance&DateTo=2",
         BalanceXml("", "2", "Url Param &#39;DateFrom&#39; is missing", "")},
        {"balance, DateTo not a number", {plain}, "QueryType=balance&DateFrom=1&DateTo=x",
         BalanceXml("", "2", "strconv.ParseFloat: parsing &#34;x&#34;: invalid syntax", "")},
        {"balance, empty period", {plain}, "QueryType=balance&DateFrom=5&DateTo=5", BalanceXml("0.00", "0", "", "0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        auto reply = Call(c.query);
        EXPECT_EQ(reply.body, c.reply);
        // The empty reply also comes without a content type, so the expected header follows from
        // the expected body.
        EXPECT_EQ(reply.headers.Get("Content-Type"), c.reply.empty() ? "" : "application/xml");
    }
    // Orders and core requests add up over all cases, so one look after the loop covers each of
    // them, including the checks that succeed.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

// The replies often say no more than "Internal error" or "User not found"; the log names the
// setting or the account. These texts have plain apostrophes, where the XML has &#39;.
TEST_F(OsmpRncb, RefusalsAreLogged) {
    // An empty method id is as unreadable as a word: it isn't taken as zero or as a default.
    const core::PaymentSystem badMethod = osmptest::Entry(
        31, "RNCB", {{"Enabled", "yes"}, {"Internal currency ID", "810"}, {"Payment method ID", ""}});
    struct Case {
        std::string name;
        core::PaymentSystem settings;
        std::string query;
        logging::Level level;
        std::string line;
    };
    // The level is part of the expectation: a request without a QueryType and an empty period are
    // only Info, while unreadable values, an unknown account and a missing entry are errors.
    const std::vector<Case> cases = {
        {"setting unreadable", badMethod, "QueryType=pay&Payment_id=P&Summa=1", Level::Error,
         "Param 'Payment method ID' is inccorect"},
        {"sum unreadable", RncbEntry(), "QueryType=pay&Payment_id=P&Summa=x", Level::Error,
         "Param 'sum' is inccorect"},
        {"account not found", RncbEntry(), "QueryType=check&Account=999", Level::Error,
         "Account with ID: 999, not found"},
        {"QueryType missing", RncbEntry(), "Account=1", Level::Info, "Url Param 'QueryType' is missing"},
        {"empty period", RncbEntry(), "QueryType=balance&DateFrom=1&DateTo=9", Level::Info,
         "Found and sent 0 payment orders"},
        {"entry missing", osmptest::Entry(31, "Other", {{"Enabled", "yes"}}), "QueryType=check&Account=101",
         Level::Error, "Settings with group_id: 0 not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({c.settings});
        // A new capture for each case, so that a line logged by an earlier case can't satisfy this
        // one.
        osmptest::LogCapture log;
        Call(c.query);
        // Logged for every case, even without a QueryType or an entry, so the line comes before
        // any refusal.
        EXPECT_TRUE(log.Has(Level::Info, "Got RNCB request"));
        EXPECT_TRUE(log.Has(c.level, c.line));
    }
}

// Follows one payment from the query to the stored order, the core and the log, then repeats it.
// The fee of 2.5 percent turns 100 into 97.5; unlike the QIWI reply, this one names no sum, so the
// fee shows only in the row, the core call and the log.
TEST_F(OsmpRncb, PaysOnceWithTheFeeAndTime) {
    core::SetPaymentSystemsForTests({RncbEntry({{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    const std::string first =
        Call("QueryType=pay&Account=101&Payment_id=T-1&Summa=100&Exec_date=150.9").body;
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    EXPECT_EQ(first, PayXml("0", "Success", id));
    // Compares the full row, so a changed name, currency or state is caught as well as a wrong
    // amount. State "1" stands for an order the core has accepted.
    EXPECT_EQ(rows[0], (testenv::TestDatabase::Row{{"id", id}, {"payment_system_name", "RNCB"},
                                                   {"transaction_id", "T-1"}, {"personal_account_id", "101"},
                                                   {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"}}));
    // The rows from Orders() don't include the time, so it is read separately. The 150.9 sent is
    // stored as 150: the fraction is cut off, not rounded to 151.
    EXPECT_EQ(*tdb.Query("SELECT transaction_time FROM payment_orders")[0]["transaction_time"], "150");
    auto sent = core.Requests(kCorePayments);
    ASSERT_EQ(sent.size(), 1u);
    // Only the date varies between runs, so its digits are replaced by T. Here admin_comment is
    // empty and only comment names the payment system; QIWIV2 and SberbankV2 fill both.
    EXPECT_EQ(std::regex_replace(sent[0].body, std::regex("\"actual_date\":\\d+"), "\"actual_date\":T"),
              "{\"account_id\":101,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,"
              "\"burn_time\":0,\"method\":4,\"admin_comment\":\"\",\"comment\":\"Payment from RNCB\","
              "\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: T-1, to account: 101, amount: 97.50"));

    // A repeat with another sum and account: the first order's id, nothing credited.
    EXPECT_EQ(Pay("T-1", "102", "55"), PayXml("10", "Double payment", id));
    // Still the single request of the first payment: the repeat was recognised by its Payment_id
    // although account and sum differ.
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);

    // A negative time keeps its whole part toward zero.
    Call("QueryType=pay&Account=101&Payment_id=T-2&Summa=1&Exec_date=-1.5");
    // The value -1.5 tells the two ways of dropping a fraction apart: rounding down would store
    // -2.
    EXPECT_EQ(*tdb.Query("SELECT transaction_time FROM payment_orders WHERE transaction_id = 'T-2'")[0]["transaction_time"],
              "-1");
}

TEST_F(OsmpRncb, CoreRefusalAnswersSuccessAndLeavesTheOrderWaiting) {
    // The core refuses with 400 here, where the QIWI test uses 500; both leave the order in state
    // "2".
    core.Script("POST", kCorePayments, {400, "{\"error\":\"account locked\"}", {}});
    osmptest::LogCapture log;
    const std::string reply = Pay("F-1");
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    // The order was stored before the core was asked, so the agent gets Success and an id, and the
    // refusal is visible only in the state and the log.
    EXPECT_EQ(reply, PayXml("0", "Success", id));
    EXPECT_EQ(*rows[0]["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment created but not sent to core, try after delay, order id: " + id));
    // The core accepts from here on, so nothing but the duplicate test keeps the repeat from being
    // credited.
    core.Script("POST", kCorePayments, {200, "{}", {}});
    // A waiting order counts as a duplicate just like a paid one: code 10 with the same id.
    EXPECT_EQ(Pay("F-1"), PayXml("10", "Double payment", id));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

TEST_F(OsmpRncb, FailedDuplicateLookupSendsNothing) {
    // Makes each query on payment_orders fail while the customer tables stay readable, so the
    // payment gets as far as the search for duplicates.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    // A search that fails must not be taken for one that found nothing, or a repeat could be
    // credited twice while the table can't be read.
    EXPECT_EQ(Pay("D-1"), PayXml("2", "Internal error"));
    // Starts after the payment, so it holds only what the balance request logs.
    osmptest::LogCapture log;
    // Code 4 with an empty total and count tells the agent that there is no result; code 0 with
    // "0.00" and "0" would claim a period without payments. The log shows 1 for the 1.5 sent.
    EXPECT_EQ(Call("QueryType=balance&DateFrom=1.5&DateTo=2").body, BalanceXml("", "4", "Период не закрыт", ""));
    // The failed read is logged as one, not as a period without payments.
    EXPECT_TRUE(log.HasLike(Level::Error, "Balance not read, payment_orders between timeFrom: 1, timeTo: 2: ",
                            "payment_orders' doesn't exist"))
        << log.All();
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpRncb, ConcurrentIdenticalPaysCreditOnce) {
    // The delay keeps the first payment waiting for the core while the other seven come in, so
    // they meet an order that exists but isn't finished.
    core.Script("POST", kCorePayments, {200, "{}", {}, 300ms});
    std::vector<std::future<std::string>> calls;
    // The async policy starts a thread for each call; a deferred one would run only at get(), one
    // after another.
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [this] { return Pay("C-1"); }));
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    const std::string id = *rows[0]["id"];
    // Unlike the other two agents, RNCB tells a repeat from the first payment, so two replies are
    // expected, both with the same id. The set doesn't count them: the single row and the single
    // core request prove that only one call paid.
    EXPECT_EQ(replies, (std::set<std::string>{PayXml("0", "Success", id), PayXml("10", "Double payment", id)}));
    EXPECT_EQ(core.Requests(kCorePayments).size(), 1u);
}

// Each row that must stay out differs from a listed one in a single respect, so a dropped
// condition shows up as an extra row. Both bounds are exclusive: the orders at 100 and 200 are
// left out, the one at 101 is in.
TEST_F(OsmpRncb, BalanceListsThePeriodsLiveOrders) {
    // name, transaction_id, time, state, deleted, amount
    tdb.Exec(
        "INSERT INTO payment_orders (id, payment_system_name, transaction_id, transaction_time, state, deleted, "
        "personal_account_id, amount) VALUES "
        "(1, 'RNCB', 'A', 101, 1, 0, 101, 97.5),"      // listed
        "(2, 'RNCB', 'B', 150, 2, 0, 102, 10.126),"    // listed: wait counts
        "(3, 'RNCB', 'C', 100, 1, 0, 101, 1),"         // on the lower bound
        "(4, 'RNCB', 'D', 200, 1, 0, 101, 1),"         // on the upper bound
        "(5, 'RNCB', 'E', 120, 0, 0, 101, 1),"         // error
        "(6, 'RNCB', 'F', 120, 3, 0, 101, 1),"         // canceled
        "(7, 'RNCB', 'G', 120, NULL, 0, 101, 1),"      // no state
        "(8, 'RNCB', 'H', 120, 1, 1, 101, 1),"         // deleted
        "(9, 'QIWI', 'I', 120, 1, 0, 101, 1),"         // another payment system
        "(10, 'RNCB', '0', 120, 1, 0, 101, 1),"        // key 0
        "(11, 'RNCB', '', 120, 1, 0, 101, 1),"         // empty key
        "(12, 'RNCB', NULL, 120, 1, 0, 101, 1)");      // no key
    osmptest::LogCapture log;
    // The total is 97.5 + 10.126 = 107.626, given as 107.63. A row holds transaction id, order id,
    // account, amount with two decimals and time, so B shows 10.13.
    EXPECT_EQ(Call("QueryType=balance&DateFrom=100.7&DateTo=200").body,
              BalanceXml("107.63", "0", "", "2", {"A;1;101;97.50;101", "B;2;102;10.13;150"}));
    EXPECT_TRUE(log.Has(Level::Info, "Found and sent 2 payment orders"));
}

}  // namespace
