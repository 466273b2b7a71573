// CheckTransaction and CancelTransaction: the state of an earlier payment,
// and its cancellation (a reversal in the core when it was credited).

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/order_holds.hpp"
#include "core/client.hpp"
#include "db/orders.hpp"
#include "log/log.hpp"
#include "payments/osmp/common.hpp"
#include "payments/osmp/soap/envelope.hpp"
#include "payments/osmp/soap/methods.hpp"

namespace osmp::soap {

namespace {

using common::holds::Kind;

// Writes the state canceled, trying a few times: once the core has taken the
// reversal, the order must not stay success.
bool saveCanceled(db::PaymentOrder order) {
    // The order is a copy, so the caller's own keeps the state it was read with whether or not the
    // write succeeds.
    order.State = db::order_state::canceled;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The pause comes only between tries: three failed writes cost 400 ms of waiting, during
        // which cancelTransaction still holds its transaction lock.
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (db::UpdatePaymentOrders(order)) return true;
    }
    return false;
}

// The id is empty when decoding fails, so callers must test ok and not the returned string; error
// then holds the reason for the log.
std::string transactionIdOf(const std::string& body, const char* methodElement, std::string* error, bool& ok) {
    xml::Element data;
    ok = decodeMethod(body, methodElement, data, error);
    return ok ? childText(data, "transactionId") : std::string();
}

}  // namespace

void ClearReversalHoldsForTests() { common::holds::Load("", nullptr); }

void checkTransaction(const Member& m, http::Response& w, const std::string& body, const core::PaymentSystem&) {
    logging::Info("Check transaction");
    // The result's first three children are filled by position: 0 the message, 1 the status, 2 the
    // time. Whatever is appended with Text lands after them, so a change to that order in
    // resultElement would put values under the wrong names.
    XmlElement result = resultElement("ns2:CheckTransactionResult", "", "", "");
    // Can run once per request, because it ends by moving result away. Anything else the reply
    // needs, such as the time in children[2], has to be set before the call.
    auto reply = [&](const char* status, const char* message, const std::string& orderID = {},
                     const std::string& state = {}, const std::string& stateStatus = {},
                     const std::string& stateMsg = {}) {
        result.children[0].text = message;
        result.children[1].text = status;
        result.Text("providerTrnId", orderID)
            .Text("transactionState", state)
            .Text("transactionStateErrorStatus", stateStatus)
            .Text("transactionStateErrorMsg", stateMsg);
        writeFormA(w, std::move(result));
    };

    std::string error;
    bool ok = false;
    const std::string transactionID = transactionIdOf(body, kCheckTransaction, &error, ok);
    if (!ok) {
        logUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }

    db::PaymentOrder order;
    // The stored id carries the member's prefix, so the same bare id sent to members with
    // different prefixes finds different orders. The logs show the bare id.
    if (!db::SelectPaymentOrderTransactionID(m.keyPrefix + transactionID, m.orderName, order, &error)) {
        logging::Error("Payment order with transaction_id not found: " + transactionID);
        logging::Error(error);
        return reply("303", "Transaction not found");
    }
    result.children[2].text = formatUTC(order.Created);
    // The outer status 0 answers the request itself, while the order's own state goes into
    // transactionState. A canceled order 57 gives status 0, providerTrnId 57 and transactionState
    // 2.
    if (order.State.value_or(db::order_state::error) == db::order_state::canceled)
        return reply("0", "Success", std::to_string(order.ID), "2", "0", "Canceled");
    reply("0", "Success", std::to_string(order.ID), "1", "0", "Success");
}

