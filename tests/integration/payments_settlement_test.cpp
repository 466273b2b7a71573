// Settlement of acquiring orders: the immediate check, the order checker and
// its window, Sberbank's status table, crediting through the fake core, the
// order locks, and the guard against crediting an order twice.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>

#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "payments/paymentsystems/sberbank.hpp"
#include "payments/payments.hpp"
#include "payments_support.hpp"
#include "sys/wall_clock.hpp"

namespace {

using testenv::TestLedger;

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::SberbankItems;
using paytest::With;
using paytest::Without;

// The bank fake's recorded requests on this path are counted throughout to show how often an order
// was asked about; a held or settled order must add none.
constexpr const char* kStatus = "/payment/rest/getOrderStatus.do";
constexpr const char* kPayments = "/api/tariffing/payments";

// The defaults describe an order the checker would pick up: a Sberbank order, a minute old,
// waiting and not deleted. A test names just the fields it is about; designated initializers must
// follow the declaration order, so a new field's place matters.
struct NewOrder {
    std::string name = "sberbank";
    // Without a value the column is NULL, which is not the same as an empty string; the window
    // test inserts both.
    std::optional<std::string> txid;
    // The states used here are 0 for error, 1 for success, 2 for waiting and 3 for canceled; no
    // value writes NULL.
    std::optional<int> state = 2;
    // Subtracted from the database's own clock on insert, so the age does not depend on the test
    // process's clock.
    int64_t ageSeconds = 60;
    // With the 2.5 percent fee of the default settings entry this credits 200 - 5 = 195, the
    // amount most tests expect.
    double amount = 200;
    // Selects the settings entry that supplies the fee, the method and the network switch. An
    // order whose type has no entry fails once settings are loaded.
    int64_t type = 11;
    int64_t account = 101;
    int deleted = 0;
};

class Settlement : public paytest::PaymentsPortal {
protected:
    // The base set-up runs first because the handler is installed on the bank it provides.
    void SetUp() override {
        PaymentsPortal::SetUp();
        // The bank answers each status query by the order id it names.
        bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) {
            // The handler answers outside the test's own thread, while BankSays may be changing
            // the map, so both take the mutex.
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(http::ParseQuery(rec.query), "orderId"));
            // An order id nobody scripted gets an error without an OrderStatus. Such a reply
            // leaves an order waiting, so a forgotten BankSays shows up as state 2, not as a
            // credit.
            return it == statuses.end() ? Answer(200, R"({"ErrorCode":"6","ErrorMessage":"unknown"})") : it->second;
        });
    }
    // The checkers stop first: a pass still running would otherwise see the settings, the holds
    // and the fixture change beneath it.
    void TearDown() override {
        payments::StopCheckersForTests(testenv::TestLedger());
        // Puts back a minute per unit of period and 60 seconds between retries, since the start-up
        // tests shorten both and the next test must not inherit that.
        payments::SetCheckerUnitsForTests(std::chrono::minutes(1), std::chrono::seconds(60));
        for (const char* key : {"payment_orders_checker_delay", "payment_orders_checker_created_max"})
            testenv::UnsetSetting(key);
        // Reloads the holds so that those a test left behind do not reach the next one, where a
        // held order would be neither asked about nor credited.
        ledger::LoadOrderHolds(TestLedger(), "", nullptr);
        PaymentsPortal::TearDown();
        // The bank's handler reads this fixture's statuses: stop it (joining a reply
        // still under way) before they are destroyed.
        bank.reset();
    }

    // The reply stays in place until it is replaced, so every query for the order gets the same
    // answer, however many passes ask.
    void BankSays(const std::string& orderId, fakes::FakeServer::Reply reply) {
        std::lock_guard<std::mutex> lock(mu);
        statuses[orderId] = std::move(reply);
    }
    void BankSays(const std::string& orderId, const std::string& body) { BankSays(orderId, Answer(200, body)); }

    // The values go into the statement unescaped, so names and transaction ids must not contain
    // quotes.
    int64_t Insert(const NewOrder& o) {
        // Keeps a missing value and an empty one apart: no value gives NULL, an empty string gives
        // a pair of quotes.
        auto quote = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("NULL"); };
        tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
                 "personal_account_id, amount, iso_currency_code, state, deleted) VALUES (UNIX_TIMESTAMP() - " +
                 std::to_string(o.ageSeconds) + ", " + std::to_string(o.type) + ", '" + o.name + "', " +
                 quote(o.txid) + ", " + std::to_string(o.account) + ", " + std::to_string(o.amount) + ", 643, " +
                 (o.state ? std::to_string(*o.state) : "NULL") + ", " + std::to_string(o.deleted) + ")");
        // The highest id is the new row's only while ids grow and nothing else inserts in between,
        // so orders must be inserted from one thread.
        return std::stoll(tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"].value());
    }

    // Reads the row afresh on each call. A missing row throws from at(0), so the test fails there
    // instead of comparing empty fields.
    testenv::TestDatabase::Row Order(int64_t id) {
        return tdb.Query("SELECT * FROM payment_orders WHERE id = " + std::to_string(id)).at(0);
    }

    // The payments the core received, actual_date replaced by "T" once checked.
    std::vector<std::string> Credits() {
        std::vector<std::string> out;
        const int64_t now = sys::UnixSeconds();
        // The time of the credit is the one part of the body that differs between runs; replacing
        // it lets the rest be compared as exact text.
        std::regex date("\"actual_date\":(\\d+),");
        for (const auto& r : coreFake.Requests(kPayments)) {
            std::smatch m;
            std::string body = r.body;
            // A body without a date is returned as it came, and then fails the comparison with
            // Credit(), whose text contains the T.
            if (std::regex_search(body, m, date)) {
                int64_t t = std::stoll(m[1]);
                // The credit must carry the time it was sent, give or take a minute; the order's
                // creation time would not pass for an order hours old.
                EXPECT_LE(std::llabs(now - t), 60) << body;
                body = std::regex_replace(body, date, "\"actual_date\":T,");
            }
            out.push_back(body);
        }
        return out;
    }

    // Builds the expected body as text, so field order and number format are checked too. The
    // amount is a string for that reason: "195" would not match 195.0 or 195.00. The default
    // method 7 and switch 1 are what the unmodified Sberbank items lead to.
    static std::string Credit(int64_t account, const std::string& amount, int64_t method = 7, int64_t inet = 1) {
        return "{\"account_id\":" + std::to_string(account) + ",\"payment_incurrency\":" + amount +
               ",\"currency_id\":643,\"actual_date\":T,\"burn_time\":0,\"method\":" + std::to_string(method) +
               ",\"admin_comment\":\"\",\"comment\":\"\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
               "\"turn_on_inet\":" + std::to_string(inet) + "}";
    }

    // Guards statuses, which the test writes and the bank's handler reads.
    std::mutex mu;
    std::map<std::string, fakes::FakeServer::Reply> statuses;
};

