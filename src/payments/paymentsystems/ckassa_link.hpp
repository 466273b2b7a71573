#pragma once
// CKassa pay frame: the create step only. The customer gets the address of
// CKassa's pay frame filled in with the operator's service code, the account
// and the amount; no payment order is written and CKassa is asked nothing.
// The money arrives later through the CKassa agent protocol (osmp::CKassaPush),
// which records and credits it.
//
// The pay frame's base address (scheme and host) comes from the setting
// ckassa_payframe_url (kCKassaPayFrameDefaultURL when unset).

#include <cstdint>
#include <string>

#include "http/message.hpp"
#include "ledger/ledger.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kCKassaAcquiringItems[] = {
    "Merchant code",
};
inline constexpr payments::ProviderNames kCKassaAcquiringNames{"CKassa Acquiring", nullptr, kCKassaAcquiringItems};

inline constexpr const char* kCKassaPayFrameDefaultURL = "https://payframe.ckassa.ru";

// Create step, reached through MakePayment under "CKassa Acquiring": answers
// the AcquireResponse whose formUrl is the pay-frame address (orderId empty).
// A body that is not a payment request is logged and left without a reply.
void CKassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// The pay-frame address: base + "/?service=" + merchantCode + "&л_счет=" +
// account + "&amount=" + the amount in hundredths. The pieces go in as they
// are, without encoding.
std::string CKassaPayFrameURL(const std::string& base, const std::string& merchantCode, int64_t account,
                              double amount);

}  // namespace paymentsystems
