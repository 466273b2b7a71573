#pragma once
// RFI's return address.

#include "http/message.hpp"

namespace callbacks {

// POST /customer_api/callbacks/rfi?order_id=<order id>&tid=<RFI's transaction
// id>: stores tid as the transaction id of the waiting order named "RFI",
// settles it with RFICheckPay and redirects (303) to the front end. Both
// parameters come from the query; the body is not read.
//
// The return itself proves nothing: a tid is stored only when RFI's details
// of it name this order and carry a known status, and never when another
// order keeps it. A tid the order already has is replaced only by such a
// confirmed one, and never while its own details say it is paid. A return
// refused is logged (Error) and leaves the order as it was.
void RFI(http::Request& req, http::Response& resp);

}  // namespace callbacks
