// The customer's settings, switches, tariffs, bonuses, documents and shaping
// data through the real route table, with a logged-in session, a scratch
// database and a fake core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/routes.hpp"
#include "core/client.hpp"
#include "dictionary/payment_system.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/payment_entry.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "session/session.hpp"
#include "portal/settings.hpp"
#include "sys/wall_clock.hpp"

namespace {

using logging::Level;
using testenv::LogCapture;

using fakes::Answer;
using testenv::Items;

// Sends HTTP requests to the portal's real routes over loopback and compares the replies, mostly
// as whole bodies. A test fills the scratch database or sets the fake core's answers, opens a
// session with LoginAs, then calls an endpoint through Get or Call. The session carries the
// customer's groups, and these decide which rows apply. Several tests drop tables to tell a failed
// read from a missing row. The payment-system list and the core's address are process-wide, so the
// fixture sets the address before each test and empties the list afterwards. One test stands apart
// and checks the calendar-year period under several time zones.
core::PaymentSystem Entry(int64_t id, int64_t group, const std::string& name, const Items& items) {
    return testenv::PaymentSystemEntry(id, group, name, items);
}

// The newline at the end is part of the reply, so it belongs in the comparison.
const std::string kNotPermitted = "{\"error\":\"Request is not permitted\"}\n";

// The main route table on loopback; the customer is user 1.
class CustomerSettings : public ::testing::Test {
protected:
    // The core's address, the database handle and portal::Init come before Start, so the first
    // request finds them ready. The base address is read after Start has succeeded; if it fails,
    // the fatal assertion ends SetUp and the test body is skipped.
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        database = testenv::OpenHandle(tdb);
        portal::Init();
        std::string error;
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        base = portalServer.Base();
    }

    // The server stops first, so no request is still reading the payment systems when the list is
    // emptied.
    void TearDown() override {
        portalServer.Stop();
        core::SetPaymentSystemsForTests({});
    }

    // Opens a session of user 1 in these groups; later requests carry it.
    void LoginAs(std::vector<int64_t> groups) {
        db::User user;
        user.ID = 1;
        user.Login = "ann";
        user.Groups = std::move(groups);
        // A second call replaces the cookie, which lets one test switch groups between requests
        // while the user stays 1.
        cookie = testenv::SessionCookie(user);
        // A fatal assertion in a helper ends only the helper. The test would go on without a
        // cookie, and its requests would go out as anonymous ones.
        ASSERT_FALSE(cookie.empty());
    }

    http::ClientResponse Call(const std::string& method, const std::string& target, const std::string& body = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = base + target;
        // Before LoginAs the cookie is empty and no header is sent; the test of the 401 replies
        // depends on this.
        if (!cookie.empty()) req.headers = {{"Cookie", cookie}};
        // A POST is marked as having a body even when the text is empty, so the "empty body" case
        // of the tariff change sends a body of length zero instead of none.
        if (!body.empty() || method == "POST") {
            req.body = body;
            req.has_body = true;
        }
        auto res = http::Do(req);
        // This checks that an answer arrived at all. A 400 or 401 passes here, and judging the
        // status is left to the caller.
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }
    http::ClientResponse Get(const std::string& target) { return Call("GET", target); }

    // The value is a piece of SQL and not plain text: callers bring their own quotes, as in "'1'",
    // and can therefore also store NULL.
    void SetVariable(const std::string& name, const std::string& valueSql) {
        tdb.Exec("INSERT INTO orvex_settings (variable, value) VALUES ('" + name + "', " + valueSql + ")");
    }

    // Members are destroyed in reverse order, so the portal server goes before the fake core and
    // the database it uses, and the handle goes before the scratch database it was opened on.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    fakes::FakeServer coreFake;
    testenv::PortalServer portalServer;
    std::string base;
    std::string cookie;
};

TEST_F(CustomerSettings, EveryEndpointNeedsASession) {
    for (const char* path : {"/customer_api/auth/settings", "/customer_api/auth/min_payment",
                             "/customer_api/auth/tariffs", "/customer_api/auth/docs"}) {
        auto resp = Get(path);
        EXPECT_EQ(resp.status, 401) << path;
        EXPECT_EQ(resp.body, kNotPermitted) << path;
    }
    // The refusal has to come before any work for the request, so the core must not have been
    // asked.
    EXPECT_TRUE(coreFake.Requests().empty());
}

