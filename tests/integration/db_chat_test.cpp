// The tech-support chat's message store against the tests' MariaDB server.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "db/chat.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "sys/wall_clock.hpp"

namespace {

// Rows, by id: last_update, client_id, group_id, is_admin_origin.
//   1 ann's own message          100  1  -1  0
//   2 support's reply to ann     200  1  -1  1
//   3 to everybody               150  0   0  1
//   4 to group 3                 120  0   3  1
//   5 to group 7                 300  0   7  1
//   6 to group 1                 110  0   1  1
//   7 to group 2                 130  0   2  1
//   8 bob's own message          140  2  -1  0
constexpr const char* kRows = R"sql(
INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES
  (1, 'own', 100, 1, -1, 0), (2, 'reply', 200, 1, -1, 1), (3, 'all', 150, 0, 0, 1),
  (4, 'g3', 120, 0, 3, 1), (5, 'g7', 300, 0, 7, 1), (6, 'g1', 110, 0, 1, 1), (7, 'g2', 130, 0, 2, 1),
  (8, 'bob', 140, 2, -1, 0);
)sql";

class DbChat : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so the test body doesn't run and tdb stays null.
        // TearDown still runs after a skip, so it must not touch tdb.
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        tdb = std::make_unique<testenv::TestDatabase>();
        testenv::OpenHandle(*tdb);
    }
    // Runs before the fixture's members are destroyed, so the handle is cleared while the test
    // database object still exists.
    void TearDown() override { db::SetHandle(nullptr); }

    std::unique_ptr<testenv::TestDatabase> tdb;
    // Constructed with the fixture, before SetUp opens the handle; a test that counts entries has
    // to call Clear first.
    testenv::LogCapture log;
};

// "id:message:admin:system" per message, in the order returned.
std::vector<std::string> Shape(const std::vector<db::ChatMessage>& msgs) {
    // Flattening to strings lets one vector comparison check content, flags and order together.
    // Row 4 of kRows, for example, becomes "4:g3:a:s".
    std::vector<std::string> out;
    for (const auto& m : msgs)
        out.push_back(std::to_string(m.ID) + ":" + m.Message + ":" + (m.IsAdminOrigin ? "a" : "c") + ":" +
                      (m.IsSystem ? "s" : "o"));
    return out;
}

TEST_F(DbChat, SetNewMsgStoresTheCustomersMessageNow) {
    // Taken before the insert so that the stored time can be bracketed. Both bounds are inclusive
    // because all of this can happen within one second.
    const int64_t before = sys::UnixSeconds();
    ASSERT_TRUE(db::SetNewMsg("hello <there>", 42));
    auto rows = tdb->Query("SELECT message, last_update, client_id, group_id, is_admin_origin FROM tech_support_chat");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["message"], "hello <there>");
    EXPECT_GE(std::stoll(*rows[0]["last_update"]), before);
    EXPECT_LE(std::stoll(*rows[0]["last_update"]), sys::UnixSeconds());
    EXPECT_EQ(rows[0]["client_id"], "42");
    // The table's defaults keep it out of every group lookup.
    EXPECT_EQ(rows[0]["group_id"], "-1");
    EXPECT_EQ(rows[0]["is_admin_origin"], "0");
}

TEST_F(DbChat, SetNewMsgReportsAFailedInsert) {
    // Dropping the table makes the insert fail on the server while the connection itself stays
    // usable.
    tdb->Exec("DROP TABLE tech_support_chat");
    EXPECT_FALSE(db::SetNewMsg("lost", 1));
    EXPECT_TRUE(log.HasLike(logging::Level::Error, "", "doesn't exist")) << log.All();
}

TEST_F(DbChat, GetNewMsgBySid) {
    tdb->Exec(kRows);
    std::string message, error;
    // No row has group 99, so reading 3 afterwards proves that the lookup wrote the value.
    int64_t group = 99;
    ASSERT_TRUE(db::GetNewMsgBySid(4, &message, &group, &error)) << error;
    EXPECT_EQ(message, "g3");
    EXPECT_EQ(group, 3);
    ASSERT_TRUE(db::GetNewMsgBySid(2, &message, &group, &error)) << error;
    EXPECT_EQ(message, "reply");
    EXPECT_EQ(group, -1);

    // Drops whatever was logged up to here, so the count below covers the failed lookup alone.
    log.Clear();
    // No row has id 0. The outputs still hold "reply" and -1 from the previous lookup, so the
    // checks below show that a miss resets them.
    EXPECT_FALSE(db::GetNewMsgBySid(0, &message, &group, &error));
    EXPECT_TRUE(db::IsNoRows(error)) << error;
    EXPECT_EQ(message, "");
    EXPECT_EQ(group, 0);
    EXPECT_EQ(log.Peek().size(), 0u) << log.All();  // a missing message is not logged here
}

TEST_F(DbChat, HistoryJoinsOwnAndGroupRowsByTime) {
    tdb->Exec(kRows);
    struct Case {
        const char* name;
        int64_t uid;
        std::vector<int64_t> gids;
        std::vector<std::string> expected;
    };
    // In the second case, customer 1 owns rows 1 and 2 (times 100 and 200) and groups 3 and 7 add
    // rows 4 and 5 (120 and 300), so the merged order is 1, 4, 2, 5. Row 3 is absent because group
    // 0 counts only when listed. Group rows are marked as system; a direct reply with group -1 is
    // not, though it comes from an admin.
    const std::vector<Case> cases = {
        {"own rows and replies, everybody's", 1, {0},
         {"1:own:c:o", "3:all:a:s", "2:reply:a:o"}},
        {"groups 3 and 7, not 1 or 2", 1, {3, 7},
         {"1:own:c:o", "4:g3:a:s", "2:reply:a:o", "5:g7:a:s"}},
        {"no groups: own rows only", 1, {}, {"1:own:c:o", "2:reply:a:o"}},
        {"a customer without rows", 9, {}, {}},
        {"another customer's rows stay apart", 2, {0}, {"8:bob:c:o", "3:all:a:s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<db::ChatMessage> msgs;
        std::string error;
        ASSERT_TRUE(db::GetMsgsByUID(c.uid, c.gids, msgs, &error)) << error;
        EXPECT_EQ(Shape(msgs), c.expected);
    }
}

TEST_F(DbChat, HistoryReportsADatabaseFailure) {
    tdb->Exec("DROP TABLE tech_support_chat");
    // Starts with one element so that the empty check below proves the failed call cleared it.
    std::vector<db::ChatMessage> msgs(1);
    std::string error;
    EXPECT_FALSE(db::GetMsgsByUID(1, {0}, msgs, &error));
    EXPECT_NE(error.find("tech_support_chat"), std::string::npos) << error;
    EXPECT_TRUE(msgs.empty());
    // The text handed to the caller is also logged, at Info, whereas a failed insert is logged at
    // Error.
    EXPECT_TRUE(log.Has(logging::Level::Info, error)) << log.All();
}

}  // namespace