// Follows one order through the whole immediate check: the status query, the credit, the written
// state and the redirect. The credited 195 is the order's own 200 less 2.5 percent; other tests
// get the same credit from replies that carry no Amount.
TEST_F(Settlement, ImmediateCheckCreditsAPaidOrderLessTheFeeAndRedirects) {
    int64_t id = Insert({.txid = "bank-1", .amount = 200});
    BankSays("bank-1", R"({"ErrorCode":"0","ErrorMessage":"Success","OrderStatus":2,"OrderNumber":"5","Amount":20000})");
    LogCapture log;
    auto res = Get("/customer_api/callbacks/checkpayment?orderId=bank-1");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, "");

    // Comparing the whole list also proves that just one credit was sent.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
    auto reqs = bank->Requests(kStatus);
    ASSERT_EQ(reqs.size(), 1u);
    // The query is compared whole to pin the escaping of the password: an unescaped ampersand in
    // it would end the parameter early and start another.
    EXPECT_EQ(reqs[0].query, "userName=merchant-api&password=p%40ss+word%26x&orderId=bank-1");
    auto o = Order(id);
    EXPECT_EQ(o["state"], "1");
    EXPECT_EQ(o["transaction_id"], "bank-1");
    // The column stays 0 until a state is written, so other tests use it to tell an untouched
    // order from one written with the same state.
    EXPECT_NE(o["modified"], "0");
    EXPECT_TRUE(log.Has(Level::Info, "Checking payment order: " + std::to_string(id))) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Payment order success: " + std::to_string(id))) << log.All();

    // Settled: the next return only logs and redirects.
    log.Clear();
    // The same return once more; the counts of one below show that a settled order reaches neither
    // the bank nor the core.
    res = Get("/customer_api/callbacks/checkpayment?orderId=bank-1");
    EXPECT_EQ(res.response.status, 303);
    EXPECT_TRUE(log.Has(Level::Info, "OrderId: bank-1, in Error or OK state, nothing to check.")) << log.All();
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
}

TEST_F(Settlement, ACoreThatRefusesLeavesTheOrderWaitingForALaterPassThatCreditsItOnce) {
    // The first POST is refused and the second accepted. A 500 counts as a plain refusal, so the
    // credit did not happen and sending it again is right.
    coreFake.ScriptSequence("POST", kPayments, {Answer(500, R"({"error":"busy"})"), Answer(200, "{}")});
    int64_t id = Insert({.txid = "bank-2", .amount = 200});
    BankSays("bank-2", R"({"ErrorCode":"0","OrderStatus":2})");
    LogCapture log;
    auto res = Get("/customer_api/callbacks/checkpayment?orderId=bank-2");
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(Order(id)["state"], "2");
    // Shows that waiting was not written over waiting: the row was left alone.
    EXPECT_EQ(Order(id)["modified"], "0");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order not credited by the core, left waiting: " + std::to_string(id)))
        << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Payment order wait: " + std::to_string(id))) << log.All();

    // The second argument is the window in hours: orders created longer ago are not looked at.
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));  // a settled order is no longer selected
    // Two bodies arrived, but the core refused the first, so the account was credited once. A
    // third would mean the last pass had picked up the settled order.
    EXPECT_EQ(Credits(), (std::vector<std::string>{Credit(101, "195"), Credit(101, "195")}));
    // One query from the immediate check and one from the first pass; the second pass had nothing
    // to ask about.
    EXPECT_EQ(bank->Requests(kStatus).size(), 2u);
}

TEST_F(Settlement, ACreditWithoutAReplyIsNeverSentAgain) {
    // The core takes the payment and the connection breaks before any reply:
    // credited or not, nobody knows, so no later pass may post it again.
    fakes::FakeServer::Reply broken;
    // The request is recorded by the fake before the connection is dropped, so it still counts
    // among the credits.
    broken.close_without_reply = true;
    // The second answer would accept a repeated credit, so a wrong retry would show both as a
    // second request and as state 1.
    coreFake.ScriptSequence("POST", kPayments, {broken, Answer(200, "{}")});
    int64_t id = Insert({.txid = "bank-9", .amount = 200});
    BankSays("bank-9", R"({"ErrorCode":"0","OrderStatus":2})");
    LogCapture log;
    auto res = Get("/customer_api/callbacks/checkpayment?orderId=bank-9");
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit sent without a reply from the core, outcome unknown; left "
                                      "waiting and not credited again: " + std::to_string(id)))
        << log.All();
    // Two passes and another return by the customer all meet the order while its row still says
    // waiting; only the hold keeps them from crediting it.
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    Get("/customer_api/callbacks/checkpayment?orderId=bank-9");
    EXPECT_EQ(Credits().size(), 1u);
    EXPECT_EQ(Order(id)["state"], "2");
}

