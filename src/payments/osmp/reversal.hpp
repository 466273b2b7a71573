#pragma once
// The reversal of a credited agent order: a negative payment of the credited
// amount (method 3, turn-on flag 0) posted to the core, then the order set
// canceled. The caller holds the order's TransactionKeyLock from its lookup
// of the order until this returns, and calls it only for an order in success.
//
// A reversal is posted at most once per order by this process: one whose
// outcome is unknown (sent, no reply) is never posted again and the order is
// left to be settled by hand; one the core took whose state could not be
// written is not posted again either, only the state is written on the next
// attempt.

#include <cstdint>
#include <string>

#include "db/orders.hpp"

namespace osmp {

enum class ReversalStatus {
    Reversed,  // the core took the reversal (the state canceled written, or held to be written)
    Refused,   // the core refused it or was not reached: the order stays success, may be tried again
    Unknown,   // sent without a reply, now or before: never posted again, the order stays success
};

// comment: the reversal's comment ("Canceled payment from <protocol>").
ReversalStatus reverseCreditedOrder(const db::PaymentOrder& order, const std::string& comment);

// Writes the state canceled, with a few attempts.
bool saveCanceledOrder(db::PaymentOrder order);

// Forgets every order held back by this process (tests).
void ClearAgentReversalHoldsForTests();

}  // namespace osmp
