// The shared agent steps against MariaDB and a fake core: the account
// resolution, the duplicate rule, order creation and crediting, every way it
// can fail without sending money, and the lock of a transaction key.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_ledger.hpp"
#include "agents/common.hpp"
#include "sys/wall_clock.hpp"

namespace {

using fakes::FakeServer;
using logging::Level;
using osmp::OrderOutcome;
using osmptest::LogCapture;
using namespace std::chrono_literals;

// The same path scripts the fake's answer and filters the recorded requests, so a count taken with
// it covers payment calls alone, while `core.Requests()` without it covers whatever reached the
// fake.
constexpr const char* kPayments = "/api/tariffing/payments";

class OsmpCommon : public ::testing::Test {
protected:
    // Every test starts with the shared agent rows loaded, the core client pointed at the fake's
    // port and the fake answering 200. A test that says nothing about the core therefore gets its
    // order credited; the others script another answer over this one.
    void SetUp() override {
        tdb.Exec(osmptest::kAgentDataSql);
        core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
        core.Script("POST", kPayments, {200, "{}", {}});
    }

    // The two timestamps change from run to run, so they are reduced to flags that are 1 when set,
    // which lets a whole row be compared literally. Sorting by id puts the oldest order first, and
    // the tests rely on that when they index the rows.
    std::vector<testenv::TestDatabase::Row> Orders() {
        return tdb.Query(
            "SELECT id, payment_system_type, payment_system_name, transaction_id, transaction_time, "
            "personal_account_id, amount, iso_currency_code, state, created > 0 AS has_created, "
            "modified > 0 AS has_modified FROM payment_orders ORDER BY id");
    }

    // The fixed arguments are account 101 and currency 810; the last two, 1 and 4, come out in the
    // core request as turn_on_inet and method. Tests vary just the key, the amount and the order
    // name.
    osmp::CreatedOrder Create(const std::string& key, double amount = 97.5, const std::string& name = "qiwi_push") {
        return osmp::CreatePaymentOrderAndSendToCore(testenv::TestLedger(), name, 101, amount, 810, key, 1, 4);
    }

