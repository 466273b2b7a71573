#pragma once
// Alfabank card acquiring over the bank's REST interface: registration of an
// order (the create step) and the status query (the status check). Every
// request is a POST with an empty body and its parameters in the query.
//
// The bank's base addresses (scheme and host) come from the settings
// alfabank_api_url (production) and alfabank_test_api_url (test); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no".

#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kAlfabankItems[] = {
    payments::kItemCurrencyID,
    payments::kItemTestMode,
    "Username",
    "Password",
    "Order number prefix",
    "Return URL",
    "Page view",
    "Currency code for alfabank",
    "Language",
    "Payment description",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kAlfabankNames{"Alfabank", dictionary::OrderName("alfabank"), kAlfabankItems};

// Create step, reached through MakePayment under "Alfabank": writes the order
// (named "alfabank"), registers it with the bank under "Order number prefix"
// followed by the order's id and answers the AcquireResponse with the order's
// own id and the bank's payment page. The bank sends the customer back to
// /customer_api/callbacks/alfabank?OrderId=<the order's id>.
void Alfabank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "alfabank", by its order number: 0 failed,
// 1 paid and credited, 2 waiting (or paid and not yet credited). Writes
// nothing to the order.
db::OrderState AlfabankCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

}  // namespace paymentsystems
