#pragma once
// The RNCB agent protocol: GET with the query parameter QueryType ("check",
// "pay" or "balance") and Account, Payment_id, Summa, Exec_date, DateFrom,
// DateTo; XML replies with upper-case element names, the outcome in ERROR.
//
// Orders are filed under "RNCB" with the agent's Payment_id as the
// transaction key and the whole part of Exec_date as the transaction time;
// balance lists them back for a period of transaction times. A payment holds
// the lock of its Payment_id from its duplicate lookup to its reply.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/rncb
void RNCBPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

void RncbCheck(http::Request& req, http::Response& resp);
void RncbPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
void RncbBalance(http::Request& req, http::Response& resp);
// Whether the request is an account check (first QueryType "check"): it waits
// on nothing but the database. The balance list is left out: its size has no
// bound.
bool IsRNCBCheck(const http::Request& req);

}  // namespace osmp
