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
    int64_t id = -1;
    int64_t state = -1;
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

// What the hand-over (ledger/handover.hpp) notes of an order in this run,
// kept with the order's record: its held credit is written to the database;
// the failure to write it was logged; its row's credit could not be read
// (logged).
enum class Mark { Handed, StoreLogged, Unreadable };
bool Marked(Ledger& ledger, Mark mark, int64_t orderID);
// Sets or clears the mark; true when it was not set before.
bool SetMark(Ledger& ledger, Mark mark, int64_t orderID, bool on = true);
std::vector<int64_t> MarkedOrders(Ledger& ledger, Mark mark);

// A claim of the order's row of held credits (ledger/handover.hpp) whose
// outcome is not known, or whose release failed: the row may stand taken up
// by that claimant (a server run) while its credit never left, and no server
// sends it. Kept in the file (one synced line) until the row is let wait
// again, so that a run that ends meanwhile leaves its claim named to the next
// run on the file, which lets it go. False when the line could not be saved
// (the claim is kept in this process only).
bool HoldClaim(Ledger& ledger, int64_t orderID, const std::string& claimant);
// The row waits again (or was never taken up by it): the closing line.
void EndClaim(Ledger& ledger, int64_t orderID);

}  // namespace ledger
