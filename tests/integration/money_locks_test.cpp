// Money under stuck peers and restarts, in process: every credit and reversal
// is written ahead in the hold file before it leaves; a core that does not
// answer one credit holds up only that transaction, a bank that does not
// answer holds up only its order; the checkers wait for the first settings
// load.

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "fakes/busy_workers.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "json/json.hpp"
#include "payments/checker.hpp"
#include "payments/payments.hpp"
#include "payments_support.hpp"

namespace {

using testenv::TestLedger;

using namespace std::chrono_literals;
using fakes::FakeServer;
using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kSberStatus = "/payment/rest/getOrderStatus.do";

// A door that handlers of the fakes wait at until the test opens it. Shared
// with the handlers, so it outlives them however the test ends.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return open; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

class Money : public paytest::AlfabankPortal {
protected:
    void SetUp() override {
        // A short pause of the held-orders writer, for the tests that start
        // it; a hold file whose writes a test can fail.
        testenv::NewLedger({.heldRetryPause = std::chrono::milliseconds(50), .write = testenv::HoldFileWrite});
        AlfabankPortal::SetUp();
        core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
        core::SetPaymentSystemsForTests(Entries());
        // Sberbank's status by its orderId, Alfabank's by the order number.
        bank->SetHandler([this, gate = gate](const FakeServer::Recorded& rec) {
            const auto query = http::ParseQuery(rec.query);
            if (rec.path == kSberStatus) {
                if (http::FirstValue(query, "orderId") == "stuck-s") gate->Wait();
                return Answer(200, R"({"ErrorCode":"0","OrderStatus":2})");
            }
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(query, "orderNumber"));
            return it == statuses.end() ? Answer(200, R"({"errorCode":"6"})") : it->second;
        });
        path = (std::filesystem::temp_directory_path() /
                ("money-holds-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
        ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    }

    void TearDown() override {
        gate->Open();
        ledger::StopMoves(TestLedger(), "");
        testenv::FailHoldFileWrites(false);
        payments::StopCheckersForTests(testenv::TestLedger());
        payments::SetCheckerUnitsForTests(std::chrono::minutes(1), std::chrono::seconds(60));
        for (const char* key : {"core_request_timeout", "payment_orders_checker_delay",
                                "payment_orders_checker_created_max", "settings_reload_delay"})
            testenv::UnsetSetting(key);
        AlfabankPortal::TearDown();
        std::filesystem::remove(path);
    }

    static std::vector<core::PaymentSystem> Entries() {
        return {Entry(21, 0, "Alfabank", paytest::AlfabankItems()),
                Entry(11, 0, "Sberbank", paytest::SberbankItems()),
                osmptest::QiwiEntry(),
                osmptest::AgentEntry("FSG", {{"Login", "fsg"}, {"Password", "pa55"}}),
                osmptest::Entry(32, "Cyberplat",
                                {{"Enabled", "yes"},
                                 {"Internal currency ID", "810"},
                                 {"Payment method ID", "4"},
                                 {"Turn on inet after payment(1,0)", "1"}}),
                osmptest::Entry(33, "RNCB",
                                {{"Enabled", "yes"},
                                 {"Internal currency ID", "810"},
                                 {"Payment method ID", "4"},
                                 {"Turn on inet after payment(1,0)", "1"}})};
    }

    std::string HoldText() {
        ledger::WriteQueued(TestLedger());  // what the loops left to a worker
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string Agent(const std::string& pathAndQuery,
                      std::optional<std::pair<std::string, std::string>> basic = std::nullopt) {
        http::ClientRequest req;
        req.url = base + pathAndQuery;
        req.basic_auth = std::move(basic);
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response.body;
    }

    // The credits (and reversals) the core got of an amount, as written in its body.
    size_t CoreGot(const std::string& amount) {
        size_t n = 0;
        for (const auto& r : core.Requests(kPayments))
            n += r.body.find("\"payment_incurrency\":" + amount + ",") != std::string::npos;
        return n;
    }

    int64_t OrderOf(const std::string& transactionID) {
        return std::stoll(tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = '" + transactionID + "'")
                              .at(0)["id"]
                              .value());
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    FakeServer core;  // this suite's core: its handler sees each request as it arrives
    std::string path;
};

TEST_F(Money, EveryCreditAndReversalIsWrittenAheadOfItsRequest) {
    // What the hold file said at the moment each payment reached the core.
    std::mutex seenMu;
    std::vector<std::string> seen;
    core.SetHandler([&](const FakeServer::Recorded& rec) {
        if (rec.path == kPayments) {
            std::lock_guard<std::mutex> lock(seenMu);
            seen.push_back(HoldText());
        }
        return Answer(200, "{}");
    });

    // An agent's credit.
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=wal-1&sum=100.5")
                  .find("<result>0</result>"),
              std::string::npos);
    const std::string q = std::to_string(OrderOf("wal-1"));
    // An online settlement's credit.
    const int64_t online = Insert({.txid = "alfa-wal"});
    BankSays(online, R"({"errorCode":"0","orderStatus":2})");
    ASSERT_TRUE(Get("/customer_api/callbacks/alfabank?OrderId=" + std::to_string(online)).ok);
    EXPECT_EQ(Order(online)["state"], "1");
    const std::string a = std::to_string(online);
    // An agent's credit, then its reversal.
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=payment&number=101&amount=30&receipt=wal-2")
                  .find("<code>0</code>"),
              std::string::npos);
    const std::string c = std::to_string(OrderOf("Cyberplat:wal-2"));
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=wal-2").find("<code>0</code>"),
              std::string::npos);

