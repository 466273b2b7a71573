// Our own refusals under a running QIWI pay load, seen from outside the real
// program: (a) the instance lock's own session killed, (b) the database
// server killed and started again, twenty times, (c) every session of the
// program's database user killed while another client holds every
// connection slot for 20 s, (d) the worker pool and its queue kept full by a
// core that hangs, (e) the hold file made unwritable mid-run. Agents pay new
// transactions and repeat every pay not answered 0, as agents do. In each run
// every pay answered 0 is credited exactly once, every pay answered an error
// is credited exactly once after the agent's repeats, and no order is left in
// wait without a hold that names it. Each run prints its figures and how long
// credits were stopped.
//
// PORTAL_REFUSAL_RESTARTS sets the restarts of run (b) (default 20);
// PORTAL_KEEP_REFUSAL_DIR keeps the scratch folder (log, hold file, config).

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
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
using Clock = std::chrono::steady_clock;
using fakes::FakeServer;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kSettings = "/api/settings/payment_systems";
constexpr int kBase = 1000;  // the pay of transaction i carries kBase + i

int Restarts() {
    const int n = std::atoi(testenv::Env("PORTAL_REFUSAL_RESTARTS", "20").c_str());
    return n > 0 ? n : 20;
}

std::chrono::milliseconds Since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A connection of the tests' account on a server, for what a client of its
// own does (holding a slot, ending sessions).
struct Client {
    MYSQL* m = nullptr;
    explicit Client(const testenv::TestServer& s) {
        m = mysql_init(nullptr);
        unsigned timeout = 5;
        mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.pass.c_str(), nullptr,
                               static_cast<unsigned>(std::stoul(s.port)), nullptr, 0) == nullptr) {
            ADD_FAILURE() << "cannot connect: " << mysql_error(m);
            mysql_close(m);
            m = nullptr;
        }
    }
    ~Client() {
        if (m) mysql_close(m);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Exec(const std::string& sql) {
        if (!m || mysql_real_query(m, sql.data(), sql.size()) != 0) return false;
        if (MYSQL_RES* res = mysql_store_result(m)) mysql_free_result(res);
        return true;
    }
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> out;
        if (!m || mysql_real_query(m, sql.data(), sql.size()) != 0) return out;
        MYSQL_RES* res = mysql_store_result(m);
        if (!res) return out;
        while (MYSQL_ROW row = mysql_fetch_row(res))
            if (row[0]) out.emplace_back(row[0]);
        mysql_free_result(res);
        return out;
    }
};

// What became of each transaction the agents paid.
struct Ledger {
    std::mutex mu;
    std::map<int, int> zero;      // answered 0, how often
    std::map<int, int> refused;   // answered anything else, or not at all, how often
    std::vector<int> retry;       // not yet answered 0
    std::set<int> paid;           // answered 0 at least once
    int next = 0;

    int Take() {
        std::lock_guard<std::mutex> lock(mu);
        if (!retry.empty()) {
            const int txn = retry.front();
            retry.erase(retry.begin());
            return txn;
        }
        return next++;
    }
    void Record(int txn, bool ok) {
        std::lock_guard<std::mutex> lock(mu);
        if (ok) {
            ++zero[txn];
            paid.insert(txn);
        } else {
            ++refused[txn];
            retry.push_back(txn);
        }
    }
    bool Drained() {
        std::lock_guard<std::mutex> lock(mu);
        return retry.empty();
    }
};

class OwnRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = testenv::ScratchDir("refusals_" + name);
        core.SetHandler([this](const FakeServer::Recorded& rec) {
            if (rec.path == kSettings) return fakes::Answer(200, json::Encode(core::PaymentSystems{osmptest::QiwiEntry()}));
            if (rec.path == kPayments) {
                {
                    std::lock_guard<std::mutex> lock(creditsMu);
                    creditTimes.push_back(Clock::now());
                }
                return fakes::Answer(200, "{}", std::chrono::milliseconds(hangMs.load()));
            }
            return fakes::Answer(404, "");
        });
        port = testenv::FreePort();
    }

    void TearDown() override {
        if (server) server->Kill();
        // A failed assertion may leave the load running: its agents end at
        // once against a stopped server.
        if (!loaders.empty()) StopLoad();
        if (testenv::Env("PORTAL_KEEP_REFUSAL_DIR").empty()) std::filesystem::remove_all(dir);
    }

    // The configuration: the database settings, where the log goes, more lines.
    void Configure(const std::map<std::string, std::string>& database, const std::string& logPath = "",
                   const std::string& extra = "") {
        std::string base = testenv::BaseConfig(core.Port(), port, logPath.empty() ? dir : logPath);
        // The hold file is this test's own (the first line of a key wins).
        if (auto at = base.find("payment_orders_hold_file="); at != std::string::npos)
            base.erase(at, base.find('\n', at) + 1 - at);
        std::string text = base +
                           "payment_orders_hold_file=" + dir + "holds\ndb_statement_timeout=5\n"
                           "core_request_timeout=30\n" + extra;
        for (const auto& [key, value] : database) text += key + "=" + value + "\n";
        cfg = testenv::WriteConfig(dir, text);
    }

    void Start() {
        server = std::make_unique<testenv::Process>(testenv::PortalBinary(), std::vector<std::string>{"-c", cfg},
                                                    std::map<std::string, std::string>{});
        ASSERT_TRUE(testenv::WaitForPort(port, 60s)) << server->Stderr() << Log();
    }

    // A graceful stop: what is held is on disk.
    void Stop() {
        server->Signal(SIGTERM);
        EXPECT_TRUE(server->Wait(60s).has_value());
        console += server->Stdout();
        server.reset();
    }

    // The log of every start so far (a file, or standard output).
    std::string Log() {
        return console + (server ? server->Stdout() : std::string()) + testenv::ReadFile(dir + "customer_portal.log");
    }

    // "0", another result code, or "" without a reply.
    std::string Call(const std::string& query) {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/customer_api/callbacks/osmp/qiwi?" + query;
        req.connect_timeout_ms = 2000;
        req.timeout_ms = 20000;
        auto res = http::Do(req);
        if (!res.ok) return "";
        static const std::regex result("<result>([^<]*)</result>");
        std::smatch m;
        return std::regex_search(res.response.body, m, result) ? m[1].str() : "?";
    }
    bool Pay(int txn) {
        return Call("command=pay&account=101&txn_id=r" + std::to_string(txn) + "&sum=" + std::to_string(kBase + txn)) ==
               "0";
    }

    // Agents paying new transactions (and checking accounts now and then),
    // each repeating what was not answered 0.
    void StartLoad(int agents = 8) {
        loadStop = false;
        loadStarted = Clock::now();
        for (int a = 0; a < agents; ++a)
            loaders.emplace_back([this] {
                for (int i = 0; !loadStop; ++i) {
                    if (i % 5 == 4) Call("command=check&account=101&txn_id=c&sum=1");
                    const int txn = ledger.Take();
                    const bool ok = Pay(txn);
                    ledger.Record(txn, ok);
                    if (!ok) std::this_thread::sleep_for(20ms);
                }
            });
    }
    void StopLoad() {
        loadStop = true;
        for (auto& t : loaders) t.join();
        loaders.clear();
        loadEnded = Clock::now();
    }
    // Waits for the first credit of the load (a slow start must not leave
    // the fault nothing to interrupt).
    void AwaitCredits(size_t n = 1) {
        const auto until = Clock::now() + 60s;
        while (core.Requests(kPayments).size() < n && Clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_GE(core.Requests(kPayments).size(), n) << Log();
    }
    // The agents' repeats of everything not yet answered 0, until it is.
    void Drain() {
        const auto until = Clock::now() + 120s;
        std::vector<std::thread> agents;
        for (int a = 0; a < 4; ++a)
            agents.emplace_back([&] {
                while (Clock::now() < until) {
                    int txn = -1;
                    {
                        std::lock_guard<std::mutex> lock(ledger.mu);
                        if (ledger.retry.empty()) return;
                        txn = ledger.retry.front();
                        ledger.retry.erase(ledger.retry.begin());
                    }
                    const bool ok = Pay(txn);
                    ledger.Record(txn, ok);
                    if (!ok) std::this_thread::sleep_for(100ms);
                }
            });
        for (auto& t : agents) t.join();
        EXPECT_TRUE(ledger.Drained()) << "pays still refused after two minutes of repeats";
    }

    // The program started on the database, and the load running with credits
    // going out: what each run's fault interrupts.
    void Begin(const std::map<std::string, std::string>& database, const std::string& logPath = "",
               const std::string& extra = "", int agents = 8) {
        Configure(database, logPath, extra);
        Start();
        StartLoad(agents);
        AwaitCredits(20);
    }

    // The longest time without a credit reaching the core while the load ran.
    std::chrono::milliseconds LongestGap() {
        std::lock_guard<std::mutex> lock(creditsMu);
        std::vector<Clock::time_point> times = creditTimes;
        std::sort(times.begin(), times.end());
        Clock::duration longest{};
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i - 1] >= loadStarted && times[i] <= loadEnded) longest = std::max(longest, times[i] - times[i - 1]);
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    }

    // How long no credit reached the core around a moment: from the last one
    // before it to the first one after it.
    std::chrono::milliseconds StoppedAround(Clock::time_point at) {
        std::lock_guard<std::mutex> lock(creditsMu);
        Clock::time_point before{}, after = Clock::time_point::max();
        for (const auto t : creditTimes) {
            if (t <= at) before = std::max(before, t);
            if (t > at) after = std::min(after, t);
        }
        if (before == Clock::time_point{} || after == Clock::time_point::max()) return {};
        return std::chrono::duration_cast<std::chrono::milliseconds>(after - before);
    }

    // What the log says of the lock's losses: their count, and the time
    // credits were stopped for it, in all and at the longest.
    struct LockLosses {
        int lost = 0, taken = 0;
        long totalMs = 0, longestMs = 0;
    };
    LockLosses Losses() {
        LockLosses out;
        const std::string log = Log();
        std::istringstream lines(log);
        std::string line;
        static const std::regex retaken("taken again, ([0-9]+) ms after it was lost");
        while (std::getline(lines, line)) {
            if (line.find("Instance lock of database") == std::string::npos) continue;
            std::smatch m;
            if (!std::regex_search(line, m, retaken)) {
                out.lost += line.find(" lost (") != std::string::npos;
            } else {
                ++out.taken;
                const long ms = std::stol(m[1]);
                out.totalMs += ms;
                out.longestMs = std::max(out.longestMs, ms);
            }
        }
        return out;
    }

    // The checks every run ends with, the program stopped: the run's figures.
    void Verify(testenv::TestDatabase& tdb, const std::string& run) {
        // The credits the core got, by amount (each transaction's is its own).
        std::map<long, int> credits;
        static const std::regex amount("\"payment_incurrency\":(-?[0-9]+)[,}]");
        for (const auto& r : core.Requests(kPayments)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.body, m, amount)) << r.body;
            ++credits[std::stol(m[1])];
        }
        std::lock_guard<std::mutex> lock(ledger.mu);
        size_t credited = 0, twice = 0, answeredError = 0, atOnce = 0;
        for (const auto& [value, times] : credits) {
            credited += times >= 1;
            twice += times > 1;
            EXPECT_EQ(times, 1) << "credited twice: " << value;
            EXPECT_GE(value, kBase);
            EXPECT_TRUE(ledger.paid.count(static_cast<int>(value - kBase))) << "credited, never paid: " << value;
        }
        for (int txn : ledger.paid) {
            EXPECT_EQ(credits.count(kBase + txn), 1u) << "answered 0, not credited: r" << txn;
            atOnce += ledger.refused.count(txn) == 0;
        }
        for (const auto& [txn, times] : ledger.refused) {
            ++answeredError;
            EXPECT_EQ(credits.count(kBase + txn), 1u) << "answered an error, not credited after its repeats: r" << txn;
        }
        // No order waits without a hold that names it.
        ledger::Ledger reader;  // the server's file, as its next start reads it
        std::string error;
        EXPECT_TRUE(ledger::Load(reader, dir + "holds", &error)) << error;
        std::set<int64_t> notSent;
        for (const auto& [id, credit] : ledger::NotSentCredits(reader)) notSent.insert(id);
        size_t unheld = 0;
        const auto orders = tdb.Query("SELECT id, transaction_id, amount, state FROM payment_orders");
        for (const auto& row : orders) {
            const int64_t id = std::stoll(row.at("id").value());
            const std::string state = row.at("state").value_or("NULL");
            const long value = std::lround(std::stod(row.at("amount").value()));
            if (state == "1") {
                EXPECT_EQ(credits.count(value), 1u) << "order " << id << " success, not credited";
            }
            if (state != "2") continue;
            const bool held = ledger::HasHold(reader, ledger::HoldKind::CreditUnknown, id) ||
                              ledger::HasHold(reader, ledger::HoldKind::CreditedUnwritten, id) || notSent.count(id);
            unheld += !held;
            EXPECT_TRUE(held) << "order " << id << " waits without a hold";
        }
        auto distinct = tdb.Query("SELECT COUNT(DISTINCT transaction_id) AS n, COUNT(*) AS m FROM payment_orders");
        EXPECT_EQ(distinct[0]["n"], distinct[0]["m"]) << "more than one order for a transaction";
        // Each such transaction, with the log's lines that name it or its orders.
        for (const auto& row : tdb.Query("SELECT transaction_id, GROUP_CONCAT(id) AS ids FROM payment_orders "
                                         "GROUP BY transaction_id HAVING COUNT(*) > 1")) {
            const std::string txn = row.at("transaction_id").value_or(""), ids = row.at("ids").value_or("");
            std::string lines;
            std::istringstream all(Log());
            for (std::string line; std::getline(all, line);) {
                bool names = line.find(": " + txn + ",") != std::string::npos ||
                             line.find("=" + txn + "&") != std::string::npos;
                std::istringstream each(ids);
                for (std::string id; std::getline(each, id, ',');)
                    for (const std::string& form : {": " + id + "\"", ": " + id + ",", " " + id + " "})
                        names = names || line.find(form) != std::string::npos;
                if (names) lines += line + "\n";
            }
            ADD_FAILURE() << "transaction " << txn << " has orders " << ids << ":\n" << lines;
        }
        EXPECT_GT(credited, 0u);

        const LockLosses losses = Losses();
        const std::string log = Log();
        auto count = [&](const std::string& what) {
            size_t n = 0;
            for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
            return n;
        };
        std::cout << "[ refusals ] run " << run << ": " << count("Payment not created, ") << " pays refused before "
                  << "their order, " << count("held not sent, it is sent once") << " orders held not sent, "
                  << count("Payment order removed, ") << " removed, " << count("held not sent is sent to core now")
                  << " held credits sent later" << std::endl;
        std::cout << "[ refusals ] run " << run << ": " << ledger.paid.size() << " pays answered 0 (" << atOnce
                  << " at once), " << answeredError << " answered an error first, "
                  << credited << " credited, " << twice << " credited twice, " << unheld
                  << " left wait without a hold; instance lock lost " << losses.lost << " times, credits stopped "
                  << losses.totalMs << " ms in all for it (longest " << losses.longestMs
                  << " ms); longest time without a credit under the load " << LongestGap().count() << " ms"
                  << std::endl;
    }

    std::string name, dir, cfg, console;
    unsigned short port = 0;
    FakeServer core;
    std::atomic<int> hangMs{0};
    std::mutex creditsMu;
    std::vector<Clock::time_point> creditTimes;
    std::unique_ptr<testenv::Process> server;
    Ledger ledger;
    std::atomic<bool> loadStop{false};
    std::vector<std::thread> loaders;
    Clock::time_point loadStarted, loadEnded;
};

