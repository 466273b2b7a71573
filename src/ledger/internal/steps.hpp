#pragma once
// The ledger's steps: what a Transfer, the start-up's resolution, the
// held-orders writer and the hand-over do to the records, and what they read
// of them. Included only in ledger/ (and by tests that drive the steps
// themselves); callers outside use ledger.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.hpp"

namespace ledger {

// Where one move of an order stands.
Stage StageOf(Ledger& ledger, Move move, int64_t orderID);

// Reads the hold file (path empty: holds live in memory only) and replaces
// every hold with what it says. A file that exists but cannot be read, or
// holds a line that is not whole and known, is an error: Known() is then false
// until a later Load succeeds. An intent the file leaves open counts as an
// unknown hold of its kind until ResolveIntents has looked at its order.
bool Load(Ledger& ledger, const std::string& path, std::string* error);

// False while the holds could not be read: then any order might be on hold.
bool Known(Ledger& ledger);

// What the records hold, as the settlement and the tests read them: whether
// the order is on hold of the kind; whether some intent waits to be resolved
// later in the run (ResolvePending); the orders held not sent, with their
// credits; the claims of held rows to let go (order id and claimant).
bool HasHold(Ledger& ledger, HoldKind kind, int64_t orderID);
bool Pending(Ledger& ledger);
std::vector<std::pair<int64_t, std::string>> NotSentCredits(Ledger& ledger);
std::vector<std::pair<int64_t, std::string>> HeldClaims(Ledger& ledger);

// The transaction id held with the order's CreditedUnwritten hold, if any.
std::optional<std::string> CreditedTransaction(Ledger& ledger, int64_t orderID);

// Writes the closing lines queued on the loops (the graceful stop, tests that
// read the file); not on a loop.
void WriteQueued(Ledger& ledger);

// The order intents of agents' payments. Each call is a change of the
// intent under the key through the order intents' table: one that the table
// does not list from the intent's stage is refused (an Error line names the
// key, the stage and the event) and changes nothing.
//
// The order intent of an agent's payment, synced to disk before its order is
// stored. False (logged at Error with the key) when it could not be made
// durable, or is refused (a payment of this run holds the key; an insert of
// this run under the key whose outcome is unknown may still store its order,
// see SettleUnknownInsert): then no order may be stored, nor any credit of it
// sent.
bool BeginOrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID);
// Before a payment under the key looks for its order: an insert of this run
// under the key whose outcome is unknown may still be carried out by the
// database, and an order stored now beside it would make two of one
// payment. When the session that ran it is known, that session is ended
// (Billing::endSession): once it is gone, the insert has been carried out or
// undone for good. True when no such insert is open (any more); false, with
// the reason in why, while one may still store its order (its session could
// not be ended, or is not known and unknownInsertSettle has not passed).
bool SettleUnknownInsert(Ledger& ledger, const std::string& name, const std::string& transactionID,
                         std::string* why);
// The order is stored under that key with this id: the credit intent of the
// order is covered by the order intent until EndOrderIntent.
void OrderStored(Ledger& ledger, const std::string& name, const std::string& transactionID, int64_t orderID);
// The order's outcome is recorded (its credit closed or held, or nothing
// sent and an Error line naming it): the closing line, not synced. Its
// credit's intent was closed by its own transfer.
void EndOrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID);
// An exception unwinds through the agent's payment under that key: its order
// intent stays open, as one of an earlier run (see LeaveOpen); no line.
void LeaveOrderIntentOpen(Ledger& ledger, const std::string& name, const std::string& transactionID);
// The insert of the order failed, so it may or may not be stored: the intent
// stays open, to be resolved by ResolvePending as one of an earlier run. When
// the insert's outcome is unknown (sent, with no answer in time, or the
// connection lost), the server may still store the order after the failure
// was seen: the intent is then not closed for want of an order, nor may a
// repeat store one, before that insert is settled: its session (the mark of
// the database session that ran it) ended, or, with none known, the
// ledger's unknownInsertSettle (kUnknownInsertSettle) passed. An order
// found is held at once.
// credit: the order's credit, as the core would have been sent it: an order
// found under the intent is then held not sent with it (its credit never
// left), instead of as a credit of unknown outcome. The credit goes to the
// file first (order-not-sent, synced), so that a restart does the same; a
// line that cannot be saved is logged at Error and the intent then stays as
// it was (a restart holds its order as unknown).
void OrderNotStored(Ledger& ledger, const std::string& name, const std::string& transactionID,
                    bool outcomeUnknown = false, const std::string& credit = {}, const std::string& session = {});
