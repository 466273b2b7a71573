#include "ledger/ledger.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "db/orders.hpp"
#include "ledger/lines.hpp"
#include "ledger/stages.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "wal/append_log.hpp"

namespace ledger {

namespace {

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

// An open order intent: an agent's payment named by its key.
struct KeyIntent {
    bool inflight = false;    // a payment of this run stores and credits the order now
    bool earlier = false;     // left open by an earlier run
    uint64_t generation = 0;  // changes whenever a payment begins it again
    int64_t orderID = -1;     // the order this run stored under it
    // Not closed for want of an order before then (an insert of this run
    // whose outcome is unknown).
    std::chrono::steady_clock::time_point settleAfter{};
    // The credit of the order whose insert reported a failure in this run
    // (empty: not known): an order found under the key is held not sent.
    std::string credit;
    bool unreadLogged = false;
};

// kUnknownInsertSettle in milliseconds (tests shorten it).
std::atomic<int64_t> unknownInsertSettle{std::chrono::milliseconds(kUnknownInsertSettle).count()};

Move moveOf(Kind kind) {
    return kind == Kind::CreditUnknown || kind == Kind::CreditedUnwritten ? Move::Credit : Move::Reversal;
}
Stage stageOf(Kind kind) {
    return kind == Kind::CreditUnknown || kind == Kind::ReversalUnknown ? Stage::Unknown : Stage::Unwritten;
}
Word holdWord(Kind kind) {
    switch (kind) {
        case Kind::CreditUnknown: return Word::Unknown;
        case Kind::CreditedUnwritten: return Word::Credited;
        case Kind::ReversalUnknown: return Word::ReversalUnknown;
        case Kind::ReversedUnwritten: return Word::Reversed;
    }
    return Word::Unknown;
}
Word intentWord(Move move) { return move == Move::Credit ? Word::CreditIntent : Word::ReversalIntent; }
Word closedWord(Move move) { return move == Move::Credit ? Word::CreditClosed : Word::ReversalClosed; }
const char* moveName(Move move) { return move == Move::Credit ? "credit" : "reversal"; }
// The line of a hold as the file keeps it.
std::string holdLine(Kind kind, int64_t id, const Record& r) {
    if (kind == Kind::CreditedUnwritten && r.creditedTransaction)
        return Format(Word::Credited, id, *r.creditedTransaction);
    return Format(holdWord(kind), id);
}

struct State;
std::string snapshotOf(const State& s);

// The event a hold stands for.
Event holdEvent(Kind kind) { return stageOf(kind) == Stage::Unknown ? Event::NoReply : Event::Unwritten; }

struct State {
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

// What is still open, one line each, in this order: the holds (by kind),
// the credits held not sent, the unresolved intents of an earlier run, this
// run's open intents, the open order intents and the kept transaction ids.
std::string snapshotOf(const State& s) {
    std::string text;
    for (Kind kind : {Kind::CreditUnknown, Kind::CreditedUnwritten, Kind::ReversalUnknown, Kind::ReversedUnwritten})
        for (const auto& [id, r] : s.orders)
            if (r.of(moveOf(kind)) == stageOf(kind)) text += holdLine(kind, id, r);
    // Ahead of the intents: a credit intent ends the hold of its order.
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent) text += Format(Word::NotSent, id, r.heldCredit);
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == Stage::Earlier) text += Format(intentWord(move), id);
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == Stage::Open || r.of(move) == Stage::Accepted) text += Format(intentWord(move), id);
    for (const auto& [key, open] : s.keyed)
        text += open.inflight || open.credit.empty() ? Format(Word::OrderIntent, key.first, key.second)
                                                     : Format(Word::OrderNotSent, key.first, key.second, open.credit);
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) text += Format(Word::TransactionKept, id, txn);
    for (const auto& [id, r] : s.orders)
        if (!r.claimant.empty()) text += Format(Word::UnsentClaimed, id, r.claimant);
    return text;
}

State& state() {
    static auto* s = new State;
    return *s;
}

// Carries a change of this run through the table (ledger/stages.hpp), under
// s.mu: its row, with the record changed; nullptr when the table does not
// list it, with the refusal to log in *refusal (after s.mu is let go) and
// nothing changed.
const Transition* change(State& s, Move move, int64_t id, Event event, std::string* refusal) {
    const Stage from = s.stage(move, id);
    const Transition* t = LiveTransition(move, from, event);
    if (!t) {
        *refusal = std::string("Payment order ") + moveName(move) + " change refused, the ledger does not list it: "
                   "stage " + StageName(from) + ", event " + EventName(event) + ", order id: " + std::to_string(id) +
                   "; nothing sent";
        return nullptr;
    }
    s.at(id).of(move) = t->to;
    return t;
}