// (a) The lock's own session killed under the load, again and again: each
// loss is one line, each retaking one, and no pay is answered 0 that was not
// credited.
TEST_F(OwnRefusals, TheLocksOwnSessionKilledUnderAPayLoad) {
    testenv::TestDatabase tdb;
    tdb.Exec(osmptest::kAgentDataSql);
    Begin(tdb.Settings());
    const std::string lockName = db::InstanceLockName(tdb.Name());
    constexpr int kKills = 5;
    std::mt19937 rng(std::random_device{}());
    for (int k = 0; k < kKills; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 600)(rng)));
        const auto holder = tdb.Query("SELECT IS_USED_LOCK('" + lockName + "') AS id")[0]["id"];
        ASSERT_TRUE(holder.has_value()) << Log();
        tdb.Exec("KILL CONNECTION " + *holder);
        const auto until = Clock::now() + 20s;
        while (Losses().taken < k + 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(Losses().taken, k + 1) << Log();
    }
    std::this_thread::sleep_for(300ms);
    StopLoad();
    Drain();
    Stop();
    const LockLosses losses = Losses();
    EXPECT_EQ(losses.lost, kKills);
    EXPECT_EQ(losses.taken, kKills);
    Verify(tdb, "(a) lock session killed x" + std::to_string(kKills));
}

