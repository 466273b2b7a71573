// One server per billing database, seen from outside: the real program holds
// its database's instance lock; a second one on the same database waits for
// it and gives up with code 3, or starts once the first has stopped; a server
// whose lock is lost takes it again, and one whose lock another session took
// meanwhile writes no further agent order and sends no further credit.

#include <gtest/gtest.h>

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

// Polls until the condition holds (true) or the time is up (false).
template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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

    Instance Prepare(const std::string& name, const std::string& extra = "") {
        Instance s;
        s.dir = testenv::ScratchDir(name);
        s.port = testenv::FreePort();
        s.cfg = testenv::WriteConfig(s.dir, testenv::BaseConfig(core.Port(), s.port, s.dir) +
                                                testenv::DbConfig(tdb) + "payment_orders_hold_file=" + s.dir +
                                                "holds\n" + extra);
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

    // The connection id holding the lock, empty when none does.
    std::string Holder() {
        auto rows = tdb.Query("SELECT IS_USED_LOCK('" + LockName() + "') AS id");
        return rows[0]["id"].value_or("");
    }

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
    EXPECT_TRUE(Contains(next.Log(), "Customer portal started")) << next.Log();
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
    EXPECT_TRUE(Contains(s.Log(), "{\"level\":\"error\",\"msg\":\"Payment not created, no credit may be sent now: "
                                  "Instance lock of database " + tdb.Name() + " is held by another server, "
                                  "transaction_id: T-4, payment system: qiwi_push\""))
        << s.Log();
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);  // nothing more reached the core
    tx.reset();
}

}  // namespace
