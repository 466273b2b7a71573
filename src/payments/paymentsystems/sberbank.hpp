#pragma once
// Sberbank card acquiring over the bank's REST interface: registration of an
// order (the create step) and the status query (the status check).
//
// The bank's base addresses (scheme and host) come from the settings
// sberbank_api_url (production) and sberbank_test_api_url (test); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no".

#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kSberbankItems[] = {
    payments::kItemCurrencyID,
    payments::kItemTestMode,
    "Token",
    "Username",
    "Password",
    "Return URL",
    "Currency code for sberbank",
    "Language",
    "Page view",
    "Receipt enabled",
    "Receipt service name",
    "Receipt measure",
    "Receipt tax",
    "Receipt taxation",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kSberbankNames{"Sberbank", dictionary::OrderName("sberbank"), kSberbankItems};

// Create step, reached through MakePayment under "Sberbank": writes the order
// (named "sberbank"), registers it with the bank and answers the
// AcquireResponse with the bank's order id and payment page.
void Sberbank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "sberbank": 0 failed, 1 paid and credited,
// 2 waiting (or paid and not yet credited). Writes nothing to the order.
db::OrderState SberbankCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The amount in hundredths as the bank takes it: times 100, rounded to the
// nearest whole number (a half to the even one), without decimals.
std::string SberbankMinorUnits(double amount);

}  // namespace paymentsystems
