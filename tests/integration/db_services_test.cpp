// Services, tariffs, bonuses, captive tariffs, hotspot links and partner
// subscriptions against the tests' MariaDB server with the billing schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "db/database.hpp"
#include "db/services.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "sys/wall_clock.hpp"

namespace {

using testenv::LogCapture;

using testenv::TestDatabase;
using Lines = std::vector<std::pair<logging::Level, std::string>>;


// Users 1 and 2 have basic-account rows, user 3's basic account has none.
//
// Services: 1 "Internet 100" (IP traffic, turbo settings 1 and 2 live, 3 deleted),
// 2 "TV", 3 "Static IP" (IP traffic, no turbo), 4 "No periodic" (no periodic
// cost row), 5 "Internet 50" (type 2: its turbo setting 4 does not apply).
// Once services 31 (turbo 1's cost) and 50; service 50 also has a periodic cost.
//
// Service links of user 1: 10 (service 1, turbo link to setting 1 live and to 2
// deleted), 11 (service 2, cost_coef 0.5), 12 (service 4), 13 (service 3, deleted).
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, basic_account) VALUES (1, 'u1', 101), (2, 'u2', 201), (3, 'u3', 999);
INSERT INTO accounts (id, sale_tax_rate, vat_rate) VALUES (101, 0.1, 0.2), (102, 0, 0), (201, 0, 0), (301, 0, 0);
INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (1, 101, 0), (1, 102, 1), (3, 301, 0);

INSERT INTO services_data (id, service_name, service_type) VALUES
  (1, 'Internet 100', 3), (2, 'TV', 1), (3, 'Static IP', 3), (4, 'No periodic', 1), (5, 'Internet 50', 2),
  (31, 'Turbo x2', 4), (41, 'Gone', 1), (50, 'Both', 1);
INSERT INTO periodic_services_data (id, cost, is_deleted) VALUES
  (1, 100, 0), (2, 50, 0), (3, 10, 0), (5, 20, 0), (41, 1000, 1), (50, 7, 0);
INSERT INTO once_service_data (id, cost, is_deleted) VALUES (31, 9.5, 0), (50, 3, 0);
INSERT INTO turbo_mode_settings (id, name, duration, iptraf_service_id, once_service_id, incoming_limit,
                                 outgoing_limit, incoming_rate, outgoing_rate, is_deleted) VALUES
  (1, 'x2', 3600, 1, 31, 100, 200, 300, 400, 0),
  (2, 'x4', 7200, 1, 32, 1, 2, 3, 4, 0),
  (3, 'old', 60, 1, 31, 0, 0, 0, 0, 1),
  (4, 'other', 60, 5, 31, 0, 0, 0, 0, 0);
INSERT INTO service_links (id, user_id, account_id, service_id, tariff_link_id, is_deleted) VALUES
  (10, 1, 101, 1, 7, 0), (11, 1, 101, 2, 7, 0), (12, 1, 101, 4, 7, 0), (13, 1, 101, 3, 7, 1),
  (14, 3, 301, 2, 0, 0), (15, 2, 201, 5, 0, 0);
INSERT INTO periodic_service_links (id, cost_coef) VALUES (11, 0.5);
INSERT INTO turbo_mode_links (slink_id, tms_id, is_deleted) VALUES (10, 1, 0), (10, 2, 1);

SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');
INSERT INTO tariffs (id, name, comments, is_deleted) VALUES
  (0, 'Zero', '', 0), (1, 'Basic', 'the basic one', 0), (2, 'Fast', '<fast> & cheap', 0), (3, 'Old', '', 1),
  (4, 'Hidden', '', 0), (5, 'Disabled', '', 0), (6, 'Deleted', '', 1);
INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id, is_deleted) VALUES
  (7, 101, 1, 2, 0), (8, 102, 3, 1, 0), (9, 101, 1, 77, 0), (10, 101, 2, 2, 1), (11, 201, 2, 2, 0);
INSERT INTO tariffs_services_link (tariff_id, service_id, is_deleted) VALUES
  (2, 1, 0), (2, 2, 0), (2, 31, 0), (2, 3, 1), (2, 41, 0), (1, 2, 0), (1, 50, 0);