TEST_F(CustomerSettings, PaymentSystemSummaryListsTheFirstEnabledEntryOfEachNameOpenToTheCustomer) {
    // For a customer in group 5, entries 1, 2, 6 and 7 remain. Entry 3 is open to the customer but
    // repeats the name of entry 1; entry 4 belongs to group 6, and entry 5 is disabled. Entry 7
    // stays because names are compared with case, so "a" is not "A".
    core::SetPaymentSystemsForTests({
        Entry(1, 0, "A", {{"Enabled", "yes"}, {"Is recurrent available", "yes"}, {"Payment fees(Percent)", "2.7"}}),
        Entry(2, 5, "B", {{"Enabled", "yes"}, {"Is recurrent available", "Yes"}}),
        Entry(3, 5, "A", {{"Enabled", "yes"}, {"Payment fees(Percent)", "9"}}),
        Entry(4, 6, "E", {{"Enabled", "yes"}, {"Payment fees(Percent)", "1"}}),
        Entry(5, 0, "D", {{"Enabled", "no"}, {"Payment fees(Percent)", "1"}}),
        Entry(6, 0, "C", {{"Enabled", "yes"}, {"Payment fees(Percent)", "2,5"}}),
        Entry(7, 0, "a", {{"Enabled", "yes"}, {"Payment fees(Percent)", "0.5"}}),
    });
    LoginAs({5});
    LogCapture log;
    auto resp = Get("/customer_api/auth/settings");
    EXPECT_EQ(resp.status, 200);
    // A fee that is absent (entry 2) or malformed (entry 6) is shown as 0 and the entry is still
    // listed. "Yes" does not count as recurrent; the match is exact. The fee 2.7 has to keep its
    // short form: a float widened to double before printing would show 2.7000000476837158.
    EXPECT_EQ(resp.body,
              R"([{"id":1,"name":"A","enabled":true,"is_recurrent_available":true,"paymentFee":2.7},)"
              R"({"id":2,"name":"B","enabled":true,"is_recurrent_available":false,"paymentFee":0},)"
              R"({"id":6,"name":"C","enabled":true,"is_recurrent_available":false,"paymentFee":0},)"
              R"({"id":7,"name":"a","enabled":true,"is_recurrent_available":false,"paymentFee":0.5}])"
              "\n");
    // A customer-group entry logs the error alone; a group-0 entry names itself.
    EXPECT_TRUE(log.Has(Level::Error, "Payment fee is not specified")) << log.All();
    EXPECT_TRUE(log.Has(Level::Error, "Get payment fee for payment system :C ,Error: strconv.ParseFloat: parsing "
                                      "\"2,5\": invalid syntax"))
        << log.All();

    // The only entry left is closed to this customer. The reply is then an empty array and not
    // null, which some other lists in these tests give.
    core::SetPaymentSystemsForTests({Entry(4, 6, "E", {{"Enabled", "yes"}})});
    EXPECT_EQ(Get("/customer_api/auth/settings").body, "[]\n");
}

TEST_F(CustomerSettings, FirstMatchingRowFollowsTheOrderOfTheRows) {
    struct Case {
        std::string name;
        std::string rows;
        std::vector<int64_t> groups;
        std::string path;
        std::string body;
    };
    // Row 4 has the highest priority, 20, but is disabled, so it must not win for group 2. Among
    // the enabled rows the order by priority is 2, 3, 1.
    const std::string fundsRows =
        "INSERT INTO funds_flow_settings (id, group_id, priority) VALUES (1, 0, 5), (2, 4, 9), (3, 2, 7);"
        "INSERT INTO funds_flow_settings (id, group_id, priority, is_enabled) VALUES (4, 2, 20, 0)";
    // For groups {2, 4} both row 2 (priority 9) and row 3 (priority 7) match; row 2 wins although
    // group 2 is named first. Group 9 has no row of its own and gets the one of group 0. A match
    // is returned as a single object, while no match gives an empty array. In the promised payment
    // case the cost of 12.5 comes from the one-time service whose id, 30, is the row's service_id.
    const std::vector<Case> cases{
        {"group 4 takes its own row of the higher priority", fundsRows, {4}, "/customer_api/auth/movefunds",
         R"({"id":2,"group_id":4,"priority":9})"
         "\n"},
        {"group 2: the order of the rows, not of the groups", fundsRows, {2, 4}, "/customer_api/auth/movefunds",
         R"({"id":2,"group_id":4,"priority":9})"
         "\n"},
        {"group 9 falls to group 0", fundsRows, {9}, "/customer_api/auth/movefunds",
         R"({"id":1,"group_id":0,"priority":5})"
         "\n"},
        {"no matching row", "INSERT INTO funds_flow_settings (id, group_id, priority) VALUES (2, 4, 9)", {2},
         "/customer_api/auth/movefunds", "[]\n"},
        {"promised payment with the cost of its one-time service",
         "INSERT INTO once_service_data (id, cost) VALUES (30, 12.5);"
         "INSERT INTO promised_payment_settings (id, group_id, priority, max_value, service_id, flags) VALUES "
         "(1, 0, 1, 100, 30, 3), (2, 8, 9, 50, 31, 0)",
         {3},
         "/customer_api/auth/promisedpaymentsettings",
         R"({"id":1,"group_id":0,"priority":1,"is_enabled":1,"max_value":100,"max_duration":0,)"
         R"("interval_duration":0,"min_balance":0,"use_min_balance":0,"free_balance":0,"use_free_balance":0,)"
         R"("service_id":30,"flags":3,"cost":12.5})"
         "\n"},
        {"promised payment: no row", "", {3}, "/customer_api/auth/promisedpaymentsettings", "[]\n"},
        {"chat rows by id, disabled rows left out",
         "INSERT INTO tech_support_chat_settings (id, group_id, is_enabled) VALUES (3, 0, 1), (1, 6, 0), (2, 6, 1)",
         {6},
         "/customer_api/auth/chat_settings",
         R"({"id":2,"group_id":6,"is_enabled":1})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows left by an earlier case would compete with the new ones, and the ids, which repeat
        // between cases, could clash.
        tdb.Exec("DELETE FROM funds_flow_settings; DELETE FROM promised_payment_settings;"
                 "DELETE FROM once_service_data; DELETE FROM tech_support_chat_settings");
        if (!c.rows.empty()) tdb.Exec(c.rows);
        LoginAs(c.groups);
        auto resp = Get(c.path);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.body);
    }
}