    // Declaration order matters: `database` is opened from `tdb`, so `tdb` has to be built first,
    // and since members are destroyed in reverse the handle goes before the database under it.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database = testenv::OpenHandle(tdb);
    FakeServer core;
};

std::string Hex(const std::string& bytes) {
    std::string hex;
    // The loop variable is unsigned so that a byte above 0x7F is not sign-extended: 0xC3 prints as
    // C3, where a negative char would become FFFFFFC3 and be cut off by the buffer of two digits
    // and a terminator.
    for (unsigned char ch : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", ch);
        hex += buf;
    }
    return hex;
}

// The body with actual_date replaced by "T" (checked to be now).
std::string CoreBody(const FakeServer::Recorded& r) {
    std::smatch m;
    static const std::regex date("\"actual_date\":(\\d+)");
    EXPECT_TRUE(std::regex_search(r.body, m, date)) << r.body;
    // A failed EXPECT does not leave the function, so without this return `m[1]` would be empty
    // and stoll would throw instead of showing the body that did not match.
    if (m.empty()) return r.body;
    // The date is taken as Unix seconds and may differ from the clock by at most 5 either way,
    // which allows for a slow call between sending and checking.
    EXPECT_LE(std::abs(std::stoll(m[1]) - sys::UnixSeconds()), 5);
    return std::regex_replace(r.body, date, "\"actual_date\":T");
}

TEST_F(OsmpCommon, FindUserViaAuthType) {
    struct Case {
        std::string type, account;
        osmp::AccountLookup code;
        int64_t accountID, userID;
        std::string log;
    };
    // The account must be a plain integer: a leading plus is accepted, a leading blank, a fraction
    // or an empty text is not. Type names match by exact letter case. Login "zero" is found with
    // account 0, so an account ID of 0 does not by itself mean failure; callers have to look at
    // the code.
    const std::vector<Case> cases = {
        {"Account ID", "101", osmp::AccountLookup::Found, 101, 1, ""},
        {"Account ID", "+102", osmp::AccountLookup::Found, 102, 1, ""},
        {"Account ID", "42.0", osmp::AccountLookup::NotNumber, 0, 0, "Param is not number: '42.0'"},
        {"Account ID", " 101", osmp::AccountLookup::NotNumber, 0, 0, "Param is not number: ' 101'"},
        {"Account ID", "", osmp::AccountLookup::NotNumber, 0, 0, "Param is not number: ''"},
        {"Account ID", "301", osmp::AccountLookup::UserNotFound, 0, 0, "User not found: '301'"},
        {"Login", "ivanov", osmp::AccountLookup::Found, 101, 1, ""},
        {"Login", "zero", osmp::AccountLookup::Found, 0, 2, ""},
        {"Login", "nobody", osmp::AccountLookup::UserNotFound, 0, 0, "User not found: 'nobody'"},
        {"External ID", "EXT-102", osmp::AccountLookup::Found, 102, 1, ""},
        {"External ID", "EXT-301", osmp::AccountLookup::UserNotFound, 0, 0, "User not found: 'EXT-301'"},
        {"External ID", "nothing", osmp::AccountLookup::UserNotFound, 0, 0, "User not found: 'nothing'"},
        {"Account id", "101", osmp::AccountLookup::AuthTypeNotSupported, 0, 0, "Auth type not supported: 'Account id'"},
        {"account id", "101", osmp::AccountLookup::AuthTypeNotSupported, 0, 0, "Auth type not supported: 'account id'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " / " + c.account);
        // A fresh capture for each case, because the complete list of lines is compared below: a
        // successful lookup must log nothing and a failed one exactly one error.
        LogCapture log;
        osmp::FoundUser found = osmp::FindUserViaAuthType(c.type, c.account);
        EXPECT_EQ(found.code, c.code);
        EXPECT_EQ(found.accountID, c.accountID);
        EXPECT_EQ(found.user.has_value(), c.code == osmp::AccountLookup::Found);
        EXPECT_EQ(found.user ? found.user->ID : 0, c.userID);
        const osmptest::Lines expected =
            c.log.empty() ? osmptest::Lines{} : osmptest::Lines{{Level::Error, c.log}};
        EXPECT_EQ(log.Take(), expected);
    }
}

TEST_F(OsmpCommon, CreatesTheOrderAndCreditsIt) {
    auto created = Create("TX-1");
    EXPECT_EQ(created.outcome, OrderOutcome::Created);
    EXPECT_TRUE(created.credited);
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0]["id"], std::to_string(created.orderID));
    EXPECT_EQ(rows[0],
              (testenv::TestDatabase::Row{{"id", std::to_string(created.orderID)}, {"payment_system_type", "0"},
                                          {"payment_system_name", "qiwi_push"}, {"transaction_id", "TX-1"},
                                          {"transaction_time", "0"}, {"personal_account_id", "101"},
                                          {"amount", "97.5"}, {"iso_currency_code", "810"}, {"state", "1"},
                                          {"has_created", "1"}, {"has_modified", "1"}}));
    auto sent = core.Requests(kPayments);
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, so the order of the fields and the form of the numbers count
    // too: 97.5 keeps its fraction, and the 5 sent further down has no decimal point.
    EXPECT_EQ(CoreBody(sent[0]),
              "{\"account_id\":101,\"payment_incurrency\":97.5,\"currency_id\":810,\"actual_date\":T,\"burn_time\":0,"
              "\"method\":4,\"admin_comment\":\"Payment from qiwi_push\",\"comment\":\"Payment from qiwi_push\","
              "\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}");

    // The variant with the time: the time stored, no admin comment.
    auto timed = osmp::CreatePaymentOrderWithTimeAndSendToCore(testenv::TestLedger(), "Payme", 102, 5, 860, "",
                                                                1700000000123456789, 0, 3);
    EXPECT_EQ(timed.outcome, OrderOutcome::Created);
    rows = Orders();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[1]["transaction_id"], "");  // an empty key is stored as empty text, not NULL
    // This value has 19 digits and lies above 2^53, so a trip through a double anywhere on the way
    // to the column would change its last digits and fail here.
    EXPECT_EQ(*rows[1]["transaction_time"], "1700000000123456789");
    EXPECT_EQ(*rows[1]["state"], "1");
    // The fake's record was not cleared after the first payment, so it now holds both requests and
    // the second is at index 1.
    sent = core.Requests(kPayments);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(CoreBody(sent[1]),
              "{\"account_id\":102,\"payment_incurrency\":5,\"currency_id\":860,\"actual_date\":T,\"burn_time\":0,"
              "\"method\":3,\"admin_comment\":\"\",\"comment\":\"Payment from Payme\","
              "\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":0}");
}

