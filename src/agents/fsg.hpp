#pragma once
// The FSG agent protocol: QIWI's check and pay under the settings entry "FSG"
// with HTTP Basic credentials in both steps (when the entry carries them), the
// OSMP result codes 4, 5, 8 and 300 in the check, transaction keys prefixed
// with "FSG:", and the XML declaration alone for a request without a command.

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/fsg (and "FSG" on the agent servers).
// Reads the entry once and hands it to the step.
void FSGPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void FsgCheck(http::Request& req, http::Response& resp, const core::PaymentSystem& entry);
void FsgPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& entry);

}  // namespace osmp