TEST_F(CustomerSettings, FailedReadsOfPerGroupRowsAreRefused) {
    // Dropping the tables makes the queries themselves fail. An empty table would not do: the test
    // above shows that it gives a 200 with an empty array.
    tdb.Exec("DROP TABLE funds_flow_settings; DROP TABLE promised_payment_settings;"
             "DROP TABLE tech_support_chat_settings; DROP TABLE independent_connect_services");
    LoginAs({1});
    LogCapture log;
    for (const auto& [path, line] : std::vector<std::pair<std::string, std::string>>{
             {"/customer_api/auth/movefunds", "Move funds settings not read: "},
             {"/customer_api/auth/promisedpaymentsettings", "Promised payment settings not read: "},
             {"/customer_api/auth/independent_connect_services", "Independent connect settings not read: "}}) {
        auto resp = Get(path);
        EXPECT_EQ(resp.status, 400) << path;
        EXPECT_EQ(resp.body, "{\"error\":\"Error while getting settings\"}\n") << path;
        // The cause reported by the database must reach the log, while the customer gets the same
        // general text for all three paths.
        EXPECT_TRUE(log.HasLike(Level::Error, line, "doesn't exist")) << path << "\n" << log.All();
    }
    // The chat settings: the database's own message stays in the log.
    auto resp = Get("/customer_api/auth/chat_settings");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"Internal error\"}\n");
    EXPECT_TRUE(log.HasLike(Level::Error, "Chat settings not read: ", "tech_support_chat_settings' doesn't exist"))
        << log.All();
}

TEST_F(CustomerSettings, SelfConnectedServicesListEveryMatchingRow) {
    // The row of group 0 is open to everyone, so id 3 shows up in each case below, whatever the
    // customer's groups are.
    tdb.Exec("INSERT INTO independent_connect_services (id, name, service_id, group_id) VALUES "
             "(1, 'TV', 40, 3), (2, 'IP', 41, 8), (3, 'Box', 42, 0)");
    struct Case {
        std::vector<int64_t> groups;
        std::string ids;  // the ids listed, in order
    };
    const std::vector<Case> cases{
        {{3}, "1,3"},
        {{3, 8}, "1,2,3"},
        {{3, 3}, "1,1,3"},  // once per equal customer group
        {{9}, "3"},
    };
    for (const auto& c : cases) {
        LoginAs(c.groups);
        auto resp = Get("/customer_api/auth/independent_connect_services");
        EXPECT_EQ(resp.status, 200);
        std::string ids;
        // Pulls the ids out of the raw body. The searched text is 6 characters long, so the number
        // starts at at + 6 and runs to the next comma: with the object at 1 and the comma at 8,
        // the length is 8 - 1 - 6 = 1. The opening brace in the pattern keeps service_id and the
        // other id members from matching.
        for (size_t at = resp.body.find("{\"id\":"); at != std::string::npos; at = resp.body.find("{\"id\":", at + 1)) {
            if (!ids.empty()) ids += ",";
            ids += resp.body.substr(at + 6, resp.body.find(',', at) - at - 6);
        }
        EXPECT_EQ(ids, c.ids) << resp.body;
    }
    // The cases above compare ids alone; this one full body pins the other members, their zero
    // defaults and the cost, which is text and not a number.
    LoginAs({3});
    EXPECT_EQ(Get("/customer_api/auth/independent_connect_services").body,
              R"([{"id":1,"name":"TV","service_id":40,"tariff_id":0,"accounting_period_id":0,"group_id":3,)"
              R"("multiple_linking":0,"is_bonus_enabled":0,"is_can_be_disabled":0,"cost":"0"},)"
              R"({"id":3,"name":"Box","service_id":42,"tariff_id":0,"accounting_period_id":0,"group_id":0,)"
              R"("multiple_linking":0,"is_bonus_enabled":0,"is_can_be_disabled":0,"cost":"0"}])"
              "\n");

    // Group 9 was served by the row of group 0 alone. Without it nothing matches, and the reply is
    // null instead of an empty array.
    tdb.Exec("DELETE FROM independent_connect_services WHERE group_id = 0");
    LoginAs({9});
    EXPECT_EQ(Get("/customer_api/auth/independent_connect_services").body, "null\n");
}

