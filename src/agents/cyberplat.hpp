#pragma once
// The Cyberplat agent protocol: GET with the query parameter action ("check",
// "payment" or "status", "cancel") and number, amount, receipt; one XML
// element <response> back with code, message and, for a payment made or
// cancelled, authcode (the order id) and date (local time).
//
// Orders are filed under "Cyberplat" with the transaction key
// "Cyberplat:" + receipt. A payment and a cancellation hold the lock of their
// receipt's transaction key from its lookup to the reply.

#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

// GET /customer_api/callbacks/osmp/cyberplat
void CyberplatPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

void CyberplatCheck(http::Response& resp, const http::Request& req, const core::PaymentSystem& ps);
// "payment" and "status" alike.
void CyberplatPay(ledger::Ledger& ledger, http::Response& resp, const http::Request& req,
                  const core::PaymentSystem& ps);
void CyberplatCancel(ledger::Ledger& ledger, http::Response& resp, const http::Request& req,
                     const core::PaymentSystem& ps);
// Whether the request is an account check (first action "check"): it waits on
// nothing but the database.
bool IsCyberplatCheck(const http::Request& req);

}  // namespace osmp
