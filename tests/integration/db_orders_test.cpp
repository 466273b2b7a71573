// Payment orders and recurrent-payment subscriptions against the tests'
// MariaDB server with the billing schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "log/log.hpp"
#include "sys/wall_clock.hpp"

namespace {

using testenv::LogCapture;

using testenv::TestDatabase;


using Lines = std::vector<std::pair<logging::Level, std::string>>;

// Reduces a result to its ids in ascending order, so a test can compare it with a plain literal
// whatever order the database returned. Duplicates are kept: a row returned twice gives {1, 1, 8}
// and fails against {1, 8}.
std::vector<int64_t> IDs(const std::vector<db::PaymentOrder>& orders) {
    std::vector<int64_t> ids;
    for (const auto& o : orders) ids.push_back(o.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The same reduction for subscriptions, chosen by the element type. DueSubscriptions relies on the
// kept duplicates to notice a list that was appended to instead of replaced.
std::vector<int64_t> IDs(const std::vector<db::CustomerRecurrentPayment>& rows) {
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The db:: functions under test take no connection argument, so the fixture installs a handle for
// them and removes it afterwards. Tests write and inspect rows with raw SQL through tdb() and call
// the db:: functions on the same data. Each test creates its own TestDatabase, which is why some
// of them can alter or drop tables.
class DbOrders : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so tdb_ stays null. The test body is then not
        // run, but TearDown still is.
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        // The database object has to exist first, because OpenHandle is given a reference to it.
        tdb_ = std::make_unique<TestDatabase>();
        testenv::OpenHandle(*tdb_);
    }
    // Runs before the fixture's members are destroyed, so the handle is cleared while the test
    // database object still exists. It also runs after a skip and therefore must not dereference
    // tdb_.
    void TearDown() override { db::SetHandle(nullptr); }

    // Valid only once SetUp has passed its skip check; before that there is no object behind the
    // pointer.
    TestDatabase& tdb() { return *tdb_; }

    // Inserts an order row as stored, with every column given.
    void Order(int64_t id, int64_t created, int64_t state, int64_t deleted, const char* txid, int64_t txtime,
               const std::string& name = "Tinkoff") {
        // A null pointer becomes the SQL keyword NULL, while "" becomes a quoted empty string. The
        // list filters are tested with both. The text goes into the statement as it is, so callers
        // pass values without quotes.
        std::string tx = txid == nullptr ? "NULL" : std::string("'") + txid + "'";
        // Goes round db::InsertPaymentOrders on purpose: that function takes the creation time
        // from the database and does not write id, deleted or the transaction columns, all of
        // which the filter tests must choose themselves.
        tdb().Exec("INSERT INTO payment_orders (id, created, state, deleted, transaction_id, transaction_time, "
                   "payment_system_name) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(created) + ", " + std::to_string(state) + ", " +
                   std::to_string(deleted) + ", " + tx + ", " + std::to_string(txtime) + ", '" + name + "')");
    }

    std::unique_ptr<TestDatabase> tdb_;
};

// Fields that the insert ignores get conspicuous values here, so that one written by mistake would
// show up when the row is read back.
TEST_F(DbOrders, InsertWritesItsColumnsAndLeavesTheRestToDefaults) {
    db::PaymentOrder in;
    in.ID = 500;              // not written
    in.Created = 1;           // the database's clock instead
    in.Modified = 2;          // not written
    in.Deleted = 1;           // not written
    in.TransactionID = "tx";  // not written
    in.TransactionTime = 77;  // not written
    in.ExtendedID = "ext";    // not written
    in.PaymentSystemType = 3;
    in.PaymentSystemName = "Tinkoff";
    in.PersonalAccountID = 42;
    in.Amount = 150.75;
    in.IsoCurrencyCode = 810;
    in.State = db::order_state::wait;
    // The two clock readings enclose the insert, so Created can be checked against a range
    // although the server picks the value.
    int64_t before = sys::UnixSeconds();
    int64_t id = db::InsertPaymentOrders(in);
    int64_t after = sys::UnixSeconds();
    ASSERT_GT(id, 0);
    // Getting 500 back would mean that the caller's ID had been used as the key.
    EXPECT_NE(id, 500);

    db::PaymentOrder out;
    std::string error;
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(id), out, &error)) << error;
    EXPECT_EQ(out.ID, id);
    // time() reads a coarse clock that may lag the server's by a tick.
    EXPECT_GE(out.Created, before);
    EXPECT_LE(out.Created, after + 1);
    EXPECT_EQ(out.Modified, 0);
    EXPECT_EQ(out.Deleted, 0);
    EXPECT_EQ(out.PaymentSystemType, 3);
    EXPECT_EQ(out.PaymentSystemName, "Tinkoff");
    EXPECT_FALSE(out.TransactionID.has_value());
    EXPECT_EQ(out.TransactionTime, 0);
    EXPECT_EQ(out.PersonalAccountID, 42);
    // 150.75 is 603/4, which a double holds exactly, so plain equality is enough.
    EXPECT_EQ(out.Amount, 150.75);
    EXPECT_EQ(out.IsoCurrencyCode, 810);
    // Compared with the literal 2 instead of the constant, so the number stored for
    // order_state::wait is pinned. Renumbering the constant would break the meaning of rows
    // already stored, and fails here.
    EXPECT_EQ(out.State, std::optional<int64_t>(2));
    EXPECT_EQ(out.ExtendedID, "");

