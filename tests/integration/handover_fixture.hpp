#pragma once
// Two servers of the real program on one database, for the tests of the hand-
// over between them: each with its folder, hold file, port and process, an
// agent pay load that reaches either, and the checks a run ends with (every
// pay answered 0 credited exactly once, nothing twice, every order left
// waiting held and named in an Error line). The fake core listens on a port
// of its own, so that it may go down and come back on it (FakeServer::Close,
// Reopen).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "core/client.hpp"
#include "db/instance_lock.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/agent_failures.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/private_mariadb.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "json/json.hpp"


namespace handovertest {


using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeServer;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kSettings = "/api/settings/payment_systems";
constexpr int kBase = 1000;  // the pay of transaction i carries kBase + i

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testenv::Eventually;

// Whether an Error line of the log names the order (its id as a number of
// its own).
inline bool ErrorLineNames(const std::string& log, int64_t id) {
    const std::string number = std::to_string(id);
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (line.rfind("{\"level\":\"error\"", 0) == 0)
            for (size_t at = line.find(number); at != std::string_view::npos; at = line.find(number, at + 1)) {
                const bool before = at > 0 && std::isdigit(static_cast<unsigned char>(line[at - 1]));
                const size_t after = at + number.size();
                if (!before && (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))))
                    return true;
            }
        start = end + 1;
    }
    return false;
}

// A server of the program: its folder, hold file, port and process.
struct Server {
    std::string dir, holds, cfg;
    unsigned short port = 0;
    std::unique_ptr<testenv::Process> process;
    std::string Log() const { return testenv::ReadFile(dir + "customer_portal.log"); }
};

// A port that takes connections and closes them at once, as a core's does
// while its socket is open before it can answer (or a balancer's in front of
// a core that is down). Listens on the port until destroyed (the fake core
// closed meanwhile).
class SlammingPort {
public:
    explicit SlammingPort(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            ADD_FAILURE() << "port " << port << " not taken: " << std::strerror(errno);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int conn = ::accept(fd_, nullptr, nullptr);
                if (conn < 0) continue;
                ++accepted_;
                ::close(conn);
            }
        });
    }
    ~SlammingPort() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    size_t Accepted() const { return accepted_; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
};

// The fake core's options: a port of its own (see above).
inline FakeServer::Options OwnPort() {
    FakeServer::Options options;
    options.port = testenv::FreePort();
    return options;
}

class Handover : public ::testing::Test {
protected:
    using HoldKind = ledger::HoldKind;

    // ownDatabaseServer: the scratch database on a server of the test's own,
    // which it may kill (mariadb); else on the tests' shared one.
    explicit Handover(bool ownDatabaseServer = false)
        : mariadb(ownDatabaseServer ? std::make_unique<testenv::PrivateMariaDB>(
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()) : nullptr),
          database(mariadb ? std::make_unique<testenv::TestDatabase>(mariadb->Admin())
                           : std::make_unique<testenv::TestDatabase>()),
          tdb(*database) {}

    void SetUp() override {
        tdb.Exec(osmptest::kAgentDataSql);
        core.SetHandler([](const FakeServer::Recorded& rec) {
            if (rec.path == kSettings)
                return fakes::Answer(200, json::Encode(core::PaymentSystems{osmptest::QiwiEntry()}));
            if (rec.path == kPayments) return fakes::Answer(200, "{}");
            return fakes::Answer(404, "");
        });
    }
    void TearDown() override {
        loadStop = true;
        for (auto& t : loaders) t.join();
        for (Server* s : {&a, &b})
            if (s->process) s->process->Kill();
        if (testenv::Env("PORTAL_KEEP_REFUSAL_DIR").empty())
            for (Server* s : {&a, &b})
                if (!s->dir.empty()) std::filesystem::remove_all(s->dir);
    }