// The orders on hold of a kind.
std::vector<int64_t> ListHolds(Ledger& ledger, HoldKind kind);

// The first bar that holds now: credits stopped, the file unread, a line of
// it unwritten.
Bar MovesBarred(Ledger& ledger);
// The bar's text, as the Error lines give it: the reason credits were
// stopped with, or the file's own.
std::string BarReason(Ledger& ledger, Bar bar);

// Credits of our own refusal. An order stored whose credit could not begin
// in time (credits stopped while the instance lock is taken again, no worker
// free to send it) is held "not sent", with its credit as the core would have
// been sent it: one synced line. Its credit never left, so sending it later
// cannot credit twice. The held-orders writer hands it to the database
// (ledger/internal/handover.hpp), from where the server that holds the
// instance lock sends it once; the hold ends with that send's credit intent
// here, once another server took it up, or without a send once the order no
// longer waits (EndNotSent). It outlives a restart.
// False when the line could not be saved: the hold then applies in this
// process only (no credit may begin before a restart anyway).
bool HoldNotSent(Ledger& ledger, int64_t orderID, const std::string& credit);
// Ends the not-sent hold of an order that no longer waits (not synced).
void EndNotSent(Ledger& ledger, int64_t orderID);
// Whether the order's credit is held not sent, or waits to begin: it has not
// left, and will be sent.
bool CreditNotSent(Ledger& ledger, int64_t orderID);
// Keeps the order's transaction id: one synced line. False (the reason in
// *error) when it could not be saved, or when the bounds above are reached
// (an id kept already is kept again): nothing is kept. With no hold file
// (path empty) it is kept in this process only. In a fiber the line is
// written on a worker; with none free it is not kept.
bool KeepTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID, std::string* error);
// Ends a kept transaction id (not synced; not on a loop).
void EndKeptTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID);
// What is kept, by order id.
std::vector<KeptTransaction> ListKept(Ledger& ledger);



// The hold file's path, as last loaded (empty: none).
std::string FilePath(Ledger& ledger);

// Whether the last Load failed on a line of the file that is not whole and
// known (the file itself could be read).
bool Damaged(Ledger& ledger);

// Rewrites the hold file now with what is open (a new file written, synced
// and renamed over the old one): start-up's proof, once the file is loaded,
// that lines can be made durable there at all. False with the reason when
// the file was not loaded or not rewritten.
bool Rewrite(Ledger& ledger, std::string* error);

// The state of an order as the start-up sees it: nullopt when it could not be
// read; a state of -1 when the order does not exist.
using StateReader = std::function<std::optional<int64_t>(int64_t orderID)>;

// An order found by its key: id -1 when there is none.
struct KeyedOrder {
    KeyedOrder() = default;
    KeyedOrder(int64_t id, int64_t state, std::string tried = {}) : id(id), state(state), tried(std::move(tried)) {}

    int64_t id = -1;
    int64_t state = -1;
    // The outcome of its credit some server recorded (db::kCoreRefused ...):
    // a waiting order that has one was tried by a server already, so it is
    // no order a failed insert under the key stored untried. "" when none.
    std::string tried;
};
// The order stored under a key (an agent's payment system name and
// transaction id): nullopt when it could not be read.
using KeyReader = std::function<std::optional<KeyedOrder>(const std::string& name, const std::string& transactionID)>;

// Start-up, once the database can be read and before any listener or checker
// moves money: first each open order intent is resolved by the order stored
// under its key: none, or one that is no longer `wait`, closes it; one still
// `wait` whose credit is not otherwise held or under an open intent becomes
// an unknown hold (Error line naming the order and its key), since its credit
// may have left. Then each open intent of an earlier run whose order still has its
// state from before the request (`wait` for a credit; `success`, or `wait`
// with a `credited` hold, for a reversal) becomes an unknown hold of its kind
// (an Error line names the order); one whose order moved on is closed. An
// order that cannot be read stays held by its intent (Error line). Then the
// file is rewritten with only the open holds and intents (a new file renamed
// over the old one). Returns the number of intents made holds. Without
// orderOf, order intents stay open.
int ResolveIntents(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf = {});

