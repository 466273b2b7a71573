#pragma once
// The providers' return endpoints: where a provider's payment page sends the
// customer's browser back, with the payment order's own id in the query. Each
// settles that order at once under the order's lock, with its provider's
// status check, and always answers with a 303 redirect to the web front end
// (web_customer_portal_url, unchanged). Served without the session check.
//
// An endpoint settles only an order of its own provider (by the order name
// its create step stores) that is still waiting; anything else is logged and
// left alone. It settles in the ledger the route table binds into it.

#include <functional>
#include <string>

#include "db/orders.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"
#include "payments/payments.hpp"

namespace callbacks {

// What tells one return endpoint from another.
struct ReturnEndpoint {
    const char* orderName;    // the order name its provider's create step stores
    payments::CheckFunc check;  // its provider's status check
};

// The shared handler: the order id from the query parameter OrderId.
void SettleReturn(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const ReturnEndpoint& endpoint);

// The shared steps once the order id has been read from the query parameter
// param (named in the log): under the order's lock, the order of that id,
// when it is still waiting and of the endpoint's provider, is settled with the
// provider's status check. prepare, when given, runs first on the order
// (under the lock); when it returns false the order is not checked. unread,
// when given, is called with the order id (under the lock) when the order
// could not be read: the database failed (no such order is not a failure).
void SettleOrderID(ledger::Ledger& ledger, const std::string& text, const char* param, const ReturnEndpoint& endpoint,
                   const std::function<bool(db::PaymentOrder&)>& prepare = {},
                   const std::function<void(int64_t orderID)>& unread = {});

// GET /customer_api/callbacks/alfabank?OrderId=<order id>
void Alfabank(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// GET /customer_api/callbacks/tinkoff?OrderId=<order id>
void Tinkoff(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// GET and POST /customer_api/callbacks/pscb?OrderId=<order id> (the order id
// is read from the query for both methods; a POST body is not read)
void PSCB(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// GET /customer_api/callbacks/psbank?OrderId=<order id>
void PSBank(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// GET /customer_api/callbacks/bspb?OrderId=<order id>
void BSPB(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
