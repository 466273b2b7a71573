#pragma once
// Webmoney acquiring over the merchant XML interface: a signed registration
// of the payment (the create step) and a signed query whether it has been
// made (the status check). Both are XML POSTs through DoPostXML.
//
// The base addresses (scheme and host) come from the settings
// webmoney_api_url (the merchant XML interface) and webmoney_payment_url (the
// payment page the customer is sent to).

#include <optional>
#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kWebmoneyItems[] = {
    "WMID",
    "Purse",
    "Secret key",
    "Payment description",
    "Return URL",
    payments::kItemTestMode,
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kWebmoneyNames{"Webmoney", dictionary::OrderName("webmoney"), kWebmoneyItems};

// Create step, reached through MakePayment under "Webmoney": writes the order
// (named "webmoney"), registers it and answers the AcquireResponse with the
// order's own id and the payment page for Webmoney's one-time token, which is
// stored as the order's transaction id. Webmoney sends the customer back to
// /customer_api/callbacks/webmoney?OrderId=<the order's id>.
void Webmoney(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "webmoney", by the order's id: 1 paid and
// credited, 2 waiting (or paid and not yet credited); 0 only when the order's
// settings entry is gone. Writes nothing to the order.
db::OrderState WebmoneyCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The lower-case hexadecimal SHA-256 digest of the text.
std::string Sha256Hex(const std::string& text);

// The registration and query documents as they are sent.
struct WebmoneyPayData {
    std::string WMID;
    std::string Purse;
    std::string Signature;
    std::string Amount;  // two decimals
    int64_t OrderID = 0;
    std::string Description;
    std::string ReturnURL;
};
std::string WebmoneyPayXML(const WebmoneyPayData& data);

struct WebmoneyCheckPayData {
    std::string WMID;
    std::string Purse;
    int64_t OrderID = 0;
    std::string Signature;
};
std::string WebmoneyCheckPayXML(const WebmoneyCheckPayData& data);

// A reply of the interface: root merchant.response with an integer retval.
struct WebmoneyResponseData {
    int64_t Retval = 0;
    std::string Retdesc;
    std::string Transtoken;
    std::optional<std::string> Amount;  // operation/amount of a query reply, when it has one
};
// False with the reason when the reply is not such a document (another root,
// no retval, a retval that is no integer).
bool ParseWebmoneyResponse(const std::string& body, WebmoneyResponseData& out, std::string* error);

}  // namespace paymentsystems
