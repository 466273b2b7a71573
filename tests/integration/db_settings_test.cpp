// Feature settings and system variables against the tests' MariaDB server:
// orderings, filters, costs, the combination over groups, and the failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "db/database.hpp"
#include "db/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/test_db.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace {

using testenv::LogCapture;

using testenv::TestDatabase;
using Lines = std::vector<std::pair<logging::Level, std::string>>;


// Runs the settings readers against real tables and compares the records, errors and log lines
// they give back. The readers take no database argument: they work through one process-wide
// handle, which the fixture points at its own test database before each test body and clears
// afterwards. A test first inserts rows through tdb(), then calls a reader and checks what was
// selected, combined or computed from them. Where logging matters, a LogCapture has to exist
// before the call whose lines it collects. The last test stands outside the fixture and runs the
// readers with a null handle.
class DbSettings : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>();
        testenv::OpenHandle(*tdb_);
    }
    // Runs before the fixture's members are destroyed, so the handle is dropped while the database
    // behind it still exists.
    void TearDown() override { db::SetHandle(nullptr); }
    TestDatabase& tdb() { return *tdb_; }

private:
    std::unique_ptr<TestDatabase> tdb_;
};

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// selection.
template <class T>
std::vector<int64_t> Ids(const std::vector<T>& list) {
    std::vector<int64_t> ids;
    for (const auto& r : list) ids.push_back(r.ID);
    return ids;
}

