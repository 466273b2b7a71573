// The real program killed with SIGKILL at random moments under a QIWI pay
// load and under an online settlement load, then started again: every order
// the core credited is in success or held, every held order is named in an
// Error line, nothing is credited twice, and every order in success was
// credited.
//
// PORTAL_MONEY_KILLS sets the number of kills per load (default 3);
// PORTAL_KEEP_KILL_DIR keeps the scratch folder (log, hold file, config).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/payment_entry.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr int kQiwiBase = 1000;     // a QIWI payment i is of kQiwiBase + i
constexpr int kOnlineBase = 50000;  // an online order j is of kOnlineBase + j
constexpr int kOnlineOrders = 300;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int Kills() {
    const std::string text = testenv::Env("PORTAL_MONEY_KILLS", "3");
    const int n = std::atoi(text.c_str());
    return n > 0 ? n : 3;
}

// A pause of a random length in [from, to].
void RandomPause(std::mt19937& rng, int fromMs, int toMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(rng)));
}

class KillRestart : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ::testing::TempDir() + "money_kill_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        tdb.Exec(
            "INSERT INTO users (id, login, full_name) VALUES (1, 'ann', 'Ann');"
            "INSERT INTO accounts (id, balance) VALUES (101, 0);"
            "INSERT INTO users_accounts (uid, account_id) VALUES (1, 101)");

        fakes::TrustFakeProviders();
        bank = fakes::NewFakeProvider();
        bank->SetHandler([](const FakeServer::Recorded&) {
            thread_local std::mt19937 rng(std::random_device{}());
            return fakes::Answer(200, R"({"errorCode":"0","orderStatus":2})",
                                 std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 10)(rng)));
        });
        const core::PaymentSystems list = {
            testenv::PaymentSystemEntry(1, 0, "QIWI",
                                        {{"Enabled", "yes"},
                                         {"Internal currency ID", "810"},
                                         {"Payment method ID", "4"},
                                         {"Turn on inet after payment(1,0)", "1"},
                                         {"Payment fees(Percent)", "0"}}),
            testenv::PaymentSystemEntry(21, 0, "Alfabank",
                                        {{"Enabled", "yes"},
                                         {"Test mode(yes,no)", ""},
                                         {"Username", "alfa-api"},
                                         {"Password", "pw"},
                                         {"Order number prefix", ""},
                                         {"Internal currency ID", "643"},
                                         {"Payment fees(Percent)", "0"},
                                         {"Payment method ID", "7"},
                                         {"Turn on inet after payment(1,0)", "1"}}),
        };
        ASSERT_TRUE(json::Marshal(list, settings));
        // The core takes every payment after a short random while: a kill
        // lands before, during and after its requests.
        core.SetHandler([settings = settings](const FakeServer::Recorded& rec) {
            thread_local std::mt19937 rng(std::random_device{}());
            if (rec.path == "/api/settings/payment_systems") return fakes::Answer(200, settings);
            return fakes::Answer(200, "{}", std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(rng)));
        });
        port = testenv::FreePort();
        base = "http://127.0.0.1:" + std::to_string(port);
    }

    void TearDown() override {
        if (server) server->Kill();
        if (testenv::Env("PORTAL_KEEP_KILL_DIR").empty()) std::filesystem::remove_all(dir);
    }

    // The configuration of every start; checkerDelay in minutes (0: off).
    void WriteConfig(int checkerDelay) {
        std::string text = "api_ip=127.0.0.1\napi_port=" + std::to_string(port) + "\nlog_file_path=" + dir +
                           "\ncore_rest_api_host=127.0.0.1\ncore_rest_api_port=" + std::to_string(core.Port()) +
                           "\ncore_token=t\nsettings_reload_delay=0\ncore_request_timeout=5" +
                           "\npayment_orders_checker_delay=" + std::to_string(checkerDelay) +
                           "\npayment_orders_checker_created_max=24\npayment_orders_hold_file=" + dir + "holds" +
                           "\nweb_customer_portal_url=https://portal.example/\nalfabank_test_api_url=" +
                           bank->BaseUrl() + "\npayment_providers_ca_file=" +
                           testenv::Setting("payment_providers_ca_file").value_or("") + "\n";
        for (const auto& [key, value] : tdb.Settings()) text += key + "=" + value + "\n";
        std::ofstream(dir + "config.env", std::ios::trunc) << text;
    }

    void Start() {
        server = std::make_unique<testenv::Process>(testenv::PortalBinary(),
                                                    std::vector<std::string>{"-c", dir + "config.env"},
                                                    std::map<std::string, std::string>{});
        ASSERT_TRUE(testenv::WaitForPort(port, 30s)) << server->Stderr();
    }

    void Kill() {
        server->Kill();
        server.reset();
    }

    // One GET; false when no reply came (the server is down).
    bool Call(const std::string& target, std::string* body = nullptr) {
        http::ClientRequest req;
        req.url = base + target;
        req.connect_timeout_ms = 2000;
        req.timeout_ms = 15000;
        auto res = http::Do(req);
        if (body) *body = res.response.body;
        return res.ok;
    }

    // Runs the load while the program is killed and started again `kills`
    // times, then starts it once more without the load and the checker: the
    // state it leaves is what a restart makes of the last kill.
    void KillUnder(const std::function<void(std::atomic<bool>&)>& load) {
        std::mt19937 rng(std::random_device{}());
        WriteConfig(1);
        std::atomic<bool> stop{false};
        Start();
        std::thread loader([&] { load(stop); });
        // The kills begin once a credit has gone out: a slow start (a
        // sanitized build beside other tests) must not leave the kills
        // nothing to interrupt.
        const auto firstCreditBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (core.Requests(kPayments).empty() && std::chrono::steady_clock::now() < firstCreditBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int k = 0; k < Kills(); ++k) {
            RandomPause(rng, 150, 900);
            Kill();
            RandomPause(rng, 0, 100);
            Start();
        }
        RandomPause(rng, 150, 900);
        Kill();
        stop = true;
        loader.join();
        WriteConfig(0);
        Start();
    }

    // The credits the core got, by amount.
    std::map<long, int> Credits() {
        std::map<long, int> out;
        const std::regex amount("\"payment_incurrency\":(-?[0-9]+)[,}]");
        for (const auto& r : core.Requests(kPayments)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_search(r.body, m, amount)) << r.body;
            if (!m.empty()) ++out[std::stol(m[1])];
        }
        return out;
    }

    // The orders on hold after the last start, from the (rewritten) hold file.
    std::set<int64_t> Held() {
        std::set<int64_t> held;
        std::istringstream lines(ReadFile(dir + "holds"));
        std::string word;
        int64_t id = 0;
        while (lines >> word >> id) {
            EXPECT_EQ(word.find("intent"), std::string::npos) << "left unresolved: " << word << " " << id;
            if (word == "unknown" || word == "credited") held.insert(id);
        }
        return held;
    }

    // Whether some Error line of the log names the order.
    bool NamedInAnError(int64_t id) {
        const std::regex named("(^|[^0-9])" + std::to_string(id) + "([^0-9]|$)");
        std::istringstream lines(ReadFile(dir + "customer_portal.log"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\"level\":\"error\"") == std::string::npos) continue;
            const size_t msg = line.find("\"msg\":\"");
            if (msg == std::string::npos) continue;
            const std::string text = line.substr(msg + 7, line.find('"', msg + 7) - msg - 7);
            if (std::regex_search(text, named)) return true;
        }
        return false;
    }

    // The checks of both loads: amountOf gives the amount an order's credit carries.
    void Verify(const std::vector<testenv::TestDatabase::Row>& orders,
                const std::function<long(const testenv::TestDatabase::Row&)>& amountOf) {
        const std::map<long, int> credits = Credits();
        const std::set<int64_t> held = Held();
        size_t credited = 0, success = 0;
        for (const auto& [amount, times] : credits) EXPECT_EQ(times, 1) << "credited twice: " << amount;
        for (const auto& row : orders) {
            const int64_t id = std::stoll(row.at("id").value());
            const std::string state = row.at("state").value_or("NULL");
            auto it = credits.find(amountOf(row));
            const bool wasCredited = it != credits.end();
            credited += wasCredited;
            success += state == "1";
            if (wasCredited) {
                EXPECT_TRUE(state == "1" || held.count(id)) << "order " << id << " credited, state " << state;
            }
            if (state == "1") {
                EXPECT_TRUE(wasCredited) << "order " << id << " in success without a credit";
            }
        }
        // The last start names them as it reads the hold file; its log's
        // writer may write the lines a moment after the listener opened.
        testenv::Eventually(
            [&] {
                for (int64_t id : held)
                    if (!NamedInAnError(id)) return false;
                return true;
            },
            std::chrono::seconds(5));
        for (int64_t id : held) EXPECT_TRUE(NamedInAnError(id)) << "held order " << id << " named in no Error line";
        EXPECT_GT(credited, 0u);
        std::cout << "[ kills ] " << Kills() << " kills: " << credited << " credited, " << success << " in success, "
                  << held.size() << " held" << std::endl;
    }

    std::string settings;  // the core's payment-system list
    testenv::TestDatabase tdb;
    FakeServer core;
    std::unique_ptr<FakeServer> bank;
    std::unique_ptr<testenv::Process> server;
    std::string dir, base;
    unsigned short port = 0;
};