// Appends a line of the records changed under `lock`, and with sync waits
// until it is on disk; `lock` is let go first, so that nothing that reads the
// records waits for the disk. False, with the error, when it is not known to
// be on disk.
bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error) {
    lock.unlock();
    const std::optional<uint64_t> written = s.log.Append(text, error);
    return written && (!sync || s.log.WaitDurable(*written, error));
}

// Appends a line, logging it at Error when it is not saved. Returns with
// `lock` released.
void appendOrLog(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, int64_t id) {
    std::string error;
    if (saveLine(s, lock, text, sync, &error)) return;
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(id));
}

// Carries one line of the file into the records: false when the table does
// not list its change from the order's stage (Error line; the file is then
// damaged).
bool replay(State& s, const lines::Line& line) {
    if (line.word == Word::OrderIntent || line.word == Word::OrderClosed || line.word == Word::OrderNotSent) {
        const Key key{line.name, line.transactionID};
        if (line.word == Word::OrderClosed) {
            s.keyed.erase(key);
            return true;
        }
        KeyIntent open;
        open.earlier = true;
        if (line.word == Word::OrderNotSent) {
            // Its insert reported a failure: an order found under it is held
            // not sent, and not closed for want of an order before the insert
            // can no longer be carried out.
            open.credit = line.text.value_or("");
            open.settleAfter =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(unknownInsertSettle.load());
        }
        s.keyed[key] = open;
        return true;
    }
    const int64_t id = line.id;
    Record& r = s.at(id);
    if (StageWord(line.word)) {
        const Move move = MoveOfWord(line.word);
        const Transition* t = ReplayedTransition(line.word, r.of(move));
        if (!t) {
            logging::Error(std::string("Payment order hold file line refused, the ledger does not list its change: "
                                       "order id: ") + std::to_string(id) + ", " + moveName(move) + " stage " +
                           StageName(r.of(move)) + ", line " + Format(line.word, id));
            s.tidy(id);
            return false;
        }
        r.of(move) = t->to;
    }
    switch (line.word) {
        case Word::Credited:
            // Written before the transaction id was held with it, the line has none.
            r.creditedTransaction = line.text;
            break;
        case Word::NotSent: r.heldCredit = line.text.value_or(""); break;
        case Word::TransactionKept:
            if (r.kept.insert(*line.text).second) ++s.keptCount;
            break;
        case Word::TransactionKeptClosed:
            if (r.kept.erase(*line.text)) --s.keptCount;
            break;
        case Word::UnsentClaimed: r.claimant = line.text.value_or(""); break;
        case Word::UnsentReleased: r.claimant.clear(); break;
        default: break;
    }
    if (r.credit != Stage::NotSent) r.heldCredit.clear();
    if (r.credit != Stage::Unwritten) r.creditedTransaction.reset();
    s.tidy(id);
    return true;
}

}  // namespace

bool Load(const std::string& path, std::string* error) {
    State& s = state();
    s.log.Reopen(path);
    std::unique_lock<std::mutex> lock(s.mu);
    // The hand-over's marks are of this run's database rows, not of the file.
    for (auto it = s.orders.begin(); it != s.orders.end();) {
        const unsigned marks = it->second.marks;
        it->second = Record{};
        it->second.marks = marks;
        it = it->second.empty() ? s.orders.erase(it) : std::next(it);
    }
    s.keyed.clear();
    s.keptCount = 0;
    // Each line sets or clears one thing; a line that is not whole and known
    // fails the load.
    const bool read = s.log.Replay(
        [&](std::string_view text) {
            const std::optional<lines::Line> line = lines::Parse(text);
            return line && replay(s, *line);
        },
        error);
    // What the file leaves open was left by a run that ended.
    for (auto& [id, r] : s.orders)
        for (Move move : {Move::Credit, Move::Reversal})
            if (r.of(move) == Stage::Open || r.of(move) == Stage::Accepted) r.of(move) = Stage::Earlier;
    return read;
}

