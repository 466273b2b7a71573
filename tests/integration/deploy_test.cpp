// The deployment files of deploy/, used as an operator would: the sample
// configuration, filled in, starts the real program, whose database user has
// the grants of grants.sql and nothing more, and it serves a log-in.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "dictionary/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;

// Works from left to right and moves pos past each inserted text, so a replacement that contains
// the searched text is not replaced again: in "aba", "a" to "xa" gives "xabxa". A text without a
// match comes back unchanged. from must not be empty, since find would match it at every position
// and the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// A database user with the grants of deploy/grants.sql alone, on the scratch
// database; dropped at the end.
class GrantedUser {
public:
    // The process id and the counter make the name, so test processes running at once and several
    // users within one process do not collide. The DROP first clears a user left by an earlier run
    // that had the same id and did not reach its destructor.
    explicit GrantedUser(testenv::TestDatabase& tdb)
        : tdb_(tdb), name_("portal_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++)) {
        tdb_.Exec("DROP USER IF EXISTS '" + name_ + "'@'%'");
        std::string grants = testenv::ReadFile(testenv::SourceDir() + "/deploy/grants.sql");
        // The quoted user and host are replaced as one text, which leaves any other mention of
        // customer_portal in the grants as it is. The match is literal, so grants.sql has to keep
        // this exact spelling, and that of 'change-me' below.
        grants = Replaced(grants, "'customer_portal'@'%'", "'" + name_ + "'@'%'");
        tdb_.Exec(Replaced(grants, "'change-me'", "'" + password() + "'"));
    }
    // Runs its statement through the referenced database object, which therefore has to outlive
    // this one.
    ~GrantedUser() { tdb_.Exec("DROP USER IF EXISTS '" + name_ + "'@'%'"); }
    const std::string& Name() const { return name_; }
    static std::string password() { return "granted-pw"; }

private:
    // One count for all instances, kept in a function so that the class needs no definition
    // outside it. It is a plain int, so users are to be created from one thread.
    static int& counter() {
        static int n = 0;
        return n;
    }
    testenv::TestDatabase& tdb_;
    std::string name_;
};

