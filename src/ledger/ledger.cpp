#include "ledger/state.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/orders.hpp"
#include "ledger/steps.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

Move moveOf(HoldKind kind) {
    return kind == HoldKind::CreditUnknown || kind == HoldKind::CreditedUnwritten ? Move::Credit : Move::Reversal;
}
Stage stageOf(HoldKind kind) {
    return kind == HoldKind::CreditUnknown || kind == HoldKind::ReversalUnknown ? Stage::Unknown : Stage::Unwritten;
}
Word holdWord(HoldKind kind) {
    switch (kind) {
        case HoldKind::CreditUnknown: return Word::Unknown;
        case HoldKind::CreditedUnwritten: return Word::Credited;
        case HoldKind::ReversalUnknown: return Word::ReversalUnknown;
        case HoldKind::ReversedUnwritten: return Word::Reversed;
    }
    return Word::Unknown;
}

Word intentWord(Move move) { return move == Move::Credit ? Word::CreditIntent : Word::ReversalIntent; }
Word closedWord(Move move) { return move == Move::Credit ? Word::CreditClosed : Word::ReversalClosed; }
const char* moveName(Move move) { return move == Move::Credit ? "credit" : "reversal"; }

std::string holdLine(HoldKind kind, int64_t id, const Record& r) {
    if (kind == HoldKind::CreditedUnwritten && r.creditedTransaction)
        return Format(Word::Credited, id, *r.creditedTransaction);
    return Format(holdWord(kind), id);
}

Event holdEvent(HoldKind kind) { return stageOf(kind) == Stage::Unknown ? Event::NoReply : Event::Unwritten; }

// What is still open, one line each, in this order: the holds (by kind),
// the credits held not sent, the unresolved intents of an earlier run, this
// run's open intents, the open order intents and the kept transaction ids.
std::string snapshotOf(const State& s) {
    std::string text;
    for (HoldKind kind :
         {HoldKind::CreditUnknown, HoldKind::CreditedUnwritten, HoldKind::ReversalUnknown, HoldKind::ReversedUnwritten})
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
        text += open.held() || open.credit.empty() ? Format(Word::OrderIntent, key.first, key.second)
                                                   : Format(Word::OrderNotSent, key.first, key.second, open.credit);
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) text += Format(Word::TransactionKept, id, txn);
    for (const auto& [id, r] : s.orders)
        if (!r.claimant.empty()) text += Format(Word::UnsentClaimed, id, r.claimant);
    return text;
}

namespace {

// A ledger given no billing gets one that reaches nothing.
Ledger::Options withBilling(Ledger::Options o) {
    if (!o.billing) o.billing = std::make_shared<const Billing>(Unreachable());
    return o;
}

}  // namespace

State::State(Ledger::Options o) : options(withBilling(std::move(o))) {
    log.SetCompactionThreshold(options.compactionThreshold);
    log.SetSync(options.sync);
    log.SetWrite(options.write);
}

Ledger::Ledger() : Ledger(Options{}) {}

Ledger::Ledger(Options options) : state_(std::make_unique<State>(std::move(options))) {}

Ledger::~Ledger() = default;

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

bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error) {
    lock.unlock();
    const std::optional<uint64_t> written = s.log.Append(text, error);
    return written && (!sync || s.log.WaitDurable(*written, error));
}

void appendOrLog(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, int64_t id) {
    std::string error;
    if (saveLine(s, lock, text, sync, &error)) return;
    logging::Error("Payment order hold not saved to " + s.log.Path() + ": " + error +
                   ", order id: " + std::to_string(id));
}

bool stillBefore(State& s, Move move, int64_t orderState, int64_t id) {
    if (move == Move::Credit) return orderState == db::order_state::wait;
    return orderState == db::order_state::success ||
           (orderState == db::order_state::wait && hasHold(s, HoldKind::CreditedUnwritten, id));
}

std::vector<std::pair<Move, int64_t>> inStage(State& s, Stage stage) {
    std::vector<std::pair<Move, int64_t>> out;
    std::lock_guard<std::mutex> lock(s.mu);
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == stage) out.emplace_back(move, id);
    return out;
}

bool onLoop() { return runtime::fiber::InFiber() || runtime::fiber::OnLoopThread(); }

namespace {

// How long a fiber that found no worker free waits before it asks again.
constexpr auto kNoWorkerPause = std::chrono::milliseconds(20);

}  // namespace

void offLoop(const std::function<void()>& write) {
    while (!runtime::fiber::RunOffLoop(write))
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNoWorkerPause,
                             runtime::fiber::WhileParked::GivePlace);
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

Stage StageOf(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID);
}

bool HasHold(Ledger& ledger, HoldKind kind, int64_t orderID) { return hasHold(ledger.state(), kind, orderID); }

bool hasHold(State& s, HoldKind kind, int64_t orderID) {
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(moveOf(kind), orderID);
    if (stage == stageOf(kind)) return true;
    // An intent of an earlier run not yet resolved may have moved the money.
    return stage == Stage::Earlier && stageOf(kind) == Stage::Unknown;
}