namespace {

// Resolves the open order intents that no payment of this run holds (all of
// them at start-up): by the order stored under the key. Order intents go
// first, so that an order whose credit intent is open as well is resolved by
// that intent's own rule.
int resolveKeyed(State& s, const KeyReader& orderOf) {
    if (!orderOf) return 0;
    std::vector<std::pair<Key, uint64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (const auto& [key, intent] : s.keyed)
            if (!intent.inflight) open.emplace_back(key, intent.generation);
    }
    int made = 0;
    for (const auto& [key, generation] : open) {
        const auto& [name, transactionID] = key;
        const std::string forKey = "transaction_id: " + transactionID + ", payment system: " + name;
        const std::optional<KeyedOrder> order = orderOf(name, transactionID);
        std::unique_lock<std::mutex> lock(s.mu);
        auto it = s.keyed.find(key);
        // A payment of the same key began it again meanwhile: it is that payment's now.
        if (it == s.keyed.end() || it->second.inflight || it->second.generation != generation) continue;
        if (!order) {
            if (it->second.unreadLogged) continue;
            it->second.unreadLogged = true;
            lock.unlock();
            logging::Error("Payment order intent not resolved, its order could not be read; held until it is, " +
                           forKey);
            continue;
        }
        const bool earlier = it->second.earlier;
        const std::string credit = it->second.credit;
        // No order yet, but the insert may still be carried out: looked for again later.
        if (order->id < 0 && std::chrono::steady_clock::now() < it->second.settleAfter) continue;
        bool hold = false;
        if (order->id >= 0 && order->state == db::order_state::wait) {
            // Its credit is held (not sent, too), or under an intent that is
            // resolved by its own rule, or the order is a payment's of this run
            // under way (the database finds keys without regard to letter case).
            const Record* r = s.find(order->id);
            hold = !r || (r->credit == Stage::None && !r->covered);
        }
        s.keyed.erase(it);
        if (hold && !credit.empty()) {
            // Stored (by this run, or by one before a restart) and nothing of
            // it sent: its credit may go.
            const int64_t id = order->id;
            std::string refusal;
            change(s, Move::Credit, id, Event::HoldNotSent, &refusal);  // listed from none
            s.at(id).heldCredit = credit;
            appendOrLog(s, lock, Format(Word::NotSent, id, credit), true, id);
            ++made;
            logging::Error(std::string("Payment order stored although its insert reported a failure") +
                           (earlier ? " before a restart" : "") +
                           ", nothing sent to core; held not sent, it is sent once credits may be sent: " +
                           std::to_string(id) + ", " + forKey);
            lock.lock();
        } else if (hold) {
            const int64_t id = order->id;
            std::string refusal;
            change(s, Move::Credit, id, Event::NoReply, &refusal);  // listed from none
            appendOrLog(s, lock, Format(Word::Unknown, id), true, id);
            ++made;
            if (earlier)
                logging::Error("Payment order stored before a restart without a recorded credit outcome; held and not "
                               "credited again: " + std::to_string(id) + ", " + forKey);
            else
                logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; "
                               "held, to be settled by hand: " + std::to_string(id) + ", " + forKey);
            lock.lock();
        }
        appendOrLog(s, lock, Format(Word::OrderClosed, name, transactionID), false, order->id);
    }
    return made;
}

// Whether the order's state is still the one before the move: `wait` for a
// credit; `success`, or `wait` with its credit held credited, for a reversal.
bool stillBefore(Move move, int64_t orderState, int64_t id) {
    if (move == Move::Credit) return orderState == db::order_state::wait;
    return orderState == db::order_state::success ||
           (orderState == db::order_state::wait && Has(Kind::CreditedUnwritten, id));
}

// The moves of orders in that stage, credits first.
std::vector<std::pair<Move, int64_t>> inStage(State& s, Stage stage) {
    std::vector<std::pair<Move, int64_t>> out;
    std::lock_guard<std::mutex> lock(s.mu);
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == stage) out.emplace_back(move, id);
    return out;
}

// Resolves the open intents of an earlier run by their orders' states.
// quiet: an order already logged as unreadable is not logged again.
int resolveRecovered(State& s, const StateReader& stateOf, bool quiet) {
    const std::vector<std::pair<Move, int64_t>> open = inStage(s, Stage::Earlier);
    int made = 0;
    for (const auto& [move, id] : open) {
        const std::string ref = std::to_string(id);
        const char* what = moveName(move);
        const std::optional<int64_t> orderState = stateOf(id);
        if (!orderState) {
            bool first = true;
            if (quiet) {
                std::lock_guard<std::mutex> lock(s.mu);
                if (Record* r = s.find(id)) {
                    first = !r->unreadLogged(move);
                    r->unreadLogged(move) = true;
                }
            }
            if (first)
                logging::Error(std::string("Payment order ") + what + " of an earlier run not resolved, its order "
                               "could not be read; held until it is: " + ref);
            continue;
        }
        bool before = false;
        if (*orderState < 0) {
            // Nothing tells what became of it.
            logging::Error(std::string("Payment order of an open ") + what + " intent not found, held: " + ref);
            before = true;
        } else {
            before = stillBefore(move, *orderState, id);
        }
        std::unique_lock<std::mutex> lock(s.mu);
        Record* r = s.find(id);
        if (!r || r->of(move) != Stage::Earlier) continue;
        r->unreadLogged(move) = false;
        std::string refusal;
        const Transition* t = change(s, move, id, before ? Event::Resolve : Event::MovedOn, &refusal);
        if (before) {
            appendOrLog(s, lock, Format(t->word, id), true, id);
            ++made;
            if (move == Move::Credit)
                logging::Error("Payment order credit sent to core before a restart without a recorded outcome; held "
                               "and not credited again: " + ref);
            else
                logging::Error("Payment order reversal sent to core before a restart without a recorded outcome; "
                               "held and not reversed again: " + ref);
        } else {
            s.tidy(id);
            appendOrLog(s, lock, Format(t->word, id), false, id);
        }
    }
    return made;
}

}  // namespace

