/*
 * Reads and writes the payment_orders and customer_recurrent_payments tables through the shared
 * database handle. Inserts give back the new row's id, or -1 on failure; most other functions give
 * back a bool and put the reason into an error string that may be null. UpdatePaymentOrderFrom and
 * DeleteUnsentPaymentOrder name the expected state in their WHERE clause, so check and write are
 * one step in the database. The keyed insert is tied to the fence of the instance lock, and
 * EndEarlierOrderInserts finds running inserts by how their SQL text begins. FoldTextKey gives a
 * text the form in which the database's collation compares it.
 */
#include "db/orders.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "db/begun_moves.hpp"
#include "db/database.hpp"
#include "db/shared_lookups.hpp"
#include "log/log.hpp"

namespace db {

namespace {

// Shared by every read below that fills a PaymentOrder, so that a record holds the same columns
// whichever key found it.
constexpr const char* kOrderColumns =
    "id, created, modified, deleted, payment_system_type, payment_system_name, transaction_id, "
    "transaction_time, personal_account_id, amount, iso_currency_code, state, extended_id";

// A transaction id that names a provider's or agent's transaction.
constexpr const char* kHasTransactionID =
    "transaction_id IS NOT NULL AND transaction_id <> '' AND transaction_id <> '0'";

// SelectCustomerRecurrentPayments spells out the same columns with a crp. prefix, because its join
// with accounts would make a bare id ambiguous. A column added here has to be added there too.
constexpr const char* kRecurrentColumns =
    "id, customer_id, account_id, amount, charge_policy, charge_day, next_charge_date, charge_min_balance, "
    "payment_system_type, payment_system_name, service_key, service_client_id";

// Lets callers that do not want the reason pass null.
void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

}  // namespace

// Stores an order that has no transaction yet: transaction_id, transaction_time and modified are
// not named, and the caller's values for them are not written. The creation time is the database
// server's clock, not this process's. This insert does not look at the fence;
// InsertKeyedPaymentOrder does.
int64_t InsertPaymentOrders(const PaymentOrder& order) {
    ExecResult result;
    std::string error;
    if (!Handle()->Exec("INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
                        "iso_currency_code, state, payment_system_type) VALUES (UNIX_TIMESTAMP(), ?, ?, ?, ?, ?, ?)",
                        {order.PaymentSystemName, order.PersonalAccountID, order.Amount, order.IsoCurrencyCode,
                         order.State, order.PaymentSystemType},
                        &result, &error)) {
        logging::Error(error);
        return -1;
    }
    return result.LastInsertId;
}

// Stores an order together with its transaction id. Without a fence generation it is one plain
// insert; with one, the fence row is read and the order inserted in one transaction. `sent` goes
// only to the call that makes the order lasting (the lone insert, or the commit), since only there
// can a failure leave it open whether the order was stored.
int64_t InsertKeyedPaymentOrder(const PaymentOrder& order, std::string* errorOut, SentWrite* sent) {
    // The text has to go on beginning with "INSERT INTO payment_orders " on one line:
    // EndEarlierOrderInserts recognises a running insert by exactly these 27 characters.
    static const std::string kInsert =
        "INSERT INTO payment_orders (created, modified, payment_system_name, personal_account_id, amount, "
        "iso_currency_code, state, payment_system_type, transaction_id, transaction_time) "
        "VALUES (UNIX_TIMESTAMP(), UNIX_TIMESTAMP(), ?, ?, ?, ?, ?, ?, ?, ?)";
    // Used by both paths below. The eight values follow the order of the eight placeholders, which
    // come after the two UNIX_TIMESTAMP() calls.
    const Params params{order.PaymentSystemName, order.PersonalAccountID, order.Amount, order.IsoCurrencyCode,
                        order.State,             order.PaymentSystemType, order.TransactionID, order.TransactionTime};
    ExecResult result;
    std::string error;
    // The single way out for failures: every one gives -1 and its text, and only the fence's
    // refusal is not logged here.
    const auto failed = [&](const std::string& text, bool log = true) -> int64_t {
        if (log) logging::Error(text);
        if (errorOut) *errorOut = text;
        return -1;
    };
    // Fenced: stored only while this server holds the instance lock at the
    // generation it took it at (db/begun_moves.hpp), so that an insert of a
    // server that lost it, landing late, never makes a second order of a
    // payment that the new holder stored meanwhile. The fence row is read in
    // share mode in the insert's own transaction (a later raise waits for
    // its commit); not in one INSERT ... SELECT, which would take the
    // table's auto-increment lock for every insert and queue them all.
    const int64_t generation = FenceGeneration();
    // A raised fence has a generation above 0 (raiseFence refuses anything else), so 0 means there
    // is none to compare with.
    if (generation == 0) {
        if (!Handle()->Exec(kInsert, params, &result, &error, sent)) return failed(error);
        return result.LastInsertId;
    }
    // Until the commit nothing is stored: a failure before it is certain.
    std::unique_ptr<Tx> tx = Handle()->Begin(&error);
    // From here on each early return drops tx uncommitted, which rolls it back.
    if (!tx) return failed(error);
    Rows rows;
    std::optional<int64_t> fenced;
    // A missing fence row is no error at this point: it leaves `fenced` empty, and the comparison
    // below then refuses the insert.
    if (!tx->Query(kFenceRead, {}, rows, &error) || (!rows.Empty() && !rows.ScanColumn(0, 0, fenced, &error)))
        return failed(error);
    // An empty optional differs from every number, so a missing row refuses as a raised fence
    // does. With generation 7 here and 8 in the row, another holder has taken the lock since, and
    // nothing is inserted.
    if (fenced != generation) return failed(kErrFencedInsert, false);  // answered: nothing stored (named by the caller)
    if (!tx->Exec(kInsert, params, &result, &error)) return failed(error);
    // The one step after which the order exists. A failure here may hide a commit that was carried
    // out, which is why `sent` is passed.
    if (!tx->Commit(&error, sent)) return failed(error);
    return result.LastInsertId;
}

// Writes the state and the transaction whatever state the row is in. For a move that must start
// from a known state use UpdatePaymentOrderFrom.
bool UpdatePaymentOrders(const PaymentOrder& order, std::string* error) {
    ExecResult result;
    std::string err;
    if (!Handle()->Exec("UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = ?, transaction_id = ?, "
                        "transaction_time = ? WHERE id = ?",
                        {order.State, order.TransactionID, order.TransactionTime, order.ID}, &result, &err)) {
        logging::Error(err);
        setError(error, err);
        return false;
    }
    // Matched rows, not changed ones: an update that writes the stored values counts.
    if (result.RowsAffected == 0) {
        err = "Payment order with id: " + std::to_string(order.ID) + " not found";
        logging::Error(err);
        setError(error, err);
        return false;
    }
    return true;
}

// Moves an order from state `from` to order.State, and tells a move made here from one made by
// somebody else. Each try runs the conditional update; when that matched nothing or failed, the
// row is read to decide. Example: the first update is carried out but its reply is lost; the read
// finds the target state, and the result is Written. `found` is set only with Moved: the state
// read, or -1 when there is no such order.
StateWrite UpdatePaymentOrderFrom(const PaymentOrder& order, int64_t from, int attempts, int64_t* found,
                                  std::string* error) {
    // Serves only the comparison with the row read back: an order without a state counts as error,
    // by the same rule as the value read below.
    const int64_t target = order.State.value_or(order_state::error);
    bool unknown = false;  // an earlier try may have written it
    std::string err;
    // The count is checked at the end of a round, so one try is made even for attempts of 0. With
    // 3 attempts there are at most two pauses, 400 ms in all.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ExecResult result;
        err.clear();
        const bool ran = Handle()->Exec("UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = ?, "
                                        "transaction_id = ?, transaction_time = ? WHERE id = ? AND state = ?",
                                        {order.State, order.TransactionID, order.TransactionTime, order.ID, from},
                                        &result, &err);
        if (ran && result.RowsAffected > 0) return StateWrite::Written;
        // Stays set for the later tries: if the first update landed unseen, the second matches
        // nothing although it runs without error, and only this flag still tells that the move may
        // be ours.
        unknown = unknown || !ran;
        // Matched nothing, or its outcome is not known: the row tells.
        Rows rows;
        std::optional<int64_t> read;
        std::string readError;
        // A read that worked but gave no row is turned into the no-rows error, so that the branch
        // for a missing order below handles it.
        if (Handle()->Query("SELECT state FROM payment_orders WHERE id = ?", {order.ID}, rows, &readError) &&
            rows.Empty())
            readError = kErrNoRows;
        if (readError.empty() && rows.ScanColumn(0, 0, read, &readError)) {
            const int64_t state = read.value_or(order_state::error);
            // The target state counts as our write only after a try whose outcome was unknown. If
            // every update was answered and matched nothing, somebody else brought the order
            // there, and the answer is Moved.
            if (unknown && state == target) return StateWrite::Written;
            // Final: the update asks for `from`, so another try would match nothing either.
            if (state != from) {
                if (found) *found = state;
                return StateWrite::Moved;
            }
            // The row is still in `from`, so another try can succeed. The text is needed when the
            // update ran without an error of its own, so that Failed still has a reason.
            if (err.empty()) err = "the order's state is unchanged after its write";
        } else if (IsNoRows(readError)) {
            if (found) *found = -1;
            return StateWrite::Moved;
        } else if (err.empty()) {
            // The update's own error is kept over the read's, as the one that explains the
            // failure.
            err = readError;
        }
        // Failed does not prove that nothing was written: the last update may have been carried
        // out while its reply and the read after it were lost.
        if (attempt >= attempts) {
            setError(error, err);
            return StateWrite::Failed;
        }
    }
}

