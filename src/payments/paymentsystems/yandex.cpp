#include "payments/paymentsystems/yandex.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kYandexNames, name); }

// What tells the two modules apart.
struct Flavor {
    const char* entryName;      // settings entry looked up by the create step
    const char* orderName;      // payment_system_name of its orders
    const char* currencyKey;    // entry item with the currency sent
    const char* returnPath;     // appended to "Return URL", followed by the order id
    const char* baseKey;        // setting with the API's base address
    const char* paymentsPath;   // create path; the check appends "/" and the id
    const char* requestLog;     // "Making ... request: "
    const char* responseLog;    // "... response: "
};

constexpr Flavor kYandex{kYandexNames.entry,
                         kYandexNames.order,
                         entryItem("Currency for Yandex"),
                         "customer_api/callbacks/yandex?OrderId=",
                         "yandex_api_url",
                         "/api/v3/payments",
                         "Making yandex request: ",
                         "Yandex response: "};

constexpr Flavor kYooKassa{kYooKassaV3Names.entry,
                           kYooKassaV3Names.order,
                           payments::Item(kYooKassaV3Names, "Currency for YooKassa"),
                           "customer_api/callbacks/yookassav3?OrderId=",
                           "yookassa_api_url",
                           "/v3/payments",
                           "Making YooKassaV3 request: ",
                           "YooKassaV3 response: "};

struct YandexPaymentAmount {
    std::string Value;
    std::string Currency;
};

JSON_FIELDS(YandexPaymentAmount) {
    v("value", s.Value);
    v("currency", s.Currency);
}

struct YandexPaymentConfirmation {
    std::string Type;
    std::string ReturnURL;
};

JSON_FIELDS(YandexPaymentConfirmation) {
    v("type", s.Type);
    v("return_url", s.ReturnURL);
}

// The create request (YooKassa's has the same members).
struct YandexPayment {
    YandexPaymentAmount Amount;
    bool Capture = true;
    YandexPaymentConfirmation Confirmation;
    std::string Description;
};

JSON_FIELDS(YandexPayment) {
    v("amount", s.Amount);
    v("capture", s.Capture);
    v("confirmation", s.Confirmation);
    v("description", s.Description);
}

struct YandexResponseConfirmation {
    std::string Type;
    std::string ConfirmationURL;
};

JSON_FIELDS(YandexResponseConfirmation) {
    v("type", s.Type);
    v("confirmation_url", s.ConfirmationURL);
}

// The create reply: the provider's payment id and its payment page.
struct YandexResponse {
    std::string ID;
    YandexResponseConfirmation Confirmation;
};

JSON_FIELDS(YandexResponse) {
    v("id", s.ID);
    v("confirmation", s.Confirmation);
}

// The status reply.
struct yandexCheckPay {
    std::string Status;
};

JSON_FIELDS(yandexCheckPay) { v("status", s.Status); }

// The API's base address without a trailing "/"; false (an Error line) when
// the setting is not assigned.
bool baseAddress(const Flavor& f, std::string& out) {
    const auto settings = CurrentSettings();
    out = settings->Address(f.baseKey);
    if (out.empty()) {
        if (config::FirstReport(settings.get(), f.baseKey))
            logging::Error(std::string("Config param '") + f.baseKey + "' is not assigned");
        return false;
    }
    if (out.back() == '/') out.pop_back();
    return true;
}

http::ClientRequest newRequest(const std::string& method, const std::string& url, const core::PaymentSystem& ps) {
    http::ClientRequest req = ProviderRequest(method, url);
    req.basic_auth = std::make_pair(ps.Find(entryItem("Shop Key")), ps.Find(entryItem("API Key")));
    return req;
}

// Creates the payment at the provider; its payment id becomes the order's
// transaction id and the answer's orderId.
class YandexStart : public payments::Acquirer {
public:
    YandexStart(const Flavor& f, const payments::AcquirerTraits& traits) : Acquirer(traits), f_(f) {}

