#include "payments/paymentsystems/rfi.hpp"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "json/json.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kRFINames, name); }

constexpr const char* kEntryName = kRFINames.entry;
constexpr const char* kOrderName = kRFINames.order;
constexpr const char* kRequestFailed = "RFI request failed";

// The reply to a link request.
struct rfiLink {
    std::string Status;
    std::string URL;
};

JSON_FIELDS(rfiLink) {
    v("status", s.Status);
    v("url", s.URL);
}

// The reply to a transaction-details request. order_id, when RFI names it,
// must be the order's own id (of whatever JSON type it comes).
struct rfiDetails {
    std::string TransactionStatus;
    json::Value OrderID;
};

JSON_FIELDS(rfiDetails) {
    v("transaction_status", s.TransactionStatus);
    v("order_id", s.OrderID);
}

// The base address of the partner interface, without a trailing "/"; false
// (an Error line) when it is not set.
bool endpoint(std::string& out) {
    core::PaymentSystem none;  // no test mode: one address
    return ProviderEndpoint(none, "rfi_api_url", "rfi_api_url", out);
}

std::string amountText(double amount) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// Whether the reply's order_id (when it has one) names another order.
bool namesAnotherOrder(const json::Value& v, int64_t id) {
    const std::string own = std::to_string(id);
    switch (v.kind) {
        case json::Value::Kind::Null:
            return false;
        case json::Value::Kind::String:
            return !v.string.empty() && v.string != own;
        case json::Value::Kind::Number:
            return v.number != static_cast<double>(id);
        default:
            return true;
    }
}

// Whether the reply's order_id names exactly this order.
bool namesOrder(const json::Value& v, int64_t id) {
    switch (v.kind) {
        case json::Value::Kind::String:
            return v.string == std::to_string(id);
        case json::Value::Kind::Number:
            return v.number == static_cast<double>(id);
        default:
            return false;
    }
}

// The transaction statuses RFI is known to report: paid, still waiting, or
// failed for good. Anything else (the empty status of a transaction RFI does
// not know included) says nothing about the order.
bool knownStatus(const std::string& status) {
    static const char* const kKnown[] = {"success",   "open",  "payed",  "canceled", "cancelled",
                                         "error",     "failed", "declined", "expired", "refunded"};
    for (const char* k : kKnown)
        if (status == k) return true;
    return false;
}

// Asks RFI for the details of the transaction tid; false (logged) when the
// request fails or the reply is not the details' JSON.
bool transactionDetails(const core::PaymentSystem& ps, const std::string& tid, rfiDetails& out) {
    std::string base;
    if (!endpoint(base)) return false;
    Params params;
    params.AddAsIs("api_key", ps.Find(entryItem("Api-Key"))).AddAsIs("tid", tid);

    std::string reply;
    if (!DoGet(kEntryName, base + "/alba/details?" + params.String(), reply, nullptr)) {
        logging::Error(kRequestFailed);
        return false;
    }
    return DecodeJSONReply(reply, out);
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "", payments::Refusal::PaymentFailed,
                                       payments::Refusal::PaymentFailed};

// Asks RFI for a payment link of the order. The order gets no transaction id
// here: RFI's tid comes with the customer's return.
class RFIStart : public payments::Acquirer {
public:
    RFIStart() : Acquirer(kTraits) {}

    payments::Step Prepare(payments::NewPayment& p) override {
        if (!endpoint(p.address)) return payments::Step::Stop(payments::Refusal::PaymentFailed);
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        const payments::Step failed = payments::Step::Stop(payments::Refusal::PaymentFailed);
        const std::string email = CurrentSettings()->rfi_link_email.value_or(kDefaultRFILinkEmail);
        Params params;
        params.AddAsIs("name", "test")
            .AddAsIs("cost", amountText(p.request.Amount))
            .AddAsIs("key", p.entry.Find(entryItem("Key")))
            .AddAsIs("email", email)
            .AddAsIs("order_id", std::to_string(p.order.ID));
        std::string reply;
        if (!DoGet(kEntryName, p.address + "/alba/build_link/input_short/?" + params.String(), reply, nullptr)) {
            logging::Error(kRequestFailed);
            return failed;
        }
        rfiLink link;
        if (!DecodeJSONReply(reply, link)) return failed;
        if (link.Status != "ok") {
            logging::Error(kRequestFailed);
            return failed;
        }
        p.answer.FormURL = link.URL;
        return payments::Step::Go();
    }
};

// Asks RFI for the details of the order's transaction (its tid).
class RFIStatus : public payments::StatusCheck {
public:
    RFIStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        tid_ = q.order.TransactionID.value_or("");
        if (!RFITransactionIDValid(tid_)) {
            // Only the return endpoint stores a tid, and only a valid one.
            logging::Error("RFI payment order " + std::to_string(q.order.ID) + " has no usable transaction id");
            return payments::Asked::NoAnswer;
        }
        return transactionDetails(q.entry, tid_, details_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    payments::Verdict Judge(const payments::Inquiry& q) override {
        if (namesAnotherOrder(details_.OrderID, q.order.ID)) {
            // The tid came with the customer's return: a transaction of another
            // order is neither credited to nor held against this one.
            logging::Error("RFI transaction " + tid_ + " belongs to another order, payment order " +
                           std::to_string(q.order.ID) + " left waiting");
            return payments::Verdict::Waiting;
        }
        if (details_.TransactionStatus == "success") return payments::Verdict::Paid;
        if (details_.TransactionStatus == "open" || details_.TransactionStatus == "payed")
            return payments::Verdict::Waiting;
        return payments::Verdict::Failed;
    }

private:
    std::string tid_;
    rfiDetails details_;
};

}  // namespace

bool RFITransactionIDValid(std::string_view tid) {
    if (tid.empty() || tid.size() > 128) return false;
    for (unsigned char c : tid)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

void RFI(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    RFIStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState RFICheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    RFIStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

RFITransaction RFITransactionOf(const db::PaymentOrder& order, const std::string& tid) {
    RFITransaction out;
    core::PaymentSystem ps;
    if (!EntryOfOrder(order, ps)) {
        out.why = "no settings entry of the order";
        return out;
    }
    rfiDetails details;
    if (!transactionDetails(ps, tid, details)) {
        out.why = "its details could not be read";
        return out;
    }
    out.read = true;
    if (!namesOrder(details.OrderID, order.ID)) {
        out.why = "its details do not name this order";
    } else if (!knownStatus(details.TransactionStatus)) {
        out.why = "its details carry no known status (" + json::Quote(details.TransactionStatus) + ")";
    } else {
        out.confirms = true;
        out.paid = details.TransactionStatus == "success";
    }
    return out;
}

}  // namespace paymentsystems
