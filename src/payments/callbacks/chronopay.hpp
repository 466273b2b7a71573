#pragma once
// ChronoPay's payment notification: GET /customer_api/callbacks/chronopay
// ?order_id=..&transaction_type=Purchase&transaction_id=..&total=..
// &customer_id=..&sign=.. (outside the session check). A genuine notification
// for a waiting ChronoPay order credits the notified total (no fee) through
// the core under the order's lock, stores ChronoPay's transaction id and is
// answered "OK"; everything else is answered 400 with an error object.

#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace callbacks {

void ChronoPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

}  // namespace callbacks