    payments::Step Prepare(payments::NewPayment& p) override {
        if (!baseAddress(f_, p.address)) return payments::Step::Stop(payments::Refusal::PaymentFailed);
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        const payments::Step stop = payments::Step::Stop(payments::Refusal::Nothing);
        // The order's id is the idempotence key and part of the return address.
        const std::string id = std::to_string(p.order.ID);
        YandexPayment payment;
        payment.Amount.Value = YandexAmount(p.request.Amount);
        payment.Amount.Currency = p.entry.Find(f_.currencyKey);
        payment.Capture = true;
        payment.Confirmation.Type = "redirect";
        payment.Confirmation.ReturnURL = p.entry.Find(entryItem("Return URL")) + f_.returnPath + id;
        std::string text, error;
        if (!json::Marshal(payment, text, &error)) {
            logging::Error(error);
            return stop;
        }
        http::ClientRequest out = newRequest("POST", p.address + f_.paymentsPath, p.entry);
        out.headers = {{"Content-Type", "application/json"}, {"Idempotence-Key", id}};
        out.body = text;
        logging::Info(f_.requestLog + http::UrlForLog(out.url));
        logging::Info("Body: " + text);
        http::ClientResult result = http::Do(out);
        if (!result.ok) {
            logging::Error(result.error);
            return stop;
        }
        logging::Info(f_.responseLog + result.response.body);
        YandexResponse reply;
        if (!DecodeJSONReply(result.response.body, reply)) return stop;
        p.transactionID = reply.ID;
        p.answer.OrderID = reply.ID;
        p.answer.FormURL = reply.Confirmation.ConfirmationURL;
        return payments::Step::Go();
    }

private:
    const Flavor& f_;
};

const payments::AcquirerTraits kYandexTraits{kYandex.entryName, kYandex.orderName, "payment id",
                                             payments::Refusal::Nothing, payments::Refusal::PaymentFailed};
const payments::AcquirerTraits kYooKassaTraits{kYooKassa.entryName, kYooKassa.orderName, "payment id",
                                               payments::Refusal::Nothing, payments::Refusal::PaymentFailed};

// Reads the payment back by its id (the order's transaction id).
class YandexStatus : public payments::StatusCheck {
public:
    YandexStatus(const Flavor& f, const payments::AcquirerTraits& traits) : StatusCheck(traits), f_(f) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        std::string base;
        if (!baseAddress(f_, base)) return payments::Asked::NoAnswer;
        if (!q.order.TransactionID || q.order.TransactionID->empty()) {
            // The create step never got a payment id: there is nothing to ask.
            logging::Error("Payment order has no " + std::string(f_.entryName) + " payment id, left waiting: " +
                           std::to_string(q.order.ID));
            return payments::Asked::NoAnswer;
        }
        http::ClientRequest out =
            newRequest("GET", base + f_.paymentsPath + "/" + http::PathEscape(*q.order.TransactionID), q.entry);
        logging::Info(f_.requestLog + http::UrlForLog(out.url));
        http::ClientResult result = http::Do(out);
        if (!result.ok) {
            logging::Error(result.error);
            return payments::Asked::NoAnswer;
        }
        return DecodeJSONReply(result.response.body, status_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    payments::Verdict Judge(const payments::Inquiry&) override {
        if (status_.Status == "succeeded") return payments::Verdict::Paid;
        if (status_.Status == "pending" || status_.Status == "waiting_for_capture") return payments::Verdict::Waiting;
        return payments::Verdict::Failed;
    }

private:
    const Flavor& f_;
    yandexCheckPay status_;
};

}  // namespace

std::string YandexAmount(double amount) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

void Yandex(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    YandexStart start(kYandex, kYandexTraits);
    payments::StartPayment(ledger, start, req, resp, body);
}

void YooKassaV3(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    YandexStart start(kYooKassa, kYooKassaTraits);
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState YandexCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    YandexStatus check(kYandex, kYandexTraits);
    return payments::CheckPaymentStatus(order, check, credit);
}

db::OrderState YooKassaV3CheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    db::PaymentOrder fresh;
    std::string error;
    if (!db::SelectPaymentOrder(std::to_string(order.ID), fresh, &error)) {
        logging::Error(db::OrderReadFailure(std::to_string(order.ID), error));
        // Only an order that is gone fails; one the database could not read
        // may be paid: it waits.
        return db::IsNoRows(error) ? db::order_state::error : db::order_state::wait;
    }
    const int64_t state = fresh.State.value_or(db::order_state::error);
    if (state != db::order_state::wait) {
        logging::Error("Payment order not in wait state");
        return db::OrderState(state);
    }
    YandexStatus check(kYooKassa, kYooKassaTraits);
    return payments::CheckPaymentStatus(fresh, check, credit);
}

}  // namespace paymentsystems
