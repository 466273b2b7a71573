#pragma once
// The cancellation of an agent order that may carry money: telling whether a
// waiting order was credited after all, and the reversal of a credited order
// (a negative payment of the credited amount, method 3, turn-on flag 0, then
// the order set canceled). The caller holds the order's TransactionKeyLock
// from its lookup of the order until its last state write.
//
// A reversal is posted at most once per order: one whose outcome is unknown
// (sent, no reply) is never posted again and the order is left to be settled
// by hand; one the core took whose state could not be written is not posted
// again either, only the state is written on the next attempt. Both are kept
// as payment order holds (core/holds.hpp), which outlive a restart,
// and the reversal is written ahead there before it is sent.

#include <string>

#include "db/orders.hpp"

namespace osmp {

enum class WaitingCredit {
    None,       // never reached the core: it may be set canceled as it stands
    Credited,   // the core took it, the state success was not written: reverse it
    Unsettled,  // its credit is unknown (or the holds cannot be read): settled by hand
};

// What became of the credit of an order in wait (logged at Error when Unsettled).
// ref names the order in log lines ("order id: N, payment system: X" when empty).
WaitingCredit WaitingOrderCredit(const db::PaymentOrder& order, const std::string& ref = {});

enum class ReversalStatus {
    Reversed,  // the core took the reversal and the state canceled is written (or held to be written)
    Refused,   // the core refused it or was not reached: the order stays success, may be tried again
    Unsettled, // sent without a reply (now or before), the holds cannot be read, or the state
               // canceled of an earlier reversal still cannot be written: nothing is posted
};

// For an order in success (or Credited in wait). comment: the reversal's
// comment ("Canceled payment from <protocol>"). A reversal not taken is
// logged at Error "Error while sending to core cancel payment request".
ReversalStatus ReverseCreditedOrder(const db::PaymentOrder& order, const std::string& comment,
                                    const std::string& ref = {});

// Writes the state canceled, with a few attempts.
bool SaveCanceledOrder(db::PaymentOrder order);

}  // namespace osmp