// A gateway's 502 or 504 in place of the core's reply: the core may have
// applied the credit, so it is held like one without a reply and never sent
// again; any other status is the core's refusal, credited by a later pass.
TEST_F(Settlement, ACreditAnsweredByAGatewayFailureIsNeverSentAgain) {
    struct Case {
        int status;
        // True when the answer leaves the outcome open, so the order must be held; false when it
        // is a refusal that may be retried.
        bool held;
    };
    int n = 0;
    for (const Case c : {Case{502, true}, Case{504, true}, Case{400, false}}) {
        SCOPED_TRACE(c.status);
        // Starts the count again for each case. Orders held by earlier cases are still waiting and
        // are met by the passes below, so a repeated credit for one of them would upset this
        // case's count as well.
        coreFake.ClearRequests();
        coreFake.ScriptSequence("POST", kPayments,
                                {Answer(c.status, "<html>" + std::to_string(c.status) + "</html>"), Answer(200, "{}")});
        const std::string txid = "gateway-" + std::to_string(++n);
        int64_t id = Insert({.txid = txid, .amount = 200});
        BankSays(txid, R"({"ErrorCode":"0","OrderStatus":2})");
        LogCapture log;
        EXPECT_EQ(Get("/customer_api/callbacks/checkpayment?orderId=" + txid).response.status, 303);
        EXPECT_EQ(Order(id)["state"], "2");
        // Checked in both directions: the message must appear for 502 and 504 and must be absent
        // for 400, where nothing is held.
        EXPECT_EQ(log.Has(Level::Error, "Payment order credit sent without a reply from the core, outcome unknown; "
                                        "left waiting and not credited again: " + std::to_string(id)),
                  c.held)
            << log.All();
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        Get("/customer_api/callbacks/checkpayment?orderId=" + txid);
        // A held order has its one credit. The refused one has two requests, the one answered 400
        // and the one the first pass sent, which the core accepted.
        EXPECT_EQ(Credits().size(), c.held ? 1u : 2u);
        EXPECT_EQ(Order(id)["state"], c.held ? "2" : "1");
    }
}

TEST_F(Settlement, SberbankStatusTable) {
    // One bank reply and the state it must lead to; each row becomes its own order.
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    // A reply that cannot be decoded, or has no known final status, leaves the order waiting so a
    // later pass can ask again; failing it could lose a paid order. The type of ErrorCode counts
    // too: a numeric 0 makes the whole reply unusable even beside an OrderStatus of 2.
    std::vector<Case> cases{
        {R"({"ErrorCode":"0","OrderStatus":0})", "2"},
        {R"({"ErrorCode":"0","OrderStatus":1})", "2"},
        {R"({"ErrorCode":"0","OrderStatus":2})", "1"},
        {R"({"ErrorCode":"0","OrderStatus":3})", "0"},
        {R"({"ErrorCode":"0","OrderStatus":4})", "0"},
        {R"({"ErrorCode":"0","OrderStatus":5})", "2"},
        {R"({"ErrorCode":"0","OrderStatus":6})", "0"},
        {R"({"ErrorCode":"0","OrderStatus":7})", "0"},
        {R"({"ErrorCode":"0","OrderStatus":-1})", "2"},
        {R"({"ErrorCode":"2","ErrorMessage":"no such order"})", "2"},  // no OrderStatus
        {R"({"orderstatus":6})", "0"},                                 // names match without regard to case
        {R"({"ErrorCode":"0","OrderStatus":"2"})", "2"},               // another type: undecodable
        {R"({"ErrorCode":0,"OrderStatus":2})", "2"},
        {R"({"OrderStatus":2.5})", "2"},
        {"<html>maintenance</html>", "2"},
        {"", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string txid = "st-" + std::to_string(i);
        // The account number carries the row index, so the one expected credit, to account 1002,
        // can be traced to row 2, the paid order.
        ids.push_back(Insert({.txid = txid, .account = 1000 + static_cast<int64_t>(i)}));
        // Index 14 is the HTML page, sent with status 500 as a failing server would. The number is
        // tied to the row's position, so inserting a row above it means changing it here.
        BankSays(txid, Answer(i == 14 ? 500 : 200, cases[i].reply));
    }
    LogCapture log;
    // One pass takes all the orders, which also shows that an unusable reply for one does not keep
    // the others from being settled.
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        auto o = Order(ids[i]);
        EXPECT_EQ(o["state"], cases[i].state);
        // Only a changed state is written.
        EXPECT_EQ(o["modified"] == "0", cases[i].state == "2");
        const char* line = cases[i].state == "1" ? "Payment order success: "
                           : cases[i].state == "0" ? "Payment order error: "
                                                   : "Payment order wait: ";
        EXPECT_TRUE(log.Has(Level::Info, line + std::to_string(ids[i]))) << log.All();
    }
    // Just the paid row may produce a credit; the amount is the default 200 less its fee.
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(1002, "195")});
}

// Each row after the first departs from a selectable order in one respect, so a failure points at
// the condition that was lost. The first two rows enclose the 24-hour window from both sides.
TEST_F(Settlement, TheCheckerLooksOnlyAtOpenOrdersOfItsWindowWithAStatusCheck) {
    struct Case {
        std::string what;
        NewOrder order;
        // Whether the pass should ask the bank about the order and settle it.
        bool checked;
    };
    std::vector<Case> cases{
        {"23 hours old", {.txid = "w-1", .ageSeconds = 23 * 3600}, true},
        {"25 hours old", {.txid = "w-2", .ageSeconds = 25 * 3600}, false},
        {"robokassa", {.name = "robokassa", .txid = "w-3"}, false},
        {"ChronoPay", {.name = "ChronoPay", .txid = "w-4"}, false},
        {"agent order", {.name = "QIWI", .txid = "w-5"}, false},
        {"name in another case", {.name = "Sberbank", .txid = "w-6"}, false},
        {"transaction id 0", {.txid = "0"}, false},
        {"empty transaction id", {.txid = ""}, false},
        {"no transaction id", {.txid = std::nullopt}, false},
        {"deleted", {.txid = "w-7", .deleted = 1}, false},
        {"success", {.txid = "w-8", .state = 1}, false},
        {"error", {.txid = "w-9", .state = 0}, false},
        {"canceled", {.txid = "w-10", .state = 3}, false},
        {"no state", {.txid = "w-11", .state = std::nullopt}, false},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(Insert(c.order));
        // Every order with a transaction id would be reported as paid, so one selected by mistake
        // would be asked about, credited and changed rather than pass unnoticed.
        if (c.order.txid) BankSays(*c.order.txid, R"({"ErrorCode":"0","OrderStatus":2})");
    }
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    auto reqs = bank->Requests(kStatus);
    // The assertion stops the test here if nothing was asked, since the next line reads the first
    // request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(http::FirstValue(http::ParseQuery(reqs[0].query), "orderId"), "w-1");
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto o = Order(ids[i]);
        if (cases[i].checked) {
            EXPECT_EQ(o["state"], "1");
        } else {
            // An unselected order must not be written at all. This holds for the settled and NULL
            // states as well, where comparing the state alone would say little.
            EXPECT_EQ(o["modified"], "0");
        }
    }
    // The credits agree with the queries: one order asked about, one credited.
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
}

