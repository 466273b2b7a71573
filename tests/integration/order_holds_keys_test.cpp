// The hold file's holds of agents' payments and of our own refusals: order
// intents named by their key and resolved by it, credits held not sent, kept
// transaction ids, intents left open by an exception, and every change the
// stages' and the order intents' tables do not list refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "order_holds_fixture.hpp"

namespace orderholds {
namespace {

// An agent's order is named by its key before it is stored; a start-up finds
// it by that key: one still waiting whose credit nothing else holds is held,
// one that is gone or moved on is closed.
TEST_F(HoldFile, AStartUpResolvesTheOrderIntentsByTheirKeys) {
    using ledger::KeyedOrder;
    const std::string storedHeld =
        "Payment order stored before a restart without a recorded credit outcome; held and not credited again: ";
    struct Case {
        std::string name;
        std::string file;
        Keyed orders;
        std::string after;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"stored, still waiting, its credit intent lost", "order-intent QIWI/t1\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "unknown 40\n",
         {storedHeld + "40, transaction_id: t1, payment system: QIWI"}},
        {"stored, its credit intent open: that intent's rule holds it once", "order-intent QIWI/t1\ncredit-intent 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "unknown 40\n",
         {"Payment order credit sent to core before a restart without a recorded outcome; held and not credited "
          "again: 40"}},
        {"stored and credited", "order-intent QIWI/t1\ncredit-intent 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kSuccess}}}, "", {}},
        {"stored, credited, state not written", "order-intent QIWI/t1\ncredit-intent 40\ncredited 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "credited 40\n", {}},
        {"never stored", "order-intent QIWI/t1\n", {}, "", {}},
        {"closed", "order-intent QIWI/t1\ncredit-intent 40\ncredit-closed 40\norder-closed QIWI/t1\n", {}, "", {}},
        {"cannot be read: stays open", "order-intent QIWI/t1\n", {{{"QIWI", "t1"}, std::nullopt}},
         "order-intent QIWI/t1\n",
         {"Payment order intent not resolved, its order could not be read; held until it is, transaction_id: t1, "
          "payment system: QIWI"}},
        {"any bytes in a key", "order-intent Universal%20uzpaynet/a%2Fb%25%0A%D0%AF\n",
         {{{"Universal uzpaynet", "a/b%\n\xD0\xAF"}, KeyedOrder{41, kWait}}}, "unknown 41\n",
         {storedHeld + "41, transaction_id: a/b%\n\xD0\xAF, payment system: Universal uzpaynet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        std::string error;
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        LogCapture log;
        // The orders' states by id, as the keys find them.
        auto stateOf = [&c](int64_t id) {
            for (const auto& [key, order] : c.orders)
                if (order && order->id == id) return std::optional<int64_t>(order->state);
            return std::optional<int64_t>(kMissing);
        };
        ledger::ResolveIntents(TestLedger(), stateOf, KeyTable(c.orders));
        EXPECT_EQ(Read(), c.after);
        size_t errors = 0;
        for (const auto& [level, text] : log.Peek()) errors += level == Level::Error;
        EXPECT_EQ(errors, c.errors.size()) << log.All();
        for (const auto& e : c.errors) EXPECT_TRUE(log.Has(Level::Error, e)) << log.All();
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        EXPECT_EQ(Read(), c.after);
    }
    // Keys that are not whole are refused like any other unreadable line.
    for (const std::string bad : {"order-intent QIWI\n", "order-intent QIWI/t%2\n", "order-intent QIWI/t%zz\n",
                                  "order-intent QIWI/t 1\n", "order-intent QIWI/t\xD0\xAF\n", "order-closed\n",
                                  "order-intent 5 QIWI/t1\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }
}

// In a run: the order intent is the one sync of an agent's payment; the
// credit intent of its order and both ends follow without one. An insert
// that failed leaves the intent to the next ResolvePending, unless a
// payment of the same key takes it up again first.
TEST_F(HoldFile, AnOrderIntentCoversItsCreditAndOutlivesAFailedInsert) {
    using ledger::KeyedOrder;
    testenv::NewLedger({.sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    syncCount = 0;
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "p 1"));
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/p%201\n");
    ledger::OrderStored(TestLedger(), "QIWI", "p 1", 50);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 50));
    EXPECT_EQ(syncCount.load(), 1);
    ledger::EndIntent(TestLedger(), Move::Credit, 50);
    ledger::EndOrderIntent(TestLedger(), "QIWI", "p 1");
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/p%201\ncredit-intent 50\ncredit-closed 50\norder-closed QIWI/p%201\n");
    // Closed: the next credit of the order is written ahead on its own.
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 50));
    EXPECT_EQ(syncCount.load(), 2);
    ledger::EndIntent(TestLedger(), Move::Credit, 50);
    EXPECT_FALSE(ledger::Pending(TestLedger()));

    // Failed inserts: one not stored after all, one stored after all, one
    // taken up again by a repeat of its payment, one whose key (letter case
    // aside) a payment under way stored meanwhile.
    for (const char* id : {"gone", "kept", "again", "case"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id);
    }
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_FALSE(ledger::OrderUnresolved(TestLedger(), "QIWI", "kept"));  // nothing was sent for it
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "again"));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "CASE"));
    ledger::OrderStored(TestLedger(), "QIWI", "CASE", 53);
    const Keyed orders = {{{"QIWI", "kept"}, KeyedOrder{51, kWait}},
                          {{"QIWI", "again"}, KeyedOrder{52, kWait}},
                          {{"QIWI", "case"}, KeyedOrder{53, kWait}}};
    std::vector<std::string> asked;
    LogCapture log;
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                            KeyTable(orders, &asked)),
              1);
    EXPECT_EQ(asked, (std::vector<std::string>{"QIWI|case", "QIWI|gone", "QIWI|kept"}));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 51));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 52));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 53));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure, nothing sent to "
                                      "core; held, to be settled by hand: 51, transaction_id: kept, payment system: "
                                      "QIWI"))
        << log.All();
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    ledger::EndOrderIntent(TestLedger(), "QIWI", "again");
    ledger::EndOrderIntent(TestLedger(), "QIWI", "CASE");

    // What a restart reads: the hold, nothing open.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 51));
}

