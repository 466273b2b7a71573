#include "payments/paymentsystems/tinkoff.hpp"

#include <openssl/evp.h>
#include <string_view>

#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "config/addresses.hpp"
#include "sys/wall_clock.hpp"
#include "text/strconv.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/users.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/create.hpp"
#include "payments/one_credit.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"
#include "session/session.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kTinkoffNames, name); }

constexpr const char* kEntryName = kTinkoffNames.entry;
constexpr const char* kOrderName = kTinkoffNames.order;
constexpr const char* kRecurrentName = kTinkoffNames.entry;  // its stored cards
constexpr const char* kTransactionPrefix = "Tinkoff:";
constexpr const char* kRequestFailed = "Tinkoff request failed";
constexpr const char* kLimitItem = entryItem("Balance limit for recurring payment");
constexpr double kDefaultLimit = 100;

// One item of the receipt. PaymentObject is left out when empty (the charges
// of stored cards send none).
struct TinkoffReceiptItems {
    std::string Name;
    int64_t Quantity = 1;
    int64_t Amount = 0;
    int64_t Price = 0;
    std::string Tax;
    std::string PaymentObject;
};

JSON_FIELDS(TinkoffReceiptItems) {
    v("Name", s.Name);
    v("Quantity", s.Quantity);
    v("Amount", s.Amount);
    v("Price", s.Price);
    v("Tax", s.Tax);
    v("PaymentObject", s.PaymentObject, json::kOmitEmpty);
}

struct TinkoffReceipt {
    std::string Email;
    std::string Taxation;
    std::vector<TinkoffReceiptItems> Items;
};

JSON_FIELDS(TinkoffReceipt) {
    v("Email", s.Email);
    v("Taxation", s.Taxation);
    v("Items", s.Items);
}

// The Init body. Recurrent and CustomerKey are left out when empty (the
// charges of stored cards send neither).
struct TinkoffPayDataWithoutReceipt {
    std::string TerminalKey;
    int64_t Amount = 0;
    std::string OrderId;
    std::string Description;
    std::string Token;
    std::string Language;
    std::string NotificationURL;
    std::string SuccessURL;
    std::string FailURL;
    std::string Recurrent;
    std::string CustomerKey;
};

struct TinkoffPayDataWithReceipt : TinkoffPayDataWithoutReceipt {
    TinkoffReceipt Receipt;
};

template <class S, class V>
void payDataFields(S& s, V& v) {
    v("TerminalKey", s.TerminalKey);
    v("Amount", s.Amount);
    v("OrderId", s.OrderId);
    v("Description", s.Description);
    v("Token", s.Token);
    v("Language", s.Language);
    v("NotificationURL", s.NotificationURL);
    v("SuccessURL", s.SuccessURL);
    v("FailURL", s.FailURL);
    v("Recurrent", s.Recurrent, json::kOmitEmpty);
    v("CustomerKey", s.CustomerKey, json::kOmitEmpty);
}

JSON_FIELDS(TinkoffPayDataWithoutReceipt) { payDataFields(s, v); }

JSON_FIELDS(TinkoffPayDataWithReceipt) {
    payDataFields(s, v);
    v("Receipt", s.Receipt);
}

// The bank's reply to Init.
struct TinkoffResponseData {
    bool Success = false;
    std::string ErrorCode;
    std::string PaymentURL;
    std::string PaymentId;
};

JSON_FIELDS(TinkoffResponseData) {
    v("Success", s.Success);
    v("errorCode", s.ErrorCode);
    v("PaymentURL", s.PaymentURL);
    v("PaymentId", s.PaymentId);
}

// The GetState body and its reply.
struct TinkoffCheckPayData {
    std::string TerminalKey;
    std::string PaymentId;
    std::string Token;
};

JSON_FIELDS(TinkoffCheckPayData) {
    v("TerminalKey", s.TerminalKey);
    v("PaymentId", s.PaymentId);
    v("Token", s.Token);
}

// The payment a GetState or Charge reply is about, read whatever the type
// of each member.
struct TinkoffPaymentNamed {
    json::Raw TerminalKey;
    json::Raw OrderId;
    json::Raw PaymentId;
    json::Raw Amount;  // in hundredths
};

template <class S, class V>
void paymentNamedFields(S& s, V& v) {
    v("TerminalKey", s.TerminalKey);
    v("OrderId", s.OrderId);
    v("PaymentId", s.PaymentId);
    v("Amount", s.Amount);
}