    // A NULL state is stored as NULL; the next id follows.
    db::PaymentOrder nullState;
    // State is left unset, which is how a caller asks for NULL.
    nullState.PaymentSystemName = "Qiwi";
    int64_t second = db::InsertPaymentOrders(nullState);
    // Holds because nothing else inserts into this table between the two calls.
    EXPECT_EQ(second, id + 1);
    // out still holds state 2 from the first order, so this read also shows that a NULL column
    // clears the old value of a reused record.
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(second), out, &error)) << error;
    EXPECT_FALSE(out.State.has_value());

    // A failing insert: -1 and the error at Error.
    LogCapture log;
    db::PaymentOrder tooLong;
    // Longer than the column accepts, so the server itself refuses the statement.
    tooLong.PaymentSystemName = std::string(300, 'n');
    EXPECT_EQ(db::InsertPaymentOrders(tooLong), -1);
    Lines lines = log.Take();
    // Must be an ASSERT: the next checks index lines[0], which an empty list does not have.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, logging::Level::Error);
    // The text has the form error code, SQLSTATE in brackets, then the server's message. Here that
    // is 1406, 22001 and the name of the column that overflowed.
    EXPECT_EQ(lines[0].second, "Error 1406 (22001): Data too long for column 'payment_system_name' at row 1");
}

