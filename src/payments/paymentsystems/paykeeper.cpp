/*
 * Takes a payment through a PayKeeper server in two HTTP exchanges and later asks the same server
 * how the invoice stands. On the create side, Prepare must come before Start, because it fills the
 * base address and the one-time token that Start sends with the invoice request. On the check
 * side, Ask keeps the decoded reply in the object and Judge turns it into a verdict, so Judge
 * means something only after an answered Ask. The invoice id links the two sides: Start stores it
 * as the transaction id and Ask puts it into its query. Both objects are built anew for each call,
 * so no token or reply passes from one payment to another.
 */
#include "payments/paymentsystems/paykeeper.hpp"

#include <cstdio>
#include <string_view>

#include "log/redact.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"
#include "session/session.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kPayKeeperNames, name); }

constexpr const char* kEntryName = kPayKeeperNames.entry;
constexpr const char* kOrderName = kPayKeeperNames.order;

struct payKeeperToken {
    std::string Token;
};

JSON_FIELDS(payKeeperToken) { v("token", s.Token); }

struct payKeeperInvoice {
    std::string InvoiceID;
    std::string InvoiceURL;
};

JSON_FIELDS(payKeeperInvoice) {
    v("invoice_id", s.InvoiceID);
    v("invoice_url", s.InvoiceURL);
}

struct payKeeperStatus {
    std::string Status;
};

JSON_FIELDS(payKeeperStatus) { v("status", s.Status); }

// A request to the server on a new client, with the server's credentials.
http::ClientRequest newRequest(const std::string& method, const std::string& url, const std::string& user,
                               const std::string& password) {
    http::ClientRequest req = ProviderRequest(method, url);
    // The credentials go with each request, the token request included. The one-time token does
    // not replace them: it travels in addition, as a field of the invoice form.
    req.basic_auth = std::make_pair(user, password);
    return req;
}

std::string amountText(double amount) {
    // Large enough for any double: "%.2f" of the largest one needs 309 digits before the point,
    // and a sign, the point, two decimals and the terminator still fit. 12.5 becomes "12.50".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// Shared by the create step and the status check, so both work on the same entry and order name.
// No address function is given here, which is why Prepare and Ask read "Payment URL" themselves.
const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "invoice id", payments::Refusal::PaymentFailed,
                                       payments::Refusal::PaymentFailed};

// Obtains a one-time token, then has the server prepare the order's invoice;
// the invoice id becomes the order's transaction id.
class PayKeeperStart : public payments::Acquirer {
public:
    PayKeeperStart() : Acquirer(kTraits) {}

