// The usage statistics queries over live and archived billing tables, against
// the tests' MariaDB server.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/stats.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/test_db.hpp"
#include "json/json.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using testenv::LogCapture;

// User 1 owns accounts 101 and 102 (and 103 through a deleted link); user 2
// owns 201.
constexpr const char* kUsers = R"sql(
INSERT INTO users (id, login, basic_account) VALUES (1, 'ann', 101), (2, 'bob', 201);
INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 101, 0), (1, 102, 0), (1, 103, 1), (2, 201, 0);
INSERT INTO payment_methods (id, name) VALUES (1, 'Cash'), (2, 'Card');
INSERT INTO services_data (id, service_name) VALUES (5, 'Internet');
)sql";

// Both bounds matter to nearly every test here. Payments, charges, blocks and sessions dated
// exactly 1000 or 2000 fall outside this period, while calls received at 1000 or 2000 fall inside
// it. The fixtures therefore put rows right on the bounds, and moving either number changes which
// of them are expected.
const db::RangeDate kPeriod{1000, 2000};

// The ID stays 1 whatever the accounts, so a test can pass accounts that differ from what
// users_accounts links to user 1. The queries given such a user follow its Accounts: with an empty
// list they find nothing, although user 1 has linked accounts in the database.
db::User userWith(std::vector<int64_t> accounts) {
    db::User u;
    u.ID = 1;
    for (int64_t id : accounts) {
        db::Account a;
        a.ID = id;
        u.Accounts.push_back(a);
    }
    return u;
}

// Every test gets a new scratch database filled with the users, links, payment methods and service
// above, so ids and row counts can be written as literals. The tests add their own billing rows
// and archives, then call the query functions, which take no handle argument.
class StatsQueries : public ::testing::Test {
protected:
    void SetUp() override {
        database = testenv::OpenHandle(tdb);
        tdb.Exec(kUsers);
    }

    // An archived copy of a live table listed in archives (created unless
    // create is false, so that the row names a missing table).
    void Archive(int type, const std::string& name, const std::string& live, int64_t start, int64_t end,
                 bool create = true) {
        // LIKE copies the columns and defaults but no rows, so a new archive is empty until the
        // test fills it.
        if (create) tdb.Exec("CREATE TABLE " + name + " LIKE " + live);
        // As the tests use it, type 1 goes with charges, 2 with IP traffic, 3 and 4 with call logs
        // and their details, 5 and 6 with session logs and their details, and 7 with payments. The
        // period stored here is independent of the dates of the rows put in the table.
        tdb.Exec("INSERT INTO archives (archive_id, table_type, table_name, start_date, end_date) VALUES (1, " +
                 std::to_string(type) + ", '" + name + "', " + std::to_string(start) + ", " + std::to_string(end) +
                 ")");
    }

    testenv::TestDatabase tdb;
    // Kept so that a test which installs another pool can put this one back. Members are destroyed
    // in reverse order, so this reference is released before tdb goes.
    std::shared_ptr<db::Database> database;
};

