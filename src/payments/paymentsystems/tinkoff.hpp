#pragma once
// Tinkoff internet acquiring over the bank's JSON interface (version 2): the
// payment start (Init, the create step), the state query (GetState, the
// status check) and the charge of a stored card (Init and Charge, the
// recurrent charge). Every request carries a token: the SHA-256 of the values
// of its members and the terminal's password, in the order of the names.
//
// The bank's base addresses (scheme and host) come from the settings
// tinkoff_api_url (production) and tinkoff_test_api_url (test); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no".

#include <functional>
#include <map>
#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// The entry's parts of every token and request.
inline constexpr const char* kTinkoffTerminalKey = "Terminal key";
inline constexpr const char* kTinkoffPassword = "Password";
inline constexpr const char* kTinkoffOrderPrefix = "Order number prefix";

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kTinkoffItems[] = {
    payments::kItemCurrencyID,
    payments::kItemTestMode,
    kTinkoffTerminalKey,
    kTinkoffPassword,
    kTinkoffOrderPrefix,
    "Payment description",
    "Language",
    "Receipt enabled",
    "Receipt service name",
    "Receipt tax",
    "Receipt taxation",
    "Payment object",
    "Balance limit for recurring payment",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kTinkoffNames{"Tinkoff", dictionary::OrderName("tinkoff"), kTinkoffItems};

// Create step, reached through MakePayment under "Tinkoff": writes the order
// (named "tinkoff"), starts the payment at the bank under "Order number
// prefix" followed by the order's id, stores "Tinkoff:<PaymentId>" as its
// transaction id and answers the AcquireResponse with the order's own id and
// the bank's payment page. With is_recurrent the account's recurrent-payment
// subscription is replaced by a new one (payment system "Tinkoff") whose card
// the bank's notification later names. The bank sends the customer back to
// /customer_api/callbacks/tinkoff?OrderId=<the order's id>.
void Tinkoff(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "tinkoff", by the bank's payment id (the
// part of the transaction id after "Tinkoff:"): 0 failed, 1 paid and
// credited, 2 waiting (or paid and not yet credited). Writes nothing.
db::OrderState TinkoffCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// Recurrent charge of one subscription, under its account's AccountChargeLock
// (a pass of the recurrent checker): writes a new order and, under that
// order's lock from its insert to its settlement, starts a payment and charges it
// to the stored card (the subscription's service_key is the card's rebill
// id); a charge the bank confirms at once is credited in full through the
// shared settlement.
// True only when the bank confirmed the charge and the core accepted the
// credit.
//
// No charge is made while an earlier charge of the account is not settled
// (its order waits: the charge's outcome is unknown, or its credit is), or
// while the account is no longer at or below the subscription's limit, read
// in this order, so that an earlier charge settled meanwhile is seen in the
// balance. Such an order carries its transaction id and a transaction time
// from before its charge was sent, and is settled like any other Tinkoff
// order: by its status, credited less "Payment fees(Percent)".
bool TinkoffRecurrent(ledger::Ledger& ledger, db::CustomerRecurrentPayment payment);

// Run between the read of the account's waiting charges and the read of its
// balance (nothing: none).
void SetRecurrentCheckBetweenReadsForTests(std::function<void()> hook);

// The token of a request or notification: SHA-256, in 64 lower-case
// hexadecimal digits, of the values concatenated in the byte order of their
// names (the terminal's password under the name "Password").
std::string TinkoffToken(const std::map<std::string, std::string>& values);

}  // namespace paymentsystems
