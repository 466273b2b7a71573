#pragma once
// Robokassa acquiring: the create step only. It writes the order and hands
// the front end a signed address of Robokassa's payment page; nothing is sent
// to Robokassa. The order is settled by Robokassa's result notification
// (callbacks::Robokassa), never by a status check.
//
// The payment page's base address (scheme and host) comes from the setting
// robokassa_url (kRobokassaDefaultURL when unset).

#include <string>

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kRobokassaItems[] = {
    "Login",
    "Password init payment",
    "Password check payment",
    "Shop item",
    payments::kItemTestMode,
    "Receipt enabled",
    "Receipt taxation",
    "Receipt service name",
    "Receipt payment object",
    "Receipt tax",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kRobokassaNames{"Robokassa", dictionary::OrderName("robokassa"), kRobokassaItems};

inline constexpr const char* kRobokassaDefaultURL = "https://auth.robokassa.ru";

// Create step, reached through MakePayment under "Robokassa": writes the
// order (named "robokassa", never given a transaction id) and answers the
// AcquireResponse whose formUrl is the signed payment address.
void Robokassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// The pieces of the payment address, for the entry, an amount and an order id.
// OutSum: the amount with two decimals and a comma ("150,00").
std::string RobokassaOutSum(double amount);
// The receipt text, from fixed pieces and the entry's receipt settings.
std::string RobokassaReceipt(const core::PaymentSystem& ps, double amount);
// The whole payment address: base + "/Merchant/Index.aspx?" + the parameters.
std::string RobokassaPaymentURL(const std::string& base, const core::PaymentSystem& ps, double amount,
                                int64_t orderID);

}  // namespace paymentsystems
