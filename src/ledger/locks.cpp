#include "ledger/locks.hpp"

#include "ledger/state.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

namespace {

std::string_view DropTrailingBlanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string orderKey(int64_t id) { return "order " + std::to_string(id); }
std::string accountKey(int64_t id) { return "account " + std::to_string(id); }

}  // namespace

bool FoldTextKey(std::string_view text, std::string& out, std::string* error) {
    out.clear();
    text = DropTrailingBlanks(text);
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // utf8mb4_general_ci weighs an ASCII character as its upper-case form.
        static const char* hex = "0123456789ABCDEF";
        out.reserve(text.size() * 4);
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            out += "00";
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
        return true;
    }
    db::Rows rows;
    std::string err;
    if (!db::Handle()->Query("SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci))",
                             {std::string(text)}, rows, &err) ||
        rows.Empty() || !rows.ScanColumn(0, 0, out, &err)) {
        if (error) *error = err.empty() ? std::string("no comparison form of the key") : err;
        out.clear();
        return false;
    }
    return true;
}

TransactionKeyLock::~TransactionKeyLock() { Unlock(); }

bool TransactionKeyLock::Lock(const std::string& orderName, const std::string& transactionID, std::string* error) {
    if (held_) return true;
    std::string name, key;
    if (!FoldTextKey(orderName, name, error) || !FoldTextKey(transactionID, key, error)) return false;
    key_ = name + "|" + key;
    // Held by another payment of the pair (on a worker, across its call to
    // the core, say): waited for up to the request's deadline, a fiber parked.
    if (!ledger_.state().keyLocks.LockUntil(key_, runtime::fiber::Deadline())) {
        if (error) *error = std::string(db::kErrTimedOut) + " (another payment holds the transaction's lock)";
        return false;
    }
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
    if (!transaction.empty()) transaction_.emplace(ledger, transaction);
    readOrder(orderID);
}

LockedOrder::LockedOrder(Ledger& ledger, int64_t orderID, AgentKey) : ledger_(ledger), agentKey_(ledger) {
    // The order as read before its locks: only to learn the agent's key.
    if (!db::SelectPaymentOrder(std::to_string(orderID), order, &error) && !db::IsNoRows(error)) return;
    if (order.TransactionID && !order.TransactionID->empty() &&
        !agentKey_.Lock(order.PaymentSystemName, *order.TransactionID, &error))
        return;
    readOrder(orderID);
}

void LockedOrder::readOrder(int64_t orderID) {
    lock_.emplace(ledger_, orderID);
    error.clear();
    order = db::PaymentOrder{};
    const bool found = db::SelectPaymentOrder(std::to_string(orderID), order, &error);
    read = db::LookupOf(found, error);
}

}  // namespace ledger
