#include "ledger/internal/handover.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "db/database.hpp"
#include "db/begun_moves.hpp"
#include "db/orders.hpp"
#include "db/unsent_credits.hpp"
#include "ledger/ledger.hpp"
#include "ledger/locks.hpp"
#include "ledger/internal/state.hpp"
#include "ledger/internal/steps.hpp"
#include "ledger/transfer.hpp"
#include "log/log.hpp"

namespace ledger {

namespace {

// This server, as the rows it writes name it.
const std::string& heldBy() { return db::ServerName(); }

// This run of this server, as the rows it takes up name it: never the same
// for two runs (a pid is used again after a restart).
const std::string& claimant() {
    static const std::string name = [] {
        std::random_device random;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return heldBy() + " run " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) +
               "-" + std::to_string(random());
    }();
    return name;
}

// This run's claimant when it cancels an order.
const std::string& cancelClaimant() {
    static const std::string name = std::string(db::kCancelClaim) + claimant();
    return name;
}

// Writes one held credit of this server to the database: who took its row up
// since ("" while it waits); row Failed when the database failed.
db::UnsentClaimant storeHeld(Ledger& ledger, int64_t id, const std::string& credit, std::string* error) {
    const Billing& billing = ledger.state().billing();
    if (!billing.storeUnsentCredit(id, credit, heldBy(), error)) return {};
    db::UnsentClaimant who = billing.unsentCreditClaimant(id, error);
    if (who.row != db::Lookup::Failed) SetMark(ledger, Mark::Handed, id);
    return who;
}

// Writes the held credits of this server whose line is on disk, and ends the
// holds of those another server's run took up. False when one could not be
// written.
bool handOn(Ledger& ledger) {
    bool done = true;
    for (const auto& [id, credit] : SavedNotSentCredits(ledger)) {
        const std::string ref = std::to_string(id);
        std::string error;
        const db::UnsentClaimant who = storeHeld(ledger, id, credit, &error);
        if (who.row == db::Lookup::Failed) {
            if (SetMark(ledger, Mark::StoreLogged, id))
                logging::Error("Payment order credit held not sent not handed to the database yet (" + error +
                               "); kept in the hold file and tried again: " + ref);
            done = false;
            continue;
        }
        SetMark(ledger, Mark::StoreLogged, id, false);
        // Waiting: sent by the server that may credit (this one, too).
        if (who.row == db::Lookup::Missing || who.claimant.empty() || who.claimant == claimant()) continue;
        EndNotSent(ledger, id);
        logging::Info("Payment order credit held not sent taken up by another server (" + who.claimant +
                      "), its hold here ended: " + ref);
    }
    return done;
}

// Records the core's refusal of a held credit it was sent: its agent's
// repeats are then answered as for a payment made (Error line when not).
void recordRefusal(Ledger& ledger, int64_t id, const char* refusal) {
    std::string error;
    if (!RecordCoreRefusal(ledger, id, refusal, &error))
        logging::Error("Payment order credit refused by core (" + std::string(refusal) + "), its refusal not "
                       "recorded (" + error + "); its agent's repeats are answered the internal error: " +
                       std::to_string(id));
}

// Takes up the order's row without a send, with the line saying why (at
// Warn, or at Error).
bool takeUpUnsent(Ledger& ledger, int64_t id, bool warn, const std::string& line) {
    std::string error;
    if (ledger.state().billing().claimUnsentCredit(id, claimant(), &error) == db::Claim::Failed) return false;
    EndNotSent(ledger, id);
    if (warn)
        logging::Warn(line);
    else
        logging::Error(line);
    return true;
}

// What became of one waiting row: settled (sent, taken up, or left for the
// operator), left for a later try (the database failed, credits may not
// begin), not sent because the core was not reached (it waits again, and the
// rest of the pass waits with it), or sent and met by no reply (or a
// gateway's 502 or 504): settled, its outcome unknown, and the rest of the
// pass waits as for a core not reached, so that a core that takes
// connections without answering them leaves one credit in doubt, not a batch.
// Left: settled as Done is, but left waiting for the operator (it moved
// nothing on).
enum class Sent { Done, Later, CoreDown, Silent, Left };

Sent doneIf(bool done) { return done ? Sent::Done : Sent::Later; }

// Sends one waiting row's credit (see the header).
Sent sendWaitingRow(Ledger& ledger, int64_t id, const std::string& credit) {
    const std::string ref = std::to_string(id);
    LockedOrder locked(ledger, id, LockedOrder::AgentKey{});
    db::PaymentOrder& order = locked.order;
    std::string error;
    if (locked.read != db::Lookup::Found) {
        if (locked.read == db::Lookup::Failed) return Sent::Later;
        return doneIf(takeUpUnsent(ledger, id, true,
                                   "Payment order held not sent not found, its hold ended, nothing sent to core: " +
                                       ref));
    }
    const int64_t now = order.State.value_or(db::order_state::error);
    if (now != db::order_state::wait)
        return doneIf(takeUpUnsent(ledger, id, true,
                                   "Payment order held not sent found in state " + std::to_string(now) +
                                       ", its hold ended, nothing sent to core: " + ref));
    const Gate gate = MayMove(ledger, Move::Credit, order);
    if (gate.verdict == Verdict::Barred) return Sent::Later;  // nothing taken up: tried again once credits may begin
    // This server's own record says a credit of it may have left.
    if (gate.verdict == Verdict::Held)
        return doneIf(takeUpUnsent(ledger, id, false,
                                   "Payment order held not sent, but a credit of it may have left before (held "
                                   "here); not sent: " + ref));
    core::CorePayment payment;
    if (!core::ReadHeldCredit(credit, payment)) {
        // Written by this program: never. Left waiting, for the operator.
        if (SetMark(ledger, Mark::Unreadable, id))
            logging::Error("Payment order held not sent, its credit cannot be read; left held: " + ref);
        return Sent::Left;
    }
    db::Claim claimed = db::Claim::Failed;
    const std::function<bool()> claim = [&] {
        claimed = ledger.state().billing().claimUnsentCredit(id, claimant(), &error);
        return claimed == db::Claim::Ours;
    };
    // Its row taken up and its credit not reached the core: the claim is
    // named in the file before the intent closes, so that a run that ends
    // before the row waits again leaves it to the next run on the file to
    // let go.
    const std::function<void()> unreached = [&] { HoldClaim(ledger, id, claimant()); };
    std::string notBegun;
    Transfer transfer(ledger, Move::Credit, id, payment);
    switch (transfer.Send({}, &notBegun, &claim, &unreached)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::NotBegun:
            return Sent::Later;  // nothing taken up: tried again once credits may begin
        case core::PaymentOutcome::Unknown:
            logging::Error("Payment order credit held not sent, then sent without a reply from the core, outcome "
                           "unknown; not credited again: " + ref);
            recordRefusal(ledger, id, db::kCoreNoReply);
            return Sent::Silent;
        case core::PaymentOutcome::NotReached:
            if (claimed == db::Claim::Taken) return Sent::Done;  // another server's run sends it
            if (claimed == db::Claim::Failed) {
                // Perhaps ours, and nothing sent: named in the file, so that
                // no run's end leaves the row taken up.
                HoldClaim(ledger, id, claimant());
                return Sent::Later;
            }
            // Ours, and it never reached the core: the row waits again (its
            // claim ends once it does; else the next pass lets it go), to be
            // sent once the core answers.
            if (ledger.state().billing().releaseUnsentCredit(id, claimant(), &error)) EndClaim(ledger, id);
            if (SetMark(ledger, Mark::UnreachedLogged, id))
                logging::Warn("Payment order credit held not sent did not reach the core, held again; it is sent "
                              "once the core answers: " + ref);
            return Sent::CoreDown;
        default:
            // The core's own refusal: as for any payment it refused.
            logging::Error("Payment created but not sent to core, try after delay, order id: " + ref);
            recordRefusal(ledger, id, db::kCoreRefused);
            return Sent::Done;
    }
    int64_t found = 0;
    switch (transfer.WriteState(order, db::order_state::wait, 3, &found, &error)) {
        case db::StateWrite::Written:
            logging::Info("Payment order credit held not sent is sent to core now: " + ref);
            break;
        case db::StateWrite::Moved:
            logging::Error("Payment order credit held not sent is sent to core now, but the order was found in "
                           "state " + std::to_string(found) + ", not wait; its state left as it is, settle it by "
                           "hand: " + ref);
            break;
        case db::StateWrite::Failed:
            logging::Error("Payment order credit held not sent is sent to core now, but its state not written; it is "
                           "not credited again: " + ref);
            break;
    }
    return Sent::Done;
}

// Sends one waiting row's credit; a core not reached is named once per
// order, until its row moves on.
Sent sendWaiting(Ledger& ledger, int64_t id, const std::string& credit) {
    const Sent sent = sendWaitingRow(ledger, id, credit);
    if (sent != Sent::CoreDown) SetMark(ledger, Mark::UnreachedLogged, id, false);
    return sent;
}

}  // namespace