// An archive is chosen by its listed period, and its rows are then filtered by their own dates.
// dta_arch starts at 2000, the last moment of the period, and is still read, which is how its
// charge of 1950 appears. dta_gone starts at 2001 and must not be touched, since its table does
// not exist.
TEST_F(StatsQueries, FullStatisticsJoinArchivesAndLiveTablesOldestFirst) {
    Archive(7, "pt_arch", "payment_transactions", 900, 1200);
    Archive(7, "pt_gone", "payment_transactions", 1, 999, false);  // outside the period: never read
    Archive(1, "dta_arch", "discount_transactions_all", 2000, 2500);
    Archive(1, "dta_gone", "discount_transactions_all", 2001, 2500, false);
    // The rows that must not appear each have a reason to be here: dates of exactly 1000 and 2000,
    // account 201 for user 1, a payment whose method 9 is not in payment_methods, a charge of zero
    // at 1450, and the charge at 1400 with slink_id 0 and charge_type 1. The zero payment at 1500
    // is kept, unlike the zero charge.
    tdb.Exec(R"sql(
INSERT INTO pt_arch (account_id, actual_date, payment_incurrency, method) VALUES (101, 1100, 10, 1);
INSERT INTO dta_arch (account_id, discount_date, discount_with_tax, service_id, slink_id) VALUES (102, 1950, 12.5, 5, 3);
INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES
  (101, 1500, 0, 2), (102, 1510, -3, 1), (101, 1000, 5, 1), (101, 2000, 5, 1), (201, 1600, 7, 1), (101, 1700, 8, 9);
INSERT INTO discount_transactions_all (account_id, discount_date, discount_with_tax, service_id, slink_id, charge_type) VALUES
  (101, 1500, -4, 5, 1, 0), (101, 1200, 2, 99, 1, 0), (101, 1300, 2.5, 0, 0, 7), (101, 1400, 2, 5, 0, 1),
  (101, 1450, 0, 5, 1, 0), (101, 1999, 1, 5, 1, 0), (101, 2000, 1, 5, 1, 0), (201, 1800, 6, 5, 1, 0);
)sql");
    // Payments keep their sign and charges have it turned: a charge of 2 reads "-2.00", and the
    // charge of -4 reads "+4.00" under the name "Payment revoke". Service 99 has no row in
    // services_data and service 0 names none, so both charges are called plain "Payment". At 1500
    // the payment comes before the charge.
    const std::vector<db::Statistics> mine{
        {101, "Cash", 1100, "+10.00"},          {101, "Payment", 1200, "-2.00"},
        {101, "Payment", 1300, "-2.50"},        {101, "Card", 1500, "+0.00"},
        {101, "Payment revoke", 1500, "+4.00"}, {102, "Cash", 1510, "-3.00"},
        {102, "Internet", 1950, "-12.50"},      {101, "Internet", 1999, "-1.00"},
    };
    std::vector<db::Statistics> got;
    std::string error;
    ASSERT_TRUE(db::GetFullUserStatistics(userWith({101, 102}), kPeriod, got, &error)) << error;
    EXPECT_EQ(got, mine);

    std::vector<db::Statistics> all = mine;
    // Date order decides the positions. Index 6 is the first place after the payment of 1510, so
    // 1600 goes there; 1800 follows at index 7 and pushes 1950 to index 8.
    all.insert(all.begin() + 6, db::Statistics{201, "Cash", 1600, "+7.00"});
    all.insert(all.begin() + 7, db::Statistics{201, "Internet", 1800, "-6.00"});
    ASSERT_TRUE(db::GetFullUserStatisticsAll(kPeriod, got, &error)) << error;
    EXPECT_EQ(got, all);

    // got still holds the ten lines of the previous call, so the empty result also shows that the
    // call replaces the list instead of adding to it.
    ASSERT_TRUE(db::GetFullUserStatistics(userWith({}), kPeriod, got, &error)) << error;
    EXPECT_TRUE(got.empty());

    std::string json;
    // The amount goes out as a string, with its sign and two decimals, not as a JSON number.
    ASSERT_TRUE(json::Marshal(mine[0], json, &error));
    EXPECT_EQ(json, R"({"account_id":101,"event_name":"Cash","actual_date":1100,"payment_incurrency":"+10.00"})");
}

