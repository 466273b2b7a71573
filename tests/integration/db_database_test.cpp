// The database pool against the tests' MariaDB server: bound parameters,
// strict sessions, connection character set and collation, lost connections,
// transactions and use from many threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/database.hpp"
#include "db/fields.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/db_outage.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "runtime/fiber.hpp"
#include "runtime/loop.hpp"

namespace dbtest {

struct Item {
    int64_t ID = 0;
    std::string S;
    std::optional<std::string> N;
    int64_t I = 0;
    double D = 0;
};

DB_FIELDS(Item) {
    v("id", s.ID);
    v("s", s.S);
    v("n", s.N);
    v("i", s.I);
    v("d", s.D);
}

struct Session {
    int64_t ID = 0;
    std::string Charset;
    std::string Collation;
    std::string Client;
    std::string Results;
};

DB_FIELDS(Session) {
    v("id", s.ID);
    v("cs", s.Charset);
    v("co", s.Collation);
    v("cl", s.Client);
    v("rs", s.Results);
}

}  // namespace dbtest

namespace {

using namespace std::chrono_literals;
using dbtest::Item;
using testenv::TestDatabase;

class DbPool : public ::testing::Test {
protected:
    void SetUp() override {
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
    }

    static void CreateItems(TestDatabase& tdb) {
        tdb.Exec(
            "CREATE TABLE items (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, s VARCHAR(20) NOT NULL DEFAULT '', "
            "n VARCHAR(20) NULL, i BIGINT NOT NULL DEFAULT 0, d DOUBLE NOT NULL DEFAULT 0) "
            "DEFAULT CHARSET=utf8mb4");
    }

    // A pool of at most `limit` connections, open and idle (with the
    // statement timeout given, if any).
    static std::shared_ptr<db::Database> OpenWithLimit(TestDatabase& tdb, std::size_t limit,
                                                       std::chrono::milliseconds timeout = {}) {
        db::Options o = testenv::PoolOptions(tdb);
        o.maxOpen = o.maxIdle = limit;
        if (timeout.count() > 0) o.statementTimeout = timeout;
        std::string error;
        auto database = db::Database::Open(o, &error);
        EXPECT_TRUE(database) << error;
        return database;
    }

    static int64_t ConnectionID(db::Executor& ex) {
        db::Rows rows;
        std::string error;
        EXPECT_TRUE(ex.Query("SELECT CONNECTION_ID()", {}, rows, &error)) << error;
        int64_t id = 0;
        if (!rows.Empty()) {
            EXPECT_TRUE(rows.ScanColumn(0, 0, id, &error)) << error;
        }
        return id;
    }

    // Runs exercise(who) on this thread, then in a fiber on a loop of its own.
    static void OnThreadAndInFiber(const std::function<void(const std::string&)>& exercise) {
        exercise("thread");
        boost::asio::io_context loop;
        bool ran = false;
        runtime::fiber::Start(
            loop,
            [&] {
                exercise("fiber");
                ran = true;
            },
            nullptr);
        loop.run();
        EXPECT_TRUE(ran);
    }

    // Waits until the server no longer lists the connection.
    static bool WaitGone(TestDatabase& tdb, int64_t id) {
        for (int i = 0; i < 200; ++i) {
            auto rows = tdb.Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = " +
                                  std::to_string(id));
            if (rows[0]["n"] == "0") return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(DbPool, BoundParametersTravelUnchanged) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    struct Case {
        std::string s;
        std::optional<std::string> n;
        int64_t i;
        double d;
    };
    std::vector<Case> cases{
        {"O'Brien\"; --", std::nullopt, std::numeric_limits<int64_t>::min(), 0.1 + 0.2},
        {"x' OR '1'='1", std::string("\\"), std::numeric_limits<int64_t>::max(), -1e-300},
        {"Привет ✓", std::string(""), 0, 123456789.125},
        {"", std::string("a\0b", 3), -1, 0},
    };
    std::string error;
    int64_t lastID = 0;
    for (const auto& c : cases) {
        db::ExecResult r;
        ASSERT_TRUE(database->Exec("INSERT INTO items (s, n, i, d) VALUES (?, ?, ?, ?)", {c.s, c.n, c.i, c.d}, &r,
                                   &error))
            << error;
        EXPECT_EQ(r.RowsAffected, 1);
        EXPECT_GT(r.LastInsertId, lastID);
        lastID = r.LastInsertId;
    }
    std::vector<Item> items;
    ASSERT_TRUE(database->Select("SELECT id, s, n, i, d FROM items ORDER BY id", {}, items, &error)) << error;
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(items[k].S, cases[k].s) << k;
        EXPECT_EQ(items[k].N, cases[k].n) << k;
        EXPECT_EQ(items[k].I, cases[k].i) << k;
        EXPECT_EQ(items[k].D, cases[k].d) << k;
    }
    EXPECT_EQ(items.back().ID, lastID);
    EXPECT_EQ(tdb.Query("SHOW TABLES LIKE 'items'").size(), 1u);

    // Parameters must match the placeholders.
    EXPECT_FALSE(database->Exec("INSERT INTO items (s) VALUES (?)", {"a", "b"}, nullptr, &error));
    EXPECT_EQ(error, "sql: expected 1 arguments, got 2");
}

TEST_F(DbPool, NoRowsAndNullIntoNonNullableMember) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    Item item;
    std::string error;
    EXPECT_FALSE(database->Get("SELECT id, s, n, i, d FROM items WHERE id = ?", {1}, item, &error));
    EXPECT_EQ(error, "sql: no rows in result set");
    EXPECT_TRUE(db::IsNoRows(error));

    tdb.Exec("INSERT INTO items (s, n) VALUES ('a', NULL)");
    EXPECT_TRUE(database->Get("SELECT id, s, n, i, d FROM items", {}, item, &error)) << error;
    EXPECT_FALSE(item.N.has_value());
    // n read into a member that is not optional: column index 3 of this select.
    EXPECT_FALSE(database->Get("SELECT id, i, d, n AS s FROM items", {}, item, &error));
    EXPECT_EQ(error, "sql: Scan error on column index 3, name \"s\": converting NULL to string is unsupported");
    EXPECT_FALSE(db::IsNoRows(error));
}

