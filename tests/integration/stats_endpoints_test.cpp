// The statistics endpoints through the real route table over loopback, behind
// a real session, against the tests' MariaDB; and the report cache they read
// while it is filled.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "db/stats.hpp"
#include "fakes/busy_workers.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/loop_ticks.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fiber.hpp"
#include "session/session.hpp"
#include "stats/report_cache.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using testenv::LogCapture;

// A year of 365.25 days in seconds: 365.25 * 86400 = 31557600. The tests set dates just on either
// side of this limit, so it has to agree with the limit the endpoints and the cache's pruning use.
constexpr int64_t kYear = 31557600;

// User 1 owns accounts 101 and 102, user 2 owns 201.
constexpr const char* kUsers = R"sql(
INSERT INTO users (id, login, basic_account) VALUES (1, 'ann', 101), (2, 'bob', 201);
INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102), (2, 201);
INSERT INTO payment_methods (id, name) VALUES (1, 'Cash');
INSERT INTO t_class (id, t_class_name) VALUES (1, 'Web');
)sql";

// The endpoints that take a period, by range or by dates. /statistics is left out because it is
// asked without one here and writes its empty list from the database differently, so the loops
// over these paths handle it on its own.
const std::vector<std::string> kPeriodPaths{"/customer_api/auth/full_statistics",
                                            "/customer_api/auth/block_statistics", "/customer_api/auth/sessions",
                                            "/customer_api/auth/traffic", "/customer_api/auth/telephony"};

std::string S(int64_t v) { return std::to_string(v); }

// Gives one expected element of a statistics reply by encoding a db::Statistics, so field names
// and order follow the encoder. It adds no brackets, commas or newline; the callers build
// "[a,b]\n" around it. The check is an EXPECT because a gtest ASSERT can't be used in a function
// that returns a value.
std::string line(int64_t account, const std::string& event, int64_t date, const std::string& amount) {
    std::string out;
    std::string error;
    EXPECT_TRUE(json::Marshal(db::Statistics{account, event, date, amount}, out, &error)) << error;
    return out;
}

// Builds the user in memory, with no look at the database: the accounts are those passed in, in
// that order, so a test can give a customer none, unknown ones or another order than
// users_accounts has. The login is "ann" whatever the id.
db::User customer(int64_t id, std::vector<int64_t> accounts) {
    db::User user;
    user.ID = id;
    user.Login = "ann";
    for (int64_t a : accounts) {
        db::Account account;
        account.ID = a;
        user.Accounts.push_back(account);
    }
    return user;
}

class StatsEndpoints : public ::testing::Test {
protected:
    // The setting is removed before stats::Init, so no fill starts in the background and each test
    // begins with a cache that is not done. Requests therefore go to the database until the test
    // itself calls FillCache. Everyone starts logged in as user 1 with accounts 101 and 102.
    void SetUp() override {
        testenv::UnsetSetting("use_report_cache");
        stats::Init();
        database = testenv::OpenHandle(tdb);
        tdb.Exec(kUsers);
        portal::Init();
        std::string error;
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        base = portalServer.Base();
        LoginAs(customer(1, {101, 102}));
    }

    // The cache outlives the fixture, so it is reset here for the next test. The server is stopped
    // first, so that none of its requests is still reading the cache while it is emptied.
    void TearDown() override {
        portalServer.Stop();
        testenv::UnsetSetting("use_report_cache");
        stats::Init();
    }

    // Replaces the cookie, so every later Get is made as this user. A failed ASSERT leaves only
    // this function, not the test that called it.
    void LoginAs(const db::User& user) {
        cookie = testenv::SessionCookie(user);
        ASSERT_FALSE(cookie.empty());
    }

    // Sends one request with the current cookie; an empty cookie sends no Cookie header at all,
    // which is how a test asks without a session. A transport failure is recorded but does not
    // stop the test, and the response is returned as it is for the caller's own checks.
    http::ClientResponse Get(const std::string& target) {
        http::ClientRequest req;
        req.method = "GET";
        req.url = base + target;
        if (!cookie.empty()) req.headers = {{"Cookie", cookie}};
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }

    // The body of a successful list reply.
    std::string List(const std::string& target) {
        // The status and the type are checked without stopping, so on a refusal the body comes
        // back too and the caller's comparison shows what was answered instead.
        auto resp = Get(target);
        EXPECT_EQ(resp.status, 200) << target;
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << target;
        return resp.body;
    }

    testenv::TestDatabase tdb;
    // Declared after tdb, so it is destroyed before it: members go in reverse order, and the
    // handle must not outlast the database it was opened on.
    std::shared_ptr<db::Database> database;
    testenv::PortalServer portalServer;
    std::string base;
    std::string cookie;
};

TEST_F(StatsEndpoints, NeedASession) {
    // Without a cookie Get sends no session. The period is a valid one, so the 401 has to come
    // from the session check and not from the parameters.
    cookie.clear();
    for (const std::string& path : kPeriodPaths) EXPECT_EQ(Get(path + "?range=3").status, 401) << path;
    EXPECT_EQ(Get("/customer_api/auth/statistics").status, 401);
}

