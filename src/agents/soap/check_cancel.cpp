// CheckTransaction and CancelTransaction: the state of an earlier payment,
// and its cancellation (a reversal in the core when it was credited).

#include "ledger/ledger.hpp"
#include "agents/common.hpp"
#include "agents/reversal.hpp"
#include "agents/soap/envelope.hpp"
#include "agents/soap/methods.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/message.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

namespace osmp::soap {

namespace {

// ok reports only that the XML parsed. When the body lacks the method element or its
// transactionId, ok is still true and the returned ID is empty, so callers go on with an empty ID.
std::string transactionIdOf(const std::string& body, const char* methodElement, std::string* error, bool& ok) {
    xml::Element data;
    ok = DecodeMethod(body, methodElement, data, error);
    return ok ? ChildText(data, "transactionId") : std::string();
}

}  // namespace

void CheckTransaction(ledger::Ledger&, const Member& m, http::Response& w, const std::string& body,
                      const core::PaymentSystem&) {
    logging::Info("Check transaction");
    // The children 0, 1 and 2 filled by index below are errorMsg, status and timeStamp, in the
    // order ResultElement appends them; changing that order there would mix up the fields here.
    XmlElement result = ResultElement("ns2:CheckTransactionResult", "", "", "");
    // Can run once per request, because it appends to result and then moves it away. Anything set
    // on result must come before the call.
    auto reply = [&](const char* status, const char* message, const std::string& orderID = {},
                     const std::string& state = {}, const std::string& stateStatus = {},
                     const std::string& stateMsg = {}) {
        result.children[0].text = message;
        result.children[1].text = status;
        result.Text("providerTrnId", orderID)
            .Text("transactionState", state)
            .Text("transactionStateErrorStatus", stateStatus)
            .Text("transactionStateErrorMsg", stateMsg);
        WriteFormA(w, std::move(result));
    };

    std::string error;
    bool ok = false;
    const std::string transactionID = transactionIdOf(body, kCheckTransaction, &error, ok);
    if (!ok) {
        LogUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }
    if (const TransactionRefusal refused = RefuseForeignTransaction(m, transactionID); refused.status)
        return reply(refused.status, refused.message);

    db::PaymentOrder order;
    if (!db::SelectPaymentOrderTransactionID(m.keyPrefix + transactionID, m.orderName, order, &error)) {
        // Only a lookup that worked and found nothing may answer 303. With another database error
        // the payment may well exist, so the agent gets the internal error instead.
        if (!db::IsNoRows(error)) {
            logging::Error("Transaction " + logging::Bounded(transactionID) +
                           " not checked, the payment order could not be looked up: " + error);
            return reply("102", "Internal error");
        }
        logging::Error("Payment order with transaction_id not found: " + logging::Bounded(transactionID));
        logging::Error(error);
        return reply("303", "Transaction not found");
    }
    // The reply carries the creation time of the order, not the current time; replies sent before
    // this point have an empty timeStamp.
    result.children[2].text = FormatUTC(order.Created);
    if (order.State.value_or(db::order_state::error) == db::order_state::canceled)
        return reply("0", "Success", std::to_string(order.ID), "2", "0", "Canceled");
    reply("0", "Success", std::to_string(order.ID), "1", "0", "Success");
}

void CancelTransaction(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                       const core::PaymentSystem&) {
    logging::Info("Cancel transaction");
    XmlElement result = ResultElement("ns2:CancelTransactionResult", "", "", FormatUTC(sys::UnixSeconds()));
    auto reply = [&](const char* status, const char* message, const char* state = "") {
        result.children[0].text = message;
        result.children[1].text = status;
        result.Text("transactionState", state);
        WriteFormA(w, std::move(result));
    };

    std::string error;
    bool ok = false;
    const std::string transactionID = transactionIdOf(body, kCancelTransaction, &error, ok);
    if (!ok) {
        LogUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }
    if (const TransactionRefusal refused = RefuseForeignTransaction(m, transactionID); refused.status)
        return reply(refused.status, refused.message);

    // One cancellation of a transaction at a time, and none while its payment is made.
    const std::string key = m.keyPrefix + transactionID;
    // Declared at function scope and locked before the order is read, so the state examined below
    // is the one left by whoever held the key before.
    TransactionKeyLock lock(ledger);
    db::PaymentOrder order;
    // A failed Lock skips the lookup, and its error goes through the same test as a database
    // failure.
    if (!lock.Lock(m.orderName, key, &error) || !db::SelectPaymentOrderTransactionID(key, m.orderName, order, &error)) {
        if (!db::IsNoRows(error)) {
            // Whether the payment was made is unknown: never "not exists".
            logging::Error("Transaction " + logging::Bounded(transactionID) +
                           " not cancelled, the payment order could not be looked up: " + error);
            return reply("102", "Internal error");
        }
        logging::Error("Transaction not exists: " + logging::Bounded(transactionID));
        return reply("303", "Transaction not exists");
    }

    const std::string orderRef = "order id: " + std::to_string(order.ID) + ", transaction_id: " + transactionID;
    // An order without a state counts as error and ends in the default branch, so it is neither
    // reversed nor marked canceled.
    switch (order.State.value_or(db::order_state::error)) {
        case db::order_state::canceled:
            logging::Error("Transaction already canceled: " + logging::Bounded(transactionID));
            return reply("202", "Transaction already canceled", "2");

        case db::order_state::wait:
            // A waiting order may still carry money.
            switch (WaitingOrderCredit(ledger, order, orderRef)) {
                // It is not known whether the money was credited, so both a reversal and a bare
                // canceled mark could be wrong; the agent gets the internal error.
                case WaitingCredit::Unsettled:
                    return reply("102", "Internal error");
                case WaitingCredit::Credited:
                    // Leaves the inner switch only; the break after that switch leaves the outer
                    // one and leads to the reversal.
                    break;  // reversed below
                case WaitingCredit::None:
                    logging::Error("Transaction exists but not sended to core, just set canceled state without make "
                                   "request to core : " + logging::Bounded(transactionID));
                    // Success is answered only once the canceled state is stored. If saving fails,
                    // the agent gets 102 rather than a confirmation that the order does not show.
                    if (!SaveCanceledOrder(order, orderRef)) return reply("102", "Internal error");
                    return reply("0", "Ok", "2");
            }
            break;

        // A credited order needs no further inquiry and goes straight to the reversal after the
        // switch.
        case db::order_state::success:
            break;

        default:
            logging::Error("Error while processing cancel payment from " + m.stateName);
            return reply("102", "Internal error");
    }

    // Each status other than Reversed is answered 102, so the agent hears of a cancellation only
    // when the reversal is confirmed.
    if (ReverseCreditedOrder(ledger, order, "Canceled payment from " + m.cancelName, orderRef) !=
        ReversalStatus::Reversed)
        return reply("102", "Internal error");
    logging::Info("Canceled payment from " + m.cancelName + " with transaction_id: " + logging::Bounded(transactionID));
    // Replaces the time taken at the start with the time after the reversal; it must precede
    // reply, which moves result out.
    result.children[2].text = FormatUTC(sys::UnixSeconds());
    reply("0", "Success", "2");
}

}  // namespace osmp::soap
