#pragma once
// Shared pieces of the online-payment tests: a log capture and the settings
// entries of the payment-system list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "ledger/testing.hpp"
#include "fakes/payment_entry.hpp"
#include "fakes/portal_server.hpp"
#include "app/routes.hpp"
#include "core/client.hpp"
#include "dictionary/payment_system.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "ledger/driver.hpp"
#include "log/log.hpp"
#include "payments/checker.hpp"
#include "session/session.hpp"
#include "sys/wall_clock.hpp"

namespace paytest {

using testenv::LogCapture;


// A scripted reply of a fake peer.
using fakes::Answer;

using testenv::Items;

// A provider's status check run as SettleOrder runs it: with a transfer of
// its own for the credit it may send.
inline db::OrderState Checked(payments::CheckFunc check, const db::PaymentOrder& order) {
    ledger::Transfer credit(testenv::TestLedger(), ledger::Move::Credit, order.ID);
    return check(order, credit);
}

inline core::PaymentSystem Entry(int64_t id, int64_t group, const std::string& name, const Items& items) {
    return testenv::PaymentSystemEntry(id, group, name, items);
}

// Items with one replaced (or added at the end).
inline Items With(Items items, const std::string& key, const std::string& value) {
    for (auto& [k, v] : items)
        if (k == key) {
            v = value;
            return items;
        }
    items.emplace_back(key, value);
    return items;
}

inline Items Without(Items items, const std::string& key) {
    std::erase_if(items, [&](const auto& kv) { return kv.first == key; });
    return items;
}

// The Sberbank entry of most tests: credentials by user name and password,
// test mode (empty), fee 2.5 %.
inline Items SberbankItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Token", ""},
        {"Username", "merchant-api"},
        {"Password", "p@ss word&x"},
        {"Internal currency ID", "643"},
        {"Currency code for sberbank", "643"},
        {"Language", "ru"},
        {"Return URL", "https://api.example/"},
        {"Page view", "DESKTOP"},
        {"Receipt enabled", "no"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// The Alfabank entry of most tests: test mode (empty), no order number
// prefix, fee 2.5 %.
inline Items AlfabankItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Username", "alfa-api"},
        {"Password", "p@ss word&x"},
        {"Order number prefix", ""},
        {"Internal currency ID", "643"},
        {"Currency code for alfabank", "810"},
        {"Language", "ru"},
        {"Return URL", "https://api.example/"},
        {"Page view", "DESKTOP"},
        {"Payment description", "Internet & TV"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// The main route table on loopback over a scratch database, a fake core that
// accepts payments and two fake Sberbank endpoints (test and production).
//
// Customers: 1 ann (group 3, account 101), 2 bob (account 201); account 301
// has no owner. The list holds the entry "Sberbank" (id 11, group 0).
class PaymentsPortal : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        testenv::SetSetting("web_customer_portal_url", "https://portal.example/");
        testenv::UnsetSetting("payment_providers_timeout");
        fakes::TrustFakeProviders();
        bank = fakes::NewFakeProvider();
        prodBank = fakes::NewFakeProvider();
        testenv::SetSetting("sberbank_test_api_url", bank->BaseUrl());
        testenv::SetSetting("sberbank_api_url", (prodBank->BaseUrl() + "/"));
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        coreFake.Script("POST", "/api/tariffing/payments", Answer(200, "{}"));
        database = testenv::OpenHandle(tdb);
        tdb.Exec(
            "INSERT INTO users (id, login, password, email, full_name) VALUES (1, 'ann', 'pw', 'ann@example.com', "
            "'Ann'), (2, 'bob', 'pw', 'bob@example.com', 'Bob');"
            "INSERT INTO accounts (id, balance) VALUES (101, 0), (201, 0), (301, 0);"
            "INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (2, 201);"
            "INSERT INTO `groups` (id, group_name) VALUES (3, 'g3'), (4, 'g4');"
            "INSERT INTO users_groups_link (user_id, group_id) VALUES (1, 3)");
        core::SetPaymentSystemsForTests({Entry(11, 0, "Sberbank", SberbankItems())});
        payments::SetStateWriteRetryPauseForTests(std::chrono::milliseconds(10));
        portal::Init();
        std::string error;
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        base = portalServer.Base();
    }

    void TearDown() override {
        portalServer.Stop();
        core::SetPaymentSystemsForTests({});
        for (const char* key : {"sberbank_test_api_url", "sberbank_api_url", "alfabank_test_api_url",
                                "alfabank_api_url", "payment_providers_ca_file",
                                "payment_providers_timeout", "web_customer_portal_url"})
            testenv::UnsetSetting(key);
    }

    // A session of ann, opened as a log-in would open it: the Cookie header value.
    std::string Login() {
        db::User user;
        user.ID = 1;
        user.Login = "ann";
        user.Groups = {3};
        return testenv::SessionCookie(user);
    }

    http::ClientResult Pay(const std::string& body) {
        if (cookie.empty()) cookie = Login();
        http::ClientRequest req;
        req.method = "POST";
        req.url = base + "/customer_api/auth/makepayment";
        req.headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
        req.body = body;
        return http::Do(req);
    }

    http::ClientResult Get(const std::string& target) {
        http::ClientRequest req;
        req.url = base + target;
        return http::Do(req);
    }

    std::vector<testenv::TestDatabase::Row> Orders() { return tdb.Query("SELECT * FROM payment_orders ORDER BY id"); }

    // Makes every later update of payment_orders fail while on.
    void FailOrderUpdates(bool on) {
        if (!switchMade) {
            tdb.Exec(
                "CREATE TABLE test_switches (fail_updates INT NOT NULL);"
                "INSERT INTO test_switches VALUES (0);"
                "CREATE TRIGGER payment_orders_fail BEFORE UPDATE ON payment_orders FOR EACH ROW "
                "BEGIN IF (SELECT fail_updates FROM test_switches LIMIT 1) = 1 THEN "
                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'order updates switched off'; END IF; END");
            switchMade = true;
        }
        tdb.Exec(std::string("UPDATE test_switches SET fail_updates = ") + (on ? "1" : "0"));
    }

    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    fakes::FakeServer coreFake;
    std::unique_ptr<fakes::FakeServer> bank, prodBank;
    testenv::PortalServer portalServer;
    std::string base;
    std::string cookie;
    bool switchMade = false;
};

// PaymentsPortal with the "Alfabank" entry (id 21, group 0) in the list and
// the two fake banks serving Alfabank's test (bank) and production
// (prodBank) endpoints. Each bank answers a status query by the order number
// it names (BankSays); an order number it does not know gets errorCode "6".
class AlfabankPortal : public PaymentsPortal {
protected:
    static constexpr const char* kRegister = "/ab/rest/register.do";
    static constexpr const char* kStatus = "/ab/rest/getOrderStatusExtended.do";
    static constexpr const char* kProdRegister = "/payment/rest/register.do";
    static constexpr const char* kProdStatus = "/payment/rest/getOrderStatusExtended.do";
    static constexpr const char* kPayments = "/api/tariffing/payments";

    struct NewOrder {
        std::string name = "alfabank";
        std::optional<std::string> txid = "alfa-tx";
        std::optional<int> state = 2;
        double amount = 200;
        int64_t type = 21;
        int64_t account = 101;
    };

    void SetUp() override {
        PaymentsPortal::SetUp();
        testenv::SetSetting("alfabank_test_api_url", bank->BaseUrl());
        testenv::SetSetting("alfabank_api_url", (prodBank->BaseUrl() + "/"));
        core::SetPaymentSystemsForTests({Entry(21, 0, "Alfabank", AlfabankItems())});
        auto byNumber = [this](const fakes::FakeServer::Recorded& rec) {
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(http::ParseQuery(rec.query), "orderNumber"));
            return it == statuses.end() ? Answer(200, R"({"errorCode":"6","errorMessage":"No such order"})")
                                        : it->second;
        };
        bank->SetHandler(byNumber);
        prodBank->SetHandler(byNumber);
    }

    void TearDown() override {
        ledger::LoadOrderHolds(testenv::TestLedger(), "", nullptr);
        PaymentsPortal::TearDown();
    }

    void BankSays(const std::string& orderNumber, fakes::FakeServer::Reply reply) {
        std::lock_guard<std::mutex> lock(mu);
        statuses[orderNumber] = std::move(reply);
    }
    void BankSays(const std::string& orderNumber, const std::string& body) {
        BankSays(orderNumber, Answer(200, body));
    }
    void BankSays(int64_t id, const std::string& body) { BankSays(std::to_string(id), body); }

    int64_t Insert(const NewOrder& o) {
        auto quote = [](const std::optional<std::string>& s) { return s ? "'" + *s + "'" : std::string("NULL"); };
        tdb.Exec("INSERT INTO payment_orders (created, payment_system_type, payment_system_name, transaction_id, "
                 "personal_account_id, amount, iso_currency_code, state) VALUES (UNIX_TIMESTAMP() - 60, " +
                 std::to_string(o.type) + ", '" + o.name + "', " + quote(o.txid) + ", " + std::to_string(o.account) +
                 ", " + std::to_string(o.amount) + ", 643, " + (o.state ? std::to_string(*o.state) : "NULL") + ")");
        return std::stoll(tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"].value());
    }

    testenv::TestDatabase::Row Order(int64_t id) {
        return tdb.Query("SELECT * FROM payment_orders WHERE id = " + std::to_string(id)).at(0);
    }

    // The payments the core received, actual_date replaced by "T" once checked.
    std::vector<std::string> Credits() {
        std::vector<std::string> out;
        const int64_t now = sys::UnixSeconds();
        const std::regex date("\"actual_date\":(\\d+),");
        for (const auto& r : coreFake.Requests(kPayments)) {
            std::smatch m;
            std::string body = r.body;
            if (std::regex_search(body, m, date)) {
                EXPECT_LE(std::llabs(now - std::stoll(m[1])), 60) << body;
                body = std::regex_replace(body, date, "\"actual_date\":T,");
            }
            out.push_back(body);
        }
        return out;
    }

    // What became of a waiting order whose provider answered that it is
    // paid: credited with exactly `credit` when the answer was about it
    // (differs empty); else still waiting, nothing posted, and an Error line
    // that names the order and what differs.
    void ExpectPaidAnswerTaken(LogCapture& log, int64_t id, const std::string& provider, const std::string& differs,
                               const std::string& credit) {
        if (differs.empty()) {
            EXPECT_EQ(Order(id)["state"], "1");
            EXPECT_EQ(Credits(), std::vector<std::string>{credit});
            return;
        }
        EXPECT_EQ(Order(id)["state"], "2");
        EXPECT_TRUE(Credits().empty());
        EXPECT_TRUE(log.Has(logging::Level::Error, "Payment order " + std::to_string(id) + " not credited, " +
                                                       provider + " answered paid about another payment: " + differs))
            << log.All();
    }

    static std::string Credit(int64_t account, const std::string& amount) {
        return "{\"account_id\":" + std::to_string(account) + ",\"payment_incurrency\":" + amount +
               ",\"currency_id\":643,\"actual_date\":T,\"burn_time\":0,\"method\":7,\"admin_comment\":\"\","
               "\"comment\":\"\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,\"turn_on_inet\":1}";
    }

    std::mutex mu;
    std::map<std::string, fakes::FakeServer::Reply> statuses;
};

}  // namespace paytest