std::string FilePath() { return state().log.Path(); }

bool Rewrite(std::string* error) { return state().log.Compact(error); }

bool Damaged() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Damaged();
}

int ResolveIntents(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    int made = resolveKeyed(s, orderOf);
    made += resolveRecovered(s, stateOf, false);
    s.log.Compact();
    return made;
}

int ResolvePending(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    if (!Pending()) return 0;
    return resolveKeyed(s, orderOf) + resolveRecovered(s, stateOf, true);
}

bool Pending() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::Earlier || r.reversal == Stage::Earlier) return true;
    for (const auto& [key, intent] : s.keyed)
        if (!intent.inflight) return true;
    return false;
}

bool Known() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Readable();
}

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::None: return "none";
        case Stage::Open: return "open";
        case Stage::Accepted: return "accepted";
        case Stage::Earlier: return "earlier";
        case Stage::Unknown: return "unknown";
        case Stage::Unwritten: return "unwritten";
        case Stage::NotSent: return "not sent";
    }
    return "?";
}

const char* EventName(Event event) {
    switch (event) {
        case Event::Begin: return "begin";
        case Event::Accept: return "accept";
        case Event::Close: return "close";
        case Event::NoReply: return "no reply";
        case Event::Unwritten: return "state not written";
        case Event::Written: return "state written";
        case Event::HoldNotSent: return "hold not sent";
        case Event::EndNotSent: return "end not sent";
        case Event::Abandon: return "abandon";
        case Event::Resolve: return "resolve as held";
        case Event::MovedOn: return "resolve as moved on";
        case Event::ByHand: return "settled by hand";
    }
    return "?";
}

Stage StageOf(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID);
}

bool Has(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(moveOf(kind), orderID);
    if (stage == stageOf(kind)) return true;
    // An intent of an earlier run not yet resolved may have moved the money.
    return stage == Stage::Earlier && stageOf(kind) == Stage::Unknown;
}

Gate MayMove(Move move, const db::PaymentOrder& order) {
    Gate gate;
    if (const Bar bar = MovesBarred(); !bar.reason.empty()) {
        gate.verdict = Verdict::Barred;
        gate.reason = bar.reason;
        gate.lasting = bar.lasting;
        gate.unread = !Known();
        return gate;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(move, order.ID);
    gate.kind = move == Move::Credit ? Kind::CreditUnknown : Kind::ReversalUnknown;
    if (stage == Stage::Unknown || stage == Stage::Earlier || stage == Stage::Open || stage == Stage::Accepted) {
        gate.verdict = Verdict::Held;
        return gate;
    }
    if (move == Move::Credit && order.TransactionID) {
        // An agent's payment of an earlier run under the order's key, not
        // resolved yet: its credit may have left.
        auto it = s.keyed.find(Key{order.PaymentSystemName, *order.TransactionID});
        if (it != s.keyed.end() && it->second.earlier) {
            gate.verdict = Verdict::Held;
            gate.earlierKey = true;
            return gate;
        }
    }
    if (stage == Stage::Unwritten) {
        gate.verdict = Verdict::Held;
        gate.kind = move == Move::Credit ? Kind::CreditedUnwritten : Kind::ReversedUnwritten;
    }
    return gate;
}

int EndSettledHolds(const StateReader& stateOf) {
    State& s = state();
    const std::vector<std::pair<Move, int64_t>> held = inStage(s, Stage::Unknown);
    int ended = 0;
    for (const auto& [move, id] : held) {
        const std::optional<int64_t> now = stateOf(id);
        if (!now || *now < 0) continue;
        if (stillBefore(move, *now, id)) continue;
        std::unique_lock<std::mutex> lock(s.mu);
        Record* r = s.find(id);
        if (!r || r->of(move) != Stage::Unknown) continue;
        std::string refusal;
        const Transition* t = change(s, move, id, Event::ByHand, &refusal);
        s.tidy(id);
        appendOrLog(s, lock, Format(t->word, id), false, id);
        ++ended;
        logging::Info(std::string("Payment order ") + moveName(move) + " of unknown outcome settled by hand (state " +
                      std::to_string(*now) + "), its hold ended: " + std::to_string(id));
    }
    return ended;
}

namespace {

void setHere(Kind kind, int64_t orderID, const std::string& transactionID) {
    State& s = state();
    const Move move = moveOf(kind);
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.stage(move, orderID) == stageOf(kind)) return;
    std::string refusal;
    if (!change(s, move, orderID, holdEvent(kind), &refusal)) {
        lock.unlock();
        logging::Error(refusal);
        return;
    }
    Record& r = s.at(orderID);
    if (kind == Kind::CreditUnknown)
        r.creditedTransaction.reset();
    else if (!transactionID.empty())
        r.creditedTransaction = transactionID;
    appendOrLog(s, lock, holdLine(kind, orderID, r), true, orderID);
}

void clearHere(Kind kind, int64_t orderID) {
    State& s = state();
    const Move move = moveOf(kind);
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->of(move) != stageOf(kind)) return;
    std::string refusal;
    const Transition* t =
        change(s, move, orderID, stageOf(kind) == Stage::Unwritten ? Event::Written : Event::ByHand, &refusal);
    if (kind == Kind::CreditedUnwritten) r->creditedTransaction.reset();
    s.tidy(orderID);
    appendOrLog(s, lock, Format(t->word, orderID), t->synced, orderID);
}