TEST_F(StatsQueries, RecentStatisticsReadTheLiveTablesNewestFirst) {
    // The query measures its window from the current time, so the rows are dated relative to now.
    // The cutoff lies between the ages of 7889300 and 7889400 seconds: the first is kept and the
    // second dropped. Time passing during the test ages both rows, and the gap between them leaves
    // room for that.
    const int64_t now = sys::UnixSeconds();
    const auto at = [&](int64_t ago) { return std::to_string(now - ago); };
    // This listed period covers the whole window and its table is missing, so reading archives
    // here would make the query fail.
    Archive(7, "pt_gone", "payment_transactions", 0, now + 1000, false);  // archives are not read
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
             "(101, " + at(100) + ", 5, 1), (102, " + at(50) + ", 1.5, 2), (101, " + at(7889400) + ", 9, 1)");
    tdb.Exec("INSERT INTO discount_transactions_all (account_id, discount_date, discount_with_tax, service_id, "
             "slink_id) VALUES (101, " + at(100) + ", 3, 5, 1), (101, " + at(7889300) + ", 1, 5, 1)");

    std::optional<std::vector<db::Statistics>> got;
    std::string error;
    ASSERT_TRUE(db::GetUserStatistics(userWith({101, 102}), got, &error)) << error;
    ASSERT_TRUE(got);
    // Two lines share the time now - 100. The payment comes before the charge, as in the full
    // statistics, even though the dates now run downwards.
    const std::vector<db::Statistics> want{
        {102, "Card", now - 50, "+1.50"},
        {101, "Cash", now - 100, "+5.00"},
        {101, "Internet", now - 100, "-3.00"},
        {101, "Internet", now - 7889300, "-1.00"},
    };
    EXPECT_EQ(*got, want);

    // No accounts, or no lines: no list at all.
    for (const db::User& u : {userWith({}), userWith({777})}) {
        // The optional is filled with an empty list first, so the check below proves that the call
        // resets it and does not merely leave it unset.
        got = std::vector<db::Statistics>{};
        ASSERT_TRUE(db::GetUserStatistics(u, got, &error)) << error;
        EXPECT_FALSE(got);
    }

    LogCapture log;
    tdb.Exec("DROP TABLE payment_methods");
    // A failed query also gives no list, so the return value is what tells it from a user without
    // lines: false here, true in the loop above.
    EXPECT_FALSE(db::GetUserStatistics(userWith({101}), got, &error));
    EXPECT_FALSE(got);
    EXPECT_TRUE(log.HasLike(Level::Info, "", "payment_methods' doesn't exist")) << log.All();
}

// Only the start date decides. The block running from 900 to 1500 is left out although it ends
// within the period, and so are those starting exactly at 1000 and 2000. An expire_date of 0 does
// not exclude a block.
TEST_F(StatsQueries, BlocksStartedStrictlyInsideThePeriod) {
    // Account 101 now has two live links, to users 1 and 3. No users row has id 3, which shows
    // that the query over all accounts goes by the links alone.
    tdb.Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (3, 101, 0)");
    tdb.Exec(R"sql(
INSERT INTO blocks_info (account_id, block_type, start_date, expire_date) VALUES
  (101, 1, 1500, 1800), (101, 1, 1000, 1800), (101, 1, 2000, 2100), (101, 2, 900, 1500),
  (102, 2, 1200, 0), (103, 1, 1300, 0), (201, 3, 1400, 1600), (999, 1, 1100, 0);
)sql");
    std::vector<db::BlockStatistics> got;
    std::string error;
    ASSERT_TRUE(db::GetUserBlockStatistics(1, kPeriod, got, &error)) << error;
    // Sorted here because this test does not rely on the order of the one-user query. The query
    // over all accounts is compared below exactly as it comes.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.StartDate < b.StartDate; });
    // Account 103 is missing because its link to user 1 is marked deleted. This function takes a
    // user id and finds the accounts through users_accounts, unlike those that take a db::User.
    EXPECT_EQ(got, (std::vector<db::BlockStatistics>{{102, 2, 1200, 0}, {101, 1, 1500, 1800}}));

    // Every linked account, once per link, earliest start first.
    ASSERT_TRUE(db::GetUserBlockStatisticsAll(kPeriod, got, &error)) << error;
    // The block of account 101 appears twice, once for each of its two links. Account 999 has no
    // link and 103 only a deleted one, so neither appears.
    EXPECT_EQ(got, (std::vector<db::BlockStatistics>{
                       {102, 2, 1200, 0}, {201, 3, 1400, 1600}, {101, 1, 1500, 1800}, {101, 1, 1500, 1800}}));

    // User 5 has no links. That is an empty result and not an error, and the four blocks from the
    // call before are gone from got.
    ASSERT_TRUE(db::GetUserBlockStatistics(5, kPeriod, got, &error)) << error;
    EXPECT_TRUE(got.empty());

    std::string json;
    ASSERT_TRUE(json::Marshal(db::BlockStatistics{101, 1, 1500, 1800}, json, &error));
    EXPECT_EQ(json, R"({"account_id":101,"block_type":1,"start_date":1500,"expire_date":1800})");
}

