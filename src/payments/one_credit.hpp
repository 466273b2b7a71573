#pragma once
// One provider payment credits one order. A transaction id that stands on an
// order of a provider's id space (the order names of the entries whose
// payment ids that provider issues, IdSpaceOf) is stored on no other order of
// the space, and no other order carrying it is credited while that one is
// credited or its credit is under way: a provider that hands out one id twice
// (an idempotence key used again after a restore), a notification sent again
// for another order, or two entries reaching one provider credit nothing a
// second time.
//
// The rule is kept under the provider transaction's lock (a
// SettlementKeyLock named by TransactionLockName), held from the look for
// other orders with the id to the write that stores it, or to the credit's
// sending (from its intent on, the ledger shows the credit under way until
// the order's state is written). In the lock order it comes before an
// order's lock: what already holds an order's lock only tries it, and a
// transaction whose lock is held elsewhere (another order being stored or
// settled with it right now) is neither stored nor credited then.
//
// The lock does not cover every writer: a settlement lets it go once its
// credit has left, before the order's state is written, and the held-orders
// writer writes a held state under the order's lock alone. What keeps the
// look true under them is the order of its reads: every writer writes the
// order's state (with the id stored with it) before it ends the credit's
// record in the ledger, and the look reads the ledger's records first and
// the database after (ledger::OutstandingCredits). A writer that ended its
// record before the look shows in the database; one that did not shows in
// the ledger; a credit that begins after the look needs the lock the look
// holds. A transaction id that reaches the database only with a credited
// order's state (ChronoPay's, RFI's) is settled under its lock to the state's
// write, or held with the id in the ledger when that write failed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/orders.hpp"
#include "ledger/locks.hpp"

namespace payments {

// The name of a provider transaction's lock: the name of the order name's id
// space and the transaction id, folded as the database compares them, so that
// the orders of every entry of one provider share it. False (the error) when
// they could not be folded.
bool TransactionLockName(const std::string& orderName, const std::string& transactionID, std::string& out,
                         std::string* error);

// Whether another order of the order's id space carries the transaction id,
// deleted ones included: Free; Taken, with the Error line "<name> transaction
// "<id>" already belongs to payment order <other>, payment order <order>
// <outcome>"; Unknown when the database could not answer (an Error line
// naming the order). Called under the transaction's lock. ledger: the one
// whose records tell the credits under way or held (as in every call below,
// whose locks are taken in it).
enum class Holder { Free, Taken, Unknown };
Holder TransactionHolder(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& transactionID,
                         const std::string& outcome);

// Stores the provider's transaction id on the order (UpdatePaymentOrders),
// under the transaction's lock, tried: Stored; Taken when another order
// carries it or its lock is held elsewhere (an Error line naming both
// orders, or the order); Failed when the look-up or the write failed (the
// caller logs it). On anything but Stored the order is as it was.
enum class Store { Stored, Taken, Failed };
Store StoreTransactionID(ledger::Ledger& ledger, db::PaymentOrder& order, const std::string& transactionID);

// Settlement's side, under the order's lock, before a paid order's credit is
// sent (CreditPaidOrder): takes the lock of the order's transaction, tried,
// and holds it while this lives; Allowed tells whether the order may be
// credited. A payment the provider reports failed still fails its order. It
// may not when another order of its id space carrying its transaction id is
// credited (its state neither wait nor error, or the ledger holds it
// credited with that id) or its credit is under way or held (the ledger),
// nor when the lock is held elsewhere or the other orders could not be read.
// Each refusal is an Error line naming the order (and the other one); the
// order is left waiting. An order without a transaction id may be credited.
class TransactionClaim {
public:
    TransactionClaim(ledger::Ledger& ledger, const db::PaymentOrder& order);
    TransactionClaim(const TransactionClaim&) = delete;
    TransactionClaim& operator=(const TransactionClaim&) = delete;

    bool Allowed() const { return allowed_; }

private:
    std::optional<ledger::SettlementKeyLock> lock_;
    bool allowed_ = true;
};

// A pause point for tests between two steps of the look for other orders:
// called, when set, with the order's id once the orders that carry its
// transaction id have been read from the database, before anything is
// decided from them. Empty (nothing called) unless a test sets one; an empty
// function ends it.
void SetOrdersReadPauseForTests(std::function<void(int64_t orderID)> pause);

}  // namespace payments
