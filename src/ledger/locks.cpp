/*
 * Serialises work on one order, account, settlement key or agent transaction through named locks,
 * and reads an order once its locks are held. Order, account and settlement key locks share one
 * table, settlementLocks, while transaction key locks have their own, keyLocks. A LockedOrder
 * takes the transaction's or agent's lock first, the order's lock next, and reads the row last.
 */
#include "ledger/locks.hpp"

#include "ledger/internal/state.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

namespace {

// The prefix keeps equal ids apart in the shared table: order 7 locks "order 7", account 7 locks
// "account 7".
std::string orderKey(int64_t id) { return "order " + std::to_string(id); }
std::string accountKey(int64_t id) { return "account " + std::to_string(id); }

}  // namespace

TransactionKeyLock::~TransactionKeyLock() { Unlock(); }

bool TransactionKeyLock::Lock(const std::string& orderName, const std::string& transactionID, std::string* error) {
    // A repeated call keeps the pair locked first; its arguments are not looked at.
    if (held_) return true;
    std::string name, key;
    const Billing& billing = ledger_.state().billing();
    if (!billing.foldTextKey(orderName, name, error) || !billing.foldTextKey(transactionID, key, error)) return false;
    key_ = name + "|" + key;
    // Held by another payment of the pair (on a worker, across its call to
    // the core, say): waited for up to the request's deadline, a fiber parked.
    if (!ledger_.state().keyLocks.LockUntil(key_, runtime::fiber::Deadline())) {
        if (error) *error = std::string(db::kErrTimedOut) + " (another payment holds the transaction's lock)";
        return false;
    }
    // Set only once the lock is taken, so after a failed Lock the destructor releases nothing.
    held_ = true;
    return true;
}

void TransactionKeyLock::Unlock() {
    if (!held_) return;
    held_ = false;
    ledger_.state().keyLocks.Unlock(key_);
}

OrderLock::OrderLock(Ledger& ledger, int64_t orderID)
    : concurrent::KeyLock(ledger.state().settlementLocks, orderKey(orderID)) {}

OrderLock::OrderLock(Ledger& ledger, int64_t orderID, std::try_to_lock_t)
    : concurrent::KeyLock(ledger.state().settlementLocks, orderKey(orderID), std::try_to_lock) {}

AccountChargeLock::AccountChargeLock(Ledger& ledger, int64_t accountID)
    : concurrent::KeyLock(ledger.state().settlementLocks, accountKey(accountID)) {}

AccountChargeLock::AccountChargeLock(Ledger& ledger, int64_t accountID, std::try_to_lock_t)
    : concurrent::KeyLock(ledger.state().settlementLocks, accountKey(accountID), std::try_to_lock) {}

SettlementKeyLock::SettlementKeyLock(Ledger& ledger, const std::string& key)
    : concurrent::KeyLock(ledger.state().settlementLocks, "key " + key) {}

SettlementKeyLock::SettlementKeyLock(Ledger& ledger, const std::string& key, std::try_to_lock_t)
    : concurrent::KeyLock(ledger.state().settlementLocks, "key " + key, std::try_to_lock) {}

LockedOrder::LockedOrder(Ledger& ledger, int64_t orderID, const std::string& transaction)
    : ledger_(ledger), agentKey_(ledger) {
    // With an empty transaction only the order's lock is taken.
    if (!transaction.empty()) transaction_.emplace(ledger, transaction);
    readOrder(orderID);
}

// A failed read or key lock returns early, with error set and lock_ never taken; a missing row
// goes on to readOrder.
LockedOrder::LockedOrder(Ledger& ledger, int64_t orderID, AgentKey) : ledger_(ledger), agentKey_(ledger) {
    // The order as read before its locks: only to learn the agent's key.
    if (!ledger.state().billing().selectPaymentOrder(std::to_string(orderID), order, &error) && !db::IsNoRows(error))
        return;
    if (order.TransactionID && !order.TransactionID->empty() &&
        !agentKey_.Lock(order.PaymentSystemName, *order.TransactionID, &error))
        return;
    readOrder(orderID);
}

void LockedOrder::readOrder(int64_t orderID) {
    lock_.emplace(ledger_, orderID);
    // Drops what the read before the locks left, its "no rows" error included.
    error.clear();
    order = db::PaymentOrder{};
    const bool found = ledger_.state().billing().selectPaymentOrder(std::to_string(orderID), order, &error);
    read = db::LookupOf(found, error);
}

}  // namespace ledger