TEST_F(OsmpCommon, DuplicateRule) {
    // The rows differ in state and one is marked deleted. The first three must still block their
    // keys: neither the state nor the deleted flag frees a key for another payment.
    tdb.Exec(
        "INSERT INTO payment_orders (id, payment_system_name, transaction_id, state, deleted) VALUES "
        "(11, 'qiwi_push', 'CANCELED-1', 3, 0), (12, 'qiwi_push', 'ERROR-1', 0, 0), "
        "(13, 'qiwi_push', 'DELETED-1', 1, 1), (14, 'QIWIV2', 'OTHER-1', 1, 0)");
    struct Case {
        std::string name, key;
        OrderOutcome outcome;
        int64_t existing;
    };
    // The key is compared without regard to letter case or trailing blanks, and so is the letter
    // case of the order name, as QIWI_PUSH shows. A leading blank does make a different key, so "
    // ERROR-1" is a new order next to ERROR-1.
    const std::vector<Case> cases = {
        {"qiwi_push", "CANCELED-1", OrderOutcome::Duplicate, 11},
        {"qiwi_push", "error-1", OrderOutcome::Duplicate, 12},    // letter case ignored
        {"qiwi_push", "ERROR-1  ", OrderOutcome::Duplicate, 12},  // trailing blanks ignored
        {"QIWI_PUSH", "DELETED-1", OrderOutcome::Duplicate, 13},
        {"qiwi_push", "OTHER-1", OrderOutcome::Created, 0},  // the key of another order name
        {"qiwi_push", " ERROR-1", OrderOutcome::Created, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.key);
        // Requests and the row count are taken afresh for each case, because the cases that create
        // an order leave it in the table for those that follow.
        core.ClearRequests();
        const size_t before = Orders().size();
        auto created = Create(c.key, 10, c.name);
        EXPECT_EQ(created.outcome, c.outcome);
        if (c.outcome == OrderOutcome::Duplicate) {
            // A duplicate hands back the ID of the order already stored, so the caller can answer
            // with it; no row is added and the core is not contacted.
            EXPECT_EQ(created.orderID, c.existing);
            EXPECT_EQ(Orders().size(), before);
            EXPECT_TRUE(core.Requests().empty());
        } else {
            EXPECT_EQ(Orders().size(), before + 1);
            EXPECT_EQ(core.Requests(kPayments).size(), 1u);
        }
    }
}