// The same for what is still unresolved later in the run (an order that could
// not be read at start-up, an order intent whose insert failed), without a
// rewrite: called after the start-up and again until nothing is left.
int ResolvePending(Ledger& ledger, const StateReader& stateOf, const KeyReader& orderOf);

// Ends the unknown holds of orders settled by hand: a credit's once its
// order no longer waits, a reversal's once its order has moved on from the
// state before it (success, or wait with its credit held credited). Each ends
// with its closing line (credit-closed, reversal-closed) and an Info line; an
// order that cannot be read or is not found stays held. Returns the number
// ended.
int EndSettledHolds(Ledger& ledger, const StateReader& stateOf);

// Each step below fires one event of the stages' table (ledger/internal/stages.hpp)
// on the move of the order: what the table's row from the order's stage
// says is done (its stage, its line with its sync); a pair it does not list
// is refused (Error line, nothing written or sent).

// Sets a hold (NoReply, Unwritten) and appends its line to the file (synced).
// A line that cannot be written is logged at Error with the order id; the
// hold still applies in this process. Closes the order's open intent of the
// same move. transactionID (CreditedUnwritten only; empty: none): the
// transaction id that the failed write was to store with the state, held with
// it and written with the state later (CreditedTransaction).
void SetHold(Ledger& ledger, HoldKind kind, int64_t orderID, const std::string& transactionID = {});

// Ends a hold: of a state not written once it is written (Written), of an
// unknown outcome once settled by hand (ByHand).
void ClearHold(Ledger& ledger, HoldKind kind, int64_t orderID);

// The order's state is written (or found moved on) after the core took the
// move: its intent closed (accepted), or its hold of a state not written
// ended (unwritten). Transfer::Record.
void StateWritten(Ledger& ledger, Move move, int64_t orderID);
// The order's reversal is written: a credit state still to be written for it
// is written no more (its hold ended); nothing else changes.
void CreditUndone(Ledger& ledger, int64_t orderID);

// The intent line of a credit or reversal of the order, synced to disk before
// the request leaves. False (logged at Error with the order id) when it could
// not be made durable: then nothing may be sent.
bool BeginIntent(Ledger& ledger, Move move, int64_t orderID);
// Notes that the core took the request (in memory; the intent stays open).
void MarkAccepted(Ledger& ledger, Move move, int64_t orderID);
// Whether this process saw the core take such a request for the order whose
// intent is still open (its state not yet recorded).
bool Accepted(Ledger& ledger, Move move, int64_t orderID);
// The closing line (Close), once the outcome is recorded: nothing sent or
// the core's refusal. Not synced: a lost closing line only makes the start-up
// look at the order's state.
void EndIntent(Ledger& ledger, Move move, int64_t orderID);
// An exception unwinds through the request of this move (Abandon): what
// became of it is not known here, so no outcome is recorded. An intent open
// stays open on disk and, in this run, counts as one of an earlier run
// (resolved by the order's state, as the start-up does; held meanwhile); any
// other stage stays as it is. In memory only: no line, no wait.
void LeaveOpen(Ledger& ledger, Move move, int64_t orderID);

// Whether an intent of an earlier run that names its order by this key is
// still unresolved: a credit of that order may have left.
bool OrderUnresolved(Ledger& ledger, const std::string& name, const std::string& transactionID);
// Whether the order intent of this run under that key had its insert report a
// failure and is not resolved yet: an order found under it is not a payment
// made (nothing of it was sent).
bool InsertUnresolved(Ledger& ledger, const std::string& name, const std::string& transactionID);
// Whether an order intent of an earlier run is open (read back from the file).
bool EarlierOrderIntentsOpen(Ledger& ledger);
// What became of the inserts an earlier run may have left running in the
// database. Ended: what is stored under the key of an open order intent of an
// earlier run is all there is (one whose insert reported a failure no longer
// waits out the settling time). Not ended (that could not be made sure of):
// each such intent is given up for want of an order only after the settling
// time, and no repeat under its key stores an order before then (as for an
// insert of unknown outcome whose session is not known).
void EarlierInsertsSettled(Ledger& ledger, bool ended);
// The stage of the order intent under that key (ledger/internal/stages.hpp).
enum class KeyStage;
KeyStage KeyStageOf(Ledger& ledger, const std::string& name, const std::string& transactionID);

