#pragma once
// The return endpoints of Yandex and YooKassa acquiring: the provider sends
// the customer back here with the payment order's id (OrderId); the order is
// settled at once by its provider's status check and the customer is
// redirected to the web front end (see SettleReturn).

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace callbacks {

// GET /customer_api/callbacks/yandex?OrderId=<order id>
void Yandex(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// GET /customer_api/callbacks/yookassav3?OrderId=<order id>
void YouKassaV3(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
