#pragma once
// The ExpressPay agent protocol: QIWI's check and pay under the settings entry
// "ExpressPay", with the entry and HTTP Basic credentials tested once for
// every command, a check that answers the account's balance and echoes the
// sum, the OSMP result codes 4, 5, 8 and 300, and the XML declaration alone
// for a request without a command.

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/expresspay (and "ExpressPay" on the agent
// servers). Reads the entry once and hands it to the step.
void ExpressPayPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void ExpressPayCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry);
void ExpressPayPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& entry);

}  // namespace osmp
