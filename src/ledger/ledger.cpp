/*
 * Decides whether a credit or reversal may begin, and turns requests to set or end a hold into
 * events on the order's record. The records sit in State and are guarded by s.mu; the readers here
 * copy what they need under that lock and return, so an answer can be out of date once the caller
 * has it. MayMove looks first at what bars every move, then at the order's own stage, while
 * SetHold, ClearHold and EndSettledHolds fire their event through fireStep. snapshotOf turns the
 * same records back into the lines of the hold file.
 */
#include "ledger/internal/state.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/orders.hpp"
#include "ledger/internal/steps.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

// Kinds not named here count as credits, among them CreditUnderWay and CreditEarlierKey, so a new
// reversal kind has to be added to this test.
Move moveOf(HoldKind kind) {
    return kind == HoldKind::ReversalUnknown || kind == HoldKind::ReversedUnwritten || kind == HoldKind::ReversalUnderWay
               ? Move::Reversal
               : Move::Credit;
}
// Meaningful for the four kinds fileHold accepts. An under-way kind would come out as Unwritten,
// which is why callers that take a kind from outside ask fileHold first.
Stage stageOf(HoldKind kind) {
    return kind == HoldKind::CreditUnknown || kind == HoldKind::ReversalUnknown ? Stage::Unknown : Stage::Unwritten;
}
// The kinds that are a stage of their own with a line in the file. The others are reasons MayMove
// gives for an answer; setting, clearing or listing them does nothing.
bool fileHold(HoldKind kind) {
    return kind == HoldKind::CreditUnknown || kind == HoldKind::CreditedUnwritten || kind == HoldKind::ReversalUnknown ||
           kind == HoldKind::ReversedUnwritten;
}
const char* moveName(Move move) { return move == Move::Credit ? "credit" : "reversal"; }

Event holdEvent(HoldKind kind) { return stageOf(kind) == Stage::Unknown ? Event::NoReply : Event::Unwritten; }

namespace {

// The line a rewrite copies of the move's stage: the table's word for it,
// with the text the stage keeps.
std::string stageLine(Move move, Stage stage, int64_t id, const Record& r) {
    // Left unset for the other stages, so that their line carries no text field. A credited order
    // without a transaction id leaves it unset too.
    std::optional<std::string> text;
    if (move == Move::Credit && stage == Stage::NotSent) text = r.heldCredit;
    if (move == Move::Credit && stage == Stage::Unwritten) text = r.creditedTransaction;
    return Format(lines::Line{SnapshotWord(move, stage), id, text, {}, {}});
}

}  // namespace

// What is still open, one line each, in this order: the holds (by kind),
// the credits held not sent, the unresolved intents of an earlier run, this
// run's open intents, the open order intents, the kept transaction ids and
// the claims.
std::string snapshotOf(const State& s) {
    // Takes no lock, so the records must be kept from changing by the caller while this runs.
    std::string text;
    for (HoldKind kind :
         {HoldKind::CreditUnknown, HoldKind::CreditedUnwritten, HoldKind::ReversalUnknown, HoldKind::ReversedUnwritten})
        for (const auto& [id, r] : s.orders)
            if (r.of(moveOf(kind)) == stageOf(kind)) text += stageLine(moveOf(kind), stageOf(kind), id, r);
    // Ahead of the intents: a credit intent ends the hold of its order.
    for (const auto& [id, r] : s.orders)
        if (r.credit == Stage::NotSent) text += stageLine(Move::Credit, Stage::NotSent, id, r);
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == Stage::Earlier) text += stageLine(move, Stage::Earlier, id, r);
    // An accepted move is still written as an intent: its state is not recorded yet, and a restart
    // has to look at the order.
    for (Move move : {Move::Credit, Move::Reversal})
        for (const auto& [id, r] : s.orders)
            if (r.of(move) == Stage::Open || r.of(move) == Stage::Accepted) text += stageLine(move, r.of(move), id, r);
    // A key whose credit is known not to have left is written together with that credit, so a
    // restart can hold its order as not sent. One that is held, or has no credit text, goes back
    // as a plain begun intent.
    for (const auto& [key, open] : s.keyed)
        text += open.held() || open.credit.empty()
                    ? Format(KeySnapshotWord(KeyEvent::Begin), key.first, key.second)
                    : Format(KeySnapshotWord(KeyEvent::NotStored), key.first, key.second, open.credit);
    for (const auto& [id, r] : s.orders)
        for (const std::string& txn : r.kept) text += Format(NoteSnapshotWord(Note::Kept), id, txn);
    for (const auto& [id, r] : s.orders)
        if (!r.claimant.empty()) text += Format(NoteSnapshotWord(Note::Claim), id, r.claimant);
    return text;
}

namespace {

// A ledger given no billing gets one that reaches nothing.
Ledger::Options withBilling(Ledger::Options o) {
    if (!o.billing) o.billing = std::make_shared<const Billing>(Unreachable());
    return o;
}

}  // namespace

