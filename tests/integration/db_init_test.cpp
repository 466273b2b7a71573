// Start-up of the database: connection from the db_* settings, the template
// tables rebuilt from payment_systems.json and the module address.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "db/database.hpp"
#include "db/init.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "log/log.hpp"

namespace {

using testenv::LogCapture;

using testenv::TestDatabase;
using Lines = std::vector<std::pair<logging::Level, std::string>>;


// The ids here are deliberately unlike the ones the tables end up with: 77 and 5 become 1 and 2 in
// file order, and the three data items that share id 9 still get separate rows. The single quote,
// the escaped double quotes and the non-ASCII description must come through the SQL unchanged.
const char* kTwoEntries = R"([
  {"id": 77, "group_id": 3, "name": "Tinkoff", "data": [
    {"id": 501, "payment_system_id": 77, "name": "Enabled", "value": "yes", "description": "On or off"},
    {"id": 502, "payment_system_id": 77, "name": "Terminal key", "value": "T'1", "description": "Key \"quoted\""}
  ]},
  {"id": 5, "group_id": 0, "name": "Qiwi", "data": [
    {"id": 9, "payment_system_id": 5, "name": "Enabled", "value": "no", "description": ""},
    {"id": 9, "payment_system_id": 5, "name": "Port", "value": "8443", "description": "Listener port"},
    {"id": 9, "payment_system_id": 5, "name": "Secret", "value": "s", "description": "Секрет"}
  ]}
])";

