#pragma once
// RFI acquiring over the RFI partner interface: a payment link for a new
// order (the create step) and the details of the customer's transaction (the
// status check). Both are GET requests through DoGet with the parameters in
// the query; the keys are credentials and never reach the log.
//
// The base address (scheme and host) comes from the setting rfi_api_url; the
// e-mail address the link request names (the same for every payment) from
// rfi_link_email, kDefaultRFILinkEmail when unset.

#include <string>
#include <string_view>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"
#include "payments/provider_names.hpp"

namespace paymentsystems {

// Its names: the settings entry and the name its orders bear; the items
// read from its entry.
inline constexpr const char* kRFIItems[] = {
    "Key",
    "Api-Key",
    payments::kItemTestMode,
    payments::kItemCurrencyID,
    payments::kItemPaymentMethodID,
    payments::kItemTurnOnInet,
};
inline constexpr payments::ProviderNames kRFINames{"RFI", dictionary::OrderName("RFI"), kRFIItems};

inline constexpr const char* kDefaultRFILinkEmail = "payments@example.com";

// Create step, reached through MakePayment under "RFI": writes the order
// (named "RFI", without transaction id) and answers the AcquireResponse with
// the order's own id and RFI's payment link. RFI's transaction id reaches the
// order through the return endpoint POST /customer_api/callbacks/rfi.
void RFI(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);

// Status check of an order named "RFI", by its transaction id (RFI's tid):
// 0 failed, 1 paid and credited, 2 waiting (or paid and not yet credited).
// Writes nothing to the order.
db::OrderState RFICheckPay(db::PaymentOrder order, ledger::Transfer& credit);

// What RFI's details of one transaction say of one order, for the customer's
// return: they confirm the order when they name its id as order_id and carry
// a status RFI is known to report.
struct RFITransaction {
    bool read = false;      // the details were read (a failed request is logged)
    bool confirms = false;  // they confirm the order
    bool paid = false;      // confirmed with the status "success"
    std::string why;        // why not, when they do not confirm it
};
RFITransaction RFITransactionOf(const db::PaymentOrder& order, const std::string& tid);

// Whether the text may serve as RFI's transaction id: 1 to 128 letters,
// digits, "-", "_" and ".", so that it travels in the query as it is.
bool RFITransactionIDValid(std::string_view tid);

}  // namespace paymentsystems
