// RFI acquiring: the link request of the create step, the return endpoint
// that brings RFI's transaction id to the order, and the status check.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "payments/paymentsystems/rfi.hpp"
#include "payments_support.hpp"

namespace {

using testenv::TestLedger;

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

constexpr const char* kLink = "/alba/build_link/input_short/";
constexpr const char* kDetails = "/alba/details";
constexpr const char* kReturn = "/customer_api/callbacks/rfi";

paytest::Items RFIItems() {
    return {
        {"Enabled", "yes"},
        {"Key", "link-key"},
        {"Api-Key", "api-secret"},
        {"Internal currency ID", "643"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// The fake partner interface answers a details request by the tid it names
// (BankSays); a tid it was not told about gets "canceled".
class RFI : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("rfi_api_url", bank->BaseUrl());
        testenv::UnsetSetting("rfi_link_email");
        core::SetPaymentSystemsForTests({Entry(41, 0, "RFI", RFIItems())});
        bank->SetHandler([this](const fakes::FakeServer::Recorded& rec) {
            if (rec.path == kLink) return Answer(200, R"({"status":"ok","url":"https://rfi.example/pay/9"})");
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(http::ParseQuery(rec.query), "tid"));
            return it == statuses.end() ? Answer(200, R"({"transaction_status":"canceled"})") : it->second;
        });
    }

    void TearDown() override {
        testenv::UnsetSetting("rfi_api_url");
        testenv::UnsetSetting("rfi_link_email");
        AlfabankPortal::TearDown();
    }

    http::ClientResult PayRFI(const std::string& amount = "100") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"RFI"})");
    }

    int64_t InsertRFI(std::optional<std::string> txid, int64_t type = 41, int64_t account = 101) {
        return Insert({.name = "RFI", .txid = std::move(txid), .amount = 200, .type = type, .account = account});
    }

    http::ClientResult Return(const std::string& query, const std::string& method = "POST") {
        http::ClientRequest req;
        req.method = method;
        req.url = base + kReturn + query;
        return http::Do(req);
    }
};

TEST_F(RFI, CreateAsksForALinkAndWritesTheOrderWithoutTransactionID) {
    LogCapture log;
    auto res = PayRFI("100");
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    const std::string id = orders[0]["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body,
              R"({"amount":100,"orderId":")" + id + R"(","formUrl":"https://rfi.example/pay/9","formData":""})" "\n");
    EXPECT_EQ(orders[0]["payment_system_type"], "41");
    EXPECT_EQ(orders[0]["payment_system_name"], "RFI");
    EXPECT_EQ(orders[0]["amount"], "100");
    EXPECT_EQ(orders[0]["state"], "2");
    EXPECT_EQ(orders[0]["transaction_id"], std::nullopt);

    auto reqs = bank->Requests(kLink);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].query, "name=test&cost=100.00&key=link-key&email=payments@example.com&order_id=" + id);
    EXPECT_TRUE(log.Has(Level::Info, "Making RFI request: " + bank->BaseUrl() + kLink)) << log.All();
    EXPECT_EQ(log.All().find("link-key"), std::string::npos) << log.All();

    // A configured address for the link; two decimals of any amount.
    testenv::SetSetting("rfi_link_email", "billing@isp.example");
    bank->ClearRequests();
    PayRFI("12.5");
    EXPECT_EQ(http::FirstValue(http::ParseQuery(bank->Requests(kLink).at(0).query), "email"), "billing@isp.example");
    EXPECT_EQ(http::FirstValue(http::ParseQuery(bank->Requests(kLink).at(0).query), "cost"), "12.50");

    // Not yet returned: the checker passes over it.
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_TRUE(bank->Requests(kDetails).empty());
}

