#pragma once
// What a Ledger holds, shared by its files (ledger.cpp: the records, the
// holds and the gate; fire.cpp: the firing functions of the tables, the only
// code that changes a stage, an order intent or a note; file.cpp: the hold
// file; intents.cpp: the intents and their resolution; not_sent.cpp: the
// credits held not sent and the claims; kept.cpp: the kept transaction ids;
// driver.cpp: the held-orders writer; handover.cpp: its passes; locks.cpp:
// the lock tables). Only ledger/ includes this.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "concurrent/key_locks.hpp"
#include "ledger/billing.hpp"
#include "ledger/ledger.hpp"
#include "ledger/internal/lines.hpp"
#include "ledger/internal/stages.hpp"
#include "wal/append_log.hpp"

namespace ledger {

using lines::Format;
using lines::Word;

// The record of one order: where its credit and its reversal stand, and
// what goes with them. The stages, and what goes with a stage, change only
// through the firing functions below.
struct Record {
    Stage credit = Stage::None;
    Stage reversal = Stage::None;
    // NotSent: the credit as the core would be sent it; whether its line is
    // not (or never) on disk.
    std::string heldCredit;
    bool unsaved = false;
    // Unwritten credit: the transaction id the failed write was to store.
    std::optional<std::string> creditedTransaction;
    // Its credit waits, parked, for credits to begin again (nothing held).
    bool waits = false;
    // Stored under an open order intent of this run (a row of the order
    // intents' table that `covers`).
    bool covered = false;
    // Transaction ids kept for it (notes of the notes' table).
    std::set<std::string> kept;
    // An Earlier intent whose unreadable order was logged already.
    bool creditUnreadLogged = false;
    bool reversalUnreadLogged = false;
    // The hand-over's marks (bits of Mark); not part of the file.
    unsigned marks = 0;
    // The claimant whose claim of the order's row of held credits is to be
    // let go (a note of the notes' table).
    std::string claimant;

    Stage& of(Move move) { return move == Move::Credit ? credit : reversal; }
    Stage of(Move move) const { return move == Move::Credit ? credit : reversal; }
    bool& unreadLogged(Move move) { return move == Move::Credit ? creditUnreadLogged : reversalUnreadLogged; }
    bool empty() const {
        return credit == Stage::None && reversal == Stage::None && !unsaved && !waits && !covered &&
               kept.empty() && !creditUnreadLogged && !reversalUnreadLogged && marks == 0 && claimant.empty();
    }
};

// An agent's payment's key: its payment system name and transaction id.
using Key = std::pair<std::string, std::string>;

// An open order intent: an agent's payment named by its key. Its stage
// changes only through the order intents' table (fireKey).
struct KeyIntent {
    KeyStage stage = KeyStage::None;
    uint64_t generation = 0;  // changes whenever a payment begins it again
    int64_t orderID = -1;     // Stored: the order this run stored under it, whose credit it covers
    // NotStored: not closed for want of an order before then (an insert of
    // this run whose outcome is unknown); Earlier, read back from its credit's
    // line: not before the insert could have been carried out.
    std::chrono::steady_clock::time_point settleAfter{};
    // NotStored: the mark of the database session that ran its insert, while
    // it may still carry it out (empty: none known, or it has ended); being
    // ended now by one caller (the others wait for it).
    std::string session;
    bool settling = false;
    // NotStored, Earlier: the credit of the order whose insert reported a
    // failure (empty: not known): an order found under the key is held not sent.
    std::string credit;
    bool unreadLogged = false;
    bool unsettledLogged = false;

    // NotStored, or Earlier read back from its credit's line: its insert may
    // still be carried out.
    bool insertPending(std::chrono::steady_clock::time_point now) const {
        return (stage == KeyStage::NotStored || stage == KeyStage::Earlier) && (!session.empty() || now < settleAfter);
    }