// Each case has a settings entry and an order of its own, so one pass covers them all. A fee that
// is no number is ignored and the full amount credited, while a fee that makes the amount negative
// or not finite blocks the credit: 150 percent of 100 would leave -50.
TEST_F(Settlement, CreditingTakesFeeMethodAndNetworkSwitchFromTheEntry) {
    struct Case {
        std::string what;
        paytest::Items items;
        double amount;
        std::optional<std::string> credit;  // the whole CorePayment, or none posted
        // A text ending in a space is an error line followed by the order id; any other is an info
        // line matched as it stands; an empty one means nothing is checked.
        std::string logged;
    };
    auto items = SberbankItems();
    // The expected credits hold account 0 as a placeholder, replaced in the loop below once the
    // row's account is known. An unreadable method and switch both become 0 without stopping the
    // credit: 100 less 2.5 percent gives 97.5.
    std::vector<Case> cases{
        {"fee 2.5 of 200", items, 200, Credit(0, "195"), ""},
        {"no fee item", Without(items, "Payment fees(Percent)"), 200, Credit(0, "200"), "Payment fee not setted"},
        {"fee not a number", With(items, "Payment fees(Percent)", "2,5"), 99.99, Credit(0, "99.99"),
         "Payment fee not setted"},
        {"method and switch not numbers",
         With(With(items, "Payment method ID", "cash"), "Turn on inet after payment(1,0)", "yes"), 100,
         Credit(0, "97.5", 0, 0), ""},
        {"fee NaN", With(items, "Payment fees(Percent)", "NaN"), 100, std::nullopt,
         "Payment order not credited, the amount to credit is not a number of 0 or more: "},
        {"fee Inf", With(items, "Payment fees(Percent)", "Inf"), 100, std::nullopt,
         "Payment order not credited, the amount to credit is not a number of 0 or more: "},
        {"fee above 100", With(items, "Payment fees(Percent)", "150"), 100, std::nullopt,
         "Payment order not credited, the amount to credit is not a number of 0 or more: "},
    };
    core::PaymentSystems list;
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Types from 20 up, one per case, tie each order to its own entry and stay clear of the
        // default type 11.
        int64_t type = 20 + static_cast<int64_t>(i);
        list.push_back(Entry(type, 0, "Sberbank", cases[i].items));
        std::string txid = "fee-" + std::to_string(i);
        ids.push_back(Insert({.txid = txid, .amount = cases[i].amount, .type = type,
                              .account = 2000 + static_cast<int64_t>(i)}));
        BankSays(txid, R"({"ErrorCode":"0","OrderStatus":2})");
    }
    // Replaces the whole list, so the default entry is gone for this test; every order inserted
    // above has its entry in the new one.
    core::SetPaymentSystemsForTests(list);
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    auto credits = Credits();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The closing comma is part of the search text, so that account 2000 would not also match
        // a longer number beginning with the same digits.
        const std::string account = "\"account_id\":" + std::to_string(2000 + i) + ",";
        std::optional<std::string> got;
        for (const auto& c : credits)
            if (c.find(account) != std::string::npos) got = c;
        if (cases[i].credit) {
            std::string want = *cases[i].credit;
            // 15 is the length of the placeholder text with its quotes, colon, zero and comma, so
            // exactly the account field is swapped.
            want.replace(want.find("\"account_id\":0,"), 15, account);
            EXPECT_EQ(got, want);
            EXPECT_EQ(Order(ids[i])["state"], "1");
        } else {
            EXPECT_EQ(got, std::nullopt);
            // An amount that cannot be credited does not fail the order: the bank has the money,
            // so it stays waiting.
            EXPECT_EQ(Order(ids[i])["state"], "2");
        }
        if (!cases[i].logged.empty()) {
            // The trailing space decides both the text and the level to look for.
            bool byId = cases[i].logged.back() == ' ';
            std::string line = byId ? cases[i].logged + std::to_string(ids[i]) : cases[i].logged;
            EXPECT_TRUE(log.Has(byId ? Level::Error : Level::Info, line)) << log.All();
        }
    }
}

// Other settings are loaded here, so a missing entry is a definite answer and the order fails. The
// next test covers an empty list, which says nothing about the order.
TEST_F(Settlement, AnOrderWhoseSettingsEntryIsGoneFails) {
    int64_t id = Insert({.txid = "gone-1", .type = 999});
    BankSays("gone-1", R"({"ErrorCode":"0","OrderStatus":2})");
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "0");
    EXPECT_TRUE(log.Has(Level::Error, "Payment system with id: 999 not found")) << log.All();
    // The entry is looked up before the bank is asked: the scripted reply says paid, yet no query
    // is sent.
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
}

TEST_F(Settlement, NoOrderFailsWhileNoSettingsAreLoaded) {
    int64_t id = Insert({.txid = "early-1"});
    BankSays("early-1", R"({"ErrorCode":"0","OrderStatus":2})");
    // An empty list counts as settings not loaded yet, not as every entry having been removed.
    core::SetPaymentSystemsForTests({});
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Get("/customer_api/callbacks/checkpayment?orderId=early-1").response.status, 303);
    EXPECT_EQ(Order(id)["state"], "2");
    // One line from the pass and one from the customer's return: both ways of settling make the
    // same check.
    EXPECT_EQ(log.Count(Level::Error, "Payment-system settings not loaded, payment order left waiting: " +
                                          std::to_string(id)),
              2u)
        << log.All();
    EXPECT_TRUE(bank->Requests().empty());

    // With the entry present the same order settles in the next pass, so waiting cost it nothing.
    core::SetPaymentSystemsForTests({Entry(11, 0, "Sberbank", SberbankItems())});
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
}