INSERT INTO switch_tariff_settings (id, group_id, is_enabled) VALUES (1, 3, 1), (2, 0, 1), (3, 3, 0), (4, 7, 1);
INSERT INTO switch_tariff_data (tariff_id, switch_setting_id, unallow_changing) VALUES
  (2, 1, 0), (2, 2, 0), (1, 2, 0), (4, 1, 1), (5, 3, 0), (6, 1, 0), (0, 1, 0), (1, 4, 0), (1, 4, 0);

INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('79001112233', 5), ('79001112233', 6);
INSERT INTO captive_users (user_phone, captive_tariff_id) VALUES ('79000000000', NULL);

INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES
  (20, 'hs-a', 'pa', 0), (21, 'hs-b', 'pb', 1), (22, 'hs-c', 'pc', 0);

INSERT INTO customer_subscriptions (id, customer_id, `date`, last_pay_date, amount, service_name,
                                    service_customer_id, service_key, service_type) VALUES
  (1, 1, 1700000000, 1700100000, 299.5, 'tv24', 'c-77', 'key-1', 2),
  (2, 1, 1700000001, 0, 0, 'tv24', 'c-77', 'key-2', 3),
  (3, 2, 0, 0, 0, 'other', '', '', 0);
)sql";

// Every test starts from the same kData rows in its own database, so a test may delete rows or
// drop tables without affecting the others. The expected ids and sums in the tests are worked out
// from that data, and a change to it has to be followed through all of them.
class DbServices : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once with tdb_ null; TearDown still runs and so must not use
        // it.
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        tdb_ = std::make_unique<TestDatabase>();
        // The whole script goes through one Exec. Its SET SESSION has to apply to the inserts
        // after it: without NO_AUTO_VALUE_ON_ZERO, MariaDB would replace the tariff id 0 with a
        // generated one.
        tdb_->Exec(kData);
        testenv::OpenHandle(*tdb_);
    }
    // Clears the handle while tdb_ still exists, since members are destroyed only after TearDown.
    void TearDown() override { db::SetHandle(nullptr); }

    std::unique_ptr<TestDatabase> tdb_;
};

// Shorthand for a nullable integer that holds a value; I(0) is a real 0, not an absent one.
db::NullInt64 I(int64_t v) { return {v, true}; }
// The absent integer: value 0 with Valid false, as expected where no turbo setting applies.
const db::NullInt64 kNoInt{};