// The ledger's clock in the tests that move it on: steady time, plus what the
// test says has passed since.
std::atomic<int64_t> g_passedSeconds{0};
std::chrono::steady_clock::time_point MovedOnClock() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(g_passedSeconds.load());
}

// An insert whose outcome is unknown (no answer in time, the connection
// lost) may still be carried out by the database after the failure was seen:
// its intent is not closed for want of an order until the settling time has
// passed; an order that turns up meanwhile is held at once.
TEST_F(HoldFile, AnInsertOfUnknownOutcomeIsNotTakenAsNoOrderTooSoon) {
    using ledger::KeyedOrder;
    g_passedSeconds = 0;
    testenv::NewLedger({.now = MovedOnClock});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const auto stateOf = [](int64_t) { return std::optional<int64_t>(kWait); };
    for (const char* id : {"late", "never"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id, true);
    }
    Keyed orders = {{{"QIWI", "late"}, KeyedOrder{-1, kMissing}}, {{"QIWI", "never"}, KeyedOrder{-1, kMissing}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_EQ(Read(), "order-intent QIWI/late\norder-intent QIWI/never\n");
    // A repeat meanwhile stores no order of its own: the earlier insert may
    // still store one, and the payment would have two.
    {
        LogCapture log;
        EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "never"));
        EXPECT_TRUE(log.Has(Level::Error, "Payment order intent not begun, an earlier insert under the key may still "
                                          "store its order, transaction_id: never, payment system: QIWI"))
            << log.All();
        EXPECT_EQ(Read(), "order-intent QIWI/late\norder-intent QIWI/never\n");
    }
    // The late insert is carried out: held at once, before the settling time.
    orders[{"QIWI", "late"}] = KeyedOrder{70, kWait};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 1);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 70));
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    // Still no order once the settling time is over: nothing was stored.
    g_passedSeconds = (ledger::kUnknownInsertSettle + std::chrono::seconds(1)).count();
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    const std::string text = Read();
    EXPECT_NE(text.find("order-closed QIWI/never\n"), std::string::npos) << text;
    // A repeat begins now.
    EXPECT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "never"));
}

// The sessions the ledger below was asked to end, and whether it can.
std::vector<std::string> g_endAsked;
bool g_sessionEnds = false;