TEST(Deploy, SampleConfigurationServesALogInWithTheGrantsAlone) {
    testenv::TestDatabase tdb;
    tdb.Exec("INSERT INTO users (id, login, password, encrypted, basic_account, full_name) "
             "VALUES (1, 'ivanov', 'pw1', 0, 512, 'Ivan');"
             "INSERT INTO accounts (id, balance) VALUES (512, 10);"
             "INSERT INTO users_accounts (uid, account_id) VALUES (1, 512)");
    // Declared after tdb and so destroyed before it, which the DROP USER in the destructor relies
    // on.
    GrantedUser user(tdb);
    fakes::FakeServer core;
    core.SetDefault({200, "[]"});
    const std::string dir = testenv::ScratchDir("sample");
    // The template of the payment systems as cmake --install ships it.
    const std::string shipped = testenv::ReadFile(testenv::SourceDir() + "/deploy/payment_systems.json");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // server starts. dir is joined to file names without a separator here and below, so it has to
    // end in a slash.
    std::ofstream(dir + "payment_systems.json") << shipped;
    const unsigned short port = testenv::FreePort();
    const auto db = tdb.Settings();
    // The values an operator fills in; every one has its line in the sample.
    const std::map<std::string, std::optional<std::string>> values = {
        {"api_port", std::to_string(port)},
        {"core_rest_api_port", std::to_string(core.Port())},
        {"db_host", db.at("db_host")},
        {"db_port", db.at("db_port")},
        {"db_name", tdb.Name()},
        {"db_user", user.Name()},
        {"db_pass", GrantedUser::password()},
        {"log_file_path", dir},
        {"payment_orders_hold_file", dir + "payment_orders.hold"},
        {"verificator_file_path", dir},
    };
    std::vector<std::string> absent;
    const std::string sample = testenv::ReadFile(testenv::SourceDir() + "/deploy/config.env.sample");
    const std::string cfg = testenv::WriteConfig(dir, testenv::EditConfig(sample, values, &absent));
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(absent.empty()) << "not in the sample: " << absent.front();

    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 20s)) << p.Stderr();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    http::ClientRequest login;
    login.method = "POST";
    login.url = base + "/customer_api/login";
    login.body = R"({"login":"ivanov","password":"pw1"})";
    login.has_body = true;
    auto res = http::Do(login);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200) << res.response.body;
    const std::string cookie = res.response.headers.Get("Set-Cookie");
    // rfind from position 0 can match only at the start, so this asks whether the header begins
    // with the session cookie's name.
    ASSERT_EQ(cookie.rfind("sid_customer=", 0), 0u) << cookie;
    http::ClientRequest profile;
    profile.url = base + "/customer_api/auth/profile";
    // Sends back just the name and value: "sid_customer=abc; Path=/" becomes "sid_customer=abc".
    // Without a semicolon find gives npos and substr keeps the whole text.
    profile.headers.push_back({"Cookie", cookie.substr(0, cookie.find(';'))});
    res = http::Do(profile);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200) << res.response.body;
    EXPECT_NE(res.response.body.find("ivanov"), std::string::npos) << res.response.body;

    p.Signal(SIGTERM);
    // The log and standard error are read only after the process has ended, so nothing is still to
    // be written. An empty optional, meaning no exit code, fails the comparison as well.
    EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
    // A clean start: no key unknown, no value refused, nothing denied.
    const std::string log = testenv::ReadFile(dir + "customer_portal.log");
    // Comes before the two searches for absent levels, which an empty log would pass. The searches
    // are on raw text, so they depend on the log writing its JSON without spaces.
    EXPECT_NE(log.find("\"msg\":\"User logged: ivanov"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"level\":\"error\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\"level\":\"warning\""), std::string::npos) << log;
    EXPECT_EQ(p.Stderr(), "");
    // It filled both template tables from the shipped file.
    core::PaymentSystems entries;
    std::string error;
    ASSERT_TRUE(json::Unmarshal(shipped, entries, json::Mode::Strict, &error)) << error;
    // The expected counts come from the shipped file itself, so adding a system to it needs no
    // change here. Two entries with 3 and 2 items would mean 2 rows in the first table and 5 in
    // the second.
    size_t items = 0;
    for (const auto& entry : entries) items += entry.Data.size();
    EXPECT_EQ(tdb.Query("SELECT id FROM payment_systems_template").size(), entries.size());
    EXPECT_EQ(tdb.Query("SELECT id FROM payment_systems_data_template").size(), items);
    // Holds the numbering to the file's order: the first entry gets id 1. at(0) throws when there
    // is no such row, which fails the test.
    EXPECT_EQ(tdb.Query("SELECT name FROM payment_systems_template WHERE id = 1").at(0).at("name"),
              std::optional<std::string>(entries.at(0).Name));
    // The server registered its address with the grants it has.
    EXPECT_EQ(tdb.Query("SELECT url FROM modules_data WHERE name = 'customer_portal'").size(), 1u);
}

