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

// The order the notification is about: Found; None (an Error line) when
// there is none that it can be about; Unread (an Error line) when the
// database could not tell.
enum class Lookup { Found, None, Unread };

// The Error line of a notification that could not store what it brought: the
// bank is answered so that it sends the notification again.
void notStored(const std::string& whose, const std::string& what, const std::string& why) {
    logging::Error("Tinkoff notification of " + whose + ": " + what + " not stored (" + why +
                   "); answered so that the bank sends it again");
}

std::string rebillText(const DataFromTinkoff& note) {
    return note.RebillId > 0 ? " and the card's RebillId " + std::to_string(note.RebillId) : "";
}

Lookup findOrder(const DataFromTinkoff& note, db::PaymentOrder& order) {
    std::string error;
    if (note.PaymentId > 0) {
        const std::string key = "Tinkoff:" + std::to_string(note.PaymentId);
        if (db::SelectPaymentOrderTransactionID(key, kOrderName, order, &error) && order.PaymentSystemName == kOrderName)
            return Lookup::Found;
        if (!error.empty() && !db::IsNoRows(error)) {
            // Whether an order holds the payment is unknown: nothing is settled.
            notStored("the payment order of payment " + key + " (OrderId " +
                          json::Quote(logging::Bounded(note.OrderId)) + ")",
                      "its settlement" + rebillText(note), "the order could not be looked up: " + error);
            return Lookup::Unread;
        }
    }
    int64_t id = 0;
    if (!orderID(note.OrderId, id)) {
        logging::Error("Tinkoff notification for no known payment order, OrderId: " + json::Quote(logging::Bounded(note.OrderId)));
        return Lookup::None;
    }
    if (!db::SelectPaymentOrder(std::to_string(id), order, &error)) {
        logging::Error(db::OrderReadFailure(std::to_string(id), error));
        if (db::IsNoRows(error)) return Lookup::None;
        notStored("payment order " + std::to_string(id), "its settlement" + rebillText(note),
                  "the order could not be read: " + error);
        return Lookup::Unread;
    }
    // With a prefix the OrderId is not the order's id: only the order that the
    // OrderId was made from is taken.
    core::PaymentSystem ps;
    if (core::GetPaymentSystemViaID(order.PaymentSystemType, ps, nullptr) &&
        ps.Find(paymentsystems::kTinkoffOrderPrefix) + std::to_string(order.ID) != note.OrderId) {
        logging::Error("Tinkoff notification OrderId " + json::Quote(logging::Bounded(note.OrderId)) +
                       " was not made from payment order " + std::to_string(order.ID));
        return Lookup::None;
    }
    return Lookup::Found;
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

// Stores the card's rebill id in the account's subscription, if it has one;
// onlyUnset: only into one that has no card yet. False (why says why) when
// the subscription could not be read or written.
bool storeCard(const db::PaymentOrder& order, int64_t rebill, bool onlyUnset, std::string& why) {
    db::CustomerRecurrentPayment subscription;
    std::string error;
    const std::string account = std::to_string(order.PersonalAccountID);
    if (!db::SelectCustomerRecurrentPayment(order.PersonalAccountID, order.PaymentSystemName, subscription, &error)) {
        if (error == db::kErrRecurrentNotFound) return true;
        why = "the recurrent payment of account " + account + " could not be read: " + error;
        return false;
    }
    if (onlyUnset && !subscription.ServiceKey.empty()) return true;
    logging::Info("Update customer recurrent payment for tinkoff, set RebillID");
    subscription.ServiceKey = std::to_string(rebill);
    if (!db::UpdateCustomerRecurrentPayments(subscription, &error)) {
        why = "the recurrent payment of account " + account + " could not be written: " + error;
        return false;
    }
    return true;
}

// Everything between the decoding and the reply, under the order's lock.
// False when what the notification brought (the order's settlement, the
// card's rebill id) is neither stored nor kept: the bank is then answered so
// that it sends the notification again (an Error line names the order).
bool settle(ledger::Ledger& ledger, const DataFromTinkoff& note, const Members& members) {
    db::PaymentOrder order;
    switch (findOrder(note, order)) {
        case Lookup::Found: break;
        case Lookup::None: return true;
        case Lookup::Unread: return false;
    }
    const std::string id = std::to_string(order.ID);
    const std::string whose = "payment order " + id;
    payments::LockedOrder locked(ledger, order.ID);  // as it stands now that the lock is held
    if (locked.read != db::Lookup::Found) {
        logging::Error(db::OrderReadFailure(id, locked.error));
        if (locked.read == db::Lookup::Missing) return true;
        notStored(whose, "its settlement" + rebillText(note), "the order could not be read: " + locked.error);
        return false;
    }
    order = locked.order;
    const int64_t state = order.State.value_or(db::order_state::error);
    // A paid order whose subscription never got the card of that very payment
    // (the notification that brought it could not store it and is sent
    // again, while the order was settled meanwhile) takes it now.
    const bool owedCard = state == db::order_state::success && note.RebillId > 0 &&
                          order.PaymentSystemName == kOrderName &&
                          order.TransactionID == "Tinkoff:" + std::to_string(note.PaymentId);
    if (state == db::order_state::error || state == db::order_state::success) {
        logging::Error("Payment order in Error or OK state");
        if (!owedCard) return true;
    } else if (state != db::order_state::wait) {
        logging::Error("Payment order in state " + std::to_string(state) + ", nothing to check: " + id);
        return true;
    }
    if (order.PaymentSystemName != kOrderName) {
        logging::Error("Payment order " + id + " is not an order of " + kOrderName + ", nothing to check");
        return true;
    }
    const std::string brought = owedCard ? "the card's RebillId " + std::to_string(note.RebillId)
                                         : "its settlement" + rebillText(note);
    core::PaymentSystem ps;
    std::string error;
    if (!core::GetPaymentSystemViaID(order.PaymentSystemType, ps, &error)) {
        logging::Error("Tinkoff notification not checked, payment order " + id + ": " + error);
        notStored(whose, brought, "its payment-system settings could not be read");
        return false;
    }
    if (!authentic(note, members, ps)) {
        logging::Error("Tinkoff notification token mismatch, payment order " + id + ": nothing changed");
        return true;
    }
    bool stored = true;
    if (note.RebillId > 0) {
        // A notification without a card (not a recurrent payment) leaves the
        // stored one.
        std::string why;
        if (!storeCard(order, note.RebillId, owedCard, why)) {
            notStored(whose, "the card's RebillId " + std::to_string(note.RebillId), why);
            stored = false;
        }
    }
    if (owedCard) return stored;
    const db::OrderState result = payments::SettleOrder(ledger, order, paymentsystems::TinkoffCheckPay);
    payments::LogSettleResult(result, order.ID);
    if (result == db::order_state::error) {
        // A failed payment's state is not held when its write fails.
        db::PaymentOrder now;
        std::string nowError;
        if (!db::SelectPaymentOrder(id, now, &nowError) || now.State != db::order_state::error) {
            notStored(whose, "its state error (0)",
                      nowError.empty() ? "its write failed" : "the order could not be read again: " + nowError);
            stored = false;
        }
    }
    return stored;
}

}  // namespace

void TinkoffNotification(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    resp.headers.Set("Content-Type", "application/json");
    DataFromTinkoff note;
    Members members;
    std::string error;
    bool done = true;
    if (!json::Unmarshal(req.body, note, json::Mode::Strict, &error) ||
        !json::Unmarshal(req.body, members, json::Mode::Strict, &error)) {
        logging::Error(error);
    } else {
        done = settle(ledger, note, members);
    }
    // Written once the order's lock is released. Anything but "OK" has the
    // bank send the notification again.
    resp.status = done ? 200 : 500;
    resp.body = done ? "OK" : "ERROR";
}

}  // namespace callbacks