TEST_F(StatsEndpoints, PeriodRefusals) {
    const int64_t now = sys::UnixSeconds();
    struct Case {
        std::string query;
        std::string message;
    };
    // A range that is present and not empty decides alone: "1x" is refused although valid dates
    // follow it. An empty range counts as absent and leads on to the dates. A start that is no
    // number gets the same answer as one more than a year back, and so does an empty end beside a
    // valid start, while leaving the end out altogether is reported as missing.
    const std::vector<Case> cases{
        {"range=2", "Url Param 'range' has unsupported, value in [1,3,6,12] allowed"},
        {"range=1x&start_date=" + S(now - 10) + "&end_date=" + S(now),
         "Url Param 'range' has unsupported, value in [1,3,6,12] allowed"},
        {"range=24&range=3", "Url Param 'range' has unsupported, value in [1,3,6,12] allowed"},
        {"range=", "Url Param 'start_date' or 'end_date' is missing"},
        {"", "Url Param 'start_date' or 'end_date' is missing"},
        {"start_date=" + S(now - 10), "Url Param 'start_date' or 'end_date' is missing"},
        {"end_date=" + S(now), "Url Param 'start_date' or 'end_date' is missing"},
        {"start_date=&end_date=", "Url Param 'start_date' or 'end_date' is missing"},
        {"start_date=abc&end_date=" + S(now), "startDate less than year ago. Max report timerange is year"},
        {"start_date=" + S(now - kYear - 60) + "&end_date=" + S(now),
         "startDate less than year ago. Max report timerange is year"},
        {"start_date=" + S(now - 10) + "&end_date=", "endDate less than year ago. Max report timerange is year"},
    };
    // Every case runs against every path, since the period rules are the same for all five. The
    // log capture is made anew for each request, so a message left by an earlier case can't
    // satisfy the check.
    for (const std::string& path : kPeriodPaths) {
        for (const Case& c : cases) {
            SCOPED_TRACE(path + "?" + c.query);
            LogCapture log;
            auto resp = Get(path + "?" + c.query);
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.body, "{\"error\":\"" + c.message + "\"}\n");
            EXPECT_TRUE(log.Has(Level::Error, c.message)) << log.All();
        }
    }
    // Only the first value of a parameter counts.
    EXPECT_EQ(List("/customer_api/auth/block_statistics?range=3&range=24"), "[]\n");
    // Sixty seconds inside the year, the counterpart of the refused case sixty seconds outside it;
    // the margin allows for the clock moving on between taking now and the server's own check. The
    // second start_date, 1, would be refused if it were the one read.
    EXPECT_EQ(List("/customer_api/auth/block_statistics?start_date=" + S(now - kYear + 60) + "&end_date=" + S(now) +
                   "&start_date=1"),
              "[]\n");
}

TEST_F(StatsEndpoints, EmptyAnswersFromTheDatabase) {
    // /statistics writes "no list" as null; the others write [].
    EXPECT_EQ(List("/customer_api/auth/statistics"), "null\n");
    for (const std::string& path : kPeriodPaths) EXPECT_EQ(List(path + "?range=12"), "[]\n") << path;

    // A customer without accounts.
    LoginAs(customer(3, {}));
    // Having no accounts changes nothing in the form of the answer: this list is still null and
    // the others are still [].
    EXPECT_EQ(List("/customer_api/auth/statistics"), "null\n");
    for (const std::string& path : kPeriodPaths) EXPECT_EQ(List(path + "?range=1"), "[]\n") << path;

    // A failing query is never an empty answer: 400 "Internal error" and an
    // Error line naming the statistics.
    LoginAs(customer(1, {101, 102}));
    // Two missing tables are enough to make the three requests below fail: blocks_info holds the
    // blocks, and payment_methods gives payments the name shown as their event.
    tdb.Exec("DROP TABLE blocks_info; DROP TABLE payment_methods");
    LogCapture log;
    // The name line here is the expected start of the log message and hides the helper function
    // line() inside the loop.
    for (const auto& [path, line] : std::vector<std::pair<std::string, std::string>>{
             {"/customer_api/auth/block_statistics?range=3", "Block statistics not read: "},
             {"/customer_api/auth/full_statistics?range=3", "Full statistics not read: "},
             {"/customer_api/auth/statistics", "Statistics not read: "}}) {
        auto resp = Get(path);
        EXPECT_EQ(resp.status, 400) << path;
        EXPECT_EQ(resp.body, "{\"error\":\"Internal error\"}\n") << path;
        EXPECT_TRUE(log.HasLike(Level::Error, line, "doesn't exist")) << path << "\n" << log.All();
    }
    // The database's own message is logged at Info as well. The text begins after the schema name,
    // which belongs to the test database and so can't be written out here.
    EXPECT_TRUE(log.HasLike(Level::Info, "", "blocks_info' doesn't exist")) << log.All();
}

TEST_F(StatsEndpoints, PeriodFromDatesAndCorrections) {
    // Three blocks: one of account 101 older than a day, one of 102 from 3000 seconds ago, and one
    // of 201 with that same time. The last belongs to user 2, so its absence from every answer
    // shows that the period doesn't widen the selection beyond the session's accounts.
    const int64_t now = sys::UnixSeconds();
    tdb.Exec("INSERT INTO blocks_info (account_id, block_type, start_date, expire_date) VALUES "
             "(101, 1, " + S(now - 100000) + ", 0), (102, 2, " + S(now - 3000) + ", 0), (201, 1, " + S(now - 3000) +
             ", 0)");
    const std::string older = R"({"account_id":101,"block_type":1,"start_date":)" + S(now - 100000) +
                              R"(,"expire_date":0})";
    const std::string newer = R"({"account_id":102,"block_type":2,"start_date":)" + S(now - 3000) +
                              R"(,"expire_date":0})";
    EXPECT_EQ(List("/customer_api/auth/block_statistics?start_date=" + S(now - 4000) + "&end_date=" + S(now)),
              "[" + newer + "]\n");
    // A start in the future becomes a day ago; an end before it a day after it.
    LogCapture log;
    // The start becomes now - 86400, and the end, now - 90000, then lies before it and is moved
    // too. The corrected period holds the block at now - 3000 but not the one at now - 100000, so
    // the answer shows that the new dates were used and not just logged.
    EXPECT_EQ(List("/customer_api/auth/block_statistics?start_date=" + S(now + 3600) + "&end_date=" + S(now - 90000)),
              "[" + newer + "]\n");
    EXPECT_TRUE(log.Has(Level::Error,
                        "startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)"));
    EXPECT_TRUE(log.Has(Level::Error,
                        "endData < startDate , set EndDate = (Current Unixtimestamp + seconds of the day)"));
    // An end slightly in the future is accepted as it stands. The two blocks belong to different
    // accounts, and either order passes the check below.
    const std::string both = List("/customer_api/auth/block_statistics?start_date=" + S(now - kYear + 60) +
                                  "&end_date=" + S(now + 100));
    EXPECT_TRUE(both == "[" + older + "," + newer + "]\n" || both == "[" + newer + "," + older + "]\n") << both;
}

