#include "payments/one_credit.hpp"
#include "payments/payments.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "json/quote.hpp"
#include "ledger/ledger.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

namespace payments {

namespace {

std::string transactionText(const db::PaymentOrder& order, const std::string& transactionID) {
    return order.PaymentSystemName + " transaction " + json::Quote(logging::Bounded(transactionID));
}

std::string belongs(const db::PaymentOrder& order, const std::string& transactionID, int64_t other,
                    const std::string& outcome) {
    return transactionText(order, transactionID) + " already belongs to payment order " + std::to_string(other) +
           ", payment order " + std::to_string(order.ID) + " " + outcome;
}

void notLookedUp(const db::PaymentOrder& order, const std::string& transactionID, const std::string& outcome,
                 const std::string& error) {
    logging::Error(transactionText(order, transactionID) + " not looked up, payment order " +
                   std::to_string(order.ID) + " " + outcome + ": " + error);
}

// What another order carrying the transaction id is to this one, by weight.
enum class Other {
    Carries,   // it carries the id (its state aside)
    UnderWay,  // its credit under way or held, outcome not recorded
    Credited,  // credited: its state neither wait nor error, or held credited with the id
};

// The pause point of the tests (SetOrdersReadPauseForTests); armed only
// while one is set, so that the settlement reads no lock otherwise.
std::atomic<bool> g_pauseArmed{false};
std::mutex g_pauseMu;
std::function<void(int64_t)> g_pause;

void pauseAfterOrdersRead(int64_t orderID) {
    if (!g_pauseArmed.load(std::memory_order_acquire)) return;
    std::function<void(int64_t)> pause;
    {
        std::lock_guard<std::mutex> lock(g_pauseMu);
        pause = g_pause;
    }
    if (pause) pause(orderID);
}

// The first other order of the order's id space with the transaction id that
// is at least `least`: the database's orders, then those the ledger holds
// credited with the id, whose id is not written yet (the same lock name).
// false (an Error line) when they could not be read; *found -1 when there is
// none.
//
// The ledger is looked at first, the database after: every writer writes an
// order's state (with the id it stores) before it ends the credit's record
// in the ledger, so a credit whose record ended before the look shows in the
// database, and one whose record did not shows in the look
// (ledger::OutstandingCredits). A credit that begins after the look needs
// the transaction's lock, which the caller holds.
bool firstOther(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& transactionID,
                const std::string& lockName, Other least, const std::string& outcome, int64_t* found, Other* what) {
    *found = -1;
    const ledger::OutstandingCredits outstanding = ledger::CreditsOutstanding(ledger);
    std::vector<std::string> space;
    std::vector<db::PaymentOrder> others;
    std::string error;
    if (!IdSpaceOf(order.PaymentSystemName, space, &error) ||
        !db::SelectPaymentOrdersViaTransactionID(transactionID, space, others, &error)) {
        notLookedUp(order, transactionID, outcome, error);
        return false;
    }
    pauseAfterOrdersRead(order.ID);
    for (const db::PaymentOrder& other : others) {
        if (other.ID == order.ID) continue;
        const int64_t state = other.State.value_or(db::order_state::error);
        Other is = Other::Carries;
        if (state != db::order_state::wait && state != db::order_state::error) {
            is = Other::Credited;
        } else if (outstanding.Has(other.ID)) {
            is = Other::UnderWay;
        }
        if (is >= least) {
            *found = other.ID;
            *what = is;
            return true;
        }
    }
    // A credit whose state could not be written keeps the transaction id it
    // was to store with it in the ledger until it is written.
    for (const auto& [held, heldID] : outstanding.unwritten) {
        if (held == order.ID || heldID.empty()) continue;
        std::string name;
        if (!TransactionLockName(order.PaymentSystemName, heldID, name, nullptr) || name != lockName)
            continue;
        db::PaymentOrder other;
        if (!db::SelectPaymentOrder(std::to_string(held), other, &error)) {
            if (db::IsNoRows(error)) continue;
            notLookedUp(order, transactionID, outcome, error);
            return false;
        }
        if (!TransactionLockName(other.PaymentSystemName, heldID, name, nullptr) || name != lockName) continue;
        *found = held;
        *what = Other::Credited;
        return true;
    }
    return true;
}

void elsewhere(const db::PaymentOrder& order, const std::string& transactionID, const std::string& outcome) {
    logging::Error(transactionText(order, transactionID) + " is being stored or settled for another order now, payment order " +
                   std::to_string(order.ID) + " " + outcome);
}

}  // namespace

void SetOrdersReadPauseForTests(std::function<void(int64_t orderID)> pause) {
    std::lock_guard<std::mutex> lock(g_pauseMu);
    g_pauseArmed.store(static_cast<bool>(pause), std::memory_order_release);
    g_pause = std::move(pause);
}

bool TransactionLockName(const std::string& orderName, const std::string& transactionID, std::string& out,
                         std::string* error) {
    std::vector<std::string> space;
    std::string name, id;
    if (!IdSpaceOf(orderName, space, error) || !db::FoldTextKey(space.front(), name, error) ||
        !db::FoldTextKey(transactionID, id, error))
        return false;
    out = "transaction " + name + " " + id;
    return true;
}

Holder TransactionHolder(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& transactionID,
                         const std::string& outcome) {
    std::string lockName, error;
    if (!TransactionLockName(order.PaymentSystemName, transactionID, lockName, &error)) {
        notLookedUp(order, transactionID, outcome, error);
        return Holder::Unknown;
    }
    int64_t other = -1;
    Other what = Other::Carries;
    if (!firstOther(ledger, order, transactionID, lockName, Other::Carries, outcome, &other, &what))
        return Holder::Unknown;
    if (other < 0) return Holder::Free;
    logging::Error(belongs(order, transactionID, other, outcome));
    return Holder::Taken;
}

Store StoreTransactionID(ledger::Ledger& ledger, db::PaymentOrder& order, const std::string& transactionID) {
    constexpr const char* kOutcome = "not stored";
    std::optional<ledger::SettlementKeyLock> lock;
    if (!transactionID.empty()) {
        std::string lockName, error;
        if (!TransactionLockName(order.PaymentSystemName, transactionID, lockName, &error)) {
            notLookedUp(order, transactionID, kOutcome, error);
            return Store::Failed;
        }
        lock.emplace(ledger, lockName, std::try_to_lock);
        if (!lock->OwnsLock()) {
            elsewhere(order, transactionID, kOutcome);
            return Store::Taken;
        }
        switch (TransactionHolder(ledger, order, transactionID, kOutcome)) {
            case Holder::Free:
                break;
            case Holder::Taken:
                return Store::Taken;
            case Holder::Unknown:
                return Store::Failed;
        }
    }
    db::PaymentOrder updated = order;
    updated.TransactionID = transactionID;
    if (!db::UpdatePaymentOrders(updated, nullptr)) return Store::Failed;
    order = updated;
    return Store::Stored;
}

TransactionClaim::TransactionClaim(ledger::Ledger& ledger, const db::PaymentOrder& order) {
    if (!order.TransactionID || order.TransactionID->empty()) return;
    constexpr const char* kOutcome = "not credited";
    const std::string& transactionID = *order.TransactionID;
    allowed_ = false;
    std::string lockName, error;
    if (!TransactionLockName(order.PaymentSystemName, transactionID, lockName, &error)) {
        notLookedUp(order, transactionID, kOutcome, error);
        return;
    }
    lock_.emplace(ledger, lockName, std::try_to_lock);
    if (!lock_->OwnsLock()) {
        elsewhere(order, transactionID, kOutcome);
        return;
    }
    int64_t other = -1;
    Other what = Other::Carries;
    if (!firstOther(ledger, order, transactionID, lockName, Other::UnderWay, kOutcome, &other, &what)) return;
    if (other >= 0) {
        logging::Error(belongs(order, transactionID, other, kOutcome) +
                       (what == Other::UnderWay ? ": the credit of payment order " + std::to_string(other) +
                                                      " is under way or held"
                                                : std::string()));
        return;
    }
    allowed_ = true;
}

}  // namespace payments