// The steps build on one row: a full update, the same update again, an update to NULLs, then
// updates that fail. The failures come last because the NULL state left by the step before lets
// the final read reveal a stray write.
TEST_F(DbOrders, UpdateWritesStateTransactionAndModifiedAndReportsFailures) {
    db::PaymentOrder in;
    in.PaymentSystemName = "Tinkoff";
    in.Amount = 10;
    in.State = db::order_state::wait;
    int64_t id = db::InsertPaymentOrders(in);
    ASSERT_GT(id, 0);

    db::PaymentOrder up;
    up.ID = id;
    up.State = db::order_state::success;
    up.TransactionID = "T-1";
    // Needs more than 32 bits (the unsigned limit is 4294967295), so any narrowing on the way into
    // or out of the database would change the value.
    up.TransactionTime = 1700000000123;
    up.Amount = 999;                // not written
    up.PaymentSystemName = "Other"; // not written
    int64_t before = sys::UnixSeconds();
    std::string error;
    ASSERT_TRUE(db::UpdatePaymentOrders(up, &error)) << error;

    db::PaymentOrder out;
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(id), out, &error)) << error;
    EXPECT_GE(out.Modified, before);
    // The clock is read again here, after the update, so it is an upper bound for Modified. The
    // extra second allows for the same clock lag as in the insert test.
    EXPECT_LE(out.Modified, sys::UnixSeconds() + 1);
    // Pins the number stored for order_state::success, as the insert test does for wait.
    EXPECT_EQ(out.State, std::optional<int64_t>(1));
    EXPECT_EQ(out.TransactionID, std::optional<std::string>("T-1"));
    EXPECT_EQ(out.TransactionTime, 1700000000123);
    // The amount is still the 10 from the insert, not the 999 carried by the update record.
    EXPECT_EQ(out.Amount, 10);
    EXPECT_EQ(out.PaymentSystemName, "Tinkoff");

    // The same values again: the row is matched, so this is no failure.
    EXPECT_TRUE(db::UpdatePaymentOrders(up, &error)) << error;

    // NULLs are written as NULL.
    up.State.reset();
    // With both optionals empty, the update has to overwrite the stored 1 and "T-1" instead of
    // skipping unset fields.
    up.TransactionID.reset();
    ASSERT_TRUE(db::UpdatePaymentOrders(up, &error)) << error;
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(id), out, &error)) << error;
    EXPECT_FALSE(out.State.has_value());
    EXPECT_FALSE(out.TransactionID.has_value());

    struct Case {
        const char* what;
        int64_t id;
        std::string txid;
        std::string error;
    };
    // The first id cannot exist, since this test inserted a single order. The second case names
    // the real order but with a transaction id too long for its column. One update matches no row,
    // the other is refused by the server, and both must return false.
    std::vector<Case> cases{
        {"no such order", id + 100, "T-2", "Payment order with id: " + std::to_string(id + 100) + " not found"},
        {"statement fails", id, std::string(300, 't'),
         "Error 1406 (22001): Data too long for column 'transaction_id' at row 1"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the count below covers this call alone.
        LogCapture log;
        db::PaymentOrder bad;
        bad.ID = c.id;
        bad.State = db::order_state::success;
        bad.TransactionID = c.txid;
        EXPECT_FALSE(db::UpdatePaymentOrders(bad, &error)) << c.what;
        EXPECT_EQ(error, c.error);
        Lines lines = log.Take();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // The caller and the log get the same text, at level Error.
        EXPECT_EQ(lines[0], std::make_pair(logging::Level::Error, c.error));
    }
    // The failed update left the order as it was.
    ASSERT_TRUE(db::SelectPaymentOrder(std::to_string(id), out, &error)) << error;
    // The refused statement also carried the success state, so a partly applied update would show
    // here as 1 instead of NULL.
    EXPECT_FALSE(out.State.has_value());
}

