#include "payments/callbacks/rfi.hpp"

#include <string>

#include "common/helpers.hpp"
#include "common/redact.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/reply.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"
#include "payments/callbacks/returns.hpp"
#include "payments/paymentsystems/rfi.hpp"

namespace callbacks {

namespace {

constexpr const char* kOrderName = "RFI";

// Stores tid on the order (under the settlement lock); false (an Error line)
// when it must not be checked with it.
bool storeTransactionID(db::PaymentOrder& order, const std::string& tid) {
    const std::string id = std::to_string(order.ID);
    if (order.TransactionID && !order.TransactionID->empty()) {
        if (*order.TransactionID == tid) return true;
        logging::Error("RFI payment order " + id + " already has another transaction id, tid " + json::Quote(common::Bounded(tid)) +
                       " not stored");
        return false;
    }
    db::PaymentOrder other;
    std::string error;
    if (db::SelectPaymentOrderTransactionID(tid, kOrderName, other, &error)) {
        if (other.ID != order.ID) {
            // One payment credits one order.
            logging::Error("RFI transaction " + json::Quote(common::Bounded(tid)) + " already belongs to payment order " +
                           std::to_string(other.ID) + ", payment order " + id + " not checked");
            return false;
        }
    } else if (!db::IsNoRows(error)) {
        logging::Error(error);
        return false;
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
    logging::Debug("Accepted, " + common::RequestForLog(req));
    const std::string location = config::Get("web_customer_portal_url");
    const std::string text = req.Query("order_id");
    const std::string tid = req.Query("tid");
    if (text.empty()) {
        logging::Error("Url Param 'order_id' is missing");
    } else if (tid.empty()) {
        logging::Error("Url Param 'tid' is missing");
    } else if (!paymentsystems::RFITransactionIDValid(tid)) {
        logging::Error("Url Param 'tid' is not a transaction id: " + json::Quote(common::Bounded(tid)));
    } else {
        settleOrderID(text, "order_id", {kOrderName, paymentsystems::RFICheckPay},
                      [&tid](db::PaymentOrder& order) { return storeTransactionID(order, tid); });
    }
    http::Redirect(req, resp, location, 303);
}

}  // namespace callbacks