// The no-rows text is passed on unchanged, because callers recognise it with IsNoRows; a prefix is
// added only to other errors.
std::string OrderReadFailure(const std::string& orderID, const std::string& error) {
    if (IsNoRows(error)) return error;
    return "Payment order " + orderID + " could not be read: " + error;
}

// Deletes the order only while it is in wait. With the state in the WHERE clause, an order that
// leaves wait just before the delete is kept, which a read followed by a delete could not promise.
bool DeleteUnsentPaymentOrder(int64_t orderID, std::string* error) {
    ExecResult result;
    std::string err;
    if (!Handle()->Exec("DELETE FROM payment_orders WHERE id = ? AND state = ?", {orderID, int64_t{order_state::wait}}, &result,
                        &err)) {
        logging::Error(err);
        setError(error, err);
        return false;
    }
    // No match has two causes that are not told apart here: there is no such order, or it is in
    // another state.
    if (result.RowsAffected == 0) {
        err = "Payment order with id: " + std::to_string(orderID) + " not found in wait";
        logging::Error(err);
        setError(error, err);
        return false;
    }
    return true;
}

// `out` is reset before the read and again after a failure, so a caller that ignores the result
// sees an empty order, not an earlier one or part of a row.
bool SelectPaymentOrder(const std::string& orderID, PaymentOrder& out, std::string* error) {
    out = PaymentOrder{};
    std::string err;
    if (!Handle()->Get(std::string("SELECT ") + kOrderColumns + " FROM payment_orders WHERE id = ?", {orderID}, out,
                       &err)) {
        logging::Info(err);
        out = PaymentOrder{};
        setError(error, err);
        return false;
    }
    return true;
}