// A database the server cannot write as it must (deploy/schema.sql not loaded
// again after an upgrade, or a grant missing): the start ends with code 3 and
// a line naming the table and the file, before anything is written. Once
// mended, the same database starts.
TEST(Deploy, StartEndsWithThreeOnADatabaseLackingATableOrAWriteOfIt) {
    testenv::TestDatabase tdb;
    GrantedUser user(tdb);
    fakes::FakeServer core;
    core.SetDefault({200, "[]"});
    const std::string dir = testenv::ScratchDir("written_tables");
    std::ofstream(dir + "payment_systems.json") << R"([{"name": "Tinkoff", "data": [{"name": "Enabled"}]}])";
    const unsigned short port = testenv::FreePort();
    // The edit replaces the database user and password with the granted user's; the REVOKE
    // statements below act on that user, so the server has to connect as it.
    const std::string cfg = testenv::WriteConfig(
        dir, testenv::EditConfig(testenv::BaseConfig(core.Port(), port, dir) + testenv::DbConfig(tdb),
                                 {{"db_user", user.Name()},
                                  {"db_pass", GrantedUser::password()},
                                  {"verificator_file_path", dir}}));
    const std::string to = " TO '" + user.Name() + "'@'%'";
    const std::string from = " FROM '" + user.Name() + "'@'%'";
    const std::string database = "Database " + tdb.Name();
    struct Case {
        std::string name;
        std::string fault, mend;  // statements run as an administrator
        std::string line;         // on standard error
    };
    // Lines are matched as parts of the output. Those for a missing grant stop after the user's
    // name and "@'", because the host that follows is the database server's to tell.
    const std::vector<Case> cases = {
        {"a table missing", "RENAME TABLE payment_orders_unsent TO payment_orders_unsent_old",
         "RENAME TABLE payment_orders_unsent_old TO payment_orders_unsent",
         database + " lacks the table payment_orders_unsent that the server writes (load deploy/schema.sql into "
                    "it): Error 1146 (42S02): Table '" + tdb.Name() + ".payment_orders_unsent' doesn't exist; not "
                    "started"},
        {"the instance lock's fence missing", "RENAME TABLE payment_orders_fence TO payment_orders_fence_old",
         "RENAME TABLE payment_orders_fence_old TO payment_orders_fence",
         database + ": the instance lock's fence could not be raised: Error 1146 (42S02): Table '" + tdb.Name() +
             ".payment_orders_fence' doesn't exist (is deploy/schema.sql loaded?); not started"},
        {"an update not granted", "REVOKE UPDATE ON payment_orders_unsent" + from,
         "GRANT UPDATE ON payment_orders_unsent" + to,
         database + ": the table payment_orders_unsent of deploy/schema.sql may not be written (UPDATE) by the "
                    "server's user (deploy/grants.sql grants what it needs): Error 1142 (42000): UPDATE command "
                    "denied to user '" + user.Name() + "'@'"},
        {"a delete not granted", "REVOKE DELETE ON payment_systems_template" + from,
         "GRANT DELETE ON payment_systems_template" + to,
         database + ": the table payment_systems_template of deploy/schema.sql may not be written (DELETE) by the "
                    "server's user (deploy/grants.sql grants what it needs): Error 1142 (42000): DELETE command "
                    "denied to user '" + user.Name() + "'@'"},
        {"an insert not granted", "REVOKE INSERT ON tech_support_chat" + from, "GRANT INSERT ON tech_support_chat" + to,
         database + ": the table tech_support_chat of deploy/schema.sql may not be written (INSERT) by the "
                    "server's user (deploy/grants.sql grants what it needs): Error 1142 (42000): INSERT command "
                    "denied to user '" + user.Name() + "'@'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb.Exec(c.fault);
        // Removes the log of the previous case, whose good start would otherwise put "Customer
        // portal started" before the search below. In the first case there is no file yet and the
        // failed removal is ignored.
        std::remove((dir + "customer_portal.log").c_str());
        auto r = testenv::Run(testenv::PortalBinary(), {"-c", cfg}, {}, 30s);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        const std::string log = testenv::ReadFile(dir + "customer_portal.log");
        // The line is put into the JSON text unescaped, which works as long as the expected lines
        // hold no double quotes or backslashes.
        EXPECT_NE(log.find("{\"level\":\"error\",\"msg\":\"" + c.line), std::string::npos) << log;
        EXPECT_EQ(log.find("Customer portal started"), std::string::npos) << log;
        // Nothing was written: the templates are not rebuilt, no address is registered.
        EXPECT_TRUE(tdb.Query("SELECT id FROM payment_systems_template").empty());
        EXPECT_TRUE(tdb.Query("SELECT id FROM modules_data").empty());

        tdb.Exec(c.mend);
        testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
        ASSERT_TRUE(testenv::WaitForPort(port, 20s)) << p.Stderr();
        p.Signal(SIGTERM);
        // Waiting for the exit also keeps the server from writing to the tables after they are
        // cleared below.
        EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
        EXPECT_EQ(p.Stderr(), "");
        // Empties what the good start filled in. Otherwise the next case would find these rows and
        // fail its check that the refused start wrote nothing.
        tdb.Exec("DELETE FROM payment_systems_template; DELETE FROM payment_systems_data_template; "
                 "DELETE FROM modules_data");
    }
}

}  // namespace