TEST_F(KillRestart, UnderAQiwiPayLoad) {
    // Agents pay new transactions and repeat those not answered, as agents do.
    std::atomic<int> next{0};
    std::mutex retryMu;
    std::vector<int> retry;
    KillUnder([&](std::atomic<bool>& stop) {
        std::vector<std::thread> agents;
        for (int a = 0; a < 8; ++a)
            agents.emplace_back([&] {
                while (!stop) {
                    int txn = -1;
                    {
                        std::lock_guard<std::mutex> lock(retryMu);
                        if (!retry.empty()) {
                            txn = retry.back();
                            retry.pop_back();
                        }
                    }
                    if (txn < 0) txn = next++;
                    std::string body;
                    const bool answered = Call("/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=k" +
                                                   std::to_string(txn) + "&sum=" + std::to_string(kQiwiBase + txn),
                                               &body);
                    if (!answered || body.find("<result>0</result>") == std::string::npos) {
                        std::lock_guard<std::mutex> lock(retryMu);
                        retry.push_back(txn);
                        std::this_thread::sleep_for(20ms);
                    }
                }
            });
        for (auto& t : agents) t.join();
    });
    // A kill between an order's insert and the writing of its key leaves an
    // order without a key, never sent, in wait; the agent's repeat makes another.
    for (const auto& row : tdb.Query("SELECT state FROM payment_orders WHERE transaction_id IS NULL"))
        EXPECT_EQ(row.at("state"), "2");
    auto orders = tdb.Query("SELECT id, amount, state FROM payment_orders WHERE transaction_id IS NOT NULL");
    Verify(orders, [](const testenv::TestDatabase::Row& row) { return std::lround(std::stod(row.at("amount").value())); });
    // No order is left waiting unnamed, whenever the kill came (between its
    // insert and its credit too): each one still waiting is held, or named
    // in an Error line as one the core did not take.
    const std::set<int64_t> held = Held();
    for (const auto& row : orders) {
        if (row.at("state") != "2") continue;
        const int64_t id = std::stoll(row.at("id").value());
        EXPECT_TRUE(held.count(id) || NamedInAnError(id)) << "order " << id << " waits, named nowhere";
    }
    // One order per transaction, whatever was repeated.
    auto distinct =
        tdb.Query("SELECT COUNT(DISTINCT transaction_id) AS n, COUNT(transaction_id) AS m FROM payment_orders");
    EXPECT_EQ(distinct[0]["n"], distinct[0]["m"]);
}