TEST_F(RFI, FailedCreates) {
    const std::string failed = "{\"error\":\"Payment failed\"}\n";
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string reply;  // of the link request
        std::string logged;  // an Error line; "" when it is the decoder's own
        size_t orders;
    };
    std::vector<Case> cases{
        {"address not set", [] { testenv::UnsetSetting("rfi_api_url"); }, "", "Config param 'rfi_api_url' is not assigned", 0},
        {"unreachable", [&] { testenv::SetSetting("rfi_api_url", closed); }, "", "RFI request failed", 1},
        {"not JSON", [] {}, "<html/>", "", 1},
        {"status OK", [] {}, R"({"status":"OK","url":"https://rfi.example/x"})", "RFI request failed", 1},
        {"status error", [] {}, R"({"status":"error"})", "RFI request failed", 1},
        {"status of another type", [] {}, R"({"status":1})", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("rfi_api_url", bank->BaseUrl());
        c.arrange();
        bank->Script("GET", kLink, Answer(200, c.reply));
        LogCapture log;
        auto res = PayRFI();
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 400);
        EXPECT_EQ(res.response.body, failed);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        } else {
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
        }
        ASSERT_EQ(Orders().size(), c.orders);
        for (auto& o : Orders()) EXPECT_EQ(o["transaction_id"], std::nullopt);
    }

    // A body that is not a payment request: 400 and no order.
    tdb.Exec("DELETE FROM payment_orders");
    http::Request req;
    http::Response resp;
    paymentsystems::RFI(testenv::TestLedger(), req, resp, "amount=1");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, failed);
    EXPECT_TRUE(Orders().empty());
}

TEST_F(RFI, TheReturnStoresTheTidAndSettles) {
    struct Case {
        std::string status;  // transaction_status, in details that name the order
        std::optional<std::string> tid;  // stored afterwards
        std::string state;
        size_t credits;
    };
    std::vector<Case> cases{
        {"success", "T0", "1", 1}, {"open", "T1", "2", 0}, {"payed", "T2", "2", 0}, {"canceled", "T3", "0", 0},
        // A status RFI does not report (or none: a tid it does not know)
        // proves nothing: nothing is stored and the order waits.
        {"Success", std::nullopt, "2", 0}, {"", std::nullopt, "2", 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.status);
        const int64_t id = InsertRFI(std::nullopt);
        const std::string tid = "T" + std::to_string(i);
        BankSays(tid, R"({"transaction_status":")" + c.status + R"(","order_id":)" + std::to_string(id) + "}");
        coreFake.ClearRequests();
        auto res = Return("?order_id=" + std::to_string(id) + "&tid=" + tid);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
        auto o = Order(id);
        EXPECT_EQ(o["transaction_id"], c.tid);
        EXPECT_EQ(o["state"], c.state);
        EXPECT_EQ(Credits().size(), c.credits);
    }
    EXPECT_EQ(bank->Requests(kDetails).at(0).query, "api_key=api-secret&tid=T0");
}

TEST_F(RFI, ReturnsThatSettleNothing) {
    const int64_t waiting = InsertRFI(std::nullopt);
    const int64_t paidElsewhere = InsertRFI("PAID-1");
    tdb.Exec("UPDATE payment_orders SET state = 1 WHERE id = " + std::to_string(paidElsewhere));
    const int64_t withTid = InsertRFI("OWN-1");
    const int64_t alfa = Insert({.txid = std::nullopt});
    BankSays("PAID-1", R"({"transaction_status":"success"})");
    BankSays("OWN-1", R"({"transaction_status":"open"})");
    BankSays("NEW-1", R"({"transaction_status":"success"})");
    const std::string w = std::to_string(waiting);
    struct Case {
        std::string what;
        std::string query;
        std::string method;
        std::string logged;  // an Error line (prefix)
        int64_t id;          // order that must stay as it was
    };
    std::vector<Case> cases{
        {"no order_id", "?tid=NEW-1", "POST", "Url Param 'order_id' is missing", waiting},
        {"no tid", "?order_id=" + w, "POST", "Url Param 'tid' is missing", waiting},
        {"empty tid", "?order_id=" + w + "&tid=", "POST", "Url Param 'tid' is missing", waiting},
        {"tid with query bytes", "?order_id=" + w + "&tid=x%26api_key%3Dy", "POST",
         "Url Param 'tid' is not a transaction id", waiting},
        {"tid of another order", "?order_id=" + w + "&tid=PAID-1", "POST",
         "RFI transaction \"PAID-1\" already belongs to payment order " + std::to_string(paidElsewhere), waiting},
        {"replacing a stored tid", "?order_id=" + std::to_string(withTid) + "&tid=NEW-1", "POST",
         "RFI payment order " + std::to_string(withTid) + " already has another transaction id", withTid},
        {"order of another provider", "?order_id=" + std::to_string(alfa) + "&tid=NEW-1", "POST",
         "Payment order " + std::to_string(alfa) + " is not an order of RFI", alfa},
        {"order id not a number", "?order_id=abc&tid=NEW-1", "POST", "Url Param 'order_id' is not an order id",
         waiting},
        {"no such order", "?order_id=999999&tid=NEW-1", "POST", "sql: no rows in result set", waiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = Order(c.id);
        LogCapture log;
        auto res = Return(c.query, c.method);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
        EXPECT_EQ(Order(c.id), before);
    }
    // Only the tid that would replace a stored one was asked about (and its
    // details, naming no order, did not confirm the order).
    auto asked = bank->Requests(kDetails);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query, "api_key=api-secret&tid=NEW-1");
    EXPECT_TRUE(Credits().empty());

    // The customer's own repeated return with the tid already stored settles.
    BankSays("OWN-1", R"({"transaction_status":"success"})");
    EXPECT_EQ(Return("?order_id=" + std::to_string(withTid) + "&tid=OWN-1").response.status, 303);
    EXPECT_EQ(Order(withTid)["state"], "1");
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
}

