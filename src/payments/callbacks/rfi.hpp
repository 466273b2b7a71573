#pragma once
// RFI's return address.

#include "http/message.hpp"

namespace callbacks {

// POST /customer_api/callbacks/rfi?order_id=<order id>&tid=<RFI's transaction
// id>: stores tid as the transaction id of the waiting order named "RFI",
// settles it with RFICheckPay and redirects (303) to the front end. Both
// parameters come from the query; the body is not read.
//
// A tid is stored only once per order and only on one order: a return that
// names a tid already kept on another order, or that would replace the tid an
// order already has, is logged and settles nothing.
void RFI(http::Request& req, http::Response& resp);

}  // namespace callbacks