TEST_F(CustomerSettings, ProfileEditingRuleFollowsTheSwitchAndTheRows) {
    // One answer serves two situations: the switch is off, or it is on and no row fits the
    // customer. A client cannot tell them apart from the reply.
    const std::string zero = R"({"id":0,"group_id":0,"is_enabled":0,"available_fields":0})"
                             "\n";
    // The rows leave is_enabled out, so the 1 seen in the replies is not set by the test's own
    // data.
    const std::string bothRows =
        "INSERT INTO edit_profile_settings (id, group_id, available_fields) VALUES (1, 7, 2), (2, 0, 15)";
    struct Case {
        std::string name;
        std::string variableSql;  // "" leaves the variable out
        std::string rows;
        std::vector<int64_t> groups;
        std::string body;
    };
    // Of the values tried, only "1" turns editing on; "yes" leaves it off, just like "0" or a
    // missing variable. With both rows present, group 7 gets its own row 1 and group 3 falls back
    // to row 2 of group 0. When the only row belongs to group 7, group 3 gets zeros, not another
    // group's rule.
    const std::vector<Case> cases{
        {"switch missing", "", bothRows, {7}, zero},
        {"switch yes", "'yes'", bothRows, {7}, zero},
        {"switch 0", "'0'", bothRows, {7}, zero},
        {"group 7 takes its row", "'1'", bothRows, {7}, R"({"id":1,"group_id":7,"is_enabled":1,"available_fields":2})"
                                                        "\n"},
        {"group 3 takes the row of group 0", "'1'", bothRows, {3},
         R"({"id":2,"group_id":0,"is_enabled":1,"available_fields":15})"
         "\n"},
        {"group 3 without a row", "'1'", "INSERT INTO edit_profile_settings (id, group_id, available_fields) VALUES "
                                         "(1, 7, 2)",
         {3}, zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec("DELETE FROM orvex_settings; DELETE FROM edit_profile_settings");
        if (!c.variableSql.empty()) SetVariable("customer_portal_edit_profile", c.variableSql);
        tdb.Exec(c.rows);
        LoginAs(c.groups);
        auto resp = Get("/customer_api/auth/is_allowed_edit_profile");
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.body);
    }

    // Rows that cannot be read are an error, never "editing switched off".
    tdb.Exec("DROP TABLE edit_profile_settings");
    LogCapture log;
    // The last case left the switch at '1', so this request still has to read the rows. A new case
    // added at the end should keep it on, or this check may no longer reach the dropped table.
    auto resp = Get("/customer_api/auth/is_allowed_edit_profile");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"Internal error\"}\n");
    EXPECT_TRUE(log.HasLike(Level::Error, "Error while fetching settings edit profile: ", "doesn't exist"))
        << log.All();
}

