#pragma once
// Helpers of the payment-agent tests: captured log lines, payment-system
// entries built from item lists, and a small billing data set.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "db/database.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "log/log.hpp"

namespace osmptest {

using testenv::LogCapture;

using Line = std::pair<logging::Level, std::string>;
using Lines = std::vector<Line>;


using Items = std::vector<std::pair<std::string, std::string>>;

// An entry of group 0 with the items in order (item ids counted from id * 100).
core::PaymentSystem Entry(int64_t id, const std::string& name, const Items& items, int64_t group = 0);

// The entry "QIWI" with currency 810, method 4, turn-on 1, the fee and the
// authorization type given (none when empty), enabled.
core::PaymentSystem QiwiEntry(const std::string& fee = "", const std::string& authType = "", Items extra = {});

// Billing rows of the agent tests, for a TestDatabase:
//   user 1 "ivanov", basic account 101, accounts 101 and 102 (102 with external id "EXT-102")
//   user 2 "zero", basic account 0, account 201
//   account 301 without an owner
inline constexpr const char* kAgentDataSql =
    "INSERT INTO users (id, login, basic_account, full_name) VALUES (1, 'ivanov', 101, 'Ivanov I.'), "
    "(2, 'zero', 0, 'Zero Z.');"
    "INSERT INTO accounts (id, balance, external_id) VALUES (101, 10, ''), (102, 0, 'EXT-102'), (201, 0, ''), "
    "(301, 0, 'EXT-301');"
    "INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102), (2, 201)";

// The replies of the QIWI-like protocols, byte for byte (texts already escaped).
std::string CheckXml(const std::string& result, const std::string& comment, const std::string& txn = "");
std::string PayXml(const std::string& txn, const std::string& prv, const std::string& sum, const std::string& result,
                   const std::string& comment);

// An agent entry with currency 810, method 4, turn-on 1, enabled, then the
// extra items (fee, authorization type, ...).
core::PaymentSystem AgentEntry(const std::string& name, Items extra = {});

// An agent protocol on the main route table: the agent data set in a fresh
// database, a fake core that accepts payments, the portal served on loopback.
class MainListenerAgentTest : public ::testing::Test {
protected:
    static constexpr const char* kPayments = "/api/tariffing/payments";

    void SetUp() override;
    void TearDown() override;

    // GET of the path and query on the portal; the transport must succeed.
    http::ClientResponse Get(const std::string& pathAndQuery);
    // id, payment_system_name, transaction_id, personal_account_id, amount,
    // iso_currency_code, state of every order, by id.
    std::vector<testenv::TestDatabase::Row> Orders();
    // The payments that reached the core.
    std::vector<fakes::FakeServer::Recorded> CorePayments() { return core.Requests(kPayments); }
    // The body of a payment sent to the core, its actual_date replaced by T.
    static std::string WithoutDate(const std::string& body);
    // n identical GETs at once; the set of distinct replies.
    std::set<std::string> Concurrently(int n, const std::string& pathAndQuery);

    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    fakes::FakeServer core;
    testenv::PortalServer portal;
};

}  // namespace osmptest
