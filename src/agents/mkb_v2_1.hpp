#pragma once
// The MKB v2.1 agent protocol: QIWI's check and pay under the settings entry
// and order name "MKBv2.1"; the check reads no sum, a
// failed account resolution does not echo txn_id, and a request without a
// command gets an empty reply.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/mkbv2_1 (main listener only).
void MKBv21Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void MKBv21Check(http::Request& req, http::Response& resp);
void MKBv21Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace osmp