TEST_F(CustomerSettings, ReportDocumentAndCardSwitchesCombineTheCustomersGroupsAndGroupZero) {
    // One session is enough, because all cases are read by the same customer in groups 5 and 6.
    LoginAs({5, 6});
    struct Case {
        std::string name;
        std::string sql;
        std::string reports, docs, card;
    };
    // The result is put together from several rows, so its id and group_id stay 0. In the second
    // case the reports are 1 (group 0) | 4 (group 6) = 5; the 2 of group 5 is disabled and the 8
    // belongs to group 9. The documents are 3 from group 5 alone, since the 4 of group 0 is
    // disabled. For the card, the enabled row of group 0 is enough.
    const std::vector<Case> cases{
        {"no rows", "", R"({"id":0,"global_enabled":true,"is_enabled":false,"available_reports":0})",
         R"({"id":0,"is_enabled":false,"available_docs":0})", R"({"id":0,"group_id":0,"is_enabled":false})"},
        {"enabled rows of the groups and of group 0 are OR-ed; disabled rows and other groups add nothing",
         "INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES "
         "(0, 1, 1), (6, 1, 4), (5, 0, 2), (9, 1, 8);"
         "INSERT INTO available_docs_settings (group_id, is_enabled, available_docs) VALUES (5, 1, 3), (0, 0, 4);"
         "INSERT INTO available_activating_card (group_id, is_enabled) VALUES (9, 1), (6, 0), (0, 1)",
         R"({"id":0,"global_enabled":true,"is_enabled":true,"available_reports":5})",
         R"({"id":0,"is_enabled":true,"available_docs":3})", R"({"id":0,"group_id":0,"is_enabled":true})"},
        {"only disabled rows and rows of other groups",
         "INSERT INTO available_reports_settings (group_id, is_enabled, available_reports) VALUES (5, 0, 2);"
         "INSERT INTO available_docs_settings (group_id, is_enabled, available_docs) VALUES (9, 1, 4);"
         "INSERT INTO available_activating_card (group_id, is_enabled) VALUES (6, 0), (9, 1)",
         R"({"id":0,"global_enabled":true,"is_enabled":false,"available_reports":0})",
         R"({"id":0,"is_enabled":false,"available_docs":0})", R"({"id":0,"group_id":0,"is_enabled":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All three tables are emptied together, since each case checks all three endpoints and a
        // leftover row would add its bits to the next result.
        tdb.Exec("DELETE FROM available_reports_settings; DELETE FROM available_docs_settings;"
                 "DELETE FROM available_activating_card");
        if (!c.sql.empty()) tdb.Exec(c.sql);
        EXPECT_EQ(Get("/customer_api/auth/allowed_reports").body, c.reports + "\n");
        EXPECT_EQ(Get("/customer_api/auth/allowed_docs").body, c.docs + "\n");
        EXPECT_EQ(Get("/customer_api/auth/allowed_activating_card").body, c.card + "\n");
    }

    // Failed reads are errors, never switches that are off.
    tdb.Exec("DROP TABLE available_reports_settings; DROP TABLE available_docs_settings;"
             "DROP TABLE available_activating_card");
    // Reports are switched off as a whole here, and the failed read must still be answered with
    // 400 and not with a reply that says they are off.
    SetVariable("customer_portal_show_reports", "'0'");
    LogCapture log;
    for (const auto& [path, line] : std::vector<std::pair<std::string, std::string>>{
             {"/customer_api/auth/allowed_reports", "Report settings not read: "},
             {"/customer_api/auth/allowed_docs", "Document settings not read: "},
             {"/customer_api/auth/allowed_activating_card", "Card activation settings not read: "}}) {
        auto resp = Get(path);
        EXPECT_EQ(resp.status, 400) << path;
        EXPECT_EQ(resp.body, "{\"error\":\"Internal error\"}\n") << path;
        EXPECT_TRUE(log.HasLike(Level::Error, line, "doesn't exist")) << path << "\n" << log.All();
    }
}

TEST_F(CustomerSettings, VariablesGiveThePlainValuesAndTheSwitches) {
    LoginAs({1});
    // An hour ahead, so the bonuses have not burnt out by the time the request reads them. The
    // expected total is 30 - 5 = 25 for user 1; the 100 belongs to user 2 and must not be added.
    const int64_t later = sys::UnixSeconds() + 3600;
    tdb.Exec("INSERT INTO user_bonus (user_id, amount, charged, burn_time) VALUES (1, 30, 5, " +
             std::to_string(later) + "), (2, 100, 0, " + std::to_string(later) + ")");
    // Storing the value as SQL separates three states that are easy to mix up: an absent row, a
    // NULL and an empty string. The replies below differ between them.
    struct Case {
        std::string variable;
        std::string valueSql;  // "" leaves the variable out
        std::string path;
        std::string body;
    };
    // The minimum payment is returned as stored, "100.50" with its last zero and no newline. An
    // empty no_penny stays empty, while a missing one gives "0". The bonus endpoints read one
    // variable differently: an empty value reports is_enabled 0 yet still yields the total of 25,
    // and a missing variable yields 0 for both. The reports switch is on when missing or "1" and
    // off for "0" and "yes".
    const std::vector<Case> cases{
        {"customer_portal_min_payment", "'100.50'", "/customer_api/auth/min_payment", "100.50"},
        {"customer_portal_min_payment", "", "/customer_api/auth/min_payment", "0"},
        {"customer_portal_min_payment", "NULL", "/customer_api/auth/min_payment", "0"},
        {"customer_portal_no_penny", "'1'", "/customer_api/auth/is_prohibit_penny", "1"},
        {"customer_portal_no_penny", "''", "/customer_api/auth/is_prohibit_penny", ""},
        {"customer_portal_no_penny", "", "/customer_api/auth/is_prohibit_penny", "0"},
        {"24tv_is_enabled", "'1'", "/customer_api/auth/allowed_24tv", "true\n"},
        {"24tv_is_enabled", "'true'", "/customer_api/auth/allowed_24tv", "false\n"},
        {"24tv_is_enabled", "", "/customer_api/auth/allowed_24tv", "false\n"},
        {"bonuses_is_enabled", "'1'", "/customer_api/auth/is_bonus_enabled", "{\"is_enabled\":1}\n"},
        {"bonuses_is_enabled", "''", "/customer_api/auth/is_bonus_enabled", "{\"is_enabled\":0}\n"},
        {"bonuses_is_enabled", "'yes'", "/customer_api/auth/is_bonus_enabled", "{\"is_enabled\":0}\n"},
        {"bonuses_is_enabled", "", "/customer_api/auth/is_bonus_enabled", "{\"is_enabled\":0}\n"},
        {"bonuses_is_enabled", "'1'", "/customer_api/auth/total_bonus", "{\"total\":25}\n"},
        {"bonuses_is_enabled", "''", "/customer_api/auth/total_bonus", "{\"total\":25}\n"},
        {"bonuses_is_enabled", "'0'", "/customer_api/auth/total_bonus", "{\"total\":0}\n"},
        {"bonuses_is_enabled", "", "/customer_api/auth/total_bonus", "{\"total\":0}\n"},
        {"customer_portal_show_reports", "", "/customer_api/auth/allowed_reports",
         R"({"id":0,"global_enabled":true,"is_enabled":false,"available_reports":0})"
         "\n"},
        {"customer_portal_show_reports", "'1'", "/customer_api/auth/allowed_reports",
         R"({"id":0,"global_enabled":true,"is_enabled":false,"available_reports":0})"
         "\n"},
        {"customer_portal_show_reports", "'0'", "/customer_api/auth/allowed_reports",
         R"({"id":0,"global_enabled":false,"is_enabled":false,"available_reports":0})"
         "\n"},
        {"customer_portal_show_reports", "'yes'", "/customer_api/auth/allowed_reports",
         R"({"id":0,"global_enabled":false,"is_enabled":false,"available_reports":0})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + " = " + (c.valueSql.empty() ? "(missing)" : c.valueSql) + ", " + c.path);
        // Clearing the table each time makes a "missing" case really missing; otherwise the value
        // of the previous case would answer.
        tdb.Exec("DELETE FROM orvex_settings");
        if (!c.valueSql.empty()) SetVariable(c.variable, c.valueSql);
        auto resp = Get(c.path);
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.body);
    }

    // A deleted row does not count.
    tdb.Exec("DELETE FROM orvex_settings;"
             "INSERT INTO orvex_settings (variable, value, is_deleted) VALUES ('customer_portal_min_payment', '7', 1)");
    // The stored 7 is ignored and the reply is the same "0" as for a variable that does not exist.
    EXPECT_EQ(Get("/customer_api/auth/min_payment").body, "0");
    // The bonus replies are JSON.
    EXPECT_EQ(Get("/customer_api/auth/total_bonus").headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Get("/customer_api/auth/is_bonus_enabled").headers.Get("Content-Type"), "application/json");
}

TEST(CurrentYearPeriod, RunsFromJanuaryFirstToTheLastMinuteOfTheYearInLocalTime) {
    struct Case {
        const char* tz;
        int64_t now;
        int64_t start, end;
    };
    // 1704067200 is midnight on 1 January 2024 in UTC, and 1735689540 is 23:59:00 on 31 December,
    // 60 seconds before the next year. East of Greenwich the local year starts earlier, hence
    // minus 9 * 3600. For New York the moment asked about lies in summer time, but both ends lie
    // in winter time, five hours behind UTC; using the offset of that June moment would shift them
    // by an hour.
    const std::vector<Case> cases{
        // 2024-06-15 12:00 UTC
        {"UTC0", 1718452800, 1704067200, 1735689540},
        // the same instant nine hours east
        {"JST-9", 1718452800, 1704067200 - 9 * 3600, 1735689540 - 9 * 3600},
        // 2023-12-31 15:30 UTC is already 2024 nine hours east
        {"UTC0", 1704036600, 1672531200, 1704067140},
        {"JST-9", 1704036600, 1704067200 - 9 * 3600, 1735689540 - 9 * 3600},
        // New York: January in winter time, December too
        {"EST5EDT,M3.2.0,M11.1.0", 1718452800, 1704067200 + 5 * 3600, 1735689540 + 5 * 3600},
    };
    const char* saved = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string savedTz = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        // TZ has been set and tzset called just before, so the local-time functions already use
        // this case's zone.
        auto period = portal::CurrentYearPeriod(c.now);
        EXPECT_EQ(period.start, c.start);
        EXPECT_EQ(period.end, c.end);
    }
    // An unset TZ and an empty one do not mean the same thing, so a variable that was absent is
    // removed again and not set to "". Later tests in this process then see the zone they started
    // with.
    if (saved) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(CustomerSettings, DocumentsOfTheYearAskForTheFourTypesInOrder) {
    // The handler gives each document type its own kind of answer: a filled list, null, a failure
    // and, for the remaining type 7, an empty list. The ampersands on both sides of the pattern
    // make it match the whole value, which works because type stands in the middle of the query.
    coreFake.SetHandler([](const fakes::FakeServer::Recorded& r) {
        if (r.query.find("&type=1&") != std::string::npos)
            return Answer(200, R"([{"uid":1,"id":9,"full_name":"Ann <A&B>","is_payed":true,"total_sum":12.5}])");
        if (r.query.find("&type=2&") != std::string::npos) return Answer(200, "null");
        if (r.query.find("&type=4&") != std::string::npos) return Answer(500, R"({"error":"down"})");
        return Answer(200, "[]");
    });
    tdb.Exec("INSERT INTO users (id, login) VALUES (1, 'ann')");  // the core is asked for a live customer only
    LoginAs({1});
    // Taken right before the request, so that both fall in the same year. The function itself is
    // checked by the test above; here it supplies the start and end expected in the queries.
    const auto period = portal::CurrentYearPeriod(sys::UnixSeconds());
    auto resp = Get("/customer_api/auth/docs");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body,
              R"({"invoices":[{"uid":1,"alt_id":0,"account_id":0,"expire_date":0,"ext_num":0,)"
              R"("full_name":"Ann \u003cA\u0026B\u003e","id":9,"invoice_date":0,"is_odt_mailed":false,)"
              R"("is_payed":true,"is_pdf_mailed":false,"is_printed":false,"kpp":"","odt_created":false,)"
              R"("odt_modified":false,"odt_status":0,"payment_transaction_id":0,"pdf_created":false,)"
              R"("pdf_modified":false,"pdf_status":0,"tax":"","total_sum":12.5,"total_sum_with_tax":0,)"
              R"("total_tax":0}],"invoices_VAT":null,"acceptances":[],"invoices_detail":[]})"
              "\n");
    auto reqs = coreFake.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The fake records requests as they arrive, so this order holds only if the types are asked
    // for one after another. Sending them in parallel would make the comparison below unreliable.
    const char* types[] = {"1", "2", "4", "7"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reqs[i].method, "GET");
        // The whole target is compared, including the order of the parameters. The user_id of 1 is
        // that of the session.
        EXPECT_EQ(reqs[i].target, std::string("/api/reports/invoices_doc_list?limit=50&download=0&account_id=0"
                                              "&group_id=0&user_id=1&type=") +
                                      types[i] + "&start=" + std::to_string(period.start) +
                                      "&end=" + std::to_string(period.end));
    }
}