// Gives each test a TestDatabase, the db_* settings that point at it and a private directory for
// payment_systems.json. Tests change the settings or the file first and only then call into db,
// then read the tables back through tdb() rather than through the handle under test.
class DbInit : public ::testing::Test {
protected:
    // GTEST_SKIP returns from here, so on a skip tdb_ stays null and dir_ empty while TearDown
    // still runs.
    void SetUp() override {
        if (testenv::Env("PORTAL_TEST_DB_HOST").empty()) GTEST_SKIP() << "no test database server (ctest starts one)";
        tdb_ = std::make_unique<TestDatabase>();
        testenv::SetDbSettings(*tdb_);
        // The process id keeps test processes that run at the same time apart. The trailing slash
        // is needed because the file name is appended to dir_ as it is.
        dir_ = ::testing::TempDir() + "db_init_" + std::to_string(::getpid()) + "/";
        std::string cmd = "rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        testenv::SetSetting("verificator_file_path", dir_);
        // Has no trailing slash on purpose; the registered address is expected to end in one.
        testenv::SetSetting("web_customer_portal_api_url", "https://portal.example/api");
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the handle is dropped while the
        // TestDatabase still exists.
        db::SetHandle(nullptr);
        // After a skipped SetUp there is no directory to remove, hence the check for an empty
        // dir_.
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    TestDatabase& tdb() { return *tdb_; }
    // The stream is a temporary, so the text is flushed and the file closed when the statement
    // ends, before db code opens it. A second call replaces the earlier content.
    void WriteFile(const std::string& text) { std::ofstream(dir_ + "payment_systems.json") << text; }

    // "id:name" per template row, "id:name=value@system:description" per data row.
    std::vector<std::string> Templates() {
        std::vector<std::string> out;
        for (auto& r : tdb().Query("SELECT id, name FROM payment_systems_template ORDER BY id")) {
            out.push_back(*r["id"] + ":" + *r["name"]);
        }
        return out;
    }
    std::vector<std::string> Data() {
        std::vector<std::string> out;
        // Every column is dereferenced, so a NULL in one of them is not allowed here. Rows
        // inserted without a description read back as an empty string, as in "1:p=v@1:".
        for (auto& r : tdb().Query("SELECT id, name, value, payment_system_id, description "
                                   "FROM payment_systems_data_template ORDER BY id")) {
            out.push_back(*r["id"] + ":" + *r["name"] + "=" + *r["value"] + "@" + *r["payment_system_id"] + ":" +
                          *r["description"]);
        }
        return out;
    }
    std::vector<std::string> Modules() {
        std::vector<std::string> out;
        for (auto& r : tdb().Query("SELECT name, url FROM modules_data ORDER BY id")) {
            // url is the one column that may be NULL; spelling it out keeps it distinct from an
            // empty url, which prints as "customer_portal=".
            out.push_back(*r["name"] + "=" + r["url"].value_or("NULL"));
        }
        return out;
    }

    std::unique_ptr<TestDatabase> tdb_;
    std::string dir_;
};

TEST_F(DbInit, ConnectUsesTheSettingsIncludingCharsetAndCollation) {
    struct Case {
        std::string charset, collation, want;
    };
    // With both settings empty the connection gets utf8mb4 and utf8mb4_general_ci. A charset alone
    // brings that charset's default collation, and a collation alone keeps utf8mb4.
    std::vector<Case> cases{
        {"", "", "utf8mb4/utf8mb4_general_ci"},
        {"latin1", "", "latin1/latin1_swedish_ci"},
        {"", "utf8mb4_unicode_ci", "utf8mb4/utf8mb4_unicode_ci"},
        {"utf8mb4", "utf8mb4_bin", "utf8mb4/utf8mb4_bin"},
    };
    for (const auto& c : cases) {
        // Both settings are written in each round, empty ones included, so nothing carries over
        // from the case before. Connect reads them, so they have to be in place first.
        testenv::SetSetting("db_charset", c.charset);
        testenv::SetSetting("db_collation", c.collation);
        std::string error;
        ASSERT_TRUE(db::Connect(&error)) << error;
        // Two connections at once: both carry the settings.
        auto a = db::Handle()->Begin(&error);
        // The first transaction is still open here, so this one needs a connection of its own; a
        // charset applied to just one connection would show up in the loop below.
        auto b = db::Handle()->Begin(&error);
        ASSERT_TRUE(a && b) << error;
        for (auto* tx : {a.get(), b.get()}) {
            db::Rows rows;
            ASSERT_TRUE(tx->Query("SELECT CONCAT(@@character_set_connection, '/', @@collation_connection)", {}, rows,
                                  &error))
                << error;
            EXPECT_EQ(rows.rows[0][0].bytes, c.want);
        }
    }
    testenv::SetSetting("db_pass", "wrong");
    // Keeps the handle of the last successful Connect, to prove that a refused login neither
    // clears nor replaces it.
    auto kept = db::Handle();
    std::string error;
    EXPECT_FALSE(db::Connect(&error));
    EXPECT_NE(error.find("Access denied"), std::string::npos) << error;
    EXPECT_EQ(db::Handle(), kept);  // the handle stays as it was
}

// db_statement_timeout: whole seconds from 1 to 86400 reach the pool; unset
// gives 15 s, and any other value an Error line and 15 s.
TEST_F(DbInit, StatementTimeoutComesFromItsSetting) {
    struct Case {
        const char* value;  // nullptr: unset
        std::chrono::milliseconds want;
        bool error;
    };
    // 86400 and 86401 sit on either side of the upper limit, and 0 lies just under the lower one.
    // A refused value gives the same 15 s as an unset one, so the error flag is what tells the two
    // apart.
    const std::vector<Case> cases = {
        {nullptr, std::chrono::seconds(15), false}, {"2", std::chrono::seconds(2), false},
        {"86400", std::chrono::seconds(86400), false}, {"0", std::chrono::seconds(15), true},
        {"-3", std::chrono::seconds(15), true},     {"1.5", std::chrono::seconds(15), true},
        {"ten", std::chrono::seconds(15), true},     {"86401", std::chrono::seconds(15), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            testenv::SetSetting(db::kStatementTimeoutKey, c.value);
        } else {
            testenv::UnsetSetting(db::kStatementTimeoutKey);
        }
        LogCapture log;
        EXPECT_EQ(db::SettingsOptions().statementTimeout, c.want);
        bool error = false;
        // Only an Error line that names the setting counts; other lines do not affect the result.
        for (const auto& [level, text] : log.Take())
            if (level == logging::Level::Error && text.find(db::kStatementTimeoutKey) != std::string::npos) error = true;
        EXPECT_EQ(error, c.error);
    }
    // The loop checked the options alone. This follows a value through Connect to the handle that
    // statements run on.
    testenv::SetSetting(db::kStatementTimeoutKey, "7");
    std::string error;
    ASSERT_TRUE(db::Connect(&error)) << error;
    EXPECT_EQ(db::Handle()->StatementTimeout(), std::chrono::seconds(7));
    testenv::UnsetSetting(db::kStatementTimeoutKey);
}

TEST_F(DbInit, WrongPasswordEndsWithCodeThreeAndTheTwoInfoLines) {
    testenv::SetSetting("db_pass", "wrong");
    // Init ends the process, so EXPECT_EXIT runs it in a child and matches the child's stderr
    // against the pattern. The parentheses around 28000 are escaped because they are literal text.
    EXPECT_EXIT(db::Init(), ::testing::ExitedWithCode(3),
                "level=info msg=\"Not possible to setup connection with database\"\n"
                ".*level=info msg=\"Error 1045 \\(28000\\): Access denied for user 'portal_test'");
    // No module row means Init stopped before registering the address.
    EXPECT_EQ(tdb().Query("SELECT id FROM modules_data").size(), 0u);
}

TEST_F(DbInit, InitFillsTheTemplatesAndRegistersTheAddress) {
    // Ids 9 and 40 are higher than anything the refill produces, so the expected rows show that
    // numbering starts again at 1 instead of going on from 10 and 41.
    tdb().Exec("INSERT INTO payment_systems_template (id, name) VALUES (1, 'Old'), (9, 'Stale')");
    tdb().Exec("INSERT INTO payment_systems_data_template (id, name, payment_system_id) VALUES (40, 'x', 9)");
    WriteFile(kTwoEntries);
    LogCapture log;
    db::Init();
    Lines lines = log.Take();
    // The comparison is exact: registering the address in an empty modules_data adds no line of
    // its own.
    EXPECT_EQ(lines, (Lines{{logging::Level::Info, "Connection to DB established"},
                            {logging::Level::Debug, "DB verification done"}}));
    EXPECT_EQ(Templates(), (std::vector<std::string>{"1:Tinkoff", "2:Qiwi"}));
    // Data ids run on across entries, so the second system's items are 3 to 5, not 1 to 3. The
    // last number is the new id of the parent: 77 in the file turns into 1, and 5 into 2.
    EXPECT_EQ(Data(), (std::vector<std::string>{"1:Enabled=yes@1:On or off",
                                                "2:Terminal key=T'1@1:Key \"quoted\"",
                                                "3:Enabled=no@2:",
                                                "4:Port=8443@2:Listener port",
                                                "5:Secret=s@2:Секрет"}));
    EXPECT_EQ(Modules(), (std::vector<std::string>{"customer_portal=https://portal.example/api/"}));
    std::string error;
    EXPECT_TRUE(db::Handle()->Ping(&error)) << error;
}

TEST_F(DbInit, TemplateFileContents) {
    struct Case {
        const char* what;
        // The marker is needed because an empty string already means a file that exists with
        // nothing in it.
        std::string content;  // "<missing>": no file
        bool refilled;        // false: the old rows stay
        std::vector<std::string> templates, data;
        // Compared as a prefix, since for malformed JSON the text after the file name is left
        // open.
        std::string errorPrefix;  // the Error line, when the file is refused
    };
    const std::string file = dir_ + "payment_systems.json";
    // null and [] are both valid and simply empty the tables. Within an array, a member of the
    // wrong type reads as an empty string and even the bare 7 takes a row, giving "1:" and "2:".
    // Keys match whatever their letter case. Any other top-level value, an empty file or broken
    // JSON is refused and leaves the old rows alone.
    std::vector<Case> cases{
        {"missing", "<missing>", false, {}, {}, "Error while opening verification schema file: " + file},
        {"null", " null\n", true, {}, {}, ""},
        {"empty array", "[]", true, {}, {}, ""},
        {"wrong-typed members", R"([{"name": 5, "data": [{"name": "N", "value": 1, "description": true}]}, 7])", true,
         {"1:", "2:"}, {"1:N=@1:"}, ""},
        {"letters in keys", R"([{"NAME": "A", "Data": [{"Name": "k", "VALUE": "v"}]}])", true, {"1:A"},
         {"1:k=v@1:"}, ""},
        {"object", R"({"name": "A"})", false, {}, {},
         "Verification schema file is not a JSON array of payment systems, template tables left unchanged: " +
             file + ": the content is not a JSON array"},
        {"empty file", "", false, {}, {},
         "Verification schema file is not a JSON array of payment systems, template tables left unchanged: " +
             file + ": the file is empty"},
        {"string", "\"[]\"", false, {}, {},
         "Verification schema file is not a JSON array of payment systems, template tables left unchanged: " +
             file + ": the content is not a JSON array"},
        {"cut short", R"([{"name": "A", "data": [)", false, {}, {},
         "Verification schema file is not a JSON array of payment systems, template tables left unchanged: " +
             file + ": "},
        {"not null", "nul", false, {}, {},
         "Verification schema file is not a JSON array of payment systems, template tables left unchanged: " +
             file + ": "},
    };
    std::string error;
    ASSERT_TRUE(db::Connect(&error)) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same old rows, so emptied tables (for null and []) can be told
        // from untouched ones.
        tdb().Exec("DELETE FROM payment_systems_template; DELETE FROM payment_systems_data_template");
        tdb().Exec("INSERT INTO payment_systems_template (id, name) VALUES (1, 'Old')");
        tdb().Exec("INSERT INTO payment_systems_data_template (id, name, value, payment_system_id) "
                   "VALUES (1, 'p', 'v', 1)");
        // Without this, a missing-file case placed after another one would read the file that case
        // left behind.
        std::remove(file.c_str());
        if (c.content != "<missing>") WriteFile(c.content);
        LogCapture log;
        db::Verification();
        Lines lines = log.Take();
        if (c.refilled) {
            EXPECT_EQ(Templates(), c.templates);
            EXPECT_EQ(Data(), c.data);
            EXPECT_EQ(lines, (Lines{{logging::Level::Debug, "DB verification done"}}));
        } else {
            EXPECT_EQ(Templates(), (std::vector<std::string>{"1:Old"}));
            EXPECT_EQ(Data(), (std::vector<std::string>{"1:p=v@1:"}));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, logging::Level::Error);
            // rfind with position 0 can match only at the start, so this means "begins with".
            EXPECT_EQ(lines[0].second.rfind(c.errorPrefix, 0), 0u) << lines[0].second;
        }
    }
}