TEST_F(Settlement, ACreditedOrderWhoseStateCannotBeWrittenIsNeverCreditedAgain) {
    int64_t id = Insert({.txid = "lost-1"});
    const std::string sid = std::to_string(id);
    BankSays("lost-1", R"({"ErrorCode":"0","OrderStatus":2})");
    // From here on writes to the orders fail, while reads and the core still work: the credit goes
    // out but its result cannot be stored.
    FailOrderUpdates(true);
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    // The row still says waiting, so the next pass will select it again; only the hold remembers
    // that it was credited.
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credited, but its state not written; it is not credited again: " +
                                          sid))
        << log.All();

    // Neither the checker nor the immediate check asks the bank or credits it again.
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    auto res = Get("/customer_api/callbacks/checkpayment?orderId=lost-1");
    EXPECT_EQ(res.response.status, 303);
    // Still the one query of the first pass: a held order is stopped before the bank is asked, not
    // just before the credit.
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    // Written twice, once by the second pass and once by the customer's return.
    EXPECT_EQ(log.Count(Level::Error, "Payment order credited, its state still not written; not checked again: " + sid),
              2u)
        << log.All();

    // Once the database takes writes again, the state is written without a credit.
    FailOrderUpdates(false);
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_TRUE(log.Has(Level::Info, "Payment order state written after an earlier failure: " + sid)) << log.All();
    // The state came from the hold, with neither another question to the bank nor another credit.
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
}

TEST_F(Settlement, HeldOrdersStayHeldAcrossARestart) {
    // A credit without a reply and a credit whose state could not be written
    // are recorded in the hold file; a restart reads them back, so neither is
    // credited a second time.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("holds-" + std::to_string(::getpid()) + "-" + std::to_string(sys::UnixSeconds())))
                                 .string();
    std::filesystem::remove(path);
    // Opens the file anew on each call, so it sees the lines added since the last one.
    auto fileText = [&] {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    // The file does not exist yet; that loads as no holds and is not an error.
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    fakes::FakeServer::Reply broken;
    broken.close_without_reply = true;
    // Replies are used up in order: the first credit breaks off, the second is accepted, and the
    // third is there to accept a wrong repeat so that it would be noticed.
    coreFake.ScriptSequence("POST", kPayments, {broken, Answer(200, "{}"), Answer(200, "{}")});
    // This order comes first because it has to receive the broken reply; the expected file text
    // relies on the same order.
    int64_t unknown = Insert({.txid = "hold-1"});
    int64_t unwritten = Insert({.txid = "hold-2"});
    BankSays("hold-1", R"({"ErrorCode":"0","OrderStatus":2})");
    BankSays("hold-2", R"({"ErrorCode":"0","OrderStatus":2})");
    // Turns the second, accepted credit into one whose state cannot be written. The first order is
    // held for its missing reply whatever the database does.
    FailOrderUpdates(true);
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Credits().size(), 2u);
    // Each credit was written ahead; its hold closes its intent.
    const std::string u = std::to_string(unknown), w = std::to_string(unwritten);
    // The intent is on file before the credit leaves, so a process that ends in between still
    // finds the order named there. The line after it says what became of the credit.
    EXPECT_EQ(fileText(), "credit-intent " + u + "\nunknown " + u + "\ncredit-intent " + w + "\ncredited " + w + "\n");

    // The restart.
    FailOrderUpdates(false);
    std::string error;
    // Loading the same path again stands for the restart: what is held now comes from the file.
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, &error)) << error;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Credits().size(), 2u);
    // The database works again, yet this order stays waiting, because nothing has shown whether
    // its credit was applied.
    EXPECT_EQ(Order(unknown)["state"], "2");
    // This credit was accepted for certain, so its state can be written now, without another
    // credit.
    EXPECT_EQ(Order(unwritten)["state"], "1");
    // Both queries belong to the first pass; after the restart neither order is asked about.
    EXPECT_EQ(bank->Requests(kStatus).size(), 2u);
    // Lines are added, never rewritten: the closing line follows the old ones and ends the hold
    // when the file is next read.
    EXPECT_EQ(fileText(), "credit-intent " + u + "\nunknown " + u + "\ncredit-intent " + w + "\ncredited " + w +
                              "\nwritten " + w + "\n");

    // A file that cannot be read settles nothing: any order might be held.
    int64_t other = Insert({.txid = "hold-3"});
    BankSays("hold-3", R"({"ErrorCode":"0","OrderStatus":2})");
    // A field too many, an id that is no number and an unknown word: one bad line is enough to
    // reject the file.
    for (const std::string& bad : {std::string("unknown 1 2\n"), std::string("unknown x\n"), std::string("paid 5\n")}) {
        SCOPED_TRACE(bad);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the load reads it.
        std::ofstream(path, std::ios::trunc) << bad;
        EXPECT_FALSE(ledger::LoadOrderHolds(TestLedger(), path, &error));
        LogCapture log;
        // The pass itself still succeeds; it leaves each order waiting. This one is not held, but
        // with the file unreadable that cannot be known.
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(other)["state"], "2");
        EXPECT_TRUE(log.Has(Level::Error, "Payment order left waiting, the payment hold file could not be read: " +
                                              std::to_string(other)))
            << log.All();
    }
    EXPECT_EQ(Credits().size(), 2u);
    std::filesystem::remove(path);
}

// None of these returns may reach the bank or the core. A missing order id is answered with 200
// and no redirect, while every return that names one is redirected, whatever is found.
TEST_F(Settlement, ImmediateCheckThatFindsNothingToSettle) {
    Insert({.name = "alfabank", .txid = "alfa-1"});
    Insert({.txid = "done-1", .state = 1});
    // A NULL state is treated like a finished one: just the waiting state is open to a check.
    Insert({.txid = "failed-1", .state = std::nullopt});
    // The lookup finds this order despite its capital letter, but the check after it compares the
    // name exactly and turns it away. The alfabank order above is not found by the lookup at all.
    Insert({.name = "Sberbank", .txid = "upper-1"});
    struct Case {
        std::string query;
        int status;
        Level level;
        std::string logged;
    };
    // The parameter name is matched with its case, so OrderId counts as missing although that
    // order exists.
    std::vector<Case> cases{
        {"", 200, Level::Error, "callbacks/checkpayment : Url Param 'orderId' is missing"},
        {"?orderId=", 200, Level::Error, "callbacks/checkpayment : Url Param 'orderId' is missing"},
        {"?OrderId=done-1", 200, Level::Error, "callbacks/checkpayment : Url Param 'orderId' is missing"},
        {"?orderId=nobody", 303, Level::Info, "sql: no rows in result set"},
        {"?orderId=alfa-1", 303, Level::Info, "sql: no rows in result set"},
        {"?orderId=done-1", 303, Level::Info, "OrderId: done-1, in Error or OK state, nothing to check."},
        {"?orderId=failed-1", 303, Level::Info, "OrderId: failed-1, in Error or OK state, nothing to check."},
        {"?orderId=upper-1", 303, Level::Info, "OrderId: upper-1, not an order of sberbank, nothing to check."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        auto res = Get("/customer_api/callbacks/checkpayment" + c.query);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status);
        EXPECT_EQ(res.response.body, "");
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        // Without a redirect there must be no Location header; the comparison is with an empty
        // value.
        EXPECT_EQ(res.response.headers.Get("Location"), c.status == 303 ? "https://portal.example/" : "");
        EXPECT_TRUE(log.Has(c.level, c.logged)) << log.All();
    }
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
    // Covers every order and case at once: nothing was written anywhere.
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE modified <> 0")[0]["n"], "0");

    // The address is read when the request is handled, so a changed setting applies at once, and
    // its path is kept as given.
    testenv::SetSetting("web_customer_portal_url", "https://portal.example/cabinet");
    EXPECT_EQ(Get("/customer_api/callbacks/checkpayment?orderId=x").response.headers.Get("Location"),
              "https://portal.example/cabinet");
}