// With the database session that ran it known, an insert of unknown outcome
// is settled by ending that session, not by waiting: until it has ended,
// neither a repeat nor the resolution takes the key as free of an order;
// once it has, both go on at once, long before the settling time.
TEST_F(HoldFile, AnInsertOfUnknownOutcomeIsSettledByEndingItsSession) {
    using ledger::KeyedOrder;
    g_endAsked.clear();
    g_sessionEnds = false;
    auto billing = std::make_shared<ledger::Billing>(*app::LiveBilling());
    billing->endSession = [](const std::string& mark, std::string* error) {
        g_endAsked.push_back(mark);
        if (!g_sessionEnds) *error = "the database did not answer";
        return g_sessionEnds;
    };
    testenv::NewLedger({.billing = billing});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const auto stateOf = [](int64_t) { return std::optional<int64_t>(kWait); };
    for (const char* id : {"s1", "s2"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id, true, "c", std::string("mark-") + id);
    }
    Keyed orders = {{{"QIWI", "s1"}, KeyedOrder{-1, kMissing}}, {{"QIWI", "s2"}, KeyedOrder{-1, kMissing}}};

    // Its session not ended: no repeat, no resolution, a Warn once.
    std::string why;
    EXPECT_FALSE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why));
    EXPECT_NE(why.find("its database session not ended: the database did not answer"), std::string::npos) << why;
    EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "s1"));
    {
        LogCapture log;
        EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
        EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
        EXPECT_EQ(log.Count(Level::Warn, "Payment order intent not resolved yet, an earlier insert under its key of "
                                         "unknown outcome may still store its order, its database session not "
                                         "ended: the database did not answer, transaction_id: s1, payment system: "
                                         "QIWI"),
                  1u)
            << log.All();
    }
    EXPECT_TRUE(ledger::Pending(TestLedger()));

    // Ended: a repeat goes on at once, and nothing is left to end.
    g_sessionEnds = true;
    g_endAsked.clear();
    EXPECT_TRUE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why)) << why;
    EXPECT_TRUE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why)) << why;
    EXPECT_EQ(g_endAsked, std::vector<std::string>{"mark-s1"});
    EXPECT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "s1"));
    // And the resolution: no order under the key is then no order.
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_EQ(g_endAsked, (std::vector<std::string>{"mark-s1", "mark-s2"}));
    EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "s2"), ledger::KeyStage::None);
    const std::string text = Read();
    EXPECT_NE(text.find("order-closed QIWI/s2\n"), std::string::npos) << text;
    testenv::NewLedger({});
}

// An order intent of an earlier run that could not be resolved holds its
// order against a cancellation until a later try resolves it, and is logged
// once however often it is tried.
TEST_F(HoldFile, AnUnresolvedOrderIntentIsTriedAgainAndLoggedOnce) {
    using ledger::KeyedOrder;
    Write("order-intent CKassa/CKassa:9\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    Keyed orders = {{{"CKassa", "CKassa:9"}, std::nullopt}};
    LogCapture log;
    ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
    for (int i = 0; i < 3; ++i)
        ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
    EXPECT_EQ(log.Count(Level::Error, "Payment order intent not resolved, its order could not be read; held until it "
                                      "is, transaction_id: CKassa:9, payment system: CKassa"),
              1u)
        << log.All();
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "CKassa", "CKassa:9"));
    orders[{"CKassa", "CKassa:9"}] = KeyedOrder{60, kWait};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              1);
    EXPECT_FALSE(ledger::OrderUnresolved(TestLedger(), "CKassa", "CKassa:9"));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 60));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
}