    // A payment of this run holds it: it stores and credits the order now.
    bool held() const { return stage == KeyStage::InFlight || stage == KeyStage::Stored; }
};

Move moveOf(HoldKind kind);
Stage stageOf(HoldKind kind);
// Whether the kind is a hold of the file (not one of the gate's alone).
bool fileHold(HoldKind kind);
// The event that sets a hold of the kind.
Event holdEvent(HoldKind kind);
const char* moveName(Move move);

struct State;
std::string snapshotOf(const State& s);

struct State {
    explicit State(Ledger::Options o);

    const Ledger::Options options;
    // The core and the database it works with (options.billing, never null).
    const Billing& billing() const { return *options.billing; }
    // When an insert of unknown outcome that fails now may no longer store its order.
    std::chrono::steady_clock::time_point settleAfterNow() const {
        return options.now() + options.unknownInsertSettle;
    }

    // The hold file. A record changes before the line that records it is
    // appended: a rewrite's snapshot that misses the change is followed by
    // the line.
    wal::AppendLog log{wal::AppendLog::Options{"Payment order hold file", "hold file",
                                               "Payment order closing lines not saved to", [this] {
                                                   std::lock_guard<std::mutex> lock(mu);
                                                   return snapshotOf(*this);
                                               }}};
    // Guards what follows (never held while the file is written or synced).
    std::mutex mu;
    std::map<int64_t, Record> orders;
    // Open order intents, by their key.
    std::map<Key, KeyIntent> keyed;
    size_t keptCount = 0;
    // Set: no credit or reversal may begin (StopMoves): Stopped, or
    // StoppedLasting (not in this run); stopReason: the reason last given.
    Bar stopped = Bar::None;
    std::string stopReason;
    std::function<void()> wakeSender;

    // The held-orders writer (driver.cpp): its pause, which
    // PauseHeldOrdersWriter cuts short and WakeHeldOrdersWriter ends.
    std::mutex sleepMu;
    std::condition_variable sleepCv;
    bool stopping = false;
    bool heldWake = false;
    // Set by the graceful stop for good: no pass takes up another order.
    std::atomic<bool> noNewWork{false};
    std::atomic<KeptTransactions::Store> keptStore{nullptr};
    // One hand-over pass at a time (the writer, a checker pass, the start-up).
    std::mutex passMu;
    // The held credits wait for a core that is not reached: named once, until
    // it is reached again.
    bool coreDownNamed = false;  // under passMu
    // One resolution at a time (of the intents of an earlier run and of the
    // order intents no payment holds, of the unknown holds settled by hand),
    // and no load under one: what a resolution lists (an earlier intent, an
    // unknown hold) nothing else changes until it has fired its change.
    std::mutex resolveMu;

    // The tables of the locks money takes (ledger/locks.hpp): the agents'
    // transaction keys; the orders', accounts' and settlement keys'.
    concurrent::KeyLocks keyLocks;
    concurrent::KeyLocks settlementLocks;

