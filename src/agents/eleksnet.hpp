#pragma once
// The Eleksnet v3.5 agent protocol: a POST whose body is name=value pairs
// split at "&" (names matched in any letter case, values taken as sent) with
// username, password, type ("1" check, "11" pay), reqid and, for a payment,
// termid, reqno, reqdt and summa (kopecks); one line of plain text back,
// "ans_code=<two digits>&message=<text>", the check success carrying
// "&nsid=<reqid>" and the repeat of a known payment "&ansid=<order id>".
//
// Orders are filed under "Eleksnet v3.5" with the transaction key
// termid + reqno + reqdt.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// POST /customer_api/callbacks/osmp/eleksnet
void EleksnetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace osmp