struct TinkoffStateResponse : TinkoffPaymentNamed {
    bool Success = false;
    std::string Status;
};

JSON_FIELDS(TinkoffStateResponse) {
    v("Success", s.Success);
    v("Status", s.Status);
    paymentNamedFields(s, v);
}

// The Charge body and its reply.
struct ChargeRequset {
    std::string TerminalKey;
    std::string PaymentId;
    std::string RebillId;
    std::string Token;
};

JSON_FIELDS(ChargeRequset) {
    v("TerminalKey", s.TerminalKey);
    v("PaymentId", s.PaymentId);
    v("RebillId", s.RebillId);
    v("Token", s.Token);
}

struct TinkoffResponseCharge : TinkoffPaymentNamed {
    bool Success = false;
    std::string Status;
};

JSON_FIELDS(TinkoffResponseCharge) {
    v("Success", s.Success);
    v("Status", s.Status);
    paymentNamedFields(s, v);
}

// The base address that the entry's test mode chooses.
bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    return ProviderEndpoint(ps, "tinkoff_api_url", "tinkoff_test_api_url", out);
}

// The amount in hundredths as a whole number; false when it does not fit.
bool minorUnits(double amount, int64_t& out) {
    return text::ParseInt(MinorUnits(amount), out, nullptr);
}

// The Init body of an order; the receipt when "Receipt enabled" is "yes".
// recurrentFlag and customerKey are empty for the charge of a stored card,
// which sends no PaymentObject either.
bool initBody(const core::PaymentSystem& ps, const db::PaymentOrder& order, const std::string& email,
              const std::string& recurrentFlag, const std::string& customerKey, std::string& out) {
    TinkoffPayDataWithReceipt data;
    if (!minorUnits(order.Amount, data.Amount)) {
        logging::Error("Tinkoff amount out of range, payment order " + std::to_string(order.ID));
        return false;
    }
    const std::string callbacks = portal::GetWebCustomerPortalAPIURL() + "/callbacks/tinkoff";
    const std::string back = callbacks + "?OrderId=" + std::to_string(order.ID);
    data.TerminalKey = ps.Find(kTinkoffTerminalKey);
    data.OrderId = ps.Find(kTinkoffOrderPrefix) + std::to_string(order.ID);
    data.Description = ps.Find(entryItem("Payment description"));
    data.Token = TinkoffToken({{"Amount", std::to_string(data.Amount)},
                               {"Description", data.Description},
                               {"OrderId", data.OrderId},
                               {"Password", ps.Find(kTinkoffPassword)},
                               {"TerminalKey", data.TerminalKey}});
    data.Language = ps.Find(entryItem("Language"));
    data.NotificationURL = callbacks + "_notification";
    data.SuccessURL = back;
    data.FailURL = back;
    data.Recurrent = recurrentFlag;
    data.CustomerKey = customerKey;

    std::string error;
    bool encoded = false;
    if (ps.Find(entryItem("Receipt enabled")) == "yes") {
        TinkoffReceiptItems item;
        item.Name = ps.Find(entryItem("Receipt service name"));
        item.Amount = data.Amount;
        item.Price = data.Amount;
        item.Tax = ps.Find(entryItem("Receipt tax"));
        if (!recurrentFlag.empty()) {
            item.PaymentObject = ps.Find(entryItem("Payment object"));
            if (item.PaymentObject.empty()) item.PaymentObject = "service";
        }
        data.Receipt.Email = email;
        data.Receipt.Taxation = ps.Find(entryItem("Receipt taxation"));
        data.Receipt.Items.push_back(item);
        encoded = json::Marshal(data, out, &error);
    } else {
        encoded = json::Marshal(static_cast<const TinkoffPayDataWithoutReceipt&>(data), out, &error);
    }
    if (!encoded) logging::Error(error);
    return encoded;
}

// The charge limit of a new subscription.
double balanceLimit(const core::PaymentSystem& ps) {
    const std::string text = ps.Find(kLimitItem);
    if (text.empty()) return kDefaultLimit;
    double limit = 0;
    if (!text::ParseFloat(text, limit, nullptr, 64) || !std::isfinite(limit)) {
        logging::Error(std::string("Format of field '") + kLimitItem + "' incorrect: " + text);
        return kDefaultLimit;
    }
    return limit;
}

