#pragma once
// The last step of an agent's payment: the duplicate rule, the lock of an
// (order name, transaction key) pair, and the creation of a payment order
// credited at once through the core. Each goes through the ledger it is
// handed, whose transaction key locks it takes: the process's, which the
// route table and the agent servers bind into the protocols' handlers
// (tests hand their own). The creation steps apply the duplicate
// rule themselves, under the pair's lock, so a payment is credited at most
// once whatever locks the caller holds. A cancellation holds the same lock
// (TransactionKeyLock) from its lookup of the order until its state write.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/orders.hpp"
#include "ledger/locks.hpp"

namespace osmp {

enum class DuplicateStatus { New, Found, Failed };

struct DuplicateCheck {
    DuplicateStatus status = DuplicateStatus::Failed;
    db::PaymentOrder order;  // the existing order when Found
};

// The duplicate rule: an order of that transaction key and order name, in any
// state, deleted or not, compared as the database compares texts, is Found;
// "no row" is New; any other failure of the lookup is Failed (logged at Error).
// An order found in wait is Found only when the database records the core's
// refusal of its credit (db::CoreRefusalOf: refused, not reached, no reply);
// otherwise (its credit under way, held back by our own refusal, or its
// outcome not recorded) it is Failed too (Warn line), whatever this server
// holds: it is not a payment made, so the agent is to ask again. Before
// that, a credit of the order under way in this process (under the pair's
// lock, which the caller may hold) is waited for, within the request's
// deadline, and the order read again.
DuplicateCheck FindDuplicate(ledger::Ledger& ledger, const std::string& transactionID, const std::string& orderName);

// The transaction key lock (ledger/locks.hpp) and the text folding it keys by (db/orders.hpp).
using db::FoldTextKey;
using ledger::TransactionKeyLock;

// Whether a universal agent protocol may file orders under the name the agent
// put in the request's path: not when it is, as the database compares names
// (FoldTextKey), the order name of one of the server's own protocols or
// providers (dictionary::kOrderNames), nor when it cannot be compared (a name
// that is not ASCII while the database does not answer). A refusal is logged
// at Error with the path.
bool UniversalOrderNameAllowed(const std::string& name, std::string_view path);

enum class OrderOutcome {
    Created,    // a new order; credited when the core accepted it, else (the core's refusal) left in wait
    Duplicate,  // an order with that key exists: nothing written, nothing sent
    Failed,     // nothing sent to the core (no order stored, or one whose credit is held not sent):
                // the protocol answers its internal error, and the agent repeats
};

struct CreatedOrder {
    OrderOutcome outcome = OrderOutcome::Failed;
    int64_t orderID = 0;    // the new order, or the existing one
    bool credited = false;  // the core accepted the payment
};

// Under the pair's lock: the duplicate rule; for a new key an order in wait
// (type 0, the name, account, amount, currency), the transaction key and time
// written to it, the CorePayment sent, and the state success written (from
// wait only) when the core accepted it. The core's refusal, or its silence,
// leaves the order in wait (Error "Payment created but not sent to core, try
// after delay" with the order id) and is Created all the same once that is
// recorded in the database (ledger::RecordCoreRefusal; Failed when it cannot
// be). A credit that did not reach the core at all is held not sent (the
// hold file, then the database) and sent once the core answers; it is
// Created once the hold is in the database and the core not reached
// recorded, else Failed (held all the same). Failed when the order name or the transaction key is not
// UTF-8 text of at most 255 characters (checked before anything is written),
// the amount is not finite and above zero, the lookup fails, no credit may
// begin now (the ledger's gate bars it) or its intent cannot be saved (both
// before anything is written), or the order cannot be inserted; then nothing
// is sent. Our own refusal after the insert (credits stopped meanwhile, no
// worker free to send it) waits, parked, within the request's deadline; when
// the credit still cannot begin the order is held not sent (one Error line,
// and handed to the database at once when it answers), or removed when that hold cannot be saved, and the
// outcome is Failed. An order credited but found in another state than wait
// (changed meanwhile) is Failed too, with an Error line.
CreatedOrder CreatePaymentOrderAndSendToCore(ledger::Ledger& ledger, const std::string& paymentSystemName,
                                             int64_t accountID, double amount, int64_t currencyID,
                                             const std::string& transactionID, int64_t turnOnInet,
                                             int64_t paymentMethodID);
// The same with the transaction time stored in the order and an empty admin comment.
CreatedOrder CreatePaymentOrderWithTimeAndSendToCore(ledger::Ledger& ledger, const std::string& paymentSystemName,
                                                     int64_t accountID, double amount, int64_t currencyID,
                                                     const std::string& transactionID, int64_t transactionTime,
                                                     int64_t turnOnInet, int64_t paymentMethodID);

}  // namespace osmp