TEST_F(DbSettings, ListsComeInTheirOrderWithoutDisabledOrDeletedRows) {
    tdb().Exec(
        "INSERT INTO funds_flow_settings (id, group_id, priority, is_enabled) VALUES "
        "(1, 0, 10, 1), (2, 5, 20, 1), (3, 5, 30, 0);"
        "INSERT INTO tech_support_chat_settings (id, group_id, is_enabled) VALUES (3, 0, 1), (1, 5, 1), (2, 5, 0);"
        "INSERT INTO edit_profile_settings (id, group_id, is_enabled, available_fields) VALUES "
        "(4, 0, 1, 7), (2, 5, 1, 3), (3, 6, 0, 1);"
        "INSERT INTO captive_portal_tariffs (id, name, tariff_id, group_id, is_enabled, is_deleted) VALUES "
        "(9, 'day', 90, 0, 1, 0), (8, 'week', 80, 0, 1, 1), (7, 'off', 70, 0, 0, 0), (6, 'hour', 60, 2, 1, 0)");

    std::vector<db::MoveFundsSettings> funds;
    ASSERT_TRUE(db::GetMoveFundsSettings(funds, nullptr));
    // Row 2 with priority 20 comes before row 1 with 10. Row 3 has the highest priority, 30, but
    // is disabled.
    EXPECT_EQ(Ids(funds), (std::vector<int64_t>{2, 1}));

    std::vector<db::ChatSettings> chat;
    ASSERT_TRUE(db::GetChatSettings(chat, nullptr));
    EXPECT_EQ(Ids(chat), (std::vector<int64_t>{1, 3}));

    std::vector<db::EditProfileSettings> profile;
    ASSERT_TRUE(db::GetEditProfileSettings(profile, nullptr));
    EXPECT_EQ(Ids(profile), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(profile[1].AvailableFields, 7);

    std::vector<db::CaptivePortalClientTariff> tariffs;
    ASSERT_TRUE(db::GetCaptivePortalCTariffsSettings(tariffs, nullptr));
    // Row 8 is deleted and row 7 disabled. The two left were inserted as 9, then 6, so insertion
    // order would fail here.
    EXPECT_EQ(Ids(tariffs), (std::vector<int64_t>{6, 9}));
    // The exact text pins key names and key order too. The row's own id 9 appears as
    // cp_utariff_data_id, apart from tariff_id 90, and the accounting period that the insert
    // leaves out becomes 0.
    EXPECT_EQ(json::Encode(tariffs[1]),
              R"({"cp_utariff_data_id":9,"name":"day","tariff_id":90,"accounting_period_id":0,"group_id":0})");
}

TEST_F(DbSettings, PromisedPaymentCarriesItsOneTimeServiceCost) {
    // Rows 1 and 2 leave is_enabled to the column's default and still count as enabled; row 3
    // turns it off explicitly.
    tdb().Exec(
        "INSERT INTO once_service_data (id, cost, is_deleted) VALUES (30, 12.5, 1);"
        "INSERT INTO promised_payment_settings (id, group_id, priority, max_value, service_id, flags) VALUES "
        "(1, 0, 1, 500, 30, 2), (2, 5, 9, 100, 31, 0);"
        "INSERT INTO promised_payment_settings (id, is_enabled) VALUES (3, 0)");
    std::vector<db::PromisedPaymentsSettings> list;
    ASSERT_TRUE(db::GetPromisedPaymentsSettings(list, nullptr));
    // The order follows priority, 9 before 1. The assertion stops the test here on a mismatch,
    // before list[0] and list[1] are read.
    ASSERT_EQ(Ids(list), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(list[0].Cost, 0);     // no such one-time service
    EXPECT_EQ(list[1].Cost, 12.5);  // deleted or not
    EXPECT_EQ(list[1].MaxValue, 500);
    EXPECT_EQ(list[1].Flags, 2);
}

TEST_F(DbSettings, IndependentConnectServicesSumWhatTheyOffer) {
    tdb().Exec(
        "INSERT INTO services_data (id, service_name, tariff_id) VALUES (1, 'a', 7), (2, 'b', 7), (3, 'c', 0), "
        "(4, 'd', 7);"
        "INSERT INTO periodic_services_data (id, cost) VALUES (1, 100), (2, 200), (3, 40);"
        "INSERT INTO periodic_services_data (id, cost, is_deleted) VALUES (4, 1000, 1);"
        "INSERT INTO once_service_data (id, cost) VALUES (1, 50), (3, 2.5);"
        "INSERT INTO independent_connect_services (id, name, service_id, tariff_id, group_id, multiple_linking, "
        "is_bonus_enabled, is_can_be_disabled, is_enabled) VALUES "
        "(1, 'tariff 7', 0, 7, 0, 1, 1, 0, 1), (2, 'service 3', 3, 0, 5, 0, 0, 1, 1), "
        "(3, 'nothing', 99, 0, 0, 0, 0, 0, 1), (4, 'off', 3, 0, 0, 0, 0, 0, 0)");
    std::vector<db::IndependentConnectServices> list;
    ASSERT_TRUE(db::GetIndependentConnectServices(list, nullptr));
    ASSERT_EQ(list.size(), 3u);
    // Looked up by id because this test expects no particular order of the list.
    std::map<int64_t, db::IndependentConnectServices> byId;
    for (auto& s : list) byId[s.ID] = s;
    // Tariff 7 covers services 1, 2 and 4: periodic 100 + 200 plus one-time 50 gives 350. Service
    // 4's periodic cost of 1000 is deleted and stays out.
    EXPECT_EQ(byId[1].Cost, "350");
    // A setting with a service id instead of a tariff sums that one service: 40 periodic + 2.5
    // one-time.
    EXPECT_EQ(byId[2].Cost, "42.5");
    // Service 99 has no cost rows, which gives the text "0" and keeps the setting in the list.
    EXPECT_EQ(byId[3].Cost, "0");
    EXPECT_EQ(byId[1].Name, "tariff 7");
    EXPECT_EQ(byId[1].IsBonusEnabled, 1);
    EXPECT_EQ(byId[2].IsCanBeDisabled, 1);

    // One by id, enabled or not, with the id columns only.
    db::IndependentConnectServices one;
    ASSERT_TRUE(db::GetIndependentConnectService(4, one, nullptr));
    EXPECT_EQ(one.ServiceID, 3);
    // In the table row 4 is named 'off' and its service 3 has costs, so the empty strings show
    // that the single look-up fills neither field.
    EXPECT_EQ(one.Name, "");
    EXPECT_EQ(one.Cost, "");

    LogCapture log;
    std::string error;
    // The record is reused from the successful look-up above, so the zero ID below shows that a
    // miss resets it.
    EXPECT_FALSE(db::GetIndependentConnectService(404, one, &error));
    EXPECT_EQ(error, db::kErrNoRows);
    EXPECT_EQ(one.ID, 0);
    EXPECT_EQ(log.Take(), (Lines{{logging::Level::Error, db::kErrNoRows}}));
}

TEST_F(DbSettings, GroupSettingsCombineOverTheGivenGroups) {
    struct Case {
        const char* name;
        const char* rows;  // (group_id, is_enabled, flags)
        // Depends on the combined flags as well as on is_enabled: the enabled row (0, 1, 0)
        // carries no flag and gives false.
        bool enabled;
        // The low 32 bits of the stored number: 4294967298 is 2^32 + 2, so 2 remains.
        int32_t flags;
    };
    // With groups 5 and 0 asked for, "both enabled" combines 4 and 1 into 5, while the 8 of group
    // 6 is left out. A disabled row adds nothing, so switching group 5 off leaves 1.
    const Case cases[] = {
        {"both enabled", "(0, 1, 1), (5, 1, 4), (6, 1, 8)", true, 5},
        {"group 5 disabled", "(0, 1, 1), (5, 0, 4)", true, 1},
        {"both disabled", "(0, 0, 1), (5, 0, 4)", false, 0},
        {"enabled without flags", "(0, 1, 0)", false, 0},
        {"no rows", "", false, 0},
        {"high bits cut", "(5, 1, 4294967298)", true, 2},
    };
    const std::vector<int64_t> groups{5, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so rows of the previous case would otherwise join in.
        tdb().Exec("DELETE FROM available_reports_settings; DELETE FROM available_docs_settings");
        // An INSERT with nothing after VALUES is a syntax error, so the case without rows skips
        // it.
        if (*c.rows) {
            // Both tables get the same rows, which holds the reports and docs readers to the same
            // expected results.
            tdb().Exec(std::string("INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) "
                                   "VALUES ") + c.rows);
            tdb().Exec(std::string("INSERT INTO available_docs_settings (group_id, is_enabled, available_docs) "
                                   "VALUES ") + c.rows);
        }
        db::AllowedReportsResp reports;
        ASSERT_TRUE(db::GetReportSettings(groups, reports, nullptr));
        EXPECT_EQ(reports.IsEnaled, c.enabled);
        EXPECT_EQ(reports.AvailableReportsFlags, c.flags);
        db::AllowedDocsResp docs;
        ASSERT_TRUE(db::GetDocsSettings(groups, docs, nullptr));
        EXPECT_EQ(docs.IsEnaled, c.enabled);
        EXPECT_EQ(docs.AvailableDocsFlags, c.flags);
    }

    tdb().Exec("INSERT INTO available_activating_card (group_id, is_enabled) VALUES (0, 0), (5, 0), (6, 1)");
    db::ActivatingCardSettings card;
    ASSERT_TRUE(db::GetActivatingCardSettings(groups, card, nullptr));
    // Group 6 is enabled but was not asked for, so it does not count.
    EXPECT_FALSE(card.IsEnabled);
    tdb().Exec("UPDATE available_activating_card SET is_enabled = 1 WHERE group_id = 5");
    ASSERT_TRUE(db::GetActivatingCardSettings(groups, card, nullptr));
    // One enabled group among those given is enough; group 0 is still disabled.
    EXPECT_TRUE(card.IsEnabled);

    // A row that cannot be read: Info, the empty record and the error.
    tdb().Exec("INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES (5, 1, NULL)");
    LogCapture log;
    db::AllowedReportsResp reports;
    std::string error;
    // The last case's readable row for group 5, with flag 2, is still in the table. The empty
    // record therefore means that one unreadable row discards the whole result.
    EXPECT_FALSE(db::GetReportSettings(groups, reports, &error));
    EXPECT_FALSE(reports.IsEnaled);
    EXPECT_EQ(reports.AvailableReportsFlags, 0);
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (std::pair<logging::Level, std::string>{logging::Level::Info, error}));
}

// Switches the time zone of the whole process for the lifetime of the object and then restores it.
// The C library's conversions pick up a changed TZ after tzset, hence the call on both ways.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which differs from TZ set to an empty text: the destructor
    // then removes the variable.
    std::optional<std::string> old_;
};