// A credit our own refusal kept back: held "not sent" with the credit it
// carries, across restarts and rewrites, until the order's next credit intent
// or its closing line; a failed line keeps the hold in this process and bars
// every move until a restart.
TEST_F(HoldFile, ANotSentHoldKeepsItsCreditUntilItsCreditBegins) {
    using ledger::KeyedOrder;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const std::string credit = R"({"account_id":101,"comment":"Payment from x y"})";
    const std::string line5 = "not-sent 5 %7B%22account_id%22:101%2C%22comment%22:%22Payment%20from%20x%20y%22%7D\n";
    ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), 5, credit));
    ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), 6, "six"));
    ledger::EndNotSent(TestLedger(), 6);
    EXPECT_EQ(Read(), line5 + "not-sent 6 six\nnot-sent-closed 6\n");
    EXPECT_TRUE(ledger::CreditNotSent(TestLedger(), 5));
    EXPECT_FALSE(ledger::CreditNotSent(TestLedger(), 6));

    // A restart, and the rewrite of its start-up, keep it with its credit.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }), 0);
    EXPECT_EQ(Read(), line5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{5, credit}}));

    // Its credit's intent ends it, on disk too.
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_FALSE(ledger::CreditNotSent(TestLedger(), 5));
    ledger::EndIntent(TestLedger(), Move::Credit, 5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::NotSentCredits(TestLedger()).empty());
    for (const char* bad : {"not-sent 5\n", "not-sent 5 a b\n", "not-sent x abc\n", "not-sent 5 a%ZZ\n",
                            "not-sent 5 a{b\n", "not-sent-closed 5 x\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }

    // An order whose insert reported a failure, found stored in this run:
    // nothing of it was sent, so it is held not sent with its credit.
    std::filesystem::remove(path);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost-reply"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost-reply", true, credit);
    EXPECT_TRUE(ledger::InsertUnresolved(TestLedger(), "QIWI", "lost-reply"));
    LogCapture log;
    const Keyed orders = {{{"QIWI", "lost-reply"}, KeyedOrder{8, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              1);
    EXPECT_FALSE(ledger::InsertUnresolved(TestLedger(), "QIWI", "lost-reply"));
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{8, credit}}));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 8));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure, nothing sent to "
                                      "core; held not sent, it is sent once credits may be sent: 8, transaction_id: "
                                      "lost-reply, payment system: QIWI"))
        << log.All();

    // A hold whose line fails applies in this process; nothing may move.
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::None);
    testenv::NewLedger({.write = failingWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::HoldNotSent(TestLedger(), 9, credit));
    EXPECT_TRUE(ledger::CreditNotSent(TestLedger(), 9));
    const ledger::Bar bar = ledger::MovesBarred(TestLedger());
    EXPECT_EQ(bar, ledger::Bar::FileUnwritten);
    EXPECT_EQ(ledger::BarReason(TestLedger(), bar), "a line of the payment hold file " + path + " could not be written");
    EXPECT_TRUE(ledger::Lasting(bar));
    // Stopped moves bar them too, for a while or for good.
    testenv::NewLedger();
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ledger::StopMoves(TestLedger(), "lock lost");
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::Stopped);
    EXPECT_EQ(ledger::BarReason(TestLedger(), ledger::Bar::Stopped), "lock lost");
    EXPECT_FALSE(ledger::Lasting(ledger::MovesBarred(TestLedger())));
    ledger::StopMoves(TestLedger(), "lock taken by another", true);
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::StoppedLasting);
    EXPECT_TRUE(ledger::Lasting(ledger::MovesBarred(TestLedger())));
    ledger::StopMoves(TestLedger(), "");
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::None);
}

TEST_F(HoldFile, AKeptTransactionIDOutlivesRestartsUntilItIsEnded) {
    using Kept = std::vector<std::pair<int64_t, std::string>>;
    const auto kept = [] {
        Kept out;
        for (const auto& k : ledger::ListKept(TestLedger())) out.emplace_back(k.orderID, k.transactionID);
        return out;
    };
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    std::string error;
    ASSERT_TRUE(ledger::KeepTransaction(TestLedger(), 5, "a b/%", &error)) << error;
    ASSERT_TRUE(ledger::KeepTransaction(TestLedger(), 6, "six", &error)) << error;
    ledger::EndKeptTransaction(TestLedger(), 6, "six");
    const std::string line5 = "transaction-kept 5 a%20b%2F%25\n";
    EXPECT_EQ(Read(), line5 + "transaction-kept 6 six\ntransaction-kept-closed 6 six\n");

    // A restart, and the rewrite of its start-up, keep it.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(kept(), (Kept{{5, "a b/%"}}));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }), 0);
    EXPECT_EQ(Read(), line5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(kept(), (Kept{{5, "a b/%"}}));
    ledger::EndKeptTransaction(TestLedger(), 5, "a b/%");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(kept().empty());
    for (const char* bad : {"transaction-kept 5\n", "transaction-kept 5 a b\n", "transaction-kept x abc\n",
                            "transaction-kept 5 a%ZZ\n", "transaction-kept 5 a{b\n", "transaction-kept-closed 5\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }

    // One the file cannot take is not kept.
    std::filesystem::remove(path);
    testenv::NewLedger({.write = failingWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::KeepTransaction(TestLedger(), 7, "t", &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(kept().empty());
}

// A new intent begins only where nothing of the move is under way or held:
// never over an intent of an earlier run, an unknown or a credited hold, or an
// intent under way; a credit held not sent may begin. A refusal names the
// order and its stage, and writes nothing.
TEST_F(HoldFile, AnIntentBeginsOnlyWhereNothingOfItsMoveIsUnderWayOrHeld) {
    Write("credit-intent 1\nunknown 2\ncredited 3\nreversal-intent 4\nreversal-unknown 4\nnot-sent 5 c\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    const std::string before = Read();
    struct Case {
        Move move;
        int64_t id;
        const char* stage;
    };
    for (const Case& c : {Case{Move::Credit, 1, "earlier"}, Case{Move::Credit, 2, "unknown"},
                          Case{Move::Credit, 3, "unwritten"}, Case{Move::Reversal, 4, "unknown"},
                          Case{Move::Credit, 6, "open"}}) {
        SCOPED_TRACE(c.id);
        LogCapture log;
        EXPECT_FALSE(ledger::BeginIntent(TestLedger(), c.move, c.id));
        EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order ") +
                                              (c.move == Move::Credit ? "credit" : "reversal") +
                                              " change refused, the ledger does not list it: stage " + c.stage +
                                              ", event begin, order id: " + std::to_string(c.id) + "; nothing sent"))
            << log.All();
    }
    ledger::MarkAccepted(TestLedger(), Move::Credit, 6);
    EXPECT_FALSE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    EXPECT_EQ(Read(), before);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 1));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 2));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 3));
    // The credit held not sent, and the reversal of a credited order, begin.
    EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Reversal, 3));
}

