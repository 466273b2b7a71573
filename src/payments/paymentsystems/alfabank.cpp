#include "payments/paymentsystems/alfabank.hpp"

#include "common/helpers.hpp"
#include "common/strconv.hpp"
#include "config/config.hpp"
#include "core/settings.hpp"
#include "dictionary/dictionary.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/request.hpp"
#include "portal/session.hpp"

namespace paymentsystems {

namespace {

constexpr const char* kEntryName = "Alfabank";
constexpr const char* kOrderName = "alfabank";
constexpr const char* kRequestFailed = "Alfabank request failed";
constexpr const char* kPaymentFailed = "Payment failed";
constexpr const char* kReturnPath = "customer_api/callbacks/alfabank";

// The bank's reply to a registration.
struct alfabankRegistration {
    std::string ErrorCode;
    std::string ErrorMessage;
    std::string FormURL;
    std::string OrderID;  // the bank's own id of the order
};

JSON_FIELDS(alfabankRegistration) {
    v("errorCode", s.ErrorCode);
    v("errorMessage", s.ErrorMessage);
    v("formUrl", s.FormURL);
    v("orderId", s.OrderID);
}

// The bank's reply to a status query.
struct alfabankStatus {
    int64_t OrderStatus = 0;
    std::string ErrorCode;
    std::string ErrorMessage;
};

JSON_FIELDS(alfabankStatus) {
    v("orderStatus", s.OrderStatus);
    v("errorCode", s.ErrorCode);
    v("errorMessage", s.ErrorMessage);
}

// The base address that the entry's test mode chooses, with the path prefix
// of that endpoint; false (an Error line) when its setting is not assigned.
bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    bool production = false;
    if (!ProviderEndpoint(ps, "alfabank_api_url", "alfabank_test_api_url", out, &production)) return false;
    out += production ? "/payment/rest/" : "/ab/rest/";
    return true;
}

// The number under which the bank knows the order.
std::string orderNumber(const core::PaymentSystem& ps, int64_t id) {
    return ps.Find("Order number prefix") + std::to_string(id);
}


}  // namespace

void Alfabank(http::Request& req, http::Response& resp, const std::string& body) {
    resp.headers.Set("Content-Type", "application/json");
    core::PaymentSystem ps = CustomerEntry(req, kEntryName);

    dictionary::AcquireRequest request;
    std::string error;
    if (!DecodeAcquireRequest(body, request)) {
        return;
    }
    std::string base;
    if (!endpoint(ps, base)) {
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }

    db::PaymentOrder order;
    if (!InsertWaitingOrder(ps, "Alfabank", kOrderName, request.Account, request.Amount, order)) {
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }

    const std::string returnUrl = ps.Find("Return URL") + kReturnPath + "?OrderId=" + std::to_string(order.ID);
    Params params;
    params.Add("userName", ps.Find("Username"))
        .Add("password", ps.Find("Password"))
        .Add("orderNumber", orderNumber(ps, order.ID))
        .Add("amount", MinorUnits(order.Amount))
        .Add("returnUrl", returnUrl)
        .Add("pageView", ps.Find("Page view"))
        .Add("failUrl", returnUrl)
        .Add("currency", ps.Find("Currency code for alfabank"))
        .Add("language", ps.Find("Language"))
        .Add("description", ps.Find("Payment description"));

    std::string reply;
    if (!doPost(kEntryName, base + "register.do?" + params.String(), "", reply, nullptr)) {
        logging::Error(kRequestFailed);
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }
    alfabankRegistration registration;
    if (!json::Unmarshal(reply, registration, json::Mode::Strict, &error)) {
        logging::Error(error);
        return;
    }
    if (!registration.ErrorCode.empty() || registration.OrderID.empty() || registration.FormURL.empty()) {
        // A refusal (any code, "0" too), or a reply without the bank's order
        // or its payment page: the customer gets the bank's message.
        logging::Error(kRequestFailed);
        logging::Error("Alfabank refused payment order " + std::to_string(order.ID) + ": " +
                       registration.ErrorMessage);
        common::SendBadRequest(resp, registration.ErrorMessage.empty() ? kPaymentFailed : registration.ErrorMessage);
        return;
    }
    order.TransactionID = registration.OrderID;
    if (!db::UpdatePaymentOrders(order, &error)) {
        // Without the bank's id the checker would never look at the order:
        // the customer is not sent to the payment page.
        logging::Error("Alfabank order id not stored on payment order " + std::to_string(order.ID));
        common::SendBadRequest(resp, kPaymentFailed);
        return;
    }
    dictionary::AcquireResponse answer;
    answer.Amount = request.Amount;
    answer.OrderID = std::to_string(order.ID);
    answer.FormURL = registration.FormURL;
    WritePaymentPage(resp, answer);
}

int AlfabankCheckPay(db::PaymentOrder order) {
    core::PaymentSystem ps;
    if (!EntryOfOrder(order, ps)) return 0;
    std::string error;
    std::string base;
    if (!endpoint(ps, base)) return 2;

    Params params;
    params.Add("userName", ps.Find("Username"))
        .Add("password", ps.Find("Password"))
        .Add("orderNumber", orderNumber(ps, order.ID));

    std::string reply;
    if (!doPost(kEntryName, base + "getOrderStatusExtended.do?" + params.String(), "", reply, nullptr)) {
        logging::Error(kRequestFailed);
        return 2;
    }
    alfabankStatus status;
    if (!json::Unmarshal(reply, status, json::Mode::Strict, &error)) {
        logging::Error(error);
        return 2;
    }
    const double fee = payments::ReadPaymentFee(ps);
    if (status.ErrorCode == "0" && status.OrderStatus == 2) return payments::CreditPaidOrder(order, ps, fee);
    if (status.ErrorCode != "0") return 0;
    switch (status.OrderStatus) {
        case 3:  // authorisation cancelled
        case 4:  // refunded
        case 6:  // declined
            return 0;
        default:
            return 2;
    }
}

}  // namespace paymentsystems