TEST_F(KillRestart, UnderAnOnlineSettlementLoad) {
    // Waiting Alfabank orders, all paid at the bank: customers come back from
    // its page (some twice) while the checker settles them too.
    std::string values;
    for (int j = 0; j < kOnlineOrders; ++j)
        values += std::string(j ? "," : "") + "(UNIX_TIMESTAMP() - 60, 21, 'alfabank', 'alfa-" + std::to_string(j) +
                  "', 101, " + std::to_string(kOnlineBase + j) + ", 643, 2)";
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES " + values);
    auto ids = tdb.Query("SELECT id FROM payment_orders ORDER BY id");
    KillUnder([&](std::atomic<bool>& stop) {
        std::vector<std::thread> customers;
        for (int c = 0; c < 8; ++c)
            customers.emplace_back([&] {
                std::mt19937 rng(std::random_device{}());
                std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
                while (!stop) {
                    if (!Call("/customer_api/callbacks/alfabank?OrderId=" + ids[pick(rng)]["id"].value()))
                        std::this_thread::sleep_for(20ms);
                }
            });
        for (auto& t : customers) t.join();
    });
    auto orders = tdb.Query("SELECT id, amount, state FROM payment_orders");
    Verify(orders, [](const testenv::TestDatabase::Row& row) { return std::lround(std::stod(row.at("amount").value())); });
}

