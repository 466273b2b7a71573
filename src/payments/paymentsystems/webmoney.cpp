/*
 * Takes WebMoney payments by exchanging XML with the service: one request registers an order and
 * yields a token, a later one asks whether that order was paid. StartPayment drives WebmoneyStart
 * and CheckPaymentStatus drives WebmoneyStatus. Inside each class the steps depend on their order:
 * Prepare fills the addresses that Start uses, and Ask stores the reply that Judge reads. Both
 * requests carry a SHA-256 signature over their raw values and the secret key, and both replies
 * pass through ParseWebmoneyResponse. The class objects live for one call, so payments share no
 * state here.
 */
#include "payments/paymentsystems/webmoney.hpp"

#include <openssl/evp.h>
#include <string_view>

#include <cstdio>

#include "text/strconv.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"
#include "xml/reader.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kWebmoneyNames, name); }

constexpr const char* kEntryName = kWebmoneyNames.entry;
constexpr const char* kOrderName = kWebmoneyNames.order;
constexpr const char* kRequestFailed = "Webmoney request failed";
constexpr const char* kReturnPath = "customer_api/callbacks/webmoney";
// Goes both into the signed text of a registration and into its XML, so the two always state the
// same period.
constexpr const char* kValidityHours = "1";

// Character data as XML text: the five markup characters and the three
// blanks that a reader would fold are written as references; other control
// characters, which XML cannot hold, become U+FFFD.
std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would compare as
                // negative, and UTF-8 text such as a Cyrillic description would be replaced byte
                // by byte.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

// Only the text is escaped. The name is written as it is, so it must be a valid XML name; an empty
// text still gives a start and an end tag.
void element(std::string& out, const char* name, const std::string& text) {
    out.append("<").append(name).append(">").append(escape(text)).append("</").append(name).append(">");
}

// The base address of one of the two settings, without a trailing "/"; false
// (an Error line) when it is not set.
bool address(const char* key, std::string& out) {
    core::PaymentSystem none;  // no test mode: one address each
    // The same key stands for production and test, so whichever is chosen gives the same address.
    return ProviderEndpoint(none, key, key, out);
}