// An exception that unwinds through a transfer or an agent's payment records
// no outcome: the intents stay open, and the order is resolved by its state as
// one of an earlier run (held unknown while it still waits), never credited
// again meanwhile.
TEST_F(HoldFile, AnExceptionThroughATransferLeavesItsIntentOpen) {
    using ledger::KeyedOrder;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    ledger::MarkAccepted(TestLedger(), Move::Credit, 5);
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "x1"));
    ledger::OrderStored(TestLedger(), "QIWI", "x1", 6);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    ledger::MarkAccepted(TestLedger(), Move::Credit, 6);
    try {
        ledger::Transfer five(TestLedger(), Move::Credit, 5);
        ledger::Transfer six(TestLedger(), Move::Credit, 6);
        throw std::runtime_error("after the core took them");
    } catch (const std::runtime_error&) {
        ledger::LeaveOrderIntentOpen(TestLedger(), "QIWI", "x1");
    }
    // Nothing closed, nothing of them sent again.
    EXPECT_EQ(Read(), "credit-intent 5\norder-intent QIWI/x1\ncredit-intent 6\n");
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    // A transfer that ends without an exception leaves it as it was.
    { ledger::Transfer again(TestLedger(), Move::Credit, 5); }
    EXPECT_EQ(ledger::StageOf(TestLedger(), Move::Credit, 5), ledger::Stage::Earlier);

    LogCapture log;
    const Keyed orders = {{{"QIWI", "x1"}, KeyedOrder{6, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              2);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit sent to core before a restart without a recorded outcome; "
                                      "held and not credited again: 6"))
        << log.All();
}

// An agent's order whose insert reported a failure sent nothing: its credit is
// on disk with its intent before the agent is answered, so that a restart
// that finds the order stored holds it not sent with that credit (and sends
// it once), not as a credit of unknown outcome.
TEST_F(HoldFile, AFailedInsertKeepsItsCreditAcrossARestart) {
    using ledger::KeyedOrder;
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    testenv::NewLedger({.sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const std::string credit = R"({"account_id":101})";
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost 1"));
    syncCount = 0;
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost 1", true, credit);
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/lost%201\norder-not-sent QIWI/lost%201 %7B%22account_id%22:101%7D\n");

    // A restart while the database is down: held until the order can be read.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 1"}, std::nullopt}})),
              0);
    EXPECT_EQ(Read(), "order-not-sent QIWI/lost%201 %7B%22account_id%22:101%7D\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    LogCapture log;
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 1"}, KeyedOrder{9, kWait}}})),
              1);
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{9, credit}}));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 9));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure before a restart, "
                                      "nothing sent to core; held not sent, it is sent once credits may be sent: 9, "
                                      "transaction_id: lost 1, payment system: QIWI"))
        << log.All();
    // Not stored after all: closed once the insert can no longer be carried out.
    testenv::NewLedger({.unknownInsertSettle = std::chrono::milliseconds(0), .sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost 2"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost 2", true, credit);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 2"}, KeyedOrder{}}})),
              0);
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{9, credit}}));
}

