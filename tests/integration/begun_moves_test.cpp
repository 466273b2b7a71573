// What a server began with money is seen by the next one. Two servers'
// ledgers on one database, in one process: "server A" credits (or reverses)
// an order, and its state write is held in flight or fails, as when its lock
// session is lost and the database restarts; "server B" (the next holder of
// the instance lock) settles the same order meanwhile. B never moves it a
// second time, holds it and names it, and lets go once A's write lands; an
// order of its own in the same window is settled as usual. The fence of the
// instance lock: a write that begins money, sent after a later taking raised
// it, matches nothing; one under way when it is raised is waited for.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "agents/reversal.hpp"
#include "app/startup.hpp"
#include "db/begun_moves.hpp"
#include "db/orders.hpp"
#include "fakes/process.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "payments/checker.hpp"
#include "payments_support.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using paytest::LogCapture;

constexpr const char* kPaid = R"({"errorCode":"0","orderStatus":2})";
constexpr const char* kServerA = "server A";

// A state write that waits, once arrived, until the test lets it go.
struct HeldWrite {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;

    void Arrive() {
        std::unique_lock<std::mutex> lock(mu);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    }
    bool AwaitArrival() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 30s, [&] { return arrived; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
};

class BegunElsewhere : public paytest::AlfabankPortal {
protected:
    void TearDown() override {
        held->Release();
        if (aDone.valid()) aDone.wait();
        db::SetFenceGeneration(0);
        AlfabankPortal::TearDown();
    }

    // Server A's ledger: the live billing under another run's name, its
    // order state writes as `write` makes them (live, held, failed).
    ledger::Ledger& ServerA(std::function<db::StateWrite(const db::PaymentOrder&, int64_t, int, int64_t*,
                                                         std::string*)> write = db::UpdatePaymentOrderFrom) {
        auto billing = std::make_shared<ledger::Billing>(*app::LiveBilling());
        billing->beginMove = [](int64_t id, const char* kind, const std::string&, std::string* other,
                                std::string* error) { return db::BeginMove(id, kind, kServerA, other, error); };
        billing->endMove = [](int64_t id, const char* kind, const std::string&, std::string* error) {
            return db::EndMove(id, kind, kServerA, error);
        };
        billing->updatePaymentOrderFrom = std::move(write);
        ledger::Ledger& a = testenv::NewLedger({.billing = billing});
        EXPECT_TRUE(ledger::LoadOrderHolds(a, "", nullptr));
        return a;
    }
    // Server B's: the live billing, this process's run. Made last, it is the
    // ledger the checkers and routes of the test process use.
    ledger::Ledger& ServerB() {
        ledger::Ledger& b = testenv::NewLedger();
        EXPECT_TRUE(ledger::LoadOrderHolds(b, "", nullptr));
        return b;
    }
    // A state write held in flight at its first call (the live one once let go).
    std::function<db::StateWrite(const db::PaymentOrder&, int64_t, int, int64_t*, std::string*)> HeldOnce() {
        return [held = held](const db::PaymentOrder& order, int64_t from, int attempts, int64_t* found,
                             std::string* error) {
            held->Arrive();
            return db::UpdatePaymentOrderFrom(order, from, attempts, found, error);
        };
    }

    // Whether a state write waits at the trigger's gate.
    bool WriteWaits() {
        return !tdb.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND "
                          "INFO LIKE 'DO GET_LOCK(''begun_gate''%'")
                    .empty();
    }

