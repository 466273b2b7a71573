/*
 * Builds a signed payment-page address from the entry's settings, the amount and the order id, and
 * makes no request of its own. Robokassa passes a RobokassaStart to payments::StartPayment; its
 * Start joins pageBase with the query from RobokassaPaymentURL and puts the result in the answer.
 * Amount, order id and receipt are each turned into text once, and that same text goes into both
 * the signed string and the query. The helpers keep no state between calls.
 */
#include "payments/paymentsystems/robokassa.hpp"

#include <cstdio>
#include <string_view>

#include "log/redact.hpp"
#include "text/md5.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kRobokassaNames, name); }

constexpr const char* kEntryName = kRobokassaNames.entry;
constexpr const char* kOrderName = kRobokassaNames.order;

std::string format(const char* pattern, double amount) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, pattern, amount);
    if (n < 0) return "";
    // snprintf returns the length the full text needs, so a result that fills or exceeds the
    // buffer means it was cut and is printed again at its exact size. Even the largest double
    // takes about 312 characters with "%.2f", which fits here.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), pattern, amount);
    big.resize(static_cast<size_t>(n));
    return big;
}

// A setting value inside a quoted text of the receipt. Ordinary values go in
// unchanged; a quotation mark, a backslash or a control character would break
// the receipt's JSON, so those are escaped.
std::string receiptValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would send them
    // into the control-character branch.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The payment page's base address without a trailing "/".
std::string pageBase() {
    std::string base = CurrentSettings()->Address("robokassa_url");
    if (base.empty()) base = kRobokassaDefaultURL;
    // The default replaces an empty setting first, so back() has a character to read. The path
    // added later begins with "/", so one left here would be doubled.
    if (base.back() == '/') base.pop_back();
    return base;
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed};

// Asks Robokassa nothing: the customer gets a signed address of its payment
// page. The order gets no transaction id; the notification settles it.
class RobokassaStart : public payments::Acquirer {
public:
    RobokassaStart() : Acquirer(kTraits) {}

    payments::Step Start(payments::NewPayment& p) override {
        const std::string url = RobokassaPaymentURL(pageBase(), p.entry, p.request.Amount, p.order.ID);
        logging::Info("Maked robokassa payment URL: " + logging::RedactURL(url));
        p.answer.FormURL = url;
        return payments::Step::Go();
    }
};

}  // namespace

std::string RobokassaOutSum(double amount) {
    std::string sum = format("%.2f", amount);
    // 150 is printed as "150.00" and becomes "150,00".
    for (char& c : sum)
        if (c == '.') c = ',';
    return sum;
}

std::string RobokassaReceipt(const core::PaymentSystem& ps, double amount) {
    std::string r = "{ \"sno\": \"";
    r += receiptValue(ps.Find(entryItem("Receipt taxation")));
    r += "\",  \"items\": [ { \"name\": \" ";
    r += receiptValue(ps.Find(entryItem("Receipt service name")));
    r += "\",  \"quantity\": 1, \t\"sum\": ";
    r += format("%.0f", amount);
    r += ",  \"payment_method\": \"full_payment\",  \"payment_object\": \"";
    r += receiptValue(ps.Find(entryItem("Receipt payment object")));
    r += "\",  \"tax\": \"";
    r += receiptValue(ps.Find(entryItem("Receipt tax")));
    r += "\" }]}";
    return r;
}

std::string RobokassaPaymentURL(const std::string& base, const core::PaymentSystem& ps, double amount,
                                int64_t orderID) {
    const std::string login = ps.Find(entryItem("Login"));
    const std::string outSum = RobokassaOutSum(amount);
    const std::string invId = std::to_string(orderID);
    const std::string shopItem = ps.Find(entryItem("Shop item"));
    const bool withReceipt = ps.Find(entryItem("Receipt enabled")) == "yes";
    const std::string receipt = withReceipt ? RobokassaReceipt(ps, amount) : std::string();

    // The order of the parts is fixed: login, sum, order id, the receipt if enabled, password,
    // shop item if set. Login "shop", amount 150, order 42 and item "a" without a receipt give
    // "shop:150,00:42:<password>:Shp_item=a".
    std::string signed_ = login + ":" + outSum + ":" + invId + ":";
    // The receipt is signed as plain text; percent-encoding happens only when it enters the query.
    if (withReceipt) signed_ += receipt + ":";
    signed_ += ps.Find(entryItem("Password init payment"));
    if (!shopItem.empty()) signed_ += ":Shp_item=" + shopItem;
    const std::string signature = text::GetMD5Hash(signed_);

    Params params;
    // The password takes part only through the hash and is never added as a parameter.
    params.Add("MerchantLogin", login)
        .AddAsIs("OutSum", outSum)
        .AddAsIs("InvId", invId)
        .AddAsIs("Description", "payment");
    if (withReceipt) params.Add("Receipt", receipt);
    params.Add("SignatureValue", signature);
    // Left out under the same condition as in the signed text, so the two stay in step.
    if (!shopItem.empty()) params.AddAsIs("Shp_item", shopItem);
    // Only an exact "yes" adds the flag, and the signature does not cover it.
    if (ps.Find(entryItem("Test mode(yes,no)")) == "yes") params.AddAsIs("IsTest", "1");
    return base + "/Merchant/Index.aspx?" + params.String();
}

void Robokassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    RobokassaStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

}  // namespace paymentsystems