// Details of tid as RFI gives them: the status and the order they name.
std::string Details(const std::string& status, int64_t order) {
    return R"({"transaction_status":")" + status + R"(","order_id":)" + std::to_string(order) + "}";
}

TEST_F(RFI, AForgedReturnNeitherPinsNorBlocksTheGenuineOne) {
    const int64_t paid = Insert({.name = "RFI", .txid = std::nullopt, .amount = 1, .type = 41});
    const int64_t other = Insert({.name = "RFI", .txid = std::nullopt, .amount = 1000, .type = 41});
    BankSays("TA1", Details("success", paid));
    const auto otherBefore = Order(other);

    LogCapture log;
    EXPECT_EQ(Return("?order_id=" + std::to_string(other) + "&tid=TA1").response.status, 303);
    EXPECT_TRUE(log.Has(Level::Error, "RFI transaction \"TA1\" not stored on payment order " + std::to_string(other) +
                                          ": its details do not name this order"))
        << log.All();
    EXPECT_EQ(Order(other), otherBefore);
    EXPECT_TRUE(Credits().empty());

    // The genuine return credits its own order once, whatever comes after.
    EXPECT_EQ(Return("?order_id=" + std::to_string(paid) + "&tid=TA1").response.status, 303);
    EXPECT_EQ(Order(paid)["state"], "1");
    EXPECT_EQ(Order(paid)["transaction_id"], "TA1");
    for (int64_t id : {paid, other}) Return("?order_id=" + std::to_string(id) + "&tid=TA1");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "0.975")});
    EXPECT_EQ(Order(other), otherBefore);
}

TEST_F(RFI, ReturnsThatProveNothingLeaveTheOrderAsItWas) {
    const int64_t id = InsertRFI(std::nullopt);
    const std::string notStored = "RFI transaction \"X\" not stored on payment order " + std::to_string(id) + ": ";
    struct Case {
        std::string what;
        std::string details;  // RFI's reply for the tid X
        std::string why;
    };
    const std::vector<Case> cases{
        {"another order", Details("success", id + 1), "its details do not name this order"},
        {"another order as text", R"({"transaction_status":"success","order_id":"x"})",
         "its details do not name this order"},
        {"no order named", R"({"transaction_status":"success"})", "its details do not name this order"},
        {"a tid RFI does not know", Details("", id), "its details carry no known status (\"\")"},
        {"a status RFI does not report", Details("Success", id), "its details carry no known status (\"Success\")"},
        {"unreadable details", "<html>busy</html>", "its details could not be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BankSays("X", c.details);
        const auto before = Order(id);
        LogCapture log;
        EXPECT_EQ(Return("?order_id=" + std::to_string(id) + "&tid=X").response.status, 303);
        EXPECT_TRUE(log.Has(Level::Error, notStored + c.why)) << log.All();
        EXPECT_EQ(Order(id), before);
    }
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));  // nothing stored: nothing to check
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(Credits().empty());

    // None of them stands in the way of the genuine return.
    BankSays("REAL", Details("success", id));
    Return("?order_id=" + std::to_string(id) + "&tid=REAL");
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
}

