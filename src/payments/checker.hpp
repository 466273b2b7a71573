#pragma once
// Settlement of acquiring orders: the settlement locks, the two background
// checkers, the immediate check and the crediting step that every provider's
// status check performs for a paid order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "db/orders.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/locks.hpp"
#include "ledger/transfer.hpp"
#include "payments/payments.hpp"

namespace payments {

// The settlement locks and the locked order (ledger/locks.hpp), by the names
// settlement has always used.
using ledger::AccountChargeLock;
using ledger::LockedOrder;
using ledger::OrderLock;
using ledger::SettlementKeyLock;

// The order checker and the recurrent-payment checker: background tasks
// started by Init; each reads its settings once and then passes, sleeps and
// passes again until the process ends. Each settles and credits in the
// ledger it is handed, as does every call below that takes one.
void Checker(ledger::Ledger& ledger);
void RecurrentPaymentsChecker(ledger::Ledger& ledger);

// One pass of each, taking each order's (account's) lock in turn. CheckerPass
// is false (the error in *error) when the orders could not be selected.
bool CheckerPass(ledger::Ledger& ledger, int64_t createdMaxHours, std::string* error = nullptr);
void RecurrentPaymentsCheckerPass(ledger::Ledger& ledger);

// GET /customer_api/callbacks/checkpayment?orderId=<the bank's order id>
void CheckPaymentImmediately(ledger::Ledger& ledger, http::Request& req, http::Response& resp);

// Settles one order in state wait: runs the status check on a copy and
// writes a result of error or success as the order's state. The caller holds
// the order's lock and passes the order as read under it (LockedOrder),
// amended by what the settlement brought. Every endpoint that settles an
// order goes through here. The order's state is read again first: one that
// is no longer waiting (a settlement that read it before took the lock) is
// not checked, its state (error, success, or wait for any other) is returned.
//
// An order that was credited but whose state could not be written (after a
// few attempts) is remembered: from then on it is never checked or credited
// again by this process; each later call only tries to write its state.
// While no payment-system settings are loaded at all, no order is checked:
// each would be failed for want of its settings entry.
// Returns the result: success, error, or wait (left waiting).
db::OrderState SettleOrder(ledger::Ledger& ledger, const db::PaymentOrder& order, CheckFunc check);

// Info "Payment order success: ", "Payment order wait: " or "Payment order
// error: " and the order id, for the results success, wait and error of
// SettleOrder.
void LogSettleResult(db::OrderState result, int64_t orderID);

// The fee of the entry: "Payment fees(Percent)" as a 64-bit number; 0 (and
// Info "Payment fee not setted") when it does not parse.
double ReadPaymentFee(const core::PaymentSystem& ps);

// Credits a paid order through the core: the amount less the fee percent,
// the currency, payment method and network switch from the entry. success
// when the core accepted the payment, wait (an Error line names the order)
// when it did not or when there is no finite, non-negative amount to post,
// or when another order holds its transaction id credited or under way
// (payments/one_credit.hpp: one provider payment credits one order).
// A credit that reached the core without a reply is never sent again: the
// order waits for reconciliation. Called under the order's OrderLock, with
// the transfer SettleOrder made: it sends the credit (written ahead in the
// hold file of the transfer's ledger), and SettleOrder records what became of
// the order's state.
db::OrderState CreditPaidOrder(const db::PaymentOrder& order, const core::PaymentSystem& ps, double fee,
                               ledger::Transfer& credit);

// Writes the order's state, trying again after a pause when the write fails
// (three tries in all). False when the last one failed.
bool WriteOrderState(const db::PaymentOrder& order);

// Start and stop of the checkers' sleeps (Init and the tests), and of the
// ledger's held-orders writer's (ledger/driver.hpp).
void StopCheckers(ledger::Ledger& ledger);
void ResumeCheckers(ledger::Ledger& ledger);
// The length of the checkers' period unit (a minute) and of the pause after a
// failed selection (60 seconds); tests shorten them.
void SetCheckerUnitsForTests(std::chrono::milliseconds minute, std::chrono::milliseconds retry);
// The pause between two attempts at writing a credited order's state.
void SetStateWriteRetryPauseForTests(std::chrono::milliseconds pause);

}  // namespace payments