// A graceful stop during a checker pass: the credit under way is finished
// and its state written before "Stopped", no other order is taken up, and
// no intent is left open for the next start to hold.
TEST_F(KillRestart, ASigtermDuringACheckerPassFinishesTheCreditUnderWayOnly) {
    std::string values;
    for (int j = 0; j < 3; ++j)
        values += std::string(j ? "," : "") + "(UNIX_TIMESTAMP() - 60, 21, 'alfabank', 'stop-" + std::to_string(j) +
                  "', 101, " + std::to_string(kOnlineBase + j) + ", 643, 2)";
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES " + values);
    // A slow core: the stop comes while the first credit waits for it.
    core.SetHandler([settings = settings](const FakeServer::Recorded& rec) {
        if (rec.path == "/api/settings/payment_systems") return fakes::Answer(200, settings);
        return fakes::Answer(200, "{}", 1500ms);
    });
    WriteConfig(1);
    Start();
    ASSERT_TRUE(core.WaitForRequests(1, 30s)) << server->Stderr();
    auto WaitCredit = [&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (core.Requests(kPayments).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return !core.Requests(kPayments).empty();
    };
    ASSERT_TRUE(WaitCredit()) << server->Stderr();
    server->Signal(SIGTERM);
    const auto code = server->Wait(25s);
    ASSERT_TRUE(code.has_value()) << "still running after the grace";
    EXPECT_EQ(*code, 0);
    server.reset();

    // One order credited and written, the others untouched.
    auto orders = tdb.Query("SELECT id, amount, state FROM payment_orders ORDER BY id");
    ASSERT_EQ(orders.size(), 3u);
    ASSERT_EQ(core.Requests(kPayments).size(), 1u);
    const std::map<long, int> credits = Credits();
    int64_t creditedID = -1;
    for (const auto& row : orders) {
        const bool credited = credits.count(std::lround(std::stod(row.at("amount").value()))) > 0;
        EXPECT_EQ(row.at("state"), credited ? "1" : "2") << row.at("id").value();
        if (credited) creditedID = std::stoll(row.at("id").value());
    }
    ASSERT_GE(creditedID, 0);
    // What the next start would read: nothing open, nothing held.
    ledger::Ledger reader;
    std::string error;
    ASSERT_TRUE(ledger::Load(reader, dir + "holds", &error)) << error;
    EXPECT_FALSE(ledger::Pending(reader)) << ReadFile(dir + "holds");
    for (const auto& row : orders) {
        const int64_t id = std::stoll(row.at("id").value());
        EXPECT_FALSE(ledger::HasHold(reader, ledger::HoldKind::CreditUnknown, id)) << ReadFile(dir + "holds");
        EXPECT_FALSE(ledger::HasHold(reader, ledger::HoldKind::CreditedUnwritten, id));
    }
    // The credit's result came before "Stopped".
    const std::string log = ReadFile(dir + "customer_portal.log");
    const size_t settled = log.find("\"msg\":\"Payment order success: " + std::to_string(creditedID) + "\"");
    const size_t stopped = log.find("\"msg\":\"Stopped\"");
    ASSERT_NE(settled, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(settled, stopped);
}

}  // namespace