TEST_F(DbServices, ServicesOfAUserOnePerTurboSetting) {
    std::vector<db::Service> services;
    std::string error;
    ASSERT_TRUE(db::FindServicesViaUserID(1, services, &error)) << error;
    // Link 12 (no periodic cost) and link 13 (deleted) are left out; link 10
    // comes once per live turbo setting of its service.
    std::sort(services.begin(), services.end(), [](const db::Service& a, const db::Service& b) {
        // Orders by link and then by turbo setting, because link 10 appears twice and its id alone
        // would not fix which entry comes first.
        return std::tie(a.ID, a.TurboID.Int64) < std::tie(b.ID, b.TurboID.Int64);
    });
    // Two entries for link 10 plus one for link 11. The ASSERT also protects the indexing below.
    ASSERT_EQ(services.size(), 3u);

    const db::Service& x2 = services[0];
    EXPECT_EQ(x2.ID, 10);
    EXPECT_EQ(x2.ServiceID, 1);
    EXPECT_EQ(x2.Name, "Internet 100");
    EXPECT_EQ(x2.TariffLinkID, 7);
    EXPECT_EQ(x2.Cost, 100);
    // Account 101 has a sales tax rate of 0.1 and a VAT rate of 0.2, and they multiply: 100 * 1.1
    // * 1.2 = 132. Neither 1.1 nor 1.2 is exact in binary, hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(x2.CostWithTaxes, 100 * 1.1 * 1.2);
    EXPECT_EQ(x2.PeriodicCostCoef, 1);  // no periodic_service_links row
    EXPECT_EQ(x2.TurboID, I(1));
    EXPECT_EQ(x2.TurboName, (db::NullString{"x2", true}));
    EXPECT_EQ(x2.TurboDuration, I(3600));
    EXPECT_EQ(x2.TurboLinkSettingID, I(1));
    // The cost comes from once service 31, to which turbo setting 1 points.
    EXPECT_EQ(x2.TurboCost, (db::NullFloat64{9.5, true}));
    EXPECT_EQ(x2.TurboIncomingLimit, I(100));
    EXPECT_EQ(x2.TurboOutgoingLimit, I(200));
    EXPECT_EQ(x2.TurboIncomingRate, I(300));
    EXPECT_EQ(x2.TurboOutgoingRate, I(400));

    const db::Service& x4 = services[1];
    EXPECT_EQ(x4.ID, 10);
    EXPECT_EQ(x4.TurboID, I(2));
    EXPECT_EQ(x4.TurboLinkSettingID, I(1));        // the link's own setting, on both entries
    EXPECT_EQ(x4.TurboCost, db::NullFloat64{});  // its once service has no row

    const db::Service& tv = services[2];
    EXPECT_EQ(tv.ID, 11);
    EXPECT_EQ(tv.ServiceID, 2);
    EXPECT_EQ(tv.Cost, 50);
    // 50 * 1.1 * 1.2 = 66. The link's coefficient 0.5 is reported separately and is not applied to
    // the taxed cost, which would otherwise be 33.
    EXPECT_DOUBLE_EQ(tv.CostWithTaxes, 50 * 1.1 * 1.2);
    EXPECT_EQ(tv.PeriodicCostCoef, 0.5);
    // Without turbo mode every turbo member is written as not valid.
    db::Service plain = tv;
    // Replaced by an exact 66, because the computed double may differ in its last digits and would
    // then be printed differently in the JSON.
    plain.CostWithTaxes = 66;
    // Pins the names and order of the members, and that an absent value is written as an object
    // with a zero value and Valid false instead of being left out.
    EXPECT_EQ(json::Encode(plain),
              "{\"id\":11,\"service_id\":2,\"name\":\"TV\",\"tariff_link_id\":7,\"cost_with_taxes\":66,\"cost\":50,"
              "\"cost_coef\":0.5,\"turbo_id\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_name\":{\"String\":\"\",\"Valid\":false},"
              "\"turbo_duration\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_link_setting_id\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_cost\":{\"Float64\":0,\"Valid\":false},"
              "\"turbo_incoming_limit\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_outgoing_limit\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_incoming_rate\":{\"Int64\":0,\"Valid\":false},"
              "\"turbo_outgoing_rate\":{\"Int64\":0,\"Valid\":false}}");
}

TEST_F(DbServices, ServicesOfOtherUsers) {
    struct Case {
        int64_t user;
        std::vector<int64_t> links;
    } cases[] = {
        {2, {15}},  // a turbo setting of a service that is no IP-traffic service does not apply
        {3, {}},    // no basic-account row
        {99, {}},
    };
    for (const auto& c : cases) {
        // Starts with a dummy entry, so a user without services passes only if the call clears the
        // list.
        std::vector<db::Service> services{db::Service{}};
        std::string error;
        ASSERT_TRUE(db::FindServicesViaUserID(c.user, services, &error)) << c.user << ": " << error;
        std::vector<int64_t> links;
        for (const auto& s : services) {
            links.push_back(s.ID);
            EXPECT_EQ(s.TurboID, kNoInt) << c.user;
        }
        EXPECT_EQ(links, c.links) << c.user;
        if (c.links.empty()) {
            // An empty list is encoded as null, not as [], and readers of the JSON see that
            // difference.
            EXPECT_EQ(json::Encode(services), "null");
        }
    }
}