// The payment system is part of the key because two systems may use the same transaction id.
bool SelectPaymentOrderTransactionID(const std::string& transactionID, const std::string& paymentSystemName,
                                     PaymentOrder& out, std::string* error) {
    out = PaymentOrder{};
    if (!Handle()->Get(std::string("SELECT ") + kOrderColumns +
                           " FROM payment_orders WHERE transaction_id = ? AND payment_system_name = ?",
                       {transactionID, paymentSystemName}, out, error)) {
        out = PaymentOrder{};
        return false;
    }
    return true;
}

// Like the look-up above, but for several payment systems at once, giving all matching orders with
// the lowest id first.
bool SelectPaymentOrdersViaTransactionID(const std::string& transactionID,
                                         const std::vector<std::string>& paymentSystemNames,
                                         std::vector<PaymentOrder>& out, std::string* error) {
    out.clear();
    // No names means no matches. Without this the statement would contain "IN ()", which MySQL
    // rejects as a syntax error.
    if (paymentSystemNames.empty()) return true;
    Params params{transactionID};
    // The transaction id stays first, as its placeholder comes first: three names make four
    // parameters.
    for (const std::string& name : paymentSystemNames) params.emplace_back(name);
    Rows rows;
    if (!Handle()->Query(std::string("SELECT ") + kOrderColumns +
                             " FROM payment_orders WHERE transaction_id = ? AND payment_system_name IN (" +
                             detail::Placeholders(paymentSystemNames.size()) + ") ORDER BY id",
                         params, rows, error)) {
        return false;
    }
    std::string err;
    if (!rows.ScanAll(out, &err)) {
        setError(error, err);
        return false;
    }
    return true;
}