bool beginIntentHere(Move move, int64_t orderID) {
    State& s = state();
    const std::string text = Format(intentWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    const char* what = moveName(move);
    if (!s.stopped.empty()) {
        const std::string reason = s.stopped;
        lock.unlock();
        logging::Error(std::string("Payment order ") + what + " not sent to core: " + reason +
                       ", order id: " + std::to_string(orderID));
        return false;
    }
    const Stage before = s.stage(move, orderID);
    // A new intent only where the table lists one: nothing of this move under
    // way or held (a credit held not sent may begin: it never left).
    std::string refusal;
    if (!change(s, move, orderID, Event::Begin, &refusal)) {
        s.tidy(orderID);
        lock.unlock();
        logging::Error(refusal);
        return false;
    }
    Record& r = s.at(orderID);
    // The credit of an order stored under an open order intent: that intent,
    // on disk already, names it.
    const bool covered = move == Move::Credit && r.covered;
    // Its line ends the order's not-sent hold: kept until it is on disk.
    std::string unsent;
    if (before == Stage::NotSent) unsent = std::move(r.heldCredit);
    r.heldCredit.clear();
    std::string error;
    if (saveLine(s, lock, text, !covered, &error)) return true;
    lock.lock();
    Record& again = s.at(orderID);
    // Not on disk: it never began (its stage as before).
    if (again.of(move) == Stage::Open) {
        again.of(move) = before;
        if (before == Stage::NotSent) again.heldCredit = std::move(unsent);
    }
    s.tidy(orderID);
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error(std::string("Payment order ") + what + " not sent to core, its intent could not be saved to " +
                   path + ": " + error + ", order id: " + std::to_string(orderID));
    return false;
}

bool beginOrderIntentHere(const std::string& name, const std::string& transactionID) {
    State& s = state();
    const Key key{name, transactionID};
    const std::string text = Format(Word::OrderIntent, name, transactionID);
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent& open = s.keyed[key];
    open.inflight = true;
    open.earlier = false;
    open.orderID = -1;
    open.credit.clear();
    const uint64_t generation = ++open.generation;
    std::string error;
    if (saveLine(s, lock, text, true, &error)) return true;
    lock.lock();
    // Not on disk: nothing is stored, so nothing is left open.
    auto it = s.keyed.find(key);
    if (it != s.keyed.end() && it->second.generation == generation) s.keyed.erase(it);
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error("Payment order intent could not be saved to " + path + ": " + error +
                   ", transaction_id: " + transactionID + ", payment system: " + name);
    return false;
}

// Ends this run's open intent of the move, under s.mu: false when there is none.
bool endOpen(State& s, Move move, int64_t orderID) {
    Record* r = s.find(orderID);
    if (!r || (r->of(move) != Stage::Open && r->of(move) != Stage::Accepted)) return false;
    std::string refusal;
    change(s, move, orderID, Event::Close, &refusal);  // listed from both
    s.tidy(orderID);
    return true;
}

bool onLoop() { return runtime::fiber::InFiber() || runtime::fiber::OnLoopThread(); }

// How long a fiber that found no worker free waits before it asks again.
constexpr auto kNoWorkerPause = std::chrono::milliseconds(20);

// What writes the file runs where it may wait for the disk, never on an I/O
// loop: in a fiber on a worker, the fiber parked meanwhile, and while no
// worker takes it the fiber waits parked (its loop serving the others) and
// asks again; outside a fiber here.
void offLoop(const std::function<void()>& write) {
    while (!runtime::fiber::RunOffLoop(write))
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNoWorkerPause,
                             runtime::fiber::WhileParked::GivePlace);
}

}  // namespace

void Set(Kind kind, int64_t orderID, const std::string& transactionID) {
    offLoop([&] { setHere(kind, orderID, transactionID); });
}

std::optional<std::string> CreditedTransaction(int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    if (!r || r->credit != Stage::Unwritten) return std::nullopt;
    return r->creditedTransaction;
}