    // Fetches the token before the payment order is written, so a server that cannot be reached or
    // refuses the credentials leaves no order behind.
    payments::Step Prepare(payments::NewPayment& p) override {
        // The paths are appended to this text as they stand, so the setting has to end with a
        // slash: "host/" gives "host/info/settings/token/", while "host" would give
        // "hostinfo/settings/token/".
        p.address = p.entry.Find(entryItem("Payment URL"));
        std::string error;
        if (!GetPayKeeperToken(p.address, p.entry.Find(entryItem("Username")), p.entry.Find(entryItem("Password")),
                               token_, &error)) {
            logging::Error(error);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        // There may be no signed-in customer. The form then carries an empty client_email and the
        // clientid "0" instead of stopping the payment.
        auto user = portal::SessionUser(p.req);
        // Fields in the order of their names.
        Params form;
        // order_id is the payment order's own id, so the order must exist by now; the amount is
        // taken from the request and sent with two decimals.
        form.Add("client_email", user ? user->Email : "")
            .Add("clientid", std::to_string(user ? user->ID : 0))
            .Add("order_id", std::to_string(p.order.ID))
            .Add("pay_amount", amountText(p.request.Amount))
            .Add("service_name", ps.Find(entryItem("Service name")))
            .Add("token", token_);

        logging::Info("Making PayKeeper request");
        http::ClientRequest preview = newRequest("POST", p.address + "change/invoice/preview",
                                                 ps.Find(entryItem("Username")), ps.Find(entryItem("Password")));
        // The client writes Content-Length itself, from the body.
        preview.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
        preview.body = form.String();
        preview.has_body = true;
        http::ClientResult res = http::Do(preview);
        if (!res.ok) {
            // A nonzero status means that the head of a reply arrived before the failure, zero
            // that no reply came at all. Only the log line differs. Both cases refuse with
            // Nothing, whereas a reply that arrived but cannot be used is refused with
            // PaymentFailed.
            if (res.response.status != 0) {
                logging::Error(res.error);
            } else {
                logging::Error("Pay request failed: " + res.error);
            }
            return payments::Step::Stop(payments::Refusal::Nothing);
        }
        logging::Info("PayKeeper response: " + res.response.body);
        payKeeperInvoice invoice;
        if (!DecodeJSONReply(res.response.body, invoice)) return payments::Step::Stop(payments::Refusal::PaymentFailed);
        if (invoice.InvoiceID.empty()) {
            // An invoice the checker could never ask about: a payment on it would
            // never be credited, so the customer is not sent to it.
            logging::Error("PayKeeper invoice without id for payment order " + std::to_string(p.order.ID));
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        // Set only after every check has passed. Ask later sends this id back to the server to
        // find the invoice.
        p.transactionID = invoice.InvoiceID;
        p.answer.FormURL = invoice.InvoiceURL;
        return payments::Step::Go();
    }

private:
    // Written by Prepare and read by Start on the same object.
    std::string token_;
};

// Asks the server for the state of the order's invoice.
class PayKeeperStatus : public payments::StatusCheck {
public:
    PayKeeperStatus() : StatusCheck(kTraits) {}

    // A failed request and an unreadable reply both give NoAnswer, never a failed payment: neither
    // says whether the customer has paid, so the order must stay open for a later check.
    payments::Asked Ask(const payments::Inquiry& q) override {
        const std::string base = q.entry.Find(entryItem("Payment URL"));
        logging::Info("Making PayKeeper request");
        http::ClientResult res =
            http::Do(newRequest("GET", base + "info/invoice/byid?id=" + Encode(q.order.TransactionID.value_or("")),
                                q.entry.Find(entryItem("Username")), q.entry.Find(entryItem("Password"))));
        if (!res.ok) {
            logging::Error("CheckPay request failed: " + res.error);
            return payments::Asked::NoAnswer;
        }
        logging::Info("PayKeeper response: " + res.response.body);
        std::string error;
        if (!json::Unmarshal(res.response.body, status_, json::Mode::Strict, &error)) {
            logging::Error("CheckPay failed, can't parse response: " + error);
            return payments::Asked::NoAnswer;
        }
        return payments::Asked::Answered;
    }

    // Compares the exact word, letter case included. A status outside the three listed ones, or an
    // empty one, ends as Failed, so a further waiting state has to be named here.
    payments::Verdict Judge(const payments::Inquiry&) override {
        if (status_.Status == "paid") return payments::Verdict::Paid;
        if (status_.Status == "created" || status_.Status == "sent") return payments::Verdict::Waiting;
        return payments::Verdict::Failed;
    }

private:
    payKeeperStatus status_;
};

}  // namespace

bool GetPayKeeperToken(const std::string& base, const std::string& user, const std::string& password,
                       std::string& token, std::string* error) {
    // Cleared first, so a caller that gets false finds an empty token and not one from an earlier
    // call. The error pointer may be null; the log lines are written either way.
    token.clear();
    const std::string url = base + "info/settings/token/";
    logging::Debug("PayKeeper token request: " + http::UrlForLog(url));
    http::ClientResult res = http::Do(newRequest("GET", url, user, password));
    if (!res.ok) {
        // A reply whose head arrived but whose body broke off could not be read.
        if (res.response.status != 0) {
            logging::Error("Read request data failed: " + res.error);
            if (error) *error = "read request data failed";
        } else {
            logging::Error("Get token request failed: " + res.error);
            if (error) *error = "get token request failed";
        }
        return false;
    }
    // This reply holds the token itself, so its body passes through the redaction before it
    // reaches the log.
    logging::Debug("Response: " + logging::RedactBody(res.response.body));
    payKeeperToken reply;
    std::string err;
    if (!json::Unmarshal(res.response.body, reply, json::Mode::Strict, &err)) {
        logging::Error("Decode request data failed: " + err);
        if (error) *error = "decode request data failed";
        return false;
    }
    token = reply.Token;
    return true;
}

void PayKeeper(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    PayKeeperStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

// The order comes by value: changes made to it during the check stay in this copy and do not reach
// the caller's.
db::OrderState PayKeeperCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    PayKeeperStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