TEST_F(StatsEndpoints, RecentStatisticsShowAHundredLines) {
    const int64_t now = sys::UnixSeconds();
    std::string values;
    // Row i is dated now - 1000 - i, so the rows run from now - 1001 back to now - 1250. They are
    // inserted newest first, which keeps insertion order from passing for the oldest-first order
    // expected of the cache.
    for (int i = 1; i <= 250; ++i) values += (i > 1 ? "," : "") + std::string("(101, ") + S(now - 1000 - i) + ", 1, 1)";
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES " + values);

    // Despite its name it returns the decoded lines, since both their number and their dates are
    // checked. Strict decoding also makes it a check of the reply's form.
    auto count = [](const std::string& body) {
        std::vector<db::Statistics> lines;
        std::string error;
        EXPECT_TRUE(json::Unmarshal(body, lines, json::Mode::Strict, &error)) << error;
        return lines;
    };
    // From the database: the newest 100.
    auto lines = count(List("/customer_api/auth/statistics"));
    // The newest hundred are rows 1 to 100, dated now - 1001 down to now - 1100, with the newest
    // in front.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front().Date, now - 1001);
    EXPECT_EQ(lines.back().Date, now - 1100);

    // From the cache: its first 100, oldest first.
    stats::FillCache(db::RangeDate{now - kYear, now});
    ASSERT_TRUE(stats::IsDone());
    lines = count(List("/customer_api/auth/statistics"));
    ASSERT_EQ(lines.size(), 100u);
    // Oldest first, the hundred lines are rows 250 down to 151: now - 1250 up to now - 1151. The
    // database and the cache thus show opposite ends of the same data.
    EXPECT_EQ(lines.front().Date, now - 1250);
    EXPECT_EQ(lines.back().Date, now - 1151);
}

// A list longer than a fiber encodes at once goes to a worker; with none free
// the fiber encodes it in shares, yielding between them, to the same text.
TEST_F(StatsEndpoints, ALongListIsTheSameWithoutAWorkerFree) {
    const int64_t now = sys::UnixSeconds();
    std::string values;
    // Each row has its own date and its own amount, so a share that was lost, repeated or put in
    // the wrong place would change the text.
    for (int i = 1; i <= 2500; ++i)
        values += (i > 1 ? "," : "") + std::string("(101, ") + S(now - 1000 - i) + ", " + S(i) + ", 1)";
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES " + values);
    const std::string path = "/customer_api/auth/full_statistics?range=12";
    // The reference text, taken while workers are free. Decoding it and counting 2500 lines makes
    // sure that the comparison below is between two full lists and not between two equally short
    // ones.
    const std::string onWorker = List(path);
    std::vector<db::Statistics> lines;
    std::string error;
    ASSERT_TRUE(json::Unmarshal(onWorker, lines, json::Mode::Strict, &error)) << error;
    ASSERT_EQ(lines.size(), 2500u);

    // Keeps the workers occupied until the end of the test. The check on Blocked() matters: with
    // no worker held, the second request could take the same way as the first and the test would
    // prove nothing.
    testenv::BusyWorkers busy;
    ASSERT_GT(busy.Blocked(), 0);
    EXPECT_EQ(List(path), onWorker);
}

