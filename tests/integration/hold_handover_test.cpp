// The hold file and the hand-over between servers, seen from outside the real
// program: (a) a second server waits for the instance lock under a QIWI pay
// load, the first one's lock session is killed and the second takes over:
// the credits the first held back are sent by the second, with a hold file
// for each server and with one shared file (the second waits for the file's
// lock until the first has stopped); (b) a second server on a hold file in
// use gives up with code 1; (c) a last line of the hold file cut by the
// file-size limit is dropped at the next start. In each, every pay answered 0
// is credited exactly once, nothing twice, and every order left waiting is
// held with an Error line naming it.

#include <fstream>

#include "fakes/db_proxy.hpp"
#include "handover_fixture.hpp"

namespace {

using namespace handovertest;
using namespace std::chrono_literals;

// A hold file for each server: the second waits for the instance lock; the
// first one's lock session is killed under the load, the second takes the
// lock and the first gives up for good. The pays the first held back between
// their order and their credit are sent by the second, once; their repeats
// are answered the internal error until then, at either server.
TEST_F(Handover, TheLockTakenOverUnderAPayLoadWithAHoldFileEachLeavesNoCreditBehind) {
    SlowInserts();
    Prepare(a, "own_a");
    Prepare(b, "own_b");
    StartServing(a);
    Reach({a.port});
    StartLoad();
    AwaitCredits(10);
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    KillLockSession();
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    Reach({a.port, b.port});
    ASSERT_TRUE(Eventually([&] { return Contains(a.Log(), "taken by another session"); }, 30s)) << a.Log();
    const size_t before = core.Requests(kPayments).size();
    AwaitCredits(before + 10);
    StopLoad();
    Drain();
    // What the first server held back has been taken up by the second.
    ASSERT_TRUE(Eventually(
        [&] {
            return tdb.Query("SELECT COUNT(*) AS n FROM payment_orders_unsent WHERE claimed_by = ''")[0]["n"] == "0";
        },
        30s));
    Stop(a);
    Stop(b);
    EXPECT_NE(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders_unsent")[0]["n"], "0")
        << "no pay was caught between its order and its credit\n" << a.Log();
    EXPECT_TRUE(Contains(b.Log(), "Payment order credit held not sent is sent to core now: ")) << b.Log();
    Verify({&a, &b});
}

// An agent's pay whose order insert is under way at the first server when its
// lock session is killed (the insert waits in a trigger at a gate the test
// holds): the second takes the lock, and the agent repeats there. The second
// waits for that insert before it serves (its taking of the lock raises the
// fence), finds the order and answers the repeat as for an order of the
// payment; the first cannot begin its credit any more and hands it on; the
// second sends it once. One order, one credit. Another payment made at the
// second meanwhile is credited as usual.
TEST_F(Handover, AnInsertInFlightAtTheOldHolderMakesNoSecondOrderAtTheNewOne) {
    tdb.Exec("CREATE TRIGGER payment_orders_gate BEFORE INSERT ON payment_orders FOR EACH ROW BEGIN "
             "IF NEW.transaction_id = 'h1' THEN DO GET_LOCK('insert_gate', 60); DO RELEASE_LOCK('insert_gate'); "
             "END IF; END");
    auto atGate = [&] {
        return tdb.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND "
                         "INFO LIKE 'DO GET_LOCK(''insert_gate''%'")
            .size();
    };
    Prepare(a, "inflight_a");
    Prepare(b, "inflight_b");
    StartServing(a);
    EXPECT_EQ(Pay(a.port, 0), "0");
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    tdb.Exec("SELECT GET_LOCK('insert_gate', 0)");
    auto first = std::async(std::launch::async, [&] { return Pay(a.port, 1); });
    ASSERT_TRUE(Eventually([&] { return atGate() == 1; }, 30s));
    KillLockSession();
    // The second either waits for the insert (its fence raise is held up
    // behind it), or serves at once and stores an order of its own.
    auto raising = [&] {
        return !tdb.Query("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                          "'INSERT INTO payment_orders\\_fence%'")
                    .empty();
    };
    ASSERT_TRUE(Eventually([&] { return raising() || testenv::WaitForPort(b.port, 100ms); }, 60s)) << b.Log();
    auto settingsLoaded = [&] { return Eventually([&] { return Contains(b.Log(), "Payment settings updated"); }, 30s); };
    std::future<std::string> early;
    if (!raising()) {
        ASSERT_TRUE(settingsLoaded()) << b.Log();
        early = std::async(std::launch::async, [&] { return Pay(b.port, 1); });
        Eventually([&] { return atGate() == 2; }, 10s);
    }
    tdb.Exec("SELECT RELEASE_LOCK('insert_gate')");
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    ASSERT_TRUE(settingsLoaded()) << b.Log();
    // The repeat at the new holder, while the first may still be answering.
    const std::string repeat = early.valid() ? early.get() : Pay(b.port, 1);
    EXPECT_EQ(Pay(b.port, 2), "0");
    const std::string atFirst = first.get();
    {
        std::lock_guard<std::mutex> lock(mu);
        paid.insert({0, 2});
        if (repeat == "0") {
            paid.insert(1);
        } else {
            refused.insert(1);
            retry.push_back(1);
        }
    }
    Reach({b.port});
    Drain();
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE transaction_id = 'h1'")[0]["n"], "1")
        << "the first answered " << atFirst << ", the second " << repeat << "\n" << a.Log() << b.Log();
    EXPECT_EQ(CoreGot(kBase + 1), 1u);
    EXPECT_EQ(CoreGot(kBase + 2), 1u);
    Stop(a);
    Stop(b);
    Verify({&a, &b});
}

// An agent's order insert held on its way to the database (a proxy between
// the first server and MariaDB) until the second server took the instance
// lock: it arrives after the fence was raised and stores nothing. The first
// answers its internal error with an Error line saying why; the agent's
// repeat at the second stores and credits the one order.
TEST_F(Handover, AnInsertArrivingAfterAnotherServerTookTheLockStoresNothing) {
    testenv::StatementProxy proxy;
    Prepare(a, "late_a");
    Prepare(b, "late_b");
    const std::string throughProxy = testenv::EditConfig(
        testenv::ReadFile(a.cfg),
        {{"db_host", "127.0.0.1"}, {"db_port", std::to_string(proxy.Port())}, {"db_statement_timeout", "30"}});
    std::ofstream(a.cfg, std::ios::trunc) << throughProxy;
    StartServing(a);
    EXPECT_EQ(Pay(a.port, 0), "0");
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    // The insert's transaction begins with its read of the fence: held there.
    const auto held = proxy.Add({.contains = "SELECT generation FROM payment_orders_fence",
                                 .action = testenv::StatementProxy::Action::DelayStatement});
    auto first = std::async(std::launch::async, [&] { return Pay(a.port, 1); });
    ASSERT_TRUE(proxy.WaitArrived(held, 30s));
    KillLockSession();
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "Payment settings updated"); }, 30s)) << b.Log();
    EXPECT_EQ(Pay(b.port, 1), "0");
    proxy.Release(held);
    EXPECT_NE(first.get(), "0");
    EXPECT_TRUE(Eventually(
        [&] {
            return Contains(a.Log(), "Payment not created, the instance lock was taken again since this payment "
                                     "began (by another server, or by this one after it was lost): nothing stored "
                                     "or sent, transaction_id: h1");
        },
        10s))
        << a.Log();
    {
        std::lock_guard<std::mutex> lock(mu);
        paid.insert({0, 1});
    }
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE transaction_id = 'h1'")[0]["n"], "1");
    EXPECT_EQ(CoreGot(kBase + 1), 1u);
    Stop(a);
    Stop(b);
    Verify({&a, &b});
}