TEST_F(DbInit, FileLookedUpInTheWorkingDirectoryWhenThePathIsUnset) {
    // SetUp pointed the setting at dir_, which would hide the fallback to the working directory.
    testenv::UnsetSetting("verificator_file_path");
    WriteFile(R"([{"name": "Here"}])");
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved and restored; TearDown
    // also deletes the directory entered here.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    std::string error;
    ASSERT_TRUE(db::Connect(&error)) << error;
    db::Verification();
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(Templates(), (std::vector<std::string>{"1:Here"}));
}

TEST_F(DbInit, FailedTemplateStatementsEndWithCodeOne) {
    WriteFile(kTwoEntries);
    // These hints must directly follow the failure line in both cases below. The leading .* covers
    // whatever the logger prints before the level.
    const std::string reasons =
        ".*level=error msg=\"Check this possible reasons:\"\n"
        ".*level=error msg=\"Orvex Core should start first\"\n"
        ".*level=error msg=\"Orvex Core and Orvex customer portal should have same DB in config files\"\n";

    // The DELETE of the data table fails (the first has run).
    tdb().Exec("RENAME TABLE payment_systems_data_template TO moved_away");
    // The handle is opened inside the statement, so the child that exits has its own connection.
    // Its changes reach the real database, which is why the parent can check the tables
    // afterwards.
    EXPECT_EXIT(
        {
            testenv::OpenHandle(tdb());
            db::Verification();
        },
        ::testing::ExitedWithCode(1),
        "(^|\n)Error while verificated payment systems: Error 1146 \\(42S02\\): Table "
        "'[a-zA-Z0-9_]+.payment_systems_data_template' doesn't exist\n" +
            reasons);
    // The first DELETE had already run and is not rolled back, so the template table is left
    // empty.
    EXPECT_TRUE(Templates().empty());

    // An INSERT fails: the rows before it stay.
    tdb().Exec("RENAME TABLE moved_away TO payment_systems_data_template");
    // SIGNAL with SQLSTATE 45000 reaches the client as error 1644, which gives the INSERT a
    // predictable failure for one chosen name.
    tdb().Exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON payment_systems_data_template FOR EACH ROW "
        "IF NEW.name = 'boom' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    WriteFile(R"([{"name": "A", "data": [{"name": "ok"}]}, {"name": "B", "data": [{"name": "boom"}, {"name": "x"}]}])");
    EXPECT_EXIT(
        {
            testenv::OpenHandle(tdb());
            db::Verification();
        },
        ::testing::ExitedWithCode(1),
        "(^|\n)Error while inserting payment systems: Error 1644 \\(45000\\): refused\n" + reasons);
    // B's own row is written before its data rows, so it stays although "boom" is refused. "x"
    // comes after the refused row and is never inserted.
    EXPECT_EQ(Templates(), (std::vector<std::string>{"1:A", "2:B"}));
    EXPECT_EQ(Data(), (std::vector<std::string>{"1:ok=@1:"}));
}