// The body reads the member, not the parameter: o has been moved from by then.
State::State(Ledger::Options o) : options(withBilling(std::move(o))) {
    log.SetCompactionThreshold(options.compactionThreshold);
    log.SetSync(options.sync);
    log.SetWrite(options.write);
}

Ledger::Ledger() : Ledger(Options{}) {}

Ledger::Ledger(Options options) : state_(std::make_unique<State>(std::move(options))) {}

// Defined here, where State is a complete type, because the unique_ptr that owns it has to delete
// it.
Ledger::~Ledger() = default;

// Returns with the lock released, whatever the result: a disk write or sync under s.mu would stall
// every reader. A caller that goes on to the records must lock again and expect them to have
// changed. Without sync, true means the line was appended, not that it is on disk.
bool saveLine(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, std::string* error) {
    lock.unlock();
    const std::optional<uint64_t> written = s.log.Append(text, error);
    return written && (!sync || s.log.WaitDurable(*written, error));
}

// Whether the order still has the state it had before the move, so that the move's outcome remains
// open. For a reversal, success gives true; wait gives true if the credit is held
// CreditedUnwritten, since the core took it and just the state lags, and false otherwise. Takes
// s.mu through hasHold, so it must not be called with that lock held.
bool stillBefore(State& s, Move move, int64_t orderState, int64_t id) {
    if (move == Move::Credit) return orderState == db::order_state::wait;
    return orderState == db::order_state::success ||
           (orderState == db::order_state::wait && hasHold(s, HoldKind::CreditedUnwritten, id));
}

// A copy, so that the caller can read the database and fire events for each entry without s.mu; an
// entry may have left the stage by the time it is reached.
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

// Returns once the write has run, however long a worker takes to come free. The waker is dropped,
// so the deadline is what ends each pause: with no worker for 50 ms, the fiber asks at about 0,
// 20, 40 and 60 ms.
void offLoop(const std::function<void()>& write) {
    while (!runtime::fiber::RunOffLoop(write))
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNoWorkerPause,
                             runtime::fiber::WhileParked::GivePlace);
}

Stage StageOf(Ledger& ledger, Move move, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.stage(move, orderID);
}

bool HasHold(Ledger& ledger, HoldKind kind, int64_t orderID) { return hasHold(ledger.state(), kind, orderID); }

// Locks s.mu itself. An order in stage Earlier answers true for CreditUnknown but false for
// CreditedUnwritten, as nothing shows that the core took it.
bool hasHold(State& s, HoldKind kind, int64_t orderID) {
    if (!fileHold(kind)) return false;
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(moveOf(kind), orderID);
    if (stage == stageOf(kind)) return true;
    // An intent of an earlier run not yet resolved may have moved the money.
    return stage == Stage::Earlier && stageOf(kind) == Stage::Unknown;
}

// The move is unnamed because a bar stops credits and reversals alike. Bar and reason are read
// under separate locks, so a stop may be lifted between them; StopMoves keeps its last reason for
// that case.
Gate MayMove(Ledger& ledger, Move) {
    Gate gate;
    if (const Bar bar = MovesBarred(ledger); bar != Bar::None) {
        gate.verdict = Verdict::Barred;
        gate.bar = bar;
        gate.reason = BarReason(ledger, bar);
    }
    return gate;
}

// The checks run from the bar, through the order's stage, to the key of an agent's payment. A
// credit held NotSent matches none of the stage checks and may begin, since it never left.
Gate MayMove(Ledger& ledger, Move move, const db::PaymentOrder& order) {
    Gate gate = MayMove(ledger, move);
    if (gate.verdict == Verdict::Barred) return gate;
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Stage stage = s.stage(move, order.ID);
    if (stage == Stage::Unknown || stage == Stage::Earlier) {
        gate.verdict = Verdict::Held;
        gate.kind = move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown;
        return gate;
    }
    if (stage == Stage::Open || stage == Stage::Accepted) {
        gate.verdict = Verdict::Held;
        gate.kind = move == Move::Credit ? HoldKind::CreditUnderWay : HoldKind::ReversalUnderWay;
        return gate;
    }
    // Reached with the stage None, NotSent or Unwritten. An unresolved key is reported ahead of an
    // unwritten state.
    if (move == Move::Credit && order.TransactionID) {
        // An agent's payment of an earlier run under the order's key, not
        // resolved yet: its credit may have left.
        auto it = s.keyed.find(Key{order.PaymentSystemName, *order.TransactionID});
        if (it != s.keyed.end() && it->second.stage == KeyStage::Earlier) {
            gate.verdict = Verdict::Held;
            gate.kind = HoldKind::CreditEarlierKey;
            return gate;
        }
    }
    if (stage == Stage::Unwritten) {
        gate.verdict = Verdict::Held;
        gate.kind = move == Move::Credit ? HoldKind::CreditedUnwritten : HoldKind::ReversedUnwritten;
    }
    return gate;
}

// Relies on orders being sorted ascending, as CreditsOutstanding fills it.
bool OutstandingCredits::Has(int64_t orderID) const {
    return std::binary_search(orders.begin(), orders.end(), orderID);
}

