// A ledger works with the core and the database it is handed
// (Ledger::Options::billing) and reaches no other: this program opens no
// database and runs no core, so a call that went past the fakes would fail.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/client.hpp"
#include "db/unsent_credits.hpp"
#include "ledger/billing.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "ledger/locks.hpp"
#include "ledger/transfer.hpp"

namespace {

// A core and a billing database of the test's own: what the ledger sends
// and asks, and the orders' states it reads and writes.
struct FakeBilling {
    core::PaymentOutcome outcome = core::PaymentOutcome::Accepted;
    std::vector<double> posted;
    std::map<int64_t, int64_t> states;
    std::vector<std::string> folded;
    std::vector<std::string> refusals;

    // The held credits waiting for a sender (order id: credit), and who took
    // each up ("" while it waits); whether the core answers the question
    // asked before a pass.
    std::map<int64_t, std::string> unsent;
    std::map<int64_t, std::string> claimed;
    bool answers = true;

    ledger::Ledger& Make(size_t heldSendBatch = 200) {
        auto b = std::make_shared<ledger::Billing>(ledger::Unreachable());
        b->coreReachable = [this] { return answers; };
        b->waitingUnsentCredits = [this](std::vector<db::UnsentCredit>& out, size_t limit, std::string*) {
            out.clear();
            for (const auto& [id, credit] : unsent)
                if (claimed[id].empty() && out.size() < limit) out.push_back({id, credit});
            return true;
        };
        b->claimUnsentCredit = [this](int64_t id, const std::string& who, std::string*) {
            if (!claimed[id].empty()) return db::Claim::Taken;
            claimed[id] = who;
            return db::Claim::Ours;
        };
        b->releaseUnsentCredit = [this](int64_t id, const std::string& who, std::string*) {
            if (claimed[id] == who) claimed[id].clear();
            return true;
        };
        b->postPayment = [this](const core::CorePayment& payment) {
            posted.push_back(payment.PaymentIncurrency);
            return outcome;
        };
        b->foldTextKey = [this](std::string_view text, std::string& out, std::string*) {
            folded.emplace_back(text);
            out = std::string(text);
            return true;
        };
        b->selectPaymentOrder = [this](const std::string& id, db::PaymentOrder& out, std::string* error) {
            const auto it = states.find(std::stoll(id));
            if (it == states.end()) {
                *error = db::kErrNoRows;
                return false;
            }
            out = db::PaymentOrder{};
            out.ID = it->first;
            out.State = it->second;
            return true;
        };
        b->updatePaymentOrderFrom = [this](const db::PaymentOrder& order, int64_t from, int, int64_t* found,
                                           std::string*) {
            int64_t& state = states[order.ID];
            if (found) *found = state;
            if (state != from) return db::StateWrite::Moved;
            state = order.State.value_or(db::order_state::error);
            return db::StateWrite::Written;
        };
        b->recordCoreRefusal = [this](int64_t id, const std::string& refusal, const std::string&, std::string*) {
            refusals.push_back(std::to_string(id) + " " + refusal);
            return true;
        };
        ledger_ = std::make_unique<ledger::Ledger>(
            ledger::Ledger::Options{.billing = std::move(b), .heldSendBatch = heldSendBatch});
        EXPECT_TRUE(ledger::Load(*ledger_, "", nullptr));
        return *ledger_;
    }

private:
    std::unique_ptr<ledger::Ledger> ledger_;
};

core::CorePayment credit(double amount) {
    core::CorePayment payment;
    payment.AccountID = 101;
    payment.PaymentIncurrency = amount;
    return payment;
}

// A credit goes to the core handed in, and its outcome is kept as ever:
// taken and written, refused, or held when the core gave no reply.
TEST(LedgerBilling, ACreditGoesToTheCoreItIsHanded) {
    struct Case {
        core::PaymentOutcome outcome;
        int64_t stateAfter;  // as the fake database holds it
        bool heldUnknown;
    };
    const Case cases[] = {
        {core::PaymentOutcome::Accepted, db::order_state::success, false},
        {core::PaymentOutcome::Refused, db::order_state::wait, false},
        {core::PaymentOutcome::Unknown, db::order_state::wait, true},
    };
    for (const Case& c : cases) {
        FakeBilling fake;
        fake.outcome = c.outcome;
        fake.states[7] = db::order_state::wait;
        ledger::Ledger& ledger = fake.Make();
        ledger::Transfer transfer(ledger, ledger::Move::Credit, 7, credit(10));
        EXPECT_EQ(transfer.Send(), c.outcome);
        if (transfer.Accepted()) {
            db::PaymentOrder order;
            order.ID = 7;
            int64_t found = -1;
            std::string error;
            EXPECT_EQ(transfer.WriteState(order, db::order_state::wait, 1, &found, &error), db::StateWrite::Written);
        }
        EXPECT_EQ(fake.posted, std::vector<double>{10});
        EXPECT_EQ(fake.states[7], c.stateAfter);
        EXPECT_EQ(ledger::HasHold(ledger, ledger::HoldKind::CreditUnknown, 7), c.heldUnknown);
        EXPECT_EQ(ledger::StageOf(ledger, ledger::Move::Credit, 7),
                  c.heldUnknown ? ledger::Stage::Unknown : ledger::Stage::None);
        if (!c.heldUnknown) continue;
        // Settled by hand in its database: the hold ends.
        fake.states[7] = db::order_state::success;
        ledger::EndHoldsSettledByHand(ledger);
        EXPECT_FALSE(ledger::HasHold(ledger, ledger::HoldKind::CreditUnknown, 7));
    }
}

// The key locks fold through it, the locked order is read in it, and the
// core's refusal is recorded there.
TEST(LedgerBilling, LocksReadsAndRecordsGoToTheDatabaseItIsHanded) {
    FakeBilling fake;
    fake.states[9] = db::order_state::wait;
    ledger::Ledger& ledger = fake.Make();
    {
        ledger::TransactionKeyLock lock(ledger);
        std::string error;
        ASSERT_TRUE(lock.Lock("QIWI", "t-1", &error)) << error;
    }
    EXPECT_EQ(fake.folded, (std::vector<std::string>{"QIWI", "t-1"}));
    ledger::LockedOrder locked(ledger, 9);
    EXPECT_EQ(locked.read, db::Lookup::Found);
    EXPECT_EQ(locked.order.ID, 9);
    ledger::LockedOrder missing(ledger, 10);
    EXPECT_EQ(missing.read, db::Lookup::Missing);
    std::string error;
    EXPECT_TRUE(ledger::RecordCoreRefusal(ledger, 9, db::kCoreRefused, &error));
    EXPECT_EQ(fake.refusals, std::vector<std::string>{std::string("9 ") + db::kCoreRefused});
}

// A ledger handed none reaches nothing: no credit leaves, no order is read.
TEST(LedgerBilling, OneHandedNoneReachesNothing) {
    ledger::Ledger bare;
    ASSERT_TRUE(ledger::Load(bare, "", nullptr));
    ledger::Transfer transfer(bare, ledger::Move::Credit, 7, credit(10));
    EXPECT_EQ(transfer.Send(), core::PaymentOutcome::NotReached);
    EXPECT_EQ(ledger::StageOf(bare, ledger::Move::Credit, 7), ledger::Stage::None);
    ledger::LockedOrder locked(bare, 7);
    EXPECT_EQ(locked.read, db::Lookup::Failed);
    std::string error;
    ledger::TransactionKeyLock lock(bare);
    EXPECT_FALSE(lock.Lock("QIWI", "t-1", &error));
}

// The held credits' sender: nothing begins while the core does not answer
// the question asked before a pass; a pass looks at heldSendBatch rows at
// most, and a full batch sent asks for the next pass at once; a send met by
// no reply ends the pass (that credit stays unknown, recorded, never sent
// again), the rest waiting for the next pass; a refusal does not.
TEST(LedgerBilling, HeldCreditsGoInBatchesAndASilenceEndsThePass) {
    FakeBilling fake;
    for (int64_t id = 1; id <= 5; ++id) {
        fake.states[id] = db::order_state::wait;
        fake.unsent[id] = core::HeldCredit(credit(static_cast<double>(id)));
    }
    ledger::Ledger& ledger = fake.Make(2);
    const auto never = [] { return false; };
    struct Pass {
        bool answers;
        core::PaymentOutcome outcome;
        std::vector<double> posted;  // by this pass
        bool more;
    };
    const std::vector<Pass> passes = {
        {false, core::PaymentOutcome::Accepted, {}, false},
        {true, core::PaymentOutcome::Accepted, {1, 2}, true},
        {true, core::PaymentOutcome::Unknown, {3}, false},
        {true, core::PaymentOutcome::Refused, {4, 5}, true},
        {true, core::PaymentOutcome::Accepted, {}, false},
    };
    for (size_t i = 0; i < passes.size(); ++i) {
        SCOPED_TRACE(i);
        const Pass& p = passes[i];
        fake.answers = p.answers;
        fake.outcome = p.outcome;
        fake.posted.clear();
        bool more = !p.more;
        EXPECT_TRUE(ledger::SettleUnsentCredits(ledger, never, &more));
        EXPECT_EQ(fake.posted, p.posted);
        EXPECT_EQ(more, p.more);
    }
    EXPECT_EQ(fake.states[1], db::order_state::success);
    EXPECT_EQ(fake.states[3], db::order_state::wait);
    EXPECT_TRUE(ledger::HasHold(ledger, ledger::HoldKind::CreditUnknown, 3));
    EXPECT_EQ(fake.refusals, (std::vector<std::string>{"3 " + std::string(db::kCoreNoReply),
                                                       "4 " + std::string(db::kCoreRefused),
                                                       "5 " + std::string(db::kCoreRefused)}));
}

}  // namespace