TEST_F(Settlement, TwoReturnsForOneOrderAreSettledOneAfterTheOther) {
    int64_t id = Insert({.txid = "twice-1"});
    // The delay keeps the first check busy long enough for the second request to arrive while the
    // order is still waiting in the database.
    BankSays("twice-1", Answer(200, R"({"ErrorCode":"0","OrderStatus":2})", 300ms));
    LogCapture log;
    std::vector<std::thread> clients;
    std::atomic<int> redirects{0};
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&] {
            if (Get("/customer_api/callbacks/checkpayment?orderId=twice-1").response.status == 303) ++redirects;
        });
    // Both clients must be done before the counts are read, and a thread still joinable when
    // destroyed would end the process.
    for (auto& t : clients) t.join();
    EXPECT_EQ(redirects.load(), 2);
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    // The second return waited for the first and then found the order settled. Had it relied on a
    // state read before the wait, there would be two queries and two credits.
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    EXPECT_TRUE(log.Has(Level::Info, "OrderId: twice-1, in Error or OK state, nothing to check.")) << log.All();
}

TEST_F(Settlement, ABankThatDoesNotAnswerLeavesTheOrderWaitingAndFreesTheLock) {
    // One second, well below the bank's four, so the request ends by the timeout and not by the
    // reply.
    testenv::SetSetting("payment_providers_timeout", "1");
    int64_t id = Insert({.txid = "slow-1"});
    BankSays("slow-1", Answer(200, R"({"ErrorCode":"0","OrderStatus":2})", 4s));
    LogCapture log;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    // Under three seconds shows that the pass gave up at its timeout; waiting for the paid reply
    // would have taken at least four.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Sberbank request failed")) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Payment order wait: " + std::to_string(id))) << log.All();
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
    // The order's lock is free again.
    payments::OrderLock lock(testenv::TestLedger(), id, std::try_to_lock);
    // Trying without blocking makes a lock left behind fail the test here instead of hanging it.
    EXPECT_TRUE(lock.OwnsLock());
}

TEST_F(Settlement, InitStartsTheCheckersOnlyForAWholeNumberAboveZero) {
    int64_t id = Insert({.txid = "init-1"});
    // Status 5 leaves the order waiting, so each pass selects it again and can be counted by its
    // query.
    BankSays("init-1", R"({"ErrorCode":"0","OrderStatus":5})");
    // The window is valid, so that the delay alone decides whether a checker starts.
    testenv::SetSetting("payment_orders_checker_created_max", "24");
    struct Case {
        // A null pointer stands for a setting that is not there, which is reported like an empty
        // text.
        const char* delay;
        Level level;
        std::string logged;
    };
    std::vector<Case> cases{
        {"0", Level::Debug, "Payment orders checker turned off"},
        {"abc", Level::Error, "Error in init payments module: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {nullptr, Level::Error, "Error in init payments module: strconv.ParseInt: parsing \"\": invalid syntax"},
        {"-5", Level::Error, "Error in init payments module: strconv.ParseInt: parsing \"-5\": negative checker delay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay ? c.delay : "unset");
        if (c.delay) {
            testenv::SetSetting("payment_orders_checker_delay", c.delay);
        } else {
            testenv::UnsetSetting("payment_orders_checker_delay");
        }
        LogCapture log;
        payments::Init(testenv::TestLedger());
        EXPECT_TRUE(log.Has(c.level, c.logged)) << log.All();
        EXPECT_FALSE(log.Has(Level::Debug, "Payment orders checker started"));
    }
    // A checker makes its first pass at once, so a short wait is enough to show that none of the
    // four calls started one.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(bank->Requests().empty());

    // A period of one (shortened) minute: a pass at once and then one per period.
    payments::SetCheckerUnitsForTests(150ms, 150ms);
    // One unit of the shortened period, so a pass every 150 ms.
    testenv::SetSetting("payment_orders_checker_delay", "1");
    LogCapture log;
    payments::Init(testenv::TestLedger());
    EXPECT_TRUE(log.Has(Level::Debug, "Payment orders checker started"));
    // Three queries mean the pass at the start and two more, due after about 150 and 300 ms; five
    // seconds leave room for a slow machine.
    EXPECT_TRUE(bank->WaitForRequests(3, 5s));
    payments::StopCheckersForTests(testenv::TestLedger());
    EXPECT_EQ(Order(id)["state"], "2");
    // At least three, because further passes may have run before the checker was stopped.
    EXPECT_GE(log.Count(Level::Info, "Payment order wait: " + std::to_string(id)), 3u);
}

TEST_F(Settlement, TheOrderCheckerRetriesAFailedSelectionAndStopsOnABadWindow) {
    Insert({.txid = "sel-1"});
    BankSays("sel-1", R"({"ErrorCode":"0","OrderStatus":0})");
    // The period keeps its real minute and just the pause before a retry is shortened, so the two
    // can be told apart by time.
    payments::SetCheckerUnitsForTests(std::chrono::minutes(1), 150ms);
    testenv::SetSetting("payment_orders_checker_delay", "10");
    testenv::SetSetting("payment_orders_checker_created_max", "24");
    // With the table out of the way the selection fails, as it would during a database fault.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    LogCapture log;
    payments::Init(testenv::TestLedger());
    // Long enough for the failing first pass and a retry or two at 150 ms each.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(log.HasPrefix(Level::Debug, "Nothing to check or error: ")) << log.All();
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    EXPECT_TRUE(bank->WaitForRequests(1, 5s));  // the retry, not the 10-minute period
    payments::StopCheckersForTests(testenv::TestLedger());

    // Drops the query of the first half, so the empty list checked at the end speaks for the
    // second start alone.
    bank->ClearRequests();
    // A window that is no number cannot mend itself by waiting, so the checker ends with an error
    // where a failed selection is tried again.
    testenv::SetSetting("payment_orders_checker_created_max", "x");
    log.Clear();
    payments::Init(testenv::TestLedger());
    std::this_thread::sleep_for(300ms);
    payments::StopCheckersForTests(testenv::TestLedger());
    EXPECT_TRUE(log.Has(Level::Error, "Error in checker payments module: strconv.ParseInt: parsing \"x\": invalid syntax"))
        << log.All();
    EXPECT_TRUE(bank->Requests().empty());
}

TEST_F(Settlement, TheRecurrentCheckerPassesOverRowsWithoutAChargeFunction) {
    tdb.Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, "
             "charge_min_balance, payment_system_type, payment_system_name) VALUES (1, 101, 500, 2, 10, 11, 'Robokassa')");
    LogCapture log;
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    // The prefix would be logged for a row taken up for charging; without it the row was passed
    // over.
    EXPECT_FALSE(log.HasPrefix(Level::Info, "Processing recurrent payment")) << log.All();
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
    // The pass leaves the account's lock free.
    payments::AccountChargeLock lock(testenv::TestLedger(), 101, std::try_to_lock);
    // A lock kept by the pass would block later charges of this account.
    EXPECT_TRUE(lock.OwnsLock());
}

