#pragma once
// The QIWI v2 agent protocol: QIWI's check and pay with the finer result
// codes of OSMP ("4" account not a number, "5" customer not found, "8"
// authorization type not supported, "300" a missing parameter), its own
// settings entry "QIWIV2" and order name "QIWIV2".

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/qiwiv2 (main listener only).
void QiwiV2Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void QiwiV2Check(http::Request& req, http::Response& resp);
void QiwiV2Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace osmp