TEST_F(OsmpCommon, CoreRefusalLeavesTheOrderWaiting) {
    const std::string notSent = "Payment created but not sent to core, try after delay, order id: ";
    struct Case {
        std::string name;
        // The fault is a function, not a value, so that building the table changes nothing: each
        // one takes effect just before its own payment.
        std::function<void()> breakCore;
        std::string line;
    };
    FakeServer::Reply hangUp;
    hangUp.close_without_reply = true;
    // "core unreachable" has to stay third: its expected log line below names REFUSED-3, and it
    // moves the core's address away from the fake, so a case placed after it would not reach the
    // fake either.
    const std::vector<Case> cases = {
        {"core refuses", [&] { core.Script("POST", kPayments, {500, "{\"error\":\"no\"}", {}}); }, notSent},
        {"core hangs up", [&] { core.Script("POST", kPayments, hangUp); },
         "Payment sent to core without a reply, its outcome is unknown, order id: "},
        {"core unreachable", [&] { core::SetBaseAddress("127.0.0.1", "1"); }, notSent},
    };
    // Not reached, it is held to be sent once the core answers.
    const std::string held = "; the core was not reached: held not sent, it is sent once the core answers";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakCore();
        LogCapture log;
        // Each case needs its own key, or the second payment would be answered as a duplicate of
        // the first and never try the core.
        auto created = Create("REFUSED-" + std::to_string(++n));
        EXPECT_EQ(created.outcome, OrderOutcome::Created);
        EXPECT_FALSE(created.credited);
        auto rows = tdb.Query("SELECT state, transaction_id FROM payment_orders WHERE id = " +
                              std::to_string(created.orderID));
        ASSERT_EQ(rows.size(), 1u);
        // The order counts as created although no credit was confirmed. State 2 marks that it is
        // not recorded as credited; the success test sees 1 there.
        EXPECT_EQ(*rows[0]["state"], "2");
        EXPECT_EQ(*rows[0]["transaction_id"], "REFUSED-" + std::to_string(n));
        const std::string ref = c.line + std::to_string(created.orderID);
        if (c.name == "core unreachable")
            EXPECT_TRUE(log.Has(Level::Error, ref + ", transaction_id: REFUSED-3, payment system: qiwi_push" + held))
                << log.All();
        else
            EXPECT_TRUE(log.Has(Level::Error, ref));
    }
    // Nothing sends it again: a repeat is a duplicate.
    core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
    // The earlier attempts are dropped from the record, so the empty list below speaks of the
    // repeat alone.
    core.ClearRequests();
    EXPECT_EQ(Create("REFUSED-1").outcome, OrderOutcome::Duplicate);
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(OsmpCommon, NothingIsSentWhenTheOrderIsNotSafelyStored) {
    // `sql` sets up the fault and `undo` removes it, run right before and right after the payment.
    // Cases whose fault lies in the arguments use DO 0, a statement without effect.
    struct Case {
        std::string name, sql, undo;
        double amount;
        size_t rowsLeft;
        std::string key = "SAFE-1";
        std::string orderName = "qiwi_push";
    };
    // The last three cases are bad text rather than a failing database. The key and the name are
    // 256 characters, one more than the 255 that another test stores successfully. In "SAFE-\xC3("
    // the byte C3 opens a two-byte character, but "(" cannot continue it, so the text is not valid
    // UTF-8.
    const std::vector<Case> cases = {
        {"duplicate lookup fails", "RENAME TABLE payment_orders TO payment_orders_away",
         "RENAME TABLE payment_orders_away TO payment_orders", 10, 0},
        {"insert fails",
         "CREATE TRIGGER refuse_insert BEFORE INSERT ON payment_orders FOR EACH ROW "
         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'",
         "DROP TRIGGER refuse_insert", 10, 0},
        {"zero amount", "DO 0", "DO 0", 0, 0},
        {"negative amount", "DO 0", "DO 0", -5, 0},
        {"amount not a number", "DO 0", "DO 0", std::nan(""), 0},
        {"key longer than its column", "DO 0", "DO 0", 10, 0, std::string(256, 'k')},
        {"key not UTF-8", "DO 0", "DO 0", 10, 0, "SAFE-\xC3("},
        {"name longer than its column", "DO 0", "DO 0", 10, 0, "SAFE-1", std::string(256, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is emptied before the fault is applied, since the first case renames it away
        // and a DELETE after that would fail.
        tdb.Exec("DELETE FROM payment_orders");
        core.ClearRequests();
        tdb.Exec(c.sql);
        auto created = Create(c.key, c.amount, c.orderName);
        // The fault is undone before the checks because `Orders()` reads the very table that the
        // first case renamed.
        tdb.Exec(c.undo);
        EXPECT_EQ(created.outcome, OrderOutcome::Failed);
        EXPECT_FALSE(created.credited);
        EXPECT_TRUE(core.Requests().empty());
        EXPECT_EQ(Orders().size(), c.rowsLeft);
    }
}

// The order is inserted with its transaction key in one statement, before the
// credit leaves: with every update refused the key is stored all the same, so
// a repeat finds the order and is never credited again.
TEST_F(OsmpCommon, TheOrderIsStoredWithItsKeyBeforeTheCredit) {
    // The trigger refuses updates but not inserts, so whatever is found in the row afterwards must
    // have been written by the insert itself.
    tdb.Exec(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON payment_orders FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    const int64_t id = Create("SAFE-1").orderID;
    EXPECT_EQ(Orders(), (std::vector<testenv::TestDatabase::Row>{
                            {{"id", std::to_string(id)}, {"payment_system_type", "0"},
                             {"payment_system_name", "qiwi_push"}, {"transaction_id", "SAFE-1"},
                             {"transaction_time", "0"}, {"personal_account_id", "101"}, {"amount", "97.5"},
                             {"iso_currency_code", "810"}, {"state", "2"}, {"has_created", "1"},
                             {"has_modified", "1"}}}));
    // Credited, but nowhere recorded so: a repeat is asked again, never credited.
    EXPECT_EQ(Create("safe-1").outcome, OrderOutcome::Failed);
    // The record is not cleared between the two calls, so this single request is the first
    // payment's and the repeat added none.
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// A lookup the database cannot answer is not a missing customer.
TEST_F(OsmpCommon, DatabaseFailureOfTheLookupIsNoMissingCustomer) {
    struct Case {
        std::string type, account, broken;
    };
    // External ID is listed with either table missing because that lookup needs both: it finds the
    // account by its external ID and then the user who owns it.
    const std::vector<Case> cases = {
        {"Account ID", "101", "users"},
        {"Login", "ivanov", "users"},
        {"External ID", "EXT-102", "accounts"},
        {"External ID", "EXT-102", "users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " / " + c.broken);
        tdb.Exec("RENAME TABLE " + c.broken + " TO away");
        LogCapture log;
        const osmp::FoundUser found = osmp::FindUserViaAuthType(c.type, c.account);
        // The second argument is a log line for an ordinary refusal. On a database error it must
        // not be written, as the check for "not this line" shows, and the comment returned is the
        // general "Internal error".
        const osmp::AccountRefusal refusal = osmp::RefuseAccount(found.code, "not this line");
        db::Account row;
        const osmp::AccountRow account = osmp::FindAccountRow(101, row);
        // The table is put back before the next case, which renames its own table to the same name
        // "away" and would fail if that were still taken.
        tdb.Exec("RENAME TABLE away TO " + c.broken);
        EXPECT_EQ(found.code, osmp::AccountLookup::DatabaseError);
        EXPECT_FALSE(found.user.has_value());
        EXPECT_TRUE(refusal.internal);
        EXPECT_TRUE(refusal.database);
        EXPECT_EQ(refusal.comment, "Internal error");
        // `FindAccountRow` reads accounts but not users, so it fails only when accounts is gone
        // and still finds row 101 while users is missing.
        EXPECT_EQ(account, c.broken == "accounts" ? osmp::AccountRow::Failed : osmp::AccountRow::Found);
        // 1146 is the server's error number for a table that does not exist, which proves the
        // logged failure is the one provoked here.
        EXPECT_TRUE(log.HasPrefix(Level::Error, "Account lookup failed: '" + c.account + "': Error 1146 ("))
            << log.All();
        EXPECT_FALSE(log.Has(Level::Error, "not this line"));
        EXPECT_FALSE(log.HasPrefix(Level::Error, "User not found"));
    }
    db::Account row;
    // With both tables in place an unknown account is Missing, not Failed: the two results
    // separate "no such row" from "could not ask".
    EXPECT_EQ(osmp::FindAccountRow(999, row), osmp::AccountRow::Missing);
}

TEST_F(OsmpCommon, KeysUpToTheColumnsLengthInCharacters) {
    std::string key;
    for (int i = 0; i < 255; ++i) key += "\xC3\xA9";  // 255 characters, 510 bytes
    // Key and name both sit exactly on the limit of 255. The key takes 510 bytes, so a length
    // check that counted bytes would refuse it.
    auto created = Create(key, 10, std::string(255, 'n'));
    EXPECT_EQ(created.outcome, OrderOutcome::Created);
    auto rows = Orders();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0]["transaction_id"], key);
}

TEST_F(OsmpCommon, CreditedOrderWhoseStateCannotBeWritten) {
    // Only the change to state 1 is refused, so the order can be inserted and otherwise updated;
    // what gets lost is the note that the core took the money.
    tdb.Exec(
        "CREATE TRIGGER refuse_success BEFORE UPDATE ON payment_orders FOR EACH ROW "
        "IF NEW.state = 1 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    LogCapture log;
    auto created = Create("LOST-STATE");
    EXPECT_EQ(created.outcome, OrderOutcome::Created);
    // The result follows the core's answer and not the row: the payment is reported as credited
    // even though the table still says 2.
    EXPECT_TRUE(created.credited);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
    EXPECT_EQ(*Orders()[0]["state"], "2");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order " + std::to_string(created.orderID) +
                                          " credited by core, but its state not saved"));
    // The key was written before the credit: a repeat is not credited again;
    // until its state is written it is asked again.
    EXPECT_EQ(Create("lost-state").outcome, OrderOutcome::Failed);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// The core's refusal (or a core not reached, or no reply, or a gateway's 502
// or 504 in its place) is answered as a payment made, and so is every repeat, once it is recorded where every
// server sees it; when it cannot be recorded it is our own failure: the
// internal error, now and for every repeat. Nothing is sent twice.
TEST_F(OsmpCommon, ACoreRefusalIsAPaymentMadeOnlyOnceRecordedForEveryServer) {
    using Reply = fakes::FakeServer::Reply;
    struct Case {
        std::string key;
        Reply answer;
        bool recordable;
        std::string refusal;  // the row recorded, "" none
    };
    // REF-2 and REF-4 close the connection without an answer, so their 200 never reaches the
    // client. A 500 or a 400 from the core is recorded as "refused", while 502 and 504 are
    // recorded as "no reply", like the closed connection, since the payment may have gone through
    // behind the gateway.
    const std::vector<Case> cases = {
        {"REF-1", {500, "{}", {}}, true, "refused"},
        {"REF-2", {200, "", {}, 0ms, true}, true, "no reply"},
        {"REF-3", {500, "{}", {}}, false, ""},
        {"REF-4", {200, "", {}, 0ms, true}, false, ""},
        // A gateway's failure is no refusal: the core may have taken it.
        {"REF-5", {502, "<html>Bad Gateway</html>", {}}, true, "no reply"},
        {"REF-6", {504, "<html>Gateway Time-out</html>", {}}, true, "no reply"},
        {"REF-7", {400, "{\"error\":\"account locked\"}", {}}, true, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        core.ClearRequests();
        core.Script("POST", kPayments, c.answer);
        // Hiding the table makes recording the refusal fail while the order itself can still be
        // stored in payment_orders.
        if (!c.recordable) tdb.Exec("RENAME TABLE payment_orders_refused TO away");
        LogCapture log;
        const auto first = Create(c.key);
        // The table returns before the repeat is made, so a repeat that still fails does so
        // because no refusal was recorded the first time, not because the table is absent.
        if (!c.recordable) tdb.Exec("RENAME TABLE away TO payment_orders_refused");
        EXPECT_EQ(first.outcome, c.recordable ? OrderOutcome::Created : OrderOutcome::Failed);
        EXPECT_FALSE(first.credited);
        const auto rows = tdb.Query("SELECT refusal FROM payment_orders_refused WHERE order_id = " +
                                    std::to_string(first.orderID));
        EXPECT_EQ(rows.empty() ? "" : rows[0].at("refusal").value_or(""), c.refusal);
        if (!c.recordable) {
            // The expected word is picked from the status, with anything but 500 taken as "no
            // reply". That fits REF-3 and REF-4, the two cases that get here; an unrecordable case
            // with status 400 would need this choice extended.
            EXPECT_TRUE(log.HasLike(Level::Error,
                                    "Payment order credit " + std::string(c.answer.status == 500 ? "refused" : "no reply") +
                                        " by core, and that not recorded (",
                                    "; the agent is answered the internal error, order id: " +
                                        std::to_string(first.orderID) + ", transaction_id: " + c.key +
                                        ", payment system: qiwi_push"))
                << log.All();
        }
        // The core would now accept a payment, so a repeat that was wrongly sent would go through
        // and show up as a second request in the count below.
        core.Script("POST", kPayments, {200, "{}", {}});
        const auto repeat = Create(c.key);
        EXPECT_EQ(repeat.outcome, c.recordable ? OrderOutcome::Duplicate : OrderOutcome::Failed);
        // A failed repeat carries order ID 0, whereas a duplicate carries the ID of the first
        // order.
        EXPECT_EQ(repeat.orderID, c.recordable ? first.orderID : 0);
        EXPECT_EQ(core.Requests(kPayments).size(), 1u);
    }
}

TEST_F(OsmpCommon, ConcurrentIdenticalPaymentsWithoutACallerLock) {
    // The slow answer keeps the first credit in progress for 300 ms, so the other calls arrive
    // while the order exists but its outcome is not yet known.
    core.Script("POST", kPayments, {200, "{}", {}, 300ms});
    // Futures from std::async wait for their thread when destroyed, so even if an ASSERT below
    // leaves the test early, no call is still using the fixture when it is torn down.
    std::vector<std::future<osmp::CreatedOrder>> calls;
    for (int i = 0; i < 10; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] { return Create(i % 2 ? "race-1" : "RACE-1 "); }));
    int createdCount = 0;
    std::set<int64_t> ids;
    for (auto& f : calls) {
        auto r = f.get();
        // The calls that lose the race must wait for the outcome and then report a duplicate;
        // answering Failed because the credit is still under way is not accepted here.
        ASSERT_NE(r.outcome, OrderOutcome::Failed);
        createdCount += r.outcome == OrderOutcome::Created;
        ids.insert(r.orderID);
    }
    EXPECT_EQ(createdCount, 1);
    // All ten results name the same order, so the duplicates return the ID made by the one call
    // that created it.
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

TEST_F(OsmpCommon, KeyFoldAgreesWithTheDatabase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\xC3\xA4" "1" written as one would read A41 as a single escape, and the "a" of "and" would
    // be swallowed the same way.
    const std::vector<Case> cases = {
        {"a1", "\xC3\xA4" "1", true},                       // ä
        {"\xC3\x9F", "s", true},                           // ß
        {"\xC3\x91" "and\xC3\xBA  ", "nandu", true},       // Ñandú with trailing blanks
        {"\xD0\x90\xD0\x91", "\xD0\xB0\xD0\xB1", true},    // АБ / аб
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", true},    // two emoji: one weight
        {"a", "b", false},
        {"\xC3\xA4", "b", false},
        {"\xD0\x90", "A", false},                          // Cyrillic А is not Latin A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        std::string fa, fb, error;
        ASSERT_TRUE(osmp::FoldTextKey(c.a, fa, &error)) << error;
        ASSERT_TRUE(osmp::FoldTextKey(c.b, fb, &error)) << error;
        // Only equality of the folded forms is compared with the expected result; the query below
        // then asks the database the same question, so the table of cases cannot drift from the
        // real collation.
        EXPECT_EQ(fa == fb, c.equal);
        // The database agrees.
        auto rows = tdb.Query("SELECT CONVERT(0x" + Hex(c.a) + " USING utf8mb4) COLLATE utf8mb4_general_ci = "
                              "CONVERT(0x" + Hex(c.b) + " USING utf8mb4) AS eq");
        EXPECT_EQ(*rows[0]["eq"], c.equal ? "1" : "0");
    }
    // Every ASCII character is folded here exactly as the database weighs it.
    for (int ch = 1; ch < 128; ++ch) {
        // A blank on its own is a trailing blank, which the key comparison ignores, so its weight
        // is not compared here.
        if (ch == ' ') continue;
        std::string local;
        ASSERT_TRUE(osmp::FoldTextKey(std::string(1, static_cast<char>(ch)), local, nullptr));
        auto rows = tdb.Query("SELECT HEX(WEIGHT_STRING(CONVERT(0x" + Hex(std::string(1, static_cast<char>(ch))) +
                              " USING utf8mb4) COLLATE utf8mb4_general_ci)) AS w");
        // The fold is the hex text of the collation's weights, so it can be compared directly with
        // HEX(WEIGHT_STRING(...)). For example "a" and "A" both give 0041, which is what makes
        // keys differing in letter case equal.
        EXPECT_EQ(local, *rows[0]["w"]) << "character " << ch;
    }
}

}  // namespace