// That the server's own modes stay is checked with a server that is not
// strict, below; the global mode is not compared here, as that test changes it
// for a moment.
TEST_F(DbPool, SessionsAreStrict) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    db::Rows rows;
    std::string error;
    ASSERT_TRUE(database->Query("SELECT CONCAT(@@SESSION.sql_mode, ',')", {}, rows, &error)) << error;
    EXPECT_NE(rows.rows[0][0].bytes.find("STRICT_TRANS_TABLES,"), std::string::npos) << rows.rows[0][0].bytes;

    // An over-long value is refused, not stored cut.
    EXPECT_FALSE(database->Exec("INSERT INTO items (s) VALUES (?)", {std::string(21, 'x')}, nullptr, &error));
    EXPECT_EQ(error, "Error 1406 (22001): Data too long for column 's' at row 1");
    EXPECT_TRUE(tdb.Query("SELECT id FROM items").empty());
    EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES (?)", {std::string(20, 'x')}, nullptr, &error)) << error;
}

// The server's own mode without strictness: the pool adds it and keeps the rest.
// The global mode is changed for the moment it takes to open one connection;
// sessions that other tests open meanwhile are only less strict than usual.
TEST_F(DbPool, StrictModeIsAddedWhenTheServerIsNotStrict) {
    TestDatabase tdb;
    CreateItems(tdb);
    std::string saved = tdb.Query("SELECT @@GLOBAL.sql_mode AS m")[0]["m"].value_or("");
    struct Restore {
        TestDatabase& tdb;
        std::string mode;
        ~Restore() { tdb.Exec("SET GLOBAL sql_mode = '" + mode + "'"); }
    } restore{tdb, saved};
    tdb.Exec("SET GLOBAL sql_mode = 'ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
    std::string error;
    auto database = db::Database::Open(testenv::PoolOptions(tdb), &error);
    ASSERT_TRUE(database) << error;
    tdb.Exec("SET GLOBAL sql_mode = '" + saved + "'");

    db::Rows rows;
    ASSERT_TRUE(database->Query("SELECT @@SESSION.sql_mode", {}, rows, &error)) << error;
    EXPECT_EQ(rows.rows[0][0].bytes, "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION");
    EXPECT_FALSE(database->Exec("INSERT INTO items (s) VALUES (?)", {std::string(25, 'y')}, nullptr, &error));
    EXPECT_EQ(error, "Error 1406 (22001): Data too long for column 's' at row 1");
}

TEST_F(DbPool, CharsetAndCollationOnEveryPooledConnection) {
    TestDatabase tdb;
    struct Case {
        std::string charset, collation;
        std::string wantCharset, wantCollation;
    };
    std::vector<Case> cases{
        {"", "", "utf8mb4", "utf8mb4_general_ci"},
        {"latin1", "", "latin1", "latin1_swedish_ci"},
        {"", "utf8mb4_unicode_ci", "utf8mb4", "utf8mb4_unicode_ci"},
        {"", "latin1_bin", "latin1", "latin1_bin"},
        {"utf8mb4", "utf8mb4_bin", "utf8mb4", "utf8mb4_bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("charset '" + c.charset + "', collation '" + c.collation + "'");
        db::Options o = testenv::PoolOptions(tdb);
        o.charset = c.charset;
        o.collation = c.collation;
        std::string error;
        auto database = db::Database::Open(o, &error);
        ASSERT_TRUE(database) << error;
        // Four transactions held at once: four connections of the pool.
        std::vector<std::unique_ptr<db::Tx>> txs;
        std::set<int64_t> ids;
        for (int k = 0; k < 4; ++k) {
            txs.push_back(database->Begin(&error));
            ASSERT_TRUE(txs.back()) << error;
            dbtest::Session s;
            ASSERT_TRUE(txs.back()->Get("SELECT CONNECTION_ID() AS id, @@character_set_connection AS cs, "
                                        "@@collation_connection AS co, @@character_set_client AS cl, "
                                        "@@character_set_results AS rs",
                                        {}, s, &error))
                << error;
            ids.insert(s.ID);
            EXPECT_EQ(s.Charset, c.wantCharset);
            EXPECT_EQ(s.Collation, c.wantCollation);
            EXPECT_EQ(s.Client, c.wantCharset);
            EXPECT_EQ(s.Results, c.wantCharset);
        }
        EXPECT_EQ(ids.size(), 4u);
        EXPECT_EQ(database->OpenConnections(), 4u);
    }

    struct Bad {
        std::string charset, collation, error;
    };
    std::vector<Bad> bad{
        {"nosuch", "", "Can't initialize character set nosuch"},
        {"", "utf8mb4_nosuch_ci", "Unknown collation: 'utf8mb4_nosuch_ci'"},
        {"latin1", "utf8mb4_bin", "COLLATION 'utf8mb4_bin' is not valid for CHARACTER SET 'latin1'"},
        {"utf8mb4; DROP TABLE x", "", "invalid character set name: utf8mb4; DROP TABLE x"},
        {"", "x' OR 1", "invalid collation name: x' OR 1"},
    };
    for (const auto& b : bad) {
        db::Options o = testenv::PoolOptions(tdb);
        o.charset = b.charset;
        o.collation = b.collation;
        std::string error;
        EXPECT_FALSE(db::Database::Open(o, &error)) << b.charset << b.collation;
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
    }
}

TEST_F(DbPool, WrongPasswordOrPortFailsToOpen) {
    TestDatabase tdb;
    db::Options o = testenv::PoolOptions(tdb);
    o.password = "wrong";
    std::string error;
    EXPECT_FALSE(db::Database::Open(o, &error));
    EXPECT_EQ(error.rfind("Error 1045 (28000): Access denied for user 'portal_test'", 0), 0u) << error;

    o = testenv::PoolOptions(tdb);
    o.port = "12x";
    EXPECT_FALSE(db::Database::Open(o, &error));
    EXPECT_EQ(error, "invalid port: 12x");
}

TEST_F(DbPool, ConnectionKilledByTheServerIsReplacedForTheNextStatement) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    int64_t first = ConnectionID(*database);
    ASSERT_GT(first, 0);
    EXPECT_EQ(ConnectionID(*database), first);  // the idle connection is reused

    tdb.Exec("KILL CONNECTION " + std::to_string(first));
    ASSERT_TRUE(WaitGone(tdb, first));

    std::string error;
    EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES (?)", {"after kill"}, nullptr, &error)) << error;
    int64_t second = ConnectionID(*database);
    EXPECT_NE(second, first);
    EXPECT_EQ(database->OpenConnections(), 1u);
    EXPECT_EQ(tdb.Query("SELECT s FROM items").size(), 1u);

    // The process-wide handle reaches the same pool.
    EXPECT_EQ(ConnectionID(*db::Handle()), second);
}

// A connection's socket stays registered with the loop whose fiber last
// waited on it: it moves with the connection to another loop's fiber and to a
// thread outside the loops, and leaves its loop before it closes, so that a
// new connection's socket (likely under the same number) is waited on afresh.
// A wait the loop never answered would end each statement at its deadline.
TEST_F(DbPool, ConnectionsWaitedOnByTheLoopsMoveBetweenThemAndCloseCleanly) {
    TestDatabase tdb;
    auto database = OpenWithLimit(tdb, 1, 5s);
    ASSERT_TRUE(database);

    // Runs statements in a fiber on the loop, and the connection they used.
    auto onLoop = [&](boost::asio::io_context& loop) {
        std::promise<int64_t> used;
        boost::asio::post(loop, [&] {
            runtime::fiber::Start(loop, [&] {
                int64_t id = 0;
                for (int i = 0; i < 5; ++i) {
                    const int64_t now = ConnectionID(*database);
                    if (i > 0) {
                        EXPECT_EQ(now, id);
                    }
                    id = now;
                }
                used.set_value(id);
            }, nullptr);
        });
        auto answer = used.get_future();
        EXPECT_EQ(answer.wait_for(60s), std::future_status::ready);
        return answer.get();
    };
    boost::asio::io_context& a = runtime::NextLoop();
    boost::asio::io_context& b = runtime::NextLoop();  // the same loop on a machine of one core

    const int64_t first = onLoop(a);
    ASSERT_GT(first, 0);
    EXPECT_EQ(onLoop(b), first);
    EXPECT_EQ(ConnectionID(*database), first);  // on this thread, outside the loops
    EXPECT_EQ(onLoop(a), first);

    tdb.Exec("KILL CONNECTION " + std::to_string(first));
    ASSERT_TRUE(WaitGone(tdb, first));
    const int64_t second = onLoop(b);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(onLoop(a), second);
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// The library closes the socket of a connection it finds lost, and the next
// socket of the process (here the connection of a pool opened then, waited
// on from the same loop) likely gets the same number: when the lost connection then
// leaves, the other's registration with the loop stays, and its statements
// are answered (a wait the loop never answers would end at the deadline).
TEST_F(DbPool, ASocketThatTookALostConnectionsNumberStaysOnTheLoop) {
    TestDatabase tdb;
    auto open = [&] { return OpenWithLimit(tdb, 1, 5s); };
    auto lost = open();
    ASSERT_TRUE(lost);
    std::shared_ptr<db::Database> other;
    boost::asio::io_context& loop = runtime::NextLoop();
    std::promise<void> finished;
    boost::asio::post(loop, [&] {
        runtime::fiber::Start(loop, [&] {
            std::string error;
            auto tx = lost->Begin(&error);
            ASSERT_TRUE(tx) << error;
            const int64_t id = ConnectionID(*tx);  // its socket is now registered with the loop
            tdb.Exec("KILL CONNECTION " + std::to_string(id));
            ASSERT_TRUE(WaitGone(tdb, id));
            db::Rows rows;
            EXPECT_FALSE(tx->Query("SELECT 1", {}, rows, &error));  // found lost: the library closes its socket
            other = open();  // a new socket
            ASSERT_TRUE(other);
            EXPECT_GT(ConnectionID(*other), 0);  // waited on from this loop
            tx.reset();  // the lost connection leaves
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(other->Query("SELECT 1", {}, rows, &error)) << error;
            }
        }, [&] { finished.set_value(); });
    });
    EXPECT_EQ(finished.get_future().wait_for(60s), std::future_status::ready);
}

TEST_F(DbPool, WriteThatLostItsConnectionIsAnErrorAndNotRunAgain) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    int64_t id = ConnectionID(*database);

    std::atomic<bool> done{false};
    bool ok = true;
    std::string error;
    std::thread writer([&] {
        // i records the connection that ran the insert.
        ok = database->Exec("INSERT INTO items (s, i) VALUES ('slow', CONNECTION_ID() + 0 * SLEEP(5))", {}, nullptr,
                            &error);
        done = true;
    });
    // Kill it while the server runs it (not while it is being prepared).
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        seen = !tdb.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id) +
                          " AND INFO LIKE 'INSERT INTO items%' AND STATE = 'User sleep'")
                    .empty();
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(seen);
    tdb.Exec("KILL CONNECTION " + std::to_string(id));
    writer.join();
    // The server may abort the insert or finish it before closing the
    // connection; either way it ran once, on the killed connection.
    auto rows = tdb.Query("SELECT i FROM items");
    if (ok) {
        ASSERT_EQ(rows.size(), 1u);
    } else {
        EXPECT_FALSE(error.empty());
        EXPECT_LE(rows.size(), 1u);
    }
    if (!rows.empty()) {
        EXPECT_EQ(rows[0]["i"], std::to_string(id));
    }

    // The pool goes on with a new connection.
    EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('next')", {}, nullptr, &error)) << error;
    EXPECT_NE(ConnectionID(*database), id);
}