TEST_F(DbInit, ModuleAddressRegistration) {
    struct Case {
        const char* what;
        std::string setting;
        std::string before;  // SQL run first, or ""
        std::vector<std::string> after;
        Lines log;
    };
    const Lines updated{{logging::Level::Info, "URL of module succesfully updated in DB"}};
    // A slash is added only if the address does not already end in one: "api" becomes "api/",
    // while "api/" and "api//" stay as they are. An unset address is logged as an error and still
    // registered, as "/".
    std::vector<Case> cases{
        {"no row, no slash", "https://portal.example/api", "", {"customer_portal=https://portal.example/api/"}, {}},
        {"no row, one slash", "https://portal.example/api/", "", {"customer_portal=https://portal.example/api/"}, {}},
        {"no row, two slashes", "https://portal.example/api//", "",
         {"customer_portal=https://portal.example/api//"}, {}},
        {"no row, unset", "", "",
         {"customer_portal=/"},
         {{logging::Level::Error, "Config param 'web_customer_portal_api_url' is not assigned"}}},
        {"row with url", "https://new.example/api",
         "INSERT INTO modules_data (name, url) VALUES ('core', 'http://core/'), ('customer_portal', 'http://old/')",
         {"core=http://core/", "customer_portal=https://new.example/api/"}, updated},
        {"two rows with urls", "https://new.example",
         "INSERT INTO modules_data (name, url) VALUES ('customer_portal', 'a'), ('customer_portal', '')",
         {"customer_portal=https://new.example/", "customer_portal=https://new.example/"}, updated},
        {"row with empty url", "https://new.example",
         "INSERT INTO modules_data (name, url) VALUES ('customer_portal', '')",
         {"customer_portal=", "customer_portal=https://new.example/"}, {}},
        {"row with NULL url", "https://new.example",
         "INSERT INTO modules_data (name, url) VALUES ('customer_portal', NULL)",
         {"customer_portal=NULL", "customer_portal=https://new.example/"}, {}},
    };
    std::string error;
    ASSERT_TRUE(db::Connect(&error)) << error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb().Exec("DELETE FROM modules_data");
        if (!c.before.empty()) tdb().Exec(c.before);
        testenv::SetSetting("web_customer_portal_api_url", c.setting);
        LogCapture log;
        db::SetModuleData();
        // A customer_portal row with a url leads to an update of all rows of that name, so 'a' and
        // '' both change. If the only row has an empty or NULL url, it stays and a new row is
        // added beside it, without a log line.
        EXPECT_EQ(Modules(), c.after);
        EXPECT_EQ(log.Take(), c.log);
    }

    // A second start updates the row it registered: still one row.
    tdb().Exec("DELETE FROM modules_data");
    testenv::SetSetting("web_customer_portal_api_url", "https://portal.example/api/");
    // The first call inserts the row; the second finds its url filled in and takes the update
    // path.
    db::SetModuleData();
    db::SetModuleData();
    EXPECT_EQ(Modules(), (std::vector<std::string>{"customer_portal=https://portal.example/api/"}));

    // A failing write is logged and start-up goes on.
    tdb().Exec("DROP TABLE modules_data");
    LogCapture log;
    // Returning at all is part of the check: unlike Verification, which exits with code 1 on a
    // failed statement, this call must leave the process running.
    db::SetModuleData();
    Lines lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, logging::Level::Error);
    // The server puts the schema name before the table name, so only the end of the quoted name is
    // matched.
    EXPECT_NE(lines[0].second.find("modules_data' doesn't exist"), std::string::npos) << lines[0].second;
}

}  // namespace