// The bank's payment id of an order: the second piece of its transaction id
// split at ":", or the whole text when it has no ":".
std::string paymentID(const db::PaymentOrder& order) {
    const std::string text = order.TransactionID.value_or("");
    const size_t first = text.find(':');
    if (first == std::string::npos) return text;
    const size_t second = text.find(':', first + 1);
    return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Whether a reply that says the payment is paid is about the order's own
// payment: its terminal, its OrderId, the payment id and the amount that
// Init sent (an Error line names what differs).
bool paidAboutOrder(const TinkoffPaymentNamed& seen, const db::PaymentOrder& order, const core::PaymentSystem& ps,
                    const std::string& paymentId) {
    return payments::PaidAnswer(kEntryName, order.ID)
        .Same("TerminalKey", RawMember(seen.TerminalKey), ps.Find(kTinkoffTerminalKey))
        .Same("OrderId", RawMember(seen.OrderId), ps.Find(kTinkoffOrderPrefix) + std::to_string(order.ID))
        .Same("PaymentId", RawMember(seen.PaymentId), paymentId)
        .Amount("Amount", RawMember(seen.Amount), MinorUnits(order.Amount), 0)
        .AboutThisOrder();
}

// A charge that the bank refused.
db::OrderState failRefusedCharge(db::PaymentOrder, ledger::Transfer&) { return db::order_state::error; }

// The bank's answers to a charge that took no money and never will.
bool chargeRefused(const std::string& status) {
    static const char* const kRefused[] = {"",         "REJECTED", "CANCELED", "DEADLINE_EXPIRED",
                                           "REFUNDED", "AUTH_FAIL", "REVERSED"};
    for (const char* refused : kRefused)
        if (status == refused) return true;
    return false;
}

// Called between the two reads of chargeAllowed (tests settle a charge there).
std::mutex g_betweenReadsMu;
std::function<void()> g_betweenReads;

void betweenReads() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_betweenReadsMu);
        hook = g_betweenReads;
    }
    if (hook) hook();
}

// Whether the subscription may be charged now: no earlier charge of the
// account waits to be settled, and its account is still at or below the
// limit. The waiting charges are read first, then the balance: a settlement
// credits the account before it writes the order's state, so a charge that
// is no longer seen waiting was credited before the balance is read,
// whatever path settled it (the checker, the bank's notification, the
// customer's return, the operator) and whenever it did.
bool chargeAllowed(const db::CustomerRecurrentPayment& payment) {
    const std::string account = std::to_string(payment.AccountID);
    std::string error;
    std::vector<db::PaymentOrder> waiting;
    if (!db::SelectPaymentOrdersViaAccount(payment.AccountID, kOrderName, db::order_state::wait, waiting, &error)) {
        logging::Error("Tinkoff recurrent payment for account " + account + " not made: " + error);
        return false;
    }
    betweenReads();
    db::Account state;
    if (!db::FindAccountViaAccountID(payment.AccountID, state, &error)) {
        logging::Error("Tinkoff recurrent payment for account " + account + " not made: " + error);
        return false;
    }
    for (const auto& order : waiting) {
        if (order.TransactionTime > 0 && !order.TransactionID.value_or("").empty()) {
            logging::Error("Tinkoff recurrent payment for account " + account +
                           " held back: the charge of payment order " + std::to_string(order.ID) +
                           " is not settled yet");
            return false;
        }
    }
    if (!(state.Balance + state.Credit <= payment.ChargeMinBalance)) {
        logging::Info("Tinkoff recurrent payment for account " + account + " not made: above its limit now");
        return false;
    }
    return true;
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "payment id", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed, endpoint};

// Starts the payment at the bank (Init); "Tinkoff:" and the bank's payment id
// become the order's transaction id. A recurrent payment then replaces the
// account's subscription.
class TinkoffStart : public payments::Acquirer {
public:
    TinkoffStart() : Acquirer(kTraits) {}