// A session's cost is the sum of the rows of every detail table, archived and
// live, that name it by dhs_sess_id: archiving moves cost rows with their
// ids, so a live session's rows may lie partly in an archived detail table.
TEST_F(StatsQueries, SessionsWithTheirCostFromEveryDetailTable) {
    // Session archives are read whatever their period.
    Archive(5, "dhs_log_a", "dhs_sessions_log", 1, 2);
    Archive(6, "dhs_det_a", "dhs_sessions_detail", 1, 2);
    Archive(6, "dhs_det_b", "dhs_sessions_detail", 3, 4);
    // Besides session 10, the costs work out as 1.0 archived and 0.5 live for session 1, and 0.5
    // archived and 4 live for session 14. Session 11 has a single row with a NULL cost, which
    // counts as zero. Sessions 12 and 13 sit on the bounds and are left out.
    tdb.Exec(R"sql(
INSERT INTO dhs_log_a (id, account_id, last_update_date, User_Name) VALUES (1, 101, 1500, 'arch');
INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name, Acct_Input_Octets, Acct_Output_Octets,
                              Acct_Session_Time, Acct_Input_Gigawords, Acct_Output_Gigawords) VALUES
  (10, 101, 1600, 'ann', 1024, 999, 4294967296, 2, 0),
  (11, 102, 1700, 'ann2', 0, 0, 0, 0, 0),
  (12, 101, 1000, 'edge', 0, 0, 0, 0, 0),
  (13, 101, 2000, 'edge', 0, 0, 0, 0, 0),
  (14, 201, 1650, 'bob', 0, 0, 0, 0, 0);
INSERT INTO dhs_det_a (dhs_sess_id, sum_cost) VALUES (1, 1.0), (11, NULL), (10, 0.25);
INSERT INTO dhs_det_b (dhs_sess_id, sum_cost) VALUES (14, 0.5);
INSERT INTO dhs_sessions_detail (dhs_sess_id, sum_cost) VALUES (10, 1.5), (10, 2.25), (1, 0.5), (14, 4);
)sql");
    std::vector<db::SessionStatistics> got;
    std::string error;
    ASSERT_TRUE(db::GetUserSessions(1, kPeriod, got, &error)) << error;
    // The costs are compared exactly, not within a tolerance. This works because quarters and
    // halves have exact binary forms; amounts such as 0.1 would need a float comparison instead.
    std::vector<std::tuple<int64_t, std::string, float>> sessions;
    for (const auto& s : got) sessions.emplace_back(s.ID, s.UserName, s.TotalCost);
    // The archived log first; then the live one, newest first. The live
    // session 10: 1.5 + 2.25 live and 0.25 archived.
    EXPECT_EQ(sessions, (std::vector<std::tuple<int64_t, std::string, float>>{
                            {1, "arch", 1.5f}, {11, "ann2", 0.f}, {10, "ann", 4.f}}));

    std::string json;
    // got[2] is session 10, as the order checked above shows. Its session time is 2 to the power
    // of 32, one more than an unsigned 32-bit field can hold, so it would come out wrong if
    // narrowed on the way.
    ASSERT_TRUE(json::Marshal(got[2], json, &error));
    EXPECT_EQ(json, R"({"id":10,"account_id":101,"last_update_date":1600,"User_Name":"ann",)"
                    R"("Acct_Input_Octets":1024,"Acct_Output_Octets":999,"Acct_Session_Time":4294967296,)"
                    R"("Acct_Input_Gigawords":2,"Acct_Output_Gigawords":0,"in/out_gbytes":"2.1/0.0","Total_cost":4})");

    ASSERT_TRUE(db::GetUserSessionsAll(kPeriod, got, &error)) << error;
    std::vector<std::pair<int64_t, float>> all;
    for (const auto& s : got) all.emplace_back(s.ID, s.TotalCost);
    // This order is oldest first: 1500, 1600, 1650, 1700. It differs from the one-customer read,
    // where the live log runs newest first.
    EXPECT_EQ(all, (std::vector<std::pair<int64_t, float>>{{1, 1.5f}, {10, 4.f}, {14, 4.5f}, {11, 0.f}}));

    // A listed detail table that no longer exists (an archive dropped since)
    // adds nothing: the same costs, and a Warn line naming it.
    Archive(6, "dhs_det_gone", "dhs_sessions_detail", 5, 6, false);
    for (bool oneCustomer : {true, false}) {
        SCOPED_TRACE(oneCustomer ? "GetUserSessions" : "GetUserSessionsAll");
        // A new capture for each round makes each of the two functions log the warning itself; a
        // line left from the first round could not satisfy the second.
        LogCapture log;
        ASSERT_TRUE(oneCustomer ? db::GetUserSessions(1, kPeriod, got, &error)
                                : db::GetUserSessionsAll(kPeriod, got, &error))
            << error;
        std::vector<std::pair<int64_t, float>> costs;
        for (const auto& s : got) costs.emplace_back(s.ID, s.TotalCost);
        EXPECT_EQ(costs, oneCustomer ? (std::vector<std::pair<int64_t, float>>{{1, 1.5f}, {11, 0.f}, {10, 4.f}}) : all);
        EXPECT_TRUE(log.HasLike(Level::Warn, "Session detail table `dhs_det_gone` does not exist",
                                "dhs_det_gone' doesn't exist"))
            << log.All();
    }
    // The missing detail table is tolerated, but its row is removed so that the failure checked
    // next has just one cause, the session log.
    tdb.Exec("DELETE FROM archives WHERE table_name = 'dhs_det_gone'");

    // A listed session log that does not exist fails the whole query.
    Archive(5, "dhs_log_gone", "dhs_sessions_log", 1, 2, false);
    LogCapture log;
    // got was full from the loop above, so its being empty shows that a failed read leaves no old
    // sessions behind.
    EXPECT_FALSE(db::GetUserSessions(1, kPeriod, got, &error));
    EXPECT_TRUE(got.empty());
    EXPECT_NE(error.find("dhs_log_gone"), std::string::npos) << error;
    EXPECT_TRUE(log.HasLike(Level::Info, "", "dhs_log_gone' doesn't exist")) << log.All();
}