bool SettleUnsentCredits(Ledger& ledger, const std::function<bool()>& stop, bool* more) {
    if (more) *more = false;
    std::lock_guard<std::mutex> pass(ledger.state().passMu);
    bool done = handOn(ledger);
    if (MovesBarred(ledger) != Bar::None) return done && NotSentCredits(ledger).empty();
    // Claims of this run, or of a run before it on this file, let go.
    for (const auto& [id, who] : HeldClaims(ledger)) {
        std::string error;
        if (ledger.state().billing().releaseUnsentCredit(id, who, &error))
            EndClaim(ledger, id);
        else
            done = false;
    }
    State& s = ledger.state();
    const size_t batch = std::max<size_t>(s.options.heldSendBatch, 1);
    std::vector<db::UnsentCredit> rows;
    std::string error;
    if (!s.billing().waitingUnsentCredits(rows, batch, &error)) return false;
    // While the core does not answer, nothing is begun: no intent is written
    // for a credit that cannot leave (a stop meanwhile would leave it open,
    // and the credit held unknown), and the pass comes again at the writer's
    // own pace. The question moves no money and proves that the core's
    // application answers, not only that its port is open.
    if (const auto& reachable = s.billing().coreReachable; !rows.empty() && reachable) {
        if (!reachable()) {
            if (!s.coreDownNamed)
                logging::Warn("Payment order credits held not sent wait for the core, which is not reached: " +
                              std::to_string(rows.size()) + (rows.size() < batch ? "" : " or more") +
                              " waiting, the first of them order " + std::to_string(rows.front().orderID));
            s.coreDownNamed = true;
            return done;
        }
        if (s.coreDownNamed) logging::Info("The core is reached again: the credits held not sent are sent now");
        s.coreDownNamed = false;
    }
    size_t moved = 0;  // rows that moved on: a batch of rows left waiting is no reason to go on at once
    for (const auto& row : rows) {
        if (stop()) return true;
        if (MovesBarred(ledger) != Bar::None) return false;
        switch (sendWaiting(ledger, row.orderID, row.credit)) {
            case Sent::Done:
                ++moved;
                break;
            case Sent::Left:
                break;
            case Sent::Later:
                done = false;
                break;
            case Sent::CoreDown:
            case Sent::Silent:
                // The rest would not reach it either, or would meet the same
                // silence: they wait for the next pass, which asks the core
                // first again. No failure of ours to back off from: the next
                // pass comes at the writer's own pace, so the credits leave
                // within seconds of the core's return.
                return done;
        }
    }
    // A full batch sent: more may wait, for a pass that follows at once.
    if (rows.size() >= batch) {
        if (more) *more = done && moved > 0;
        return done;
    }
    // Ours ended by the sends (their intents), or by another server's run.
    return done && NotSentCredits(ledger).empty();
}