TEST_F(StatsEndpoints, TheFilledCacheAnswersPaymentsBlocksAndSessions) {
    const int64_t now = sys::UnixSeconds();
    tdb.Exec(R"sql(
INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES
  (101, )sql" + S(now - 1000) + R"sql(, 1, 1), (102, )sql" + S(now - 2000) + R"sql(, 2, 1),
  (101, )sql" + S(now - 40000000) + R"sql(, 3, 1), (201, )sql" + S(now - 1500) + R"sql(, 9, 1);
INSERT INTO blocks_info (account_id, block_type, start_date, expire_date) VALUES
  (101, 1, )sql" + S(now - 500) + R"sql(, 0), (102, 2, )sql" + S(now - 8000000) + R"sql(, 0);
INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name) VALUES (7, 102, )sql" + S(now - 300) +
             R"sql(, 'ann');
)sql");
    // The window starts at 0 so that the payment from 40000000 seconds ago, more than a year, is
    // held as well. It is needed below to tell "everything held" from a real period.
    stats::FillCache(db::RangeDate{0, now + 10});
    ASSERT_TRUE(stats::IsDone());
    // Rows the cache does not hold: the endpoints must not see them.
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES (101, " +
             S(now - 100) + ", 4, 1)");
    // Added after the fill like the payment above, but this row has to show up: it is what the
    // traffic request below answers with, which proves that the request went to the database.
    tdb.Exec("INSERT INTO discount_transactions_iptraffic_all (account_id, discount_date, t_class, bytes) VALUES "
             "(101, " + S(now - 100) + ", 1, 64)");

    // Account 102 comes first on purpose, so its payment at now - 2000 precedes the older one of
    // account 101. Account 555 has no rows and must add nothing.
    LoginAs(customer(1, {102, 101, 555}));  // account after account in the session's order
    const std::string p102 = line(102, "Cash", now - 2000, "+2.00");
    const std::string pOld = line(101, "Cash", now - 40000000, "+3.00");
    const std::string p101 = line(101, "Cash", now - 1000, "+1.00");
    EXPECT_EQ(List("/customer_api/auth/statistics"), "[" + p102 + "," + pOld + "," + p101 + "]\n");
    // "12" is everything held, also what lies outside the year.
    EXPECT_EQ(List("/customer_api/auth/full_statistics?range=12"), "[" + p102 + "," + pOld + "," + p101 + "]\n");
    // Three months leave out the payment of 40000000 seconds ago but keep both recent ones, still
    // account by account.
    EXPECT_EQ(List("/customer_api/auth/full_statistics?range=3"), "[" + p102 + "," + p101 + "]\n");
    // Dates: strictly inside.
    EXPECT_EQ(List("/customer_api/auth/full_statistics?start_date=" + S(now - 2000) + "&end_date=" + S(now - 1000)),
              "[]\n");
    // With the bounds exactly on the two payments, now - 2000 and now - 1000, neither was
    // returned; moving each bound out by one second brings both in.
    EXPECT_EQ(List("/customer_api/auth/full_statistics?start_date=" + S(now - 2001) + "&end_date=" + S(now - 999)),
              "[" + p102 + "," + p101 + "]\n");
    // The block of account 102 is 8000000 seconds old, about 92.6 days, and so falls just outside
    // three months. Only the block of account 101 is left.
    EXPECT_EQ(List("/customer_api/auth/block_statistics?range=3"),
              R"([{"account_id":101,"block_type":1,"start_date":)" + S(now - 500) + R"(,"expire_date":0}])" "\n");
    EXPECT_EQ(List("/customer_api/auth/sessions?range=1"),
              R"([{"id":7,"account_id":102,"last_update_date":)" + S(now - 300) +
                  R"(,"User_Name":"ann","Acct_Input_Octets":0,"Acct_Output_Octets":0,"Acct_Session_Time":0,)"
                  R"("Acct_Input_Gigawords":0,"Acct_Output_Gigawords":0,"in/out_gbytes":"0.0/0.0","Total_cost":0}])"
                  "\n");
    // Traffic always comes from the database.
    EXPECT_EQ(List("/customer_api/auth/traffic?range=1"),
              R"([{"TclassName":"Web","DiscountDate":)" + S(now - 100) +
                  R"(,"AccID":101,"Bytes":64,"BaseCost":0,"Charge":0,"ChargeWithTax":0}])" "\n");

    // Nothing cached for the customer: [] from every cached endpoint.
    LoginAs(customer(3, {}));
    // The form tells the source: for a customer with nothing to show, the database path of this
    // endpoint writes null, while the cache writes [].
    EXPECT_EQ(List("/customer_api/auth/statistics"), "[]\n");
    EXPECT_EQ(List("/customer_api/auth/sessions?range=12"), "[]\n");
    LoginAs(customer(3, {999}));
    EXPECT_EQ(List("/customer_api/auth/full_statistics?range=12"), "[]\n");
}

// A live session whose cost rows lie partly in an archived detail table (the
// billing system's archiving moves them with their ids) costs the sum of all
// of them, from the database and from the cache alike.
TEST_F(StatsEndpoints, ASessionCostsItsRowsInEveryDetailTable) {
    const int64_t now = sys::UnixSeconds();
    // The session's cost is split as 1.5 + 2.25 in the live detail table and 0.25 in the archived
    // one, 4 in all. The archive is listed for now - 9000 to now - 5000 while the session is dated
    // now - 300, so its rows must be counted even though the session lies outside the archive's
    // dates.
    tdb.Exec("CREATE TABLE dhs_det_arch LIKE dhs_sessions_detail;"
             "INSERT INTO archives (archive_id, table_type, table_name, start_date, end_date) VALUES "
             "(1, 6, 'dhs_det_arch', " + S(now - 9000) + ", " + S(now - 5000) + ");"
             "INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name) VALUES (7, 101, " +
             S(now - 300) + ", 'ann');"
             "INSERT INTO dhs_sessions_detail (dhs_sess_id, sum_cost) VALUES (7, 1.5), (7, 2.25);"
             "INSERT INTO dhs_det_arch (dhs_sess_id, sum_cost) VALUES (7, 0.25)");
    const std::string want = R"([{"id":7,"account_id":101,"last_update_date":)" + S(now - 300) +
                             R"(,"User_Name":"ann","Acct_Input_Octets":0,"Acct_Output_Octets":0,"Acct_Session_Time":0,)"
                             R"("Acct_Input_Gigawords":0,"Acct_Output_Gigawords":0,"in/out_gbytes":"0.0/0.0","Total_cost":4}])"
                             "\n";
    // Makes certain that the first answer is the database's; otherwise both requests could be
    // served by the same path.
    ASSERT_FALSE(stats::IsDone());
    EXPECT_EQ(List("/customer_api/auth/sessions?range=1"), want);

    stats::FillCache(db::RangeDate{now - kYear, now + 10});
    ASSERT_TRUE(stats::IsDone());
    // With the live rows gone, a fresh sum would be only the archived 0.25, so an unchanged 4 must
    // have come from the cache.
    tdb.Exec("DELETE FROM dhs_sessions_detail");  // the cache answers, not the database
    EXPECT_EQ(List("/customer_api/auth/sessions?range=1"), want);
}