// Every change goes through the stage table: a change of this run that it
// does not list is refused (an Error line names the order, the stage and the
// event; nothing written, the stage as it was), and a line read back that it
// does not list makes the file damaged. Each stage is reached as a run or a
// file reaches it, and each event driven through the ledger's own calls.
TEST_F(HoldFile, EveryChangeTheTableDoesNotListIsRefused) {
    using ledger::Event;
    using ledger::Stage;
    struct Setup {
        Stage stage;
        std::string credit, reversal;  // the file's lines (N: the order), or "open"/"accepted" (live)
    };
    const std::vector<Setup> setups = {
        {Stage::None, "", ""},
        {Stage::Open, "open", "open"},
        {Stage::Accepted, "accepted", "accepted"},
        {Stage::Earlier, "credit-intent N\n", "reversal-intent N\n"},
        {Stage::Unknown, "unknown N\n", "reversal-unknown N\n"},
        {Stage::Unwritten, "credited N\n", "reversed N\n"},
        {Stage::NotSent, "not-sent N c\n", ""},
    };
    const auto lineOf = [](std::string text, int64_t id) {
        const size_t at = text.find('N');
        if (at != std::string::npos) text.replace(at, 1, std::to_string(id));
        return text;
    };
    int64_t id = 100;
    size_t refused = 0;
    for (Move move : {Move::Credit, Move::Reversal}) {
        for (const Setup& setup : setups) {
            const std::string& how = move == Move::Credit ? setup.credit : setup.reversal;
            if (setup.stage == Stage::NotSent && move == Move::Reversal) continue;
            for (Event event : {Event::Begin, Event::NoReply, Event::Unwritten, Event::HoldNotSent}) {
                if (event == Event::HoldNotSent && move == Move::Reversal) continue;
                ++id;
                SCOPED_TRACE(std::string(ledger::StageName(setup.stage)) + " / " + ledger::EventName(event) + " / " +
                             (move == Move::Credit ? "credit" : "reversal"));
                std::filesystem::remove(path);
                if (how != "open" && how != "accepted") Write(lineOf(how, id));
                ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
                if (how == "open" || how == "accepted") {
                    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), move, id));
                }
                if (how == "accepted") ledger::MarkAccepted(TestLedger(), move, id);
                ASSERT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                const std::string before = Read();
                const ledger::Transition* row = ledger::LiveTransition(move, setup.stage, event);
                LogCapture log;
                switch (event) {
                    case Event::Begin:
                        EXPECT_EQ(ledger::BeginIntent(TestLedger(), move, id), row != nullptr);
                        break;
                    case Event::NoReply:
                        ledger::SetHold(TestLedger(),
                                        move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown, id);
                        break;
                    case Event::Unwritten:
                        ledger::SetHold(
                            TestLedger(),
                            move == Move::Credit ? HoldKind::CreditedUnwritten : HoldKind::ReversedUnwritten, id);
                        break;
                    default:
                        EXPECT_EQ(ledger::HoldNotSent(TestLedger(), id, "c"), row != nullptr);
                        break;
                }
                // A hold set again where it stands already changes nothing.
                const bool again = (event == Event::NoReply && setup.stage == Stage::Unknown) ||
                                   (event == Event::Unwritten && setup.stage == Stage::Unwritten);
                if (row) {
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), row->to);
                } else if (again) {
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                } else {
                    ++refused;
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                    EXPECT_EQ(Read(), before);
                    EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order ") +
                                                          (move == Move::Credit ? "credit" : "reversal") +
                                                          " change refused, the ledger does not list it: stage " +
                                                          ledger::StageName(setup.stage) + ", event " +
                                                          ledger::EventName(event) + ", order id: " +
                                                          std::to_string(id) + "; nothing sent"))
                        << log.All();
                }
            }
        }
    }
    EXPECT_GT(refused, 0u);

    // Read back: each stage a file reaches, then each word of the stages.
    using ledger::lines::Word;
    const std::vector<std::pair<Stage, std::string>> fileStages = {
        {Stage::None, ""}, {Stage::Open, "intent"}, {Stage::Unknown, "unknown"}, {Stage::Unwritten, "unwritten"},
        {Stage::NotSent, "not-sent"}};
    const std::map<std::pair<Move, std::string>, std::string> reach = {
        {{Move::Credit, "intent"}, "credit-intent 7\n"},     {{Move::Reversal, "intent"}, "reversal-intent 7\n"},
        {{Move::Credit, "unknown"}, "unknown 7\n"},          {{Move::Reversal, "unknown"}, "reversal-unknown 7\n"},
        {{Move::Credit, "unwritten"}, "credited 7\n"},       {{Move::Reversal, "unwritten"}, "reversed 7\n"},
        {{Move::Credit, "not-sent"}, "not-sent 7 c\n"}};
    const std::vector<std::pair<Word, std::string>> words = {
        {Word::CreditIntent, "credit-intent 7"},   {Word::ReversalIntent, "reversal-intent 7"},
        {Word::CreditClosed, "credit-closed 7"},   {Word::ReversalClosed, "reversal-closed 7"},
        {Word::Unknown, "unknown 7"},              {Word::ReversalUnknown, "reversal-unknown 7"},
        {Word::Credited, "credited 7"},            {Word::Reversed, "reversed 7"},
        {Word::Written, "written 7"},              {Word::ReversalWritten, "reversal-written 7"},
        {Word::NotSent, "not-sent 7 c"},           {Word::NotSentClosed, "not-sent-closed 7"}};
    size_t damaged = 0;
    for (const auto& [word, text] : words) {
        const Move move = ledger::MoveOfWord(word);
        for (const auto& [stage, name] : fileStages) {
            std::string first;
            if (stage != Stage::None) {
                auto it = reach.find({move, name});
                if (it == reach.end()) continue;
                first = it->second;
            }
            SCOPED_TRACE(first + text);
            Write(first + text + "\n");
            const bool listed = ledger::ReplayedTransition(word, stage) != nullptr;
            LogCapture log;
            EXPECT_EQ(ledger::Load(TestLedger(), path, nullptr), listed);
            if (!listed) {
                ++damaged;
                EXPECT_TRUE(log.HasPrefix(Level::Error, "Payment order hold file line refused, the ledger does not "
                                                        "list its change: order id: 7"))
                    << log.All();
            }
        }
    }
    EXPECT_GT(damaged, 0u);
}