// Off the loop only when there is a hold to end: a transfer records every
// state written, and most have none.
void Clear(Kind kind, int64_t orderID) {
    if (StageOf(moveOf(kind), orderID) != stageOf(kind)) return;
    offLoop([&] { clearHere(kind, orderID); });
}

// In a fiber with no worker free the intent is not made (nothing may be sent),
// as for one that could not be saved.
bool BeginIntent(Move move, int64_t orderID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginIntentHere(move, orderID); }))
        logging::Error(std::string("Payment order ") + moveName(move) +
                       " not sent to core, no worker free to save its intent, order id: " + std::to_string(orderID));
    return saved;
}

bool BeginOrderIntent(const std::string& name, const std::string& transactionID) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = beginOrderIntentHere(name, transactionID); }))
        logging::Error("Payment order intent not saved, no worker free to save it, transaction_id: " + transactionID +
                       ", payment system: " + name);
    return saved;
}

namespace {

// The order intent under that key that a payment of this run holds, or
// nullptr; s.mu held.
KeyIntent* inflightIntent(State& s, const Key& key) {
    auto it = s.keyed.find(key);
    return it == s.keyed.end() || !it->second.inflight ? nullptr : &it->second;
}

// Forgets that the order was stored under an open order intent; s.mu held.
void uncover(State& s, int64_t orderID) {
    if (Record* r = s.find(orderID)) {
        r->covered = false;
        s.tidy(orderID);
    }
}

}  // namespace

void OrderStored(const std::string& name, const std::string& transactionID, int64_t orderID) {
    State& s = state();
    const Key key{name, transactionID};
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, key);
    if (!open) return;
    open->orderID = orderID;
    s.at(orderID).covered = true;
}

bool CoveredByOrderIntent(int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && r->covered;
}

void EndOrderIntent(const std::string& name, const std::string& transactionID) {
    State& s = state();
    const Key key{name, transactionID};
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, key);
    if (!open) return;
    const int64_t orderID = open->orderID;
    std::string text;
    if (orderID >= 0) {
        uncover(s, orderID);
        // The credit of the order, still open: closed in the same write.
        if (endOpen(s, Move::Credit, orderID)) text = Format(Word::CreditClosed, orderID);
    }
    s.keyed.erase(key);
    text += Format(Word::OrderClosed, name, transactionID);
    if (onLoop())
        s.log.Queue(text);
    else
        appendOrLog(s, lock, text, false, orderID);
}

void LeaveOrderIntentOpen(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, Key{name, transactionID});
    if (!open) return;
    if (open->orderID >= 0) uncover(s, open->orderID);
    open->inflight = false;
    open->earlier = true;
    open->orderID = -1;
}

namespace {

// What the insert's failure leaves of the order intent; s.mu held.
void notStored(State& s, KeyIntent& open, bool outcomeUnknown, const std::string& credit) {
    if (open.orderID >= 0) uncover(s, open.orderID);
    open.inflight = false;
    open.orderID = -1;
    open.credit = credit;
    if (outcomeUnknown)
        open.settleAfter = std::chrono::steady_clock::now() + std::chrono::milliseconds(unknownInsertSettle.load());
}

void orderNotStoredHere(const std::string& name, const std::string& transactionID, bool outcomeUnknown,
                        const std::string& credit) {
    State& s = state();
    const Key key{name, transactionID};
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, key);
    if (!open) return;
    if (!lines::TakesText(Word::OrderNotSent, credit)) {
        notStored(s, *open, outcomeUnknown, {});
        return;
    }
    const uint64_t generation = open->generation;
    // On disk before the agent is answered: a restart holds an order found
    // under the key not sent, with this credit.
    std::string error;
    if (saveLine(s, lock, Format(Word::OrderNotSent, name, transactionID, credit), true, &error)) {
        lock.lock();
        auto it = s.keyed.find(key);
        if (it != s.keyed.end() && it->second.inflight && it->second.generation == generation)
            notStored(s, it->second, outcomeUnknown, credit);
        return;
    }
    lock.lock();
    auto it = s.keyed.find(key);
    // Not on disk: held so in this run only (a restart finds the order intent).
    if (it != s.keyed.end() && it->second.inflight && it->second.generation == generation)
        notStored(s, it->second, outcomeUnknown, credit);
    const std::string path = s.log.Path();
    lock.unlock();
    logging::Error("Payment order credit not stored with its intent in " + path + ": " + error +
                   "; after a restart an order found under it is held as of unknown outcome, transaction_id: " +
                   transactionID + ", payment system: " + name);
}

}  // namespace

void OrderNotStored(const std::string& name, const std::string& transactionID, bool outcomeUnknown,
                    const std::string& credit) {
    offLoop([&] { orderNotStoredHere(name, transactionID, outcomeUnknown, credit); });
}