    // An agent's order is named by its key before it is stored (the order
    // intent), and that intent is closed after its credit's.
    const std::vector<std::string> lines = {
        "order-intent qiwi_push/wal-1", "credit-intent " + q,   "credit-closed " + q,
        "order-closed qiwi_push/wal-1", "credit-intent " + a,   "credit-closed " + a,
        "order-intent Cyberplat/Cyberplat:wal-2", "credit-intent " + c, "credit-closed " + c,
        "order-closed Cyberplat/Cyberplat:wal-2", "reversal-intent " + c, "reversal-closed " + c,
    };
    auto upTo = [&](size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += lines[i] + "\n";
        return text;
    };
    // Each request found its own intent on disk, as the last line.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], upTo(2));
    EXPECT_EQ(seen[1], upTo(5));
    EXPECT_EQ(seen[2], upTo(8));
    EXPECT_EQ(seen[3], upTo(11));
    // And each was closed once its order's state was written.
    EXPECT_EQ(HoldText(), upTo(12));
    EXPECT_EQ(Order(std::stoll(c))["state"], "3");
}

TEST_F(Money, ACreditThatCannotBeWrittenAheadIsNeverSent) {
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path + "-missing-dir/holds", nullptr));
    LogCapture log;
    // The agent's payment is refused before its order is written (our own
    // refusal: the internal error, which the agent repeats).
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=nowal-1&sum=40")
                  .find("<result>2</result>"),
              std::string::npos);
    EXPECT_TRUE(tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = 'nowal-1'").empty());
    const int64_t online = Insert({.txid = "alfa-nowal"});
    BankSays(online, R"({"errorCode":"0","orderStatus":2})");
    ASSERT_TRUE(Get("/customer_api/callbacks/alfabank?OrderId=" + std::to_string(online)).ok);
    // Nothing reached the core; the online order waits with an Error line naming it.
    EXPECT_TRUE(core.Requests(kPayments).empty());
    EXPECT_EQ(Order(online)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment not created, its intent not saved: transaction_id: nowal-1, payment "
                                      "system: qiwi_push"))
        << log.All();
    EXPECT_TRUE(log.Has(Level::Error, "Payment order not credited, no credit may be sent now (its intent could not be "
                                      "saved), left waiting: " + std::to_string(online)))
        << log.All();
}