// Account 101 has the same links as user 1. Link 12 drops out for lack of a periodic cost and link
// 13 because it is deleted, which leaves the services of links 10 and 11.
TEST_F(DbServices, ServicesOfAnAccount) {
    std::vector<db::Service> services;
    std::string error;
    ASSERT_TRUE(db::FindServicesViaAccountID(101, services, &error)) << error;
    std::sort(services.begin(), services.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    ASSERT_EQ(services.size(), 2u);  // once per link, no turbo rows
    // Here ID is the service's id, while the user query puts the link's id in the same field. Code
    // that takes entries from both must not mix them up.
    EXPECT_EQ(services[0].ID, 1);    // the service's id
    EXPECT_EQ(services[0].ServiceID, 0);
    EXPECT_EQ(services[0].TariffLinkID, 0);
    EXPECT_EQ(services[0].Name, "Internet 100");
    EXPECT_EQ(services[0].Cost, 100);
    EXPECT_EQ(services[0].PeriodicCostCoef, 1);
    // The account query does not fill in the taxed price, although account 101 has tax rates.
    EXPECT_EQ(services[0].CostWithTaxes, 0);
    EXPECT_EQ(services[0].TurboID, kNoInt);
    EXPECT_EQ(services[1].ID, 2);
    EXPECT_EQ(services[1].PeriodicCostCoef, 0.5);

    // The user of account 301 has no basic-account row: the account query does not care.
    ASSERT_TRUE(db::FindServicesViaAccountID(301, services, &error)) << error;
    // services still held two entries, so the size of 1 shows that the list is replaced.
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].ID, 2);
    // An unknown account is a success with an empty list, not an error.
    ASSERT_TRUE(db::FindServicesViaAccountID(999, services, &error)) << error;
    EXPECT_TRUE(services.empty());
}

// The two checks answer differently: the first reports through a bool and returns success even for
// "no", while the second returns a Lookup that separates missing from failed.
TEST_F(DbServices, ServiceHeldAndServiceLinkOfUser) {
    struct Held {
        int64_t service, user;
        bool want;
    } held[] = {
        {2, 1, true},
        {1, 1, true},
        {3, 1, false},   // deleted link
        {5, 1, false},   // another user's service
        {2, 3, false},   // no basic-account row
        {99, 1, false},  // never had it
    };
    for (const auto& c : held) {
        // Starts as the opposite of the expected answer, so a call that never writes its result
        // fails in every case.
        bool got = !c.want;
        std::string error = "untouched";
        ASSERT_TRUE(db::FindSIRServiceViaUserID(c.service, c.user, got, &error)) << c.service << "/" << c.user;
        EXPECT_EQ(got, c.want) << c.service << "/" << c.user;
        // On success the error text is left alone, also when the answer is "no".
        EXPECT_EQ(error, "untouched");
    }

    struct Link {
        int64_t user;
        std::string slink;
        bool want;
    } links[] = {
        {1, "10", true}, {1, "12", true}, {1, "13", false},  // deleted
        {2, "10", false},                                    // another user's
        {1, "99", false}, {1, "", false}, {1, "abc", false},
        {1, "10 OR 1=1", true},  // compared as a number by the database: 10; never as SQL
        {1, "11 OR 1=1", true},
        {2, "1 OR 1=1", false},
    };
    // Link 12 is found although its service has no periodic cost, so this lookup does not depend
    // on a cost row. In the last case the text reads as 1, and no such link exists; run as SQL,
    // the condition would have matched every row.
    for (const auto& c : links) {
        std::string error;
        EXPECT_EQ(db::FindUserSlink(c.user, c.slink, &error), c.want ? db::Lookup::Found : db::Lookup::Missing)
            << c.user << " '" << c.slink << "': " << error;
    }
}

TEST_F(DbServices, BonusTotalCountsUnburntBonuses) {
    // Burn times are set from the server's clock. User 1 has 100 - 30 = 70 left in the first
    // bonus, and the second burned a second ago, so its 5 does not count.
    tdb_->Exec("INSERT INTO user_bonus (user_id, amount, charged, burn_time) VALUES "
               "(1, 100, 30, UNIX_TIMESTAMP() + 3600), (1, 5, 0, UNIX_TIMESTAMP() - 1), "
               "(2, 40, 0, UNIX_TIMESTAMP() + 3600)");
    struct Case {
        int64_t user;
        // User 3 has no bonus rows, and the total must then be 0 and not a read error.
        double want;
    } cases[] = {{1, 70}, {2, 40}, {3, 0}};
    for (const auto& c : cases) {
        // The value -1 cannot be a right answer here, so it exposes a total that was never
        // written.
        double total = -1;
        std::string error;
        ASSERT_TRUE(db::GetTotalBonus(c.user, total, &error)) << c.user << ": " << error;
        EXPECT_EQ(total, c.want) << c.user;
    }
}

