// The real program: an RFI return that meets payment_orders renamed away keeps
// its tid in the hold file; the program is killed, a start while the table is
// still away is refused, and once it is back the order takes the tid and is
// credited exactly once, with no return of the customer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "dictionary/payment_system.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/payment_entry.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeServer;

constexpr const char* kPayments = "/api/tariffing/payments";

// The fake core: the RFI entry (id 41, no fee) in the list, every payment taken.
void ServeRFIEntry(FakeServer& core) {
    std::string list;
    ASSERT_TRUE(json::Marshal(core::PaymentSystems{testenv::PaymentSystemEntry(
                                  41, 0, "RFI",
                                  {{"Enabled", "yes"},
                                   {"Api-Key", "k"},
                                   {"Internal currency ID", "643"},
                                   {"Payment fees(Percent)", "0"},
                                   {"Payment method ID", "7"},
                                   {"Turn on inet after payment(1,0)", "1"}})},
                              list));
    core.SetHandler([list](const FakeServer::Recorded& rec) {
        if (rec.path == "/api/settings/payment_systems") return Answer(200, list);
        return Answer(200, "{}");
    });
}

// The program's configuration in dir: the checker every minute, RFI at the fake.
std::string WriteRFIConfig(const testenv::TestDatabase& tdb, const FakeServer& core, const FakeServer& rfi,
                           unsigned short port, const std::string& dir) {
    const std::string config = testenv::EditConfig(
        testenv::BaseConfig(core.Port(), port, dir) + testenv::DbConfig(tdb),
        {{"payment_orders_checker_delay", "1"},
         {"payment_orders_checker_created_max", "24"},
         {"web_customer_portal_url", "https://portal.example/"},
         {"rfi_api_url", rfi.BaseUrl()},
         {"payment_providers_ca_file", testenv::Setting("payment_providers_ca_file").value_or("")}});
    return testenv::WriteConfig(dir, config);
}