TEST_F(DbPool, TransactionWhoseConnectionWasKilledFailsAndThePoolGoesOn) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    std::string error;
    auto tx = database->Begin(&error);
    ASSERT_TRUE(tx) << error;
    ASSERT_TRUE(tx->Exec("INSERT INTO items (s) VALUES ('lost')", {}, nullptr, &error)) << error;
    int64_t id = ConnectionID(*tx);
    tdb.Exec("KILL CONNECTION " + std::to_string(id));
    ASSERT_TRUE(WaitGone(tdb, id));

    // Never moved to another connection: the transaction is gone with it.
    EXPECT_FALSE(tx->Exec("INSERT INTO items (s) VALUES ('after')", {}, nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(tx->Exec("INSERT INTO items (s) VALUES ('again')", {}, nullptr, &error));
    EXPECT_FALSE(tx->Commit(&error));
    tx.reset();
    EXPECT_TRUE(tdb.Query("SELECT id FROM items").empty());

    EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('pool')", {}, nullptr, &error)) << error;
    EXPECT_EQ(tdb.Query("SELECT id FROM items").size(), 1u);
}

TEST_F(DbPool, UpdateCountsMatchedRows) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    tdb.Exec("INSERT INTO items (id, s) VALUES (1, 'same')");
    struct Case {
        std::string s;
        int64_t id;
        int64_t affected;
    };
    for (const Case& c : {Case{"same", 1, 1}, Case{"other", 1, 1}, Case{"x", 99, 0}}) {
        db::ExecResult r;
        std::string error;
        ASSERT_TRUE(database->Exec("UPDATE items SET s = ? WHERE id = ?", {c.s, c.id}, &r, &error)) << error;
        EXPECT_EQ(r.RowsAffected, c.affected) << c.s << " " << c.id;
    }
}