TEST_F(CustomerSettings, SwitchTariffSettingsPassTheCoresListOn) {
    LoginAs({1});
    struct Case {
        int status;
        std::string coreBody;
        std::string body;
    };
    // The list is decoded and written again, not copied through: the unknown member "extra"
    // disappears, and members the core left out, such as use_min_balance, appear as 0. A failing
    // core is answered with 200 and null, which sets it apart from the [] of an empty list.
    const std::vector<Case> cases{
        {200,
         R"([{"id":1,"group_id":4,"priority":2,"is_enabled":1,"instant_change":true,"instant_change_count":3,)"
         R"("data":[{"tariff_id":7,"min_balance":1.5,"tariff_name":"Fast","extra":1}]}])",
         R"([{"id":1,"group_id":4,"priority":2,"is_enabled":1,"instant_change":true,"instant_change_count":3,)"
         R"("data":[{"tariff_id":7,"min_balance":1.5,"use_min_balance":0,"free_balance":0,"use_free_balance":0,)"
         R"("service_id":0,"tariff_name":"Fast"}]}])"
         "\n"},
        {200, "[]", "[]\n"},
        {500, R"({"error":"down"})", "null\n"},
    };
    for (const auto& c : cases) {
        coreFake.Script("GET", "/api/settings/switch_tariffs_full", Answer(c.status, c.coreBody));
        auto resp = Get("/customer_api/auth/switchtariffsettings");
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, c.body);
    }
}

