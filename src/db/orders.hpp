#pragma once
// The system's own payment records: payment orders (`payment_orders`) and
// customers' recurrent-payment subscriptions (`customer_recurrent_payments`).
// Every statement on these two tables lives here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/fields.hpp"
#include "json/fields.hpp"

namespace db {

// The states of a payment order.
namespace order_state {
enum State : int64_t {
    error = 0,     // failed or refused; never credited
    success = 1,   // the core accepted the payment
    wait = 2,      // created, not yet credited
    canceled = 3,  // cancelled by an agent
};
}  // namespace order_state
using OrderState = order_state::State;

// The comparison form of a text under utf8mb4_general_ci (the order name's
// and the transaction key's collation): trailing blanks dropped, then the
// collation weight of each character as four hexadecimal digits. Pure ASCII
// is folded here (letters upper-cased); any other text by the database itself
// (WEIGHT_STRING), so the form is exact for every text. Two texts the
// database takes as equal have one form.
bool FoldTextKey(std::string_view text, std::string& out, std::string* error);

// One row of payment_orders.
struct PaymentOrder {
    int64_t ID = 0;
    int64_t Created = 0;   // Unix seconds, the database's clock
    int64_t Modified = 0;  // Unix seconds of the last update
    int64_t Deleted = 0;   // not 0: left out of the list selects
    int64_t PaymentSystemType = 0;
    std::string PaymentSystemName;
    std::optional<std::string> TransactionID;
    int64_t TransactionTime = 0;
    int64_t PersonalAccountID = 0;
    double Amount = 0;
    int64_t IsoCurrencyCode = 0;
    std::optional<int64_t> State;
    std::string ExtendedID;
};

RECORD_FIELDS(PaymentOrder) {
    v("id", s.ID);
    v("created", s.Created);
    v("modified", s.Modified);
    v("deleted", s.Deleted);
    v("payment_system_type", s.PaymentSystemType);
    v("payment_system_name", s.PaymentSystemName);
    v("transaction_id", s.TransactionID);
    v("transaction_time", s.TransactionTime);
    v("personal_account_id", s.PersonalAccountID);
    v("amount", s.Amount);
    v("iso_currency_code", s.IsoCurrencyCode);
    v("state", s.State);
    v("extended_id", s.ExtendedID);
}

// One row of customer_recurrent_payments.
struct CustomerRecurrentPayment {
    int64_t ID = 0;
    int64_t CustomerID = 0;
    int64_t AccountID = 0;
    double Amount = 0;
    int64_t ChargePolicy = 0;  // 2: charge when balance + credit <= ChargeMinBalance
    int64_t ChargeDay = 0;
    int64_t NextChargeDate = 0;
    double ChargeMinBalance = 0;
    int64_t PaymentSystemType = 0;
    std::string PaymentSystemName;
    std::string ServiceKey;
    std::string ServiceClientID;
};

RECORD_FIELDS(CustomerRecurrentPayment) {
    v("id", s.ID);
    v("customer_id", s.CustomerID);
    v("account_id", s.AccountID);
    v("amount", s.Amount);
    v("charge_policy", s.ChargePolicy);
    v("charge_day", s.ChargeDay);
    v("next_charge_date", s.NextChargeDate);
    v("charge_min_balance", s.ChargeMinBalance);
    v("payment_system_type", s.PaymentSystemType);
    v("payment_system_name", s.PaymentSystemName);
    v("service_key", s.ServiceKey);
    v("service_client_id", s.ServiceClientID);
}

// The error of SelectCustomerRecurrentPayment when the account has no
// subscription of that name.
inline constexpr const char* kErrRecurrentNotFound = "Not found";

// Inserts a new order (created = the database's time; id, modified, deleted,
// transaction id and time and extended id take their defaults). The new id, or
// -1 (the error logged at Error).
int64_t InsertPaymentOrders(const PaymentOrder& order);

// Inserts a new order with its transaction id and time in one statement, as
// InsertPaymentOrders followed by UpdatePaymentOrders would leave it (created
// and modified = the database's time), so that no order is ever stored
// without its key. The new id, or -1 (the error logged at Error, and given in
// error; sent tells whether the insert was sent, and on which session).
int64_t InsertKeyedPaymentOrder(const PaymentOrder& order, std::string* error = nullptr, SentWrite* sent = nullptr);

// Sets modified (the database's time), state, transaction id and transaction
// time of the order with order.ID. False with the error when the statement
// fails or no row has that id; both are logged at Error.
bool UpdatePaymentOrders(const PaymentOrder& order, std::string* error = nullptr);

// A state change written only from the state it was read in.
enum class StateWrite {
    Written,  // the order had state `from`, and has the new state now
    Moved,    // it has another state (or is gone): nothing written
    Failed,   // the database failed: not known whether it was written
};
// Sets modified, state, transaction id and transaction time of the order with
// order.ID, as UpdatePaymentOrders does, only while its state is `from`
// (UPDATE ... WHERE id = ? AND state = ?), with up to `attempts` tries 200 ms
// apart while the database fails. Moved gives the state found in *found (-1:
// no such order); a try whose outcome was unknown and an order found since
// in the new state counts as Written. Failed gives the error; nothing is
// logged here.
StateWrite UpdatePaymentOrderFrom(const PaymentOrder& order, int64_t from, int attempts = 1, int64_t* found = nullptr,
                                  std::string* error = nullptr);

// Removes the order of that id while it is in wait: an agent's order whose
// credit never left and could not be held (nothing of it may stand). False
// with the error when the statement fails or no such order is left; logged at
// Error.
bool DeleteUnsentPaymentOrder(int64_t orderID, std::string* error = nullptr);

// At start-up, with the instance lock held (one server per database) and
// before any order of this run is stored: ends every session of the
// database user on this database that is still running an insert into
// payment_orders (one an earlier run of a server left behind when it
// stopped, which the database server may still carry out) and waits until
// they are gone, within a few seconds. True when none is left: what is
// stored now is all an earlier run stores. False (error set) when the
// database could not be asked, or one did not end in time.
bool EndEarlierOrderInserts(std::string* error);

// The order of that id (given as text), deleted ones included. On failure the
// empty order, the error (kErrNoRows when there is none) logged at Info.
bool SelectPaymentOrder(const std::string& orderID, PaymentOrder& out, std::string* error);
// The Error line of a failed SelectPaymentOrder of order orderID: the error
// itself when there is no such order ("sql: no rows in result set"), else
// "Payment order <orderID> could not be read: <error>" (the database did not
// answer: nothing may be concluded about the order).
std::string OrderReadFailure(const std::string& orderID, const std::string& error);

// The first order with that transaction id and payment-system name, deleted
// ones included: the agents' duplicate test. On failure the empty order and
// the error (kErrNoRows when there is none); nothing logged.
bool SelectPaymentOrderTransactionID(const std::string& transactionID, const std::string& paymentSystemName,
                                     PaymentOrder& out, std::string* error);

// Every order with that transaction id and one of those payment-system names
// (compared as the database compares them), deleted ones included, in id
// order: the orders one provider payment stands on. No names: none.
bool SelectPaymentOrdersViaTransactionID(const std::string& transactionID,
                                         const std::vector<std::string>& paymentSystemNames,
                                         std::vector<PaymentOrder>& out, std::string* error);

// Orders of that state created after createdMax, not deleted, with a
// transaction id that is neither NULL, "" nor "0".
bool SelectPaymentOrders(int64_t state, int64_t createdMax, std::vector<PaymentOrder>& out, std::string* error);

// Orders of that payment-system name whose transaction time lies strictly
// between timeFrom and timeTo, not deleted, with a transaction id that is
// neither NULL, "" nor "0".
bool SelectPaymentOrdersViaTransactionTime(int64_t timeFrom, int64_t timeTo, const std::string& psname,
                                           std::vector<PaymentOrder>& out, std::string* error);

// The live orders of the account with that payment-system name (compared
// under the column's collation) and state, in id order.
bool SelectPaymentOrdersViaAccount(int64_t accountID, const std::string& psname, int64_t state,
                                   std::vector<PaymentOrder>& out, std::string* error);

// Replaces every subscription of the account (whatever its customer or
// payment system) by this one, in one transaction: when the insert fails the
// old subscription stays. The new id, or -1 (the error logged at Error).
int64_t InsertCustomerRecurrentPayments(const CustomerRecurrentPayment& payment);

// Sets next charge date, service key and service client id of the rows of the
// record's customer, account and payment-system name. False (the error in
// *error, logged at Error) when the statement failed.
bool UpdateCustomerRecurrentPayments(const CustomerRecurrentPayment& payment, std::string* error = nullptr);

// The first subscription of the account with that payment-system name; the
// name is compared under the column's collation (utf8mb4_general_ci in the
// billing schema: letter case and trailing spaces do not matter). No row: the
// empty record and kErrRecurrentNotFound.
bool SelectCustomerRecurrentPayment(int64_t accountID, const std::string& psName, CustomerRecurrentPayment& out,
                                    std::string* error);

// The subscriptions due: policy 2, the account not deleted, its balance plus
// credit at or below charge_min_balance. A failing query gives an empty list
// and no error (logged at Info); a row that cannot be read an empty list and
// the error. timeNow does not change the selection.
bool SelectCustomerRecurrentPayments(int64_t timeNow, std::vector<CustomerRecurrentPayment>& out,
                                     std::string* error);

}  // namespace db