TEST_F(DbSettings, RentsoftSettingsPerCurrentPeriodWithTariffsAndLocalStartDay) {
    // 2024-03-31T22:30:00Z: the 31st in UTC, the 1st in Moscow.
    tdb().Exec(
        "INSERT INTO rentsoft_settings (id, accounting_period_id, group_id, is_post_paid, time_shift, is_enabled) "
        "VALUES (1, 10, 0, 1, 3, 1), (2, 20, 5, 0, 0, 1), (3, 10, 0, 0, 0, 0), (4, 30, 0, 0, 0, 1);"
        "INSERT INTO discount_periods (static_id, end_date, is_expired) VALUES "
        "(10, 1711924200, 0), (20, 1711924200, 0), (20, 1700000000, 1);"
        "INSERT INTO rentsoft_settings_tariffs (rentsoft_setting_id, tariff_id) VALUES (1, 7), (1, 8), (3, 9)");
    // In POSIX notation the sign is reversed, so "MSK-3" is three hours ahead of UTC: 22:30 on
    // March 31 becomes 01:30 on April 1, and the expected day changes from 31 to 1.
    for (auto [tz, day] : {std::pair{"UTC0", 31}, std::pair{"MSK-3", 1}}) {
        // Has to be in place before the reader runs, since the start day is worked out in the
        // process's local zone.
        LocalZone zone(tz);
        std::vector<db::RentsoftSetting> list;
        ASSERT_TRUE(db::GetRentsoftSettings(list, nullptr));
        std::map<int64_t, db::RentsoftSetting> byId;
        for (auto& s : list) byId[s.ID] = s;
        // Period 20 also has an expired row, which must not list setting 2 a second time.
        ASSERT_EQ(list.size(), 2u) << tz;  // setting 3 disabled, 4 without a current period
        EXPECT_EQ(byId[1].PeriodStartDay, day) << tz;
        EXPECT_EQ(byId[1].EndDate, 1711924200);
        EXPECT_EQ(byId[1].Tariffs, (std::vector<int64_t>{7, 8}));
        // A setting without tariff links stays in the list. Tariff 9 is linked to the disabled
        // setting 3 and shows up nowhere.
        EXPECT_TRUE(byId[2].Tariffs.empty());
        EXPECT_EQ(json::Encode(byId[1]),
                  "{\"id\":1,\"accounting_period_id\":10,\"group_id\":0,\"is_post_paid\":1,\"is_juridical\":0,"
                  "\"time_shift\":3,\"end_date\":1711924200,\"periodStartDay\":" +
                      std::to_string(day) + ",\"tariffs\":[7,8],\"is_enabled\":1}");
    }
}