// Neither lookup filters on the deleted flag: order 2 is found both ways. They differ in logging,
// because a miss by id is logged at Info and a miss by transaction id is not logged.
TEST_F(DbOrders, SingleOrderSelects) {
    Order(1, 100, 2, 0, "A-1", 0);
    Order(2, 100, 1, 1, "D-1", 0);  // deleted
    // A transaction id of "0" keeps an order out of the list selects, but the direct lookup must
    // still find it.
    Order(3, 100, 2, 0, "0", 0);

    struct ByID {
        std::string id;
        int64_t want;  // 0: the no-rows error
    };
    // "03" finds order 3, so the id is not matched as text. "abc" ends as an ordinary miss and not
    // as a different kind of error.
    for (const ByID& c : {ByID{"1", 1}, ByID{"2", 2}, ByID{"03", 3}, ByID{"4", 0}, ByID{"abc", 0}}) {
        LogCapture log;
        db::PaymentOrder out;
        // Set beforehand so that a miss has to reset the record; the check for 0 below would fail
        // if old contents survived.
        out.Amount = 5;
        std::string error;
        bool ok = db::SelectPaymentOrder(c.id, out, &error);
        EXPECT_EQ(ok, c.want != 0) << c.id;
        EXPECT_EQ(out.ID, c.want) << c.id;
        Lines lines = log.Take();
        if (c.want == 0) {
            EXPECT_EQ(error, "sql: no rows in result set");
            EXPECT_EQ(out.Amount, 0);  // the empty order
            EXPECT_FALSE(out.State.has_value());
            EXPECT_EQ(lines, (Lines{{logging::Level::Info, "sql: no rows in result set"}}));
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    struct ByTx {
        std::string txid, name;
        int64_t want;
    };
    // Both the transaction id and the payment system must match: "A-1" exists, but not under the
    // second name, so that pair is a miss.
    for (const ByTx& c : {ByTx{"A-1", "Tinkoff", 1}, ByTx{"D-1", "Tinkoff", 2}, ByTx{"0", "Tinkoff", 3},
                          ByTx{"A-1", "Qiwi", 0}, ByTx{"A-2", "Tinkoff", 0}}) {
        LogCapture log;
        db::PaymentOrder out;
        std::string error;
        bool ok = db::SelectPaymentOrderTransactionID(c.txid, c.name, out, &error);
        EXPECT_EQ(ok, c.want != 0) << c.txid << " " << c.name;
        EXPECT_EQ(out.ID, c.want);
        if (c.want == 0) {
            EXPECT_TRUE(db::IsNoRows(error)) << error;
        }
        // Holds for hits and misses alike.
        EXPECT_TRUE(log.Take().empty());
    }
}

// Together the rows and cases pin the filter: equal state, created strictly greater than
// createdMax, not deleted, and a transaction id that is neither NULL, "" nor "0". Despite its
// name, createdMax acts as an exclusive lower bound.
TEST_F(DbOrders, OpenOrdersListBoundsAndFilters) {
    Order(1, 1001, 2, 0, "a", 0);
    Order(2, 1000, 2, 0, "b", 0);  // created equals createdMax
    Order(3, 1001, 1, 0, "c", 0);
    Order(4, 1001, 2, 1, "d", 0);  // deleted
    Order(5, 1001, 2, 0, nullptr, 0);
    Order(6, 1001, 2, 0, "", 0);
    Order(7, 1001, 2, 0, "0", 0);
    // "00" is listed although "0" is not, so the exclusion compares text; as a number both would
    // be 0.
    Order(8, 1001, 2, 0, "00", 0);
    Order(9, 999, 2, 0, "e", 0);

    struct Case {
        int64_t state, createdMax;
        std::vector<int64_t> want;
    };
    // With state 2 and bound 1000, orders 1 and 8 (created 1001) pass while order 2 (1000) does
    // not. Lowering the bound to 998 lets in order 2 and order 9 (999). With 1001 nothing is
    // greater, and an empty list still counts as success.
    std::vector<Case> cases{
        {2, 1000, {1, 8}},
        {1, 1000, {3}},
        {2, 998, {1, 2, 8, 9}},
        {2, 1001, {}},
        {3, 0, {}},
    };
    for (const auto& c : cases) {
        std::vector<db::PaymentOrder> out;
        std::string error;
        ASSERT_TRUE(db::SelectPaymentOrders(c.state, c.createdMax, out, &error)) << error;
        EXPECT_EQ(IDs(out), c.want) << "state " << c.state << " createdMax " << c.createdMax;
    }

    // A new order stays out until an update gives it a transaction id.
    db::PaymentOrder fresh;
    fresh.PaymentSystemName = "Tinkoff";
    fresh.State = db::order_state::wait;
    int64_t id = db::InsertPaymentOrders(fresh);
    std::vector<db::PaymentOrder> out;
    std::string error;
    ASSERT_TRUE(db::SelectPaymentOrders(2, 1000, out, &error));
    // The new order has state 2 and a creation time far above 1000, so the absent transaction id
    // is what keeps it out.
    EXPECT_EQ(IDs(out), (std::vector<int64_t>{1, 8}));
    // fresh still carries the wait state from the insert. That matters, because the update writes
    // the state too, and an unset one would drop the order from this list.
    fresh.ID = id;
    fresh.TransactionID = "new";
    ASSERT_TRUE(db::UpdatePaymentOrders(fresh, &error)) << error;
    ASSERT_TRUE(db::SelectPaymentOrders(2, 1000, out, &error));
    // The new id goes last in the literal because the table already held ids up to 9 when it was
    // generated, and IDs sorts ascending.
    EXPECT_EQ(IDs(out), (std::vector<int64_t>{1, 8, id}));
}

// Both ends of the time range are exclusive, and the state plays no part. The filters on deleted
// orders and on empty or "0" transaction ids match those of the open-orders list.
TEST_F(DbOrders, TransactionTimeListBoundsAndFilters) {
    Order(1, 0, 2, 0, "a", 100);  // equals timeFrom
    Order(2, 0, 2, 0, "b", 101);
    Order(3, 0, 1, 0, "c", 199);  // any state
    Order(4, 0, 2, 0, "d", 200);  // equals timeTo
    Order(5, 0, 2, 1, "e", 150);  // deleted
    Order(6, 0, 2, 0, "0", 150);
    Order(7, 0, 2, 0, "", 150);
    Order(8, 0, 2, 0, nullptr, 150);
    Order(9, 0, 2, 0, "f", 150, "RNCB");

    struct Case {
        int64_t from, to;
        std::string name;
        std::vector<int64_t> want;
    };
    // The range 100..200 takes 101 and 199 but not its own ends; 99..201 takes those too. In
    // 100..101 no whole number lies strictly between, so the list is empty.
    std::vector<Case> cases{
        {100, 200, "Tinkoff", {2, 3}},
        {99, 201, "Tinkoff", {1, 2, 3, 4}},
        {100, 200, "RNCB", {9}},
        {100, 101, "Tinkoff", {}},
        {100, 200, "Nobody", {}},
    };
    for (const auto& c : cases) {
        std::vector<db::PaymentOrder> out;
        std::string error;
        ASSERT_TRUE(db::SelectPaymentOrdersViaTransactionTime(c.from, c.to, c.name, out, &error)) << error;
        EXPECT_EQ(IDs(out), c.want) << c.from << ".." << c.to << " " << c.name;
    }
}

// Covers two stages of failure: a row that cannot be read into the record, and a query that the
// server rejects. The table is dropped last, since the first stage needs its rows.
TEST_F(DbOrders, ListSelectsReportUnreadableRowsAndFailingQueries) {
    // This row is readable and matches both list queries. The empty results below therefore show
    // that one bad row discards the whole list, including rows that could be read.
    Order(1, 1001, 2, 0, "a", 150);
    // A NULL where the record has no room for one.
    tdb().Exec("ALTER TABLE payment_orders MODIFY extended_id VARCHAR(255) NULL");
    Order(2, 1001, 2, 0, "b", 150);
    tdb().Exec("UPDATE payment_orders SET extended_id = NULL WHERE id = 2");
    // Column indexes count from 0, so 12 is the thirteenth selected column. Reordering the columns
    // of the select changes this text.
    const std::string readError =
        "sql: Scan error on column index 12, name \"extended_id\": converting NULL to string is unsupported";

    std::vector<db::PaymentOrder> out;
    std::string error;
    {
        LogCapture log;
        EXPECT_FALSE(db::SelectPaymentOrders(2, 1000, out, &error));
        EXPECT_EQ(error, readError);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, readError}}));
    }
    {
        LogCapture log;
        EXPECT_FALSE(db::SelectPaymentOrdersViaTransactionTime(100, 200, "Tinkoff", out, &error));
        EXPECT_EQ(error, readError);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, readError}}));
    }
    {
        LogCapture log;
        db::PaymentOrder one;
        // Asks for the bad row directly, which must fail with the same message as the lists and
        // leave an empty order.
        EXPECT_FALSE(db::SelectPaymentOrder("2", one, &error));
        EXPECT_EQ(error, readError);
        EXPECT_EQ(one.ID, 0);
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, readError}}));
    }

    tdb().Exec("DROP TABLE payment_orders");
    {
        LogCapture log;
        EXPECT_FALSE(db::SelectPaymentOrders(2, 1000, out, &error));
        // Only the fixed part is matched, because the server's message also contains the database
        // name.
        EXPECT_NE(error.find("doesn't exist"), std::string::npos) << error;
        // When the query itself fails, this select logs a fixed text; the real cause reaches only
        // the caller, through error.
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, "Nothing to check"}}));
    }
    {
        LogCapture log;
        EXPECT_FALSE(db::SelectPaymentOrdersViaTransactionTime(100, 200, "Tinkoff", out, &error));
        EXPECT_NE(error.find("doesn't exist"), std::string::npos) << error;
        // Unlike the open-orders select, this one logs nothing when its query fails, although it
        // does log an unreadable row.
        EXPECT_TRUE(log.Take().empty());
    }
}