// A session-detail archive listed but dropped since adds nothing: the page and
// the cache's fill give the cost of the rows there are, live and archived,
// with a Warn line naming the table. A cost statement the database refuses
// for another reason fails the page and leaves the cache unread.
TEST_F(StatsEndpoints, ADroppedDetailArchiveAddsNothingToASessionsCost) {
    const int64_t now = sys::UnixSeconds();
    // Gives the statement that lists a table as a detail archive. It ends in a semicolon so that
    // several can be joined in one Exec, and it doesn't require the table to exist, which is what
    // the test relies on.
    const auto listed = [&](const std::string& table) {
        return "INSERT INTO archives (archive_id, table_type, table_name, start_date, end_date) VALUES (1, 6, '" +
               table + "', " + S(now - 9000) + ", " + S(now - 5000) + ");";
    };
    // Three archives are listed: dhs_det_arch exists and holds 0.25, dhs_det_gone was never
    // created, and dhs_det_bad is a view whose base table is dropped straight after. The first
    // must be counted, the second skipped, and the third must make the whole cost query fail.
    tdb.Exec("CREATE TABLE dhs_det_arch LIKE dhs_sessions_detail;" + listed("dhs_det_arch") + listed("dhs_det_gone") +
             "INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name) VALUES (7, 101, " +
             S(now - 300) +
             ", 'ann');"
             "INSERT INTO dhs_sessions_detail (dhs_sess_id, sum_cost) VALUES (7, 1.5), (7, 2.25);"
             "INSERT INTO dhs_det_arch (dhs_sess_id, sum_cost) VALUES (7, 0.25);"
             // A detail table the server cannot read: a view of a table gone.
             "CREATE TABLE dhs_det_base LIKE dhs_sessions_detail;"
             "CREATE VIEW dhs_det_bad AS SELECT dhs_sess_id, sum_cost FROM dhs_det_base; DROP TABLE dhs_det_base;" +
             listed("dhs_det_bad"));
    const std::string want =
        R"([{"id":7,"account_id":101,"last_update_date":)" + S(now - 300) +
        R"(,"User_Name":"ann","Acct_Input_Octets":0,"Acct_Output_Octets":0,"Acct_Session_Time":0,)"
        R"("Acct_Input_Gigawords":0,"Acct_Output_Gigawords":0,"in/out_gbytes":"0.0/0.0","Total_cost":4}])"
        "\n";
    const std::string warn = "Session detail table `dhs_det_gone` does not exist";
    LogCapture log;
    // The unreadable view refuses the page outright: no session is returned with a cost that might
    // be too low.
    auto refused = Get("/customer_api/auth/sessions?range=1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "{\"error\":\"Internal error\"}\n");
    stats::FillCache(db::RangeDate{now - kYear, now + 10});
    EXPECT_FALSE(stats::IsDone());
    // 1356 is the server's error for a view that refers to something invalid, and differs from the
    // one for a missing table. That difference is what separates a failure from an archive that
    // may be skipped.
    EXPECT_TRUE(log.HasLike(Level::Error, "Fail while getted  user sessions stat, err:Error 1356 ", "")) << log.All();

    // Only the listing of the view is removed. dhs_det_gone stays listed, so the next answers have
    // to cope with it and still reach 1.5 + 2.25 + 0.25 = 4.
    tdb.Exec("DELETE FROM archives WHERE table_name = 'dhs_det_bad'");
    // Cleared before each of the next two steps, so that the page and the fill must each write the
    // warning themselves.
    log.Clear();
    EXPECT_EQ(List("/customer_api/auth/sessions?range=1"), want);
    EXPECT_TRUE(log.HasLike(Level::Warn, warn, "dhs_det_gone' doesn't exist")) << log.All();
    log.Clear();
    stats::FillCache(db::RangeDate{now - kYear, now + 10});
    ASSERT_TRUE(stats::IsDone());
    EXPECT_TRUE(log.HasLike(Level::Warn, warn, "dhs_det_gone' doesn't exist")) << log.All();
    tdb.Exec("DELETE FROM dhs_sessions_detail");  // the cache answers, not the database
    EXPECT_EQ(List("/customer_api/auth/sessions?range=1"), want);
}

TEST_F(StatsEndpoints, RefreshesOverlapAndHoldEachRowOnce) {
    // Thirty seconds back, so that rows can be dated at and after the fill's end without lying in
    // the future.
    const int64_t t0 = sys::UnixSeconds() - 30;  // the end of the initial fill's window
    const auto payment = [&](int64_t account, int64_t date, int amount) {
        tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES (" +
                 S(account) + ", " + S(date) + ", " + S(amount) + ", 1)");
    };
    payment(101, t0 - 10, 4);
    tdb.Exec("INSERT INTO blocks_info (account_id, block_type, start_date) VALUES (101, 1, " + S(t0 - 10) + ");"
             "INSERT INTO dhs_sessions_log (id, account_id, last_update_date, Acct_Input_Octets) VALUES (7, 101, " +
             S(t0 - 10) + ", 1024)");
    stats::FillCache(db::RangeDate{t0 - kYear, t0});  // as if it took 5 seconds

    // Committed after the fill had read: dated in the second it ended, and
    // earlier, while it ran; a session that went on meanwhile.
    payment(101, t0, 2);
    payment(102, t0 - 3, 3);
    // The session keeps its id 7 but has a new date and new octets. Reading it again must replace
    // the held row: the reply below has one session with 2048 octets, not two and not the old
    // 1024.
    tdb.Exec("INSERT INTO blocks_info (account_id, block_type, start_date) VALUES (102, 2, " + S(t0) + ");"
             "UPDATE dhs_sessions_log SET last_update_date = " + S(t0 - 1) + ", Acct_Input_Octets = 2048 WHERE id = 7");

    const int64_t t1 = sys::UnixSeconds();
    // The next window starts 65 seconds before the end of the last one, well beyond the 5 seconds
    // that fill took, so it covers the payment at t0 - 3. The overlap also reads the rows at t0 -
    // 10 again, which is why the cache has to recognise rows it holds.
    const db::RangeDate first = stats::RefreshRange(t1, t0, 5);
    EXPECT_EQ(first.StartDate, t0 - 65);
    EXPECT_EQ(first.EndDate, t1);
    stats::RemoveOldCacheRecords(t1);
    stats::FillCache(first);
    // A second refresh reads the same rows again.
    stats::FillCache(stats::RefreshRange(t1 + 1, t1, 1));
    ASSERT_TRUE(stats::IsDone());

    // Three payments after three fills that overlap: each appears once, and a row added late takes
    // its place by date within its account.
    EXPECT_EQ(List("/customer_api/auth/statistics"),
              "[" + line(101, "Cash", t0 - 10, "+4.00") + "," + line(101, "Cash", t0, "+2.00") + "," +
                  line(102, "Cash", t0 - 3, "+3.00") + "]\n");
    EXPECT_EQ(List("/customer_api/auth/block_statistics?range=12"),
              R"([{"account_id":101,"block_type":1,"start_date":)" + S(t0 - 10) +
                  R"(,"expire_date":0},{"account_id":102,"block_type":2,"start_date":)" + S(t0) +
                  R"(,"expire_date":0}])" "\n");
    EXPECT_EQ(List("/customer_api/auth/sessions?range=12"),
              R"([{"id":7,"account_id":101,"last_update_date":)" + S(t0 - 1) +
                  R"(,"User_Name":"","Acct_Input_Octets":2048,"Acct_Output_Octets":0,"Acct_Session_Time":0,)"
                  R"("Acct_Input_Gigawords":0,"Acct_Output_Gigawords":0,"in/out_gbytes":"0.2/0.0","Total_cost":0}])"
                  "\n");

    // A row aged out is forgotten with its id: read again, it is held again.
    stats::RemoveOldCacheRecords(t0 - 10 + kYear);
    EXPECT_EQ(stats::FetchStatsViaUser(customer(1, {101})).size(), 1u);
    // The window covers both payments again. The one at t0 is still held and must not be doubled;
    // the dropped one must come back, which it could not if its id were still remembered as held.
    stats::FillCache(db::RangeDate{t0 - 20, t1 + 1});
    EXPECT_EQ(stats::FetchStatsViaUser(customer(1, {101})).size(), 2u);
}

TEST_F(StatsEndpoints, TheCacheHoldsArchivedRowsWhoseIdsRepeatLiveOnes) {
    const int64_t now = sys::UnixSeconds();
    const int64_t t = now - 100000;  // the archived rows' time
    // Each archived copy numbers its rows itself: its ids repeat the live table's.
    tdb.Exec("CREATE TABLE pt_arch LIKE payment_transactions; CREATE TABLE dta_arch LIKE discount_transactions_all;"
             "CREATE TABLE dhs_arch LIKE dhs_sessions_log;"
             "INSERT INTO archives (archive_id, table_type, table_name, start_date, end_date) VALUES "
             "(1, 7, 'pt_arch', " + S(t - 1000) + ", " + S(t + 1000) + "), (1, 1, 'dta_arch', " + S(t - 1000) + ", " +
             S(t + 1000) + "), (1, 5, 'dhs_arch', " + S(t - 1000) + ", " + S(t + 1000) + ");"
             "INSERT INTO pt_arch (id, account_id, actual_date, payment_incurrency, method) VALUES (1, 101, " + S(t) +
             ", 100, 1);"
             "INSERT INTO payment_transactions (id, account_id, actual_date, payment_incurrency, method) VALUES "
             "(1, 101, " + S(now - 1000) + ", 5, 1);"
             "INSERT INTO dta_arch (id, account_id, discount_date, discount_with_tax, slink_id) VALUES (1, 102, " +
             S(t + 1) + ", 7, 1);"
             "INSERT INTO discount_transactions_all (id, account_id, discount_date, discount_with_tax, slink_id) "
             "VALUES (1, 102, " + S(now - 900) + ", 3, 1);"
             "INSERT INTO dhs_arch (id, account_id, last_update_date, User_Name) VALUES (7, 101, " + S(t + 2) +
             ", 'archived');"
             "INSERT INTO dhs_sessions_log (id, account_id, last_update_date, User_Name) VALUES (7, 101, " +
             S(now - 800) + ", 'live')");
    const std::string paidArchived = line(101, "Cash", t, "+100.00");
    const std::string paidLive = line(101, "Cash", now - 1000, "+5.00");
    const std::string chargedArchived = line(102, "Payment", t + 1, "-7.00");
    const std::string chargedLive = line(102, "Payment", now - 900, "-3.00");
    // Asks the endpoint anew at each call and returns just the user names in reply order. The two
    // sessions share id and account, so the name is what tells the archived from the live one.
    auto sessionNames = [&] {
        std::vector<db::SessionStatistics> sessions;
        std::string error;
        EXPECT_TRUE(json::Unmarshal(List("/customer_api/auth/sessions?range=12"), sessions, json::Mode::Strict, &error))
            << error;
        std::vector<std::string> names;
        for (const auto& s : sessions) names.push_back(s.UserName);
        return names;
    };
    const std::vector<std::string> bothSessions{"archived", "live"};

    // The database: every row, oldest first.
    ASSERT_FALSE(stats::IsDone());
    // The database sorts by date across accounts: t, t + 1, now - 1000, now - 900, so 101 and 102
    // alternate. The cache's list further down groups the same four lines by account.
    EXPECT_EQ(List("/customer_api/auth/full_statistics?range=12"),
              "[" + paidArchived + "," + chargedArchived + "," + paidLive + "," + chargedLive + "]\n");
    EXPECT_EQ(sessionNames(), bothSessions);

    // The cache, after the initial fill and a refresh that reads the same rows
    // again: every row once, account after account.
    stats::FillCache(db::RangeDate{now - kYear, now});
    // Passing 200000 seconds as the last fill's duration moves the window's start back beyond the
    // archived rows at now - 100000, so both copies of every pair are read a second time.
    stats::FillCache(stats::RefreshRange(now, now - 1, 200000));
    ASSERT_TRUE(stats::IsDone());
    const std::string cached = "[" + paidArchived + "," + paidLive + "," + chargedArchived + "," + chargedLive + "]\n";
    EXPECT_EQ(List("/customer_api/auth/statistics"), cached);
    EXPECT_EQ(List("/customer_api/auth/full_statistics?range=12"), cached);
    EXPECT_EQ(sessionNames(), bothSessions);
}

TEST(StatsReportCacheFill, PruneDropsRowsAYearOld) {
    testenv::TestDatabase tdb;
    auto database = testenv::OpenHandle(tdb);
    tdb.Exec(kUsers);
    stats::Init();
    const int64_t now = sys::UnixSeconds();
    const int64_t yearAgo = now - kYear;
    // Each kind gets two rows, one exactly a year old and one a second younger, to fix which side
    // of the limit the limit itself belongs to.
    for (int64_t d : {yearAgo, yearAgo + 1}) {
        tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
                 "(101, " + S(d) + ", 1, 1)");
        tdb.Exec("INSERT INTO blocks_info (account_id, start_date) VALUES (101, " + S(d) + ")");
        tdb.Exec("INSERT INTO dhs_sessions_log (account_id, last_update_date) VALUES (101, " + S(d) + ")");
    }
    stats::FillCache(db::RangeDate{0, now});
    const db::User ann = customer(1, {101});
    // Confirms that the fill took in both payments; without that, a single row after the prune
    // would not show that anything had been removed.
    ASSERT_EQ(stats::FetchStatsViaUser(ann).size(), 2u);

    LogCapture log;
    // Pruning drops rows dated now - kYear or earlier and keeps those from one second later. It
    // does not make a filled cache unreadable: IsDone stays true.
    stats::RemoveOldCacheRecords(now);
    EXPECT_TRUE(stats::IsDone());
    // The range "12" returns everything held, so the empty period passed with it has no effect on
    // what comes back.
    auto full = stats::FetchFullStatsViaUser(ann, "12", {});
    auto blocks = stats::FetchBlockViaUser(ann, "12", {});
    auto sessions = stats::FetchSessionsViaUser(ann, "12", {});
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(full[0].Date, yearAgo + 1);
    EXPECT_EQ(blocks[0].StartDate, yearAgo + 1);
    EXPECT_EQ(sessions[0].LastUpdateDate, static_cast<uint32_t>(yearAgo + 1));
    // The whole log is compared, so a prune that goes well writes these two lines and nothing
    // else.
    EXPECT_EQ(log.Take(), (LogCapture::Lines{{Level::Info, "Start of report cache garbage collector"},
                                             {Level::Info, "Done of report cache garbage collector"}}));

    // A refresh appends behind the rows held.
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
             "(101, " + S(now + 5) + ", 2, 1)");
    // The window touches the previous one and reaches beyond now to take in the new payment, which
    // must end up behind the remaining old one.
    stats::FillCache(db::RangeDate{now, now + 10});
    full = stats::FetchStatsViaUser(ann);
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[1].Date, now + 5);
    stats::Init();
}

