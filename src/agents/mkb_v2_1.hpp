#pragma once
// The MKB v2.1 agent protocol: QIWI's check and pay under the settings entry
// and order name "MKBv2.1"; the check reads no sum, a
// failed account resolution does not echo txn_id, and a request without a
// command gets an empty reply.

#include "http/message.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/mkbv2_1 (main listener only).
void MKBv21Push(http::Request& req, http::Response& resp);
void MKBv21Check(http::Request& req, http::Response& resp);
void MKBv21Pay(http::Request& req, http::Response& resp);

}  // namespace osmp