// createdMax is an exclusive lower bound on the creation time: with 1000, an order created at 1000
// is left out and one created at 1001 is read. Deleted orders and those without a real transaction
// id are left out as well.
bool SelectPaymentOrders(int64_t state, int64_t createdMax, std::vector<PaymentOrder>& out, std::string* error) {
    out.clear();
    Rows rows;
    if (!Handle()->Query(std::string("SELECT ") + kOrderColumns +
                             " FROM payment_orders WHERE created > ? AND state = ? AND deleted = 0 AND " +
                             kHasTransactionID,
                         {createdMax, state}, rows, error)) {
        logging::Info("Nothing to check");
        return false;
    }
    std::string err;
    if (!rows.ScanAll(out, &err)) {
        logging::Info(err);
        setError(error, err);
        return false;
    }
    return true;
}

// Both ends are exclusive: 100 to 200 reads the times 101 to 199. Windows laid end to end must
// overlap, or an order exactly on the boundary is in neither.
bool SelectPaymentOrdersViaTransactionTime(int64_t timeFrom, int64_t timeTo, const std::string& psname,
                                           std::vector<PaymentOrder>& out, std::string* error) {
    out.clear();
    Rows rows;
    if (!Handle()->Query(std::string("SELECT ") + kOrderColumns +
                             " FROM payment_orders WHERE transaction_time > ? AND transaction_time < ? AND "
                             "deleted = 0 AND " +
                             kHasTransactionID + " AND payment_system_name = ?",
                         {timeFrom, timeTo, psname}, rows, error)) {
        return false;
    }
    std::string err;
    if (!rows.ScanAll(out, &err)) {
        logging::Info(err);
        setError(error, err);
        return false;
    }
    return true;
}

// Does not ask for a transaction id, unlike the two reads above, so orders that have not been
// given one are included.
bool SelectPaymentOrdersViaAccount(int64_t accountID, const std::string& psname, int64_t state,
                                   std::vector<PaymentOrder>& out, std::string* error) {
    out.clear();
    Rows rows;
    if (!Handle()->Query(std::string("SELECT ") + kOrderColumns +
                             " FROM payment_orders WHERE personal_account_id = ? AND payment_system_name = ? AND "
                             "state = ? AND deleted = 0 ORDER BY id",
                         {accountID, psname, state}, rows, error)) {
        return false;
    }
    std::string err;
    if (!rows.ScanAll(out, &err)) {
        logging::Info(err);
        setError(error, err);
        return false;
    }
    return true;
}

// Replaces the account's recurrent payment: whatever rows the account has, of any payment system,
// are deleted and the new one inserted in one transaction. On a failure before the commit the old
// rows stay. Each call makes a new row, so an id kept from an earlier call no longer finds
// anything.
int64_t InsertCustomerRecurrentPayments(const CustomerRecurrentPayment& payment) {
    std::string error;
    auto tx = Handle()->Begin(&error);
    if (!tx) {
        logging::Error(error);
        return -1;
    }
    if (!tx->Exec("DELETE FROM customer_recurrent_payments WHERE account_id = ?", {payment.AccountID}, nullptr,
                  &error)) {
        logging::Error(error);
        return -1;  // rolled back by tx
    }
    ExecResult result;
    if (!tx->Exec("INSERT INTO customer_recurrent_payments (customer_id, account_id, amount, charge_policy, "
                  "charge_day, next_charge_date, charge_min_balance, payment_system_type, payment_system_name, "
                  "service_key, service_client_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  {payment.CustomerID, payment.AccountID, payment.Amount, payment.ChargePolicy, payment.ChargeDay,
                   payment.NextChargeDate, payment.ChargeMinBalance, payment.PaymentSystemType,
                   payment.PaymentSystemName, payment.ServiceKey, payment.ServiceClientID},
                  &result, &error)) {
        logging::Error(error);
        return -1;  // the delete is rolled back with it
    }
    if (!tx->Commit(&error)) {
        logging::Error(error);
        return -1;
    }
    return result.LastInsertId;
}

