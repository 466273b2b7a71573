#pragma once
// The ledger of payment orders' money: every credit and reversal of an order
// from the moment it may leave for the core until its outcome is recorded,
// kept in memory (one record per order) and, one line per change, in the hold
// file (ledger/internal/lines.hpp), so that a restart forgets none of it.
//
// An order's credit moves through these stages (a reversal alike, without
// the not-sent stage):
//
//   none ──BeginIntent──▶ open ──core took it──▶ accepted ──state written──▶ none
//     │                    │ └─refused, not sent──▶ none      └─state not written──▶ unwritten
//     │                    └─sent, no reply──▶ unknown ──order settled by hand──▶ none
//     └─could not begin──▶ not sent ──sent later (BeginIntent)──▶ open
//
//   earlier: an intent a run left open when it ended (killed, crashed,
//   power cut); resolved at the next start by the order's state: still as
//   before the request, it becomes unknown; moved on, none.
//   unwritten: the state is written later (the held-orders writer), never
//   sent again.
//   not sent: the credit never left (our own refusal); it is handed to the
//   database (ledger/handover.hpp), from where the server that may credit
//   sends it once.
//
// An agent's order gets its id only once stored, so its payment is named
// before that by its key (an order intent); the credit of an order stored
// under an open order intent is covered by it, its intent line written and
// not synced again. An order intent has stages of its own, in a second table
// (ledger/internal/stages.hpp):
//
//   none ──begin──▶ in flight ──stored──▶ stored ──end──▶ none
//                     │  │ └─end (nothing stored)──▶ none   └─exception──▶ earlier
//                     │  └─exception──▶ earlier
//                     └─insert failed, nothing sent──▶ not stored
//   not stored, earlier ──resolved by the order under its key──▶ none
//   not stored, earlier ──begin (a repeat of the payment)──▶ in flight
//
// A record also keeps the transaction ids providers' returns brought for its
// order that it could not take then.
//
// Intent lines (and every hold) are synced before anything leaves; a closing
// line is not: a lost one only makes the next start look at the order's
// state. The file is a wal::AppendLog: concurrent intents share one sync of
// the file (the first waiting thread syncs for all), so the log does not
// serialise payments, and it is rewritten from time to time with only what
// is still open. The operator ends an unknown hold by settling the order by
// hand (its state no longer `wait`, or `canceled`): EndSettledHolds then ends
// it with its closing line.
//
// Nothing here writes the file on an I/O loop. Called in a fiber, a change
// whose row's line is synced (BeginIntent, SetHold, HoldNotSent, a hold's
// end) runs on a worker while the fiber is parked; when no worker is free,
// BeginIntent refuses (Error line with the order id: nothing may be sent) and
// the others wait, parked, for one. A change whose line is not synced (the
// ends of intents and of holds not sent, EndOrderIntent) changes the records
// at once and queues the line: the next line written carries it ahead of its
// own, and a worker writes it if no line comes first (WriteQueued writes
// what is queued now). The ledger's mutex is never held across a write, a
// sync or a rename, so the reads (Known, HasHold, Accepted) and MarkAccepted
// may run on a loop.
//
// All of it lives in one Ledger (below), made at start-up and handed to
// those that move money; every call takes the ledger it acts on. What it
// works with outside itself, the core and the billing database, is handed to
// it in turn (ledger/billing.hpp).
//
// This header is what callers outside ledger/ may use: the stages and holds
// they read, the gate (MayMove), the hold file's load, the agents' order
// intents, the stops, and what the settlement reads of the records. Money
// moves through a Transfer (ledger/transfer.hpp) under a LockedOrder
// (ledger/locks.hpp); the start-up's load and resolution and the held-orders
// writer are ledger/driver.hpp. The steps a Transfer and the driver take
// (BeginIntent, MarkAccepted, EndIntent, SetHold, ClearHold and their like)
// are ledger/internal/steps.hpp, which only ledger/ includes (and tests,
// through ledger/testing.hpp).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace db {
struct PaymentOrder;
}

namespace ledger {

inline constexpr std::chrono::seconds kUnknownInsertSettle{120};

struct Billing;
struct State;

// The ledger: the records, the hold file, the stops, the held-orders
// writer's state and the locks money takes. Made once at start-up, before
// the hold file is loaded, and handed to those that move money (the route
// table and the agent servers bind it into their handlers; nothing keeps it
// in a global); every call below takes it.
// Tests make their own, with their own file and options. It lives as long as
// the process: a worker may still write the closing lines it queued.
class Ledger {
public:
    struct Options {
        // The core and the billing database it works with (billing.hpp),
        // handed in by whoever makes it: the start-up's are the live ones
        // (app::LiveBilling). nullptr: none (Unreachable: nothing is sent or
        // read), for a ledger that only reads a hold file.
        std::shared_ptr<const Billing> billing = nullptr;
        // The clock of the ledger's own waits (how long an insert of unknown
        // outcome may still store its order).
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
        // How long an insert whose outcome is unknown may still store its
        // order (see OrderNotStored).
        std::chrono::milliseconds unknownInsertSettle = kUnknownInsertSettle;
        // The held-orders writer's pause (driver.hpp).
        std::chrono::milliseconds heldRetryPause = std::chrono::seconds(5);
        // Lines appended since the last rewrite after which the hold file is
        // rewritten with only what is still open.
        size_t compactionThreshold = 100000;
        // What syncs the file's data (nullptr: fdatasync) and what writes its
        // lines (nullptr: write).
        int (*sync)(int fd) = nullptr;
        ssize_t (*write)(int fd, const void* data, size_t size) = nullptr;
    };