// Pins the boundary as inclusive: a bonus counts while its burn time equals the current second.
TEST_F(DbServices, BonusBurningThisSecondStillCounts) {
    // The boundary needs the call to run within the second the bonus burns in;
    // a run that crosses a second boundary is repeated.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int64_t now = sys::UnixSeconds();
        // Deleting first leaves one row for each attempt. Otherwise a repeated attempt would add
        // another 12.5 - 2.5 = 10 to the total.
        tdb_->Exec("DELETE FROM user_bonus; INSERT INTO user_bonus (user_id, amount, charged, burn_time) VALUES "
                   "(1, 12.5, 2.5, " + std::to_string(now) + ")");
        double total = -1;
        std::string error;
        ASSERT_TRUE(db::GetTotalBonus(1, total, &error)) << error;
        // Checked before the total is judged, because once the second has passed the bonus may
        // rightly be gone. Only a call that began and ended within the same second gives a usable
        // result.
        if (sys::UnixSeconds() != now) continue;
        EXPECT_EQ(total, 10);
        return;
    }
    // Reached only if all 20 attempts crossed a second boundary, so the test cannot pass without
    // having checked the total.
    FAIL() << "no attempt ran within one second";
}

TEST_F(DbServices, TariffLinksOfAUser) {
    std::vector<db::Tariff> tariffs;
    std::string error;
    ASSERT_TRUE(db::FindUserTarrifsViaUserID(1, tariffs, &error)) << error;
    // Sorted by link id, which gives each entry a fixed place in the JSON below.
    std::sort(tariffs.begin(), tariffs.end(), [](const auto& a, const auto& b) { return a.TariffLinkID < b.TariffLinkID; });
    // 7 live; 8 through a deleted user-account link to a deleted tariff, still
    // listed; 9 has no next tariff row; 10 is deleted; 11 is another user's.
    ASSERT_EQ(tariffs.size(), 2u);
    // Here id is the tariff's id, and the link has a member of its own. Link 7 leads from tariff 1
    // to tariff 2, so its next name is "Fast"; link 8 leads from 3 back to 1.
    EXPECT_EQ(json::Encode(tariffs),
              "[{\"id\":1,\"name\":\"Basic\",\"next_tariff_name\":\"Fast\",\"tariff_link_id\":7,\"account_id\":101},"
              "{\"id\":3,\"name\":\"Old\",\"next_tariff_name\":\"Basic\",\"tariff_link_id\":8,\"account_id\":102}]");

    // The list still holds two tariffs from the call above, so an empty result shows that it was
    // cleared.
    ASSERT_TRUE(db::FindUserTarrifsViaUserID(99, tariffs, &error)) << error;
    EXPECT_TRUE(tariffs.empty());
}