TEST_F(RFI, AConfirmedTidReplacesAStrayOneButNeverAPaidOne) {
    // A stray return of an abandoned transaction of the order, then the paid one.
    const int64_t id = InsertRFI(std::nullopt);
    BankSays("STRAY", Details("open", id));
    BankSays("REAL", Details("success", id));
    Return("?order_id=" + std::to_string(id) + "&tid=STRAY");
    EXPECT_EQ(Order(id)["transaction_id"], "STRAY");
    EXPECT_EQ(Order(id)["state"], "2");
    LogCapture log;
    Return("?order_id=" + std::to_string(id) + "&tid=REAL");
    EXPECT_TRUE(log.Has(Level::Warn, "RFI payment order " + std::to_string(id) +
                                         ": transaction id \"STRAY\" replaced by \"REAL\""))
        << log.All();
    EXPECT_EQ(Order(id)["transaction_id"], "REAL");
    EXPECT_EQ(Order(id)["state"], "1");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});

    // A paid transaction whose credit the core refused stays the order's.
    tdb.Exec("DELETE FROM payment_orders");
    const int64_t held = InsertRFI("PAID-2");
    BankSays("PAID-2", Details("success", held));
    BankSays("OPEN-2", Details("open", held));
    coreFake.Script("POST", kPayments, Answer(500, "{}"));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(held)["state"], "2");
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    coreFake.ClearRequests();
    Return("?order_id=" + std::to_string(held) + "&tid=OPEN-2");
    EXPECT_EQ(Order(held)["transaction_id"], "PAID-2");
    EXPECT_EQ(Order(held)["state"], "1");
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(101, "195")});
}

TEST_F(RFI, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    std::vector<Case> cases{
        {R"({"transaction_status":"success"})", "1"},
        {R"({"transaction_status":"open"})", "2"},
        {R"({"transaction_status":"payed"})", "2"},
        {R"({"transaction_status":"Success"})", "0"},
        {R"({"transaction_status":"canceled"})", "0"},
        {R"({})", "0"},
        {R"({"transaction_status":1})", "2"},  // another type: undecodable
        {"<html>down</html>", "2"},
        // A transaction of another order is neither credited nor failed here.
        {R"({"transaction_status":"success","order_id":"1"})", "2"},
        {R"({"transaction_status":"success","order_id":1})", "2"},
    };
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cases.size(); ++i) {
        ids.push_back(InsertRFI("TX" + std::to_string(i), 41, 1000 + static_cast<int64_t>(i)));
        BankSays("TX" + std::to_string(i), cases[i].reply);
    }
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(1000, "195")});

    // The reply naming the order's own id is credited.
    const int64_t own = InsertRFI("TX-OWN", 41, 2000);
    BankSays("TX-OWN", R"({"transaction_status":"success","order_id":")" + std::to_string(own) + "\"}");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(own)["state"], "1");
}

TEST_F(RFI, StatusCheckFailures) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t type;
        std::string state;
        std::string logged;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    std::vector<Case> cases{
        {"no settings entry", [] {}, 999, "0", "Payment system with id: 999 not found"},
        {"unreachable", [&] { testenv::SetSetting("rfi_api_url", closed); }, 41, "2", "RFI request failed"},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 41, "2",
         "Payment order not credited by the core, left waiting: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("rfi_api_url", bank->BaseUrl());
        c.arrange();
        const int64_t id = InsertRFI("TXF", c.type);
        BankSays("TXF", R"({"transaction_status":"success"})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
        EXPECT_EQ(log.All().find("api-secret"), std::string::npos);
    }
}

// Returns that meet a database failure, with a hold file of their own.
class RFIKept : public RFI {
protected:
    void SetUp() override {
        testenv::NewLedger({.write = testenv::HoldFileWrite});  // a hold file whose writes a test can fail
        RFI::SetUp();
        holds = testenv::ScratchDir(std::string("rfi_kept_") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "holds";
        std::string error;
        ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), holds, &error)) << error;
    }

    void TearDown() override {
        testenv::FailHoldFileWrites(false);
        RFI::TearDown();
        std::filesystem::remove_all(std::filesystem::path(holds).parent_path());
    }

    // What a start-up does with the hold file before the database is open: it
    // is read, and rewritten with only what is still open.
    void Restart() {
        std::string error;
        ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), holds, &error)) << error;
        ASSERT_TRUE(ledger::Rewrite(TestLedger(), &error)) << error;
    }

    bool Kept(int64_t id, const std::string& tid) {
        for (const auto& kept : ledger::ListKept(TestLedger()))
            if (kept.orderID == id && kept.transactionID == tid) return true;
        return false;
    }

    std::string holds;
};

