#pragma once
// Webmoney's return address (result, success and fail address alike).

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace callbacks {

// GET /customer_api/callbacks/webmoney?OrderId=<order id>: settles an order
// named "webmoney" with WebmoneyCheckPay and redirects (303) to the front end.
// A missing OrderId is logged at Info: Webmoney may call without one.
void Webmoney(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