TEST_F(DbPool, TransactionsCommitRollBackAndStayOnOneConnection) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    std::string error;
    {
        auto tx = database->Begin(&error);
        ASSERT_TRUE(tx) << error;
        ASSERT_TRUE(tx->Exec("INSERT INTO items (s) VALUES ('in tx')", {}, nullptr, &error)) << error;
        db::Rows rows;
        ASSERT_TRUE(tx->Query("SELECT s FROM items", {}, rows, &error)) << error;
        EXPECT_EQ(rows.Size(), 1u);  // its own write
        ASSERT_TRUE(database->Query("SELECT s FROM items", {}, rows, &error)) << error;
        EXPECT_EQ(rows.Size(), 0u);  // not yet for others
        // Destroyed without commit: rolled back.
    }
    EXPECT_TRUE(tdb.Query("SELECT id FROM items").empty());

    auto tx = database->Begin(&error);
    ASSERT_TRUE(tx) << error;
    ASSERT_TRUE(tx->Exec("INSERT INTO items (s) VALUES ('kept')", {}, nullptr, &error)) << error;
    ASSERT_TRUE(tx->Commit(&error)) << error;
    EXPECT_EQ(tdb.Query("SELECT id FROM items").size(), 1u);
    EXPECT_FALSE(tx->Exec("INSERT INTO items (s) VALUES ('late')", {}, nullptr, &error));
    EXPECT_EQ(error, "sql: transaction has already been committed or rolled back");
    EXPECT_FALSE(tx->Rollback(&error));

    // A failing statement inside leaves the transaction to be rolled back.
    tx = database->Begin(&error);
    ASSERT_TRUE(tx->Exec("DELETE FROM items", {}, nullptr, &error)) << error;
    EXPECT_FALSE(tx->Exec("INSERT INTO items (s) VALUES (?)", {std::string(30, 'z')}, nullptr, &error));
    ASSERT_TRUE(tx->Rollback(&error)) << error;
    EXPECT_EQ(tdb.Query("SELECT id FROM items").size(), 1u);
    EXPECT_LE(database->OpenConnections(), 2u);
}

TEST_F(DbPool, ManyThreadsShareThePool) {
    TestDatabase tdb;
    CreateItems(tdb);
    db::Options o = testenv::PoolOptions(tdb);
    o.maxIdle = 4;
    std::string error;
    auto database = db::Database::Open(o, &error);
    ASSERT_TRUE(database) << error;
    const int kThreads = 16, kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                std::string err;
                db::ExecResult r;
                std::string s = "t" + std::to_string(t) + "-" + std::to_string(k);
                if (!database->Exec("INSERT INTO items (s, i) VALUES (?, ?)", {s, t}, &r, &err)) {
                    ++failures;
                    continue;
                }
                Item item;
                if (!database->Get("SELECT id, s, n, i, d FROM items WHERE id = ?", {r.LastInsertId}, item, &err) ||
                    item.S != s || item.I != t) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tdb.Query("SELECT id FROM items").size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_LE(database->OpenConnections(), 4u);  // the rest closed when given back
    EXPECT_LE(database->IdleConnections(), 4u);
}

// Statements of fibers on a loop wait for the server without blocking the
// loop: its timer fires while a slow statement runs; fibers that find no free
// connection wait for one in turn, as a thread using the pool the blocking way
// does at the same time, over the same connections.
TEST_F(DbPool, FibersWaitForTheDatabaseWithoutBlockingTheirLoop) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = OpenWithLimit(tdb, 2);
    ASSERT_TRUE(database);

    boost::asio::io_context loop;
    bool slowDone = false, tickWhileSlow = false;
    int ended = 0, failures = 0;
    runtime::fiber::Start(
        loop,
        [&] {
            db::Rows rows;
            std::string err;
            if (!database->Query("SELECT SLEEP(0.5) AS s", {}, rows, &err) || rows.Size() != 1) ++failures;
            slowDone = true;
        },
        [&] { ++ended; });
    boost::asio::steady_timer tick(loop, 100ms);
    tick.async_wait([&](const boost::system::error_code&) { tickWhileSlow = !slowDone; });

    const int kFibers = 8, kOutside = 20;
    for (int k = 0; k < kFibers; ++k) {
        runtime::fiber::Start(
            loop,
            [&, k] {
                EXPECT_TRUE(runtime::fiber::InFiber());
                std::string err, s = "fiber-" + std::to_string(k);
                db::ExecResult r;
                Item item;
                if (!database->Exec("INSERT INTO items (s, i) VALUES (?, ?)", {s, k}, &r, &err) ||
                    !database->Get("SELECT id, s, n, i, d FROM items WHERE id = ?", {r.LastInsertId}, item, &err) ||
                    item.S != s || item.I != k) {
                    ADD_FAILURE() << s << ": " << err;
                    ++failures;
                }
            },
            [&] { ++ended; });
    }
    std::thread outside([&] {
        EXPECT_FALSE(runtime::fiber::InFiber());
        for (int k = 0; k < kOutside; ++k) {
            std::string err;
            EXPECT_TRUE(database->Exec("INSERT INTO items (s, i) VALUES ('outside', ?)", {k}, nullptr, &err)) << err;
        }
    });
    loop.run();
    outside.join();

    EXPECT_TRUE(tickWhileSlow) << "the loop was blocked by the slow statement";
    EXPECT_TRUE(slowDone);
    EXPECT_EQ(ended, kFibers + 1);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(tdb.Query("SELECT id FROM items").size(), static_cast<std::size_t>(kFibers + kOutside));
    EXPECT_LE(database->OpenConnections(), 2u);
}

