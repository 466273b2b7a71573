#include "payments/callbacks/chronopay.hpp"

#include <cmath>
#include <mutex>
#include <string>
#include <string_view>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "session/reply.hpp"
#include "text/md5.hpp"
#include "text/strconv.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "json/quote.hpp"
#include "http/basic_auth.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/one_credit.hpp"
#include "payments/paymentsystems/chronopay.hpp"
#include "payments/status.hpp"

namespace callbacks {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(paymentsystems::kChronoPayNames, name); }

constexpr const char* kOrderName = paymentsystems::kChronoPayNames.order;
constexpr const char* kInternalError = "Internal error";
constexpr const char* kSignInvalid = "Sign ivanlid";

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The notification's parameters, as received.
struct Notification {
    std::string orderID, transactionType, transactionID, total, customerID, sign;
};

// Error line and 400 with the same text.
void refuse(http::Response& resp, const std::string& text) {
    logging::Error(text);
    portal::SendBadRequest(resp, text);
}

bool orderID(const std::string& text, int64_t& id) {
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    return text::ParseInt(text, id, nullptr);
}

// Settles the order under its lock; "" when credited, else the text of the
// 400 reply (already logged).
std::string settle(ledger::Ledger& ledger, const Notification& n) {
    int64_t id = 0;
    db::PaymentOrder order;
    std::string error;
    if (!orderID(n.orderID, id)) {
        logging::Error("Payment order not found, order_id is not an order id: " + logging::Bounded(n.orderID));
        return kInternalError;
    }
    // The sign does not cover order_id: one payment's notification could be
    // sent again for another waiting order. One order at a time may take the
    // transaction id: its lock comes before the order's, and the settlement
    // credits no order whose transaction id another order holds credited
    // (payments/one_credit.hpp).
    std::string lockName;
    if (!payments::TransactionLockName(kOrderName, n.transactionID, lockName, &error)) {
        logging::Error("ChronoPay transaction " + json::Quote(logging::Bounded(n.transactionID)) +
                       " not looked up, payment order " + std::to_string(id) + " not credited: " + error);
        return kInternalError;
    }
    payments::LockedOrder locked(ledger, id, lockName);
    if (locked.read != db::Lookup::Found) {
        logging::Error(db::OrderReadFailure(std::to_string(id), locked.error));
        return kInternalError;
    }
    order = locked.order;
    if (order.PaymentSystemName != kOrderName) {
        logging::Error("Payment order " + std::to_string(order.ID) + " is not an order of ChronoPay");
        return kInternalError;
    }
    core::PaymentSystem ps;
    if (!core::GetPaymentSystemViaID(order.PaymentSystemType, ps, &error)) {
        logging::Error(error);
        return kInternalError;
    }
    const std::string secret = ps.Find(entryItem("Secret key"));
    const std::string expected =
        text::GetMD5Hash(secret + n.customerID + n.transactionID + n.transactionType + n.total);
    // An empty key signs nothing: anyone could compute that sign.
    if (secret.empty() || !http::ConstantTimeEquals(lower(n.sign), expected)) {
        logging::Error(kSignInvalid);
        return kSignInvalid;
    }
    if (order.State.value_or(db::order_state::error) != db::order_state::wait) {
        logging::Error("Payment order in Error or OK state");
        return kInternalError;
    }
    double total = 0;
    if (!text::ParseFloat(n.total, total, nullptr, 64) || !std::isfinite(total)) {
        logging::Error("Total is not a float: " + logging::Bounded(n.total));
        return "Total is not a float";
    }
    db::PaymentOrder paid = order;
    paid.Amount = total;
    paid.TransactionID = n.transactionID;
    // A genuine notification credits the notified total, no fee taken.
    if (payments::SettleOrder(ledger, paid, payments::CreditConfirmedPayment) != 1) return kInternalError;
    logging::Info("Payment order success: " + std::to_string(order.ID));
    return "";
}

}  // namespace

void ChronoPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    Notification n;
    n.orderID = req.Query("order_id");
    if (n.orderID.empty()) return refuse(resp, "Url Param 'order_id' is missing");
    n.transactionType = req.Query("transaction_type");
    if (n.transactionType.empty()) return refuse(resp, "Url Param 'transaction_type' is missing");
    if (n.transactionType != "Purchase") return refuse(resp, "TransactionType doesnt support: " + n.transactionType);
    n.transactionID = req.Query("transaction_id");
    if (n.transactionID.empty()) return refuse(resp, "Url Param 'transaction_id' is missing");
    n.total = req.Query("total");
    if (n.total.empty()) return refuse(resp, "Url Param 'total' is missing");
    n.customerID = req.Query("customer_id");
    if (n.customerID.empty()) return refuse(resp, "Url Param 'customer_id' is missing");
    n.sign = req.Query("sign");
    if (n.sign.empty()) return refuse(resp, "Url Param 'sign' is missing");

    const std::string refusal = settle(ledger, n);
    if (!refusal.empty()) {
        portal::SendBadRequest(resp, refusal);
        return;
    }
    resp.status = 200;
    resp.body = "OK";
}

}  // namespace callbacks
