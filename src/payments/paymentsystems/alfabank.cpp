#include "payments/paymentsystems/alfabank.hpp"

#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/status.hpp"
#include "payments/paymentsystems/request.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kAlfabankNames, name); }

constexpr const char* kEntryName = kAlfabankNames.entry;
constexpr const char* kOrderName = kAlfabankNames.order;
constexpr const char* kRequestFailed = "Alfabank request failed";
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

// The bank's reply to a status query. The order it is about (its number,
// amount in hundredths and currency code) is read whatever its type.
struct alfabankStatus {
    int64_t OrderStatus = 0;
    std::string ErrorCode;
    std::string ErrorMessage;
    json::Raw OrderNumber;
    json::Raw Amount;
    json::Raw Currency;
};

JSON_FIELDS(alfabankStatus) {
    v("orderStatus", s.OrderStatus);
    v("errorCode", s.ErrorCode);
    v("errorMessage", s.ErrorMessage);
    v("orderNumber", s.OrderNumber);
    v("amount", s.Amount);
    v("currency", s.Currency);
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
    return ps.Find(entryItem("Order number prefix")) + std::to_string(id);
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "order id", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed, endpoint};

// Registers the order with the bank under its order number; the bank's own id
// becomes the order's transaction id.
class AlfabankStart : public payments::Acquirer {
public:
    AlfabankStart() : Acquirer(kTraits) {}

    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        const std::string returnUrl =
            ps.Find(entryItem("Return URL")) + kReturnPath + "?OrderId=" + std::to_string(p.order.ID);
        Params params;
        params.Add("userName", ps.Find(entryItem("Username")))
            .Add("password", ps.Find(entryItem("Password")))
            .Add("orderNumber", orderNumber(ps, p.order.ID))
            .Add("amount", MinorUnits(p.order.Amount))
            .Add("returnUrl", returnUrl)
            .Add("pageView", ps.Find(entryItem("Page view")))
            .Add("failUrl", returnUrl)
            .Add("currency", ps.Find(entryItem("Currency code for alfabank")))
            .Add("language", ps.Find(entryItem("Language")))
            .Add("description", ps.Find(entryItem("Payment description")));
        std::string reply;
        if (!DoPost(kEntryName, p.address + "register.do?" + params.String(), "", reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        alfabankRegistration registration;
        if (!DecodeJSONReply(reply, registration)) return payments::Step::Stop(payments::Refusal::Nothing);
        if (!registration.ErrorCode.empty() || registration.OrderID.empty() || registration.FormURL.empty()) {
            // A refusal (any code, "0" too), or a reply without the bank's order
            // or its payment page: the customer gets the bank's message.
            logging::Error(kRequestFailed);
            return payments::Step::StopSaying(registration.ErrorMessage);
        }
        p.transactionID = registration.OrderID;
        p.answer.FormURL = registration.FormURL;
        return payments::Step::Go();
    }
};

// Asks the bank for the order's state by its order number.
class AlfabankStatus : public payments::StatusCheck {
public:
    AlfabankStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        Params params;
        params.Add("userName", q.entry.Find(entryItem("Username")))
            .Add("password", q.entry.Find(entryItem("Password")))
            .Add("orderNumber", orderNumber(q.entry, q.order.ID));
        std::string reply;
        if (!DoPost(kEntryName, q.address + "getOrderStatusExtended.do?" + params.String(), "", reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Asked::NoAnswer;
        }
        return DecodeJSONReply(reply, status_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    payments::Verdict Judge(const payments::Inquiry& q) override {
        if (status_.ErrorCode == "0" && status_.OrderStatus == 2) {
            // Paid: the order the bank speaks of must be this one, for the
            // amount it was registered with, in the currency it was sent (the
            // bank's own default, when none was, is not known here).
            payments::PaidAnswer paid(kEntryName, q.order.ID);
            paid.Same("orderNumber", RawMember(status_.OrderNumber), orderNumber(q.entry, q.order.ID))
                .Amount("amount", RawMember(status_.Amount), MinorUnits(q.order.Amount), 0);
            const std::string currency = q.entry.Find(entryItem("Currency code for alfabank"));
            if (!currency.empty()) paid.Same("currency", RawMember(status_.Currency), currency);
            return paid.Paid();
        }
        if (status_.ErrorCode != "0") return payments::Verdict::Failed;
        switch (status_.OrderStatus) {
            case 3:  // authorisation cancelled
            case 4:  // refunded
            case 6:  // declined
                return payments::Verdict::Failed;
            default:
                return payments::Verdict::Waiting;
        }
    }

private:
    alfabankStatus status_;
};

}  // namespace

void Alfabank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    AlfabankStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState AlfabankCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    AlfabankStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