// One hold file for both (one host, one configuration): the second server
// waits for the file's lock and so never competes for the instance lock; the
// first takes its lost lock again and goes on. Once the first has stopped,
// the second starts on the file the first left and credits go on.
TEST_F(Handover, TheLockLostUnderAPayLoadWithOneSharedHoldFileLeavesNoCreditBehind) {
    SlowInserts();
    Prepare(a, "shared_a");
    Prepare(b, "shared_b", a.holds, "instance_lock_wait=120\n");
    StartServing(a);
    Reach({a.port});
    StartLoad();
    AwaitCredits(10);
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "The hold file " + a.holds + " is in use by another server"); },
                           30s))
        << b.Log();
    EXPECT_FALSE(Contains(b.Log(), "Connection to DB established"));
    KillLockSession();
    ASSERT_TRUE(Eventually([&] { return Contains(a.Log(), "taken again"); }, 30s)) << a.Log();
    const size_t before = core.Requests(kPayments).size();
    AwaitCredits(before + 10);
    Reach({a.port, b.port});  // the second does not answer yet
    Stop(a);
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    const size_t after = core.Requests(kPayments).size();
    AwaitCredits(after + 10);
    StopLoad();
    Reach({b.port});
    Drain();
    Stop(b);
    Verify({&a, &b});
}