OutstandingCredits CreditsOutstanding(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    OutstandingCredits out;
    // The records by order id, ascending.
    for (const auto& [id, r] : s.orders) {
        // An order may have a record for another reason, such as a reversal, a mark or a kept
        // transaction id; that alone is no outstanding credit. A parked payment counts although
        // its stage is None.
        if (r.credit == Stage::None && !r.waits) continue;
        out.orders.push_back(id);
        if (r.credit == Stage::Unwritten) out.unwritten.emplace_back(id, r.creditedTransaction.value_or(std::string()));
    }
    return out;
}

// The table lists what it fires from the stage it listed: nothing else ends
// an unknown hold while the resolution is held.
static_assert(Listed(Move::Credit, Stage::Unknown, Event::ByHand) && Listed(Move::Reversal, Stage::Unknown, Event::ByHand));

// Holding resolveMu throughout keeps another resolution from working on the same holds. s.mu is
// not held across stateOf, which may be slow. For a credit of unknown outcome, state wait leaves
// the hold, success ends it, and an unreadable or missing order (-1) stays held.
int EndSettledHolds(Ledger& ledger, const StateReader& stateOf) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> resolving(s.resolveMu);
    const std::vector<std::pair<Move, int64_t>> held = inStage(s, Stage::Unknown);
    int ended = 0;
    for (const auto& [move, id] : held) {
        const std::optional<int64_t> now = stateOf(id);
        if (!now || *now < 0) continue;
        if (stillBefore(s, move, *now, id)) continue;
        // Not listed means the hold left the Unknown stage since the copy was taken; it is then
        // neither counted nor logged.
        if (!fireStep(s, move, id, Event::ByHand).listed) continue;
        ++ended;
        logging::Info(std::string("Payment order ") + moveName(move) + " of unknown outcome settled by hand (state " +
                      std::to_string(*now) + "), its hold ended: " + std::to_string(id));
    }
    return ended;
}

void SetHold(Ledger& ledger, HoldKind kind, int64_t orderID, const std::string& transactionID) {
    if (!fileHold(kind)) return;
    fireStep(ledger.state(), moveOf(kind), orderID, holdEvent(kind), transactionID);
}

std::optional<std::string> CreditedTransaction(Ledger& ledger, int64_t orderID) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Record* r = s.find(orderID);
    // The id is given out only while its state is still to be written.
    if (!r || r->credit != Stage::Unwritten) return std::nullopt;
    return r->creditedTransaction;
}

// The kind picks the event: an unwritten state ends as Written, an unknown outcome as ByHand. If
// the order is in another stage, the table decides whether the event is refused.
void ClearHold(Ledger& ledger, HoldKind kind, int64_t orderID) {
    if (!fileHold(kind)) return;
    fireStep(ledger.state(), moveOf(kind), orderID, stageOf(kind) == Stage::Unwritten ? Event::Written : Event::ByHand);
}

std::vector<int64_t> ListHolds(Ledger& ledger, HoldKind kind) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    if (!fileHold(kind)) return out;
    for (const auto& [id, r] : s.orders)
        if (r.of(moveOf(kind)) == stageOf(kind)) out.push_back(id);
    return out;
}

// An empty reason lifts the stop, and lasting is then ignored. The waker is called only when a
// stop was really in force, so lifting twice wakes once.
void StopMoves(Ledger& ledger, const std::string& reason, bool lasting) {
    State& s = ledger.state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool resumed = reason.empty() && s.stopped != Bar::None;
    s.stopped = reason.empty() ? Bar::None : lasting ? Bar::StoppedLasting : Bar::Stopped;
    // The last reason is kept: a bar read before the stop was lifted still
    // gives its text.
    if (!reason.empty()) s.stopReason = reason;
    // Copied under the lock but called after it is released, so the waker may itself use the
    // ledger.
    const std::function<void()> wake = resumed ? s.wakeSender : nullptr;
    lock.unlock();
    if (wake) wake();
}

// A stop hides trouble with the file: once it is lifted, the next call may still report FileUnread
// or FileUnwritten.
Bar MovesBarred(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped != Bar::None) return s.stopped;
    if (!s.log.Readable()) return Bar::FileUnread;
    if (s.log.Broken()) return Bar::FileUnwritten;
    return Bar::None;
}

// Describes the bar passed in, which need not hold any more. For a stop this is the text of the
// latest one.
std::string BarReason(Ledger& ledger, Bar bar) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    switch (bar) {
        case Bar::None:
            break;
        case Bar::Stopped:
        case Bar::StoppedLasting:
            return s.stopReason;
        case Bar::FileUnread:
            return "the payment hold file " + s.log.Path() + " could not be read";
        case Bar::FileUnwritten:
            return "a line of the payment hold file " + s.log.Path() + " could not be written";
    }
    return {};
}

// Each mark is one bit at its place in the enum: Unreadable is 2, so its bit is 1 << 2 = 4.
// Reordering is harmless to the file, as snapshotOf writes no marks.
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
    // Clearing returns false whether or not the mark was set, and makes no record for an order
    // that has none. r must not be used after tidy, which may drop a record left with nothing in
    // it.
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