Gate MayMove(Ledger& ledger, Move move, const db::PaymentOrder& order) {
    Gate gate;
    if (const Bar bar = MovesBarred(ledger); !bar.reason.empty()) {
        gate.verdict = Verdict::Barred;
        gate.reason = bar.reason;
        gate.lasting = bar.lasting;
        gate.unread = !Known(ledger);
        return gate;
    }
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(move, order.ID);
    gate.kind = move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown;
    if (stage == Stage::Unknown || stage == Stage::Earlier || stage == Stage::Open || stage == Stage::Accepted) {
        gate.verdict = Verdict::Held;
        return gate;
    }
    if (move == Move::Credit && order.TransactionID) {
        // An agent's payment of an earlier run under the order's key, not
        // resolved yet: its credit may have left.
        auto it = s.keyed.find(Key{order.PaymentSystemName, *order.TransactionID});
        if (it != s.keyed.end() && it->second.stage == KeyStage::Earlier) {
            gate.verdict = Verdict::Held;
            gate.earlierKey = true;
            return gate;
        }
    }
    if (stage == Stage::Unwritten) {
        gate.verdict = Verdict::Held;
        gate.kind = move == Move::Credit ? HoldKind::CreditedUnwritten : HoldKind::ReversedUnwritten;
    }
    return gate;
}

int EndSettledHolds(Ledger& ledger, const StateReader& stateOf) {
    State& s = ledger.state();
    const std::vector<std::pair<Move, int64_t>> held = inStage(s, Stage::Unknown);
    int ended = 0;
    for (const auto& [move, id] : held) {
        const std::optional<int64_t> now = stateOf(id);
        if (!now || *now < 0) continue;
        if (stillBefore(s, move, *now, id)) continue;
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

void setHere(State& s, HoldKind kind, int64_t orderID, const std::string& transactionID) {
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
    if (kind == HoldKind::CreditUnknown)
        r.creditedTransaction.reset();
    else if (!transactionID.empty())
        r.creditedTransaction = transactionID;
    appendOrLog(s, lock, holdLine(kind, orderID, r), true, orderID);
}

void clearHere(State& s, HoldKind kind, int64_t orderID) {
    const Move move = moveOf(kind);
    std::unique_lock<std::mutex> lock(s.mu);
    Record* r = s.find(orderID);
    if (!r || r->of(move) != stageOf(kind)) return;
    std::string refusal;
    const Transition* t =
        change(s, move, orderID, stageOf(kind) == Stage::Unwritten ? Event::Written : Event::ByHand, &refusal);
    if (kind == HoldKind::CreditedUnwritten) r->creditedTransaction.reset();
    s.tidy(orderID);
    appendOrLog(s, lock, Format(t->word, orderID), t->synced, orderID);
}

}  // namespace

void SetHold(Ledger& ledger, HoldKind kind, int64_t orderID, const std::string& transactionID) {
    offLoop([&] { setHere(ledger.state(), kind, orderID, transactionID); });
}

std::optional<std::string> CreditedTransaction(Ledger& ledger, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    if (!r || r->credit != Stage::Unwritten) return std::nullopt;
    return r->creditedTransaction;
}

// Off the loop only when there is a hold to end: a transfer records every
// state written, and most have none.
void ClearHold(Ledger& ledger, HoldKind kind, int64_t orderID) {
    if (StageOf(ledger, moveOf(kind), orderID) != stageOf(kind)) return;
    offLoop([&] { clearHere(ledger.state(), kind, orderID); });
}

std::vector<int64_t> ListHolds(Ledger& ledger, HoldKind kind) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [id, r] : s.orders)
        if (r.of(moveOf(kind)) == stageOf(kind)) out.push_back(id);
    return out;
}

void StopMoves(Ledger& ledger, const std::string& reason, bool lasting) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool resumed = reason.empty() && !s.stopped.empty();
    s.stopped = reason;
    s.stoppedLasting = !reason.empty() && lasting;
    const std::function<void()> wake = resumed ? s.wakeSender : nullptr;
    lock.unlock();
    if (wake) wake();
}

Bar MovesBarred(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.stopped.empty()) return {s.stopped, s.stoppedLasting};
    if (!s.log.Readable()) return {"the payment hold file " + s.log.Path() + " could not be read", true};
    if (s.log.Broken()) return {"a line of the payment hold file " + s.log.Path() + " could not be written", true};
    return {};
}

bool Marked(Ledger& ledger, Mark mark, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    return r && (r->marks & (1u << static_cast<unsigned>(mark)));
}

bool SetMark(Ledger& ledger, Mark mark, int64_t orderID, bool on) {
    State& s = ledger.state();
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

std::vector<int64_t> MarkedOrders(Ledger& ledger, Mark mark) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [id, r] : s.orders)
        if (r.marks & (1u << static_cast<unsigned>(mark))) out.push_back(id);
    return out;
}

}  // namespace ledger