// The return is the only moment an RFI order learns its tid: one that meets a
// table renamed away or a database that does not answer is kept in the hold
// file (an Error line names the order and the tid), outlives a restart, is
// stored on the order once the database answers, and the checker's pass then
// credits the order once.
TEST_F(RFIKept, AReturnThatMeetsADatabaseFailureKeepsItsTidUntilTheOrderTakesIt) {
    testenv::DatabaseOutage outage(tdb, 2s);
    struct Case {
        std::string what;
        std::function<void()> fail, mend;
        std::string failure;  // in the Error line of the failed read
        bool restart;         // between the failure and the database's return
    };
    const auto rename = [this] { tdb.Exec("RENAME TABLE payment_orders TO away"); };
    const auto back = [this] { tdb.Exec("RENAME TABLE away TO payment_orders"); };
    const std::vector<Case> cases{
        {"payment_orders renamed away", rename, back, "payment_orders' doesn't exist", false},
        {"payment_orders renamed away, then a restart", rename, back, "payment_orders' doesn't exist", true},
        {"no answer", [&] { outage.Stall(); }, [&] { outage.Resume(); }, "", false},
        {"no answer, then a restart", [&] { outage.Stall(); }, [&] { outage.Resume(); }, "", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const int64_t id = InsertRFI(std::nullopt, 41, 500 + static_cast<int64_t>(i));
        const std::string tid = "K" + std::to_string(i);
        const std::string named = "RFI transaction \"" + tid + "\" of payment order " + std::to_string(id);
        BankSays(tid, Details("success", id));
        coreFake.ClearRequests();

        LogCapture log;
        c.fail();
        auto res = Return("?order_id=" + std::to_string(id) + "&tid=" + tid);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
        EXPECT_TRUE(log.HasLike(Level::Error, "Payment order " + std::to_string(id) + " could not be read: ",
                                c.failure))
            << log.All();
        EXPECT_TRUE(log.Has(Level::Error, named + " not stored now; kept in the payment hold file and stored on the "
                                                  "order once it can be"))
            << log.All();
        const std::string line = "transaction-kept " + std::to_string(id) + " " + tid + "\n";
        EXPECT_NE(testenv::ReadFile(holds).find(line), std::string::npos);
        EXPECT_TRUE(Credits().empty());
        if (c.restart) {
            Restart();
            EXPECT_EQ(testenv::ReadFile(holds), line);  // rewritten with what is open
        }
        // The database still fails: the pass settles nothing and the tid stays kept.
        EXPECT_FALSE(ledger::SettleHeldOrders(TestLedger()));
        ASSERT_TRUE(Kept(id, tid));
        c.mend();
        if (c.restart) ledger::Resolve(TestLedger());

        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        auto o = Order(id);
        EXPECT_EQ(o["transaction_id"], tid);
        EXPECT_EQ(o["state"], "1");
        EXPECT_FALSE(Kept(id, tid));
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Credits(), std::vector<std::string>{Credit(500 + static_cast<int64_t>(i), "195")});
        // Closed on disk too: a later start keeps nothing of it.
        Restart();
        EXPECT_FALSE(Kept(id, tid));
    }
}


// A tid that can be neither stored nor kept is named with its order in an
// Error line; the customer is still sent on, and nothing is kept.
TEST_F(RFIKept, ATidThatCannotBeKeptEitherIsNamedInAnError) {
    const int64_t id = InsertRFI(std::nullopt);
    BankSays("LOST", Details("success", id));
    testenv::FailHoldFileWrites(true);
    tdb.Exec("RENAME TABLE payment_orders TO away");
    LogCapture log;
    auto res = Return("?order_id=" + std::to_string(id) + "&tid=LOST");
    tdb.Exec("RENAME TABLE away TO payment_orders");
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 303);
    EXPECT_TRUE(log.HasPrefix(Level::Error, "RFI transaction \"LOST\" of payment order " + std::to_string(id) +
                                                " neither stored nor kept (the payment hold file " + holds + ": "))
        << log.All();
    EXPECT_TRUE(ledger::ListKept(TestLedger()).empty());
    EXPECT_EQ(Order(id)["transaction_id"], std::nullopt);
}

