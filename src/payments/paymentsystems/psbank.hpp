#pragma once
// PSBank card acquiring: a signed form post asks the bank for a payment
// reference (the create step), a second one for the result of the order's
// operation (the status check). Both carry P_SIGN, an HMAC-SHA256 over the
// request's fields keyed with the hex-decoded "Secret key".
//
// The bank's base addresses (scheme and host) come from the settings
// psbank_api_url (production) and psbank_test_api_url (test); the entry's
// "Test mode(yes,no)" chooses production only when it is exactly "no".

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kPSBankItems[] = {
    payments::kItemTestMode,
    payments::kItemCurrencyID,
    "Order number prefix",
    "Currency code",
    "Payment description",
    "Terminal key",
    "Merchant name",
    "Merchant code",
    "Secret key",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kPSBankNames{"PSBank", dictionary::OrderName("PSBank"), kPSBankItems};

// Create step, reached through MakePayment under "PSBank": writes the order
// (named "PSBank"), asks the bank for the payment reference and answers the
// AcquireResponse with the order's own id and the bank's payment page. Every
// failure is answered with an empty body. The bank sends the customer back to
// <web_customer_portal_url>/customer_api/callbacks/psbank?OrderId=<order id>.
void PSBank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "PSBank": 1 paid and credited, 2 not (yet)
// paid or not credited, 0 when the check cannot be made (settings entry gone,
// account without owner, bad prefix, key not hexadecimal). Writes nothing to
// the order.
db::OrderState PSBankCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The fields signed by each request, in signing order.
extern const std::vector<std::string> kPSBankPaymentRefSigned;
extern const std::vector<std::string> kPSBankCheckSigned;

// The text that P_SIGN signs: for each name, the byte length and the value
// when the field is present and not empty, else "-".
std::string PSBankSignText(const std::map<std::string, std::string>& fields, const std::vector<std::string>& names);

// P_SIGN of the fields: upper-case hexadecimal HMAC-SHA256 of the sign text
// under the bytes of hexKey. False with the decoder's error when hexKey is
// not hexadecimal (odd length or a non-hex character).
bool PSBankSign(const std::map<std::string, std::string>& fields, const std::vector<std::string>& names,
                const std::string& hexKey, std::string& sign, std::string* error);

// ORDER: the prefix as written followed by the order id padded with zeros
// to six digits. False (the Error line logged) when the prefix is no integer
// or the result is longer than 20 characters.
bool PSBankOrderNumber(const std::string& prefix, int64_t orderID, std::string& out);

}  // namespace paymentsystems