// A failed query leaves its kind of rows out, and the cache is not read
// (the statistics go to the database) until a fill reads every kind: a
// customer is never shown a cache that lacks rows as if there were none.
TEST(StatsReportCacheFill, AFailedQueryLeavesTheCacheUnreadUntilAFillSucceeds) {
    testenv::TestDatabase tdb;
    auto database = testenv::OpenHandle(tdb);
    tdb.Exec(kUsers);
    stats::Init();
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
             "(101, 1500, 1, 1)");
    tdb.Exec("INSERT INTO dhs_sessions_log (account_id, last_update_date) VALUES (101, 1500)");
    tdb.Exec("INSERT INTO blocks_info (account_id, block_type, start_date, expire_date) VALUES (101, 1, 1500, 0)");
    // Renamed and not dropped, so that the block row survives and the later fill can find it.
    tdb.Exec("RENAME TABLE blocks_info TO blocks_away");
    LogCapture log;
    stats::FillCache(db::RangeDate{1000, 2000});
    EXPECT_FALSE(stats::IsDone());
    EXPECT_TRUE(log.HasLike(Level::Error, "Fail while getted block user stat, err:", "blocks_info' doesn't exist"))
        << log.All();
    const db::User ann = customer(1, {101});
    // The fetch functions return what is held even though the cache is not done. Whoever calls
    // them to answer a customer therefore has to look at IsDone first; an empty block list here
    // means "not read", not "none".
    EXPECT_EQ(stats::FetchStatsViaUser(ann).size(), 1u);
    EXPECT_EQ(stats::FetchSessionsViaUser(ann, "12", {}).size(), 1u);
    EXPECT_TRUE(stats::FetchBlockViaUser(ann, "12", {}).empty());
    // A prune does not make it readable either.
    stats::RemoveOldCacheRecords(1600);
    EXPECT_FALSE(stats::IsDone());

    // The same window read again, whole this time.
    tdb.Exec("RENAME TABLE blocks_away TO blocks_info");
    // Payments and sessions were already held from the first attempt. They are read again without
    // being doubled, and the blocks are added.
    stats::FillCache(db::RangeDate{1000, 2000});
    EXPECT_TRUE(stats::IsDone());
    EXPECT_EQ(stats::FetchStatsViaUser(ann).size(), 1u);
    EXPECT_EQ(stats::FetchBlockViaUser(ann, "12", {}).size(), 1u);

    // Now two kinds fail at once: payments need payment_methods and sessions need users_accounts.
    // Both are logged, so one failure does not keep the other from being tried, and a cache that
    // was done becomes unread again.
    tdb.Exec("DROP TABLE payment_methods; DROP TABLE users_accounts");
    log.Clear();
    stats::FillCache(db::RangeDate{1000, 2000});
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Fail while getted full user stat, err:")) << log.All();
    EXPECT_TRUE(log.HasPrefix(Level::Error, "Fail while getted  user sessions stat, err:")) << log.All();
    EXPECT_FALSE(stats::IsDone());
    stats::Init();
}

