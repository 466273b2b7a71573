#include "payments/paymentsystems/yandex.hpp"

#include <cstdio>
#include <mutex>

#include "common/helpers.hpp"
#include "config/config.hpp"
#include "core/settings.hpp"
#include "dictionary/dictionary.hpp"
#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/request.hpp"
#include "portal/session.hpp"

namespace paymentsystems {

namespace {

constexpr const char* kPaymentFailed = "Payment failed";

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

constexpr Flavor kYandex{"Yandex",
                         "yandex",
                         "Currency for Yandex",
                         "customer_api/callbacks/yandex?OrderId=",
                         "yandex_api_url",
                         "/api/v3/payments",
                         "Making yandex request: ",
                         "Yandex response: "};

constexpr Flavor kYooKassa{"YooKassaV3",
                           "YooKassaV3",
                           "Currency for YooKassa",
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
    out = config::Get(f.baseKey);
    if (out.empty()) {
        logging::Error(std::string("Config param '") + f.baseKey + "' is not assigned");
        return false;
    }
    if (out.back() == '/') out.pop_back();
    return true;
}

http::ClientRequest newRequest(const std::string& method, const std::string& url, const core::PaymentSystem& ps) {
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.basic_auth = std::make_pair(ps.Find("Shop Key"), ps.Find("API Key"));
    req.ca_file = config::Get("payment_providers_ca_file");
    req.timeout_ms = ProviderTimeoutSeconds() * 1000;
    return req;
}

void create(const Flavor& f, http::Request& req, http::Response& resp, const std::string& body) {
    resp.headers.Set("Content-Type", "application/json");
    core::PaymentSystem ps = CustomerEntry(req, f.entryName);

    dictionary::AcquireRequest request;
    std::string error;
    if (!DecodeAcquireRequest(body, request)) {
        return;
    }
    std::string base;
    if (!baseAddress(f, base)) {
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }
    // The order's id is the idempotence key and part of the return address:
    // without a stored order the provider is never asked.
    db::PaymentOrder order;
    if (!InsertWaitingOrder(ps, f.entryName, f.orderName, request.Account, request.Amount, order)) {
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }
    const std::string id = std::to_string(order.ID);

    YandexPayment payment;
    payment.Amount.Value = YandexAmount(request.Amount);
    payment.Amount.Currency = ps.Find(f.currencyKey);
    payment.Capture = true;
    payment.Confirmation.Type = "redirect";
    payment.Confirmation.ReturnURL = ps.Find("Return URL") + f.returnPath + id;
    std::string text;
    if (!json::Marshal(payment, text, &error)) {
        logging::Error(error);
        return;
    }

    http::ClientRequest out = newRequest("POST", base + f.paymentsPath, ps);
    out.headers = {{"Content-Type", "application/json"}, {"Idempotence-Key", id}};
    out.body = text;
    logging::Info(f.requestLog + http::UrlForLog(out.url));
    logging::Info("Body: " + text);
    http::ClientResult result = http::Do(out);
    if (!result.ok) {
        logging::Error(result.error);
        return;
    }
    logging::Info(f.responseLog + result.response.body);
    YandexResponse reply;
    if (!json::Unmarshal(result.response.body, reply, json::Mode::Strict, &error)) {
        logging::Error(error);
        return;
    }
    order.TransactionID = reply.ID;
    if (!db::UpdatePaymentOrders(order, &error)) {
        // Without the payment id the order could never be settled: the
        // customer is not sent to the payment page.
        logging::Error(std::string(f.entryName) + " payment id not stored on payment order " + id + ": " + error);
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }

    dictionary::AcquireResponse answer;
    answer.Amount = request.Amount;
    answer.OrderID = reply.ID;
    answer.FormURL = reply.Confirmation.ConfirmationURL;
    std::string encoded;
    if (!json::Marshal(answer, encoded, &error)) {
        logging::Error(error);
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }
    resp.status = 200;
    resp.body = encoded + "\n";
}

int check(const Flavor& f, const db::PaymentOrder& order) {
    core::PaymentSystem ps;
    if (!EntryOfOrder(order, ps)) return 0;
    std::string error;
    std::string base;
    if (!baseAddress(f, base)) return 2;
    if (!order.TransactionID || order.TransactionID->empty()) {
        // The create step never got a payment id: there is nothing to ask.
        logging::Error("Payment order has no " + std::string(f.entryName) + " payment id, left waiting: " +
                       std::to_string(order.ID));
        return 2;
    }
    http::ClientRequest out =
        newRequest("GET", base + f.paymentsPath + "/" + http::PathEscape(*order.TransactionID), ps);
    logging::Info(f.requestLog + http::UrlForLog(out.url));
    http::ClientResult result = http::Do(out);
    if (!result.ok) {
        logging::Error(result.error);
        return 2;
    }
    yandexCheckPay status;
    if (!json::Unmarshal(result.response.body, status, json::Mode::Strict, &error)) {
        logging::Error(error);
        return 2;
    }
    const double fee = payments::ReadPaymentFee(ps);
    if (status.Status == "succeeded") return payments::CreditPaidOrder(order, ps, fee);
    if (status.Status == "pending" || status.Status == "waiting_for_capture") return 2;
    return 0;
}

}  // namespace

std::string YandexAmount(double amount) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

void Yandex(http::Request& req, http::Response& resp, const std::string& body) { create(kYandex, req, resp, body); }

void YooKassaV3(http::Request& req, http::Response& resp, const std::string& body) {
    create(kYooKassa, req, resp, body);
}

int YandexCheckPay(db::PaymentOrder order) { return check(kYandex, order); }

int YooKassaV3CheckPay(db::PaymentOrder order) {
    db::PaymentOrder fresh;
    std::string error;
    if (!db::SelectPaymentOrder(std::to_string(order.ID), fresh, &error)) {
        logging::Error(error);
        return 0;
    }
    const int64_t state = fresh.State.value_or(db::order_state::error);
    if (state != db::order_state::wait) {
        logging::Error("Payment order not in wait state");
        return static_cast<int>(state);
    }
    return check(kYooKassa, fresh);
}

}  // namespace paymentsystems
