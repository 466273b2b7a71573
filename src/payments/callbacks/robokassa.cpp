#include "payments/callbacks/robokassa.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "text/md5.hpp"
#include "text/strconv.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/basic_auth.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/robokassa.hpp"
#include "payments/status.hpp"

namespace callbacks {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(paymentsystems::kRobokassaNames, name); }

constexpr const char* kOrderName = paymentsystems::kRobokassaNames.order;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Whether the signature is the one a password gives (letter case ignored). An
// empty password signs nothing: anyone could compute that signature.
bool signedWith(const std::string& signature, const std::string& outSum, const std::string& invId,
                const std::string& password) {
    if (password.empty()) return false;
    const std::string expected = text::GetMD5Hash(outSum + ":" + invId + ":" + password);
    return http::ConstantTimeEquals(upper(signature), upper(expected));
}

// OutSum in cents, when it is a decimal number: digits, at most one "." or
// ",", digits ("5000.000000" as Robokassa writes it, "5000,00" as the payment
// address does). Digits past the cents must be zeros; anything else is no sum.
std::optional<int64_t> sumInCents(std::string text) {
    const size_t comma = text.find(',');
    if (comma != std::string::npos && text.find('.') == std::string::npos) text[comma] = '.';
    return payments::ScaledAmount(text, 2);
}

// Whether OutSum is the order's own amount to the cent: a notification
// credits the order's amount, so it must be the sum that was paid.
bool paysTheOrder(const std::string& outSum, const db::PaymentOrder& order) {
    const std::optional<int64_t> cents = sumInCents(outSum);
    const double amount = order.Amount * 100;
    if (!cents || !std::isfinite(amount) || std::fabs(amount) > 1e15) return false;
    return *cents == std::llround(amount);
}

// An order id as decimal digits that fit an order id (the database would read
// "12abc" as 12).
bool orderID(const std::string& text, int64_t& id) {
    if (text.find_first_not_of("0123456789") != std::string::npos) return false;
    return text::ParseInt(text, id, nullptr);
}

// Settles the order under its lock; true when it is credited.
bool settle(ledger::Ledger& ledger, const std::string& outSum, const std::string& invId,
            const std::string& signature) {
    int64_t id = 0;
    if (!orderID(invId, id)) {
        logging::Error("Payment order not found: " + logging::Bounded(invId));
        return false;
    }
    payments::LockedOrder locked(ledger, id);
    const db::PaymentOrder& order = locked.order;
    std::string error;
    if (locked.read != db::Lookup::Found) {
        if (locked.read == db::Lookup::Missing) {
            logging::Error("Payment order not found: " + logging::Bounded(invId));
        } else {
            logging::Error(db::OrderReadFailure(std::to_string(id), locked.error));
        }
        return false;
    }
    if (order.PaymentSystemName != kOrderName) {
        logging::Error("Payment order not found: " + logging::Bounded(invId));
        return false;
    }
    if (order.State.value_or(db::order_state::error) != db::order_state::wait) {
        logging::Error("Payment order in Error or OK state");
        return false;
    }
    core::PaymentSystem ps;
    if (!core::GetPaymentSystemViaID(order.PaymentSystemType, ps, &error)) {
        // Without the entry the signature cannot be checked, so the request
        // may not change the order: it stays waiting.
        logging::Error(error);
        return false;
    }
    // Signed over OutSum as received, with either password, and for the
    // order's own amount: a signature that covers no paid sum proves nothing.
    const bool signedSum = signedWith(signature, outSum, invId, ps.Find(entryItem("Password init payment"))) |
                           signedWith(signature, outSum, invId, ps.Find(entryItem("Password check payment")));
    const bool genuine = signedSum && paysTheOrder(outSum, order);
    if (!genuine) {
        logging::Error("Payment order failed, signature invalid");
        return false;
    }
    // A genuine notification credits the order's whole amount (OutSum).
    if (payments::SettleOrder(ledger, order, payments::CreditConfirmedPayment) != 1) return false;
    logging::Info("Payment order success: " + std::to_string(order.ID));
    return true;
}

}  // namespace

void Robokassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    const std::string outSum = req.Query("OutSum");
    if (outSum.empty()) {
        logging::Info("Url Param 'OutSum' is missing");
        return;
    }
    const std::string invId = req.Query("InvId");
    if (invId.empty()) {
        logging::Info("Url Param 'InvId' is missing");
        return;
    }
    const std::string signature = req.Query("SignatureValue");
    if (signature.empty()) {
        logging::Error("Url Param 'SignatureValue' is missing");
        return;
    }
    if (settle(ledger, outSum, invId, signature)) {
        resp.status = 200;
        resp.body = "OK" + invId;
    }
}

}  // namespace callbacks
