/*
 * Turns a customer's return from a payment page into an immediate check of the order named in the
 * query. The provider functions differ only in the order name and check they hand to SettleReturn,
 * which reads the id, leaves the tests and the settlement to SettleOrderID, and then redirects
 * whatever came of it. SettleOrderID returns nothing, so the browser learns no outcome from it; a
 * caller can react only through prepare and unread.
 */
#include "payments/callbacks/returns.hpp"

#include <mutex>
#include <string>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "text/strconv.hpp"
#include "payments/payments.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/reply.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/alfabank.hpp"
#include "payments/paymentsystems/bspb.hpp"
#include "payments/paymentsystems/psbank.hpp"
#include "payments/paymentsystems/pscb.hpp"
#include "payments/paymentsystems/tinkoff.hpp"

namespace callbacks {

namespace {

// An order id as decimal digits that fit an order id; the database would
// read "12abc" as 12, so nothing else is looked up.
bool orderID(const std::string& text, int64_t& id) {
    // The search finds nothing wrong in an empty string, so that is refused separately; "-5" and "
    // 12" fail on their first character.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return text::ParseInt(text, id, nullptr);
}

}  // namespace

// Settles the order under its lock; every outcome is logged.
void SettleOrderID(ledger::Ledger& ledger, const std::string& text, const char* param, const ReturnEndpoint& endpoint,
                   const std::function<bool(db::PaymentOrder&)>& prepare,
                   const std::function<void(int64_t orderID)>& unread) {
    int64_t id = 0;
    if (!orderID(text, id)) {
        logging::Error(std::string("Url Param '") + param + "' is not an order id: " + json::Quote(logging::Bounded(text)));
        return;
    }
    // Held until the function returns: the state tested below, prepare and the settlement all fall
    // under one hold of the lock.
    payments::LockedOrder locked(ledger, id);
    db::PaymentOrder& order = locked.order;
    if (locked.read != db::Lookup::Found) {
        logging::Error(db::OrderReadFailure(std::to_string(id), locked.error));
        if (unread && locked.read == db::Lookup::Failed) unread(id);
        return;
    }
    // An order without a state counts as failed and stops at the next test.
    const int64_t state = order.State.value_or(db::order_state::error);
    if (state == db::order_state::error || state == db::order_state::success) {
        logging::Error("Payment order in Error or OK state");
        return;
    }
    if (state != db::order_state::wait) {
        logging::Error("Payment order in state " + std::to_string(state) + ", nothing to check: " +
                       std::to_string(order.ID));
        return;
    }
    if (order.PaymentSystemName != endpoint.orderName) {
        // Another provider's status check could fail an order it does not know.
        logging::Error("Payment order " + std::to_string(order.ID) + " is not an order of " + endpoint.orderName +
                       ", nothing to check");
        return;
    }
    // Runs after the state and provider tests, so it never sees a finished or foreign order. It
    // gets the order by reference: a transaction id it sets is the one SettleOrder is given.
    if (prepare && !prepare(order)) return;
    logging::Info("Checking payment order: " + std::to_string(order.ID));
    payments::LogSettleResult(payments::SettleOrder(ledger, order, endpoint.check), order.ID);
}

void SettleReturn(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const ReturnEndpoint& endpoint) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    // Copied before the settlement, so the redirect keeps this address however long the check
    // takes.
    const std::string location = payments::CurrentSettings()->portal.url;
    const std::string text = req.Query("OrderId");
    if (text.empty()) {
        logging::Error("Url Param 'OrderId' is missing");
    } else {
        SettleOrderID(ledger, text, "OrderId", endpoint);
    }
    // The order's lock is released before the customer is sent on.
    http::Redirect(req, resp, location, 303);
}

void Alfabank(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    // The endpoint is a temporary that lives until SettleReturn comes back; nothing here keeps the
    // reference longer.
    SettleReturn(ledger, req, resp, {paymentsystems::kAlfabankNames.order, paymentsystems::AlfabankCheckPay});
}

void Tinkoff(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    SettleReturn(ledger, req, resp, {paymentsystems::kTinkoffNames.order, paymentsystems::TinkoffCheckPay});
}

void PSCB(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    SettleReturn(ledger, req, resp, {paymentsystems::kPSCBNames.order, paymentsystems::PSCBCheckPay});
}

void PSBank(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    SettleReturn(ledger, req, resp, {paymentsystems::kPSBankNames.order, paymentsystems::PSBankCheckPay});
}

void BSPB(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    // Name and check must belong to the same provider: the name is what keeps this check off other
    // providers' orders.
    SettleReturn(ledger, req, resp, {paymentsystems::kBSPBNames.order, paymentsystems::BSPBCheckPay});
}

}  // namespace callbacks