void SetUnknownInsertSettleForTests(std::chrono::milliseconds settle) {
    unknownInsertSettle =
        settle.count() >= 0 ? settle.count() : std::chrono::milliseconds(kUnknownInsertSettle).count();
}

bool OrderUnresolved(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(Key{name, transactionID});
    return it != s.keyed.end() && it->second.earlier;
}

bool InsertUnresolved(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(Key{name, transactionID});
    return it != s.keyed.end() && !it->second.inflight && !it->second.earlier;
}

std::vector<int64_t> List(Kind kind) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [id, r] : s.orders)
        if (r.of(moveOf(kind)) == stageOf(kind)) out.push_back(id);
    return out;
}

void LeaveOpen(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    std::string refusal;
    if (r && (r->of(move) == Stage::Open || r->of(move) == Stage::Accepted) &&
        change(s, move, orderID, Event::Abandon, &refusal)) {
        // Resolved by its own rule, no longer with an order intent.
        if (move == Move::Credit) r->covered = false;
    }
}

void MarkAccepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    std::string refusal;
    if (r && r->of(move) == Stage::Open) change(s, move, orderID, Event::Accept, &refusal);
}

bool Accepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID) == Stage::Accepted;
}

void EndIntent(Move move, int64_t orderID) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (!endOpen(s, move, orderID)) return;
    if (onLoop())
        s.log.Queue(Format(closedWord(move), orderID));
    else
        appendOrLog(s, lock, Format(closedWord(move), orderID), false, orderID);
}

void WriteQueued() { state().log.WriteQueued(); }

void StopMoves(const std::string& reason, bool lasting) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool resumed = reason.empty() && !s.stopped.empty();
    s.stopped = reason;
    s.stoppedLasting = !reason.empty() && lasting;
    const std::function<void()> wake = resumed ? s.wakeSender : nullptr;
    lock.unlock();
    if (wake) wake();
}

Bar MovesBarred() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.stopped.empty()) return {s.stopped, s.stoppedLasting};
    if (!s.log.Readable()) return {"the payment hold file " + s.log.Path() + " could not be read", true};
    if (s.log.Broken()) return {"a line of the payment hold file " + s.log.Path() + " could not be written", true};
    return {};
}

namespace {

bool holdNotSentHere(int64_t orderID, const std::string& credit) {
    State& s = state();
    if (!lines::TakesText(Word::NotSent, credit)) {
        logging::Error("Payment order hold not saved, its credit is empty, order id: " + std::to_string(orderID));
        return false;
    }
    const std::string text = Format(Word::NotSent, orderID, credit);
    std::unique_lock<std::mutex> lock(s.mu);
    std::string refusal;
    if (!change(s, Move::Credit, orderID, Event::HoldNotSent, &refusal)) {
        s.tidy(orderID);
        lock.unlock();
        logging::Error(refusal);
        return false;
    }
    Record& r = s.at(orderID);
    r.heldCredit = credit;
    r.unsaved = true;
    std::string error;
    if (saveLine(s, lock, text, true, &error)) {
        lock.lock();
        if (Record* saved = s.find(orderID)) {
            saved->unsaved = false;
            s.tidy(orderID);
        }
        // Saved: what hands held credits on (to the database) goes at once.
        const std::function<void()> wake = s.wakeSender;
        lock.unlock();
        if (wake) wake();
        return true;
    }
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(orderID));
    return false;
}

void endNotSentHere(int64_t orderID) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->credit != Stage::NotSent) return;
    std::string refusal;
    change(s, Move::Credit, orderID, Event::EndNotSent, &refusal);  // listed from not sent
    r->heldCredit.clear();
    s.tidy(orderID);
    // A file that failed takes no line (its hold, if on disk, finds the order
    // gone or moved on after the restart).
    if (s.log.Broken()) return;
    appendOrLog(s, lock, Format(Word::NotSentClosed, orderID), false, orderID);
}

}  // namespace

bool HoldNotSent(int64_t orderID, const std::string& credit) {
    bool saved = false;
    offLoop([&] { saved = holdNotSentHere(orderID, credit); });
    return saved;
}

void EndNotSent(int64_t orderID) {
    if (StageOf(Move::Credit, orderID) != Stage::NotSent) return;
    offLoop([&] { endNotSentHere(orderID); });
}

std::vector<std::pair<int64_t, std::string>> NotSentCredits() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent) out.emplace_back(id, r.heldCredit);
    return out;
}

std::vector<std::pair<int64_t, std::string>> SavedNotSentCredits() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    if (s.log.Broken() || !s.log.Readable()) return out;
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent && !r.unsaved) out.emplace_back(id, r.heldCredit);
    return out;
}

void CreditWaits(int64_t orderID, bool waits) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (waits) {
        s.at(orderID).waits = true;
    } else if (Record* r = s.find(orderID)) {
        r->waits = false;
        s.tidy(orderID);
    }
}