const std::string& RunName() { return claimant(); }

bool BeginCharge(Ledger& ledger, int64_t orderID, std::string* why) {
    const auto& begin = ledger.state().billing().beginMove;
    if (!begin) return true;
    std::string other, error;
    switch (begin(orderID, db::kBegunCharge, RunName(), &other, &error)) {
        case db::Begun::Ours:
            return true;
        case db::Begun::Another:
            *why = "a charge of it was begun by another server (" + other + ")";
            return false;
        case db::Begun::Fenced:
        case db::Begun::Failed:
            break;
    }
    *why = "its begin could not be recorded in the database: " + error;
    return false;
}

void EndSettledMoves(Ledger& ledger) {
    const Billing& billing = ledger.state().billing();
    std::string error;
    if (billing.endSettledMoves && !billing.endSettledMoves(nullptr, &error))
        logging::Warn("Payment order credits and reversals begun, those whose order has moved on not removed (" +
                      error + "); removed at a later pass");
    // What another server run began and left without an outcome for a
    // minute: named here once, since that server (or its host's hold file)
    // may be gone for good.
    constexpr int64_t kNameAfterSeconds = 60;
    std::vector<db::BegunMove> open;
    if (!billing.openMovesOfOthers || !billing.openMovesOfOthers(RunName(), kNameAfterSeconds, open, &error)) return;
    for (const db::BegunMove& move : open) {
        if (!SetMark(ledger, Mark::BegunElsewhereNamed, move.orderID)) continue;
        logging::Error("Payment order " + move.kind + " begun by another server (" + move.by + ") has no recorded "
                       "outcome and its order has not moved on; it is not sent here; settle it by hand if its state "
                       "does not move on, order id: " + std::to_string(move.orderID));
    }
}