TEST_F(DbSettings, OrvexSettingsReadsTheLiveVariable) {
    tdb().Exec(
        "INSERT INTO orvex_settings (variable, value, is_deleted) VALUES "
        "('customer_portal_phone_format', '9(999)', 0), ('gone', 'x', 1), ('empty', NULL, 0)");
    struct Case {
        const char* name;
        bool ok;
        std::string value;
        // Tells a missing or deleted variable from a live one whose value is NULL: both fail, but
        // the NULL gives an error other than no rows.
        bool noRows;
    };
    const Case cases[] = {
        {"customer_portal_phone_format", true, "9(999)", false},
        {"gone", false, "", true},
        {"absent", false, "", true},
        {"empty", false, "", false},
    };
    LogCapture log;
    for (const auto& c : cases) {
        // Starts with old text so that a failed call is seen to clear it.
        std::string value = "old";
        std::string error;
        EXPECT_EQ(db::GetOrvexSettings(c.name, value, &error), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        if (!c.ok) {
            EXPECT_EQ(db::IsNoRows(error), c.noRows) << c.name << ": " << error;
        }
    }
    // Failures here reach the caller through the error alone, unlike GetIndependentConnectService,
    // which also logs a missing row.
    EXPECT_TRUE(log.Take().empty());
}

TEST(DbSettingsFailures, ListsAreEmptyAndLoggedAtTheirLevel) {
    db::SetHandle(nullptr);  // never opened: every statement fails
    LogCapture log;
    std::string error;
    // Each list starts with an element, so finding it empty proves that the failed call cleared
    // it.
    std::vector<db::MoveFundsSettings> funds{{1, 2, 3}};
    EXPECT_FALSE(db::GetMoveFundsSettings(funds, &error));
    EXPECT_TRUE(funds.empty());
    std::vector<db::PromisedPaymentsSettings> promised(1);
    EXPECT_FALSE(db::GetPromisedPaymentsSettings(promised, &error));
    EXPECT_TRUE(promised.empty());
    std::vector<db::RentsoftSetting> rentsoft(1);
    EXPECT_FALSE(db::GetRentsoftSettings(rentsoft, &error));
    EXPECT_TRUE(rentsoft.empty());
    db::AllowedDocsResp docs;
    EXPECT_FALSE(db::GetDocsSettings({0}, docs, &error));
    auto lines = log.Take();
    // Four calls failed but three lines are expected, so the indexes below follow the calls that
    // log: funds, promised payments, docs.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, logging::Level::Info);
    EXPECT_EQ(lines[1].first, logging::Level::Error);
    EXPECT_EQ(lines[2].first, logging::Level::Error);  // the docs query; rentsoft logs nothing
    // Each call was given the same error string, so it now holds the text of the docs failure,
    // which matches the last line.
    EXPECT_EQ(lines[2].second, error);
}

}  // namespace