// (b) The database server killed (SIGKILL) and started again, many times,
// under the load.
TEST_F(OwnRefusals, TheDatabaseServerRestartedUnderAPayLoad) {
    testenv::PrivateMariaDB mariadb("b");
    testenv::TestDatabase tdb(mariadb.Admin());
    tdb.Exec(osmptest::kAgentDataSql);
    Begin(mariadb.AppUser(tdb));
    std::mt19937 rng(std::random_device{}());
    for (int k = 0; k < Restarts(); ++k) {
        // Credits go out again before the next restart.
        const size_t before = core.Requests(kPayments).size();
        const auto until = Clock::now() + 30s;
        while (core.Requests(kPayments).size() == before && Clock::now() < until) std::this_thread::sleep_for(10ms);
        ASSERT_GT(core.Requests(kPayments).size(), before) << "no credit after restart " << k << "\n" << Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
        mariadb.Restart(true);
    }
    AwaitCredits(core.Requests(kPayments).size() + 1);
    StopLoad();
    Drain();
    Stop();
    tdb.Reconnect();
    EXPECT_GE(Losses().lost, Restarts());
    Verify(tdb, "(b) database killed and restarted x" + std::to_string(Restarts()));
    // A recovery that skipped a change it called corrupt can leave an index
    // that disagrees with its table: said with any failure.
    if (HasFailure()) std::cout << "[ refusals ] the database's own errors:\n" << mariadb.ErrorLines() << std::endl;
}

