// The statement-aware proxy in front of the tests' MariaDB server
// (testenv::StatementProxy), with the program's pool opened through it: a
// text query held until released, a prepared statement's run picked by its
// prepared text with its answer held while another connection passes, a
// statement failed with an error, and connections dropped before and after
// the server got the statement.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "fakes/db_proxy.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using Action = testenv::StatementProxy::Action;
using testenv::StatementProxy;
using testenv::TestDatabase;

constexpr auto kArrival = 10s;  // a bound for what comes at once

class StatementProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        tdb_ = std::make_unique<TestDatabase>();
        tdb_->Exec("CREATE TABLE proxy_probe (id BIGINT NOT NULL PRIMARY KEY, v BIGINT NOT NULL DEFAULT 0)");
        tdb_->Exec("INSERT INTO proxy_probe (id, v) VALUES (1, 10)");
        proxy_ = std::make_unique<StatementProxy>();
        db::Options options = proxy_->PoolOptions(*tdb_);
        options.maxOpen = options.maxIdle = 4;
        options.statementTimeout = 60s;  // the holds end by the test's steps
        std::string error;
        pool_ = db::Database::Open(options, &error);
        ASSERT_TRUE(pool_) << error;
    }

    void TearDown() override {
        pool_.reset();
        proxy_.reset();
        tdb_.reset();
    }

    // v of row id, read past the proxy; "" when there is no such row.
    std::string Direct(int id) {
        auto rows = tdb_->Query("SELECT v FROM proxy_probe WHERE id = " + std::to_string(id));
        return rows.empty() ? "" : rows[0]["v"].value_or("NULL");
    }

    // v of row id, read through the proxy on a connection of the pool.
    int64_t Pooled(int id) {
        db::Rows rows;
        std::string error;
        EXPECT_TRUE(pool_->Query("SELECT v FROM proxy_probe WHERE id = ?", {id}, rows, &error)) << error;
        int64_t v = -1;
        if (!rows.Empty()) {
            EXPECT_TRUE(rows.ScanColumn(0, 0, v, &error)) << error;
        }
        return v;
    }

    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<StatementProxy> proxy_;
    std::shared_ptr<db::Database> pool_;
};

// A text query (the transaction's COMMIT) held before the server gets it:
// meanwhile the write is not committed; the COMMIT ends only after the release.
TEST_F(StatementProxyTest, TextQueryHeldUntilReleased) {
    std::string error;
    auto tx = pool_->Begin(&error);
    ASSERT_TRUE(tx) << error;
    ASSERT_TRUE(tx->Exec("UPDATE proxy_probe SET v = 11 WHERE id = 1", {}, nullptr, &error)) << error;

    const auto rule = proxy_->Add({.contains = "COMMIT", .action = Action::DelayStatement});
    std::atomic<bool> released{false};
    auto commit = std::async(std::launch::async, [&] {
        std::string e;
        const bool ok = tx->Commit(&e);
        return std::make_pair(ok && released.load(), e);
    });
    ASSERT_TRUE(proxy_->WaitArrived(rule, kArrival));
    EXPECT_EQ(Direct(1), "10");  // the COMMIT waits at the proxy
    released = true;
    proxy_->Release(rule);
    const auto [committedAfterRelease, commitError] = commit.get();
    EXPECT_TRUE(committedAfterRelease) << commitError;
    EXPECT_EQ(Direct(1), "11");
}