    // The customer's full record: the e-mail of the receipt, the subscriber.
    payments::Step Prepare(payments::NewPayment& p) override {
        auto session = portal::SessionUser(p.req);
        std::string error;
        const bool found = session && db::FindUserViaLogin(session->Login, user_, &error);
        if (!found) error = session ? error : db::kErrNoRows;
        switch (SortLookup(found, error, "User not found", "Customer lookup failed")) {
            case Lookup::Found:
                break;
            case Lookup::Missing:
                return payments::Step::Stop(payments::Refusal::Nothing);
            case Lookup::Failed:
                return payments::Step::Stop(payments::Refusal::InternalError);
        }
        if (p.request.IsRecurrent) {
            // A stored card tops up only its owner's account, and nobody replaces
            // another customer's subscription; an owner the database could not
            // tell is an internal error, not a refusal.
            const db::Ownership owner = db::AccountOwnership(user_.ID, p.request.Account, "Recurrent payment");
            if (owner != db::Ownership::Own)
                return payments::Step::Stop(owner == db::Ownership::Unknown ? payments::Refusal::InternalError
                                                                            : payments::Refusal::PaymentFailed);
        }
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        std::string init;
        if (!initBody(p.entry, p.order, user_.Email, p.request.IsRecurrent ? "Y" : "N",
                      std::to_string(p.request.Account), init))
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        std::string reply;
        if (!DoPost(kEntryName, p.address + "/v2/Init", init, reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        TinkoffResponseData started;
        if (!DecodeJSONReply(reply, started)) return payments::Step::Stop(payments::Refusal::Nothing);
        if (!started.Success || started.PaymentId.empty() || started.PaymentURL.empty()) {
            // A refusal, or a start without the payment or its page.
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        p.transactionID = kTransactionPrefix + started.PaymentId;
        p.answer.FormURL = started.PaymentURL;
        return payments::Step::Go();
    }

    void Started(payments::NewPayment& p) override {
        if (!p.request.IsRecurrent) return;
        // One subscription per account: this one replaces any other. Its card
        // is named by the bank's notification of this payment.
        db::CustomerRecurrentPayment subscription;
        subscription.CustomerID = user_.ID;
        subscription.AccountID = p.request.Account;
        subscription.Amount = p.request.Amount;
        subscription.ChargePolicy = 2;
        subscription.ChargeDay = 1;
        subscription.NextChargeDate = 1;
        subscription.ChargeMinBalance = balanceLimit(p.entry);
        subscription.PaymentSystemType = p.entry.ID;
        subscription.PaymentSystemName = kRecurrentName;
        db::InsertCustomerRecurrentPayments(subscription);
    }

private:
    db::User user_;
};

// Asks the bank for the state of its payment (GetState).
class TinkoffStatus : public payments::StatusCheck {
public:
    TinkoffStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        TinkoffCheckPayData query;
        query.TerminalKey = q.entry.Find(kTinkoffTerminalKey);
        query.PaymentId = paymentID(q.order);
        query.Token = TinkoffToken({{"Password", q.entry.Find(kTinkoffPassword)},
                                    {"PaymentId", query.PaymentId},
                                    {"TerminalKey", query.TerminalKey}});
        std::string body, reply, error;
        if (!json::Marshal(query, body, &error)) {
            logging::Error(error);
            return payments::Asked::NoAnswer;
        }
        if (!DoPost(kEntryName, q.address + "/v2/GetState", body, reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Asked::NoAnswer;
        }
        return DecodeJSONReply(reply, state_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    payments::Verdict Judge(const payments::Inquiry& q) override {
        if (state_.Status == "CONFIRMED")
            return paidAboutOrder(state_, q.order, q.entry, paymentID(q.order)) ? payments::Verdict::Paid
                                                                                : payments::Verdict::Waiting;
        if (state_.Status == "DEADLINE_EXPIRED" || state_.Status == "CANCELED" || state_.Status == "REJECTED" ||
            state_.Status == "REFUNDED")
            return payments::Verdict::Failed;
        return payments::Verdict::Waiting;
    }

private:
    TinkoffStateResponse state_;
};

}  // namespace

std::string TinkoffToken(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [name, value] : values) text += value;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

void Tinkoff(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    TinkoffStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState TinkoffCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    TinkoffStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

bool TinkoffRecurrent(ledger::Ledger& ledger, db::CustomerRecurrentPayment payment) {
    logging::Info("Making tinkoff recurrent payment");
    core::PaymentSystem ps;
    std::string error;
    if (!core::GetPaymentSystemViaID(payment.PaymentSystemType, ps, &error)) {
        logging::Error(error);
        return false;
    }
    db::User user;
    if (!db::FindUserViaID(payment.CustomerID, user, &error, db::AccountsStep::Skip)) {
        logging::Error(db::IsNoRows(error) ? std::string("User not found")
                                           : "Tinkoff recurrent payment of customer " +
                                                 std::to_string(payment.CustomerID) +
                                                 " not made, the customer could not be read: " + error);
        return false;
    }
    if (!chargeAllowed(payment)) return false;
    std::string base;
    if (!endpoint(ps, base)) return false;
    db::PaymentOrder order;
    if (!InsertWaitingOrder(ps, kEntryName, kOrderName, payment.AccountID, payment.Amount, order)) return false;
    const std::string id = std::to_string(order.ID);
    // No other settlement of the order until its charge is settled or left
    // waiting; SettleOrder reads its state again, so one that slipped in
    // before this lock cannot make it credited twice.
    payments::OrderLock orderLock(ledger, order.ID);

    std::string init, reply;
    if (!initBody(ps, order, user.Email, "", "", init)) return false;
    if (!DoPost(kEntryName, base + "/v2/Init", init, reply, nullptr)) {
        logging::Error(kRequestFailed);
        return false;
    }
    TinkoffResponseData started;
    if (!json::Unmarshal(reply, started, json::Mode::Strict, &error)) {
        logging::Error(error);
        return false;
    }
    if (!started.Success || started.PaymentId.empty()) {
        logging::Error(kRequestFailed);
        return false;
    }

    // Before the card is charged the order names the payment and the time of
    // the charge: whatever becomes of the charge, the order is then settled by
    // its status, and no other charge of the account is made meanwhile.
    // A payment id that another order holds is never charged or credited.
    order.TransactionTime = sys::UnixSeconds();
    if (payments::StoreTransactionID(ledger, order, kTransactionPrefix + started.PaymentId) !=
        payments::Store::Stored) {
        logging::Error("Tinkoff recurrent payment order " + id + " not stored before its charge; card not charged");
        return false;
    }
    // And seen by whichever server takes the instance lock next: a server
    // that lost it charges no card.
    if (std::string why; !ledger::BeginCharge(ledger, order.ID, &why)) {
        logging::Error("Tinkoff recurrent payment order " + id + " not charged, " + why + "; card not charged");
        return false;
    }

    ChargeRequset charge;
    charge.TerminalKey = ps.Find(kTinkoffTerminalKey);
    charge.PaymentId = started.PaymentId;
    charge.RebillId = payment.ServiceKey;
    charge.Token = TinkoffToken({{"Password", ps.Find(kTinkoffPassword)},
                                 {"PaymentId", charge.PaymentId},
                                 {"RebillId", charge.RebillId},
                                 {"TerminalKey", charge.TerminalKey}});
    std::string body;
    if (!json::Marshal(charge, body, &error)) {
        logging::Error(error);
        return false;
    }
    if (!DoPost(kEntryName, base + "/v2/Charge", body, reply, nullptr)) {
        logging::Error(kRequestFailed);
        logging::Error("Tinkoff charge outcome unknown, payment order " + id + " left waiting for its status");
        return false;
    }
    TinkoffResponseCharge charged;
    if (!json::Unmarshal(reply, charged, json::Mode::Strict, &error)) {
        logging::Error(error);
        logging::Error("Tinkoff charge outcome unknown, payment order " + id + " left waiting for its status");
        return false;
    }
    // A charge confirmed at once is credited in full, no fee taken (one
    // settled later by its status is credited like any Tinkoff order, less
    // the fee).
    if (charged.Status == "CONFIRMED") {
        if (!paidAboutOrder(charged, order, ps, started.PaymentId)) {
            logging::Error("Tinkoff charge outcome unknown, payment order " + id + " left waiting for its status");
            return false;
        }
        return payments::SettleOrder(ledger, order, payments::CreditConfirmedPayment) == 1;
    }
    if (chargeRefused(charged.Status)) {
        payments::SettleOrder(ledger, order, failRefusedCharge);
        return false;
    }
    // Authorised, or still in progress: the money may yet be taken.
    logging::Error("Tinkoff charge not final (" + charged.Status + "), payment order " + id +
                   " left waiting for its status");
    return false;
}

void SetRecurrentCheckBetweenReadsForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_betweenReadsMu);
    g_betweenReads = std::move(hook);
}

}  // namespace paymentsystems
