#pragma once
// RFI's return address.

#include <chrono>
#include <functional>

#include "http/message.hpp"
#include "ledger/ledger.hpp"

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
//
// A tid that cannot be stored now (the database fails, RFI's details cannot be
// read) is kept in the hold file before the customer is sent on, with an
// Error line naming the order and the tid: the return is the only moment the
// order learns it.
void RFI(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// Stores the tids the ledger keeps so, each as its return would have (under
// the same locks, confirmed by RFI's details), and ends each one stored,
// refused, or whose order no longer waits or does not exist. False when some
// stay kept for a later try because the database or RFI could not answer.
// stop, when given, ends the round early (the graceful stop). Not on a loop.
//
// A round looks each kept tid up at most once and ends after
// kKeptRoundTime, so that the passes that run it (the checker's before its
// orders) never wait long behind what is kept; the next round goes on where
// it ended. One round runs at a time: a round asked for meanwhile returns
// at once (true: the round under way looks at them).
inline constexpr std::chrono::milliseconds kKeptRoundTime{2000};
bool StoreKeptTransactionIDs(ledger::Ledger& ledger, const std::function<bool()>& stop = {});

}  // namespace callbacks