TEST_F(Money, ACoreThatNeverAnswersOneCreditHoldsUpOnlyThatTransaction) {
    testenv::SetSetting("core_request_timeout", "5");
    LogCapture log;
    core.SetHandler([gate = gate](const FakeServer::Recorded& rec) {
        if (rec.body.find("\"payment_incurrency\":777,") != std::string::npos) gate->Wait();
        return Answer(200, "{}");
    });
    const std::string stuckPay = "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=stuck&sum=777";
    auto stuck = std::async(std::launch::async, [&] { return Agent(stuckPay); });
    ASSERT_TRUE(core.WaitForRequests(1, 10s));
    // The same transaction again waits for the first (one credit per key).
    auto repeat = std::async(std::launch::async, [&] { return Agent(stuckPay); });

    // Payments of other transactions, through four protocols, are answered meanwhile.
    const std::vector<std::pair<std::string, std::string>> others = {
        {Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=free-1&sum=10"), "<result>0</result>"},
        {Agent("/customer_api/callbacks/osmp/fsg?command=pay&account=101&txn_id=free-2&sum=11",
               std::make_pair(std::string("fsg"), std::string("pa55"))),
         "<result>0</result>"},
        {Agent("/customer_api/callbacks/osmp/cyberplat?action=payment&number=101&amount=12&receipt=free-3"),
         "<code>0</code>"},
        {Agent("/customer_api/callbacks/osmp/rncb?QueryType=pay&Account=101&Payment_id=free-4&Summa=13&Exec_date=1000"),
         "<ERROR>0</ERROR>"},
    };
    for (const auto& [reply, want] : others) EXPECT_NE(reply.find(want), std::string::npos) << reply;
    for (const char* amount : {"10", "11", "12", "13"}) EXPECT_EQ(CoreGot(amount), 1u) << amount;
    EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(repeat.wait_for(0s), std::future_status::timeout);

    // The stuck one is ended by core_request_timeout: held, never sent again.
    ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready);
    const int64_t id = OrderOf("stuck");
    EXPECT_NE(stuck.get().find("<prv_txn>" + std::to_string(id) + "</prv_txn>"), std::string::npos);
    ASSERT_EQ(repeat.wait_for(60s), std::future_status::ready);
    EXPECT_NE(repeat.get().find("<result>0</result>"), std::string::npos);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditUnknown, id));
    EXPECT_TRUE(log.Has(Level::Error, "Payment sent to core without a reply, its outcome is unknown, order id: " +
                                          std::to_string(id)))
        << log.All();
    EXPECT_NE(HoldText().find("unknown " + std::to_string(id) + "\n"), std::string::npos);
    gate->Open();
    EXPECT_EQ(CoreGot("777"), 1u);
}

TEST_F(Money, ABankThatNeverAnswersHoldsUpOnlyItsOrder) {
    testenv::SetSetting("payment_providers_timeout", "30");
    core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
    Insert({.name = "sberbank", .txid = "stuck-s", .amount = 300, .type = 11});
    const int64_t s = OrderOf("stuck-s");
    const int64_t other = Insert({.txid = "alfa-free", .amount = 400});
    BankSays(other, R"({"errorCode":"0","orderStatus":2})");

    // A checker pass reaches the Sberbank order first and waits on its bank.
    auto pass = std::async(std::launch::async, [] { return payments::CheckerPass(testenv::TestLedger(), 24); });
    ASSERT_TRUE(bank->WaitForRequests(1, 10s));
    // Meanwhile the customer of the other order comes back from the other
    // provider's page: the order is settled and the customer sent on.
    auto res = Get("/customer_api/callbacks/alfabank?OrderId=" + std::to_string(other));
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(Order(other)["state"], "1");
    // The stuck order's own immediate check waits for the pass.
    auto same = std::async(std::launch::async, [&] { return Get("/customer_api/callbacks/checkpayment?orderId=stuck-s"); });
    EXPECT_EQ(same.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);

    LogCapture log;
    gate->Open();
    ASSERT_EQ(pass.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pass.get());
    ASSERT_EQ(same.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(same.get().response.status, 303);
    EXPECT_EQ(Order(s)["state"], "1");
    // The pass came to the other order after it was settled: not asked about
    // or credited again.
    EXPECT_TRUE(log.Has(Level::Info, "Payment order no longer waiting, nothing to check: " + std::to_string(other)))
        << log.All();
    EXPECT_EQ(core.Requests(kPayments).size(), 2u);
    EXPECT_EQ(bank->Requests(kStatus).size(), 1u);
}

// A kill between an agent's order insert and its credit leaves the order
// named by its key: the start-up holds it (Error line) when it still waits,
// and closes the key of one that moved on or was never stored. An insert
// that failed leaves its key to be looked for again in the run.
TEST_F(Money, AgentOrdersLeftWithoutARecordAreNamedByTheirKeys) {
    core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES "
             "(UNIX_TIMESTAMP(), 0, 'qiwi_push', 'cut-1', 101, 71, 810, 2), "
             "(UNIX_TIMESTAMP(), 0, 'qiwi_push', 'cut-2', 101, 72, 810, 1)");
    const int64_t waiting = OrderOf("cut-1");
    std::ofstream(path, std::ios::trunc)
        << "order-intent qiwi_push/cut-1\norder-intent qiwi_push/cut-2\norder-intent qiwi_push/cut-3\n";
    std::string error;
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, &error)) << error;
    LogCapture log;
    ledger::Resolve(TestLedger());
    EXPECT_EQ(HoldText(), "unknown " + std::to_string(waiting) + "\n");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored before a restart without a recorded credit outcome; held "
                                      "and not credited again: " + std::to_string(waiting) +
                                          ", transaction_id: cut-1, payment system: qiwi_push"))
        << log.All();
    // The agent's repeat of the held one credits nothing; the one never
    // stored is made and credited once.
    Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=cut-1&sum=71");
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=cut-3&sum=73")
                  .find("<result>0</result>"),
              std::string::npos);
    EXPECT_EQ(CoreGot("71"), 0u);
    EXPECT_EQ(CoreGot("73"), 1u);

    // An insert the database refuses: nothing sent; the key stays open until
    // it is looked for again, and is closed when no order carries it.
    tdb.Exec("CREATE TRIGGER payment_orders_refuse BEFORE INSERT ON payment_orders FOR EACH ROW "
             "BEGIN IF NEW.transaction_id = 'ins-1' THEN "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'inserts switched off'; END IF; END");
    EXPECT_EQ(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=ins-1&sum=74")
                  .find("<result>0</result>"),
              std::string::npos);
    EXPECT_EQ(CoreGot("74"), 0u);
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    ledger::SettleHeldOrders(TestLedger());
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    const std::string text = HoldText();
    EXPECT_EQ(text.substr(text.size() - std::string("order-closed qiwi_push/ins-1\n").size()),
              "order-closed qiwi_push/ins-1\n");
}

