#include "payments/callbacks/tinkoff_notification.hpp"

#include <cctype>
#include <map>
#include <set>
#include <mutex>
#include <string>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "text/strconv.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "http/basic_auth.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/tinkoff.hpp"

namespace callbacks {

namespace {

constexpr const char* kOrderName = paymentsystems::kTinkoffNames.order;

// The notification as the bank sends it.
struct DataFromTinkoff {
    std::string TerminalKey;
    std::string OrderId;
    bool Success = false;
    std::string Status;
    int64_t PaymentId = 0;
    std::string ErrorCode;
    double Amount = 0;
    int64_t CardId = 0;
    int64_t RebillId = 0;
    std::string Pan;
    std::string ExpDate;
    std::string Token;
};

JSON_FIELDS(DataFromTinkoff) {
    v("TerminalKey", s.TerminalKey);
    v("OrderId", s.OrderId);
    v("Success", s.Success);
    v("Status", s.Status);
    v("PaymentId", s.PaymentId);
    v("ErrorCode", s.ErrorCode);
    v("Amount", s.Amount);
    v("CardId", s.CardId);
    v("RebillId", s.RebillId);
    v("Pan", s.Pan);
    v("ExpDate", s.ExpDate);
    v("Token", s.Token);
}

using Members = std::map<std::string, json::Raw>;

// The values that the token covers, by member name: every top-level member
// but Token, objects, lists and nulls; texts decoded, booleans and numbers as
// received. False when the members cannot be signed unambiguously: two names
// equal but for letter case (the record takes one of them), a name that is
// not plain ASCII, or a member that would stand where the password does.
bool signedValues(const Members& members, std::map<std::string, std::string>& out) {
    out.clear();
    std::set<std::string> folded;
    for (const auto& [name, raw] : members) {
        std::string lower;
        for (unsigned char c : name) {
            if (c >= 0x80) return false;
            lower.push_back(static_cast<char>(std::tolower(c)));
        }
        if (!folded.insert(lower).second || lower == "password") return false;
        if (lower == "token") continue;
        const std::string& text = raw.text;
        if (text.empty() || text[0] == '{' || text[0] == '[' || text == "null") continue;
        if (text[0] == '"') {
            std::string value;
            if (!json::Unmarshal(text, value, json::Mode::Strict)) return false;
            out[name] = value;
        } else {
            out[name] = text;
        }
    }
    return true;
}

// The order id in canonical decimal form, as the order ids are written.
bool orderID(const std::string& text, int64_t& id) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0'))
        return false;
    return text::ParseInt(text, id, nullptr);
}

// The order the notification is about; false (an Error line) when there is
// none that it can be about.
bool findOrder(const DataFromTinkoff& note, db::PaymentOrder& order) {
    std::string error;
    if (note.PaymentId > 0) {
        const std::string key = "Tinkoff:" + std::to_string(note.PaymentId);
        if (db::SelectPaymentOrderTransactionID(key, kOrderName, order, &error) && order.PaymentSystemName == kOrderName)
            return true;
        if (!error.empty() && !db::IsNoRows(error)) {
            // Whether an order holds the payment is unknown: nothing is settled.
            logging::Error("Tinkoff notification not settled, the order of payment " + key +
                           " could not be looked up: " + error);
            return false;
        }
    }
    int64_t id = 0;
    if (!orderID(note.OrderId, id)) {
        logging::Error("Tinkoff notification for no known payment order, OrderId: " + json::Quote(logging::Bounded(note.OrderId)));
        return false;
    }
    if (!db::SelectPaymentOrder(std::to_string(id), order, &error)) {
        logging::Error(db::OrderReadFailure(std::to_string(id), error));
        return false;
    }
    // With a prefix the OrderId is not the order's id: only the order that the
    // OrderId was made from is taken.
    core::PaymentSystem ps;
    if (core::GetPaymentSystemViaID(order.PaymentSystemType, ps, nullptr) &&
        ps.Find(paymentsystems::kTinkoffOrderPrefix) + std::to_string(order.ID) != note.OrderId) {
        logging::Error("Tinkoff notification OrderId " + json::Quote(logging::Bounded(note.OrderId)) +
                       " was not made from payment order " + std::to_string(order.ID));
        return false;
    }
    return true;
}

// Whether the notification is the bank's own about this order's terminal.
bool authentic(const DataFromTinkoff& note, const Members& members, const core::PaymentSystem& ps) {
    const std::string password = ps.Find(paymentsystems::kTinkoffPassword);
    const std::string terminal = ps.Find(paymentsystems::kTinkoffTerminalKey);
    std::map<std::string, std::string> values;
    // Without a password anyone could make the token.
    if (password.empty() || terminal.empty() || note.Token.empty() || !signedValues(members, values)) return false;
    values["Password"] = password;
    const bool tokenMatches = http::ConstantTimeEquals(paymentsystems::TinkoffToken(values), note.Token);
    const bool terminalMatches = http::ConstantTimeEquals(note.TerminalKey, terminal);
    return tokenMatches && terminalMatches;
}

// Everything between the decoding and the reply, under the order's lock.
void settle(const DataFromTinkoff& note, const Members& members) {
    db::PaymentOrder order;
    if (!findOrder(note, order)) return;
    const std::string id = std::to_string(order.ID);
    payments::OrderLock lock(order.ID);
    std::string readError;
    if (!db::SelectPaymentOrder(id, order, &readError)) {  // as it stands now that the lock is held
        logging::Error(db::OrderReadFailure(id, readError));
        return;
    }
    const int64_t state = order.State.value_or(db::order_state::error);
    if (state == db::order_state::error || state == db::order_state::success) {
        logging::Error("Payment order in Error or OK state");
        return;
    }
    if (state != db::order_state::wait) {
        logging::Error("Payment order in state " + std::to_string(state) + ", nothing to check: " + id);
        return;
    }
    if (order.PaymentSystemName != kOrderName) {
        logging::Error("Payment order " + id + " is not an order of " + kOrderName + ", nothing to check");
        return;
    }
    core::PaymentSystem ps;
    std::string error;
    if (!core::GetPaymentSystemViaID(order.PaymentSystemType, ps, &error)) {
        logging::Error("Tinkoff notification not checked, payment order " + id + ": " + error);
        return;
    }
    if (!authentic(note, members, ps)) {
        logging::Error("Tinkoff notification token mismatch, payment order " + id + ": nothing changed");
        return;
    }
    if (note.RebillId > 0) {
        // A notification without a card (not a recurrent payment) leaves the
        // stored one.
        db::CustomerRecurrentPayment subscription;
        std::string error;
        if (db::SelectCustomerRecurrentPayment(order.PersonalAccountID, order.PaymentSystemName, subscription,
                                               &error)) {
            logging::Info("Update customer recurrent payment for tinkoff, set RebillID");
            subscription.ServiceKey = std::to_string(note.RebillId);
            db::UpdateCustomerRecurrentPayments(subscription);
        } else if (error != db::kErrRecurrentNotFound) {
            logging::Error("Recurrent payment of account " + std::to_string(order.PersonalAccountID) +
                           " not updated with the new card, it could not be read: " + error);
        }
    }
    payments::LogSettleResult(payments::SettleOrder(order, paymentsystems::TinkoffCheckPay), order.ID);
}

}  // namespace

void TinkoffNotification(http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    resp.headers.Set("Content-Type", "application/json");
    DataFromTinkoff note;
    Members members;
    std::string error;
    if (!json::Unmarshal(req.body, note, json::Mode::Strict, &error) ||
        !json::Unmarshal(req.body, members, json::Mode::Strict, &error)) {
        logging::Error(error);
    } else {
        settle(note, members);
    }
    // Written once the order's lock is released.
    resp.status = 200;
    resp.body = "OK";
}

}  // namespace callbacks
