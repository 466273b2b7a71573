#include "ledger/transfer.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "ledger/internal/handover.hpp"
#include "ledger/internal/stages.hpp"
#include "ledger/internal/state.hpp"
#include "ledger/internal/steps.hpp"
#include "ledger/internal/recovery.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace ledger {

// What a transfer fires: its intent begun (ledger/intents.cpp), then from
// open as the core answered; the state recorded from accepted, or from a hold
// of a state not written; a reversal's record from the credit's stage it may
// find (none, or credited with its state not written); and an exception
// through it from any stage (only an open intent is left open).
static_assert([] {
    for (Move move : {Move::Credit, Move::Reversal}) {
        for (Event event : {Event::Accept, Event::NoReply, Event::Close})
            if (!Listed(move, Stage::Open, event)) return false;
        for (Event event : {Event::Written, Event::Unwritten})
            if (!Listed(move, Stage::Accepted, event)) return false;
        if (!Listed(move, Stage::Unwritten, Event::Written)) return false;
        for (Stage from : {Stage::None, Stage::Open, Stage::Accepted, Stage::Earlier, Stage::Unknown, Stage::Unwritten})
            if (!Listed(move, from, Event::Abandon)) return false;
    }
    return Listed(Move::Credit, Stage::NotSent, Event::Abandon) && Listed(Move::Credit, Stage::None, Event::Undone) &&
           Listed(Move::Credit, Stage::Unwritten, Event::Undone);
}());

namespace {

// The begun row of a move: written (fenced) once its intent is on disk and
// before it leaves, so that the next holder of the instance lock sees it
// (db/begun_moves.hpp); removed when its outcome moved nothing. Not written
// when the ledger was given no way to, nor for the credit of an agent's order
// stored under its order intent now: no other server credits that order
// while its credit is under way here (the sender needs its held row, which
// is written only once the credit certainly never left; a cancel needs that
// row or a recorded refusal), and its insert was fenced already. So an
// agent's pay costs no write more.
class BegunRow {
public:
    BegunRow(Ledger& ledger, Move move, int64_t orderID)
        : billing_(ledger.state().billing()),
          kind_(move == Move::Credit ? db::kBegunCredit : db::kBegunReversal),
          orderID_(orderID),
          covered_(move == Move::Credit && CoveredByOrderIntent(ledger, orderID)) {}

    db::Begun Write(std::string* other, std::string* error) {
        if (!billing_.beginMove || covered_) return db::Begun::Ours;
        written_ = true;
        return billing_.beginMove(orderID_, kind_, RunName(), other, error);
    }

    // Its move left nothing moved: the row goes, before the intent closes (a
    // stop in between leaves the intent open: resolved as before).
    void End() {
        if (!written_ || !billing_.endMove) return;
        std::string error;
        if (billing_.endMove(orderID_, kind_, RunName(), &error)) return;
        logging::Error(std::string("Payment order ") + kind_ + " moved nothing, but its begun row was not removed (" +
                       error + "); this run may send it again, another server or run holds it as begun until it is "
                       "removed by hand, order id: " + std::to_string(orderID_));
    }

private:
    const Billing& billing_;
    const char* kind_;
    int64_t orderID_;
    bool covered_;
    bool written_ = false;
};

core::PaymentOutcome sendHere(Ledger& ledger, Move move, int64_t orderID, const core::CorePayment& payment,
                              const std::function<bool()>* claim, const std::function<void()>* unreached,
                              std::string* refused) {
    if (!BeginIntent(ledger, move, orderID)) return core::PaymentOutcome::NotBegun;
    const std::string what = move == Move::Credit ? "credit" : "reversal";
    const std::string ref = ", order id: " + std::to_string(orderID);
    BegunRow begun(ledger, move, orderID);
    std::string other, error;
    switch (begun.Write(&other, &error)) {
        case db::Begun::Ours:
            break;
        case db::Begun::Another:
            // It may have left from there: never begun again, held as of
            // unknown outcome until the order's state moves on.
            logging::Error("Payment order " + what + " not sent to core: a " + what + " of it was begun by another "
                           "server (" + other + ") and its outcome is not recorded; held as of unknown outcome, "
                           "not sent again; settle it by hand if its state does not move on" + ref);
            SetHold(ledger, move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown, orderID);
            return core::PaymentOutcome::Unknown;
        case db::Begun::Fenced:
        case db::Begun::Failed:
            *refused = "its begin could not be recorded in the database: " + error;
            logging::Error("Payment order " + what + " not sent to core, " + *refused + ref);
            EndIntent(ledger, move, orderID);
            return core::PaymentOutcome::NotBegun;
    }
    if (claim && *claim && !(*claim)()) {
        begun.End();
        EndIntent(ledger, move, orderID);
        return core::PaymentOutcome::NotReached;
    }
    const core::PaymentOutcome outcome = ledger.state().billing().postPayment(payment);
    switch (outcome) {
        case core::PaymentOutcome::Accepted:
            MarkAccepted(ledger, move, orderID);
            break;
        case core::PaymentOutcome::Unknown:
            SetHold(ledger, move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown, orderID);
            break;
        case core::PaymentOutcome::NotReached:
            // Whatever must outlive the intent is written before it closes.
            if (unreached && *unreached) (*unreached)();
            begun.End();
            EndIntent(ledger, move, orderID);
            break;
        case core::PaymentOutcome::Refused:
        case core::PaymentOutcome::NotBegun:
            begun.End();
            EndIntent(ledger, move, orderID);
            break;
    }
    return outcome;
}

// How long a move that cannot begin waits before it looks again.
constexpr auto kNotBegunPause = std::chrono::milliseconds(20);

void pauseBeforeAnotherTry() {
    if (runtime::fiber::InFiber())
        runtime::fiber::Park([](runtime::fiber::Waker) {}, std::chrono::steady_clock::now() + kNotBegunPause,
                             runtime::fiber::WhileParked::GivePlace);
    else
        std::this_thread::sleep_for(kNotBegunPause);
}

}  // namespace

