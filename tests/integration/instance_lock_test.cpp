// One server per billing database, seen from outside: the real program holds
// its database's instance lock; a second one on the same database waits for
// it and gives up with code 3, or starts once the first has stopped; a server
// whose lock is lost takes it again, and one whose lock another session took
// meanwhile writes no further agent order and sends no further credit.

#include <gtest/gtest.h>

#include <mysql.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "db/database.hpp"
#include "db/instance_lock.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/private_mariadb.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kSettings = "/api/settings/payment_systems";

using testenv::Eventually;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The id the database server gave a new connection (closed at once): each
// call takes the next one.
unsigned long NewConnectionId(const testenv::TestServer& server) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return 0;
    unsigned long id = 0;
    if (mysql_real_connect(m, server.host.c_str(), server.user.c_str(), server.pass.c_str(), nullptr,
                           static_cast<unsigned>(std::stoul(server.port)), nullptr, 0) != nullptr)
        id = mysql_thread_id(m);
    mysql_close(m);
    return id;
}

// A server of the program: its folder, port and process.
struct Instance {
    std::string dir;
    unsigned short port = 0;
    std::string cfg;
    std::unique_ptr<testenv::Process> process;

    std::string Log() const { return testenv::ReadFile(dir + "customer_portal.log"); }
};

class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override {
        tdb.Exec(osmptest::kAgentDataSql);
        core.Script("GET", kSettings, {200, json::Encode(core::PaymentSystems{osmptest::QiwiEntry()}), {}});
        core.Script("POST", kPayments, {200, "{}", {}});
    }

    // dbConfig: the db_* lines, those of the tests' database when empty.
    Instance Prepare(const std::string& name, const std::string& extra = "", const std::string& dbConfig = "") {
        Instance s;
        s.dir = testenv::ScratchDir(name);
        s.port = testenv::FreePort();
        s.cfg = testenv::WriteConfig(s.dir, testenv::BaseConfig(core.Port(), s.port, s.dir) +
                                                (dbConfig.empty() ? testenv::DbConfig(tdb) : dbConfig) +
                                                "payment_orders_hold_file=" + s.dir + "holds\n" + extra);
        return s;
    }

    void Launch(Instance& s) {
        s.process = std::make_unique<testenv::Process>(testenv::PortalBinary(), std::vector<std::string>{"-c", s.cfg},
                                                       std::map<std::string, std::string>{});
    }

    // Started and serving.
    void StartServing(Instance& s) {
        Launch(s);
        ASSERT_TRUE(testenv::WaitForPort(s.port, 20s)) << s.process->Stderr() << s.Log();
    }

    std::string LockName() const { return db::InstanceLockName(tdb.Name()); }

    // The connection id holding the lock of db's database, empty when none does.
    std::string Holder(testenv::TestDatabase& db) {
        auto rows = db.Query("SELECT IS_USED_LOCK('" + db::InstanceLockName(db.Name()) + "') AS id");
        return rows[0]["id"].value_or("");
    }
    std::string Holder() { return Holder(tdb); }

    http::ClientResult Pay(const Instance& s, const std::string& txn) {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(s.port) +
                  "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&sum=10&txn_id=" + txn;
        return http::Do(req);
    }

    testenv::TestDatabase tdb;
    FakeServer core;
};

TEST(InstanceLockName, CarriesTheDatabaseAndFitsSixtyFourCharacters) {
    EXPECT_EQ(db::InstanceLockName("billing"), "orvex_customer_portal:billing");
    const std::string a = db::InstanceLockName(std::string(60, 'a') + "1");
    const std::string b = db::InstanceLockName(std::string(60, 'a') + "2");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);  // names alike up to the cut stay apart
}