// Builds a complete subscription without an ID, which the database assigns. The key and client id
// are derived from the arguments, so a row read back shows which call wrote it: customer 3 gives
// "client-3", for instance.
db::CustomerRecurrentPayment Subscription(int64_t customer, int64_t account, const std::string& name) {
    db::CustomerRecurrentPayment p;
    p.CustomerID = customer;
    p.AccountID = account;
    p.Amount = 300;
    p.ChargePolicy = 2;
    p.ChargeDay = 5;
    p.NextChargeDate = 1700000000;
    p.ChargeMinBalance = 50;
    p.PaymentSystemType = 7;
    p.PaymentSystemName = name;
    p.ServiceKey = "rebill-" + name;
    p.ServiceClientID = "client-" + std::to_string(customer);
    return p;
}

TEST_F(DbOrders, SubscriptionInsertReplacesTheAccountsSubscriptionInOneTransaction) {
    // A control row on another account, which must survive the replacement below.
    int64_t other = db::InsertCustomerRecurrentPayments(Subscription(2, 20, "Tinkoff"));
    int64_t first = db::InsertCustomerRecurrentPayments(Subscription(1, 10, "Tinkoff"));
    ASSERT_GT(other, 0);
    ASSERT_GT(first, other);

    // Another provider and even another customer: the account keeps one subscription.
    int64_t second = db::InsertCustomerRecurrentPayments(Subscription(3, 10, "Sberbank"));
    ASSERT_GT(second, first);
    // Read with raw SQL and by account alone. The db:: lookup also needs a name, so it could not
    // reveal an old row left under the previous one.
    auto rows = tdb().Query("SELECT id, customer_id, payment_system_name FROM customer_recurrent_payments "
                            "WHERE account_id = 10");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], std::to_string(second));
    EXPECT_EQ(rows[0]["payment_system_name"], "Sberbank");
    EXPECT_EQ(tdb().Query("SELECT id FROM customer_recurrent_payments WHERE account_id = 20").size(), 1u);

    db::CustomerRecurrentPayment got;
    std::string error;
    ASSERT_TRUE(db::SelectCustomerRecurrentPayment(10, "Sberbank", got, &error)) << error;
    db::CustomerRecurrentPayment want = Subscription(3, 10, "Sberbank");
    want.ID = second;
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.CustomerID, want.CustomerID);
    EXPECT_EQ(got.Amount, want.Amount);
    EXPECT_EQ(got.ChargePolicy, want.ChargePolicy);
    EXPECT_EQ(got.ChargeDay, want.ChargeDay);
    EXPECT_EQ(got.NextChargeDate, want.NextChargeDate);
    EXPECT_EQ(got.ChargeMinBalance, want.ChargeMinBalance);
    EXPECT_EQ(got.PaymentSystemType, want.PaymentSystemType);
    EXPECT_EQ(got.ServiceKey, want.ServiceKey);
    EXPECT_EQ(got.ServiceClientID, want.ServiceClientID);

    // An insert that fails leaves the old subscription in place.
    LogCapture log;
    // The overlong name makes the insert fail. If the old row had been removed in a separate step,
    // the account would now have no subscription; the query below checks that the earlier one is
    // still there.
    EXPECT_EQ(db::InsertCustomerRecurrentPayments(Subscription(3, 10, std::string(300, 'p'))), -1);
    EXPECT_EQ(log.Take(), (Lines{{logging::Level::Error,
                                  "Error 1406 (22001): Data too long for column 'payment_system_name' at row 1"}}));
    rows = tdb().Query("SELECT id FROM customer_recurrent_payments WHERE account_id = 10");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], std::to_string(second));
}