// A cost statement that fails for any reason but a missing table fails the
// read, beside a listed archive that was dropped: a session is never shown
// cheaper because the database could not give its cost rows.
TEST_F(StatsQueries, SessionCostsTheDatabaseCannotGiveFailTheRead) {
    // This archive stays listed in all the cases below, so each read meets the tolerated missing
    // table together with the detail table of the case.
    Archive(6, "dhs_det_gone", "dhs_sessions_detail", 1, 2, false);
    tdb.Exec("INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name) VALUES (10, 101, 1600, 'ann');"
             "INSERT INTO dhs_sessions_detail (dhs_sess_id, sum_cost) VALUES (10, 1.5), (10, 2.25)");
    // Statements of this pool get 300 ms.
    db::Options options = testenv::PoolOptions(tdb);
    // The limit must stay well under the 0.4 seconds the slow view below sleeps for each row, and
    // long enough for an ordinary read to finish.
    options.statementTimeout = std::chrono::milliseconds(300);
    std::string error;
    auto quick = db::Database::Open(options, &error);
    ASSERT_TRUE(quick) << error;
    // The session queries take no handle argument, so the pool with the short limit has to be
    // installed for them. The fixture's own handle is put back at the end.
    db::SetHandle(quick);

    struct Case {
        const char* name;
        std::string table;   // the listed detail table
        std::string detail;  // the statements that make it
        std::string fault;   // in the read's error
    };
    // SLEEP returns 0 after waiting, so the slow view would give its rows if it were allowed to
    // finish; time is all that goes wrong there. Error 1356 is the server's answer for a view
    // whose base table is gone, and it must not pass for a missing detail table. A new table name
    // must also be added to the DELETE in the loop.
    const Case cases[] = {
        {"the genuine read", "dhs_det_a", "CREATE TABLE dhs_det_a LIKE dhs_sessions_detail", ""},
        {"a table the server refuses to read (a view of a table gone)", "dhs_det_b",
         "CREATE TABLE dhs_det_base LIKE dhs_sessions_detail; "
         "CREATE VIEW dhs_det_b AS SELECT dhs_sess_id, sum_cost FROM dhs_det_base; DROP TABLE dhs_det_base",
         "Error 1356 "},
        {"a database that does not answer in time", "dhs_det_c",
         "CREATE VIEW dhs_det_c AS SELECT dhs_sess_id, sum_cost FROM dhs_sessions_detail WHERE SLEEP(0.4) = 0",
         db::kErrTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec(c.detail);
        // The previous case's archive row is removed so that one case table is listed at a time.
        // dhs_det_gone is not named here and stays listed.
        tdb.Exec("DELETE FROM archives WHERE table_name IN ('dhs_det_a', 'dhs_det_b', 'dhs_det_c')");
        // create is false because the statements of the case have already made the table or view.
        Archive(6, c.table, "dhs_sessions_detail", 3, 4, false);
        for (bool oneCustomer : {true, false}) {
            SCOPED_TRACE(oneCustomer ? "GetUserSessions" : "GetUserSessionsAll");
            LogCapture log;
            std::vector<db::SessionStatistics> got;
            // Emptied so that a message from an earlier round cannot satisfy the search for the
            // fault below.
            error.clear();
            const bool read = oneCustomer ? db::GetUserSessions(1, kPeriod, got, &error)
                                          : db::GetUserSessionsAll(kPeriod, got, &error);
            EXPECT_TRUE(log.HasPrefix(Level::Warn, "Session detail table `dhs_det_gone` does not exist")) << log.All();
            if (std::string(c.fault).empty()) {
                ASSERT_TRUE(read) << error;
                ASSERT_EQ(got.size(), 1u);
                // The archive of this case has no rows, so the cost comes from the live table
                // alone: 1.5 + 2.25 = 3.75.
                EXPECT_EQ(got[0].TotalCost, 3.75f);
                continue;
            }
            EXPECT_FALSE(read);
            EXPECT_TRUE(got.empty());
            EXPECT_NE(error.find(c.fault), std::string::npos) << error;
            // The warning is kept for a table that does not exist. If it named this one, the
            // failure would have been taken for a dropped archive.
            EXPECT_FALSE(log.HasPrefix(Level::Warn, "Session detail table `" + c.table + "`")) << log.All();
        }
    }
    db::SetHandle(database);
}

TEST_F(StatsQueries, AtMostAHundredSessionsPerLogForOneCustomer) {
    std::string values;
    // The dates run from 1001 to 1150, all inside the period and all different, so the order and
    // the place of the cut are exact.
    for (int i = 1; i <= 150; ++i) values += (i > 1 ? "," : "") + std::string("(101, ") + std::to_string(1000 + i) + ")";
    tdb.Exec("INSERT INTO dhs_sessions_log (account_id, last_update_date) VALUES " + values);
    std::vector<db::SessionStatistics> got;
    std::string error;
    ASSERT_TRUE(db::GetUserSessions(1, kPeriod, got, &error)) << error;
    ASSERT_EQ(got.size(), 100u);
    // The cap keeps the newest rows: 1150 down to 1051 is one hundred dates, and 1001 to 1050 are
    // dropped.
    EXPECT_EQ(got.front().LastUpdateDate, 1150u);
    EXPECT_EQ(got.back().LastUpdateDate, 1051u);

    ASSERT_TRUE(db::GetUserSessionsAll(kPeriod, got, &error)) << error;
    // The read over all customers has no such cap at this size and gives all 150, oldest first.
    ASSERT_EQ(got.size(), 150u);
    EXPECT_EQ(got.front().LastUpdateDate, 1001u);
    EXPECT_EQ(got.back().LastUpdateDate, 1150u);
}

// Rows are grouped by traffic class across accounts and tables, so a class has one line however
// many accounts used it. Class 3 is marked deleted and gives no line, and the rows dated 2000 or
// belonging to account 201 are not counted.
TEST_F(StatsQueries, TrafficMergedPerClassInArrivalOrder) {
    Archive(2, "ipt_arch", "discount_transactions_iptraffic_all", 900, 1100);
    tdb.Exec(R"sql(
INSERT INTO t_class (id, t_class_name, is_deleted) VALUES (1, 'Web', 0), (2, 'Local', 0), (3, 'Gone', 1);
INSERT INTO ipt_arch (account_id, discount_date, t_class, bytes, base_cost, discount, discount_with_tax) VALUES
  (101, 1100, 1, 100, 0.5, 1, 1.2);
INSERT INTO discount_transactions_iptraffic_all (account_id, discount_date, t_class, bytes, base_cost, discount, discount_with_tax) VALUES
  (101, 1500, 1, 200, 0.7, 2, 2.4), (101, 1500, 1, 50, 0.7, 0.5, 0.6), (102, 1400, 1, 10, 0.9, 0.25, 0.3),
  (101, 1600, 2, 5, 0, 0, 0), (101, 1600, 3, 7, 0, 1, 1), (101, 2000, 1, 1000, 0, 1, 1), (201, 1500, 1, 1000, 0, 1, 1);
)sql");
    std::vector<db::TrafficStat> got;
    std::string error;
    ASSERT_TRUE(db::GetUserTrafficStat(userWith({101, 102}), kPeriod, got, &error)) << error;
    ASSERT_EQ(got.size(), 2u);
    // The first row met gives date, account and base cost.
    EXPECT_EQ(got[0].TclassName, "Web");
    EXPECT_EQ(got[0].DiscountDate, 1100);
    EXPECT_EQ(got[0].AccID, 101);
    EXPECT_FLOAT_EQ(got[0].BaseCost, 0.5f);
    // The sums run over the archived row and three live ones: 100 + 200 + 50 + 10 = 360 bytes, a
    // charge of 1 + 2 + 0.5 + 0.25 = 3.75, and 1.2 + 2.4 + 0.6 + 0.3 = 4.5 with tax. The archived
    // row is met first, so its base cost of 0.5 stands and is not added to.
    EXPECT_EQ(got[0].Bytes, 360);
    EXPECT_FLOAT_EQ(got[0].Charge, 3.75f);
    EXPECT_FLOAT_EQ(got[0].ChargeWithTax, 4.5f);
    // A class whose traffic cost nothing is still listed.
    EXPECT_EQ(got[1], (db::TrafficStat{"Local", 1600, 101, 5, 0, 0, 0}));

    std::string json;
    // The base cost of 0.7f has to print as 0.7. Widened to double before printing, it would show
    // the digits of its nearest float, 0.69999998 and so on.
    ASSERT_TRUE(json::Marshal(db::TrafficStat{"Web", 1100, 101, 360, 0.7f, 3.75f, 4.5f}, json, &error));
    EXPECT_EQ(json, R"({"TclassName":"Web","DiscountDate":1100,"AccID":101,"Bytes":360,"BaseCost":0.7,)"
                    R"("Charge":3.75,"ChargeWithTax":4.5})");
}

// Unlike the session read, this one does not add costs up: call 5 has two cost rows and gives two
// lines. The archived call 1 takes its cost from the detail archive of the same period, so the
// live row of 100 with its id must not count. Call 7, received at 999, is just outside.
TEST_F(StatsQueries, CallsWithBoundsIncludedOncePerCostRow) {
    Archive(3, "tel_log_a", "tel_sessions_log", 900, 1100);
    Archive(4, "tel_det_a", "tel_sessions_detail", 900, 1100);
    tdb.Exec(R"sql(
INSERT INTO tel_log_a (id, account_id, recv_date, session_start_date, Acct_Session_Time, Called_Station_Id) VALUES
  (1, 101, 1000, 990, 10, 'arch');
INSERT INTO tel_det_a (dhs_sess_id, sum_cost) VALUES (1, 0.5);
INSERT INTO tel_sessions_log (id, account_id, recv_date, session_start_date, Acct_Session_Time, Called_Station_Id,
                              Calling_Station_Id, User_Name, Acct_Status_Type, h323_disconnect_cause, zone_id, did) VALUES
  (5, 101, 2000, 1990, 60, '555', '777', 'ann', 2, '10', 3, 4),
  (6, 102, 1500, 1490, 5, 'free', '', '', 0, '', 0, 0),
  (7, 101, 999, 0, 0, 'early', '', '', 0, '', 0, 0),
  (8, 201, 1500, 0, 0, 'bob', '', '', 0, '', 0, 0);
INSERT INTO tel_sessions_detail (dhs_sess_id, sum_cost) VALUES (5, 1.0), (5, 2.0), (1, 100);
)sql");
    const db::User ann = userWith({101, 102});
    std::vector<db::TelephonyStat> got;
    std::string error;
    ASSERT_TRUE(db::GetTelephonyReports(ann, kPeriod, got, &error)) << error;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].CalledID, "arch");
    EXPECT_FLOAT_EQ(got[0].Cost, 0.5f);
    EXPECT_EQ(got[1].CalledID, "555");
    EXPECT_EQ(got[2].CalledID, "555");
    // Only the sum is checked, because the test does not fix which of the two cost rows comes
    // first.
    EXPECT_FLOAT_EQ(got[1].Cost + got[2].Cost, 3.f);
    // Call 6 has no cost row at all, yet it is listed once with a cost of 0.
    EXPECT_EQ(got[3], (db::TelephonyStat{1490, 5, "free", "", "", 0, 0, "", 0, 0}));

    std::string json;
    db::TelephonyStat call = got[1];
    // got[1] may carry either 1.0 or 2.0, so the cost is set before the exact JSON is compared.
    call.Cost = 1;
    ASSERT_TRUE(json::Marshal(call, json, &error));
    EXPECT_EQ(json, R"({"session_start_date":1990,"session_time":60,"called_id":"555","calling_id":"777",)"
                    R"("user_name":"ann","status_type":2,"cost":1,"disconnect_cause":"10","zone_id":3,"dir_id":4})");

    // A log archive without a detail archive of its period is read without cost rows.
    Archive(3, "tel_log_b", "tel_sessions_log", 1200, 1300);
    // The id 5 is chosen because the live detail table has cost rows for it. One line with a cost
    // of 0 proves that they are not borrowed for this archived call.
    tdb.Exec("INSERT INTO tel_log_b (id, account_id, recv_date, Called_Station_Id) VALUES (5, 102, 1250, 'b')");
    LogCapture log;
    ASSERT_TRUE(db::GetTelephonyReports(ann, kPeriod, got, &error)) << error;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].CalledID, "arch");
    EXPECT_FLOAT_EQ(got[0].Cost, 0.5f);
    EXPECT_EQ(got[1].CalledID, "b");
    EXPECT_FLOAT_EQ(got[1].Cost, 0.f);
    EXPECT_TRUE(log.Has(Level::Warn, "No call detail archive for the call log archive tel_log_b")) << log.All();
}

