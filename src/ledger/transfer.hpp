#pragma once
// One credit or reversal of a payment order: the one way money moves to the
// core. Made, it names the order and the payment; Send writes its intent
// ahead in the hold file (synced) and posts it; one call records what became
// of the order's state once the core took it (Record, WriteState), closing
// the intent or holding the order. A request without a reply holds the
// order (unknown, settled by hand); a refusal, or nothing sent, closes the
// intent at once (a credit that never reached the core is then held not
// sent by its caller: HoldNotSent). Nothing here re-sends a payment: a
// transfer is sent once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/client.hpp"
#include "db/orders.hpp"
#include "ledger/ledger.hpp"
#include "ledger/locks.hpp"

namespace ledger {

class Transfer {
public:
    Transfer(Ledger& ledger, Move move, int64_t orderID, core::CorePayment payment);
    // The transfer of the order whose payment is told later (SetPayment: a
    // settlement's, made before the status check that sends it), or that
    // only records what became of the order's state.
    Transfer(Ledger& ledger, Move move, int64_t orderID);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // Ends the mark of a credit that waited to begin (see Send). Destroyed by
    // an exception, it records no outcome: an intent it left open stays open
    // (LeaveOpen), to be resolved by the order's state.
    ~Transfer();

    // The payment it sends.
    void SetPayment(core::CorePayment payment);
    int64_t OrderID() const { return orderID_; }
    // The ledger it moves money in.
    Ledger& InLedger() const { return ledger_; }

    // Posts it to the core, its intent made durable first. Accepted leaves the
    // intent open until Record. When it cannot begin (MovesBarred, an intent
    // that could not be saved, no worker free to send it) it waits, parked in
    // a fiber, until it can or until waitUntil (the request's deadline; by
    // default it does not wait), and then, or at once when the bar lasts,
    // gives NotBegun: with the reason in *notBegun for the caller's own Error
    // line, else with one Error line naming the order. A credit that waits
    // counts meanwhile as not sent (CreditNotSent), and still once it gave up
    // waiting, until it is held (HoldNotSent) or this transfer ends.
    //
    // claim, when given, runs once the intent is durable and before the
    // request leaves: false sends nothing (the intent closed, NotReached).
    // unreached, when given, runs when the request certainly never reached
    // the core (NotReached from the post), before the intent is closed.
    //
    // The intent's sync and the call wait on a worker, not on an I/O loop (a
    // core that hangs holds a worker, never a loop).
    core::PaymentOutcome Send(std::chrono::steady_clock::time_point waitUntil = {}, std::string* notBegun = nullptr,
                              const std::function<bool()>* claim = nullptr,
                              const std::function<void()>* unreached = nullptr);

    // Whether the core took it and its outcome is not recorded yet.
    bool Accepted() const;

    // Records the write of the order's state after the core took it (now, or
    // in an earlier try whose write failed): Written or Moved (someone else
    // changed it meanwhile: the move stands) close the intent (a credit's
    // stored under an open order intent is closed with that intent) and end
    // the order's hold of a state not written (a reversal's, its credit's
    // too); Failed holds the order (credited or reversed, state not written:
    // only written later, never sent again), a credit with the transaction id
    // the write was to store with the state.
    void Record(db::StateWrite write, const std::string& transactionID = {});
    // Writes the order's new state (success for a credit, canceled for a
    // reversal) only from `from` (db::UpdatePaymentOrderFrom) and records it.
    db::StateWrite WriteState(db::PaymentOrder order, int64_t from, int attempts, int64_t* found, std::string* error);

    // A credit that did not begin: held not sent, with its credit (one synced
    // line, HoldNotSent). False when the line could not be saved.
    bool HoldNotSent();
    // The credit as the hold file and the hand-over keep it.
    std::string HeldCredit() const;
    // The credit just held not sent, written to the database at once, so
    // that another server may send it even when this one never hands it on;
    // a failure is left to the held-orders writer. False when it was not
    // written.
    bool HandOn();
    // Ends the not-sent hold of the order, once it no longer waits (its row
    // removed): not synced.
    void EndNotSent();

    // The one writer of a held state: the order held credited (or reversed)
    // with its state not written gets it now (success, or canceled), only from
    // the state the caller read it in (order, read under its locks): Written;
    // Moved when it was found in another state (set by hand: left as it is,
    // Warn or Error line); either ends the hold (the move stands). Failed when
    // the database failed: the hold stays. Nothing is sent to the core.
    db::StateWrite WriteHeldState(db::PaymentOrder order, int attempts);

private:
    Ledger& ledger_;
    Move move_;
    int64_t orderID_;
    core::CorePayment payment_;
    bool waits_ = false;
    // Exceptions under way when it was made: more at its end means one
    // unwinds through it.
    int unwinding_;
};

// The order intent of an agent's payment, with the key's lock it is taken
// under: the order is named by its key (an agent's payment system name and
// transaction id) before it is stored, and its credit sent only once it is.
// Made, it takes the key's lock and settles an insert under the key whose
// outcome is unknown (SettleUnknownInsert); Begin asks the gate and writes
// the intent (BeginOrderIntent); Inserted tells it what became of the
// order's insert and gives the credit's transfer of an order stored. Ended,
// the intent of an order stored is closed (EndOrderIntent, after the credit's
// transfer ends); an exception that unwinds through it leaves a begun intent
// open (LeaveOrderIntentOpen), to be resolved as one of an earlier run by
// what is stored under the key; the key's lock is let go last.
class OrderIntent {
public:
    // *refused (empty when taken): why no order may be made under the key now
    // (the lock not had in time, an earlier insert not settled), as the
    // Error line's text after "Payment not created, ".
    OrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID, std::string* refused);
    OrderIntent(const OrderIntent&) = delete;
    OrderIntent& operator=(const OrderIntent&) = delete;
    ~OrderIntent();

    // The gate (MayMove) asked for the order about to be stored, then the
    // intent saved. False with *refused set as above: credits barred, or the
    // intent not saved (the ledger's own Error line first).
    bool Begin(const db::PaymentOrder& order, std::string* refused);
    // What the order's insert gave: its id, or below 0 when it failed (the
    // intent stays open, see OrderNotStored, with the credit it would have
    // sent). The credit's transfer of the order stored, or nullptr.
    Transfer* Inserted(int64_t orderID, const core::CorePayment& payment, bool outcomeUnknown = false,
                       const std::string& session = {});
    // The order's insert was answered and certainly stored nothing (another
    // server took the instance lock, db::kErrFencedInsert): the intent ends,
    // and no order found under the key later is taken for this payment's.
    void NothingStored();

private:
    Ledger& ledger_;
    std::string name_;
    std::string transactionID_;
    TransactionKeyLock lock_;
    bool begun_ = false;
    bool stored_ = false;
    std::optional<Transfer> credit_;
    int unwinding_;
};

}  // namespace ledger