// (c) Every session of the program's database user killed while another
// client holds every connection slot for 20 s: the client holds more
// connections than max_connections allows (lowered to below what it holds),
// so the program's user, which has no global privilege, gets none.
TEST_F(OwnRefusals, EverySessionKilledWhileAnotherClientHoldsEverySlot) {
    testenv::PrivateMariaDB mariadb("c");
    testenv::TestDatabase tdb(mariadb.Admin());
    tdb.Exec(osmptest::kAgentDataSql);
    Begin(mariadb.AppUser(tdb));

    Client admin(mariadb.Admin());
    std::vector<std::unique_ptr<Client>> slots;
    for (int i = 0; i < 10; ++i) slots.push_back(std::make_unique<Client>(mariadb.Admin()));
    ASSERT_TRUE(admin.Exec("SET GLOBAL max_connections = 10"));
    const std::string sessions = std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") +
                                 testenv::PrivateMariaDB::kAppUser + "'";
    const auto heldFrom = Clock::now();
    int killed = 0;
    while (Since(heldFrom) < 20s) {
        for (const auto& id : admin.Column(sessions)) killed += admin.Exec("KILL CONNECTION " + id);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(killed, 0);
    ASSERT_TRUE(admin.Exec("SET GLOBAL max_connections = 1000"));
    slots.clear();
    AwaitCredits(core.Requests(kPayments).size() + 20);
    StopLoad();
    Drain();
    Stop();
    tdb.Reconnect();
    EXPECT_GE(Losses().lost, 1);
    Verify(tdb, "(c) every session killed, slots held 20 s");
}

// (d) A core that hangs keeps the worker pool and its queue full: pays that
// find no worker to save their intent are refused before their order, those
// caught between their order and their credit wait and then are held not
// sent, and the held ones go once the core answers again.
TEST_F(OwnRefusals, TheWorkerPoolAndItsQueueKeptFullByACoreThatHangs) {
    testenv::TestDatabase tdb;
    tdb.Exec(osmptest::kAgentDataSql);
    // Four workers at most, and four tasks in line; the pool keeps two
    // threads ready per core besides, so more agents than those pay at once.
    Begin(tdb.Settings(), "", "http_max_workers=4\n", 48);
    hangMs = 7000;  // beyond the pay's deadline (db_statement_timeout 5 s), within core_request_timeout
    std::this_thread::sleep_for(12s);
    hangMs = 0;
    AwaitCredits(core.Requests(kPayments).size() + 20);
    StopLoad();
    Drain();
    Stop();
    const std::string log = Log();
    EXPECT_NE(log.find("Payment not created, its intent not saved"), std::string::npos);
    Verify(tdb, "(d) worker pool and queue full");
}

// (e) The hold file made unwritable mid-run: the program's size limit for
// files (RLIMIT_FSIZE, which binds root as anyone) set to the file's size,
// so that its next line fails (EFBIG) as a full disk would fail it. The log
// goes to standard output (a pipe, which the limit does not bind). Pays are
// refused from then on; after a restart, with the file writable again, the
// agents' repeats are credited once each.
TEST_F(OwnRefusals, TheHoldFileMadeUnwritableMidRun) {
    testenv::TestDatabase tdb;
    tdb.Exec(osmptest::kAgentDataSql);
    Begin(tdb.Settings(), "console");
    // The file may first be written by the load's first pay.
    struct stat st {};
    const auto startedAt = Clock::now();
    while ((::stat((dir + "holds").c_str(), &st) != 0 || st.st_size == 0) && Since(startedAt) < 10s)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::stat((dir + "holds").c_str(), &st), 0);
    struct rlimit limit {static_cast<rlim_t>(st.st_size), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(server->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    const auto brokenAt = Clock::now();
    while (Since(brokenAt) < 3s) {
        server->Stdout();  // read as it comes: the pipe must not fill
        std::this_thread::sleep_for(50ms);
    }
    StopLoad();
    Stop();
    EXPECT_NE(console.find("could not be written"), std::string::npos) << console.substr(0, 4000);
    {
        std::lock_guard<std::mutex> lock(ledger.mu);
        EXPECT_FALSE(ledger.retry.empty()) << "no pay was refused";
    }
    // Writable again in the restarted program.
    const auto restartAt = Clock::now();
    Start();
    Drain();
    Stop();
    std::cout << "[ refusals ] run (e): credits stopped from the last credit before the restart to the first after "
              << "it " << StoppedAround(restartAt).count() << " ms (the file unwritable for "
              << std::chrono::duration_cast<std::chrono::milliseconds>(restartAt - brokenAt).count()
              << " ms of it)" << std::endl;
    Verify(tdb, "(e) hold file unwritable, then a restart");
}

}  // namespace
