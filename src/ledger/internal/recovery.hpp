#pragma once
// What the ledger resolves against the database: at start-up, the intents
// an earlier run left open; later, what is still unresolved and the states
// of the orders the core credited or reversed whose state's write failed.
// Each reads the order under its locks (ledger::LockedOrder) where it
// writes.

#include <functional>

#include "db/orders.hpp"
#include "ledger/ledger.hpp"

namespace ledger {

// Start-up, once the database can be read and before any listener or checker
// moves money: ResolveIntents with the orders as the database holds them,
// then the file rewritten with what is still open.
void RecoverAtStart(Ledger& ledger);

// ResolvePending with the orders as the database holds them.
void ResolvePendingIntents(Ledger& ledger);

// EndSettledHolds with the orders as the database holds them: the start-up
// and every order-checker pass; nothing while the hold file is not Known.
void EndHoldsSettledByHand(Ledger& ledger);

// The one writer of a held state: the order held credited (or reversed) with
// its state not written gets it now (success, or canceled), only from the
// state the caller read it in (order, read under its locks): Written; Moved
// when it was found in another state (set by hand: left as it is, Warn or
// Error line); either ends the hold (the move stands). Failed when the
// database failed: the hold stays. Nothing is sent to the core.
db::StateWrite WriteHeldState(Ledger& ledger, Move move, db::PaymentOrder order, int attempts);

// Writes the state of every order held credited or reversed whose state was
// not written then, and ends its hold; nothing is sent to the core. Each
// under the order's transaction key lock (an agent's cancellation holds it)
// and its settlement lock, so that no cancellation or settlement of the
// order runs meanwhile. An order whose state moved on meanwhile (set by
// hand) is left as it is, its hold ended (Warn or Error line); one not found
// keeps its hold. stop: asked before each order; true ends the walk (true
// returned, *stopped set). False when the database failed: the rest wait for
// a later try.
bool WriteHeldStates(Ledger& ledger, const std::function<bool()>& stop, bool* stopped = nullptr);

}  // namespace ledger
