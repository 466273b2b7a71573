#include "payments/callbacks/rfi.hpp"

#include <optional>
#include <string>

#include "http/client_address.hpp"
#include "http/redact.hpp"
#include "payments/payments.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/reply.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"
#include "payments/callbacks/returns.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/rfi.hpp"

namespace callbacks {

namespace {

constexpr const char* kOrderName = paymentsystems::kRFINames.order;

// Stores tid on the order (under its lock and tid's) once RFI's details of
// it confirm the order; false (an Error line) when the order must not be
// checked with it, and then the order stays as it was.
bool storeTransactionID(db::PaymentOrder& order, const std::string& tid) {
    const std::string id = std::to_string(order.ID);
    std::optional<std::string> stored;
    if (order.TransactionID && !order.TransactionID->empty()) stored = order.TransactionID;
    // The order's own tid: settled by it, as the checker settles it.
    if (stored && *stored == tid) return true;

    db::PaymentOrder other;
    std::string error;
    if (db::SelectPaymentOrderTransactionID(tid, kOrderName, other, &error)) {
        if (other.ID != order.ID) {
            // One payment credits one order.
            logging::Error("RFI transaction " + json::Quote(tid) + " already belongs to payment order " +
                           std::to_string(other.ID) + ", payment order " + id + " not checked");
            return false;
        }
    } else if (!db::IsNoRows(error)) {
        logging::Error(error);
        return false;
    }

    // The return carries no proof of its own: only RFI can say whose
    // transaction tid is.
    const paymentsystems::RFITransaction returned = paymentsystems::RFITransactionOf(order, tid);
    if (!returned.confirms) {
        if (stored) {
            logging::Error("RFI payment order " + id + " already has another transaction id, tid " + json::Quote(tid) +
                           " not stored: " + returned.why);
        } else {
            logging::Error("RFI transaction " + json::Quote(tid) + " not stored on payment order " + id + ": " +
                           returned.why);
        }
        return false;
    }
    if (stored) {
        const paymentsystems::RFITransaction held = paymentsystems::RFITransactionOf(order, *stored);
        if (!held.read) {
            logging::Error("RFI payment order " + id + " keeps its transaction id " + json::Quote(*stored) +
                           " (its details could not be read), tid " + json::Quote(tid) + " not stored");
            return false;
        }
        if (held.paid) {
            // A paid transaction stays the one the order is settled by.
            logging::Error("RFI payment order " + id + " keeps its paid transaction " + json::Quote(*stored) +
                           ", tid " + json::Quote(tid) + " not stored");
            return true;
        }
        logging::Warn("RFI payment order " + id + ": transaction id " + json::Quote(*stored) + " replaced by " +
                      json::Quote(tid));
    }
    order.TransactionID = tid;
    if (!db::UpdatePaymentOrders(order, &error)) {
        logging::Error("RFI transaction id not stored on payment order " + id + ": " + error);
        return false;
    }
    return true;
}

}  // namespace

void RFI(http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    const std::string location = payments::CurrentSettings()->portal.url;
    const std::string text = req.Query("order_id");
    const std::string tid = req.Query("tid");
    if (text.empty()) {
        logging::Error("Url Param 'order_id' is missing");
    } else if (tid.empty()) {
        logging::Error("Url Param 'tid' is missing");
    } else if (!paymentsystems::RFITransactionIDValid(tid)) {
        logging::Error("Url Param 'tid' is not a transaction id: " + json::Quote(logging::Bounded(tid)));
    } else {
        // One order at a time may take a transaction id: held across the
        // look for another order with it, its storing and the settlement.
        payments::SettlementKeyLock transaction(std::string(kOrderName) + " transaction " + tid);
        SettleOrderID(text, "order_id", {kOrderName, paymentsystems::RFICheckPay},
                      [&tid](db::PaymentOrder& order) { return storeTransactionID(order, tid); });
    }
    http::Redirect(req, resp, location, 303);
}

}  // namespace callbacks
