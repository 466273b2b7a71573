#include "payments/paymentsystems/sberbank.hpp"

#include "dictionary/dictionary.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/status.hpp"
#include "payments/paymentsystems/request.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kSberbankNames, name); }

constexpr const char* kEntryName = kSberbankNames.entry;
constexpr const char* kOrderName = kSberbankNames.order;
constexpr const char* kRequestFailed = "Sberbank request failed";

// The bank's reply to a status query.
struct sberbankCheckPay {
    std::string ErrorCode;
    std::string ErrorMessage;
    int64_t OrderStatus = 0;
    std::string OrderNumber;
    std::string Pan;
    int64_t Amount = 0;
    std::string Ip;
};

JSON_FIELDS(sberbankCheckPay) {
    v("ErrorCode", s.ErrorCode);
    v("ErrorMessage", s.ErrorMessage);
    v("OrderStatus", s.OrderStatus);
    v("OrderNumber", s.OrderNumber);
    v("Pan", s.Pan);
    v("Amount", s.Amount);
    v("Ip", s.Ip);
}

// The message of a registration the bank refused (read leniently: only the
// text is wanted, whatever form the code has).
struct sberbankRefusal {
    std::string ErrorMessage;
};

JSON_FIELDS(sberbankRefusal) { v("errorMessage", s.ErrorMessage); }

bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    return ProviderEndpoint(ps, "sberbank_api_url", "sberbank_test_api_url", out);
}

void addCredentials(Params& params, const core::PaymentSystem& ps) {
    std::string token = ps.Find(entryItem("Token"));
    if (!token.empty()) {
        params.Add("token", token);
        return;
    }
    params.Add("userName", ps.Find(entryItem("Username")));
    params.Add("password", ps.Find(entryItem("Password")));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// The receipt: compact JSON whose values are inserted as they are.
std::string receipt(const core::PaymentSystem& ps, const db::PaymentOrder& order) {
    std::string name = ps.Find(entryItem("Receipt service name"));
    replaceAll(name, " ", "_");
    replaceAll(name, "{{AccountID}}", std::to_string(order.PersonalAccountID));
    std::string measure = ps.Find(entryItem("Receipt measure"));
    if (measure.empty()) measure = "pieces";
    const std::string amount = SberbankMinorUnits(order.Amount);
    return R"({"cartItems":{"items":[{"positionId":"1","name":")" + name + R"(","quantity":{"value":1,"measure":")" +
           measure + R"("},"itemAmount":")" + amount + R"(","itemCode":"1","tax":{"taxType":")" +
           ps.Find(entryItem("Receipt tax")) + R"("},"itemPrice":")" + amount + R"("}]}})";
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "order id", payments::Refusal::PaymentFailed,
                                       payments::Refusal::PaymentFailed, endpoint};

// Registers the order with the bank; the bank's order id becomes the order's
// transaction id and the answer's orderId.
class SberbankStart : public payments::Acquirer {
public:
    SberbankStart() : Acquirer(kTraits) {}

    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        Params params;
        addCredentials(params, ps);
        params.AddAsIs("amount", SberbankMinorUnits(p.order.Amount))
            .AddAsIs("currency", ps.Find(entryItem("Currency code for sberbank")))
            .Add("language", ps.Find(entryItem("Language")))
            .AddAsIs("orderNumber", std::to_string(p.order.ID))
            .AddAsIs("returnUrl", ps.Find(entryItem("Return URL")) + "customer_api/callbacks/checkpayment")
            .Add("pageView", ps.Find(entryItem("Page view")));
        if (ps.Find(entryItem("Receipt enabled")) == "yes") {
            params.AddAsIs("orderBundle", receipt(ps, p.order))
                .AddAsIs("taxSystem", ps.Find(entryItem("Receipt taxation")));
        }
        std::string reply;
        if (!DoGet(kEntryName, p.address + "/payment/rest/register.do?" + params.String(), reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        dictionary::AcquireResponse answer;
        answer.Amount = p.request.Amount;
        if (!DecodeJSONReply(reply, answer)) return payments::Step::Stop(payments::Refusal::PaymentFailed);
        if (answer.OrderID.empty()) {
            // The bank refused the registration: its message goes to the customer.
            sberbankRefusal refusal;
            json::Unmarshal(reply, refusal, json::Mode::Lenient);
            logging::Error(kRequestFailed);
            return payments::Step::StopSaying(refusal.ErrorMessage);
        }
        p.transactionID = answer.OrderID;
        p.answer = answer;
        return payments::Step::Go();
    }
};

// Asks the bank for the state of its order (the order's transaction id).
class SberbankStatus : public payments::StatusCheck {
public:
    SberbankStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        Params params;
        addCredentials(params, q.entry);
        // The bank's own id, read back from the order: encoded, so that no
        // stored text can add parameters (the bank's ids need no encoding).
        params.Add("orderId", q.order.TransactionID.value_or(""));
        std::string reply;
        if (!DoGet(kEntryName, q.address + "/payment/rest/getOrderStatus.do?" + params.String(), reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Asked::NoAnswer;
        }
        return DecodeJSONReply(reply, status_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    payments::Verdict Judge(const payments::Inquiry&) override {
        switch (status_.OrderStatus) {
            case 2:
                return payments::Verdict::Paid;
            case 0:
            case 1:
            case 5:
                return payments::Verdict::Waiting;
            default:
                return status_.OrderStatus < 0 ? payments::Verdict::Waiting : payments::Verdict::Failed;
        }
    }

private:
    sberbankCheckPay status_;
};

}  // namespace

std::string SberbankMinorUnits(double amount) { return MinorUnits(amount); }

void Sberbank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    SberbankStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState SberbankCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    SberbankStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
