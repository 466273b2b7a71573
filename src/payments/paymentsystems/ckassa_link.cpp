#include "payments/paymentsystems/ckassa_link.hpp"

#include <vector>

#include "config/config.hpp"
#include "core/settings.hpp"
#include "dictionary/dictionary.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/paymentsystems/request.hpp"
#include "portal/session.hpp"

namespace paymentsystems {

namespace {

constexpr const char* kEntryName = "CKassa Acquiring";

// The pay frame's base address without a trailing "/".
std::string frameBase() {
    std::string base = config::Get("ckassa_payframe_url");
    if (base.empty()) base = kCKassaPayFrameDefaultURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

std::string CKassaPayFrameURL(const std::string& base, const std::string& merchantCode, int64_t account,
                              double amount) {
    // "л_счет" (personal account) as its UTF-8 bytes.
    return base + "/?service=" + merchantCode + "&\xD0\xBB_\xD1\x81\xD1\x87\xD0\xB5\xD1\x82=" +
           std::to_string(account) + "&amount=" + MinorUnits(amount);
}

void CKassa(http::Request& req, http::Response& resp, const std::string& body) {
    resp.headers.Set("Content-Type", "application/json");
    core::PaymentSystem ps = CustomerEntry(req, kEntryName);

    dictionary::AcquireRequest request;
    std::string error;
    if (!DecodeAcquireRequest(body, request)) {
        return;
    }

    dictionary::AcquireResponse answer;
    answer.Amount = request.Amount;
    answer.FormURL = CKassaPayFrameURL(frameBase(), ps.Find("Merchant code"), request.Account, request.Amount);
    std::string out;
    if (!json::Marshal(answer, out, &error)) {
        // Only an amount JSON cannot hold gets here; MakePayment lets none through.
        logging::Error(error);
        return;
    }
    resp.status = 200;
    resp.body = out + "\n";
}

}  // namespace paymentsystems