TEST_F(DbPool, OpenConnectionsStayWithinTheLimitAndAreKeptOnceWarm) {
    TestDatabase tdb;
    CreateItems(tdb);
    db::Options o = testenv::PoolOptions(tdb);
    o.maxOpen = 3;
    std::string error;
    auto database = db::Database::Open(o, &error);
    ASSERT_TRUE(database) << error;

    // Three transactions hold every connection: a statement waits for one.
    std::vector<std::unique_ptr<db::Tx>> txs;
    std::set<int64_t> warm;
    for (int k = 0; k < 3; ++k) {
        txs.push_back(database->Begin(&error));
        ASSERT_TRUE(txs.back()) << error;
        warm.insert(ConnectionID(*txs.back()));
    }
    EXPECT_EQ(database->OpenConnections(), 3u);
    std::atomic<bool> ran{false};
    std::thread waiter([&] {
        std::string err;
        EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('waited')", {}, nullptr, &err)) << err;
        ran = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(database->OpenConnections(), 3u);
    ASSERT_TRUE(txs.front()->Commit(&error)) << error;
    waiter.join();
    EXPECT_TRUE(ran.load());
    txs.clear();

    // All three rest in the pool, and the next burst opens none.
    EXPECT_EQ(database->IdleConnections(), 3u);
    std::set<int64_t> again;
    for (int k = 0; k < 3; ++k) {
        txs.push_back(database->Begin(&error));
        ASSERT_TRUE(txs.back()) << error;
        again.insert(ConnectionID(*txs.back()));
    }
    txs.clear();
    EXPECT_EQ(again, warm);  // the same three connections
    EXPECT_EQ(database->OpenConnections(), 3u);
    EXPECT_EQ(tdb.Query("SELECT s FROM items").size(), 1u);
}

// Values, statements and results far longer than a connection's packet
// buffer travel whole, the blocking way and in a fiber (the nonblocking
// calls), on the one connection of the pool; a statement whose result was
// let go (none, one or many rows) runs again and reads its rows anew.
TEST_F(DbPool, LongValuesStatementsAndResultsTravelWhole) {
    TestDatabase tdb;
    tdb.Exec("CREATE TABLE texts (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, t MEDIUMTEXT NOT NULL)");
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);

    auto exercise = [&](const std::string& who) {
        SCOPED_TRACE(who);
        std::string error;
        for (std::size_t size : {std::size_t{0}, std::size_t{2047}, std::size_t{2048}, std::size_t{5000},
                                 std::size_t{20000}, std::size_t{3} << 20}) {
            std::string value(size, ' ');
            for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + (i * 7 + size) % 26);
            db::ExecResult r;
            ASSERT_TRUE(database->Exec("INSERT INTO texts (t) VALUES (?)", {value}, &r, &error)) << size << error;
            db::Rows rows;
            ASSERT_TRUE(database->Query("SELECT t FROM texts WHERE id = ?", {r.LastInsertId}, rows, &error))
                << size << error;
            ASSERT_EQ(rows.Size(), 1u);
            EXPECT_EQ(rows.rows[0][0].bytes.size(), size);
            EXPECT_TRUE(rows.rows[0][0].bytes == value) << "value of " << size << " bytes changed";
        }

        const std::string padding(20000, '-');
        db::Rows rows;
        ASSERT_TRUE(database->Query("SELECT ? AS a /* " + padding + " */", {"long statement"}, rows, &error))
            << error;
        ASSERT_EQ(rows.Size(), 1u);
        EXPECT_EQ(rows.rows[0][0].bytes, "long statement");

        // Each statement runs again after its result was let go: no rows,
        // one row, many rows, in turn on the same connection.
        for (int round = 0; round < 2; ++round) {
            for (int64_t from : {3001, 3000, 1}) {
                ASSERT_TRUE(database->Query("SELECT seq, REPEAT('y', 100) AS pad FROM seq_1_to_3000 WHERE seq >= ?",
                                            {from}, rows, &error))
                    << error;
                ASSERT_EQ(rows.Size(), static_cast<std::size_t>(3001 - from)) << round;
                if (rows.Empty()) continue;
                std::string err;
                int64_t first = 0, last = 0;
                EXPECT_TRUE(rows.ScanColumn(0, 0, first, &err) && rows.ScanColumn(rows.Size() - 1, 0, last, &err))
                    << err;
                EXPECT_EQ(first, from);
                EXPECT_EQ(last, 3000);
                EXPECT_EQ(rows.rows.back()[1].bytes, std::string(100, 'y'));
            }
            ASSERT_TRUE(database->Exec("SELECT t FROM texts WHERE id = ?", {-1}, nullptr, &error)) << error;
            ASSERT_TRUE(database->Exec("SELECT t FROM texts WHERE id > ?", {0}, nullptr, &error)) << error;
        }
    };

    OnThreadAndInFiber(exercise);
    EXPECT_EQ(tdb.Query("SELECT id FROM texts").size(), 12u);
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// A connection reuses its binds from one statement to the next: what a column
// or parameter was in one statement (its type, sign, NULL, length) never
// leaks into the next one's, on a thread as in a fiber.
TEST_F(DbPool, EachStatementReadsItsOwnColumnsAndParametersOnOneConnection) {
    TestDatabase tdb;
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);
    using Kind = db::Value::Kind;
    auto text = [](const db::Value& v) -> std::string {
        switch (v.kind) {
            case Kind::Null: return "NULL";
            case Kind::Int: return "i" + std::to_string(v.i);
            case Kind::Uint: return "u" + std::to_string(v.u);
            case Kind::Double: return "d" + std::to_string(v.d);
            case Kind::Bytes: return "'" + v.bytes + "'";
        }
        return "?";
    };
    const std::string longText(3000, 'L');
    struct Case {
        std::string sql;
        db::Params params;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases{
        {"SELECT CAST(18446744073709551615 AS UNSIGNED) AS a, REPEAT('L', 3000) AS b, NULL AS c", {},
         {"u18446744073709551615", "'" + longText + "'", "NULL"}},
        {"SELECT -5 AS a, NULL AS b, 'x' AS c", {}, {"i-5", "NULL", "'x'"}},
        {"SELECT 'abc' AS a, 7 AS b, CAST(1.5 AS DOUBLE) AS c", {}, {"'abc'", "i7", "d1.500000"}},
        {"SELECT ? AS a, ? AS b", {longText, "y"}, {"'" + longText + "'", "'y'"}},
        {"SELECT ? AS a, ? AS b", {"z", std::string("a\0b", 3)}, {"'z'", std::string("'a\0b'", 5)}},
        {"SELECT ? AS a", {nullptr}, {"NULL"}},
        {"SELECT CONCAT(?, '|', ?, '|', ?) AS a", {"p", int64_t{-1}, "q"}, {"'p|-1|q'"}},
        {"SELECT 1 AS a FROM DUAL WHERE 1 = 0", {}, {}},
        {"SELECT CAST(18446744073709551615 AS UNSIGNED) AS a, 'short' AS b, NULL AS c", {},
         {"u18446744073709551615", "'short'", "NULL"}},
    };
    auto exercise = [&](const std::string& who) {
        SCOPED_TRACE(who);
        for (int round = 0; round < 2; ++round) {
            for (const Case& c : cases) {
                db::Rows rows;
                std::string error;
                ASSERT_TRUE(database->Query(c.sql, c.params, rows, &error)) << c.sql << ": " << error;
                std::vector<std::string> got;
                if (!rows.Empty())
                    for (const auto& v : rows.rows[0]) got.push_back(text(v));
                EXPECT_EQ(got, c.want) << c.sql;
            }
        }
    };
    OnThreadAndInFiber(exercise);
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// A connection keeps a bounded set of prepared statements: among many one-off
// statements, one run between each of them stays prepared all along, the
// first of them is prepared again when it comes back, and the connection
// closes what it no longer keeps, so the server holds only a few.
TEST_F(DbPool, PreparedStatementsStayFewAndTheOftenRunOnesStay) {
    TestDatabase tdb;
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);
    auto counters = [&] {
        db::Rows rows;
        std::string error;
        EXPECT_TRUE(database->Query("SELECT CAST(SUM(IF(VARIABLE_NAME = 'COM_STMT_PREPARE', VARIABLE_VALUE, 0)) "
                                    "AS SIGNED), CAST(SUM(IF(VARIABLE_NAME = 'COM_STMT_CLOSE', VARIABLE_VALUE, 0)) "
                                    "AS SIGNED) FROM information_schema.SESSION_STATUS",
                                    {}, rows, &error))
            << error;
        if (rows.Size() != 1) return std::pair<int64_t, int64_t>{-1, -1};
        return std::pair<int64_t, int64_t>{rows.rows[0][0].i, rows.rows[0][1].i};
    };
    auto run = [&](const std::string& sql, int64_t v) {
        db::Rows rows;
        std::string error;
        ASSERT_TRUE(database->Query(sql, {v}, rows, &error)) << sql << ": " << error;
        ASSERT_EQ(rows.Size(), 1u);
        EXPECT_EQ(rows.rows[0][0].i, v);
    };
    const std::string hot = "SELECT ? AS hot";
    run(hot, 0);
    counters();  // the counters' own statement is prepared before counting
    const auto [prepared0, closed0] = counters();
    const int kOneOff = 300;
    for (int k = 0; k < kOneOff; ++k) {
        run("SELECT ? AS once_" + std::to_string(k), k);
        run(hot, k);
    }
    auto [prepared, closed] = counters();
    // The one-off statements, and the counters' own (not run meanwhile).
    EXPECT_EQ(prepared - prepared0, kOneOff + 1) << "the statement run all along was prepared again";
    const int64_t kept = prepared - closed;
    EXPECT_GE(kept, 3);
    EXPECT_LE(kept, 64);
    run("SELECT ? AS once_0", 7);
    run(hot, 7);
    std::tie(prepared, closed) = counters();
    EXPECT_EQ(prepared - prepared0, kOneOff + 2);
}

// Statements that find every connection busy are served in the order they
// came: the connection given back goes to the first in line, not to whoever
// asks next (here the fiber that gave it back, with its next statement).
TEST_F(DbPool, WaitersAreServedInTheOrderTheyCame) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);

    boost::asio::io_context loop;
    auto insert = [&](int i) {
        std::string err;
        EXPECT_TRUE(database->Exec("INSERT INTO items (i) VALUES (?)", {i}, nullptr, &err)) << err;
    };
    // The first fiber holds the one connection while the others (as many
    // as run at once on a loop) get in line: its statement lasts, so that it
    // cannot end before they have started, however fast the server answers.
    runtime::fiber::Start(
        loop,
        [&] {
            std::string err;
            EXPECT_TRUE(database->Exec("INSERT INTO items (i) SELECT ? FROM DUAL WHERE SLEEP(0.2) = 0", {0}, nullptr,
                                       &err))
                << err;
            insert(4);
        },
        nullptr);
    for (int k = 1; k <= 3; ++k) runtime::fiber::Start(loop, [&, k] { insert(k); }, nullptr);
    loop.run();

    auto rows = tdb.Query("SELECT i FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 5u);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(rows[k]["i"], std::to_string(k));
}