// Changes only the next charge date and the service key and client id; amount and policy are
// changed by inserting anew. True means that the statement ran, not that a row matched, since the
// matched count is not asked for.
bool UpdateCustomerRecurrentPayments(const CustomerRecurrentPayment& payment, std::string* error) {
    std::string err;
    if (Handle()->Exec("UPDATE customer_recurrent_payments SET next_charge_date = ?, service_key = ?, "
                       "service_client_id = ? WHERE customer_id = ? AND account_id = ? AND payment_system_name = ?",
                       {payment.NextChargeDate, payment.ServiceKey, payment.ServiceClientID, payment.CustomerID,
                        payment.AccountID, payment.PaymentSystemName},
                       nullptr, &err))
        return true;
    logging::Error(err);
    setError(error, err);
    return false;
}

bool SelectCustomerRecurrentPayment(int64_t accountID, const std::string& psName, CustomerRecurrentPayment& out,
                                    std::string* error) {
    out = CustomerRecurrentPayment{};
    Rows rows;
    std::string err;
    if (!Handle()->Query(std::string("SELECT ") + kRecurrentColumns +
                             " FROM customer_recurrent_payments WHERE account_id = ? AND payment_system_name = ?",
                         {accountID, psName}, rows, &err)) {
        logging::Info("Nothing to check");
        setError(error, err);
        return false;
    }
    // Kept apart from a failed query, so that callers can tell an account without a recurrent
    // payment from a database that did not answer.
    if (rows.Empty()) {
        setError(error, kErrRecurrentNotFound);
        return false;
    }
    if (!rows.Scan(0, out, &err)) {
        logging::Info(err);
        out = CustomerRecurrentPayment{};
        setError(error, err);
        return false;
    }
    return true;
}

bool SelectCustomerRecurrentPayments(int64_t timeNow, std::vector<CustomerRecurrentPayment>& out,
                                     std::string* error) {
    (void)timeNow;
    out.clear();
    Rows rows;
    std::string err;
    // Picks payments of policy 2 whose account has come down to its threshold, counting credit as
    // money at hand. With a threshold of 20, a balance of 5 and a credit of 15 give 20 and are
    // picked; a balance of 6 gives 21 and is not. Accounts marked deleted drop out.
    if (!Handle()->Query("SELECT crp.id, crp.customer_id, crp.account_id, crp.amount, crp.charge_policy, "
                         "crp.charge_day, crp.next_charge_date, crp.charge_min_balance, crp.payment_system_type, "
                         "crp.payment_system_name, crp.service_key, crp.service_client_id "
                         "FROM customer_recurrent_payments crp INNER JOIN accounts a ON a.id = crp.account_id "
                         "WHERE crp.charge_policy = 2 AND a.is_deleted = 0 "
                         "AND a.balance + a.credit <= crp.charge_min_balance",
                         {}, rows, &err)) {
        logging::Info("Error: " + err);
        return true;
    }
    if (!rows.ScanAll(out, &err)) {
        logging::Info(err);
        setError(error, err);
        return false;
    }
    return true;
}

