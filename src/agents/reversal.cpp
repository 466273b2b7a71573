#include "agents/reversal.hpp"

#include <chrono>
#include <thread>

#include "core/holds.hpp"
#include "core/client.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"

namespace osmp {

namespace {

using core::holds::Kind;

std::string orderRef(const db::PaymentOrder& order, const std::string& ref) {
    if (!ref.empty()) return ref;
    return "order id: " + std::to_string(order.ID) + ", payment system: " + order.PaymentSystemName;
}

}  // namespace

bool SaveCanceledOrder(db::PaymentOrder order) {
    order.State = db::order_state::canceled;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (db::UpdatePaymentOrders(order)) return true;
    }
    return false;
}

WaitingCredit WaitingOrderCredit(const db::PaymentOrder& order, const std::string& ref) {
    if (!core::holds::Known()) {
        logging::Error("Cancel payment refused, the payment hold file could not be read, " + orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    if (core::holds::Has(Kind::CreditUnknown, order.ID)) {
        logging::Error("Cancel payment refused, its credit was sent to core without a reply and must be settled by "
                       "hand, " + orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    if (order.TransactionID && core::holds::OrderUnresolved(order.PaymentSystemName, *order.TransactionID)) {
        // Stored by a run that ended before its outcome was recorded, and not
        // yet looked at: its credit may have left.
        logging::Error("Cancel payment refused, its payment of an earlier run is not resolved yet, " +
                       orderRef(order, ref));
        return WaitingCredit::Unsettled;
    }
    return core::holds::Has(Kind::CreditedUnwritten, order.ID) ? WaitingCredit::Credited : WaitingCredit::None;
}

ReversalStatus ReverseCreditedOrder(const db::PaymentOrder& order, const std::string& comment,
                                    const std::string& ref) {
    if (!core::holds::Known()) {
        logging::Error("Cancel payment refused, the payment hold file could not be read, " + orderRef(order, ref));
        return ReversalStatus::Unsettled;
    }
    if (core::holds::Has(Kind::ReversalUnknown, order.ID)) {
        logging::Error("Cancel payment refused, its reversal was sent to core without a reply and must be settled "
                       "by hand, " + orderRef(order, ref));
        return ReversalStatus::Unsettled;
    }
    if (core::holds::Has(Kind::ReversedUnwritten, order.ID)) {
        // The core took the reversal before: only the state is still to be written.
        if (!SaveCanceledOrder(order)) {
            logging::Error("Payment reversed by core, but its state canceled still not saved, " + orderRef(order, ref));
            return ReversalStatus::Unsettled;
        }
        core::holds::Clear(Kind::ReversedUnwritten, order.ID);
        core::holds::Clear(Kind::CreditedUnwritten, order.ID);
        return ReversalStatus::Reversed;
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
    switch (core::PostOrderPayment(core::holds::Move::Reversal, order.ID, reversal, {}, &notBegun)) {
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
    if (SaveCanceledOrder(order)) {
        core::holds::Clear(Kind::CreditedUnwritten, order.ID);
        core::holds::EndIntent(core::holds::Move::Reversal, order.ID);
    } else {
        core::holds::Set(Kind::ReversedUnwritten, order.ID);
        logging::Error("Payment reversed by core, but its state canceled not saved, " + orderRef(order, ref));
    }
    return ReversalStatus::Reversed;
}

}  // namespace osmp
