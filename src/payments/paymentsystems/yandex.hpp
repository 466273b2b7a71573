#pragma once
// Yandex and YooKassa acquiring: two modules of one design over the
// provider's payments API v3 (JSON over HTTPS, basic authentication with the
// entry's "Shop Key" and "API Key"). The create step writes the order,
// creates a payment with automatic capture and a redirect confirmation, and
// stores the provider's payment id as the order's transaction id; the status
// check reads that payment back and credits a succeeded one.
//
// The API base addresses (scheme and host) come from the settings
// yandex_api_url and yookassa_api_url; a payment through an address that is
// not set is refused.

#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Their names: the settings entry, and the name its orders bear.
inline constexpr const char* kYandexItems[] = {
    "Shop Key",
    "API Key",
    "Currency for Yandex",
    "Return URL",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kYandexNames{"Yandex", dictionary::OrderName("yandex"), kYandexItems};
inline constexpr const char* kYooKassaV3Items[] = {
    "Shop Key",
    "API Key",
    "Currency for YooKassa",
    "Return URL",
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kYooKassaV3Names{"YooKassaV3", dictionary::OrderName("YooKassaV3"), kYooKassaV3Items};

// Create steps, reached through MakePayment under "Yandex" and "YooKassaV3":
// write the order (named "yandex", "YooKassaV3"), create the payment and
// answer the AcquireResponse with the provider's payment id and payment page.
// The provider sends the customer back to
// <"Return URL">customer_api/callbacks/yandex?OrderId=<order id>
// (yookassav3 for YooKassa).
void Yandex(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);
void YooKassaV3(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status checks: 0 failed, 1 paid and credited, 2 waiting (or paid and not
// yet credited). They never write the order. An order without a payment id
// is not asked about and stays waiting.
db::OrderState YandexCheckPay(db::PaymentOrder order, ledger::Transfer& credit);
// Reads the order afresh (its caller holds the order's lock): an order no
// longer waiting gets its stored state back, unasked.
db::OrderState YooKassaV3CheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The amount as the provider takes it: two decimals ("%.2f").
std::string YandexAmount(double amount);

}  // namespace paymentsystems
