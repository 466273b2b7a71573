#pragma once
// PSCB acquiring (the entry "PSCB Acquiring"; not the PSCB payment agent).
// The create step asks the provider nothing: it writes the order and hands
// the front end the payment page with a ready form (the payment message in
// Base64, the market place and the message's signature). The status check
// posts a signed JSON request to the provider's merchant interface.
//
// The provider's base addresses (scheme and host) come from the settings
// pscb_api_url (production) and pscb_test_api_url (demo); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no".

#include <string>

#include "db/orders.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kPSCBItems[] = {
    payments::kItemTestMode,
    payments::kItemCurrencyID,
    "Order number prefix",
    "Language",
    "Receipt enabled",
    "Receipt service name",
    "Receipt tax",
    "Market place",
    "Secret key",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kPSCBNames{"PSCB Acquiring", dictionary::OrderName("PSCB Acquiring"), kPSCBItems};

// Create step, reached through MakePayment under "PSCB Acquiring": writes the
// order (named "PSCB Acquiring", transaction id "PSCB Acquiring:<id>") and
// answers the AcquireResponse with the payment page as formUrl and the form
// text as formData. The provider sends the customer back to
// <web_customer_portal_api_url>/callbacks/pscb?OrderId=<order id>.
void PSCB(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "PSCB Acquiring": 1 paid and credited, 0
// when the settings entry is gone, 2 in every other case. Writes nothing to
// the order.
db::OrderState PSCBCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The compact JSON payment message of an order (with the receipt when the
// entry's "Receipt enabled" is exactly "yes").
std::string PSCBPaymentMessage(const core::PaymentSystem& ps, int64_t orderID, int64_t account, double amount,
                               const std::string& returnUrl);

// The signature of a JSON text: lower-case hexadecimal SHA-256 of the text
// followed by the secret key.
std::string PSCBSignature(const std::string& message, const std::string& secretKey);

}  // namespace paymentsystems
