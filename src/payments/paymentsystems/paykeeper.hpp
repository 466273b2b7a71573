#pragma once
// PayKeeper acquiring over a PayKeeper payment server whose base address is
// the entry's "Payment URL": a one-time token, then an invoice for the new
// order (the create step), and the invoice's state (the status check). Every
// request goes on a new client with basic authentication by the entry's
// "Username" and "Password". PayKeeper has no return or notification
// endpoint: its orders are settled by the order checker alone.

#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kPayKeeperItems[] = {
    "Username",
    "Password",
    "Payment URL",
    "Service name",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kPayKeeperNames{"PayKeeper", dictionary::OrderName("PayKeeper"), kPayKeeperItems};

// Create step, reached through MakePayment under "PayKeeper": obtains a
// token, writes the order (named "PayKeeper"), has the server prepare an
// invoice for it and answers the AcquireResponse with the order's own id and
// the invoice page. The invoice id is stored as the order's transaction id.
void PayKeeper(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// The token request: true with the token (empty when the reply names none);
// false with "get token request failed", "read request data failed" or
// "decode request data failed". The token is never logged.
bool GetPayKeeperToken(const std::string& base, const std::string& user, const std::string& password,
                       std::string& token, std::string* error);

// Status check of an order named "PayKeeper", by its invoice id: 0 failed,
// 1 paid and credited, 2 waiting (or paid and not yet credited). Writes
// nothing to the order.
db::OrderState PayKeeperCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

}  // namespace paymentsystems
