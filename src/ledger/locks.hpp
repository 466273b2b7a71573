#pragma once
// The locks that money takes, in one order: an agent's transaction key
// (TransactionKeyLock), an account's recurrent charges (AccountChargeLock),
// a provider transaction's (SettlementKeyLock), an order's (OrderLock); and
// the order read once its locks are held (LockedOrder). Their tables are the
// ledger's: each is taken in the ledger it is given.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "concurrent/key_locks.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "ledger/ledger.hpp"

namespace ledger {

// The lock of one (order name, transaction key) pair, the two texts folded as
// the database compares them (utf8mb4_general_ci: letter case and trailing
// blanks ignored; the ledger's Billing::foldTextKey, db::FoldTextKey), so
// that two keys the database takes as equal share a lock.
// A thread may take a lock it already holds.
class TransactionKeyLock {
public:
    explicit TransactionKeyLock(Ledger& ledger) : ledger_(ledger) {}
    ~TransactionKeyLock();
    TransactionKeyLock(const TransactionKeyLock&) = delete;
    TransactionKeyLock& operator=(const TransactionKeyLock&) = delete;

    // Waits for the pair's lock, up to the deadline of the request it serves
    // (runtime::fiber::Deadline(); a fiber parked). False (with the error)
    // when the texts could not be folded or the deadline came first, as a
    // statement that ran out; nothing is held then.
    bool Lock(const std::string& orderName, const std::string& transactionID, std::string* error);
    void Unlock();

private:
    Ledger& ledger_;
    std::string key_;
    bool held_ = false;
};

// One settlement per order at a time: the lock of an order is held by
// whatever settles it (a checker pass for that order, the immediate check, a
// provider's return or notification, a recurrent charge) from reading the
// order to writing its state, across its provider requests and its crediting
// call. A stuck provider or core holds only the orders it is asked about.
// Locks are taken in this order: an account's, then a provider transaction's
// (SettlementKeyLock), then an order's; a thread may take one it holds.
class OrderLock : public concurrent::KeyLock {
public:
    OrderLock(Ledger& ledger, int64_t orderID);
    // Takes it only when that needs no wait (see OwnsLock).
    OrderLock(Ledger& ledger, int64_t orderID, std::try_to_lock_t);
};

// The recurrent charges of one account: held from the check that no earlier
// charge of the account is unsettled until the charge is settled or left
// waiting, so an account is charged only when no earlier charge of it is.
class AccountChargeLock : public concurrent::KeyLock {
public:
    AccountChargeLock(Ledger& ledger, int64_t accountID);
    AccountChargeLock(Ledger& ledger, int64_t accountID, std::try_to_lock_t);
};

// Any other thing of settlement that must be taken by one order at a time
// (a provider's transaction id that at most one order may carry), by name.
class SettlementKeyLock : public concurrent::KeyLock {
public:
    SettlementKeyLock(Ledger& ledger, const std::string& key);
    // Takes it only when that needs no wait (see OwnsLock): how it is taken
    // while an order's lock is held already.
    SettlementKeyLock(Ledger& ledger, const std::string& key, std::try_to_lock_t);
};

// An order read as it stands once its locks are held: whatever settles or
// writes an order takes them through here, in the one order above. First the
// lock of the agent's transaction key the order carries (agentKey: the order
// is read once before, to learn it; an agent's cancellation holds it), then
// the provider transaction's (transaction: its SettlementKeyLock name, none
// when empty), then the order's; then the order is read. The locks are held
// until this is destroyed. read tells Found, Missing (no such order) and
// Failed (the database could not answer, or the agent's key could not be
// locked; the error in error).
class LockedOrder {
public:
    struct AgentKey {};
    LockedOrder(Ledger& ledger, int64_t orderID, const std::string& transaction = {});
    LockedOrder(Ledger& ledger, int64_t orderID, AgentKey);
    LockedOrder(const LockedOrder&) = delete;
    LockedOrder& operator=(const LockedOrder&) = delete;

    db::Lookup read = db::Lookup::Failed;
    db::PaymentOrder order;
    std::string error;

private:
    void readOrder(int64_t orderID);

    Ledger& ledger_;
    TransactionKeyLock agentKey_;
    std::optional<SettlementKeyLock> transaction_;
    std::optional<OrderLock> lock_;
};

}  // namespace ledger