// Group 3 offers only Fast: tariff 4 is barred by unallow_changing, tariff 5 hangs on a disabled
// rule and tariff 6 is deleted. Group 0 offers Basic and Fast. Tariff 0 is linked to group 3 but
// has no services, and it is not expected in the list.
TEST_F(DbServices, TariffsOfGroupsOncePerGroup) {
    // Basic: TV 50 + service 50 in both cost tables 7 + 3. Fast: 100 + 50 + the
    // once service 9.5; its deleted link and deleted periodic cost count nothing.
    struct Entry {
        // Holds just the fields the cases compare. The cost is text, as in the result, so its
        // formatting is checked too: "60" and not "60.0".
        int32_t id;
        std::string name, cost;
        int32_t group;
        bool operator==(const Entry&) const = default;
    };
    // Copies the compared fields and leaves out the comments, which the JSON check at the end
    // covers.
    auto entries = [](const std::vector<db::Tarrif>& tariffs) {
        std::vector<Entry> out;
        for (const auto& t : tariffs) out.push_back({t.ID, t.Name, t.Cost, t.GroupID});
        return out;
    };
    struct Case {
        std::vector<std::string> gids;
        std::vector<Entry> want;  // by group in the given order, by id within a group
    } cases[] = {
        {{"3", "0"}, {{2, "Fast", "159.5", 3}, {1, "Basic", "60", 0}, {2, "Fast", "159.5", 0}}},
        {{"0", "3"}, {{1, "Basic", "60", 0}, {2, "Fast", "159.5", 0}, {2, "Fast", "159.5", 3}}},
        // two enabled rules of the group name Basic: each cost counts twice
        {{"7"}, {{1, "Basic", "120", 7}}},
        // not a number: the database reads it as 0, and so does the group id
        {{"abc"}, {{1, "Basic", "60", 0}, {2, "Fast", "159.5", 0}}},
        {{"99"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<db::Tarrif> tariffs;
        std::string error;
        ASSERT_TRUE(db::GetTariffs(c.gids, tariffs, &error)) << ::testing::PrintToString(c.gids) << ": " << error;
        // Within a group the database's order is not fixed.
        std::stable_sort(tariffs.begin(), tariffs.end(), [&](const db::Tarrif& a, const db::Tarrif& b) {
            return a.GroupID == b.GroupID && a.ID < b.ID;
        });
        std::vector<Entry> got = entries(tariffs);
        // The loop below indexes both vectors with the same i, so a difference in size has to end
        // the test here.
        ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(c.gids);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Entry has no printer of its own, so the fields are written out to make a mismatch
            // readable.
            EXPECT_TRUE(got[i] == c.want[i]) << ::testing::PrintToString(c.gids) << " #" << i << ": " << got[i].id
                                             << " " << got[i].name << " " << got[i].cost << " " << got[i].group;
        }
    }

    std::vector<db::Tarrif> tariffs;
    std::string error;
    ASSERT_TRUE(db::GetTariffs({"3"}, tariffs, &error)) << error;
    EXPECT_EQ(json::Encode(tariffs),
              "[{\"id\":2,\"name\":\"Fast\",\"comments\":\"\\u003cfast\\u003e \\u0026 cheap\",\"cost\":\"159.5\","
              "\"group_id\":3}]");
}

// The phone is matched exactly as given: the same number with a leading plus sign is a miss. A row
// whose tariff is NULL is a different failure from a missing row, and the error text tells them
// apart.
TEST_F(DbServices, CaptiveTariffOfAPhone) {
    struct Case {
        std::string phone;
        int64_t want;
        std::string wantError;
    } cases[] = {
        {"79001112233", 5, ""},  // the first of two rows
        {"+79001112233", 0, db::kErrNoRows},
        {"", 0, db::kErrNoRows},
        {"79000000000", 0, "sql: Scan error on column index 0, name \"captive_tariff_id\": "
                           "converting NULL to int64 is unsupported"},
    };
    for (const auto& c : cases) {
        int64_t tariff = -1;
        std::string error;
        // The call must succeed exactly in the cases that expect no error text.
        EXPECT_EQ(db::GetCaptiveTariffByUser(c.phone, tariff, &error), c.wantError.empty()) << c.phone;
        // On both kinds of failure the number is reset to 0, so the initial -1 must not survive.
        EXPECT_EQ(tariff, c.want) << c.phone;
        EXPECT_EQ(error, c.wantError) << c.phone;
    }
}

// Hotspot link 21 is marked deleted and must not appear. Subscriptions are selected by customer,
// so row 3 of customer 2 stays out.
TEST_F(DbServices, HotspotLinksAndSubscriptions) {
    std::vector<db::HotSpotUserDB> links;
    std::string error;
    ASSERT_TRUE(db::GetHSslinks(links, &error)) << error;
    EXPECT_EQ(json::Encode(links), "[{\"login\":\"hs-a\",\"password\":\"pa\"},{\"login\":\"hs-c\",\"password\":\"pc\"}]");

    std::vector<db::Subscription> subs;
    ASSERT_TRUE(db::GetCustomerSubscriptions(1, subs, &error)) << error;
    std::sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    // Zero amounts and dates are written as 0 and not dropped, as row 2 shows.
    EXPECT_EQ(json::Encode(subs),
              "[{\"id\":1,\"customer_id\":1,\"date\":1700000000,\"last_pay_date\":1700100000,\"amount\":299.5,"
              "\"service_name\":\"tv24\",\"service_customer_id\":\"c-77\",\"service_key\":\"key-1\","
              "\"service_type\":2},"
              "{\"id\":2,\"customer_id\":1,\"date\":1700000001,\"last_pay_date\":0,\"amount\":0,"
              "\"service_name\":\"tv24\",\"service_customer_id\":\"c-77\",\"service_key\":\"key-2\","
              "\"service_type\":3}]");
    ASSERT_TRUE(db::GetCustomerSubscriptions(42, subs, &error)) << error;
    EXPECT_TRUE(subs.empty());
}

// A failing query: lists empty, numbers 0, the error returned, logged at Info
// only by the operations that log.
TEST_F(DbServices, FailuresAndTheirLogging) {
    // These drops take away at least one table that each operation below reads, so every query is
    // rejected by the server instead of coming back empty.
    tdb_->Exec("DROP TABLE service_links, tariffs, user_bonus, captive_users, hotspot_service_links, "
               "customer_subscriptions, account_tariff_link");
    struct Case {
        std::string what;
        // Each lambda starts from a value that is visibly not empty (one default element, true or
        // -1), so its own check fails if the operation returns early without resetting its result.
        std::function<bool(std::string*)> call;  // also checks that its result is empty
        bool ok;
        // Operations differ in who reports a failure. With false, the returned error is the only
        // trace, and the caller has to log it if it should be seen.
        bool logs;
    } cases[] = {
        {"services of user",
         [](std::string* e) {
             std::vector<db::Service> v{db::Service{}};
             bool ok = db::FindServicesViaUserID(1, v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, false},
        {"services of account",
         [](std::string* e) {
             std::vector<db::Service> v{db::Service{}};
             bool ok = db::FindServicesViaAccountID(101, v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, true},
        {"service held",
         [](std::string* e) {
             bool held = true;
             bool ok = db::FindSIRServiceViaUserID(2, 1, held, e);
             EXPECT_FALSE(held);
             return ok;
         },
         false, false},
        {"bonus",
         [](std::string* e) {
             double total = -1;
             bool ok = db::GetTotalBonus(1, total, e);
             EXPECT_EQ(total, 0);
             return ok;
         },
         false, true},
        {"tariff links",
         [](std::string* e) {
             std::vector<db::Tariff> v{db::Tariff{}};
             bool ok = db::FindUserTarrifsViaUserID(1, v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, true},
        {"switchable tariffs",
         [](std::string* e) {
             std::vector<db::Tarrif> v{db::Tarrif{}};
             // Two groups are asked for, yet one log line is expected below, so the failure must
             // not be logged once for each group.
             bool ok = db::GetTariffs({"0", "3"}, v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, true},
        {"captive tariff",
         [](std::string* e) {
             int64_t t = -1;
             bool ok = db::GetCaptiveTariffByUser("79001112233", t, e);
             EXPECT_EQ(t, 0);
             return ok;
         },
         false, false},
        {"hotspot links",
         [](std::string* e) {
             std::vector<db::HotSpotUserDB> v{db::HotSpotUserDB{}};
             bool ok = db::GetHSslinks(v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, true},
        {"subscriptions",
         [](std::string* e) {
             std::vector<db::Subscription> v{db::Subscription{}};
             bool ok = db::GetCustomerSubscriptions(1, v, e);
             EXPECT_TRUE(v.empty());
             return ok;
         },
         false, true},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps one operation's log line from being counted for the
        // next.
        LogCapture log;
        std::string error;
        EXPECT_EQ(c.call(&error), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(error, "") << c.what;
        } else {
            // Matches the fixed part of the message, because the server also names the database
            // and the table.
            EXPECT_NE(error.find("doesn't exist"), std::string::npos) << c.what << ": " << error;
        }
        Lines lines = log.Take();
        if (c.logs) {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0].first, logging::Level::Info) << c.what;
            EXPECT_NE(lines[0].second.find("doesn't exist"), std::string::npos) << c.what << ": " << lines[0].second;
            if (!c.ok) {
                // The logged line is the returned error word for word, with no prefix added.
                EXPECT_EQ(lines[0].second, error) << c.what;
            }
        } else {
            EXPECT_TRUE(lines.empty()) << c.what;
        }
    }
    std::string error;
    // Tested apart from the table because it returns a Lookup and not a bool. A failing query must
    // give Failed: reporting Missing would make a database fault look like a link that the user
    // does not have.
    EXPECT_EQ(db::FindUserSlink(1, "10", &error), db::Lookup::Failed);
    EXPECT_NE(error.find("doesn't exist"), std::string::npos) << error;
}

}  // namespace