TEST_F(DbOrders, SubscriptionUpdateTouchesOnlyItsRowsAndColumns) {
    int64_t mine = db::InsertCustomerRecurrentPayments(Subscription(1, 10, "Tinkoff"));
    // Same customer and same payment system, so the account is the only thing that tells the two
    // rows apart.
    int64_t otherAccount = db::InsertCustomerRecurrentPayments(Subscription(1, 11, "Tinkoff"));
    ASSERT_GT(mine, 0);
    ASSERT_GT(otherAccount, 0);

    db::CustomerRecurrentPayment up = Subscription(1, 10, "Tinkoff");
    up.NextChargeDate = 1800000000;
    up.ServiceKey = "new-key";
    up.ServiceClientID = "new-client";
    up.Amount = 1;  // not written
    // No result is examined here; the effect is judged by reading the rows back.
    db::UpdateCustomerRecurrentPayments(up);

    db::CustomerRecurrentPayment got;
    std::string error;
    ASSERT_TRUE(db::SelectCustomerRecurrentPayment(10, "Tinkoff", got, &error)) << error;
    EXPECT_EQ(got.NextChargeDate, 1800000000);
    EXPECT_EQ(got.ServiceKey, "new-key");
    EXPECT_EQ(got.ServiceClientID, "new-client");
    EXPECT_EQ(got.Amount, 300);
    ASSERT_TRUE(db::SelectCustomerRecurrentPayment(11, "Tinkoff", got, &error)) << error;
    // Still the key from the insert, so the account is part of the update's condition.
    EXPECT_EQ(got.ServiceKey, "rebill-Tinkoff");

    // Another customer's record of the same account and name changes nothing.
    up.CustomerID = 2;
    up.ServiceKey = "foreign";
    db::UpdateCustomerRecurrentPayments(up);
    ASSERT_TRUE(db::SelectCustomerRecurrentPayment(10, "Tinkoff", got, &error)) << error;
    // The customer id must match too; otherwise the call above would have stored "foreign".
    EXPECT_EQ(got.ServiceKey, "new-key");
}