    // A waiting order of its own account (its id), paid at the bank.
    int64_t WaitingPaid(const std::string& txid) {
        const int64_t next = std::stoll(tdb.Query("SELECT COALESCE(MAX(id), 0) + 1 AS n FROM payment_orders")[0]["n"].value());
        const int64_t id = Insert({.txid = txid, .account = 1000 + next});
        BankSays(id, kPaid);
        return id;
    }
    std::string State(int64_t id) { return Order(id)["state"].value_or(""); }
    static bool Held(ledger::Ledger& ledger, int64_t id) {
        const auto ids = ledger::ListHolds(ledger, ledger::HoldKind::CreditUnknown);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    // The credits the core got for the order (its account).
    size_t CreditsTo(int64_t order) {
        const std::string account = Order(order)["personal_account_id"].value_or("?");
        size_t n = 0;
        for (const auto& body : Credits()) n += body.find("\"account_id\":" + account + ",") != std::string::npos;
        return n;
    }
    static std::string BegunByA(const std::string& move, int64_t id) {
        return "Payment order " + move + " not sent to core: a " + move + " of it was begun by another server (" +
               kServerA + ") and its outcome is not recorded; held as of unknown outcome, not sent again; settle it "
               "by hand if its state does not move on, order id: " + std::to_string(id);
    }

    std::shared_ptr<HeldWrite> held = std::make_shared<HeldWrite>();
    std::future<void> aDone;
};

// A credited order whose state write is in flight at A (held in the
// database by a trigger that waits for a lock the test holds), or failed
// there (refused by a trigger): B's checker passes credit neither; B's own
// order of the same window is credited; once A's write lands (let go, or
// written by A's held-orders writer), B ends its hold and nothing more is
// sent.
TEST_F(BegunElsewhere, ACreditAnotherServerSentIsNeverSentAgainWhateverBecameOfItsStateWrite) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "A's state write failed" : "A's state write in flight");
        coreFake.ClearRequests();
        const int64_t x = WaitingPaid(std::string("tx-a") + (fails ? "f" : "h"));
        const std::string id = std::to_string(x);
        tdb.Exec("DROP TRIGGER IF EXISTS payment_orders_write");
        if (fails) {
            tdb.Exec("CREATE TRIGGER payment_orders_write BEFORE UPDATE ON payment_orders FOR EACH ROW BEGIN "
                     "IF NEW.id = " + id + " AND NEW.state = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                     "'the database went away'; END IF; END");
        } else {
            tdb.Exec("SELECT GET_LOCK('begun_gate', 0)");
            tdb.Exec("CREATE TRIGGER payment_orders_write BEFORE UPDATE ON payment_orders FOR EACH ROW BEGIN "
                     "IF NEW.id = " + id + " AND NEW.state = 1 THEN DO GET_LOCK('begun_gate', 60); "
                     "DO RELEASE_LOCK('begun_gate'); END IF; END");
        }
        // B's own order of the window, stored before A's write holds the table.
        const int64_t y = WaitingPaid(std::string("tx-b") + (fails ? "f" : "h"));
        ledger::Ledger& a = ServerA();
        aDone = std::async(std::launch::async, [&a, x] {
            payments::LockedOrder locked(a, x);
            payments::SettleOrder(a, locked.order, payments::FindCheckFunc("alfabank"));
        });
        if (fails)
            aDone.wait();
        else
            ASSERT_TRUE(testenv::Eventually([&] { return WriteWaits(); }, 30s));
        ASSERT_EQ(CreditsTo(x), 1u);
        EXPECT_EQ(State(x), "2");

        // B takes over: its own order of the window is credited, A's is not.
        ledger::Ledger& b = ServerB();
        {
            LogCapture log;
            ASSERT_TRUE(payments::CheckerPass(b, 24));
            ASSERT_TRUE(payments::CheckerPass(b, 24));
            EXPECT_EQ(log.Count(Level::Error, BegunByA("credit", x)), 1u) << log.All();
        }
        EXPECT_EQ(CreditsTo(x), 1u);
        EXPECT_EQ(CreditsTo(y), 1u);
        EXPECT_EQ(State(y), "1");
        EXPECT_EQ(State(x), "2");
        EXPECT_TRUE(Held(b, x));

        // A's write lands.
        if (fails) {
            tdb.Exec("DROP TRIGGER payment_orders_write");
            ledger::SettleHeldOrders(a, false);  // A's held-orders writer
        } else {
            tdb.Exec("SELECT RELEASE_LOCK('begun_gate')");
            aDone.wait();
            tdb.Exec("DROP TRIGGER payment_orders_write");
        }
        EXPECT_EQ(State(x), "1");
        {
            LogCapture log;
            ledger::SettleHolds(b);
            EXPECT_TRUE(log.Has(Level::Info, "Payment order credit of unknown outcome settled by hand (state 1), its "
                                             "hold ended: " + id))
                << log.All();
        }
        EXPECT_FALSE(Held(b, x));
        ASSERT_TRUE(payments::CheckerPass(b, 24));
        EXPECT_EQ(CreditsTo(x), 1u);
        // The begun rows have said all they had to.
        EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders_begun WHERE order_id IN (" + id + ", " +
                            std::to_string(y) + ")")[0]["n"],
                  "0");
    }
}

