#pragma once
// The lifecycle's driver: the start-up's hold handling (read the hold file,
// resolve what an earlier run left under way) and the held-orders writer,
// which settles the holds while the server runs. What it needs of the
// settlement (storing the transaction ids kept from providers' returns) is
// registered from outside (SetKeptTransactionsStore); the settlement's stop
// reaches it through StopHeldOrdersWriter and StopNewWork.

#include <functional>
#include <string>

#include "ledger/ledger.hpp"

namespace ledger {

// Reads the hold file (path empty: none is kept): the orders whose credit
// reached the core without a reply, and the credited orders whose state was
// not yet written, as earlier runs recorded them. Such orders are never
// credited again; the operator settles the first kind by hand (setting the
// order's state ends the hold). A file that exists but cannot be read is an
// error, and then no order is settled until a later call reads one: any
// waiting order might be one that must not be credited twice.
bool LoadOrderHolds(Ledger& ledger, const std::string& path, std::string* error);

// Reads the hold file holdFile (the setting payment_orders_hold_file;
// configured: whether it was set, or holdFile is its default): the orders
// earlier runs left on hold, and the credits and reversals they had under
// way (which hold their orders until resolved), then rewrites it, which
// proves that it can be created, written and renamed. Called at start-up,
// once the instance lock is held (a server stopping meanwhile may still
// write the file) and before any listener or checker can credit, settle or
// cancel an order. False, with the reason naming the setting, when the file
// cannot be read or written: no credit could be made durable, so the process
// must not start. A file that was read but holds a line that is not whole
// and known is logged and leaves every order unsettled (true).
bool InitOrderHolds(Ledger& ledger, const std::string& holdFile, bool configured, std::string* refusal);

// Once the database is open: resolves the credits, reversals and agents'
// orders an earlier run left under way by their orders' states, rewrites the
// hold file with only what is still open (RecoverAtStart), ends the unknown
// holds of orders settled by hand, then writes the states held to be written
// (SettleHeldOrders; the credits held not sent are left to the held-orders
// writer).
void ResolveOrderIntents(Ledger& ledger);

// The orders the core credited or reversed whose state could not be written
// then (held `credited` or `reversed`), whatever their kind: their state is
// written and the hold closed, never sent to the core again; a database
// that fails again leaves the rest for the next try. First the intents still
// unresolved (an order that could not be read at start-up, an agent's order
// whose insert failed) are resolved (ResolvePendingIntents). Then the
// transaction ids kept from providers' returns are stored on their orders
// (by the store SetKeptTransactionsStore set; not at start-up, as it asks
// the provider), so that the pass settles them. Then the credits held not
// sent (our own refusals: they never left) are handed to the database and,
// while credits may begin, those waiting there are sent (handover.hpp); not
// with sendHeldCredits false: the start-up leaves them to the writer. Run at
// start-up, at the start of every order-checker pass and by the held-orders
// writer. False when something is left for a later try.
bool SettleHeldOrders(Ledger& ledger, bool sendHeldCredits = true);
// Whether SettleHeldOrders has anything to do.
bool HeldOrdersLeft(Ledger& ledger);

// What stores the transaction ids kept from providers' returns on their
// orders by the return endpoint's own rule (ledger.hpp): set where the
// endpoint is routed, and handed the ledger that keeps them. False when some
// stay kept for a later try; stop tells it the graceful stop has begun.
// Until one is set they all stay kept.
using KeptTransactionsStore = bool (*)(Ledger& ledger, const std::function<bool()>& stop);
void SetKeptTransactionsStore(Ledger& ledger, KeptTransactionsStore store);

// The held-orders writer: sleeps (the ledger's heldRetryPause, 5 seconds)
// and, when anything is left or credits may begin (the database may hold
// other servers' held credits), runs SettleHeldOrders; after tries that
// leave something, the pause doubles up to a minute. Woken at once when
// credits may be sent again after a stop and when a credit is held not sent. Ends with StopHeldOrdersWriter (the
// checkers' stop) and once no new work is taken up (StopNewWork).
void HeldOrdersWriter(Ledger& ledger);
void WakeHeldOrdersWriter(Ledger& ledger);
// Ends the writer's pause for good (until ResumeHeldOrdersWriter).
void StopHeldOrdersWriter(Ledger& ledger);
void ResumeHeldOrdersWriter(Ledger& ledger);

// The graceful stop, for good: the writer and the settlement's passes take
// up no other order (NoNewWork is true from then on).
void StopNewWork(Ledger& ledger);
bool NoNewWork(Ledger& ledger);

}  // namespace ledger
