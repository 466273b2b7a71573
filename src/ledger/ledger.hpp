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
//   database (ledger/internal/handover.hpp), from where the server that may credit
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
        // The held credits one pass of the writer sends at most (handover.hpp);
        // a full batch sent is followed by the next pass at once.
        size_t heldSendBatch = 200;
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
    std::string reason;                       // Barred: the bar's text, as the Error lines give it
};
Gate MayMove(Ledger& ledger, Move move, const db::PaymentOrder& order);

// Whether the order's money may move now (the gate above), asked by a
// caller that has not read an order yet: Barred (bar, reason) when no
// credit or reversal may begin at all, else Go.
Gate MayMove(Ledger& ledger, Move move);

// While a reason is set, no credit or reversal may begin (the gate's bar
// Stopped; every refusal's Error line gives the reason and the order id); an
// empty reason lets them go again. The server sets one while it does not
// hold its database's instance lock; lasting when it will not hold it again
// (another server took it).
void StopMoves(Ledger& ledger, const std::string& reason, bool lasting = false);

// What the settlement reads of the records: the credits that may still
// credit their orders, in one look taken under the ledger's mutex. Every
// writer of an order's credit writes the order's state (and the transaction
// id stored with it) to the database first and only then ends the credit's
// record here (Transfer::Record, WriteHeldState). So a look taken BEFORE the
// orders are read from the database misses no credit: one whose record ended
// before the look shows in the database read after it, one whose record did
// not shows here. A look taken after the database read could miss one that
// ended in between (payments/one_credit.cpp).
struct OutstandingCredits {
    // The orders whose credit is under way or held here in any form (its
    // intent open, accepted, of an earlier run, unknown, its state
    // unwritten, or held not sent or waiting to begin): it may still credit
    // its order, so another order must not take the payment it carries.
    // Ascending.
    std::vector<int64_t> orders;
    // The orders held credited with their state not written, each with the
    // transaction id its state is to be written with (empty: none).
    std::vector<std::pair<int64_t, std::string>> unwritten;

    bool Has(int64_t orderID) const;
};
OutstandingCredits CreditsOutstanding(Ledger& ledger);

// Credits of our own refusal (held not sent, handed to the database,
// ledger/internal/handover.hpp), as agents' payments and cancellations
// meet them.
//
// Records in the ledger's database that the core refused the order's credit,
// or could not be reached for it (db::kCoreRefused ...), so that every server
// answers the agent's repeats of the order as a payment made. False (the
// error in *error) when the database failed.
bool RecordCoreRefusal(Ledger& ledger, int64_t orderID, const char* refusal, std::string* error);

// Before a card is charged for the order (a recurrent payment): the charge's
// begun row (db/begun_moves.hpp), fenced, so that the next holder of the
// instance lock sees the order and its payment before it charges the account
// itself, and no server that lost the lock charges a card after. False, with
// the reason in *why, when it could not be written (another server took the
// lock, the database failed, or another server run began a charge of it).
bool BeginCharge(Ledger& ledger, int64_t orderID, std::string* why);

// For an agent's cancellation of an order read in wait, under its
// transaction key lock: whether it may be set canceled with nothing sent,
// its credit having never left nor ever to leave. That is so when its credit
// held back (by any server; one held here and not handed on yet is handed on
// first) is taken up now for the cancellation, with the claim the sender
// uses, or was by an earlier one; or when the core's refusal of its credit
// is recorded (not "no reply"). Otherwise (the database failed, the credit
// under way or taken up by a sender, or no outcome recorded) false, with the
// reason in *why.
bool TakeUpForCancel(Ledger& ledger, int64_t orderID, std::string* why);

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

// The kept transaction ids of a ledger: what keeps, ends and lists them, and
// what stores them on their orders by the return endpoint's own rule (set
// where the endpoint is routed; until one is set they all stay kept).
class KeptTransactions {
public:
    // The store: false when some stay kept for a later try; stop tells it
    // the graceful stop has begun. Run by the held-orders writer, handed the
    // ledger that keeps them.
    using Store = bool (*)(Ledger& ledger, const std::function<bool()>& stop);

    explicit KeptTransactions(Ledger& ledger) : ledger_(ledger) {}

    // Keeps the order's transaction id: one synced line. False (the reason in
    // *error) when it could not be saved, or when the bounds above are
    // reached (an id kept already is kept again): nothing is kept. With no
    // hold file (path empty) it is kept in this process only. In a fiber the
    // line is written on a worker; with none free it is not kept.
    bool Keep(int64_t orderID, const std::string& transactionID, std::string* error);
    // Ends a kept transaction id (not synced; not on a loop).
    void End(int64_t orderID, const std::string& transactionID);
    // What is kept, by order id.
    std::vector<KeptTransaction> List() const;
    void StoreWith(Store store);

private:
    Ledger& ledger_;
};

}  // namespace ledger