    Ledger();
    explicit Ledger(Options options);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // What ledger/ keeps in it (ledger/internal/state.hpp).
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

enum class Move { Credit, Reversal };

// Where one move (the credit, or the reversal) of an order stands: the
// states of the lifecycle above, one record per order holding one for each.
enum class Stage {
    None,       // nothing under way or held
    Open,       // its intent is on disk (or on its way), the request under way
    Accepted,   // the core took it; the order's state not recorded yet
    Earlier,    // an intent an earlier run left open, not resolved yet
    Unknown,    // sent without a reply: settled by hand
    Unwritten,  // the core took it, the state's write failed: written later
    NotSent,    // (credit) our own refusal: it never left, and waits to be sent
};
Stage StageOf(Ledger& ledger, Move move, int64_t orderID);

// The holds, by the stage and move they stand for (Unknown, Unwritten), and
// what else the gate (below) holds a move for.
enum class HoldKind {
    CreditUnknown,      // the credit reached the core without a reply: credited or not, nobody knows
    CreditedUnwritten,  // the core took the credit; the order's state success is not written yet
    ReversalUnknown,    // the reversal of a credit reached the core without a reply
    ReversedUnwritten,  // the core took the reversal; the state canceled is not written yet
    // The gate's alone: never set, ended, listed or kept in the file.
    CreditUnderWay,     // a credit of this run is under way (its intent open, its outcome not recorded)
    ReversalUnderWay,   // a reversal of this run is under way
    CreditEarlierKey,   // an agent's payment of an earlier run under the order's key, not resolved yet
};

// Why no credit or reversal may begin now (MovesBarred). Lasting when nothing
// in this run lifts it: another server holds the instance lock, or the file
// failed (only a restart mends it).
enum class Bar {
    None,           // one may begin
    Stopped,        // credits stopped (StopMoves) until the instance lock is taken again
    StoppedLasting, // credits stopped for the rest of the run: another server took the lock
    FileUnread,     // the hold file could not be read: any order might be held
    FileUnwritten,  // a line of the hold file could not be written
};
constexpr bool Lasting(Bar bar) { return bar != Bar::None && bar != Bar::Stopped; }

// Whether the order's money may move now: the one question every credit and
// reversal asks first, under the order's locks.
//   Barred: no credit or reversal may begin (bar, as MovesBarred);
//   Held:   this move of the order is held: kind Unknown (sent without a
//           reply, or an intent of an earlier run not resolved yet), UnderWay
//           (a request of this run under way), CreditEarlierKey (an agent's
//           payment of an earlier run under the order's key) or Unwritten
//           (the core took it; only its state is to be written, by
//           WriteHeldState);
//   Go:     it may be sent.
// In that order: a bar comes before a hold.
enum class Verdict { Go, Held, Barred };
struct Gate {
    Verdict verdict = Verdict::Go;
    HoldKind kind = HoldKind::CreditUnknown;  // Held
    Bar bar = Bar::None;                      // Barred
};
Gate MayMove(Ledger& ledger, Move move, const db::PaymentOrder& order);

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

// While a reason is set, BeginIntent refuses every credit and reversal (its
// Error line gives the reason and the order id); an empty reason lets them go
// again. The server sets one while it does not hold its database's instance
// lock; lasting when it will not hold it again (another server took it).
void StopMoves(Ledger& ledger, const std::string& reason, bool lasting = false);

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
// (ledger/handover.hpp), from where the server that holds the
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
// Transaction ids kept for orders: what a provider's return brought for an
// order that could not take it then (the database failed, the provider could
// not confirm it), and that the order needs in order to be credited (RFI's
// tid: nothing else ever tells the order its transaction). Kept before the
// return is answered and stored on the order once it can be
// (SettleHeldOrders, driver.hpp); a restart reads them from the file again.
struct KeptTransaction {
    int64_t orderID = 0;
    std::string transactionID;
};

// At most this many transaction ids are kept for one order, and this many in
// all: a flood of returns while the database fails cannot grow the file and
// the walk over what is kept without end. A file of an earlier run that holds
// more is read whole.
inline constexpr size_t kMostKeptPerOrder = 4;
inline constexpr size_t kMostKept = 10000;

// Keeps the order's transaction id: one synced line. False (the reason in
// *error) when it could not be saved, or when the bounds above are reached
// (an id kept already is kept again): nothing is kept. With no hold file
// (path empty) it is kept in this process only. In a fiber the line is
// written on a worker; with none free it is not kept.
bool KeepTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID, std::string* error);
// Ends a kept transaction id (not synced; not on a loop).
void EndKeptTransaction(Ledger& ledger, int64_t orderID, const std::string& transactionID);
// What is kept, by order id.
std::vector<KeptTransaction> KeptTransactions(Ledger& ledger);

}  // namespace ledger