// Each case spoils the archives table or its contents, so each builds a database of its own
// instead of sharing the fixture's.
TEST(StatsArchives, Failures) {
    const db::User ann = userWith({101});
    struct Case {
        std::string name;
        std::string setup;
        std::string logged;  // a line of this level and ending
        Level level;
    };
    // Statistics are never answered, nor cached, without their archived rows
    // as though there were none.
    const std::vector<Case> cases{
        {"an unreadable archive list fails the query", "DROP TABLE archives", "archives' doesn't exist", Level::Error},
        {"a listed archive that does not exist fails the query",
         "INSERT INTO archives (table_type, table_name, start_date, end_date) VALUES (7, 'pt_gone', 0, 5000)",
         "pt_gone' doesn't exist", Level::Info},
        {"a table name that is no plain identifier fails the query",
         "INSERT INTO archives (table_type, table_name, start_date, end_date) VALUES (1, 'x` pt --', 0, 5000)",
         "names a table that cannot be read: x` pt --", Level::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::TestDatabase fresh;
        auto handle = testenv::OpenHandle(fresh);
        fresh.Exec(kUsers);
        // This live payment is inside the period, so a query that passed over the broken archive
        // would return a line, and the checks for false and empty would catch it.
        fresh.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
                   "(101, 1500, 1, 1)");
        fresh.Exec(c.setup);
        LogCapture log;
        std::vector<db::Statistics> got;
        std::string error;
        EXPECT_FALSE(db::GetFullUserStatistics(ann, kPeriod, got, &error));
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(log.HasLike(c.level, "", c.logged)) << log.All();

        // The all-accounts query of the report cache alike.
        log.Clear();
        EXPECT_FALSE(db::GetFullUserStatisticsAll(kPeriod, got, &error));
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(log.HasLike(c.level, "", c.logged)) << log.All();
    }
}

}  // namespace