// Those of them whose line is on disk (none once a line of the file failed):
// what may be handed to another server, since the order stays held here.
std::vector<std::pair<int64_t, std::string>> SavedNotSentCredits(Ledger& ledger);
// While set, the credit of the order waits in this run for credits to begin
// again (its payment parked); nothing is held for it.
void CreditWaits(Ledger& ledger, int64_t orderID, bool waits);

// Called, on the caller's thread and without a lock, when credits may begin
// again after a stop, and when a credit is held not sent: wakes what sends
// the held credits and hands them on (the held-orders writer).
void SetNotSentWaker(Ledger& ledger, std::function<void()> wake);

// Whether the order was stored under an order intent of this run that is
// still open: its credit's intent is written without a sync of its own.
bool CoveredByOrderIntent(Ledger& ledger, int64_t orderID);

// What the hand-over (ledger/internal/handover.hpp) notes of an order in this run,
// kept with the order's record: its held credit is written to the database;
// the failure to write it was logged; its row's credit could not be read
// (logged); its credit did not reach the core (logged, once until its row
// moves on).
enum class Mark { Handed, StoreLogged, Unreadable, UnreachedLogged, BegunElsewhereNamed };
bool Marked(Ledger& ledger, Mark mark, int64_t orderID);
// Sets or clears the mark; true when it was not set before.
bool SetMark(Ledger& ledger, Mark mark, int64_t orderID, bool on = true);
std::vector<int64_t> MarkedOrders(Ledger& ledger, Mark mark);

// A claim of the order's row of held credits (ledger/internal/handover.hpp) whose
// outcome is not known, whose credit did not reach the core (until the row
// waits again), or whose release failed: the row may stand taken up
// by that claimant (a server run) while its credit never left, and no server
// sends it. Kept in the file (one synced line) until the row is let wait
// again, so that a run that ends meanwhile leaves its claim named to the next
// run on the file, which lets it go. False when the line could not be saved
// (the claim is kept in this process only).
bool HoldClaim(Ledger& ledger, int64_t orderID, const std::string& claimant);
// The row waits again (or was never taken up by it): the closing line.
void EndClaim(Ledger& ledger, int64_t orderID);

// The driver's steps (the life cycle of ledger/driver.hpp is made of them).

// Reads the hold file (path empty: none is kept): the orders whose credit
// reached the core without a reply, and the credited orders whose state was
// not yet written, as earlier runs recorded them. Such orders are never
// credited again; the operator settles the first kind by hand (setting the
// order's state ends the hold). A file that exists but cannot be read is an
// error, and then no order is settled until a later call reads one: any
// waiting order might be one that must not be credited twice.
bool LoadOrderHolds(Ledger& ledger, const std::string& path, std::string* error);

// The life cycle's Start and Resolve (driver.hpp) are made of the steps
// above and below: LoadOrderHolds and Rewrite; RecoverAtStart,
// EndHoldsSettledByHand and SettleHeldOrders.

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
// writer. False when something is left for a later try; *more (when given)
// set when a full batch of held credits was sent and more may wait
// (SettleUnsentCredits): the writer goes on at once.
bool SettleHeldOrders(Ledger& ledger, bool sendHeldCredits = true, bool* more = nullptr);
// Whether SettleHeldOrders has anything to do.
bool HeldOrdersLeft(Ledger& ledger);

// What stores the transaction ids kept from providers' returns on their
// orders by the return endpoint's own rule (ledger.hpp): set where the
// endpoint is routed, and handed the ledger that keeps them. False when some
// stay kept for a later try; stop tells it the graceful stop has begun.
// Until one is set they all stay kept.
void SetKeptTransactionsStore(Ledger& ledger, KeptTransactions::Store store);

// The held-orders writer (driver.hpp) runs SettleHeldOrders; woken at once
// when credits may be sent again after a stop and when a credit is held not
// sent; PauseHeldOrdersWriter ends its pause for good.
void WakeHeldOrdersWriter(Ledger& ledger);

}  // namespace ledger
