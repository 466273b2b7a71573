#pragma once
// Robokassa's result notification: GET /customer_api/callbacks/robokassa
// ?OutSum=..&InvId=<order id>&SignatureValue=.. (outside the session check).
// A genuine notification for a waiting Robokassa order credits the order's
// own amount (no fee) through the core and is answered "OK" followed by the
// InvId; every other request gets an empty reply of status 200.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace callbacks {

// Settles under the order's lock (payments::OrderLock).
void Robokassa(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