Transfer::Transfer(Ledger& ledger, Move move, int64_t orderID, core::CorePayment payment)
    : ledger_(ledger),
      move_(move),
      orderID_(orderID),
      payment_(std::move(payment)),
      unwinding_(std::uncaught_exceptions()) {}

Transfer::Transfer(Ledger& ledger, Move move, int64_t orderID)
    : ledger_(ledger), move_(move), orderID_(orderID), unwinding_(std::uncaught_exceptions()) {}

Transfer::~Transfer() {
    if (waits_) CreditWaits(ledger_, orderID_, false);
    if (std::uncaught_exceptions() > unwinding_) LeaveOpen(ledger_, move_, orderID_);
}

void Transfer::SetPayment(core::CorePayment payment) { payment_ = std::move(payment); }

core::PaymentOutcome Transfer::Send(std::chrono::steady_clock::time_point waitUntil, std::string* notBegun,
                                    const std::function<bool()>* claim, const std::function<void()>* unreached) {
    const std::string what = move_ == Move::Credit ? "credit" : "reversal";
    const std::string ref = ", order id: " + std::to_string(orderID_);
    // The intent's own refusal is logged where it is made.
    bool logged = false;
    for (;;) {
        Bar bar = MovesBarred(ledger_);
        bool noWorker = false;
        if (bar == Bar::None) {
            core::PaymentOutcome outcome = core::PaymentOutcome::NotBegun;
            std::string refused;
            if (!runtime::fiber::RunOffLoop(
                    [&] { outcome = sendHere(ledger_, move_, orderID_, payment_, claim, unreached, &refused); })) {
                noWorker = true;
            } else if (outcome != core::PaymentOutcome::NotBegun) {
                // It began: no longer waiting.
                if (waits_) CreditWaits(ledger_, orderID_, false);
                waits_ = false;
                return outcome;
            } else {
                // Its intent was refused (and logged): credits stopped
                // meanwhile, or the file failed (or cannot be opened: that
                // lasts too).
                logged = true;
                bar = MovesBarred(ledger_);
                if (bar == Bar::None) {
                    if (notBegun) *notBegun = refused.empty() ? "its intent could not be saved" : refused;
                    return outcome;
                }
            }
        }
        if (Lasting(bar) || std::chrono::steady_clock::now() + kNotBegunPause > waitUntil) {
            // Left marked, for the caller to hold it before a repeat could
            // take it for a payment made.
            const std::string reason = noWorker ? "no worker free to send it" : BarReason(ledger_, bar);
            if (notBegun)
                *notBegun = reason;
            else if (!logged)
                logging::Error("Payment order " + what + " not sent to core" + (noWorker ? ", " : ": ") + reason + ref);
            return core::PaymentOutcome::NotBegun;
        }
        if (move_ == Move::Credit && !waits_) CreditWaits(ledger_, orderID_, waits_ = true);
        pauseBeforeAnotherTry();
    }
}