// Ends order inserts still running in other sessions of this database user, then waits until the
// server has dropped those sessions. It cannot tell an earlier run's insert from one of this
// process, since only its own connection is excluded, so it has to run before this process inserts
// orders. False means that such an insert may still take effect.
bool EndEarlierOrderInserts(std::string* error) {
    // The user's own sessions on this database (any user may list and end its own).
    constexpr const char* kRunning =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = SUBSTRING_INDEX(USER(), '@', 1) "
        "AND DB = DATABASE() AND ID <> CONNECTION_ID() AND COMMAND <> 'Sleep' "
        "AND LEFT(INFO, 27) = 'INSERT INTO payment_orders '";
    // Takes the executor so that the list is read on the transaction's own connection. The 27
    // characters compared include the blank after the table name, which keeps out statements on
    // payment_orders_fence.
    const auto running = [&](Executor& on, std::vector<int64_t>& ids) {
        ids.clear();
        Rows rows;
        std::string err;
        if (!on.Query(kRunning, {}, rows, &err)) {
            setError(error, err);
            return false;
        }
        for (size_t r = 0; r < rows.Size(); ++r) {
            int64_t id = 0;
            if (!rows.ScanColumn(r, 0, id, &err)) {
                setError(error, err);
                return false;
            }
            ids.push_back(id);
        }
        return true;
    };
    std::vector<int64_t> ids;
    {
        // Listed and ended on one connection: had the database server
        // restarted in between, the connection would have gone with it, and
        // an id could be another session's.
        std::string err;
        std::unique_ptr<Tx> tx = Handle()->Begin(&err);
        if (!tx) {
            setError(error, err);
            return false;
        }
        if (!running(*tx, ids)) return false;
        // Nothing to end, so neither the wait nor the log line is needed.
        if (ids.empty()) return true;
        for (int64_t id : ids) {
            // 1094: it ended meanwhile.
            if (!tx->Exec("KILL CONNECTION " + std::to_string(id), {}, nullptr, &err) &&
                ServerErrorCode(err) != 1094) {
                setError(error, err);
                return false;
            }
        }
        // The transaction wrote nothing; it served to stay on one connection, which is let go
        // before the wait.
        tx->Rollback(nullptr);
    }
    // Gone once the server no longer lists them: whatever they ran is carried out or undone by then.
    std::string listed = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (";
    // For the ids 12 and 15 the list reads "12, 15". It cannot be empty here, as an empty one
    // returned above.
    for (size_t i = 0; i < ids.size(); ++i) listed += (i ? ", " : "") + std::to_string(ids[i]);
    listed += ")";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        Rows rows;
        std::string err;
        int64_t left = 0;
        if (!Handle()->Query(listed, {}, rows, &err) || rows.Empty() || !rows.ScanColumn(0, 0, left, &err)) {
            // err is empty when the query worked but gave no row, hence the text of its own.
            setError(error, err.empty() ? std::string("no count of sessions") : err);
            return false;
        }
        if (left == 0) {
            logging::Warn("Payment order inserts left running by an earlier run ended before its intents are "
                          "resolved: " + std::to_string(ids.size()));
            return true;
        }
        // Checked after the look, so the sessions are counted at least once, and a last one that
        // has just gone still counts as success.
        if (std::chrono::steady_clock::now() >= until) {
            setError(error, "a session ended did not go within 5 s");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The collation ignores trailing blanks when it compares, so "ab" and "ab  " must give one key.
// Only spaces at the end are dropped, not tabs or leading blanks. The result points into the
// caller's text.
std::string_view dropTrailingBlanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

// Gives the hexadecimal comparison form of a text: texts that the collation holds equal, such as
// "ab" and "AB ", get the same key (00410042). Plain ASCII is worked out here without a query, and
// any other text is left to the database. Both ways must give the same format, as their keys are
// compared with each other.
bool FoldTextKey(std::string_view text, std::string& out, std::string* error) {
    out.clear();
    text = dropTrailingBlanks(text);
    bool ascii = true;
    // In UTF-8 every byte of a character outside ASCII is 0x80 or above, so one such byte sends
    // the whole text to the database. The cast is needed because char may be signed.
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // utf8mb4_general_ci weighs an ASCII character as its upper-case form.
        static const char* hex = "0123456789ABCDEF";
        // Four hexadecimal digits for each character: its weight is 16 bits wide.
        out.reserve(text.size() * 4);
        for (char c : text) {
            // For 'k' (0x6B) this gives 'K' (0x4B), written as 004B; digits and signs keep their
            // own code, so '7' becomes 0037.
            const auto u = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            out += "00";
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
        return true;
    }
    // Letters outside ASCII need the collation's own table, in which é weighs the same as E
    // (0045). HEX writes capital digits, as the branch above does.
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci))",
                         {std::string(text)}, rows, &err) ||
        rows.Empty() || !rows.ScanColumn(0, 0, out, &err)) {
        if (error) *error = err.empty() ? std::string("no comparison form of the key") : err;
        // The failed read may have left something in `out`; cleared, it cannot be taken for a key.
        out.clear();
        return false;
    }
    return true;
}

}  // namespace db