// A fill holds the cache across its statements (here a database that stopped
// answering): a fiber's read waits for it parked, its loop serving the others,
// and up to its request's deadline only; then it fails as a statement that ran
// out. Once the fill has ended, a read that waited gets the rows.
TEST(StatsReportCacheFill, AFibersReadWaitsParkedForAFillUpToItsDeadline) {
    testenv::TestDatabase tdb;
    testenv::DatabaseOutage outage(tdb);
    tdb.Exec(kUsers);
    stats::Init();
    const int64_t now = sys::UnixSeconds();
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
             "(101, " + S(now - 100) + ", 1, 1)");
    // A first, complete fill puts one payment in the cache. It is the row the second read has to
    // find after the wait.
    stats::FillCache(db::RangeDate{now - kYear, now});
    ASSERT_TRUE(stats::IsDone());
    const db::User ann = customer(1, {101});

    // The database must be stalled before the thread starts, or the fill could finish before
    // anything had to wait for it. The thread then stays inside FillCache until Resume.
    outage.Stall();
    std::thread fill([&] { stats::FillCache(db::RangeDate{now - 10, now + 10}); });
    // The fill holds the cache once it says it is not done.
    for (int i = 0; i < 500 && stats::IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(stats::IsDone());

    LogCapture log;
    boost::asio::io_context loop;
    // Keeps counting on the loop while the fiber waits, which is the evidence that the loop is not
    // blocked. It also keeps the loop alive, so it has to be stopped for run() to return.
    testenv::LoopTicks ticks(loop);
    int ticksWhileFirstWaited = 0;
    std::string firstError, secondError;
    // Each starts at the value its read must not leave behind: the first has to become 0 and the
    // second 1, so a read that never took place can't pass.
    size_t firstRows = 1, secondRows = 0;
    runtime::fiber::Start(
        loop,
        [&] {
            {
                // The inner block ends this 200 ms deadline before the second read sets its own.
                runtime::fiber::DeadlineScope deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
                firstRows = stats::FetchStatsViaUser(ann, &firstError).size();
            }
            // Taken before the database is resumed, so the ticks counted fall within the time the
            // first read spent waiting.
            ticksWhileFirstWaited = ticks.Count();
            // The fiber itself lets the fill go on, which it can do only because its first read
            // gave up. The second read then starts while the fill may still hold the cache, and
            // has 30 seconds to wait for it.
            outage.Resume();
            runtime::fiber::DeadlineScope deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            secondRows = stats::FetchStatsViaUser(ann, &secondError).size();
        },
        [&] { ticks.Stop(); });
    loop.run();
    // The thread uses locals of this test, so it has to end before they are checked and destroyed.
    fill.join();

    EXPECT_EQ(firstRows, 0u);
    EXPECT_EQ(firstError, "sql: the database did not answer in time (the report cache is being filled)");
    EXPECT_TRUE(log.Has(Level::Error, "Report cache not read for user 1: " + firstError)) << log.All();
    EXPECT_GT(ticksWhileFirstWaited, 0);
    EXPECT_EQ(secondError, "");
    EXPECT_EQ(secondRows, 1u);
    EXPECT_TRUE(stats::IsDone());
    // Neither wait went through the blocking workers, so waiting for the cache does not use up a
    // thread.
    EXPECT_EQ(runtime::BlockingTrips(), 0u);
    stats::Init();
}