bool HandOnHeldCredit(Ledger& ledger, int64_t orderID, const std::string& credit) {
    std::string error;
    return storeHeld(ledger, orderID, credit, &error).row != db::Lookup::Failed;
}

bool RecordCoreRefusal(Ledger& ledger, int64_t orderID, const char* refusal, std::string* error) {
    return ledger.state().billing().recordCoreRefusal(orderID, refusal, heldBy(), error);
}

bool TakeUpForCancel(Ledger& ledger, int64_t orderID, std::string* why) {
    const Billing& billing = ledger.state().billing();
    std::string error;
    auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // Whether the core's refusal of its credit is recorded: it never left.
    auto refusedByCore = [&](const std::string& otherwise) {
        const std::optional<std::string> refusal = billing.coreRefusalOf(orderID, &error);
        if (!refusal) return refuse("its credit's outcome could not be read: " + error);
        if (*refusal == db::kCoreNoReply) return refuse("its credit was sent to core without a reply");
        if (refusal->empty()) return refuse(otherwise);
        return true;
    };
    db::UnsentClaimant who = billing.unsentCreditClaimant(orderID, &error);
    if (who.row == db::Lookup::Failed) return refuse("its held credit could not be looked up: " + error);
    if (who.row == db::Lookup::Missing) {
        // Held here and not handed on yet: handed on now, to be taken up.
        for (const auto& [id, credit] : NotSentCredits(ledger)) {
            if (id != orderID) continue;
            who = storeHeld(ledger, id, credit, &error);
            if (who.row == db::Lookup::Failed)
                return refuse("its held credit could not be handed to the database: " + error);
            break;
        }
    }
    if (who.row == db::Lookup::Missing) return refusedByCore("its credit's outcome is not recorded");
    if (who.claimant.empty()) {
        switch (billing.claimUnsentCredit(orderID, cancelClaimant(), &error)) {
            case db::Claim::Ours:
                EndNotSent(ledger, orderID);
                return true;
            case db::Claim::Taken:
                return refuse("its held credit was taken up to be sent meanwhile");
            case db::Claim::Failed:
                return refuse("its held credit could not be taken up: " + error);
        }
    }
    if (db::IsCancelClaim(who.claimant)) return true;  // an earlier cancellation took it up
    // Taken up by a sender: it left, unless the core refused it. Only a
    // refusal is proof: a "not reached" stands from before the row was taken
    // up (the payment's own try), and says nothing of the sender's.
    const std::optional<std::string> refusal = billing.coreRefusalOf(orderID, &error);
    if (!refusal) return refuse("its credit's outcome could not be read: " + error);
    if (*refusal == db::kCoreRefused) return true;
    return refuse("its held credit was taken up to be sent, by " + who.claimant + ", and its outcome is not recorded");
}

std::vector<int64_t> HandOnBeforeStop(Ledger& ledger) {
    const auto saved = SavedNotSentCredits(ledger);
    std::vector<int64_t> left;
    bool failed = false;  // one failure is enough: the rest are not tried
    for (const auto& [id, credit] : NotSentCredits(ledger)) {
        if (Marked(ledger, Mark::Handed, id)) continue;
        // One the file could not take was named when it was held (settled by hand).
        if (std::none_of(saved.begin(), saved.end(), [id = id](const auto& s) { return s.first == id; })) continue;
        std::string error;
        if (!failed && storeHeld(ledger, id, credit, &error).row != db::Lookup::Failed) continue;
        failed = true;
        left.push_back(id);
    }
    if (left.empty()) return left;
    std::string ids;
    for (int64_t id : left) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    const std::string line = "Stopping with payment order credits held not sent that could not be handed to the "
                             "database, orders " + ids + ": only the hold file " + FilePath(ledger) +
                             " keeps them; start a server on that file again to send them";
    logging::StartupError(line);  // the process ends: the service manager is told as well
    return left;
}

}  // namespace ledger