// Connections are not probed before every statement: a read that finds its
// connection killed is read again on another one, and a connection that
// rested longer than a second is checked before a write is sent on it.
TEST_F(DbPool, KilledConnectionsCostNoReadAndNoWrite) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = testenv::OpenHandle(tdb);
    std::string error;
    ASSERT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('first')", {}, nullptr, &error)) << error;
    int64_t first = ConnectionID(*database);  // the read and the write prepared on it

    tdb.Exec("KILL CONNECTION " + std::to_string(first));
    ASSERT_TRUE(WaitGone(tdb, first));
    int64_t second = ConnectionID(*database);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);

    tdb.Exec("KILL CONNECTION " + std::to_string(second));
    ASSERT_TRUE(WaitGone(tdb, second));
    std::this_thread::sleep_for(1100ms);  // a rest longer than a second
    EXPECT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('first')", {}, nullptr, &error)) << error;
    EXPECT_EQ(tdb.Query("SELECT s FROM items").size(), 2u);
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// A connection given back, and a place that comes free (a connection closed),
// go to the first in line, threads and fibers alike, never to whoever asks
// next: here the place of a transaction's killed connection goes to the first
// of three waiting threads, each connection given back to the next, and a
// fiber that asks after them is served after them.
TEST_F(DbPool, APlaceThatComesFreeGoesToTheFirstInLine) {
    TestDatabase tdb;
    CreateItems(tdb);
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);
    std::string error;
    auto tx = database->Begin(&error);
    ASSERT_TRUE(tx) << error;
    const int64_t held = ConnectionID(*tx);

    auto insert = [&](int i) {
        std::string err;
        EXPECT_TRUE(database->Exec("INSERT INTO items (i) VALUES (?)", {i}, nullptr, &err)) << err;
    };
    auto waitForLine = [&](std::size_t n) {
        for (int i = 0; i < 500 && database->WaitingForConnection() < n; ++i) std::this_thread::sleep_for(2ms);
        return database->WaitingForConnection() == n;
    };
    std::vector<std::thread> threads;
    for (int k = 1; k <= 3; ++k) {
        threads.emplace_back([&, k] { insert(k); });
        ASSERT_TRUE(waitForLine(static_cast<std::size_t>(k)));
    }
    boost::asio::io_context loop;
    std::thread fiberThread([&] {
        runtime::fiber::Start(loop, [&] { insert(4); }, nullptr);
        loop.run();
    });
    ASSERT_TRUE(waitForLine(4));

    tdb.Exec("KILL CONNECTION " + std::to_string(held));
    ASSERT_TRUE(WaitGone(tdb, held));
    EXPECT_FALSE(tx->Commit(&error));  // its connection is closed: the place comes free
    for (auto& t : threads) t.join();
    fiberThread.join();

    auto rows = tdb.Query("SELECT i FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(rows[k]["i"], std::to_string(k + 1));
    EXPECT_EQ(database->WaitingForConnection(), 0u);
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// Work for a request waits for a connection no longer than the request's
// deadline (not the pool's 30 s), on a thread and in a fiber; work whose
// deadline has passed fails at once and touches nothing of the pool.
TEST_F(DbPool, ARequestWaitsForAConnectionNoLongerThanItsDeadline) {
    using Clock = std::chrono::steady_clock;
    TestDatabase tdb;
    auto database = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database);
    std::string error;
    auto tx = database->Begin(&error);  // the one connection
    ASSERT_TRUE(tx) << error;
    OnThreadAndInFiber([&](const std::string& who) {
        const auto start = Clock::now();
        runtime::fiber::DeadlineScope scope(start + 300ms);
        db::Rows rows;
        std::string err;
        EXPECT_FALSE(database->Query("SELECT 1", {}, rows, &err)) << who;
        EXPECT_EQ(err, db::kErrTimedOut) << who;
        EXPECT_LT(Clock::now() - start, 10s) << who;
    });
    EXPECT_EQ(database->WaitingForConnection(), 0u);
    ASSERT_TRUE(tx->Commit(&error)) << error;

    OnThreadAndInFiber([&](const std::string& who) {
        runtime::fiber::DeadlineScope scope(Clock::now() - 1ms);
        std::string err;
        EXPECT_FALSE(database->Exec("SELECT 1", {}, nullptr, &err)) << who;
        EXPECT_EQ(err, db::kErrTimedOut) << who;
        EXPECT_EQ(database->IdleConnections(), 1u) << who;
    });
    EXPECT_TRUE(database->Exec("SELECT 1", {}, nullptr, &error)) << error;
    EXPECT_EQ(database->OpenConnections(), 1u);
}

