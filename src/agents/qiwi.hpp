#pragma once
// The QIWI check-and-pay agent protocol: GET with the query parameters
// command (check or pay), account, txn_id and sum; XML replies.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/qiwi (and "QIWI" on the agent servers).
void QiwiPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void QiwiCheck(http::Request& req, http::Response& resp);
void QiwiPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace osmp