// A second server on a hold file in use waits up to instance_lock_wait
// seconds, then ends with code 1 naming the setting; it touched nothing, and
// the first goes on crediting.
TEST_F(Handover, ASecondServerOnAHoldFileInUseWaitsThenExitsWithOne) {
    Prepare(a, "busy_a");
    Prepare(b, "busy_b", a.holds, "instance_lock_wait=1\n");
    StartServing(a);
    const std::string before = testenv::ReadFile(a.holds);
    auto r = testenv::Run(testenv::PortalBinary(), {"-c", b.cfg}, {}, 60s);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "payment_orders_hold_file: the hold file " + a.holds + " is in use by another "
                                "server: its lock file " + a.holds + ".lock was not free within 1 s; not started"))
        << r.err;
    const std::string log = b.Log();
    EXPECT_TRUE(Contains(log, "{\"level\":\"warning\",\"msg\":\"The hold file " + a.holds +
                                  " is in use by another server (its lock file " + a.holds +
                                  ".lock is held): waiting up to 1 s\""))
        << log;
    EXPECT_FALSE(Contains(log, "Connection to DB established")) << log;
    EXPECT_EQ(testenv::ReadFile(a.holds), before);
    EXPECT_EQ(Pay(a.port, 1), "0");
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
}

// A pay whose intent line is cut by the file-size limit (a few bytes above the
// file's size: the disk full) is refused; the next start drops the cut line
// with one Warn line quoting it, rewrites the file without it and takes pays
// again: the refused one's repeat is credited once, the earlier one never again.
TEST_F(Handover, ALastLineCutByTheFileSizeLimitIsDroppedAtTheNextStart) {
    Prepare(a, "torn");
    StartServing(a);
    EXPECT_EQ(Pay(a.port, 1), "0");
    Stop(a);

    StartServing(a);
    struct stat st {};
    ASSERT_EQ(::stat(a.holds.c_str(), &st), 0);
    struct rlimit limit {static_cast<rlim_t>(st.st_size) + 6, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(a.process->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(Pay(a.port, 2), "2");
    a.process->Kill();
    const std::string cut = testenv::ReadFile(a.holds);
    ASSERT_FALSE(cut.empty());
    ASSERT_NE(cut.back(), '\n') << cut;
    const std::string tail = cut.substr(cut.rfind('\n') + 1);
    EXPECT_EQ(tail, "order-");

    const size_t lines = static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
    StartServing(a);
    const std::string log = testenv::ReadFileOnceItHolds(a.dir + "customer_portal.log", "its last line is cut short");
    EXPECT_TRUE(Contains(log, "{\"level\":\"warning\",\"msg\":\"Payment order hold file " + a.holds + ":" +
                                  std::to_string(lines + 1) +
                                  ": its last line is cut short (no line feed), dropped: \\\"order-\\\"\""))
        << log;
    EXPECT_FALSE(Contains(log, "unreadable line")) << log;
    const std::string rewritten = testenv::ReadFile(a.holds);
    EXPECT_TRUE(rewritten.empty() || rewritten.back() == '\n') << rewritten;
    EXPECT_FALSE(Contains(rewritten, "order-\n")) << rewritten;
    EXPECT_EQ(Pay(a.port, 2), "0");
    EXPECT_EQ(Pay(a.port, 1), "0");
    EXPECT_EQ(Pay(a.port, 3), "0");
    Stop(a);
    {
        std::lock_guard<std::mutex> lock(mu);
        paid = {1, 2, 3};
    }
    EXPECT_EQ(core.Requests(kPayments).size(), 3u);
    Verify({&a});
}

// The same on a database server of the test's own, which it kills.
class HandoverDatabaseKilled : public Handover {
protected:
    HandoverDatabaseKilled() : Handover(true) {}

    // Every agent protocol's entry; the credits of the amounts in slow reach
    // the core, which answers them after two seconds.
    void ServeAgents() {
        core.SetHandler([this](const FakeServer::Recorded& rec) {
            if (rec.path == kSettings) return fakes::Answer(200, json::Encode(agentfail::AgentFailureEntries()));
            if (rec.path != kPayments) return fakes::Answer(404, "");
            for (const std::string& amount : slow)
                if (Contains(rec.body, "\"payment_incurrency\":" + amount + ",")) return fakes::Answer(200, "{}", 2s);
            return fakes::Answer(200, "{}");
        });
    }
    // An agent's order in wait whose credit a server held back and handed
    // to the database, to be sent by the server that may credit.
    int64_t HeldOrder(const std::string& name, const std::string& key, int amount) {
        tdb.Exec("INSERT INTO payment_orders (created, modified, payment_system_name, transaction_id, "
                 "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP(), UNIX_TIMESTAMP(), '" +
                 name + "', '" + key + "', 101, " + std::to_string(amount) + ", 810, 2)");
        const int64_t id =
            std::stoll(*tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = '" + key + "'")[0]["id"]);
        core::CorePayment credit;
        credit.AccountID = 101;
        credit.PaymentIncurrency = amount;
        credit.CurrencyID = 810;
        credit.ActualDate = core::ActualDateNow();
        credit.Method = 4;
        credit.Comment = "Payment from " + name;
        credit.TurnOnInet = 1;
        tdb.Exec("INSERT INTO payment_orders_unsent (order_id, credit, held_by, created) VALUES (" + std::to_string(id) +
                 ", '" + core::HeldCredit(credit) + "', 'a server', UNIX_TIMESTAMP())");
        return id;
    }
    std::string StateOf(int64_t id) { return Handover::StateOf(std::to_string(id)); }

    std::vector<std::string> slow;
};

// A pay caught at the first server between its order and its credit, while
// the lock passes to the second, is held back there; its hand-over to the
// database fails (the table refuses its row), then the database is killed and the first
// server stopped while it is down: its stop names the order and its hold
// file. With the database back, the agent's repeat at the second server is no
// payment made (nothing recorded says so), and nothing is sent there; once a
// server runs on the first one's hold file again, the credit is sent once
// and the repeat is answered 0.
TEST_F(HandoverDatabaseKilled, ACreditHeldOnlyInAStoppedServersFileIsNoPaymentMadeElsewhere) {
    Prepare(a, "held_a");
    Prepare(b, "held_b");
    StartServing(a);
    EXPECT_EQ(Pay(a.port, 1), "0");
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    // The hand-over table refuses every row; it is still there, so the second
    // server's start-up finds every table it writes.
    tdb.Exec("CREATE TRIGGER payment_orders_unsent_refused BEFORE INSERT ON payment_orders_unsent FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'hand-over refused'");
    tdb.Exec("CREATE TRIGGER payment_orders_slow BEFORE INSERT ON payment_orders FOR EACH ROW "
             "BEGIN DO SLEEP(1); END");
    auto caught = std::async(std::launch::async, [&] { return Pay(a.port, 2); });
    std::this_thread::sleep_for(300ms);  // its order's insert under way
    KillLockSession();
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    EXPECT_NE(caught.get(), "0");
    tdb.Exec("DROP TRIGGER payment_orders_slow");
    const auto stored = tdb.Query("SELECT id FROM payment_orders WHERE transaction_id = 'h2'");
    ASSERT_EQ(stored.size(), 1u) << a.Log();
    const std::string id = *stored[0].at("id");
    ASSERT_TRUE(Eventually([&] { return Contains(a.Log(), "held not sent, it is sent once credits may be sent again, "
                                                          "order id: " + id); },
                           10s))
        << a.Log();

    mariadb->Kill();
    a.process->Signal(SIGTERM);
    const auto code = a.process->Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    const std::string stopLine = "Stopping with payment order credits held not sent that could not be handed to the "
                                 "database, orders " + id + ": only the hold file " + a.holds +
                                 " keeps them; start a server on that file again to send them";
    EXPECT_TRUE(Contains(a.process->Stderr(), stopLine)) << a.process->Stderr();
    EXPECT_TRUE(Contains(a.Log(), "{\"level\":\"error\",\"msg\":\"" + stopLine + "\"")) << a.Log();

    mariadb->Relaunch();
    tdb.Reconnect();
    tdb.Exec("DROP TRIGGER payment_orders_unsent_refused");
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), " taken again, "); }, 30s)) << b.Log();
    const size_t credits = core.Requests(kPayments).size();
    EXPECT_EQ(credits, 1u);
    EXPECT_NE(Pay(b.port, 2), "0");
    std::this_thread::sleep_for(6s);  // the second server's passes over the held credits
    EXPECT_NE(Pay(b.port, 2), "0");
    EXPECT_EQ(core.Requests(kPayments).size(), credits);
    Stop(b);

    StartServing(a);
    EXPECT_TRUE(Eventually([&] { return Pay(a.port, 2) == "0"; }, 30s)) << a.Log();
    Stop(a);
    {
        std::lock_guard<std::mutex> lock(mu);
        paid = {1, 2};
    }
    Verify({&a, &b});
}