// The core took a credit or a reversal of an agent's order whose state the
// database would not write then: the state is written once it takes writes
// again, at a restart, a checker pass or by the held-orders writer, and the
// hold closed; nothing is sent to the core again.
TEST_F(Money, CreditedAndReversedStatesAreWrittenOnceTheDatabaseTakesThemAgain) {
    core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
    payments::SetStateWriteRetryPauseForTests(10ms);
    auto pay = [&](const std::string& txn, const std::string& sum) {
        EXPECT_NE(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=" + txn + "&sum=" + sum)
                      .find("<result>0</result>"),
                  std::string::npos);
        return OrderOf(txn);
    };
    auto heldText = [](const char* word, int64_t id) { return std::string(word) + " " + std::to_string(id) + "\n"; };

    // A restart while the database still refuses, then one after it is back.
    FailOrderUpdates(true);
    const int64_t atRestart = pay("late-1", "61");
    EXPECT_EQ(Order(atRestart)["state"], "2");
    EXPECT_NE(HoldText().find(heldText("credited", atRestart)), std::string::npos) << HoldText();
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    ledger::Resolve(TestLedger());
    EXPECT_EQ(Order(atRestart)["state"], "2");
    FailOrderUpdates(false);
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    ledger::Resolve(TestLedger());
    EXPECT_EQ(Order(atRestart)["state"], "1");
    EXPECT_EQ(HoldText(), heldText("credited", atRestart) + heldText("written", atRestart));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), ledger::HoldKind::CreditedUnwritten, atRestart));

    // A checker pass writes it, though no status check would look at it.
    FailOrderUpdates(true);
    const int64_t atPass = pay("late-2", "62");
    FailOrderUpdates(false);
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(atPass)["state"], "1");
    EXPECT_NE(HoldText().find(heldText("written", atPass)), std::string::npos) << HoldText();

    // The writer, without a checker: a credit and a reversal.
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=payment&number=101&amount=63&receipt=late-3")
                  .find("<code>0</code>"),
              std::string::npos);
    const int64_t reversed = OrderOf("Cyberplat:late-3");
    FailOrderUpdates(true);
    const int64_t credited = pay("late-4", "64");
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=late-3").find("<code>0</code>"),
              std::string::npos);
    EXPECT_EQ(Order(reversed)["state"], "1");
    EXPECT_NE(HoldText().find(heldText("reversed", reversed)), std::string::npos) << HoldText();
    payments::StartHeldOrdersWriter(testenv::TestLedger());   // its pause 50 ms (the fixture's ledger)
    std::this_thread::sleep_for(300ms);  // tries while the database still refuses
    EXPECT_EQ(Order(credited)["state"], "2");
    FailOrderUpdates(false);
    for (int i = 0; i < 200 && (Order(credited)["state"] != "1" || Order(reversed)["state"] != "3"); ++i)
        std::this_thread::sleep_for(25ms);
    EXPECT_EQ(Order(credited)["state"], "1");
    EXPECT_EQ(Order(reversed)["state"], "3");
    for (int i = 0; i < 200 && ledger::HeldOrdersLeft(TestLedger()); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(ledger::HeldOrdersLeft(TestLedger()));
    EXPECT_NE(HoldText().find(heldText("written", credited)), std::string::npos) << HoldText();
    EXPECT_NE(HoldText().find(heldText("reversal-written", reversed)), std::string::npos) << HoldText();

    // One credit each, one reversal.
    for (const char* amount : {"61", "62", "63", "64", "-63"}) EXPECT_EQ(CoreGot(amount), 1u) << amount;
    EXPECT_EQ(core.Requests(kPayments).size(), 5u);
}