bool Transfer::Accepted() const { return ledger::Accepted(ledger_, move_, orderID_); }

void Transfer::Record(db::StateWrite write, const std::string& transactionID) {
    if (write == db::StateWrite::Failed) {
        SetHold(ledger_, move_ == Move::Credit ? HoldKind::CreditedUnwritten : HoldKind::ReversedUnwritten, orderID_,
                transactionID);
        return;
    }
    // A reversal undoes the credit, whose state was perhaps never written either.
    if (move_ == Move::Reversal) CreditUndone(ledger_, orderID_);
    // Its intent closed once the core took it, or its hold of a state not
    // written (by an earlier try) ended.
    StateWritten(ledger_, move_, orderID_);
}

db::StateWrite Transfer::WriteState(db::PaymentOrder order, int64_t from, int attempts, int64_t* found,
                                    std::string* error) {
    order.State = move_ == Move::Credit ? db::order_state::success : db::order_state::canceled;
    const db::StateWrite write = ledger_.state().billing().updatePaymentOrderFrom(order, from, attempts, found, error);
    Record(write);
    return write;
}

bool Transfer::HoldNotSent() { return ledger::HoldNotSent(ledger_, orderID_, HeldCredit()); }

std::string Transfer::HeldCredit() const { return core::HeldCredit(payment_); }

bool Transfer::HandOn() { return HandOnHeldCredit(ledger_, orderID_, HeldCredit()); }

void Transfer::EndNotSent() { ledger::EndNotSent(ledger_, orderID_); }

db::StateWrite Transfer::WriteHeldState(db::PaymentOrder order, int attempts) {
    return ledger::WriteHeldState(ledger_, move_, std::move(order), attempts);
}

OrderIntent::OrderIntent(Ledger& ledger, const std::string& name, const std::string& transactionID,
                         std::string* refused)
    : ledger_(ledger),
      name_(name),
      transactionID_(transactionID),
      lock_(ledger),
      unwinding_(std::uncaught_exceptions()) {
    refused->clear();
    const std::string forKey = "transaction_id: " + transactionID + ", payment system: " + name;
    std::string error;
    if (!lock_.Lock(name, transactionID, &error)) {
        *refused = forKey + ": " + error;
        return;
    }
    // An earlier insert under the key whose outcome is unknown is settled
    // before the order is looked for: until then an order stored now could
    // be a second one of the payment.
    if (std::string why; !SettleUnknownInsert(ledger, name, transactionID, &why)) *refused = why + ", " + forKey;
}

OrderIntent::~OrderIntent() {
    // The credit's transfer ends first (its wait mark, or its intent left
    // open), then the order intent; the key's lock last.
    credit_.reset();
    if (!begun_) return;
    if (std::uncaught_exceptions() > unwinding_)
        LeaveOrderIntentOpen(ledger_, name_, transactionID_);
    else if (stored_)
        EndOrderIntent(ledger_, name_, transactionID_);
}

bool OrderIntent::Begin(const db::PaymentOrder& order, std::string* refused) {
    const std::string forKey = "transaction_id: " + transactionID_ + ", payment system: " + name_;
    // A credit that cannot begin now (credits stopped while the instance lock
    // is taken again, the hold file failed) is refused before anything is
    // written.
    if (const Gate gate = MayMove(ledger_, Move::Credit, order); gate.verdict == Verdict::Barred) {
        *refused = "no credit may be sent now: " + gate.reason + ", " + forKey;
        return false;
    }
    if (!BeginOrderIntent(ledger_, name_, transactionID_)) {
        *refused = "its intent not saved: " + forKey;
        return false;
    }
    begun_ = true;
    return true;
}

Transfer* OrderIntent::Inserted(int64_t orderID, const core::CorePayment& payment, bool outcomeUnknown,
                                const std::string& session) {
    if (orderID < 0) {
        OrderNotStored(ledger_, name_, transactionID_, outcomeUnknown, core::HeldCredit(payment), session);
        return nullptr;
    }
    OrderStored(ledger_, name_, transactionID_, orderID);
    stored_ = true;
    return &credit_.emplace(ledger_, Move::Credit, orderID, payment);
}

void OrderIntent::NothingStored() {
    if (!begun_ || stored_) return;
    EndOrderIntent(ledger_, name_, transactionID_);
    begun_ = false;
}

}  // namespace ledger