// A kept tid is stored only as its return would have stored it: confirmed by
// RFI's details, never one another order carries; while RFI cannot be asked
// it stays kept.
TEST_F(RFIKept, AKeptTidIsStoredOnlyAsTheReturnWouldHaveStoredIt) {
    const int64_t paid = InsertRFI(std::nullopt, 41, 601);
    const int64_t forged = InsertRFI(std::nullopt, 41, 602);
    const int64_t taken = InsertRFI(std::nullopt, 41, 603);
    const int64_t elsewhere = Insert({.name = "RFI", .txid = "OWNER-TX", .state = 1, .type = 41, .account = 604});
    // RFI could not be asked at the return itself: kept as well.
    BankSays("P1", Answer(503, "<html>busy</html>"));
    LogCapture log;
    Return("?order_id=" + std::to_string(paid) + "&tid=P1");
    EXPECT_TRUE(log.Has(Level::Error, "RFI transaction \"P1\" of payment order " + std::to_string(paid) +
                                          " not stored now; kept in the payment hold file and stored on the order "
                                          "once it can be"))
        << log.All();
    tdb.Exec("RENAME TABLE payment_orders TO away");
    Return("?order_id=" + std::to_string(forged) + "&tid=F1");
    Return("?order_id=" + std::to_string(taken) + "&tid=OWNER-TX");
    tdb.Exec("RENAME TABLE away TO payment_orders");
    ASSERT_EQ(ledger::ListKept(TestLedger()).size(), 3u);

    // RFI still cannot be asked: everything stays kept, nothing is stored.
    BankSays("F1", Answer(503, "<html>busy</html>"));
    EXPECT_FALSE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_EQ(ledger::ListKept(TestLedger()).size(), 2u);  // OWNER-TX: another order's, dropped
    EXPECT_TRUE(log.Has(Level::Error, "RFI transaction \"OWNER-TX\" kept for payment order " +
                                          std::to_string(taken) + " dropped, not stored on the order"))
        << log.All();

    // RFI answers: its own confirmed tid is stored and settled, a forged one dropped.
    BankSays("P1", Details("success", paid));
    BankSays("F1", Details("success", paid));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_TRUE(ledger::ListKept(TestLedger()).empty());
    EXPECT_EQ(Order(paid)["transaction_id"], "P1");
    EXPECT_EQ(Order(paid)["state"], "1");
    for (int64_t id : {forged, taken}) {
        EXPECT_EQ(Order(id)["transaction_id"], std::nullopt);
        EXPECT_EQ(Order(id)["state"], "2");
    }
    EXPECT_EQ(Order(elsewhere)["transaction_id"], "OWNER-TX");
    EXPECT_EQ(Credits(), std::vector<std::string>{Credit(601, "195")});
}

}  // namespace

namespace {

// What is kept is bounded: a few tids per order and a total. A return beyond
// either is named in an Error line as neither stored nor kept; a tid kept
// already, and a tid of another order, are kept as ever.
TEST_F(RFIKept, WhatIsKeptIsBoundedPerOrderAndInAll) {
    const int64_t full = InsertRFI(std::nullopt, 41, 701);
    const int64_t other = InsertRFI(std::nullopt, 41, 702);
    const std::string ofFull = "transaction-kept " + std::to_string(full);
    std::string fourOfFull, allFull;
    for (int k = 0; k < 4; ++k) fourOfFull += ofFull + " F" + std::to_string(k) + "\n";
    for (int k = 0; k < 10000; ++k) allFull += "transaction-kept " + std::to_string(9000000 + k) + " X\n";
    struct Case {
        std::string what;
        std::string file;  // what the hold file keeps before the return
        int64_t order;
        std::string tid;
        std::string reason;  // of the Error line; empty: kept
    };
    const std::vector<Case> cases{
        {"a fifth tid of one order", fourOfFull, full, "F4", "4 transaction ids are kept for the order already"},
        {"a tid of that order kept already", fourOfFull, full, "F2", ""},
        {"a tid of another order", fourOfFull, other, "O1", ""},
        {"a tid beyond the total", allFull, other, "O1", "10000 transaction ids are kept already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(holds, std::ios::trunc) << c.file;
        }
        Restart();
        LogCapture log;
        tdb.Exec("RENAME TABLE payment_orders TO away");
        auto res = Return("?order_id=" + std::to_string(c.order) + "&tid=" + c.tid);
        tdb.Exec("RENAME TABLE away TO payment_orders");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        const std::string named = "RFI transaction \"" + c.tid + "\" of payment order " + std::to_string(c.order);
        if (c.reason.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, named + " not stored now; kept in the payment hold file and stored on "
                                                      "the order once it can be"))
                << log.All();
            EXPECT_TRUE(Kept(c.order, c.tid));
        } else {
            EXPECT_TRUE(log.Has(Level::Error, named + " neither stored nor kept (" + c.reason +
                                                      "); only another return can bring it"))
                << log.All();
            EXPECT_FALSE(Kept(c.order, c.tid));
            EXPECT_EQ(testenv::ReadFile(holds).find(" " + c.tid + "\n"), std::string::npos);
        }
    }
}

}  // namespace