TEST_F(Money, TheCheckersWaitForTheFirstSettingsLoad) {
    core::SetPaymentSystemsForTests({});
    std::string list;
    ASSERT_TRUE(json::Marshal(Entries(), list));
    core.SetHandler([gate = gate, list](const FakeServer::Recorded& rec) {
        if (rec.path == "/api/settings/payment_systems") {
            gate->Wait();
            return Answer(200, list);
        }
        return Answer(200, "{}");
    });
    const int64_t id = Insert({.txid = "alfa-first"});
    BankSays(id, R"({"errorCode":"0","orderStatus":2})");
    testenv::SetSetting("settings_reload_delay", "0");
    testenv::SetSetting("payment_orders_checker_delay", "10");  // one pass in this test's time
    testenv::SetSetting("payment_orders_checker_created_max", "24");
    core::StartSettingsReloader();
    LogCapture log;
    payments::Init(testenv::TestLedger());
    std::this_thread::sleep_for(400ms);
    // No pass yet: it would have found no settings and left the order.
    EXPECT_TRUE(bank->Requests().empty());
    EXPECT_EQ(log.CountPrefix("Payment-system settings not loaded"), 0u) << log.All();

    gate->Open();
    ASSERT_TRUE(bank->WaitForRequests(1, 10s));
    for (int i = 0; i < 100 && Order(id)["state"] != "1"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// ---- Our own refusals: never answered as a payment made ----

// A line of the hold file that fails, as a full disk fails it.

constexpr const char* kLockLost = "Instance lock of database billing is lost";

// Before an agent's order is written the server knows it cannot credit:
// credits stopped (its instance lock being taken again), the hold file
// failed, no worker free to save the intent. No order is written, the agent
// gets the protocol's internal error and nothing reaches the core; its repeat
// is credited once the server is able again.
TEST_F(Money, OurOwnRefusalsWriteNoOrderAndTheRepeatIsCreditedOnceAble) {
    core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
    std::optional<testenv::BusyWorkers> busy;
    struct Case {
        std::string name;
        std::function<void()> refuse, mend;
        std::string line;  // the Error line of the refusal, up to the key
    };
    const std::vector<Case> cases = {
        {"credits stopped", [] { ledger::StopMoves(TestLedger(), kLockLost); },
         [] { ledger::StopMoves(TestLedger(), ""); },
         std::string("Payment not created, no credit may be sent now: ") + kLockLost + ", "},
        {"hold file failed",
         [&] {
             testenv::FailHoldFileWrites(true);
             EXPECT_FALSE(ledger::BeginIntent(TestLedger(), ledger::Move::Credit, 999999));
         },
         [&] {
             testenv::FailHoldFileWrites(false);
             ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));  // what a restart does
         },
         "Payment not created, no credit may be sent now: a line of the payment hold file " + path +
             " could not be written, "},
        {"no worker free to save the intent", [&] { busy.emplace(); }, [&] { busy.reset(); },
         "Payment not created, its intent not saved: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string txn = "own-" + std::to_string(++n), sum = std::to_string(90 + n);
        const std::string payQuery = "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=" + txn + "&sum=" + sum;
        LogCapture log;
        c.refuse();
        for (int repeat = 0; repeat < 2; ++repeat) {
            const std::string reply = Agent(payQuery);
            EXPECT_NE(reply.find("<result>2</result>"), std::string::npos) << reply;
            EXPECT_NE(reply.find("Internal error"), std::string::npos) << reply;
        }
        EXPECT_TRUE(tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = '" + txn + "'").empty());
        EXPECT_EQ(CoreGot(sum), 0u);
        EXPECT_TRUE(log.Has(Level::Error, c.line + "transaction_id: " + txn + ", payment system: qiwi_push"))
            << log.All();
        c.mend();
        EXPECT_NE(Agent(payQuery).find("<result>0</result>"), std::string::npos);
        EXPECT_NE(Agent(payQuery).find("<result>0</result>"), std::string::npos);  // the repeat: a duplicate
        EXPECT_EQ(CoreGot(sum), 1u);
        EXPECT_EQ(Order(OrderOf(txn))["state"], "1");
    }
}

// The other paths that begin a credit or a reversal, while credits are
// stopped: a provider's return leaves its order waiting without asking the
// provider, the recurrent checker charges no card, a cancellation is
// refused (internal error) without a reversal; each is taken up again by the
// next pass or the agent's repeat once credits may be sent.
TEST_F(Money, SettlementsChargesAndCancellationsWaitWhileCreditsAreStopped) {
    core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=payment&number=101&amount=45&receipt=stop-c")
                  .find("<code>0</code>"),
              std::string::npos);
    const int64_t agentOrder = OrderOf("Cyberplat:stop-c");
    const int64_t online = Insert({.txid = "alfa-stop", .amount = 46});
    BankSays(online, R"({"errorCode":"0","orderStatus":2})");

    LogCapture log;
    ledger::StopMoves(TestLedger(), kLockLost);
    ASSERT_TRUE(Get("/customer_api/callbacks/alfabank?OrderId=" + std::to_string(online)).ok);
    EXPECT_EQ(Order(online)["state"], "2");
    EXPECT_TRUE(bank->Requests(kStatus).empty());
    EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order left waiting, no credit may be sent now (") +
                                          kLockLost + "): " + std::to_string(online)))
        << log.All();
    payments::RecurrentPaymentsCheckerPass(testenv::TestLedger());
    EXPECT_TRUE(log.Has(Level::Error, std::string("Recurrent payments not charged in this pass, no credit may be "
                                                  "sent now: ") + kLockLost))
        << log.All();
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=stop-c").find("<code>9</code>"),
              std::string::npos);
    EXPECT_EQ(Order(agentOrder)["state"], "1");
    EXPECT_TRUE(log.Has(Level::Error, std::string("Cancel payment refused, no reversal may be sent now (") +
                                          kLockLost + "), order id: " + std::to_string(agentOrder) +
                                          ", payment system: Cyberplat"))
        << log.All();
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);  // the agent's credit before the stop, nothing since

    ledger::StopMoves(TestLedger(), "");
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(online)["state"], "1");
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=stop-c").find("<code>0</code>"),
              std::string::npos);
    EXPECT_EQ(Order(agentOrder)["state"], "3");
    for (const char* amount : {"45", "-45"}) EXPECT_EQ(CoreGot(amount), 1u) << amount;
    EXPECT_EQ(core.Requests(kPayments).size(), 3u);  // and the online order's credit, once
}