    // holds: the hold file (empty: one of its own, in its folder).
    void Prepare(Server& s, const std::string& name, const std::string& holds = "", const std::string& extra = "") {
        s.dir = testenv::ScratchDir("handover_" + name);
        s.port = testenv::FreePort();
        s.holds = holds.empty() ? s.dir + "holds" : holds;
        std::string base = testenv::BaseConfig(core.Port(), s.port, s.dir);
        if (auto at = base.find("payment_orders_hold_file="); at != std::string::npos)
            base.erase(at, base.find('\n', at) + 1 - at);
        s.cfg = testenv::WriteConfig(s.dir, base + testenv::DbConfig(tdb) + "payment_orders_hold_file=" + s.holds +
                                                "\ndb_statement_timeout=5\ncore_request_timeout=30\n" + extra);
    }
    void Launch(Server& s) {
        s.process = std::make_unique<testenv::Process>(testenv::PortalBinary(), std::vector<std::string>{"-c", s.cfg},
                                                       std::map<std::string, std::string>{});
    }
    void StartServing(Server& s) {
        Launch(s);
        ASSERT_TRUE(testenv::WaitForPort(s.port, 60s)) << s.process->Stderr() << s.Log();
    }
    // A graceful stop: what is held is on disk.
    void Stop(Server& s) {
        s.process->Signal(SIGTERM);
        const auto code = s.process->Wait(60s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0) << s.process->Stderr();
    }