    Record& at(int64_t id) { return orders[id]; }
    Record* find(int64_t id) {
        auto it = orders.find(id);
        return it == orders.end() ? nullptr : &it->second;
    }
    const Record* find(int64_t id) const {
        auto it = orders.find(id);
        return it == orders.end() ? nullptr : &it->second;
    }
    // Drops the order's record once nothing is left in it.
    void tidy(int64_t id) {
        auto it = orders.find(id);
        if (it != orders.end() && it->second.empty()) orders.erase(it);
    }
    Stage stage(Move move, int64_t id) const {
        const Record* r = find(id);
        return r ? r->of(move) : Stage::None;
    }
};

// The firing functions (fire.cpp): the only code that changes a stage (of
// the stages' table), an order intent (of the order intents' table) or a
// note (a kept transaction id, a claim: of the notes' table). Each looks up
// the row of its change from what the ledger holds now; one its table does
// not list is refused with its Error line ("... change refused, the ledger
// does not list it: ..."), nothing changed, written or sent; a listed one
// makes the row's change and writes the row's word with the row's sync: a
// synced line is on disk before it returns; a line not synced is appended (on
// an I/O loop queued for the next write; none to a file that failed). What
// its row says of a line not saved is done: the change kept, undone, or made
// once the line is written.
struct Fired {
    bool listed = false;  // false: refused (logged), nothing changed
    bool saved = true;    // its line, if its row writes one, is saved as its row says; else error
    std::string error;
    bool toWorker = false;  // (mayWait false) its line waits for the disk: nothing done here
    bool full = false;      // a transaction id beyond the bounds of what is kept: not kept (the bound in error)
};

// s.mu held by lock on entry; let go on return. text: what the line carries
// after the order id (the credit held not sent, the transaction id a credit's
// state write was to store). With logUnsaved, a line not saved is logged
// ("Payment order hold not saved to PATH: ERROR, order id: N"); else the
// caller tells it. mayWait false: where nothing may wait for the disk (an I/O
// loop), a row whose line is synced is left to the caller (toWorker).
Fired fire(State& s, std::unique_lock<std::mutex>& lock, Move move, int64_t id, Event event,
           const std::string& text = {}, bool logUnsaved = true, bool mayWait = true);
// The same from a step: here, or on a worker when its row's line is synced and
// this is an I/O loop (a fiber parked meanwhile).
Fired fireStep(State& s, Move move, int64_t id, Event event, const std::string& text = {});

// What a change of an order intent carries: Stored, the order's id;
// NotStored, the credit kept and whether the insert's outcome is unknown.
struct KeyChange {
    int64_t orderID = -1;
    std::string credit;
    bool outcomeUnknown = false;
    std::string session;  // of an insert of unknown outcome, when known
};

// A change of this run of the order intent under the key: its Error line
// names the key ("Payment order intent change refused, the ledger does not
// list it: ...; nothing changed"); a row of Save::After changes the intent
// once its line is written, unless a payment began it again meanwhile.
Fired fireKey(State& s, std::unique_lock<std::mutex>& lock, const Key& key, KeyEvent event, const KeyChange& change,
              bool logUnsaved = true);

// A change of a note of the order: a transaction id kept (text: the id), a
// claim (text: the claimant). A kept id beyond kMostKeptPerOrder or kMostKept
// is not kept (saved false, the bound in error, nothing logged).
Fired fireNote(State& s, std::unique_lock<std::mutex>& lock, Note note, int64_t id, NoteEvent event,
               const std::string& text, bool logUnsaved = true, bool mayWait = true);
// The same from a step (as fireStep).
Fired fireNoteStep(State& s, Note note, int64_t id, NoteEvent event, const std::string& text);

// Carries one line read back from the file into the records, through its
// table; false when the table does not list its change (Error line; the file
// is then damaged). s.mu held.
bool replayLine(State& s, const lines::Line& line);
// The end of a load, through the stages' table (Event::Loaded). s.mu held.
void endOfLoad(State& s);

// Appends a line of the records changed under `lock`, and with sync waits
// until it is on disk; `lock` is let go first, so that nothing that reads the
// records waits for the disk. False, with the error, when it is not known to
// be on disk.
bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error);

// Whether the order's state is still the one before the move: `wait` for a
// credit; `success`, or `wait` with its credit held credited, for a reversal.
bool stillBefore(State& s, Move move, int64_t orderState, int64_t id);

// HasHold, on the state.
bool hasHold(State& s, HoldKind kind, int64_t orderID);

// The moves of orders in that stage, credits first.
std::vector<std::pair<Move, int64_t>> inStage(State& s, Stage stage);

bool onLoop();

// What writes the file runs where it may wait for the disk, never on an I/O
// loop: in a fiber on a worker, the fiber parked meanwhile, and while no
// worker takes it the fiber waits parked (its loop serving the others) and
// asks again; outside a fiber here.
void offLoop(const std::function<void()>& write);

}  // namespace ledger