// A database that stops answering: a statement (and a connection's opening)
// ends at its deadline with kErrTimedOut, on a thread and in a fiber, and the
// connection it ran on is closed, never used again; a write that ran out is
// not run again (it may have reached the server: at most once). When the
// server answers again, new connections serve.
TEST_F(DbPool, WorkEndsAtItsDeadlineAndItsConnectionIsClosed) {
    using Clock = std::chrono::steady_clock;
    TestDatabase tdb;
    CreateItems(tdb);
    testenv::DatabaseOutage outage(tdb, 500ms);
    auto database = outage.Pool();
    std::string error;
    ASSERT_TRUE(database->Exec("SELECT 1", {}, nullptr, &error)) << error;
    ASSERT_EQ(database->OpenConnections(), 1u);

    outage.Stall();
    std::this_thread::sleep_for(50ms);
    // The thread's statement is sent on the resting connection; the fiber's
    // finds none and opens one, which never gets its greeting.
    OnThreadAndInFiber([&](const std::string& who) {
        const auto start = Clock::now();
        db::Rows rows;
        std::string err;
        EXPECT_FALSE(database->Query("SELECT 1", {}, rows, &err)) << who;
        EXPECT_EQ(err, db::kErrTimedOut) << who;
        EXPECT_LT(Clock::now() - start, 10s) << who;
        EXPECT_EQ(database->OpenConnections(), 0u) << who;
    });
    outage.Resume();
    const int relayed = outage.Relayed();
    ASSERT_TRUE(database->Exec("SELECT 1", {}, nullptr, &error)) << error;
    EXPECT_GT(outage.Relayed(), relayed);  // a new connection

    outage.Stall();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(database->Exec("INSERT INTO items (s) VALUES ('once')", {}, nullptr, &error));
    EXPECT_EQ(error, db::kErrTimedOut);
    EXPECT_EQ(database->OpenConnections(), 0u);
    outage.Resume();
    ASSERT_TRUE(database->Exec("INSERT INTO items (s) VALUES ('after')", {}, nullptr, &error)) << error;
    std::this_thread::sleep_for(200ms);  // what waited in the relay has arrived
    EXPECT_LE(tdb.Query("SELECT id FROM items WHERE s = 'once'").size(), 1u);
    EXPECT_EQ(tdb.Query("SELECT id FROM items WHERE s = 'after'").size(), 1u);
}