// An agent's cancel reversed at A with its canceled write in flight (B4): a
// repeat of the cancel at B reverses nothing; a credited order of B's own is
// reversed as usual.
TEST_F(BegunElsewhere, AReversalAnotherServerSentIsNeverSentAgain) {
    const int64_t x = Insert({.name = "Cyberplat", .txid = "cp-a", .state = 1, .type = 32, .account = 401});
    const int64_t y = Insert({.name = "Cyberplat", .txid = "cp-b", .state = 1, .type = 32, .account = 402});
    ledger::Ledger& a = ServerA(HeldOnce());
    const db::PaymentOrder orderX = [&] {
        db::PaymentOrder o;
        std::string error;
        EXPECT_TRUE(db::SelectPaymentOrder(std::to_string(x), o, &error)) << error;
        return o;
    }();
    aDone = std::async(std::launch::async,
                       [&a, orderX] { osmp::ReverseCreditedOrder(a, orderX, "Canceled payment from Cyberplat"); });
    ASSERT_TRUE(held->AwaitArrival());
    ASSERT_EQ(CreditsTo(x), 1u);  // the reversal, a negative payment

    ledger::Ledger& b = ServerB();
    for (const int64_t id : {x, y}) {
        db::PaymentOrder order;
        std::string error;
        ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(id), order, &error)) << error;
        LogCapture log;
        const osmp::ReversalStatus status = osmp::ReverseCreditedOrder(b, order, "Canceled payment from Cyberplat");
        if (id == x) {
            EXPECT_EQ(status, osmp::ReversalStatus::Unsettled);
            EXPECT_EQ(log.Count(Level::Error, BegunByA("reversal", x)), 1u) << log.All();
        } else {
            EXPECT_EQ(status, osmp::ReversalStatus::Reversed) << log.All();
        }
    }
    EXPECT_EQ(CreditsTo(x), 1u);
    EXPECT_EQ(CreditsTo(y), 1u);
    held->Release();
    aDone.wait();
    EXPECT_EQ(State(x), "3");
    EXPECT_EQ(State(y), "3");
}

// The fence: a write that begins money carries the generation its server
// took the instance lock at. Raised by a later taking, the fence lets none of
// the earlier holder's through: nothing stored, nothing begun. (One under way
// when it is raised is waited for: Handover.AnInsertInFlightAtTheOldHolder...)
TEST_F(BegunElsewhere, TheFenceLetsNoWriteOfAnEarlierHolderThrough) {
    const std::string raise = db::RaiseFenceStatement("'test'");
    tdb.Exec(raise);
    const int64_t mine = std::stoll(tdb.Query("SELECT generation FROM payment_orders_fence")[0]["generation"].value());
    db::SetFenceGeneration(mine);

    db::PaymentOrder order;
    order.PaymentSystemName = "QIWI";
    order.PersonalAccountID = 101;
    order.Amount = 10;
    order.IsoCurrencyCode = 643;
    order.State = 2;
    order.TransactionID = "f-1";
    std::string error;
    const int64_t stored = db::InsertKeyedPaymentOrder(order, &error);
    ASSERT_GT(stored, 0) << error;
    std::string other;
    EXPECT_EQ(db::BeginMove(stored, db::kBegunCredit, "run 1", &other, &error), db::Begun::Ours) << error;
    // Again by the same run (an earlier try's reply lost): still its own.
    EXPECT_EQ(db::BeginMove(stored, db::kBegunCredit, "run 1", &other, &error), db::Begun::Ours) << error;
    EXPECT_EQ(db::BeginMove(stored, db::kBegunCredit, "run 2", &other, &error), db::Begun::Another);
    EXPECT_EQ(other, "run 1");

    // Another server takes the lock: this one's writes match nothing.
    tdb.Exec(raise);
    order.TransactionID = "f-2";
    EXPECT_EQ(db::InsertKeyedPaymentOrder(order, &error), -1);
    EXPECT_EQ(error, db::kErrFencedInsert);
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE transaction_id = 'f-2'")[0]["n"], "0");
    EXPECT_EQ(db::BeginMove(stored, db::kBegunReversal, "run 1", &other, &error), db::Begun::Fenced);

    // The rows whose order moved on (or is gone) go, however many; the one
    // of a waiting order stays, and is named once when its server run left it
    // without an outcome.
    const int64_t waiting = Insert({.name = "QIWI", .txid = "f-4", .type = 7, .account = 101});
    tdb.Exec("INSERT INTO payment_orders_begun (order_id, kind, generation, began_by, created) VALUES (" +
             std::to_string(waiting) + ", 'credit', 1, 'a server gone', UNIX_TIMESTAMP() - 120)");
    tdb.Exec("INSERT INTO payment_orders_begun (order_id, kind, generation, began_by, created) "
             "SELECT seq, 'credit', 1, 'a server gone', 0 FROM seq_1000000_to_1002499");
    tdb.Exec("UPDATE payment_orders SET state = 1 WHERE id = " + std::to_string(stored));
    int64_t removed = -1;
    ASSERT_TRUE(db::EndSettledMoves(&removed, &error)) << error;
    EXPECT_EQ(removed, 2501);
    EXPECT_EQ(tdb.Query("SELECT order_id FROM payment_orders_begun")[0]["order_id"], std::to_string(waiting));
    ledger::Ledger& next = ServerB();
    LogCapture log;
    ledger::SettleHeldOrders(next);
    ledger::SettleHeldOrders(next);
    EXPECT_EQ(log.Count(Level::Error, "Payment order credit begun by another server (a server gone) has no recorded "
                                      "outcome and its order has not moved on; it is not sent here; settle it by "
                                      "hand if its state does not move on, order id: " + std::to_string(waiting)),
              1u)
        << log.All();
}

}  // namespace
