#pragma once
// A ledger's life cycle in the server, in the order the start-up and the
// graceful stop call it: Start reads the hold file, Resolve settles what an
// earlier run left under way, the held-orders writer settles the holds while
// the server runs (and each order-checker pass first, SettleHolds), BeginStop
// takes up no new work and Stop hands on and writes what is left. The steps
// behind them are ledger/internal/steps.hpp.

#include <string>

#include "ledger/ledger.hpp"

namespace ledger {

// At start-up, once the instance lock is held (a server stopping meanwhile
// may still write the file) and before any listener or checker can credit,
// settle or cancel an order: reads the hold file holdFile (the setting
// payment_orders_hold_file; configured: whether it was set, or holdFile is
// its default), the orders earlier runs left on hold and the credits and
// reversals they had under way (which hold their orders until resolved), then
// rewrites it, which proves that it can be created, written and renamed.
// False, with the reason naming the setting, when the file cannot be read or
// written: no credit could be made durable, so the process must not start. A
// file that was read but holds a line that is not whole and known is logged
// and leaves every order unsettled (true).
bool Start(Ledger& ledger, const std::string& holdFile, bool configured, std::string* refusal);

// Once the database is open: resolves the credits, reversals and agents'
// orders an earlier run left under way by their orders' states, rewrites the
// hold file with only what is still open, ends the unknown holds of orders
// settled by hand, then writes the states held to be written (the credits
// held not sent are left to the held-orders writer).
void Resolve(Ledger& ledger);

// The held-orders writer, on a thread of its own: sleeps (the ledger's
// heldRetryPause, 5 seconds) and, when anything is left or credits may begin
// (the database may hold other servers' held credits), writes the states
// held to be written, resolves what is still unresolved, stores the kept
// transaction ids and hands on and sends the credits held not sent; after
// tries that leave something, the pause doubles up to a minute. Returns once
// paused (PauseHeldOrdersWriter) or once no new work is taken up
// (BeginStop).
void HeldOrdersWriter(Ledger& ledger);
// Pauses the writer for good (it returns) or lets a new one run again: the
// checkers' stop and start.
void PauseHeldOrdersWriter(Ledger& ledger, bool paused);

// What an order-checker pass does first: the states held to be written, as
// the writer does, and the unknown holds of orders settled by hand meanwhile
// ended.
void SettleHolds(Ledger& ledger);

// The graceful stop begins: the writer and the settlement's passes take up
// no other order (NoNewWork is true from then on).
void BeginStop(Ledger& ledger);
bool NoNewWork(Ledger& ledger);

// The graceful stop ends, once the requests and the checkers are done or the
// grace period is over: what this server holds not sent and has not handed
// to the database yet is handed on (what is left, only the hold file keeps:
// named on standard error and in an Error line), and the closing lines the
// loops left to a worker are written.
void Stop(Ledger& ledger);

}  // namespace ledger