// A hold file of the test's own, read as a start-up reads it.
class SettlementWithHoldFile : public Settlement {
protected:
    void SetUp() override {
        Settlement::SetUp();
        // The process id and the test's name keep runs side by side, and tests within one run,
        // from sharing a file.
        path = (std::filesystem::temp_directory_path() /
                ("settle-holds-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
    }
    // The base tear-down comes first: it stops the checkers and takes the ledger off this file,
    // which could otherwise be written to again after its removal.
    void TearDown() override {
        Settlement::TearDown();
        std::filesystem::remove(path);
    }
    // Replaces the file and loads it, as a start would. A failed assertion returns from this
    // helper only, so the calling test continues.
    void Holds(const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
        std::string error;
        ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, &error)) << error;
    }
    std::string FileText() {
        // Lines may still be queued in the ledger; they are written out first, or the text read
        // could lack the latest ones.
        ledger::WriteQueued(TestLedger());
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Gives the order as it is at this moment. Later changes to the row do not reach the copy,
    // which is how the tests act out a change made by hand during a settlement.
    db::PaymentOrder Read(int64_t id) {
        db::PaymentOrder order;
        std::string error;
        EXPECT_TRUE(db::SelectPaymentOrder(std::to_string(id), order, &error)) << error;
        return order;
    }
    std::string path;
};

// An unknown hold ends once the operator has settled its order by hand: the
// checker's pass sees it and writes the closing line. An order that still
// waits stays held, never asked about or credited.
TEST_F(SettlementWithHoldFile, AnUnknownHoldEndsOnceItsOrderIsSettledByHand) {
    // Already in state 1 when the hold is read, as if the operator had settled it; the other order
    // still waits.
    const int64_t settled = Insert({.txid = "byhand-1", .state = 1});
    const int64_t waiting = Insert({.txid = "byhand-2"});
    BankSays("byhand-2", R"({"ErrorCode":"0","OrderStatus":2})");
    Holds("unknown " + std::to_string(settled) + "\nunknown " + std::to_string(waiting) + "\n");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    // The pass ends the hold by looking at the order's state alone; neither the bank nor the core
    // is involved.
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, settled));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, waiting));
    EXPECT_NE(FileText().find("credit-closed " + std::to_string(settled) + "\n"), std::string::npos) << FileText();
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
    // A restart reads the hold ended.
    Holds(FileText());
    // The old unknown line is still in the file; the credit-closed line after it is what ends the
    // hold on reading.
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, settled));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, waiting));
}

// The state of an order held credited is written only from the state it was
// read in: one set by hand meanwhile is left as it is (the hold ends, nothing
// is sent); one still as read is written.
TEST_F(SettlementWithHoldFile, AHeldCreditedStateIsWrittenOnlyFromTheStateItWasReadIn) {
    const int64_t byHand = Insert({.txid = "held-1"});
    const int64_t asRead = Insert({.txid = "held-2"});
    Holds("credited " + std::to_string(byHand) + "\ncredited " + std::to_string(asRead) + "\n");
    // Read before the update, so the settlement below works from state 2 while the row already
    // says 0.
    const db::PaymentOrder read = Read(byHand);
    tdb.Exec("UPDATE payment_orders SET state = 0 WHERE id = " + std::to_string(byHand));
    LogCapture log;
    // The result is still 2, the state that was read: a settlement that writes nothing reports the
    // order as waiting, not the 0 found in the row.
    EXPECT_EQ(payments::SettleOrder(testenv::TestLedger(), read, paymentsystems::SberbankCheckPay), 2);
    EXPECT_EQ(Order(byHand)["state"], "0");
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, byHand));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order state 0 found where 2 was read and 1 was still to be written, left "
                                      "as it is: " + std::to_string(byHand)))
        << log.All();

    // Read afresh and unchanged since, so the write from 2 to 1 goes through and the hold ends.
    EXPECT_EQ(payments::SettleOrder(testenv::TestLedger(), Read(asRead), paymentsystems::SberbankCheckPay), 1);
    EXPECT_EQ(Order(asRead)["state"], "1");
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, asRead));
    // The holds already say that both credits were made, so there is nothing to ask the bank and
    // nothing to send.
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_TRUE(coreFake.Requests(kPayments).empty());
}