// The text without the blanks around it.
std::string_view trimmed(std::string_view text) {
    // The result is a view into the caller's text and must not outlive it. For " 12\n" the first
    // kept character is at 1 and the last at 2, so the length is 2 + 1 - 1 = 2.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

std::string amountText(double amount) {
    // The largest double has 309 digits before the point; with sign, point, two decimals and the
    // final zero that is 314 characters, so nothing is cut off.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// Used by both classes. It names no address function, so Prepare and Ask look the addresses up
// themselves.
const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "token", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed};

// Registers the payment (XMLTransSave); the token it gives becomes the order's
// transaction id and opens the payment page.
class WebmoneyStart : public payments::Acquirer {
public:
    WebmoneyStart() : Acquirer(kTraits) {}

    payments::Step Prepare(payments::NewPayment& p) override {
        // Both addresses are required before anything is sent, so no payment is registered for
        // which the customer could not be given a page.
        if (!address("webmoney_api_url", p.address) || !address("webmoney_payment_url", page_))
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        const std::string id = std::to_string(p.order.ID);
        WebmoneyPayData data;
        data.WMID = ps.Find(entryItem("WMID"));
        data.Purse = ps.Find(entryItem("Purse"));
        data.OrderID = p.order.ID;
        // The values are joined without separators, in this order. With WMID "12", purse "Z3" and
        // order 45 the hashed text is "12Z3451" followed by the secret key, which itself is never
        // put into the XML.
        data.Signature = Sha256Hex(data.WMID + data.Purse + id + kValidityHours + ps.Find(entryItem("Secret key")));
        data.Amount = amountText(p.request.Amount);
        data.Description = ps.Find(entryItem("Payment description"));
        // No slash is inserted between the setting and the path, so "Return URL" has to end with
        // one. Order 45 adds "customer_api/callbacks/webmoney?OrderId=45".
        data.ReturnURL = ps.Find(entryItem("Return URL")) + kReturnPath + "?OrderId=" + id;
        std::string reply, error;
        if (!DoPostXML(kEntryName, p.address + "/conf/xml/XMLTransSave.asp", WebmoneyPayXML(data), reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        WebmoneyResponseData registration;
        // An unreadable reply stops with a different refusal than a clear "no" from the service,
        // which is handled below.
        if (!ParseWebmoneyResponse(reply, registration, &error)) {
            logging::Error(error);
            return payments::Step::Stop(payments::Refusal::Nothing);
        }
        if (registration.Retval != 0 || registration.Transtoken.empty()) {
            // A refusal, or a registration without the token the payment page needs.
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        p.transactionID = registration.Transtoken;
        p.answer.FormURL = page_ + "/lmi/payment.asp?gid=" + registration.Transtoken;
        return payments::Step::Go();
    }

private:
    // Base address of the payment page, set by Prepare and read by Start.
    std::string page_;
};

// Queries the payment of the order (XMLTransGet). Anything but a found
// payment waits: a failure is never read from the answer.
class WebmoneyStatus : public payments::StatusCheck {
public:
    WebmoneyStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        std::string api;
        if (!address("webmoney_api_url", api)) return payments::Asked::NoAnswer;
        WebmoneyCheckPayData data;
        data.WMID = q.entry.Find(entryItem("WMID"));
        data.Purse = q.entry.Find(entryItem("Purse"));
        data.OrderID = q.order.ID;
        // Unlike the registration, the query signs no validity period: WMID, purse, order number
        // and secret key only.
        data.Signature =
            Sha256Hex(data.WMID + data.Purse + std::to_string(q.order.ID) + q.entry.Find(entryItem("Secret key")));
        std::string reply, error;
        if (!DoPostXML(kEntryName, api + "/conf/xml/XMLTransGet.asp", WebmoneyCheckPayXML(data), reply, nullptr)) {
            logging::Error(kRequestFailed);
            return payments::Asked::NoAnswer;
        }
        // Only a reply that parses counts as an answer; a missing setting, a failed request and
        // malformed XML all end as NoAnswer.
        if (!ParseWebmoneyResponse(reply, status_, &error)) {
            logging::Error(error);
            return payments::Asked::NoAnswer;
        }
        return payments::Asked::Answered;
    }

    // A payment made must be of the amount that was registered.
    payments::Verdict Judge(const payments::Inquiry& q) override {
        // The amount is compared in the two-decimal form used at registration, so 10.5 is expected
        // as "10.50". A reply without an amount reaches the comparison as an empty text.
        if (status_.Retval != 0) return payments::Verdict::Waiting;
        return payments::PaidAnswer(kEntryName, q.order.ID)
            .Amount("amount", status_.Amount, amountText(q.order.Amount), 2)
            .Paid();
    }

private:
    // Filled by Ask and read by Judge.
    WebmoneyResponseData status_;
};

}  // namespace

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte comes first, so 0xA7 becomes "a7" and the 32 bytes of the
        // digest give 64 lower-case digits.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

// WMID, purse and order number must be the values that were signed. The signature covers them
// before escaping, which the XML reader undoes on the other side.
std::string WebmoneyPayXML(const WebmoneyPayData& d) {
    const std::string id = std::to_string(d.OrderID);
    std::string out = "<merchant.request><signtags>";
    element(out, "wmid", d.WMID);
    element(out, "validityperiodinhours", kValidityHours);
    element(out, "sha256", d.Signature);
    element(out, "lang", "");
    out += "</signtags><paymenttags>";
    element(out, "LMI_PAYMENT_AMOUNT", d.Amount);
    element(out, "LMI_PAYMENT_NO", id);
    element(out, "LMI_PAYEE_PURSE", d.Purse);
    element(out, "LMI_PAYMENT_DESC", d.Description);
    // One address serves the result, success and failure, so the address alone does not tell how
    // the payment ended.
    element(out, "LMI_RESULT_URL", d.ReturnURL);
    element(out, "LMI_SUCCESS_URL", d.ReturnURL);
    element(out, "LMI_FAIL_URL", d.ReturnURL);
    element(out, "LMI_SUCCESS_METHOD", "0");
    element(out, "LMI_FAIL_METHOD", "0");
    element(out, "LMI_HIDE_DISABLED", "0");
    element(out, "LMI_SIM_MODE", "0");
    out += "</paymenttags></merchant.request>";
    return out;
}

std::string WebmoneyCheckPayXML(const WebmoneyCheckPayData& d) {
    std::string out = "<merchant.request>";
    element(out, "wmid", d.WMID);
    element(out, "lmi_payee_purse", d.Purse);
    element(out, "lmi_payment_no", std::to_string(d.OrderID));
    element(out, "sha256", d.Signature);
    out += "</merchant.request>";
    return out;
}

bool ParseWebmoneyResponse(const std::string& body, WebmoneyResponseData& out, std::string* error) {
    // Clears what an earlier call left, so a member absent from this reply cannot keep an old
    // value.
    out = WebmoneyResponseData{};
    xml::Element root;
    std::string err;
    if (!xml::Parse(body, root, &err)) {
        if (error) *error = err;
        return false;
    }
    if (root.name != "merchant.response") {
        if (error) *error = "expected element type <merchant.response> but have <" + root.name + ">";
        return false;
    }
    // A reply without its return value is not taken for a 0: that would
    // count as registered or paid.
    const xml::Element* retval = root.Child("retval");
    if (!retval) {
        if (error) *error = "merchant.response without retval";
        return false;
    }
    // Blanks are cut first, so a value on its own line, such as "\n0\n", still reads as 0.
    if (!text::ParseInt(trimmed(retval->text), out.Retval, &err)) {
        if (error) *error = err;
        return false;
    }
    // These three are optional: an absent one stays empty and the parse still succeeds. The
    // callers decide what that means; Start turns down a registration with an empty token.
    if (const xml::Element* e = root.Child("retdesc")) out.Retdesc = e->text;
    if (const xml::Element* e = root.Child("transtoken")) out.Transtoken = e->text;
    if (const xml::Element* e = root.Path({"operation", "amount"})) out.Amount = std::string(trimmed(e->text));
    return true;
}

void Webmoney(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    WebmoneyStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState WebmoneyCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    WebmoneyStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
