#include "agents/reversal.hpp"

#include <chrono>

#include "agents/orders.hpp"
#include "core/client.hpp"
#include "db/database.hpp"
#include "ledger/ledger.hpp"
#include "ledger/transfer.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"

namespace osmp {

namespace {

using ledger::HoldKind;

std::string orderRef(const db::PaymentOrder& order, const std::string& ref) {
    if (!ref.empty()) return ref;
    return "order id: " + std::to_string(order.ID) + ", payment system: " + order.PaymentSystemName;
}

}  // namespace

bool SaveCanceledOrder(db::PaymentOrder order, const std::string& ref) {
    const int64_t from = order.State.value_or(db::order_state::error);
    order.State = db::order_state::canceled;
    int64_t found = 0;
    std::string error;
    switch (db::UpdatePaymentOrderFrom(order, from, 3, &found, &error)) {
        case db::StateWrite::Written:
            return true;
        case db::StateWrite::Moved:
            logging::Error("Cancel payment found the order in state " + std::to_string(found) + " where " +
                           std::to_string(from) + " was read; state canceled not written, " + orderRef(order, ref));
            return false;
        case db::StateWrite::Failed:
            logging::Error(error);
            return false;
    }
    return false;
}

WaitingCredit WaitingOrderCredit(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& ref) {
    // Only the server that may credit cancels: a cancellation elsewhere could
    // overtake a credit it is about to send.
    const ledger::Gate gate = ledger::MayMove(ledger, ledger::Move::Credit, order);
    if (gate.verdict == ledger::Verdict::Barred) {
        logging::Error("Cancel payment refused, no order may be cancelled now (" + gate.reason + "), " +
                       orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    if (gate.verdict == ledger::Verdict::Held && gate.kind == HoldKind::CreditedUnwritten)
        return WaitingCredit::Credited;
    if (gate.verdict == ledger::Verdict::Held && gate.kind == HoldKind::CreditEarlierKey) {
        // Stored by a run that ended before its outcome was recorded, and not
        // yet looked at: its credit may have left.
        logging::Error("Cancel payment refused, its payment of an earlier run is not resolved yet, " +
                       orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    if (gate.verdict == ledger::Verdict::Held) {
        logging::Error("Cancel payment refused, its credit was sent to core without a reply and must be settled by "
                       "hand, " + orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    // What the database says of its credit, for every server alike; a credit
    // held back is taken up here, so that no server sends it after.
    std::string why;
    if (!ledger::TakeUpForCancel(ledger, order.ID, &why)) {
        logging::Error("Cancel payment refused, " + why + ", " + orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    return WaitingCredit::None;
}

ReversalStatus ReverseCreditedOrder(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& comment,
                                    const std::string& ref) {
    const ledger::Gate gate = ledger::MayMove(ledger, ledger::Move::Reversal, order);
    if (gate.verdict == ledger::Verdict::Barred) {
        logging::Error("Cancel payment refused, no reversal may be sent now (" + gate.reason + "), " +
                       orderRef(order, ref));
        return ReversalStatus::Refused;
    }
    if (gate.verdict == ledger::Verdict::Held && gate.kind == HoldKind::ReversedUnwritten) {
        // The core took the reversal before: only the state is still to be
        // written, from the state the order was read in.
        switch (ledger::Transfer(ledger, ledger::Move::Reversal, order.ID).WriteHeldState(order, 3)) {
            case db::StateWrite::Written:
                return ReversalStatus::Reversed;
            case db::StateWrite::Moved:
                return ReversalStatus::Unsettled;
            case db::StateWrite::Failed:
                break;
        }
        logging::Error("Payment reversed by core, but its state canceled still not saved, " + orderRef(order, ref));
        return ReversalStatus::Unsettled;
    }
    if (gate.verdict == ledger::Verdict::Held) {
        logging::Error("Cancel payment refused, its reversal was sent to core without a reply and must be settled "
                       "by hand, " + orderRef(order, ref));
        return ReversalStatus::Unsettled;
    }

    core::CorePayment reversal;
    reversal.AccountID = order.PersonalAccountID;
    reversal.PaymentIncurrency = -order.Amount;
    reversal.CurrencyID = order.IsoCurrencyCode;
    reversal.ActualDate = core::ActualDateNow();
    reversal.BurnTime = 0;
    reversal.Method = 3;
    reversal.Comment = comment;
    reversal.PaymentToInvoice = 0;
    reversal.TurnOnInet = 0;
    std::string notBegun;
    ledger::Transfer transfer(ledger, ledger::Move::Reversal, order.ID, reversal);
    switch (transfer.Send({}, &notBegun)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::NotBegun:
            // Our own refusal: nothing sent, the order stays success; the
            // agent's cancellation is answered its internal error and repeated.
            logging::Error("Cancel payment refused, no reversal may be sent now (" + notBegun + "), " +
                           orderRef(order, ref));
            return ReversalStatus::Refused;
        case core::PaymentOutcome::Unknown:
            // It may have been reversed: never post it again (it is held).
            logging::Error("Error while sending to core cancel payment request");
            logging::Error("Cancel payment sent to core without a reply, its outcome is unknown, " + orderRef(order, ref));
            return ReversalStatus::Unsettled;
        default:
            logging::Error("Error while sending to core cancel payment request");
            return ReversalStatus::Refused;
    }
    // The time the core took does not count against the state's write.
    runtime::fiber::DeadlineScope afterCore(runtime::RequestDeadline(std::chrono::steady_clock::now()));
    int64_t found = 0;
    std::string error;
    switch (transfer.WriteState(order, order.State.value_or(db::order_state::error), 3, &found, &error)) {
        case db::StateWrite::Written:
            return ReversalStatus::Reversed;
        case db::StateWrite::Moved:
            // Changed by someone else meanwhile: the reversal stands, the state is left.
            logging::Error("Payment reversed by core, but the order was found in state " + std::to_string(found) +
                           " where " + std::to_string(order.State.value_or(db::order_state::error)) +
                           " was read; its state left as it is, settle it by hand, " + orderRef(order, ref));
            return ReversalStatus::Unsettled;
        case db::StateWrite::Failed:
            break;
    }
    // Held: the core took it, the state canceled is written later.
    logging::Error(error);
    logging::Error("Payment reversed by core, but its state canceled not saved, " + orderRef(order, ref));
    return ReversalStatus::Reversed;
}

}  // namespace osmp