// A pay whose order is written and whose credit then cannot begin waits,
// parked, within its deadline: sent and answered as usual when the server is
// able in time. Otherwise its order is held "not sent" (a hold-file line,
// one Error line naming it) and the pay and its repeats are answered the
// internal error; the held-orders writer sends it once, once credits may be
// sent (after a restart as well), and never while another server holds the
// lock; the repeat is then answered as paid.
class MoneyBetween : public Money {
protected:
    void SetUp() override {
        Money::SetUp();
        core.SetHandler([](const FakeServer::Recorded&) { return Answer(200, "{}"); });
        // The insert of an order whose key carries "slow-" takes a while: the
        // test acts between the order's intent and its credit.
        tdb.Exec("CREATE TRIGGER payment_orders_slow BEFORE INSERT ON payment_orders FOR EACH ROW "
                 "BEGIN IF NEW.transaction_id LIKE '%slow-%' THEN DO SLEEP(1); END IF; END");
        // A pay's deadline: 3 s from its arrival.
        db::Options options = testenv::PoolOptions(tdb);
        options.statementTimeout = 3s;
        std::string error;
        shortDeadlines = db::Database::Open(options, &error);
        ASSERT_TRUE(shortDeadlines) << error;
        db::SetHandle(shortDeadlines);
    }
    void TearDown() override {
        ledger::StopMoves(TestLedger(), "");
        testenv::FailHoldFileWrites(false);
        db::SetHandle(database);
        Money::TearDown();
    }