TEST_F(InstanceLock, SecondServerOnTheSameDatabaseWaitsThenExitsWithThree) {
    Instance first = Prepare("lock_first");
    StartServing(first);
    ASSERT_FALSE(Holder().empty());

    Instance second = Prepare("lock_second", "instance_lock_wait=2\n");
    const auto began = std::chrono::steady_clock::now();
    auto r = testenv::Run(testenv::PortalBinary(), {"-c", second.cfg}, {}, 60s);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_GE(took, 1500ms);  // it waited for the lock
    const std::string log = second.Log();
    EXPECT_TRUE(Contains(log, "{\"level\":\"warning\",\"msg\":\"Database " + tdb.Name() +
                                  " is in use by another server (its instance lock is held): waiting up to 2 s"))
        << log;
    EXPECT_TRUE(Contains(log, "{\"level\":\"error\",\"msg\":\"Database " + tdb.Name() +
                                  " is in use by another server: its instance lock was not free within 2 s; not "
                                  "started\""))
        << log;
    // It touched nothing: no listener, no settings load of its own.
    EXPECT_FALSE(Contains(log, "Customer portal started")) << log;
    EXPECT_FALSE(Contains(log, "Connection to DB established")) << log;

    // The first goes on serving and crediting.
    auto paid = Pay(first, "T-1");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>0</result>")) << paid.response.body;
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

TEST_F(InstanceLock, ServerStartedDuringAGracefulStopStartsOnceTheOldOneHasStopped) {
    Instance old = Prepare("lock_old", "shutdown_grace_seconds=10\n");
    StartServing(old);
    Instance next = Prepare("lock_next");
    Launch(next);
    ASSERT_TRUE(Eventually([&] { return Contains(next.Log(), "is in use by another server (its instance lock"); },
                           20s))
        << next.Log();
    EXPECT_FALSE(testenv::WaitForPort(next.port, 300ms));

    old.process->Signal(SIGTERM);
    auto code = old.process->Wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(testenv::WaitForPort(next.port, 20s)) << next.Log();
    const std::string started =
        testenv::ReadFileOnceItHolds(next.dir + "customer_portal.log", "Customer portal started");
    EXPECT_TRUE(Contains(started, "Customer portal started")) << started;
    EXPECT_TRUE(next.process->Running());

    auto paid = Pay(next, "T-2");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>0</result>")) << paid.response.body;
}

TEST_F(InstanceLock, LostLockIsTakenAgainUnlessAnotherSessionTookItThenNoCreditLeaves) {
    Instance s = Prepare("lock_lost");
    StartServing(s);

    // Its connection ended: the lock is taken again, and credits go on.
    const std::string firstHolder = Holder();
    ASSERT_FALSE(firstHolder.empty());
    tdb.Exec("KILL CONNECTION " + firstHolder);
    ASSERT_TRUE(Eventually([&] { return Contains(s.Log(), "Instance lock of database " + tdb.Name() + " taken again"); },
                           20s))
        << s.Log();
    EXPECT_TRUE(Contains(s.Log(), "{\"level\":\"error\",\"msg\":\"Instance lock of database " + tdb.Name() + " lost ("))
        << s.Log();
    const std::string secondHolder = Holder();
    EXPECT_FALSE(secondHolder.empty());
    EXPECT_NE(secondHolder, firstHolder);
    auto paid = Pay(s, "T-3");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>0</result>")) << paid.response.body;
    ASSERT_EQ(core.Requests(kPayments).size(), 1u);

    // Another session waits for the lock when the connection ends: the server
    // gives the lock up and sends no credit from then on.
    db::Options options;
    for (const auto& [key, value] : tdb.Settings()) {
        if (key == "db_host") options.host = value;
        if (key == "db_port") options.port = value;
        if (key == "db_user") options.user = value;
        if (key == "db_pass") options.password = value;
        if (key == "db_name") options.database = value;
    }
    std::string error;
    auto other = db::Database::Open(options, &error);
    ASSERT_TRUE(other) << error;
    auto tx = other->Begin(&error);
    ASSERT_TRUE(tx) << error;
    auto taken = std::async(std::launch::async, [&] {
        db::Rows rows;
        std::string e;
        return tx->Query("SELECT GET_LOCK(?, 60) AS got", {LockName()}, rows, &e) && !rows.Empty() &&
               rows.rows[0][0].kind == db::Value::Kind::Int && rows.rows[0][0].i == 1;
    });
    ASSERT_TRUE(Eventually(
        [&] {
            auto rows = tdb.Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                  "'SELECT GET_LOCK(%' AND STATE = 'User lock' AND DB = '" +
                                  tdb.Name() + "'");
            return rows[0]["n"] == "1";
        },
        10s));
    tdb.Exec("KILL CONNECTION " + secondHolder);
    ASSERT_TRUE(taken.get());
    ASSERT_TRUE(Eventually(
        [&] { return Contains(s.Log(), "Instance lock of database " + tdb.Name() + " taken by another session"); },
        30s))
        << s.Log();

    // Our own refusal, never a payment made: no order is written and the
    // agent gets the internal error (it repeats); nothing reaches the core.
    paid = Pay(s, "T-4");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>2</result>")) << paid.response.body;
    EXPECT_TRUE(tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = 'T-4'").empty());
    // The line is written by the log's writer thread, a moment after the reply.
    EXPECT_TRUE(Eventually(
        [&] {
            return Contains(s.Log(), "{\"level\":\"error\",\"msg\":\"Payment not created, no credit may be sent now: "
                                     "Instance lock of database " + tdb.Name() + " is held by another server, "
                                     "transaction_id: T-4, payment system: qiwi_push\"");
        },
        5s))
        << s.Log();
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);  // nothing more reached the core
    tx.reset();
}

