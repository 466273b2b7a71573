#pragma once
// ChronoPay acquiring: the create step only. It writes the order and hands the
// front end ChronoPay's payment page with a signed form; nothing is sent to
// ChronoPay. The order is settled by ChronoPay's notification
// (callbacks::ChronoPay), never by a status check.
//
// The payment page's base address (scheme and host) comes from the setting
// chronopay_url (kChronoPayDefaultURL when unset).

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kChronoPayItems[] = {
    "Product ID",
    "Secret key",
    "Receipt enabled",
    "Receipt tax",
    "Receipt service name",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kChronoPayNames{"ChronoPay", dictionary::OrderName("ChronoPay"), kChronoPayItems};

inline constexpr const char* kChronoPayDefaultURL = "https://payments.chronopay.com";

// Create step, reached through MakePayment under "ChronoPay": writes the
// order (named "ChronoPay") and answers the AcquireResponse with the payment
// page and the signed form (formData).
void ChronoPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// The form's receipt: {"items":[{"quantity":1,"price":<amount>,"tax":<tax>,
// "text":<service name>}]} as the JSON encoder writes it.
std::string ChronoPayReceipt(double amount, int64_t tax, const std::string& serviceName);

}  // namespace paymentsystems