    // The pay of txn, sent now; fault runs once its order's insert is under way.
    std::string PayWith(const std::string& txn, const std::string& sum, const std::function<void()>& fault) {
        auto reply = std::async(std::launch::async, [this, txn, sum] {
            return Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=" + txn + "&sum=" + sum);
        });
        AwaitInsert();
        fault();
        return reply.get();
    }
    // Until an order's insert is under way (asleep in its trigger).
    void AwaitInsert() {
        const std::string running = "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = '" +
                                    tdb.Name() + "' AND STATE = 'User sleep'";
        for (int i = 0; i < 2000 && tdb.Query(running)[0]["n"] == "0"; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_NE(tdb.Query(running)[0]["n"], "0");
    }
    std::vector<int64_t> NotSent() {
        std::vector<int64_t> ids;
        for (const auto& [id, credit] : ledger::NotSentCredits(TestLedger())) ids.push_back(id);
        return ids;
    }

    std::shared_ptr<db::Database> shortDeadlines;
};

TEST_F(MoneyBetween, CreditsStoppedAfterTheOrderWaitThenAreHeldNotSentAndSentOnce) {
    // Able again in time: sent, answered 0, nothing held.
    std::string reply = PayWith("slow-1", "81", [] {
        ledger::StopMoves(TestLedger(), kLockLost);
        std::this_thread::sleep_for(1500ms);  // the insert ends, the credit waits
        ledger::StopMoves(TestLedger(), "");
    });
    EXPECT_NE(reply.find("<result>0</result>"), std::string::npos) << reply;
    EXPECT_EQ(CoreGot("81"), 1u);
    EXPECT_EQ(Order(OrderOf("slow-1"))["state"], "1");
    EXPECT_TRUE(NotSent().empty());

    // Not in time: held not sent, answered the internal error.
    LogCapture log;
    reply = PayWith("slow-2", "82", [] { ledger::StopMoves(TestLedger(), kLockLost); });
    EXPECT_NE(reply.find("<result>2</result>"), std::string::npos) << reply;
    const int64_t id = OrderOf("slow-2");
    const std::string ref = std::to_string(id);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_EQ(NotSent(), std::vector<int64_t>{id});
    EXPECT_NE(HoldText().find("not-sent " + ref + " "), std::string::npos) << HoldText();
    EXPECT_EQ(log.Count(Level::Error, std::string("Payment order credit not sent to core (") + kLockLost +
                                          "); held not sent, it is sent once credits may be sent again, order id: " +
                                          ref + ", transaction_id: slow-2, payment system: qiwi_push"),
              1u)
        << log.All();
    // Its repeat is not a payment made while the credit has not left.
    const std::string repeat = "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=slow-2&sum=82";
    EXPECT_NE(Agent(repeat).find("<result>2</result>"), std::string::npos);
    EXPECT_FALSE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_EQ(CoreGot("82"), 0u);

    // A restart keeps the hold; while another server holds the lock it stays.
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    ledger::Resolve(TestLedger());
    EXPECT_EQ(NotSent(), std::vector<int64_t>{id});
    ledger::StopMoves(TestLedger(), "Instance lock of database billing is held by another server", true);
    EXPECT_FALSE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_NE(Agent(repeat).find("<result>2</result>"), std::string::npos);
    EXPECT_EQ(CoreGot("82"), 0u);

    // Able again: sent once, as it would have been sent, and written.
    ledger::StopMoves(TestLedger(), "");
    EXPECT_TRUE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_EQ(CoreGot("82"), 1u);
    EXPECT_NE(core.Requests(kPayments).back().body.find("\"comment\":\"Payment from qiwi_push\""), std::string::npos);
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_TRUE(NotSent().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Payment order credit held not sent is sent to core now: " + ref)) << log.All();
    EXPECT_NE(Agent(repeat).find("<result>0</result>"), std::string::npos);
    EXPECT_TRUE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_EQ(CoreGot("82"), 1u);
    // The file read again holds nothing of it.
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    EXPECT_TRUE(NotSent().empty());
}

TEST_F(MoneyBetween, NoWorkerFreeToSendTheCreditWaitsThenHoldsIt) {
    std::optional<testenv::BusyWorkers> busy;
    // Workers free again in time.
    std::string reply = PayWith("slow-3", "83", [&] {
        busy.emplace();
        ASSERT_GT(busy->Blocked(), 0);
        std::this_thread::sleep_for(1500ms);  // the insert ends, the credit waits
        busy.reset();
    });
    EXPECT_NE(reply.find("<result>0</result>"), std::string::npos) << reply;
    EXPECT_EQ(CoreGot("83"), 1u);

    // Not in time: held not sent (its line waits for a worker).
    LogCapture log;
    reply = PayWith("slow-4", "84", [&] {
        busy.emplace();
        std::this_thread::sleep_for(3500ms);  // past the pay's deadline
        busy.reset();
    });
    EXPECT_NE(reply.find("<result>2</result>"), std::string::npos) << reply;
    const int64_t id = OrderOf("slow-4");
    EXPECT_EQ(NotSent(), std::vector<int64_t>{id});
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit not sent to core (no worker free to send it); held not "
                                      "sent, it is sent once credits may be sent again, order id: " +
                                          std::to_string(id) + ", transaction_id: slow-4, payment system: qiwi_push"))
        << log.All();
    EXPECT_EQ(CoreGot("84"), 0u);
    // The writer, which needs no worker, sends it.
    payments::ResumeCheckers(testenv::TestLedger());  // stopped by an earlier test of this process, if any
    payments::StartHeldOrdersWriter(testenv::TestLedger());
    for (int i = 0; i < 200 && Order(id)["state"] != "1"; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(Order(id)["state"], "1");
    EXPECT_EQ(CoreGot("84"), 1u);
}

// The hold file fails between the order and its credit: no hold can be
// written, so the order is removed again (refused as before the insert);
// after a restart with the file mended the repeat is credited once. A held
// order the agent cancels meanwhile is never sent.
TEST_F(MoneyBetween, AHoldThatCannotBeWrittenRemovesTheOrderAndACancelledOneIsNeverSent) {
    LogCapture log;
    std::string reply = PayWith("slow-5", "85", [] {
        testenv::FailHoldFileWrites(true);
        EXPECT_FALSE(ledger::BeginIntent(TestLedger(), ledger::Move::Credit, 999999));
    });
    EXPECT_NE(reply.find("<result>2</result>"), std::string::npos) << reply;
    EXPECT_TRUE(tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = 'slow-5'").empty());
    EXPECT_TRUE(log.HasLike(Level::Error, "Payment order removed, its credit not sent to core (a line of the payment "
                                          "hold file " + path + " could not be written) and its hold not saved; the "
                                          "agent is to repeat the payment, order id: ",
                            ", transaction_id: slow-5, payment system: qiwi_push"))
        << log.All();
    testenv::FailHoldFileWrites(false);
    ASSERT_TRUE(ledger::LoadOrderHolds(TestLedger(), path, nullptr));
    ledger::Resolve(TestLedger());
    EXPECT_NE(Agent("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=slow-5&sum=85")
                  .find("<result>0</result>"),
              std::string::npos);
    EXPECT_EQ(CoreGot("85"), 1u);

    // Held, then cancelled: refused while credits are stopped (only a server
    // that may credit cancels); then set canceled without the core, its held
    // credit taken up for the cancellation, so that it is never sent.
    auto held = std::async(std::launch::async, [&] {
        return Agent("/customer_api/callbacks/osmp/cyberplat?action=payment&number=101&amount=86&receipt=slow-6");
    });
    AwaitInsert();
    ledger::StopMoves(TestLedger(), kLockLost);
    EXPECT_NE(held.get().find("<code>-3</code>"), std::string::npos);
    const int64_t id = OrderOf("Cyberplat:slow-6");
    EXPECT_EQ(NotSent(), std::vector<int64_t>{id});
    const std::string cancel = "/customer_api/callbacks/osmp/cyberplat?action=cancel&receipt=slow-6";
    EXPECT_NE(Agent(cancel).find("<code>9</code>"), std::string::npos);
    EXPECT_EQ(Order(id)["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, no order may be cancelled now (" + std::string(kLockLost) +
                                          "), order id: " + std::to_string(id) + ", payment system: Cyberplat"))
        << log.All();
    ledger::StopMoves(TestLedger(), "");
    EXPECT_NE(Agent(cancel).find("<code>0</code>"), std::string::npos);
    EXPECT_EQ(Order(id)["state"], "3");
    EXPECT_TRUE(NotSent().empty());
    EXPECT_TRUE(ledger::SettleHeldOrders(TestLedger()));
    EXPECT_EQ(CoreGot("86"), 0u);
}

}  // namespace