// A prepared statement's run is picked by the text it was prepared from (its
// second run: skip 1); the server carries it out and its answer waits at the
// proxy, while a statement on another connection of the pool passes and sees
// the write. A timed hold of the next run ends by itself.
TEST_F(StatementProxyTest, PreparedRunMatchedByItsTextAndItsReplyHeld) {
    const std::string update = "UPDATE proxy_probe SET v = ? WHERE id = ?";
    const auto rule = proxy_->Add({.contains = "UPDATE proxy_probe SET v", .action = Action::HoldReply, .skip = 1});
    std::string error;
    ASSERT_TRUE(pool_->Exec(update, {20, 1}, nullptr, &error)) << error;  // the first match passes
    EXPECT_EQ(proxy_->Arrived(rule), 0);

    std::atomic<bool> released{false};
    auto run = std::async(std::launch::async, [&] {
        std::string e;
        db::ExecResult result;
        const bool ok = pool_->Exec(update, {21, 1}, &result, &e);
        return std::make_pair(ok && result.RowsAffected == 1 && released.load(), e);
    });
    ASSERT_TRUE(proxy_->WaitArrived(rule, kArrival));
    EXPECT_TRUE(testenv::Eventually([&] { return Direct(1) == "21"; }, kArrival));  // it ran
    EXPECT_EQ(Pooled(1), 21);  // another connection passes meanwhile
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
    released = true;
    proxy_->Release(rule);
    const auto [answeredAfterRelease, runError] = run.get();
    EXPECT_TRUE(answeredAfterRelease) << runError;

    const auto timed = proxy_->Add({.contains = "UPDATE proxy_probe SET v", .action = Action::HoldReply,
                                    .delay = 300ms});
    ASSERT_TRUE(pool_->Exec(update, {22, 1}, nullptr, &error)) << error;
    EXPECT_EQ(proxy_->Arrived(timed), 1);
    EXPECT_EQ(Direct(1), "22");
}

// A statement answered by the proxy with an error, the server never asked:
// its run, or its PREPARE. Once the rule is spent the same statement passes.
TEST_F(StatementProxyTest, StatementFailedWithAnError) {
    struct Case {
        const char* what;
        bool prepare;
        unsigned code;
        std::string state;
    };
    const Case cases[] = {
        {"a run", false, 1213, "40001"},
        {"a prepare", true, 1146, "42S02"},
    };
    int64_t v = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string update = "UPDATE proxy_probe SET v = ? WHERE id = ? AND " +
                                   std::string(c.prepare ? "'prepare' = ?" : "'run' = ?");
        const auto rule = proxy_->Add({.contains = update,
                                       .action = Action::Fail,
                                       .prepare = c.prepare,
                                       .errorCode = c.code,
                                       .sqlState = c.state,
                                       .message = "refused by the proxy"});
        std::string error;
        db::ExecResult result;
        EXPECT_FALSE(pool_->Exec(update, {v, 1, c.prepare ? "prepare" : "run"}, &result, &error));
        EXPECT_EQ(db::ServerErrorCode(error), c.code) << error;
        EXPECT_NE(error.find("refused by the proxy"), std::string::npos) << error;
        EXPECT_EQ(proxy_->Arrived(rule), 1);
        EXPECT_NE(Direct(1), std::to_string(v));

        ASSERT_TRUE(pool_->Exec(update, {v, 1, c.prepare ? "prepare" : "run"}, &result, &error)) << error;
        EXPECT_EQ(Direct(1), std::to_string(v));
        ++v;
    }
}

// The connection dropped under a write: before the server got it (not
// written) or after the server answered (written; the client cannot know).
// Either way the client sees an error of a sent write, and the pool goes on
// with a new connection.
TEST_F(StatementProxyTest, ConnectionDroppedBeforeOrAfterTheServerGotTheStatement) {
    struct Case {
        const char* what;
        Action action;
        int id;
        std::string stored;  // v of the row afterwards, "" for none
    };
    const Case cases[] = {
        {"dropped before", Action::DropStatement, 41, ""},
        {"dropped after", Action::DropReply, 42, "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rule = proxy_->Add({.contains = "INSERT INTO proxy_probe", .action = c.action});
        std::string error;
        db::SentWrite sent;
        EXPECT_FALSE(pool_->Exec("INSERT INTO proxy_probe (id, v) VALUES (?, ?)", {c.id, c.id}, nullptr, &error,
                                 &sent));
        EXPECT_TRUE(sent.Unknown(error)) << error;
        EXPECT_EQ(proxy_->Arrived(rule), 1);
        EXPECT_EQ(Direct(c.id), c.stored);
        EXPECT_EQ(Pooled(1), 10);
    }
}

}  // namespace
