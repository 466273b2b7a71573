#pragma once
// BSPB card acquiring over the bank's merchant interface: TKKPG documents
// posted over HTTPS with a TLS client certificate to <host>:5443/Exec.
// CreateOrder registers the order (the create step), GetOrderStatus asks for
// its state (the status check).
//
// The bank's base addresses come from the settings bspb_api_url (production)
// and bspb_test_api_url (test), scheme and host; port 5443 is added unless
// the address names a port of its own. The entry's "Test mode(yes,no)"
// chooses production only when it is exactly "no".

#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kBSPBItems[] = {
    payments::kItemTestMode,
    payments::kItemCurrencyID,
    "Language",
    "Merchant code",
    "Currency for BSPB",
    "Payment description",
    "Certificate file path",
    "Certificate private key file path",
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kBSPBNames{"BSPB", dictionary::OrderName("BSPB"), kBSPBItems};

// Create step, reached through MakePayment under "BSPB": writes the order
// (named "BSPB"), creates the bank's order and answers the AcquireResponse
// with the bank's payment page for it. The transaction id keeps the bank's
// order id and session id joined by ",". A refusal by the bank fails the
// order at once. The bank sends the customer back to
// <web_customer_portal_api_url>/callbacks/bspb?OrderId=<order id>.
void BSPB(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "BSPB": 1 approved and credited, 0 refused
// by the bank (or no bank order to ask about, or no settings entry), 2
// waiting or not credited. Writes nothing to the order.
db::OrderState BSPBCheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// The base address with the bank's port: ":5443" is added when the address
// names no port.
std::string BSPBWithPort(const std::string& base);

}  // namespace paymentsystems
