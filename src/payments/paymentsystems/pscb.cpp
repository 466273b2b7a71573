/*
 * Builds the signed payment form and the signed status request of one acquirer and plugs both into
 * the shared payment flow. PSCB and PSCBCheckPay each make a short-lived object and pass it to
 * StartPayment or CheckPaymentStatus; its overridden steps receive the order, the settings entry
 * and the provider's address. Both paths form the order identifier with providerOrderID and sign
 * with PSCBSignature over the very JSON text that is sent, so that text must not be changed or
 * serialized again after signing. In the status check, the reply that Ask decodes stays in the
 * object for Judge.
 */
#include "payments/paymentsystems/pscb.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string_view>

#include <optional>
#include <vector>

#include "config/addresses.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kPSCBNames, name); }

constexpr const char* kEntryName = kPSCBNames.entry;
constexpr const char* kOrderName = kPSCBNames.order;
// Both paths begin with a slash because ProviderEndpoint strips a trailing one from the base
// address.
constexpr const char* kPayPath = "/pay";
constexpr const char* kCheckPath = "/merchantApi/checkPayment";

// One receipt line. The message builder leaves Quantity at 1, so Price and Amount both carry the
// whole payment.
struct pscbReceiptItem {
    std::string Text;
    int64_t Quantity = 1;
    double Price = 0;
    double Amount = 0;
    std::string Tax;
    std::string Type = "full_payment";
};

JSON_FIELDS(pscbReceiptItem) {
    v("text", s.Text);
    v("quantity", s.Quantity);
    v("price", s.Price);
    v("amount", s.Amount);
    v("tax", s.Tax);
    v("type", s.Type);
}

struct pscbReceipt {
    std::string CompanyEmail;
    std::vector<pscbReceiptItem> Items;
};

JSON_FIELDS(pscbReceipt) {
    v("companyEmail", s.CompanyEmail);
    v("items", s.Items);
}

struct pscbData {
    pscbReceipt FdReceipt;
};

JSON_FIELDS(pscbData) { v("fdReceipt", s.FdReceipt); }

struct pscbMessage {
    double Amount = 0;
    std::string OrderID;
    std::string SuccessURL;
    std::string FailURL;
    std::string DisplayLanguage;
    std::string Details;
    // Set only when a receipt is wanted; kOmitEmpty then keeps the "data" key out of the signed
    // text when it is unset.
    std::optional<pscbData> Data;
};

JSON_FIELDS(pscbMessage) {
    v("amount", s.Amount);
    v("orderId", s.OrderID);
    v("successUrl", s.SuccessURL);
    v("failUrl", s.FailURL);
    v("displayLanguage", s.DisplayLanguage);
    v("details", s.Details);
    v("data", s.Data, json::kOmitEmpty);
}

struct pscbCheckRequest {
    std::string OrderID;
    std::string MarketPlace;
};

JSON_FIELDS(pscbCheckRequest) {
    v("orderId", s.OrderID);
    v("marketPlace", s.MarketPlace);
}

struct pscbPayment {
    std::string State;
};

JSON_FIELDS(pscbPayment) { v("state", s.State); }

struct pscbCheckReply {
    std::string Status;
    // Empty when the reply carries no payment, so it must be tested before State is read.
    std::optional<pscbPayment> Payment;
};

JSON_FIELDS(pscbCheckReply) {
    v("status", s.Status);
    v("payment", s.Payment);
}

// Given to the flow through kTraits. It fails when the setting chosen by the entry's test mode has
// no address.
bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    return ProviderEndpoint(ps, "pscb_api_url", "pscb_test_api_url", out);
}

// The provider's order identifier: the prefix as written and the order id.
std::string providerOrderID(const core::PaymentSystem& ps, int64_t id) {
    // Prefix "A-" and order 57 give "A-57", without padding. The payment message and the status
    // check must produce the same text, so changing the prefix while orders wait makes the check
    // ask for a different identifier.
    return ps.Find(entryItem("Order number prefix")) + std::to_string(id);
}

// The buffer holds four characters for each started group of three bytes, plus the terminating
// zero that EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the
// resize drops the zero. Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Shared by the start and the status check, so both work with the same entry name, order name and
// address lookup.
const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "transaction id", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed, endpoint};

// Asks the provider nothing: the customer takes a signed form to its payment
// page. The transaction id is the order name and the order's id.
class PSCBStart : public payments::Acquirer {
public:
    PSCBStart() : Acquirer(kTraits) {}

