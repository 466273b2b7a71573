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
// as payment order holds (ledger/ledger.hpp), which outlive a restart,
// and the reversal is written ahead there before it is sent. Both go through
// the ledger they are handed, as the agent's payment does.

#include <string>

#include "db/orders.hpp"
#include "ledger/ledger.hpp"

namespace osmp {

enum class WaitingCredit {
    None,       // never reached the core and never will: set it canceled as it stands
    Credited,   // the core took it, the state success was not written: reverse it
    Unsettled,  // refused now: no order may be cancelled here now, or its credit is
                // under way, unknown or not recorded (or the holds cannot be read)
};

// What became of the credit of an order in wait (logged at Error when
// Unsettled). Only a server that may credit cancels: while no credit may
// begin here (the ledger's gate bars it: the instance lock not held, the hold
// file failed) it is Unsettled. None only where every server can tell the
// credit never left (ledger::TakeUpForCancel): its credit held back is
// taken up for the cancellation with the claim the sender uses, so that no
// server sends it after, or the core's refusal of it is recorded.
// ref names the order in log lines ("order id: N, payment system: X" when empty).
WaitingCredit WaitingOrderCredit(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& ref = {});

enum class ReversalStatus {
    Reversed,  // the core took the reversal and the state canceled is written (or held to be written)
    Refused,   // the core refused it or was not reached: the order stays success, may be tried again
    Unsettled, // sent without a reply (now or before), the holds cannot be read, or the state
               // canceled of an earlier reversal still cannot be written: nothing is posted
};

// For an order in success (or Credited in wait). comment: the reversal's
// comment ("Canceled payment from <protocol>"). A reversal not taken is
// logged at Error "Error while sending to core cancel payment request".
// Refused at once while no reversal may begin here (the gate bars it).
// The state canceled is written only from the state the order was read in:
// one found in another state is left as it is, with an Error line, and the
// outcome is Unsettled.
ReversalStatus ReverseCreditedOrder(ledger::Ledger& ledger, const db::PaymentOrder& order, const std::string& comment,
                                    const std::string& ref = {});

// Writes the state canceled from the state the order was read in
// (order.State), with a few attempts while the database fails. False when it
// is not written: the database failed, or the order was found in another
// state (Error line naming it).
bool SaveCanceledOrder(db::PaymentOrder order, const std::string& ref = {});

}  // namespace osmp