// payment_system_name is compared under its collation, utf8mb4_general_ci:
// letter case and trailing spaces do not matter.
TEST_F(DbOrders, SubscriptionLookupByAccountAndName) {
    int64_t id = db::InsertCustomerRecurrentPayments(Subscription(1, 10, "Tinkoff"));
    ASSERT_GT(id, 0);
    struct Case {
        int64_t account;
        std::string name;
        bool found;
    };
    // Beyond letter case and the trailing space, "Tinkof" shows that the whole name is compared
    // and not a prefix. The last case has the right name on the wrong account.
    std::vector<Case> cases{
        {10, "Tinkoff", true},
        {10, "tinkoff", true},
        {10, "TINKOFF ", true},
        {10, "Tinkof", false},
        {10, "Sberbank", false},
        {11, "Tinkoff", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        db::CustomerRecurrentPayment got;
        got.Amount = 9;
        std::string error;
        EXPECT_EQ(db::SelectCustomerRecurrentPayment(c.account, c.name, got, &error), c.found)
            << c.account << " '" << c.name << "'";
        if (c.found) {
            EXPECT_EQ(got.ID, id);
        } else {
            // This lookup reports a miss with its own text, not the no-rows message of the order
            // selects, and does not log it.
            EXPECT_EQ(error, "Not found");
            EXPECT_EQ(got.ID, 0);
            EXPECT_EQ(got.Amount, 0);
        }
        EXPECT_TRUE(log.Take().empty());
    }

    tdb().Exec("ALTER TABLE customer_recurrent_payments MODIFY service_key VARCHAR(512) NULL");
    tdb().Exec("UPDATE customer_recurrent_payments SET service_key = NULL");
    {
        LogCapture log;
        db::CustomerRecurrentPayment got;
        std::string error;
        EXPECT_FALSE(db::SelectCustomerRecurrentPayment(10, "Tinkoff", got, &error));
        // Index 10 counts from 0 as well, so it depends on the select's column order.
        std::string want =
            "sql: Scan error on column index 10, name \"service_key\": converting NULL to string is unsupported";
        EXPECT_EQ(error, want);
        EXPECT_EQ(got.ID, 0);
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, want}}));
    }
    tdb().Exec("DROP TABLE customer_recurrent_payments");
    {
        LogCapture log;
        db::CustomerRecurrentPayment got;
        std::string error;
        EXPECT_FALSE(db::SelectCustomerRecurrentPayment(10, "Tinkoff", got, &error));
        EXPECT_NE(error.find("doesn't exist"), std::string::npos) << error;
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Info, "Nothing to check"}}));
    }
}