// A write that ran out (waiting here for another transaction's lock) may
// still be carried out by its session, which holds its connection's mark.
// The write names that session; ended by it, the session is gone and its
// write undone, for good: the lock's release changes nothing any more. A
// mark nobody holds is ended at once; a write the server refused, or one
// that never left, names no session to wait for.
TEST_F(DbPool, AWriteOfUnknownOutcomeNamesItsSessionWhichCanBeEnded) {
    TestDatabase tdb;
    CreateItems(tdb);
    tdb.Exec("INSERT INTO items (id, s) VALUES (1, 'before')");
    auto database = OpenWithLimit(tdb, 4, 1s);
    auto other = OpenWithLimit(tdb, 1);
    ASSERT_TRUE(database && other);
    std::string error;
    auto tx = other->Begin(&error);
    ASSERT_TRUE(tx) << error;
    db::Rows rows;
    ASSERT_TRUE(tx->Query("SELECT s FROM items WHERE id = 1 FOR UPDATE", {}, rows, &error)) << error;

    db::SentWrite sent;
    EXPECT_FALSE(database->Exec("UPDATE items SET s = 'late' WHERE id = 1", {}, nullptr, &error, &sent));
    EXPECT_EQ(error, db::kErrTimedOut);
    EXPECT_TRUE(sent.sent);
    ASSERT_EQ(sent.session.rfind(db::kSessionMarkPrefix, 0), 0u) << sent.session;
    const auto holder = [&] {
        return tdb.Query("SELECT IS_USED_LOCK('" + sent.session + "') AS id")[0]["id"];
    };
    ASSERT_TRUE(holder().has_value());  // still there, waiting for the lock

    EXPECT_TRUE(database->EndSession(sent.session, &error)) << error;
    EXPECT_FALSE(holder().has_value());
    ASSERT_TRUE(tx->Rollback(&error)) << error;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tdb.Query("SELECT s FROM items WHERE id = 1")[0]["s"], "before");
    EXPECT_TRUE(database->EndSession(sent.session, &error)) << error;
    // The pool goes on.
    ASSERT_TRUE(database->Exec("UPDATE items SET s = 'after' WHERE id = 1", {}, nullptr, &error)) << error;

    db::SentWrite refused;
    EXPECT_FALSE(database->Exec("INSERT INTO items (id, s) VALUES (1, 'twice')", {}, nullptr, &error, &refused));
    EXPECT_TRUE(db::RefusedByServer(error)) << error;  // sent, and its outcome known
    EXPECT_TRUE(refused.sent);
    // Its only connection busy: the write waits for one until its deadline, and never leaves.
    auto tx2 = other->Begin(&error);
    ASSERT_TRUE(tx2) << error;
    db::SentWrite unsent;
    {
        runtime::fiber::DeadlineScope soon(std::chrono::steady_clock::now() + 200ms);
        EXPECT_FALSE(other->Exec("UPDATE items SET s = 'never' WHERE id = 1", {}, nullptr, &error, &unsent));
    }
    EXPECT_FALSE(unsent.sent) << error;
    EXPECT_TRUE(unsent.session.empty());
}

// A statement that takes longer than the pool's statement time fails with
// kErrTimedOut and its connection is closed; given a longer deadline of its
// own (a scope around it), it runs to its end.
TEST_F(DbPool, AStatementMayBeGivenALongerDeadline) {
    TestDatabase tdb;
    db::Options o = testenv::PoolOptions(tdb);
    o.statementTimeout = 300ms;
    std::string error;
    auto database = db::Database::Open(o, &error);
    ASSERT_TRUE(database) << error;
    OnThreadAndInFiber([&](const std::string& who) {
        db::Rows rows;
        std::string err;
        EXPECT_FALSE(database->Query("SELECT SLEEP(1) AS s", {}, rows, &err)) << who;
        EXPECT_EQ(err, db::kErrTimedOut) << who;
        EXPECT_EQ(database->OpenConnections(), 0u) << who;
        runtime::fiber::DeadlineScope scope(std::chrono::steady_clock::now() + 30s);
        EXPECT_TRUE(database->Query("SELECT SLEEP(1) AS s", {}, rows, &err)) << who << ": " << err;
        EXPECT_EQ(database->OpenConnections(), 1u) << who;
    });
}

TEST_F(DbPool, HandleBeforeOpenIsClosed) {
    db::SetHandle(nullptr);
    std::string error;
    EXPECT_FALSE(db::Handle()->Exec("SELECT 1", {}, nullptr, &error));
    EXPECT_EQ(error, "sql: database is closed");
    EXPECT_FALSE(db::Handle()->Ping(&error));
    EXPECT_FALSE(db::Handle()->Begin(&error));
}

}  // namespace
