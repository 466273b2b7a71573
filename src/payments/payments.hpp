#pragma once
// Online payments: start-up of the dispatch tables and the order checkers.

namespace payments {

// Reads payment_orders_checker_delay and starts the checkers when it is a
// number other than 0. Never ends the process.
void Init();

}  // namespace payments