bool CreditNotSent(int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && (r->credit == Stage::NotSent || r->waits);
}

void SetNotSentWaker(std::function<void()> wake) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.wakeSender = std::move(wake);
}

namespace {

bool keepHere(int64_t orderID, const std::string& transactionID, std::string* error) {
    State& s = state();
    if (!lines::TakesText(Word::TransactionKept, transactionID)) {
        *error = "the transaction id is empty";
        return false;
    }
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.log.Readable()) {
        // The next start would not read it either.
        *error = "the payment hold file " + s.log.Path() + " could not be read";
        return false;
    }
    Record& r = s.at(orderID);
    if (!r.kept.count(transactionID)) {
        std::string refusal;
        if (r.kept.size() >= kMostKeptPerOrder)
            refusal = std::to_string(kMostKeptPerOrder) + " transaction ids are kept for the order already";
        else if (s.keptCount >= kMostKept)
            refusal = std::to_string(kMostKept) + " transaction ids are kept already";
        if (!refusal.empty()) {
            s.tidy(orderID);
            *error = refusal;
            return false;
        }
    }
    // The line is written even when the id is kept already: its line may
    // still be on its way to the disk.
    const bool added = r.kept.insert(transactionID).second;
    if (added) ++s.keptCount;
    const std::string text = Format(Word::TransactionKept, orderID, transactionID);
    if (saveLine(s, lock, text, true, error)) return true;
    lock.lock();
    if (Record* again = s.find(orderID); added && again && again->kept.erase(transactionID)) {
        --s.keptCount;
        s.tidy(orderID);
    }
    *error = "the payment hold file " + s.log.Path() + ": " + *error;
    return false;
}

}  // namespace

bool KeepTransaction(int64_t orderID, const std::string& transactionID, std::string* error) {
    bool saved = false;
    if (!runtime::fiber::RunOffLoop([&] { saved = keepHere(orderID, transactionID, error); })) {
        *error = "no worker free to write the payment hold file";
        return false;
    }
    return saved;
}

void EndKeptTransaction(int64_t orderID, const std::string& transactionID) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->kept.erase(transactionID) == 0) return;
    --s.keptCount;
    s.tidy(orderID);
    lock.unlock();
    // Not synced: a lost closing line only has the id looked at again.
    std::string error;
    s.log.Append(Format(Word::TransactionKeptClosed, orderID, transactionID), &error);
}

std::vector<KeptTransaction> KeptTransactions() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<KeptTransaction> out;
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) out.push_back({id, txn});
    return out;
}

bool Marked(Mark mark, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && (r->marks & (1u << static_cast<unsigned>(mark)));
}

bool SetMark(Mark mark, int64_t orderID, bool on) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const unsigned bit = 1u << static_cast<unsigned>(mark);
    if (!on) {
        Record* r = s.find(orderID);
        if (!r) return false;
        r->marks &= ~bit;
        s.tidy(orderID);
        return false;
    }
    Record& r = s.at(orderID);
    const bool fresh = !(r.marks & bit);
    r.marks |= bit;
    return fresh;
}

std::vector<int64_t> MarkedOrders(Mark mark) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [id, r] : s.orders)
        if (r.marks & (1u << static_cast<unsigned>(mark))) out.push_back(id);
    return out;
}

namespace {

bool holdClaimHere(int64_t orderID, const std::string& claimant) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    s.at(orderID).claimant = claimant;
    std::string error;
    if (saveLine(s, lock, Format(Word::UnsentClaimed, orderID, claimant), true, &error)) return true;
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(orderID));
    return false;
}

void endClaimHere(int64_t orderID) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->claimant.empty()) return;
    r->claimant.clear();
    s.tidy(orderID);
    appendOrLog(s, lock, Format(Word::UnsentReleased, orderID), false, orderID);
}

}  // namespace

bool HoldClaim(int64_t orderID, const std::string& claimant) {
    if (!lines::TakesText(Word::UnsentClaimed, claimant)) return false;
    bool saved = false;
    offLoop([&] { saved = holdClaimHere(orderID, claimant); });
    return saved;
}

void EndClaim(int64_t orderID) {
    offLoop([&] { endClaimHere(orderID); });
}

std::vector<std::pair<int64_t, std::string>> HeldClaims() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& [id, r] : s.orders)
        if (!r.claimant.empty()) out.emplace_back(id, r.claimant);
    return out;
}

void SetCompactionThresholdForTests(size_t lines) { state().log.SetCompactionThreshold(lines); }

void SetSyncForTests(int (*sync)(int fd)) { state().log.SetSync(sync); }

void SetWriteForTests(ssize_t (*write)(int fd, const void* data, size_t size)) { state().log.SetWrite(write); }

}  // namespace ledger