TEST(StatsReportCacheFill, OnlyTheExactSwitchStartsTheFill) {
    testenv::TestDatabase tdb;
    auto database = testenv::OpenHandle(tdb);
    tdb.Exec(kUsers);
    tdb.Exec("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) VALUES "
             "(101, " + S(sys::UnixSeconds() - 100) + ", 1, 1)");
    const db::User ann = customer(1, {101});
    // The switch is compared exactly: "True" with a capital, "yes" and "1" all leave the cache
    // off.
    for (const char* off : {"True", "yes", "1", ""}) {
        testenv::SetSetting("use_report_cache", off);
        LogCapture log;
        stats::Init();
        // Time for a fill started by mistake to run and be noticed; without the pause, the checks
        // could pass before it had begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(stats::IsDone()) << off;
        // No fill; a value that is not a switch's is named (unset or empty says nothing).
        const std::string named = "use_report_cache is not true or false: " + std::string(off) +
                                  "; the report cache is off";
        // *off is the first character, which is zero for the empty string: that value expects no
        // log line, the others expect exactly one.
        const LogCapture::Lines want = *off ? LogCapture::Lines{{Level::Error, named}} : LogCapture::Lines();
        EXPECT_EQ(log.Take(), want) << off;
        EXPECT_TRUE(stats::FetchStatsViaUser(ann).empty());
    }

    testenv::SetSetting("use_report_cache", "true");
    LogCapture log;
    stats::Init();
    for (int i = 0; i < 100 && !stats::IsDone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(stats::IsDone());
    EXPECT_EQ(stats::FetchStatsViaUser(ann).size(), 1u);
    // The cache can be readable slightly before the closing line is logged, so the test waits up
    // to a second for that line before comparing the whole log.
    for (int i = 0; i < 100 && !log.Has(Level::Info, "Report cache filling is done"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.Take(),
              (LogCapture::Lines{
                  {Level::Info, "Was started cache filling, while it in progress requests will be send in DB dirrectly"},
                  {Level::Info, "Report cache filling is done"}}));

    // Init again: the cache is empty and off, the earlier task ends.
    testenv::UnsetSetting("use_report_cache");
    // With the setting removed, Init has to undo a finished fill as well: the row held a moment
    // ago is gone and requests would go to the database again.
    stats::Init();
    EXPECT_FALSE(stats::IsDone());
    EXPECT_TRUE(stats::FetchStatsViaUser(ann).empty());
}

}  // namespace