// A subscription is due when its account exists and is not deleted, its charge policy is 2, and
// balance plus credit is at most the minimum balance. Each row that is not due breaks one of these
// conditions.
TEST_F(DbOrders, DueSubscriptions) {
    tdb().Exec(
        "INSERT INTO accounts (id, balance, credit, is_deleted) VALUES "
        "(1, 100, 0, 0), (2, 50, 60, 0), (3, -10, 5, 0), (4, 0, 0, 1), (5, 0, 0, 0), (6, 99.99, 0, 0)");
    struct Row {
        int64_t id, account, policy;
        double minBalance;
    };
    std::vector<Row> rows{
        {1, 1, 2, 100},    // 100 + 0 <= 100: due
        {2, 1, 2, 99.99},  // 100 > 99.99
        {3, 2, 2, 100},    // 110 > 100
        {4, 3, 2, 0},      // -5 <= 0: due
        {5, 4, 2, 1000},   // account deleted
        {6, 5, 1, 1000},   // policy 1
        {7, 99, 2, 1000},  // no such account
        {8, 6, 2, 100},    // 99.99 <= 100: due
    };
    for (const auto& r : rows) {
        // std::to_string writes a double with six decimals, so 99.99 is sent as 99.990000 and
        // keeps its value for the comparison.
        tdb().Exec("INSERT INTO customer_recurrent_payments (id, account_id, charge_policy, charge_min_balance, "
                   "payment_system_name) VALUES (" +
                   std::to_string(r.id) + ", " + std::to_string(r.account) + ", " + std::to_string(r.policy) + ", " +
                   std::to_string(r.minBalance) + ", 'Tinkoff')");
    }
    std::vector<db::CustomerRecurrentPayment> due;
    std::string error;
    ASSERT_TRUE(db::SelectCustomerRecurrentPayments(0, due, &error)) << error;
    EXPECT_EQ(IDs(due), (std::vector<int64_t>{1, 4, 8}));
    // A very different first argument gives the same list for these rows.
    ASSERT_TRUE(db::SelectCustomerRecurrentPayments(2000000000, due, &error)) << error;
    // due still held the first result, so this also proves that the list is replaced: appending
    // would give {1, 1, 4, 4, 8, 8}.
    EXPECT_EQ(IDs(due), (std::vector<int64_t>{1, 4, 8}));
    for (const auto& d : due) EXPECT_EQ(d.PaymentSystemName, "Tinkoff");

    // A failing query: an empty list and no error, logged at Info.
    tdb().Exec("DROP TABLE accounts");
    LogCapture log;
    // Makes sure the list is not empty before the call, so the check below proves that a failure
    // clears it.
    due.push_back({});
    error.clear();
    // Returns true although the query failed. A caller cannot tell this from "nothing is due"; the
    // log line is the only trace.
    EXPECT_TRUE(db::SelectCustomerRecurrentPayments(0, due, &error));
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(error.empty());
    Lines lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, logging::Level::Info);
    // rfind with position 0 tests for a prefix. The rest of the message is left open because it
    // names the database.
    EXPECT_EQ(lines[0].second.rfind("Error: Error 1146 (42S02): Table ", 0), 0u) << lines[0].second;
}

}  // namespace