// One transfer sends the credit and records what became of it: a check that
// throws once the core took its credit records no outcome. The order waits,
// its credit's intent stays open and holds it: it is never credited again
// (the next settlement, the next pass), and it is resolved by its state as
// an intent of an earlier run is.
TEST_F(SettlementWithHoldFile, ACheckThatThrowsAfterTheCoreTookTheCreditRecordsNoOutcome) {
    const int64_t id = Insert({.txid = "throws-1"});
    BankSays("throws-1", R"({"ErrorCode":"0","OrderStatus":2})");
    Holds("");
    // Runs the real check first, so the core has taken the credit by the time the exception
    // leaves.
    const payments::CheckFunc throwing = [](db::PaymentOrder order, ledger::Transfer& credit) -> db::OrderState {
        paymentsystems::SberbankCheckPay(order, credit);
        throw std::runtime_error("after the credit");
    };
    // The exception reaches the caller; the settlement does not turn it into a state.
    EXPECT_THROW(payments::SettleOrder(testenv::TestLedger(), Read(id), throwing), std::runtime_error);
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    EXPECT_EQ(Order(id)["state"], "2");
    // Only the line written before sending is there. With no closing line after it, the intent
    // keeps the order held.
    EXPECT_EQ(FileText(), "credit-intent " + std::to_string(id) + "\n");

    LogCapture log;
    // The real check is passed this time but is not reached, since the open intent stops the
    // settlement first; the single bank query below confirms it.
    EXPECT_EQ(payments::SettleOrder(testenv::TestLedger(), Read(id), paymentsystems::SberbankCheckPay), 2);
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
    // The intent left open is now held as a credit of unknown outcome, so it ends the same way, by
    // its order being settled by hand.
    EXPECT_TRUE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit sent to core before a restart without a recorded outcome; "
                                      "held and not credited again: " + std::to_string(id)))
        << log.All();
    EXPECT_EQ(Order(id)["state"], "2");
}

// The genuine settlement beside it: one transfer sends and records.
TEST_F(SettlementWithHoldFile, OneTransferSendsTheCreditAndRecordsItsState) {
    const int64_t id = Insert({.txid = "one-1"});
    BankSays("one-1", R"({"ErrorCode":"0","OrderStatus":2})");
    Holds("");
    EXPECT_EQ(payments::SettleOrder(testenv::TestLedger(), Read(id), paymentsystems::SberbankCheckPay), 1);
    EXPECT_EQ(coreFake.Requests(kPayments).size(), 1u);
    EXPECT_EQ(Order(id)["state"], "1");
    // The intent goes in before the credit and is closed once the state is written, leaving
    // nothing for a later start to resolve.
    EXPECT_EQ(FileText(), "credit-intent " + std::to_string(id) + "\ncredit-closed " + std::to_string(id) + "\n");
    // Asks the ledger itself, besides the file: no stage of the credit is left open for this
    // order.
    EXPECT_EQ(ledger::StageOf(TestLedger(), ledger::Move::Credit, id), ledger::Stage::None);
}

}  // namespace

// A settled order's state is written only from `wait`, the state it was read
// in: one set by hand while the provider was asked stays as it is, credited
// or not, and the credit that left is recorded, not held.
TEST_F(SettlementWithHoldFile, ASettledStateIsWrittenOnlyFromTheStateItWasReadIn) {
    struct Case {
        const char* what;
        const char* reply;
        // The state the operator sets while the bank is asked; a null pointer means nobody
        // interferes.
        const char* byHand;
        // Credits this case adds. The order cancelled by hand still has one, since the bank
        // reported it paid.
        size_t credits;
        int64_t written;  // the state the settlement would have written
    };
    const Case cases[] = {
        {"paid, cancelled by hand meanwhile", R"({"ErrorCode":"0","OrderStatus":2})", "3", 1, 1},
        {"failed, marked paid by hand meanwhile", R"({"ErrorCode":"0","OrderStatus":6})", "1", 0, 0},
        {"paid, as read", R"({"ErrorCode":"0","OrderStatus":2})", nullptr, 1, 1},
    };
    Holds("");
    // A running total, because the core's recorded requests are not cleared between cases.
    size_t credits = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop variable refers into the array, so the subtraction gives the row index and each
        // case its own transaction id.
        const std::string txid = std::string("by-hand-") + std::to_string(&c - cases);
        const int64_t id = Insert({.txid = txid});
        BankSays(txid, c.reply);
        // What an operator does while the bank is asked (a check is a plain function).
        static std::function<void(int64_t)> byHand;
        // Assigned anew for each case because it refers to the loop's current row; it must not be
        // called after that iteration.
        byHand = [&](int64_t order) {
            if (c.byHand)
                tdb.Exec(std::string("UPDATE payment_orders SET state = ") + c.byHand + " WHERE id = " +
                         std::to_string(order));
        };
        const payments::CheckFunc meanwhile = [](db::PaymentOrder order, ledger::Transfer& credit) {
            // The row changes after the settlement has read the order and before its state is
            // written, the moment the guarded write is there for.
            byHand(order.ID);
            return paymentsystems::SberbankCheckPay(order, credit);
        };
        LogCapture log;
        payments::SettleOrder(testenv::TestLedger(), Read(id), meanwhile);
        credits += c.credits;
        EXPECT_EQ(coreFake.Requests(kPayments).size(), credits);
        // In the cancelled case the credit was accepted and its state not written, yet no hold
        // stays: the operator's state is final, so there is nothing to write later.
        EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, id));
        EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));
        if (c.byHand) {
            EXPECT_EQ(Order(id)["state"], c.byHand);
            EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order state ") + c.byHand +
                                                  " found where 2 was read and " + std::to_string(c.written) +
                                                  " was still to be written, left as it is: " + std::to_string(id)))
                << log.All();
        } else {
            // The control case: with nobody interfering, the same path writes the state as usual.
            EXPECT_EQ(Order(id)["state"], std::to_string(c.written));
        }
    }
    // Every credit's intent is closed: nothing is left for a start to resolve.
    ASSERT_TRUE(ledger::Known(TestLedger()));
    // Checked once after the loop, so it covers all the cases, including the one whose credit left
    // while its state was changed by hand.
    EXPECT_FALSE(ledger::HeldOrdersLeft(TestLedger()));
}
