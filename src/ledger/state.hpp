#pragma once
// What a Ledger holds, shared by its files (ledger.cpp: the records, the
// holds and the gate; file.cpp: the hold file; intents.cpp: the intents and
// their resolution; not_sent.cpp: the credits held not sent and the claims;
// kept.cpp: the kept transaction ids; driver.cpp: the held-orders writer;
// handover.cpp: its passes; locks.cpp: the lock tables). Only ledger/
// includes this.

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
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/lines.hpp"
#include "ledger/stages.hpp"
#include "wal/append_log.hpp"

namespace ledger {

using lines::Format;
using lines::Word;

// The record of one order: where its credit and its reversal stand, and
// what goes with them.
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
    // Stored under an open order intent of this run.
    bool covered = false;
    // Transaction ids kept for it.
    std::set<std::string> kept;
    // An Earlier intent whose unreadable order was logged already.
    bool creditUnreadLogged = false;
    bool reversalUnreadLogged = false;
    // The hand-over's marks (bits of Mark); not part of the file.
    unsigned marks = 0;
    // The claimant whose claim of the order's row of held credits is to be
    // let go (HoldClaim).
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
// changes only through the order intents' table (changeKey).
struct KeyIntent {
    KeyStage stage = KeyStage::None;
    uint64_t generation = 0;  // changes whenever a payment begins it again
    int64_t orderID = -1;     // Stored: the order this run stored under it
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
Word holdWord(HoldKind kind);
Word intentWord(Move move);
Word closedWord(Move move);
const char* moveName(Move move);
// The line of a hold as the file keeps it.
std::string holdLine(HoldKind kind, int64_t id, const Record& r);

struct State;
std::string snapshotOf(const State& s);

// The event a hold stands for.
Event holdEvent(HoldKind kind);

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
    // Set: no credit or reversal may begin (StopMoves); lasting: not in this run.
    std::string stopped;
    bool stoppedLasting = false;
    std::function<void()> wakeSender;

    // The held-orders writer (driver.cpp): its pause, which
    // StopHeldOrdersWriter cuts short and WakeHeldOrdersWriter ends.
    std::mutex sleepMu;
    std::condition_variable sleepCv;
    bool stopping = false;
    bool heldWake = false;
    // Set by the graceful stop for good: no pass takes up another order.
    std::atomic<bool> noNewWork{false};
    std::atomic<KeptTransactionsStore> keptStore{nullptr};
    // One hand-over pass at a time (the writer, a checker pass, the start-up).
    std::mutex passMu;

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

// Carries a change of this run through the table (ledger/stages.hpp), under
// s.mu: its row, with the record changed; nullptr when the table does not
// list it, with the refusal to log in *refusal (after s.mu is let go) and
// nothing changed.
const Transition* change(State& s, Move move, int64_t id, Event event, std::string* refusal);

// Appends a line of the records changed under `lock`, and with sync waits
// until it is on disk; `lock` is let go first, so that nothing that reads the
// records waits for the disk. False, with the error, when it is not known to
// be on disk.
bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error);

// Appends a line, logging it at Error when it is not saved. Returns with
// `lock` released.
void appendOrLog(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, int64_t id);

// Whether the order's state is still the one before the move: `wait` for a
// credit; `success`, or `wait` with its credit held credited, for a reversal.
bool stillBefore(State& s, Move move, int64_t orderState, int64_t id);

// HasHold, on the state.
bool hasHold(State& s, HoldKind kind, int64_t orderID);

// The moves of orders in that stage, credits first.
std::vector<std::pair<Move, int64_t>> inStage(State& s, Stage stage);

// Ends this run's open intent of the move, under s.mu: false when there is none.
bool endOpen(State& s, Move move, int64_t orderID);

bool onLoop();

// What writes the file runs where it may wait for the disk, never on an I/O
// loop: in a fiber on a worker, the fiber parked meanwhile, and while no
// worker takes it the fiber waits parked (its loop serving the others) and
// asks again; outside a fiber here.
void offLoop(const std::function<void()>& write);

// What a change of an order intent carries: Stored, the order's id;
// NotStored, the credit kept and whether the insert's outcome is unknown.
struct KeyChange {
    int64_t orderID = -1;
    std::string credit;
    bool outcomeUnknown = false;
    std::string session;  // of an insert of unknown outcome, when known
};

// Carries a change of the order intent under the key through the order
// intents' table (ledger/stages.hpp), under s.mu: its row, with the intent
// changed as the event says (made from none, dropped at none); nullptr when
// the table does not list it for that origin, with the refusal to log in
// *refusal (after s.mu is let go) and nothing changed.
const KeyTransition* changeKey(State& s, const Key& key, KeyEvent event, unsigned origin, const KeyChange& change,
                               std::string* refusal);

// Forgets that the order was stored under an open order intent; s.mu held.
void uncover(State& s, int64_t orderID);

}  // namespace ledger
