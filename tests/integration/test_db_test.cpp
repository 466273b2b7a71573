// The per-test scratch database and the schema fixture it loads.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"

namespace {

using testenv::TestDatabase;

// Skips its tests when no server is configured. Each test makes its TestDatabase in its own body
// and not as a member here, because members are built before SetUp runs and would need the server
// before the skip could happen.
class TestDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) {
            GTEST_SKIP() << "no test database server (ctest starts one)";
        }
    }
};

// Reads the columns in table order from the schema of the current connection. A table that does
// not exist gives an empty list and no error, so a wrong name shows up as a mismatch in the
// caller.
std::vector<std::string> columnsOf(TestDatabase& db, const std::string& table) {
    std::vector<std::string> names;
    // The alias fixes the key under which the loop looks up each value, whatever case the server
    // uses for the column's own name.
    for (auto& row : db.Query("SELECT column_name AS c FROM information_schema.columns "
                              "WHERE table_schema = DATABASE() AND table_name = '" + table +
                              "' ORDER BY ordinal_position")) {
        names.push_back(row["c"].value_or(""));
    }
    return names;
}

// The whole ordered list is compared, so a column that is missing, added or moved fails the test.
// A change to one of these tables in the schema fixture has to be repeated here.
TEST_F(TestDatabaseTest, OwnTablesHaveTheirColumnsInRecordOrder) {
    TestDatabase db;
    struct Case {
        std::string table;
        std::vector<std::string> columns;
    };
    const std::vector<Case> cases = {
        {"payment_orders",
         {"id", "created", "modified", "deleted", "payment_system_type", "payment_system_name",
          "transaction_id", "transaction_time", "personal_account_id", "amount",
          "iso_currency_code", "state", "extended_id"}},
        {"customer_recurrent_payments",
         {"id", "customer_id", "account_id", "amount", "charge_policy", "charge_day",
          "next_charge_date", "charge_min_balance", "payment_system_type", "payment_system_name",
          "service_key", "service_client_id"}},
        {"tech_support_chat",
         {"id", "message", "last_update", "client_id", "group_id", "is_admin_origin"}},
        {"payment_systems_template", {"id", "name"}},
        {"payment_systems_data_template",
         {"id", "name", "value", "payment_system_id", "description"}},
        {"modules_data", {"id", "name", "url"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(columnsOf(db, c.table), c.columns) << c.table;
    }
}

TEST_F(TestDatabaseTest, NewPaymentOrderTakesTheColumnDefaults) {
    TestDatabase db;
    // The columns the order insert writes; everything else is left to the table.
    db.Exec(
        "INSERT INTO payment_orders (created, payment_system_name, personal_account_id, amount, "
        "iso_currency_code, state, payment_system_type) "
        "VALUES (UNIX_TIMESTAMP(), 'Qiwi', 1001, 100.5, 810, 2, 0)");
    auto rows = db.Query("SELECT * FROM payment_orders");
    ASSERT_EQ(rows.size(), 1u);
    auto& row = rows[0];
    // The table is new and empty, so the first generated id is 1.
    EXPECT_EQ(row["id"], "1");
    // The time comes from the server's clock, so the test can only say that it is set.
    EXPECT_NE(row["created"], "0");
    EXPECT_EQ(row["modified"], "0");
    EXPECT_EQ(row["deleted"], "0");
    // A NULL arrives as nullopt and all other values as text, which is why the numbers in these
    // checks are strings.
    EXPECT_EQ(row["transaction_id"], std::nullopt);
    EXPECT_EQ(row["transaction_time"], "0");
    EXPECT_EQ(row["extended_id"], "");
    EXPECT_EQ(row["amount"], "100.5");
    EXPECT_EQ(row["state"], "2");
}

TEST_F(TestDatabaseTest, CustomerChatMessageIsForOneCustomer) {
    TestDatabase db;
    db.Exec("INSERT INTO tech_support_chat (message, last_update, client_id) "
            "VALUES ('hello', 1700000000, 7)");
    auto rows = db.Query("SELECT group_id, is_admin_origin FROM tech_support_chat");
    ASSERT_EQ(rows.size(), 1u);
    // The insert names neither column, so -1 and 0 are the table's defaults. They mark a message
    // that is for no group and does not come from an administrator.
    EXPECT_EQ(rows[0]["group_id"], "-1");
    EXPECT_EQ(rows[0]["is_admin_origin"], "0");
}

TEST_F(TestDatabaseTest, BillingTablesAreLoaded) {
    TestDatabase db;
    // One Exec call carries several statements, run in order.
    db.Exec("INSERT INTO users (id, login) VALUES (5, 'alice');"
            "INSERT INTO accounts (id, balance) VALUES (501, 10.25);"
            "INSERT INTO users_accounts (uid, account_id) VALUES (5, 501);"
            "INSERT INTO `groups` (id, group_name) VALUES (3, 'Home');"
            "INSERT INTO users_groups_link (user_id, group_id) VALUES (5, 3);"
            "INSERT INTO orvex_settings (variable, value) VALUES ('bonuses_is_enabled', '1')");
    // The row comes back only if all three joins match, so a single result checks the link tables
    // along with users and accounts. is_deleted and email were not inserted and show their
    // defaults.
    auto rows = db.Query(
        "SELECT u.login, a.balance, a.is_deleted, g.group_id, u.email FROM users u "
        "JOIN users_accounts ua ON ua.uid = u.id JOIN accounts a ON a.id = ua.account_id "
        "JOIN users_groups_link g ON g.user_id = u.id");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["login"], "alice");
    EXPECT_EQ(rows[0]["balance"], "10.25");
    EXPECT_EQ(rows[0]["is_deleted"], "0");
    EXPECT_EQ(rows[0]["group_id"], "3");
    EXPECT_EQ(rows[0]["email"], "");
}

TEST_F(TestDatabaseTest, TextRoundTripsAsUtf8mb4) {
    TestDatabase db;
    // The last character takes four bytes in UTF-8, more than the server's older three-byte utf8
    // can store. The text survives only if both the connection and the column use utf8mb4.
    const std::string text = "Привет, мир \xF0\x9F\x98\x80";  // with a 4-byte character
    db.Exec("INSERT INTO tech_support_chat (message) VALUES ('" + text + "')");
    auto rows = db.Query("SELECT message FROM tech_support_chat");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"], text);
}

TEST_F(TestDatabaseTest, EachTestAndEachInstanceGetsItsOwnDatabase) {
    std::string firstName, secondName;
    {
        // The block ends the lives of both databases before the checks below it. Inside, they
        // exist side by side, so the second has to get another name.
        TestDatabase first;
        firstName = first.Name();
        // Named after this test, so parallel test processes never share one.
        EXPECT_EQ(firstName, "pt_TestDatabaseTest_EachTestAndEachInstanceGetsItsOwnDatabase");
        EXPECT_EQ(first.Settings().at("db_name"), firstName);

        TestDatabase second;
        secondName = second.Name();
        EXPECT_NE(secondName, firstName);
        // The row is written to one and looked for in both: none in the second, one in the first.
        first.Exec("INSERT INTO users (login) VALUES ('only-in-first')");
        EXPECT_TRUE(second.Query("SELECT id FROM users").empty());
        EXPECT_EQ(first.Query("SELECT id FROM users").size(), 1u);
    }
    // Both were dropped; the name comes back as a fresh database.
    TestDatabase again;
    // Getting the same name with an empty users table shows that the first database was dropped
    // and not reused with its row.
    EXPECT_EQ(again.Name(), firstName);
    EXPECT_TRUE(again.Query("SELECT id FROM users").empty());
    // The second name is not taken again, so the server's list of schemas is asked whether it is
    // gone.
    auto left = again.Query("SELECT schema_name FROM information_schema.schemata "
                            "WHERE schema_name = '" + secondName + "'");
    EXPECT_TRUE(left.empty()) << secondName << " is left";
}

TEST_F(TestDatabaseTest, SettingsReachTheServer) {
    TestDatabase db;
    // at() throws on a key that is absent, so a setting left out fails the test as surely as a
    // wrong value.
    auto s = db.Settings();
    EXPECT_EQ(s.at("db_host"), testenv::Env("PORTAL_TEST_DB_HOST"));
    EXPECT_EQ(s.at("db_port"), testenv::Env("PORTAL_TEST_DB_PORT"));
    EXPECT_EQ(s.at("db_user"), testenv::Env("PORTAL_TEST_DB_USER"));
    EXPECT_EQ(s.at("db_pass"), testenv::Env("PORTAL_TEST_DB_PASS"));
    EXPECT_TRUE(TestDatabase::Available());
}

TEST_F(TestDatabaseTest, FailingStatementCarriesTheServerMessage) {
    TestDatabase db;
    try {
        // The failing statement comes second on purpose, so the check at the end can tell whether
        // the first one took effect.
        db.Exec("INSERT INTO users (login) VALUES ('a'); SELECT * FROM no_such_table");
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below cannot swallow it.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no_such_table' doesn't exist"), std::string::npos)
            << e.what();
    }
    // The connection stays usable, and the statement before the failing one ran.
    EXPECT_EQ(db.Query("SELECT login FROM users").size(), 1u);
}

}  // namespace
