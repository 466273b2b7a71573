#include "payments/paymentsystems/ckassa_link.hpp"

#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kCKassaAcquiringNames, name); }

constexpr const char* kEntryName = kCKassaAcquiringNames.entry;

// The pay frame's base address without a trailing "/".
std::string frameBase() {
    std::string base = CurrentSettings()->Address("ckassa_payframe_url");
    if (base.empty()) base = kCKassaPayFrameDefaultURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// No order: the money arrives through the CKassa agent protocol.
const payments::AcquirerTraits kTraits{kEntryName, nullptr, "", payments::Refusal::Nothing,
                                       payments::Refusal::Nothing};

// Hands the customer the pay frame's address and asks CKassa nothing.
class CKassaStart : public payments::Acquirer {
public:
    CKassaStart() : Acquirer(kTraits) {}

    payments::Step Start(payments::NewPayment& p) override {
        p.answer.FormURL = CKassaPayFrameURL(frameBase(), p.entry.Find(entryItem("Merchant code")), p.request.Account,
                                             p.request.Amount);
        return payments::Step::Go();
    }
};

}  // namespace

std::string CKassaPayFrameURL(const std::string& base, const std::string& merchantCode, int64_t account,
                              double amount) {
    // "л_счет" (personal account) as its UTF-8 bytes.
    return base + "/?service=" + merchantCode + "&\xD0\xBB_\xD1\x81\xD1\x87\xD0\xB5\xD1\x82=" +
           std::to_string(account) + "&amount=" + MinorUnits(amount);
}

void CKassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    CKassaStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

}  // namespace paymentsystems
