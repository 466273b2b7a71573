#pragma once
// PayPal acquiring over PayPal's orders API v2 (JSON over HTTPS, OAuth 2.0
// bearer token of the client-credentials grant). The create step creates a
// PayPal order with the intent CAPTURE and writes the payment order once
// PayPal has answered; the status check captures an approved PayPal order
// and credits a completed one. There is no return or notification endpoint:
// PayPal orders are settled by the background checker alone.
//
// PayPal's base addresses (scheme and host) come from the settings
// paypal_api_url (production) and paypal_test_api_url (test); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no". The
// token is requested from the same base address as the orders.

#include <string>

#include "db/orders.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kPayPalItems[] = {
    "Client ID",
    "Secret",
    payments::kItemTestMode,
    "Currency for PayPal",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kPayPalNames{"PayPal", dictionary::OrderName("paypal"), kPayPalItems};

// Obtains an access token with the entry's "Client ID" and "Secret" and keeps
// it for the whole process. True when a token was obtained and stored.
bool PayPalInit(const core::PaymentSystem& ps);

// Create step, reached through MakePayment under "PayPal": creates the PayPal
// order, writes the payment order (named "paypal", transaction id = PayPal's
// order id) and answers the AcquireResponse with PayPal's approval link.
void PayPal(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "paypal": 0 failed, 1 paid and credited,
// 2 waiting (or paid and not yet credited). Within one check the token is
// renewed at most once and the order captured at most once.
db::OrderState PayPalCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The process-wide token (tests).
void SetPayPalTokenForTests(const std::string& token);
std::string PayPalTokenForTests();

}  // namespace paymentsystems