void cancelTransaction(const Member& m, http::Response& w, const std::string& body, const core::PaymentSystem&) {
    logging::Info("Cancel transaction");
    // The time set here is the moment of entry. It stands in refusals and in the cancel of an
    // uncredited order; the paths that end a reversal replace it just before replying.
    XmlElement result = resultElement("ns2:CancelTransactionResult", "", "", formatUTC(nowUnixSeconds()));
    // As in checkTransaction, it moves result away and so can run once. Refusals that name no
    // state still write transactionState, left empty.
    auto reply = [&](const char* status, const char* message, const char* state = "") {
        result.children[0].text = message;
        result.children[1].text = status;
        result.Text("transactionState", state);
        writeFormA(w, std::move(result));
    };

    std::string error;
    bool ok = false;
    const std::string transactionID = transactionIdOf(body, kCancelTransaction, &error, ok);
    if (!ok) {
        logUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }

    // One cancellation of a transaction at a time, and none while its payment is made.
    const std::string key = m.keyPrefix + transactionID;
    // Declared at function scope so that it covers the read of the order, the post to the core and
    // the write of the state. A narrower scope would let two cancels both see success and both
    // post a reversal.
    TransactionKeyLock lock;
    if (!lock.Lock(m.orderName, key, &error)) {
        logging::Error("Transaction not exists: " + transactionID);
        return reply("303", "Transaction not exists");
    }
    // Read only after the lock is taken: a repeated cancel that follows a finished one then sees
    // canceled and answers 202 instead of posting again.
    db::PaymentOrder order;
    if (!db::SelectPaymentOrderTransactionID(key, m.orderName, order, &error)) {
        logging::Error("Transaction not exists: " + transactionID);
        return reply("303", "Transaction not exists");
    }

    // An order without a state counts as error and ends in the default branch, refused before
    // anything is posted or written.
    switch (order.State.value_or(db::order_state::error)) {
        case db::order_state::canceled:
            logging::Error("Transaction already canceled: " + transactionID);
            return reply("202", "Transaction already canceled", "2");

        case db::order_state::wait:
            // A waiting order may still carry money: its credit may have
            // reached the core without a reply, or been taken by the core with
            // its state left unwritten.
            if (!common::holds::Known()) {
                // Without the hold records a credited order can't be told from one that was never
                // sent, and merely marking it canceled could leave the money in the core.
                logging::Error("Cancel payment refused, the payment hold file could not be read, order id: " +
                               std::to_string(order.ID));
                return reply("102", "Internal error");
            }
            if (common::holds::Has(Kind::CreditUnknown, order.ID)) {
                logging::Error("Cancel payment refused, its credit was sent to core without a reply and must be "
                               "settled by hand, order id: " + std::to_string(order.ID) +
                               ", transaction_id: " + transactionID);
                return reply("102", "Internal error");
            }
            // The break leaves the switch and joins the path of a success order, even though the
            // stored state is still wait.
            if (common::holds::Has(Kind::CreditedUnwritten, order.ID)) break;  // credited: reverse it
            logging::Error(
                "Transaction exists but not sended to core, just set canceled state without make request to core : " +
                transactionID);
            order.State = db::order_state::canceled;
            // One try is enough here, unlike after a reversal: nothing was posted, so a failed
            // write leaves the order waiting and the whole cancel can be repeated.
            if (!db::UpdatePaymentOrders(order)) return reply("102", "Internal error");
            return reply("0", "Ok", "2");

        case db::order_state::success:
            break;

        default:
            logging::Error("Error while processing cancel payment from " + m.stateName);
            return reply("102", "Internal error");
    }

    const std::string orderRef = "order id: " + std::to_string(order.ID) + ", transaction_id: " + transactionID;
    if (!common::holds::Known()) {
        // An earlier reversal of this order may be on hold.
        logging::Error("Cancel payment refused, the payment hold file could not be read, " + orderRef);
        // Stops before the post, since a reversal already sent for this order could not be ruled
        // out.
        return reply("102", "Internal error");
    }
    // The unknown outcome is tested first and wins if both holds are set, because writing canceled
    // would settle an order whose reversal nobody has confirmed.
    if (common::holds::Has(Kind::ReversalUnknown, order.ID) || common::holds::Has(Kind::ReversedUnwritten, order.ID)) {
        if (common::holds::Has(Kind::ReversalUnknown, order.ID)) {
            logging::Error("Cancel payment refused, its reversal was sent to core without a reply and must be settled "
                           "by hand, " + orderRef);
            return reply("102", "Internal error");
        }
        // The core took the reversal before: only the state is still to be written.
        if (!saveCanceled(order)) {
            logging::Error("Payment reversed by core, but its state canceled still not saved, " + orderRef);
            return reply("102", "Internal error");
        }
        // Cleared only once the state is written. Cleared earlier, a failed write would leave a
        // success order with no hold, and the next cancel would post a second reversal.
        common::holds::Clear(Kind::ReversedUnwritten, order.ID);
        // Also needed for an order that came here from wait, whose credit hold let it through the
        // switch.
        common::holds::Clear(Kind::CreditedUnwritten, order.ID);
        result.children[2].text = formatUTC(nowUnixSeconds());
        return reply("0", "Success", "2");
    }

    core::CorePayment reversal;
    reversal.AccountID = order.PersonalAccountID;
    // The reversal is an ordinary core payment with the sign turned: an order of 500 is posted as
    // -500, to the same account and in the same currency.
    reversal.PaymentIncurrency = -order.Amount;
    reversal.CurrencyID = order.IsoCurrencyCode;
    reversal.ActualDate = core::ActualDateNow();
    reversal.BurnTime = 0;
    reversal.Method = 3;
    reversal.Comment = "Canceled payment from " + m.cancelName;
    reversal.PaymentToInvoice = 0;
    reversal.TurnOnInet = 0;
    // Only Accepted goes on past the switch. The other outcomes leave the order's state as it was,
    // so what the next cancel does depends on the hold set here.
    switch (core::PostPayment(reversal)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::Unknown:
            // It may have been reversed: never post it again.
            common::holds::Set(Kind::ReversalUnknown, order.ID);
            logging::Error("Error while sending to core cancel payment request");
            logging::Error("Cancel payment sent to core without a reply, its outcome is unknown, " + orderRef);
            // The next cancel of this order stops at the ReversalUnknown check above, before
            // reaching the post.
            return reply("102", "Internal error");
        default:
            logging::Error("Error while sending to core cancel payment request");
            // No hold is set, so a later cancel may post the reversal again.
            return reply("102", "Internal error");
    }

    logging::Info("Canceled payment from " + m.cancelName + " with transaction_id: " + transactionID);
    if (!saveCanceled(order)) {
        // The reply below is still a success, as the core took the reversal. The hold makes the
        // next cancel write the state alone, and CreditedUnwritten is kept so that an order still
        // in wait gets through the switch to that branch.
        common::holds::Set(Kind::ReversedUnwritten, order.ID);
        logging::Error("Payment reversed by core, but its state canceled not saved, " + orderRef);
    } else {
        common::holds::Clear(Kind::CreditedUnwritten, order.ID);
    }
    result.children[2].text = formatUTC(nowUnixSeconds());
    reply("0", "Success", "2");
}

}  // namespace osmp::soap
