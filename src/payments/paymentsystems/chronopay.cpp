#include "payments/paymentsystems/chronopay.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include "config/addresses.hpp"
#include "text/md5.hpp"
#include "text/strconv.hpp"
#include "http/message.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"

namespace paymentsystems {

// The receipt of the form, as ChronoPay reads it.
struct RecieptItem {
    int64_t Quantity = 1;
    double Price = 0;
    int64_t Tax = 0;
    std::string Text;
};

JSON_FIELDS(RecieptItem) {
    v("quantity", s.Quantity);
    v("price", s.Price);
    v("tax", s.Tax);
    v("text", s.Text);
}

struct RecieptData {
    std::vector<RecieptItem> Items;
};

JSON_FIELDS(RecieptData) { v("items", s.Items); }

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kChronoPayNames, name); }

constexpr const char* kEntryName = kChronoPayNames.entry;
constexpr const char* kOrderName = kChronoPayNames.order;
constexpr const char* kInternalError = "Internal error";

std::string twoDecimals(double amount) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.2f", amount);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.2f", amount);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The payment page: the base address followed by "/".
std::string paymentPage() {
    std::string base = CurrentSettings()->Address("chronopay_url");
    if (base.empty()) base = kChronoPayDefaultURL;
    if (base.back() == '/') base.pop_back();
    return base + "/";
}

// The order is written again once the form is made (its time stamped).
const payments::AcquirerTraits kTraits{.entryName = kEntryName,
                                       .orderName = kOrderName,
                                       .idName = "",
                                       .undecodable = payments::Refusal::Nothing,
                                       .failed = payments::Refusal::InternalError,
                                       .restamp = true};

// Asks ChronoPay nothing: the customer takes a signed form to its payment
// page. The order gets its transaction id from the notification.
class ChronoPayStart : public payments::Acquirer {
public:
    ChronoPayStart() : Acquirer(kTraits) {}

    payments::Step Prepare(payments::NewPayment&) override {
        // Without the callback address ChronoPay could not notify this system,
        // and a payment made would never be credited.
        apiURL_ = portal::GetWebCustomerPortalAPIURL();
        if (apiURL_.empty()) return payments::Step::Stop(payments::Refusal::InternalError);
        return payments::Step::Go();
    }

    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        const std::string productID = ps.Find(entryItem("Product ID"));
        const std::string price = twoDecimals(p.request.Amount);
        const std::string orderID = std::to_string(p.order.ID);
        const std::string portalURL = CurrentSettings()->portal.url;
        // Values go into the form as they are: the front end posts them to the page.
        std::string form = "product_id=" + productID + "&product_price=" + price + "&cb_url=" + apiURL_ +
                           "/callbacks/chronopay" + "&cb_type=G&success_url=" + portalURL +
                           "&decline_url=" + portalURL + "&order_id=" + orderID + "&";
        std::string signed_ = productID + "-" + price + "-" + orderID + "-";
        if (ps.Find(entryItem("Receipt enabled")) == "yes") {
            int64_t tax = 0;
            if (!text::ParseInt(ps.Find(entryItem("Receipt tax")), tax, nullptr)) {
                logging::Error("Receipt tax field must be integer from 1 to 6");
                return payments::Step::Stop(payments::Refusal::InternalError);
            }
            const std::string receipt =
                ChronoPayReceipt(p.request.Amount, tax, ps.Find(entryItem("Receipt service name")));
            form += "receipt=" + receipt + "&";
            signed_ += receipt + "-";
        }
        signed_ += ps.Find(entryItem("Secret key"));
        form += "sign=" + text::GetMD5Hash(signed_);
        p.answer.FormURL = paymentPage();
        p.answer.FormData = form;
        return payments::Step::Go();
    }

private:
    std::string apiURL_;
};

}  // namespace

std::string ChronoPayReceipt(double amount, int64_t tax, const std::string& serviceName) {
    RecieptData receipt;
    receipt.Items.push_back(RecieptItem{1, amount, tax, serviceName});
    std::string out;
    json::Marshal(receipt, out);
    return out;
}

void ChronoPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    ChronoPayStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

}  // namespace paymentsystems