TEST_F(CustomerSettings, VoluntarySuspensionSettingsCheckTheAccountParameter) {
    // Accounts 12 and 13 are the customer's; 14 is another customer's.
    tdb.Exec("INSERT INTO users (id, login) VALUES (1, 'ann'), (2, 'bob');"
             "INSERT INTO accounts (id) VALUES (12), (13), (14);"
             "INSERT INTO users_accounts (uid, account_id) VALUES (1, 12), (1, 13), (2, 14)");
    LoginAs({1});
    // Only the exact query for account 12 and user 1 gets data, so a wrong user or a different
    // order of parameters would show up as a failed case.
    coreFake.SetHandler([](const fakes::FakeServer::Recorded& r) {
        if (r.query == "account_id=12&user_id=1") return Answer(200, R"({"id":3,"min_duration":7,"is_blocked":true})");
        return Answer(403, R"({"error":"not your account"})");
    });
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // An absent and an empty parameter give the same error, and of a repeated one the first
    // counts: the empty value wins over the 12 behind it. Account 13 is the customer's, but the
    // core refuses it, and the customer sees a general message instead of the core's own. Account
    // 14 exists but belongs to user 2 and is refused before the core is asked, so just 12 and 13
    // lead to a request.
    const std::vector<Case> cases{
        {"", 400, R"({"error":"URL param account_id not found"})"},
        {"?account_id=", 400, R"({"error":"URL param account_id not found"})"},
        {"?account_id=&account_id=12", 400, R"({"error":"URL param account_id not found"})"},
        {"?account_id=abc", 400, R"({"error":"strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
        {"?account_id=12", 200,
         R"({"id":3,"group_id":0,"priority":0,"is_enabled":0,"min_duration":7,"max_duration":0,)"
         R"("interval_duration":0,"block_type":0,"self_unlock":0,"min_balance":0,"free_balance":0,)"
         R"("use_min_balance":0,"use_free_balance":0,"service_id":0,"block_id":0,"block_start":0,"block_end":0,)"
         R"("is_blocked":true,"can_unblock":false,"can_block":false,"service_cost":0})"},
        {"?account_id=13", 400, R"({"error":"voluntary suspension settings not loaded"})"},
        {"?account_id=14", 400, R"({"error":"Account not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto resp = Get("/customer_api/auth/voluntarysuspensionsettings" + c.query);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body + "\n");
    }
    // Only the two requests with an integer reached the core.
    EXPECT_EQ(coreFake.Requests().size(), 2u);
}

TEST_F(CustomerSettings, TariffsAreListedOncePerGroupThatMaySwitchToThem) {
    // Tariff 10 hangs on settings 1 and 2, so it is listed twice, for group 2 and for group 0, at
    // a cost of 300 + 20 = 320 from its periodic and one-time services. Tariff 11 drops out
    // because setting 4 is disabled. Tariff 12 drops out because its link carries
    // unallow_changing, although setting 3 is enabled and the customer is in group 7.
    tdb.Exec("INSERT INTO tariffs (id, name, comments) VALUES (10, 'Home', 'basic'), (11, 'Fast', ''),"
             " (12, 'Old', '');"
             "INSERT INTO periodic_services_data (id, cost) VALUES (50, 300);"
             "INSERT INTO once_service_data (id, cost) VALUES (51, 20);"
             "INSERT INTO tariffs_services_link (tariff_id, service_id) VALUES (10, 50), (10, 51);"
             "INSERT INTO switch_tariff_settings (id, group_id) VALUES (1, 2), (2, 0), (3, 7);"
             "INSERT INTO switch_tariff_settings (id, group_id, is_enabled) VALUES (4, 7, 0);"
             "INSERT INTO switch_tariff_data (tariff_id, switch_setting_id) VALUES (10, 1), (10, 2), (11, 4);"
             "INSERT INTO switch_tariff_data (tariff_id, switch_setting_id, unallow_changing) VALUES (12, 3, 1)");
    LoginAs({2, 7});
    // Both paths must give the same list.
    for (const char* path : {"/customer_api/auth/tariffs", "/customer_api/auth/switch_tariffs"}) {
        auto resp = Get(path);
        EXPECT_EQ(resp.status, 200) << path;
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json") << path;
        EXPECT_EQ(resp.body, R"([{"id":10,"name":"Home","comments":"basic","cost":"320","group_id":2},)"
                             R"({"id":10,"name":"Home","comments":"basic","cost":"320","group_id":0}])"
                             "\n")
            << path;
    }
    // Without any links there is nothing to switch to, and the reply is null, not an empty array.
    tdb.Exec("DELETE FROM switch_tariff_data");
    EXPECT_EQ(Get("/customer_api/auth/tariffs").body, "null\n");
}

TEST_F(CustomerSettings, TariffChangeGoesToTheCoreWithTheSessionsUser) {
    // The request refers to these rows: account 101 is the customer's own, and link 9 ties it to
    // tariff 4 with 5 as the next one.
    tdb.Exec("INSERT INTO users (id, login) VALUES (1, 'ann'); INSERT INTO accounts (id) VALUES (101);"
             "INSERT INTO users_accounts (uid, account_id) VALUES (1, 101);"
             "INSERT INTO account_tariff_link (id, account_id, tariff_id, next_tariff_id) VALUES (9, 101, 4, 5)");
    LoginAs({1});
    struct Case {
        std::string name;
        std::string body;
        fakes::FakeServer::Reply core;
        bool coreDown;
        int status;
        std::string reply;
        std::string sent;  // "" when the core must not be asked
    };
    // The body claims user 77. What goes to the core must name user 1, so the user comes from the
    // session and the value sent by the client is dropped.
    const std::string valid = R"({"account_id":101,"next_tariff_id":5,"tariff_link_id":9,"user_id":77})";
    const std::string sentValid = R"({"user_id":1,"account_id":101,"next_tariff_id":5,"tariff_link_id":9})";
    // A refusal by the core comes back as 400 with its message, the angle brackets escaped. A body
    // that does not decode gives 200 with an empty reply and no request to the core. That includes
    // JSON of the wrong kind, such as "101" in quotes or 5.5 where an integer is needed.
    const std::vector<Case> cases{
        {"accepted", valid, Answer(200, ""), false, 200, "{\"result\":\"OK\"}\n", sentValid},
        {"refused", valid, Answer(400, R"({"error":"Not enough money <1>"})"), false, 400,
         "{\"error\":\"Not enough money \\u003c1\\u003e\"}\n", sentValid},
        {"core down", valid, {}, true, 400, "{\"error\":\"Connection with core not available\"}\n", sentValid},
        {"empty body", "", Answer(200, ""), false, 200, "", ""},
        {"not JSON", "tariff=5", Answer(200, ""), false, 200, "", ""},
        {"text for an integer", R"({"account_id":"101","next_tariff_id":5})", Answer(200, ""), false, 200, "", ""},
        {"fraction for an integer", R"({"account_id":101,"next_tariff_id":5.5})", Answer(200, ""), false, 200, "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests of earlier cases would otherwise be counted in the size check below.
        coreFake.ClearRequests();
        coreFake.Script("POST", "/api/customer/tarifflinks", c.core);
        // A free port has no listener, so the connection fails. The address is set on each pass,
        // which brings the fake core back for the cases after the one that is down.
        core::SetBaseAddress("127.0.0.1",
                             std::to_string(c.coreDown ? testenv::FreePort() : coreFake.Port()));
        LogCapture log;
        auto resp = Call("POST", "/customer_api/auth/tariffs", c.body);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.reply);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
        auto reqs = coreFake.Requests("/api/customer/tarifflinks");
        // With the core down the fake sees no request, so the text in sent is not compared. Being
        // non-empty, it still tells the count below to expect no Info line.
        if (c.sent.empty() || c.coreDown) {
            EXPECT_TRUE(reqs.empty());
        } else {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].body, c.sent);
        }
        // A body that does not decode is logged at Info, and nothing else is.
        size_t infos = 0;
        // Each comparison adds 1 for an Info line and 0 for another level. The capture is created
        // anew on each pass, so the count covers this case alone.
        for (const auto& line : log.Peek()) infos += line.first == Level::Info;
        EXPECT_EQ(infos, c.sent.empty() ? 1u : 0u) << log.All();
    }
}