TEST(RFIKeptRestart, ATidKeptBeforeAKillIsStoredAndCreditedOnceAfterTheDatabaseIsBack) {
    testenv::TestDatabase tdb;
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, personal_account_id, "
             "amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 41, 'RFI', 101, 200, 643, 2)");
    const std::string id = tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"].value();

    fakes::TrustFakeProviders();
    auto rfi = fakes::NewFakeProvider();
    rfi->SetHandler([&id](const FakeServer::Recorded& rec) {
        if (http::FirstValue(http::ParseQuery(rec.query), "tid") != "R-1")
            return Answer(200, R"({"transaction_status":"canceled"})");
        return Answer(200, R"({"transaction_status":"success","order_id":)" + id + "}");
    });
    FakeServer core;
    ServeRFIEntry(core);

    const std::string dir = testenv::ScratchDir("rfi_kept_restart");
    const unsigned short port = testenv::FreePort();
    const std::string path = WriteRFIConfig(tdb, core, *rfi, port, dir);
    std::unique_ptr<testenv::Process> server;
    auto start = [&] {
        server = std::make_unique<testenv::Process>(testenv::PortalBinary(), std::vector<std::string>{"-c", path},
                                                    std::map<std::string, std::string>{});
        ASSERT_TRUE(testenv::WaitForPort(port, 30s)) << server->Stderr();
    };

    start();
    tdb.Exec("RENAME TABLE payment_orders TO away");
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/customer_api/callbacks/rfi?order_id=" + id + "&tid=R-1";
    auto res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 303);
    const std::string kept = "transaction-kept " + id + " R-1\n";
    EXPECT_NE(testenv::ReadFile(dir + "payment_orders.hold").find(kept), std::string::npos);
    const std::string line =
        "RFI transaction \\\"R-1\\\" of payment order " + id + " not stored now; kept in the payment hold file";
    const std::string log = testenv::ReadFileOnceItHolds(dir + "customer_portal.log", line);
    EXPECT_NE(log.find(line), std::string::npos) << log;

    // Killed; a start while the table is still away is refused (code 3, the
    // table named), and the tid stays kept in the file.
    server->Kill();
    auto refused = testenv::Run(testenv::PortalBinary(), {"-c", path}, {}, 30s);
    EXPECT_EQ(refused.code, 3) << refused.err;
    EXPECT_NE(refused.err.find(" lacks the table payment_orders that the server writes (load deploy/schema.sql"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(testenv::ReadFile(dir + "payment_orders.hold").find(kept), std::string::npos);
    EXPECT_TRUE(core.Requests(kPayments).empty());

    // Back, and started again: the tid is read from the file, the held-orders
    // writer stores it and the checker credits the order.
    tdb.Exec("RENAME TABLE away TO payment_orders");
    start();
    const auto until = std::chrono::steady_clock::now() + 150s;
    while (tdb.Query("SELECT state FROM payment_orders WHERE id = " + id)[0]["state"] != "1" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200ms);
    auto order = tdb.Query("SELECT state, transaction_id FROM payment_orders WHERE id = " + id)[0];
    EXPECT_EQ(order["state"], "1");
    EXPECT_EQ(order["transaction_id"], "R-1");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
    server->Kill();
    EXPECT_NE(testenv::ReadFile(dir + "payment_orders.hold").find("transaction-kept-closed " + id + " R-1\n"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

// Thousands of tids kept (RFI still cannot confirm any of them, each look-up
// taking 30 ms) do not hold up the other orders: an RFI payment made after the
// start is credited within one checker period and 10 s.
TEST(RFIKeptRestart, ThousandsOfKeptTidsDoNotHoldUpAPaymentMadeAfterTheStart) {
    testenv::TestDatabase tdb;
    std::string rows;
    for (int i = 0; i < 750; ++i)
        rows += std::string(i ? "," : "") + "(UNIX_TIMESTAMP() - 60, 41, 'RFI', 777, 200, 643, 2)";
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, personal_account_id, "
             "amount, iso_currency_code, state) VALUES " + rows);
    std::string kept;
    for (const auto& row : tdb.Query("SELECT id FROM payment_orders WHERE personal_account_id = 777"))
        for (int k = 0; k < 4; ++k) kept += "transaction-kept " + row.at("id").value() + " K" + std::to_string(k) + "\n";

    fakes::TrustFakeProviders();
    auto rfi = fakes::NewFakeProvider();
    std::string paid;
    std::mutex mu;
    rfi->SetHandler([&](const FakeServer::Recorded& rec) {
        std::lock_guard<std::mutex> lock(mu);
        if (!paid.empty() && http::FirstValue(http::ParseQuery(rec.query), "tid") == "PAID-1")
            return Answer(200, R"({"transaction_status":"success","order_id":)" + paid + "}", 30ms);
        return Answer(503, "<html>busy</html>", 30ms);
    });
    FakeServer core;
    ServeRFIEntry(core);
    const std::string dir = testenv::ScratchDir("rfi_kept_many");
    {
        std::ofstream(dir + "payment_orders.hold") << kept;
    }
    const unsigned short port = testenv::FreePort();
    const std::string path = WriteRFIConfig(tdb, core, *rfi, port, dir);
    testenv::Process server(testenv::PortalBinary(), {"-c", path}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 30s)) << server.Stderr();

    // Paid a moment after the start: the order carries its tid.
    std::this_thread::sleep_for(1s);
    tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
             "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, 41, 'RFI', "
             "'PAID-1', 101, 200, 643, 2)");
    const std::string id = tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"].value();
    {
        std::lock_guard<std::mutex> lock(mu);
        paid = id;
    }
    EXPECT_TRUE(testenv::Eventually(
        [&] { return tdb.Query("SELECT state FROM payment_orders WHERE id = " + id)[0]["state"] == "1"; }, 70s))
        << server.Stderr();
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);
    // The kept tids stay kept: none was stored or dropped.
    EXPECT_TRUE(
        tdb.Query("SELECT id FROM payment_orders WHERE personal_account_id = 777 AND transaction_id IS NOT NULL")
            .empty());
    server.Kill();
    EXPECT_NE(testenv::ReadFile(dir + "payment_orders.hold").find(kept.substr(0, kept.find('\n') + 1)),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