    // The order already has its ID here, since the return address, the message and the transaction
    // id are all built from it.
    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        const std::string id = std::to_string(p.order.ID);
        // Carries the order's own id, not the prefixed identifier given to the provider.
        const std::string returnUrl = portal::GetWebCustomerPortalAPIURL() + "/callbacks/pscb?OrderId=" + id;
        const std::string message = PSCBPaymentMessage(ps, p.order.ID, p.request.Account, p.request.Amount, returnUrl);
        // A failed serialization comes back as an empty string; a real message has at least its
        // braces, so the two cannot be confused.
        if (message.empty()) {
            logging::Error("PSCB Acquiring payment message not made for payment order " + id);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        p.transactionID = std::string(kOrderName) + ":" + id;
        p.answer.FormURL = p.address + kPayPath;
        // The signature covers the JSON text itself, not its Base64 form.
        p.answer.FormData = "marketPlace=" + ps.Find(entryItem("Market place")) + "&message=" + Base64(message) +
                            "&signature=" + PSCBSignature(message, ps.Find(entryItem("Secret key")));
        return payments::Step::Go();
    }
};

// Asks the provider for the payment of its order (the prefix and the order's
// id), in a signed request.
class PSCBStatus : public payments::StatusCheck {
public:
    PSCBStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        std::string body, error;
        if (!json::Marshal(
                pscbCheckRequest{providerOrderID(q.entry, q.order.ID), q.entry.Find(entryItem("Market place"))}, body,
                &error)) {
            logging::Error(error);
            return payments::Asked::NoAnswer;
        }
        // Signed after serialization, because the signature must match the posted body byte for
        // byte.
        const std::string signature = PSCBSignature(body, q.entry.Find(entryItem("Secret key")));
        std::string reply;
        if (!DoPostWithHeaders(kEntryName, q.address + kCheckPath,
                               {{"Content-Type", "application/json"}, {"Signature", signature}}, body, reply,
                               &error)) {
            logging::Error("PSCB Acquiring request failed");
            return payments::Asked::NoAnswer;
        }
        return DecodeJSONReply(reply, check_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    // Anything but a finished payment waits: a declined one too.
    payments::Verdict Judge(const payments::Inquiry&) override {
        // All three conditions are needed, and Payment is tested before it is dereferenced. A
        // successful reply whose payment has another state still means waiting, as does a reply
        // without a payment.
        if (check_.Status == "STATUS_SUCCESS" && check_.Payment && check_.Payment->State == "end")
            return payments::Verdict::Paid;
        return payments::Verdict::Waiting;
    }

private:
    // Written by Ask and read by Judge, so Ask must come first. Until then Status is empty and
    // Judge would answer Waiting.
    pscbCheckReply check_;
};

}  // namespace

// The secret is appended directly, with no separator. The 32 digest bytes become 64 characters.
std::string PSCBSignature(const std::string& message, const std::string& secretKey) {
    const std::string text = message + secretKey;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: byte 0xA7 gives 'a' (10) and then '7'.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// The amount goes in as given, not converted to minor units. Success and failure share one return
// address, so the address alone does not tell the outcome. An empty result means the message could
// not be serialized.
std::string PSCBPaymentMessage(const core::PaymentSystem& ps, int64_t orderID, int64_t account, double amount,
                               const std::string& returnUrl) {
    pscbMessage message;
    message.Amount = amount;
    message.OrderID = providerOrderID(ps, orderID);
    message.SuccessURL = returnUrl;
    message.FailURL = returnUrl;
    message.DisplayLanguage = ps.Find(entryItem("Language"));
    message.Details = "From customer with account: " + std::to_string(account);
    if (ps.Find(entryItem("Receipt enabled")) == "yes") {
        pscbReceiptItem item;
        item.Text = ps.Find(entryItem("Receipt service name"));
        item.Price = amount;
        item.Amount = amount;
        item.Tax = ps.Find(entryItem("Receipt tax"));
        // The receipt has a single line for the full sum, and its company e-mail is left empty.
        message.Data = pscbData{pscbReceipt{"", {item}}};
    }
    std::string out;
    if (!json::Marshal(message, out)) return "";
    return out;
}

void PSCB(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    PSCBStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState PSCBCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    // A new object for each check, because PSCBStatus keeps the decoded reply.
    PSCBStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
