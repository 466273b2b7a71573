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
// passes again until the process ends.
void Checker();
void RecurrentPaymentsChecker();

// One pass of each, taking each order's (account's) lock in turn. CheckerPass
// is false (the error in *error) when the orders could not be selected.
bool CheckerPass(int64_t createdMaxHours, std::string* error = nullptr);
void RecurrentPaymentsCheckerPass();

// GET /customer_api/callbacks/checkpayment?orderId=<the bank's order id>
void CheckPaymentImmediately(http::Request& req, http::Response& resp);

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
db::OrderState SettleOrder(const db::PaymentOrder& order, CheckFunc check);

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
// hold file), and SettleOrder records what became of the order's state.
db::OrderState CreditPaidOrder(const db::PaymentOrder& order, const core::PaymentSystem& ps, double fee,
                               ledger::Transfer& credit);

// Reads the hold file (path empty: none is kept): the orders whose credit
// reached the core without a reply, and the credited orders whose state was
// not yet written, as earlier runs recorded them. Such orders are never
// credited again; the operator settles the first kind by hand (setting the
// order's state ends the hold). A file that exists but cannot be read is an
// error, and then no order is settled until a later call reads one: any
// waiting order might be one that must not be credited twice.
bool LoadOrderHolds(const std::string& path, std::string* error);

// The orders the core credited or reversed whose state could not be written
// then (held `credited` or `reversed`), whatever their kind: their state is
// written and the hold closed, never sent to the core again; a database
// that fails again leaves the rest for the next try. First the intents still
// unresolved (an order that could not be read at start-up, an agent's order
// whose insert failed) are resolved (ledger::ResolvePending). Then the
// transaction ids kept from providers' returns are stored on their orders
// (callbacks::StoreKeptTransactionIDs; not at start-up, as it asks the
// provider; see SetKeptTransactionsStore), so that the pass settles them.
// Then the credits held not sent (our own refusals: they never left) are
// handed to the database and, while credits may begin, those waiting there
// are sent (ledger/handover.hpp); not with sendHeldCredits false: the
// start-up leaves them to the writer. Run at start-up, at the start of every
// order-checker pass and by the held-orders writer. False when something is
// left for a later try.
bool SettleHeldOrders(bool sendHeldCredits = true);
// Writes the order's state, trying again after a pause when the write fails
// (three tries in all). False when the last one failed.
bool WriteOrderState(const db::PaymentOrder& order);
// Whether SettleHeldOrders has anything to do.
bool HeldOrdersLeft();
// What stores the transaction ids kept from providers' returns on their
// orders by the return endpoint's own rule (ledger/ledger.hpp): set where
// the endpoint is routed. False when some stay kept for a later try; stop
// tells it the graceful stop has begun. Until one is set they all stay kept.
using KeptTransactionsStore = bool (*)(const std::function<bool()>& stop);
void SetKeptTransactionsStore(KeptTransactionsStore store);
// The held-orders writer: sleeps 5 seconds and, when anything is left or
// credits may begin (the database may hold other servers' held credits),
// runs SettleHeldOrders; after tries that leave something, the pause doubles
// up to a minute. Woken at once when credits may be sent again after a stop
// and when a credit is held not sent.
// Ends with the checkers.
void HeldOrdersWriter();
void WakeHeldOrdersWriter();

// Start and stop of the checkers' sleeps (Init and the tests).
void StopCheckers();
void ResumeCheckers();
// The length of the checkers' period unit (a minute) and of the pause after a
// failed selection (60 seconds); tests shorten them.
void SetCheckerUnitsForTests(std::chrono::milliseconds minute, std::chrono::milliseconds retry);
// The pause between two attempts at writing a credited order's state.
void SetStateWriteRetryPauseForTests(std::chrono::milliseconds pause);
// The held-orders writer's pause (5 seconds).
void SetHeldRetryPauseForTests(std::chrono::milliseconds pause);

}  // namespace payments