// Server A holds the lock; the database server restarts and numbers its
// connections from 1 again; A takes the lock again on a low id, and server B,
// started beside it, waits for the lock on the id that A's lock session had
// before the restart. When A's session is lost, B takes the lock: A must not
// end B's session for the id it once had, and gives up instead. B keeps the
// lock and goes on accepting money.
TEST_F(InstanceLock, AfterADatabaseRestartAnotherServersSessionOnAnOldIdOfOursIsNeverEnded) {
    testenv::PrivateMariaDB mariadb("lock_ids");
    const testenv::TestServer admin = mariadb.Admin();
    testenv::TestDatabase own(admin);
    own.Exec(osmptest::kAgentDataSql);
    std::string dbConfig;
    for (const auto& [key, value] : mariadb.AppUser(own)) dbConfig += key + "=" + value + "\n";

    // A's lock session gets an id well above those a restarted server gives first.
    while (NewConnectionId(admin) < 100) {
    }
    Instance a = Prepare("lock_ids_a", "", dbConfig);
    StartServing(a);
    const std::string old = Holder(own);
    ASSERT_FALSE(old.empty());
    const unsigned long oldId = std::stoul(old);

    Instance b = Prepare("lock_ids_b", "", dbConfig);
    std::string now;  // A's lock session after the restart
    const std::string retaken = "Instance lock of database " + own.Name() + " taken again";
    for (int attempt = 1;; ++attempt) {
        const size_t retakes = Count(a.Log(), retaken);
        mariadb.Restart(true);
        own.Reconnect();
        ASSERT_TRUE(Eventually([&] { return Count(a.Log(), retaken) > retakes; }, 20s)) << a.Log();
        now = Holder(own);
        ASSERT_FALSE(now.empty());
        ASSERT_LT(std::stoul(now), oldId);

        // The ids stepped up to just below A's old one: B's first connection,
        // its lock session, gets that id.
        unsigned long next = 0;
        while ((next = NewConnectionId(admin)) != 0 && next + 1 < oldId) {
        }
        ASSERT_NE(next, 0u);
        std::string waiting;
        if (next + 1 == oldId) {
            Launch(b);
            ASSERT_TRUE(Eventually(
                [&] {
                    auto rows = own.Query("SELECT ID AS id FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                          "'SELECT GET_LOCK(%' AND STATE = 'User lock' AND DB = '" +
                                          own.Name() + "'");
                    if (!rows.empty()) waiting = rows[0]["id"].value_or("");
                    return !waiting.empty();
                },
                20s))
                << b.Log();
            if (waiting == old) break;
            b.process->Signal(SIGKILL);
            b.process->Wait(20s);
        }
        // Another connection came in between: once more, on a new run.
        ASSERT_LT(attempt, 3) << "B's lock session did not get A's old id " << old << " (got " << waiting << ")";
    }

    // A's session is lost: B, which waited, takes the lock at once.
    const size_t retakes = Count(a.Log(), retaken);
    own.Exec("KILL CONNECTION " + now);
    ASSERT_TRUE(testenv::WaitForPort(b.port, 20s)) << b.Log();
    ASSERT_TRUE(Eventually(
        [&] { return Contains(a.Log(), "Instance lock of database " + own.Name() + " taken by another session"); },
        30s))
        << a.Log();
    EXPECT_EQ(Holder(own), old);
    EXPECT_FALSE(Contains(b.Log(), "Instance lock of database " + own.Name() + " lost")) << b.Log();
    EXPECT_EQ(Count(a.Log(), retaken), retakes) << a.Log();

    // B accepts money; A sends none.
    auto paid = Pay(b, "T-5");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>0</result>")) << paid.response.body;
    paid = Pay(a, "T-6");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>2</result>")) << paid.response.body;
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
    EXPECT_EQ(Holder(own), old);
    EXPECT_TRUE(b.process->Running());
}

// Server B waits for the lock that A holds when the database restarts: B's
// connection breaks and the database is down for a while. B connects again
// and waits on (whichever of the two takes the lock first after the restart),
// and starts once A has stopped.
TEST_F(InstanceLock, ServerWaitingForTheLockWaitsThroughADatabaseRestart) {
    testenv::PrivateMariaDB mariadb("lock_restart");
    testenv::TestDatabase own(mariadb.Admin());
    own.Exec(osmptest::kAgentDataSql);
    std::string dbConfig;
    for (const auto& [key, value] : mariadb.AppUser(own)) dbConfig += key + "=" + value + "\n";
    Instance a = Prepare("lock_restart_a", "", dbConfig);
    StartServing(a);
    Instance b = Prepare("lock_restart_b", "instance_lock_wait=120\n", dbConfig);
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 20s))
        << b.Log();

    mariadb.Restart(true);
    own.Reconnect();
    ASSERT_TRUE(Eventually([&] { return !Holder(own).empty(); }, 20s));
    ASSERT_TRUE(Eventually(
        [&] { return Contains(b.Log(), "the connection waiting for it was lost (") || !b.process->Running(); }, 20s))
        << b.Log();
    EXPECT_FALSE(b.process->Wait(1s).has_value()) << b.process->Stderr() << b.Log();

    a.process->Signal(SIGTERM);
    EXPECT_EQ(a.process->Wait(20s), std::optional<int>(0));
    ASSERT_TRUE(testenv::WaitForPort(b.port, 20s)) << b.process->Stderr() << b.Log();
    auto paid = Pay(b, "T-7");
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_TRUE(Contains(paid.response.body, "<result>0</result>")) << paid.response.body;
    EXPECT_EQ(b.process->Stderr(), "");
    EXPECT_FALSE(Contains(b.Log(), "not reached")) << b.Log();
}

}  // namespace
