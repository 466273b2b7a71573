#pragma once
// The main route table on loopback with a fake core and a fresh test
// database holding the agent data set: the ground of the tests of agent
// protocols served there.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"

namespace osmptest {

inline constexpr const char* kCorePayments = "/api/tariffing/payments";
inline const std::string kUtf8Declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// An enabled entry of group 0 with currency 810, method 4, turn-on 1, then the extra items.
inline core::PaymentSystem AgentEntry(int64_t id, const std::string& name, const Items& extra = {}) {
    Items items = {{"Enabled", "yes"},
                   {"Internal currency ID", "810"},
                   {"Payment method ID", "4"},
                   {"Turn on inet after payment(1,0)", "1"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return Entry(id, name, items);
}

class AgentRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        tdb.Exec(kAgentDataSql);
        core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
        core.Script("POST", kCorePayments, {200, "{}", {}});
        std::string error;
        ASSERT_TRUE(portal.Start({}, &error)) << error;
    }
    void TearDown() override {
        portal.Stop();
        core::SetPaymentSystemsForTests({});
    }

    // GET path?query on the main listener, with Basic credentials when given.
    http::ClientResponse Get(const std::string& path, const std::string& query,
                             std::optional<std::pair<std::string, std::string>> basic = std::nullopt) {
        http::ClientRequest req;
        req.url = portal.Base() + path + (query.empty() ? "" : "?" + query);
        req.basic_auth = std::move(basic);
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        return res.response;
    }

    std::vector<testenv::TestDatabase::Row> Orders() {
        return tdb.Query(
            "SELECT id, payment_system_name, transaction_id, personal_account_id, amount, iso_currency_code, state "
            "FROM payment_orders ORDER BY id");
    }

    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database = testenv::OpenHandle(tdb);
    fakes::FakeServer core;
    testenv::PortalServer portal;
};

}  // namespace osmptest