// A repeat of an agent's payment whose intent cannot be saved never began:
// the order intent it would have taken up stays as it was (of an earlier run,
// or not stored with its credit), held and resolved as before.
TEST_F(HoldFile, AnOrderIntentWhoseRepeatIsNotSavedStaysAsItWas) {
    using ledger::KeyedOrder;
    testenv::NewLedger({.write = testenv::HoldFileWrite});
    Write("order-intent QIWI/e\norder-not-sent QIWI/n c\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "here"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "here", true, "h");
    testenv::FailHoldFileWrites(true);
    for (const char* key : {"e", "n", "here"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", key));
    }
    testenv::FailHoldFileWrites(false);
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "QIWI", "e"));
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "QIWI", "n"));
    EXPECT_TRUE(ledger::InsertUnresolved(TestLedger(), "QIWI", "here"));
    const Keyed orders = {{{"QIWI", "e"}, KeyedOrder{80, kWait}},
                          {{"QIWI", "n"}, KeyedOrder{81, kWait}},
                          {{"QIWI", "here"}, KeyedOrder{82, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders)), 3);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 80));
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{81, "c"}, {82, "h"}}));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
}

// The agents' order intents have a table of their own: a change of this run
// that it does not list is refused (an Error line names the key, the stage
// and the event; nothing written, the stage as it was, and a payment refused
// its intent may store nothing); a listed one makes its row's stage and line,
// synced as the row says. Each stage is reached as a payment or a file
// reaches it, each event driven through the ledger's own calls.
TEST_F(HoldFile, EveryOrderIntentChangeItsTableDoesNotListIsRefused) {
    using ledger::KeyEvent;
    using ledger::KeyStage;
    using ledger::KeyedOrder;
    using ledger::lines::Word;
    const std::vector<KeyStage> stages = {KeyStage::None, KeyStage::InFlight, KeyStage::Stored, KeyStage::NotStored,
                                          KeyStage::Earlier};
    int64_t id = 200;
    testenv::NewLedger({.sync = countingSync});
    // Reaches the stage under the key (an earlier run's: read back from the file).
    const auto reach = [&](KeyStage stage, const std::string& key) {
        std::filesystem::remove(path);
        if (stage == KeyStage::Earlier) Write("order-intent QIWI/" + key + "\n");
        ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
        if (stage == KeyStage::InFlight || stage == KeyStage::Stored || stage == KeyStage::NotStored) {
            ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", key));
        }
        if (stage == KeyStage::Stored) ledger::OrderStored(TestLedger(), "QIWI", key, ++id);
        if (stage == KeyStage::NotStored) ledger::OrderNotStored(TestLedger(), "QIWI", key, false, "c");
        ASSERT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
    };
    size_t refused = 0;
    for (KeyStage stage : stages) {
        for (KeyEvent event : {KeyEvent::Begin, KeyEvent::Stored, KeyEvent::NotStored, KeyEvent::NotStoredBare,
                               KeyEvent::LeaveOpen, KeyEvent::End}) {
            const std::string key = "k" + std::to_string(++id);
            SCOPED_TRACE(std::string(ledger::KeyStageName(stage)) + " / " + ledger::KeyEventName(event));
            reach(stage, key);
            const std::string before = Read();
            const ledger::KeyTransition* row = ledger::KeyTransitionOf(stage, event, ledger::kLive);
            const int64_t order = ++id;
            syncCount = 0;
            LogCapture log;
            switch (event) {
                case KeyEvent::Begin: EXPECT_EQ(ledger::BeginOrderIntent(TestLedger(), "QIWI", key), row != nullptr); break;
                case KeyEvent::Stored: ledger::OrderStored(TestLedger(), "QIWI", key, order); break;
                case KeyEvent::NotStored: ledger::OrderNotStored(TestLedger(), "QIWI", key, false, "c"); break;
                case KeyEvent::NotStoredBare: ledger::OrderNotStored(TestLedger(), "QIWI", key, false, ""); break;
                case KeyEvent::LeaveOpen: ledger::LeaveOrderIntentOpen(TestLedger(), "QIWI", key); break;
                default: ledger::EndOrderIntent(TestLedger(), "QIWI", key); break;
            }
            EXPECT_EQ(ledger::CoveredByOrderIntent(TestLedger(), order), row && event == KeyEvent::Stored);
            if (row) {
                EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), row->to);
                std::string line;
                if (row->writes)
                    line = row->word == Word::OrderNotSent ? ledger::lines::Format(row->word, "QIWI", key, "c")
                                                           : ledger::lines::Format(row->word, "QIWI", key);
                EXPECT_EQ(Read(), before + line);
                EXPECT_EQ(syncCount.load(), row->synced ? 1 : 0);
                EXPECT_FALSE(log.HasPrefix(Level::Error, "")) << log.All();
            } else {
                ++refused;
                EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
                EXPECT_EQ(Read(), before);
                EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order intent change refused, the ledger does "
                                                              "not list it: stage ") +
                                                      ledger::KeyStageName(stage) + ", event " +
                                                      ledger::KeyEventName(event) + ", transaction_id: " + key +
                                                      ", payment system: QIWI; nothing changed"))
                    << log.All();
            }
        }
    }
    EXPECT_GT(refused, 0u);

    // Resolved by the order under the key: only an intent no payment holds
    // (not stored, earlier); one a payment holds is left to it, nothing written.
    for (KeyStage stage : stages) {
        const std::string key = "r" + std::to_string(++id);
        SCOPED_TRACE(std::string("resolve ") + ledger::KeyStageName(stage));
        reach(stage, key);
        const std::string before = Read();
        const Keyed orders = {{{"QIWI", key}, KeyedOrder{++id, kWait}}};
        ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
        const KeyEvent event = stage == KeyStage::NotStored ? KeyEvent::HeldNotSent : KeyEvent::HeldUnknown;
        if (const ledger::KeyTransition* row = ledger::KeyTransitionOf(stage, event, ledger::kLive)) {
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), row->to);
            const std::string text = Read();
            EXPECT_NE(text.find(ledger::lines::Format(row->word, "QIWI", key)), std::string::npos) << text;
            EXPECT_TRUE(event == KeyEvent::HeldNotSent ? ledger::CreditNotSent(TestLedger(), id)
                                                       : ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id));
        } else {
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
            EXPECT_EQ(Read(), before);
        }
    }

    // Read back, each order word is taken from every stage a file reaches
    // (a rewrite copies what is open, then the lines written meanwhile
    // follow), and its row says what it leaves.
    const std::vector<std::pair<std::string, std::string>> reached = {
        {"none", ""}, {"earlier", "order-intent QIWI/k\n"}, {"earlier, its credit kept", "order-not-sent QIWI/k c\n"}};
    for (const auto& [name, first] : reached) {
        for (const std::string line : {"order-intent QIWI/k", "order-not-sent QIWI/k d", "order-closed QIWI/k"}) {
            SCOPED_TRACE(name + " / " + line);
            Write(first + line + "\n");
            ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
            const Word word = ledger::lines::Parse(line)->word;
            const ledger::KeyTransition* row = ledger::KeyTransitionOf(
                first.empty() ? KeyStage::None : KeyStage::Earlier, ledger::KeyEventOfWord(word), ledger::kReplay);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "k"), row->to);
            EXPECT_EQ(ledger::Pending(TestLedger()), row->to == KeyStage::Earlier);
        }
    }
}

}  // namespace
}  // namespace orderholds