// A waiting order whose credit was held back and handed to the database, in
// each protocol that cancels: the lock handed to the second server, then the
// database killed and started again. (1) The credit under way at the
// second server, a cancel at the first (which no longer holds the lock) is
// refused; the order ends credited, and a cancel at the second then reverses
// it. (2) A cancel at the second server before the credit takes the held
// credit up: the order is canceled and the credit never sent.
TEST_F(HandoverDatabaseKilled, ACancelAndTheCreditOfOneOrderNeverBothWin) {
    struct Protocol {
        std::string name, prefix, method, type;
        std::function<std::string(const std::string& txn)> target, body;
        std::string ok, internal;  // parts of the success and internal-error replies
    };
    const std::string form = "application/x-www-form-urlencoded";
    const std::vector<Protocol> protocols = {
        {"Cyberplat", "Cyberplat:", "GET", "",
         [](const std::string& txn) { return "/cyberplat?action=cancel&receipt=" + txn; },
         [](const std::string&) { return std::string(); }, "<code>0</code>", "<code>9</code>"},
        {"CKassa", "CKassa:", "POST", form, [](const std::string&) { return std::string("/ckassa"); },
         [](const std::string& txn) { return agentfail::CKassaForm("<act>8</act><pay_id>" + txn + "</pay_id>"); },
         "<err_code>0</err_code>", "<err_code>99</err_code>"},
        {"Payme", "Payme:", "POST", "text/xml", [](const std::string&) { return std::string("/payme"); },
         [](const std::string& txn) { return soaptest::Cancel(txn); }, "<status>0</status>", "<status>102</status>"},
    };
    for (size_t i = 0; i < protocols.size(); ++i) slow.push_back(std::to_string(700 + i));
    ServeAgents();
    Prepare(a, "cancel_a");
    Prepare(b, "cancel_b");
    StartServing(a);
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    KillLockSession();
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    ASSERT_TRUE(Eventually([&] { return Contains(a.Log(), "taken by another session"); }, 30s)) << a.Log();
    mariadb->Restart(true);
    tdb.Reconnect();
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), " taken again, "); }, 30s)) << b.Log();

    auto cancel = [&](const Protocol& p, unsigned short port, const std::string& txn) {
        return Send(port, p.method, p.target(txn), p.body(txn), p.type);
    };
    for (size_t i = 0; i < protocols.size(); ++i) {
        const Protocol& p = protocols[i];
        SCOPED_TRACE(p.name);
        // (1) The credit first: under way at the second server.
        const int credited = 700 + static_cast<int>(i);
        const int64_t first = HeldOrder(p.name, p.prefix + "X" + std::to_string(i), credited);
        ASSERT_TRUE(Eventually([&] { return CoreGot(credited) == 1; }, 20s)) << b.Log();
        const std::string atA = cancel(p, a.port, "X" + std::to_string(i));
        EXPECT_TRUE(Contains(atA, p.internal)) << atA;
        EXPECT_TRUE(Eventually([&] { return StateOf(first) == "1"; }, 10s)) << StateOf(first);
        EXPECT_TRUE(Contains(a.Log(), "Cancel payment refused, no ")) << a.Log();
        const std::string atB = cancel(p, b.port, "X" + std::to_string(i));
        EXPECT_TRUE(Contains(atB, p.ok)) << atB;
        EXPECT_EQ(StateOf(first), "3");
        EXPECT_EQ(CoreGot(-credited), 1u);

        // (2) The cancel first, at the server that may credit.
        const int canceled = 800 + static_cast<int>(i);
        const int64_t second = HeldOrder(p.name, p.prefix + "Y" + std::to_string(i), canceled);
        const std::string first2 = cancel(p, b.port, "Y" + std::to_string(i));
        EXPECT_TRUE(Contains(first2, p.ok)) << first2;
        EXPECT_EQ(StateOf(second), "3");
        const auto row = tdb.Query("SELECT claimed_by FROM payment_orders_unsent WHERE order_id = " +
                                   std::to_string(second));
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].at("claimed_by").value_or("").rfind("cancel: ", 0), 0u) << row[0].at("claimed_by").value_or("");
    }
    std::this_thread::sleep_for(6s);  // a pass of the second server over the held credits
    for (size_t i = 0; i < protocols.size(); ++i) {
        EXPECT_EQ(CoreGot(700 + static_cast<long>(i)), 1u);
        EXPECT_EQ(CoreGot(800 + static_cast<long>(i)), 0u);
    }
    Stop(a);
    Stop(b);
    Verify({&a, &b});
}

}  // namespace