TEST_F(CustomerSettings, ShapingDataOfTheCustomersOwnLinkComesFromTheCore) {
    // Link 42 belongs to user 2, link 43 to the customer, and link 44 to the customer but is
    // marked deleted.
    tdb.Exec("INSERT INTO users (id, login) VALUES (1, 'ann');"  // the core is asked for a live customer only
             "INSERT INTO service_links (id, user_id, service_id) VALUES (42, 2, 1), (43, 1, 1);"
             "INSERT INTO service_links (id, user_id, service_id, is_deleted) VALUES (44, 1, 1, 1)");
    coreFake.SetHandler([](const fakes::FakeServer::Recorded& r) {
        if (r.query == "slink_id=43") return Answer(200, "rate=10M; not json");
        return Answer(500, "");
    });
    LoginAs({1});
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // A missing parameter has its own message, while an empty one is treated as a link the
    // customer does not have, so the message ends right after "slink ". The deleted link 44 is
    // refused like someone else's. For link 43 the core's text is passed on untouched, even though
    // it is not JSON and the content type says it is.
    const std::vector<Case> cases{
        {"", 400, "{\"error\":\"Not found slink_id in request\"}\n"},
        {"?slink_id=42", 400, "{\"error\":\"User has not slink 42\"}\n"},
        {"?slink_id=44", 400, "{\"error\":\"User has not slink 44\"}\n"},
        {"?slink_id=", 400, "{\"error\":\"User has not slink \"}\n"},
        {"?slink_id=43", 200, "rate=10M; not json"},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto resp = Get("/customer_api/auth/servicelinks/slink_shaping" + c.query);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body);
        EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    }
    EXPECT_TRUE(log.Has(Level::Error, "Not found slink_id in request")) << log.All();
    auto reqs = coreFake.Requests();
    // Of the five cases, only link 43 may lead to a request; the ownership check comes before the
    // core is asked.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/users/servicelinks/slink_shaping?slink_id=43");

    // The core's failure is passed on as the message.
    coreFake.SetHandler([](const fakes::FakeServer::Recorded&) { return Answer(500, ""); });
    // The same link that worked above now meets a failing core, so the 400 can come only from the
    // core's answer and not from the ownership check.
    auto resp = Get("/customer_api/auth/servicelinks/slink_shaping?slink_id=43");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "{\"error\":\"Response status code from core isnt 200\"}\n");
}

}  // namespace