    // "0", another result code, or "" without a reply.
    std::string Call(unsigned short port, const std::string& query) {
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
    std::string Pay(unsigned short port, int txn) {
        return Call(port, "command=pay&account=101&txn_id=h" + std::to_string(txn) + "&sum=" +
                              std::to_string(kBase + txn));
    }

    // The servers the agents reach (a balancer in front of them): each call
    // goes to one of them at random.
    void Reach(std::vector<unsigned short> ports) {
        std::lock_guard<std::mutex> lock(mu);
        live = std::move(ports);
    }
    unsigned short AnyLive() {
        std::lock_guard<std::mutex> lock(mu);
        if (live.empty()) return 0;
        return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng)];
    }
    // One pay of a new transaction or a repeat of one not yet answered 0.
    void PayOnce(int txn) {
        const std::string result = Pay(AnyLive(), txn);
        std::lock_guard<std::mutex> lock(mu);
        if (result == "0") {
            paid.insert(txn);
        } else {
            refused.insert(txn);
            retry.push_back(txn);
        }
    }
    int Take() {
        std::lock_guard<std::mutex> lock(mu);
        if (!retry.empty()) {
            const int txn = retry.front();
            retry.erase(retry.begin());
            return txn;
        }
        return next++;
    }
    void StartLoad(int agents = 8) {
        loadStop = false;
        for (int i = 0; i < agents; ++i)
            loaders.emplace_back([this] {
                while (!loadStop) {
                    PayOnce(Take());
                    std::this_thread::sleep_for(5ms);
                }
            });
    }
    void StopLoad() {
        loadStop = true;
        for (auto& t : loaders) t.join();
        loaders.clear();
    }
    // The agents' repeats of everything not yet answered 0, until it is.
    void Drain() {
        const auto until = Clock::now() + 120s;
        for (;;) {
            int txn = -1;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (retry.empty()) break;
                txn = retry.front();
                retry.erase(retry.begin());
            }
            PayOnce(txn);
            if (Clock::now() > until) break;
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(retry.empty()) << "pays still refused after two minutes of repeats";
    }
    void AwaitCredits(size_t n) {
        ASSERT_TRUE(Eventually([&] { return core.Requests(kPayments).size() >= n; }, 60s)) << a.Log();
    }

    // The orders of each insert take a while: a lock lost under the load
    // finds pays between their order and their credit.
    void SlowInserts() {
        tdb.Exec("CREATE TRIGGER payment_orders_slow BEFORE INSERT ON payment_orders FOR EACH ROW "
                 "BEGIN DO SLEEP(0.1); END");
    }

    // Kills the lock's session of the server that holds it.
    void KillLockSession() {
        const auto holder = tdb.Query("SELECT IS_USED_LOCK('" + db::InstanceLockName(tdb.Name()) + "') AS id")[0]["id"];
        ASSERT_TRUE(holder.has_value());
        tdb.Exec("KILL CONNECTION " + *holder);
    }

    // The body a server answers to an agent's request under
    // /customer_api/callbacks/osmp, or "" without a reply.
    std::string Send(unsigned short port, const std::string& method, const std::string& target,
                     const std::string& body, const std::string& type) {
        http::ClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/customer_api/callbacks/osmp" + target;
        if (!type.empty()) req.headers.push_back({"Content-Type", type});
        req.body = body;
        req.has_body = method == "POST";
        req.connect_timeout_ms = 2000;
        req.timeout_ms = 20000;
        auto res = http::Do(req);
        return res.ok ? res.response.body : "";
    }
    // How often the core was sent that amount.
    size_t CoreGot(long amount) {
        size_t n = 0;
        for (const auto& r : core.Requests(kPayments))
            n += Contains(r.body, "\"payment_incurrency\":" + std::to_string(amount) + ",");
        return n;
    }
    std::string StateOf(const std::string& id) {
        const auto rows = tdb.Query("SELECT state FROM payment_orders WHERE id = " + id);
        return rows.empty() ? "" : rows[0].at("state").value_or("");
    }

    // The checks every run ends with, the servers stopped.
    void Verify(const std::vector<const Server*>& servers) {
        std::map<long, int> credits;
        static const std::regex amount("\"payment_incurrency\":(-?[0-9]+)[,}]");
        for (const auto& r : core.Requests(kPayments)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.body, m, amount)) << r.body;
            ++credits[std::stol(m[1])];
        }
        for (const auto& [value, times] : credits) EXPECT_EQ(times, 1) << "credited twice: " << value;
        std::lock_guard<std::mutex> lock(mu);
        for (int txn : paid) EXPECT_EQ(credits.count(kBase + txn), 1u) << "answered 0, not credited: h" << txn;
        // No credit waits in the database for a server to send it.
        EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM payment_orders_unsent WHERE claimed_by = ''")[0]["n"], "0");
        // Every order left waiting is held, and an Error line names it.
        std::string logs;
        for (const Server* s : servers) logs += s->Log();
        std::vector<std::set<int64_t>> held;
        for (const Server* s : servers) {
            ledger::Ledger reader;  // the server's file, as its next start reads it
            std::string error;
            EXPECT_TRUE(ledger::Load(reader, s->holds, &error)) << error;
            std::set<int64_t> ids;
            for (HoldKind kind : {HoldKind::CreditUnknown, HoldKind::CreditedUnwritten})
                for (int64_t id : ledger::ListHolds(reader, kind)) ids.insert(id);
            for (const auto& [id, credit] : ledger::NotSentCredits(reader)) ids.insert(id);
            held.push_back(ids);
        }
        for (const auto& row : tdb.Query("SELECT id, state FROM payment_orders")) {
            const int64_t id = std::stoll(row.at("id").value());
            if (row.at("state").value_or("") != "2") continue;
            bool isHeld = false;
            for (const auto& ids : held) isHeld = isHeld || ids.count(id);
            EXPECT_TRUE(isHeld) << "order " << id << " waits without a hold";
            EXPECT_TRUE(ErrorLineNames(logs, id)) << "order " << id << " waits, no Error line names it";
        }
        const auto counts = tdb.Query("SELECT COUNT(DISTINCT transaction_id) AS n, COUNT(*) AS m FROM payment_orders");
        EXPECT_EQ(counts[0].at("n"), counts[0].at("m")) << "more than one order for a transaction";
        std::cout << "[ handover ] " << paid.size() << " pays answered 0, " << refused.size()
                  << " answered otherwise first, " << credits.size() << " credited, "
                  << tdb.Query("SELECT COUNT(*) AS n FROM payment_orders_unsent")[0]["n"].value_or("?")
                  << " credits handed over in the database" << std::endl;
    }

    std::unique_ptr<testenv::PrivateMariaDB> mariadb;
    std::unique_ptr<testenv::TestDatabase> database;
    testenv::TestDatabase& tdb;
    FakeServer core{OwnPort()};
    Server a, b;
    std::mutex mu;
    std::mt19937 rng{std::random_device{}()};
    std::vector<unsigned short> live;
    std::set<int> paid, refused;
    std::vector<int> retry;
    int next = 0;
    std::atomic<bool> loadStop{false};
    std::vector<std::thread> loaders;
};

}  // namespace handovertest
