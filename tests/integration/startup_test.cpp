// Start-up of the real program: command line, configuration file, logging,
// exit codes and the main listener.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "db/instance_lock.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/raw_client.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace {

using fakes::FakeServer;

using namespace std::chrono_literals;

using testenv::BaseConfig;
using testenv::DbConfig;
using testenv::ReadFile;
using testenv::WriteConfig;

std::string TempDir(const std::string& name) { return testenv::ScratchDir(name); }

TEST(Startup, VersionPrintsThreeLinesWithoutReadingTheConfig) {
    auto r = testenv::Run(testenv::PortalBinary(), {"-v", "-c", "/nonexistent/config.env"}, {}, 10s);
    EXPECT_EQ(r.code, 0);
    std::regex want(
        "Orvex Customer portal, version: [0-9]+\\.[0-9]+\\.[0-9]+-[a-z]+\n"
        "Build hash: [0-9a-f]{9}\n"
        "Build date: [0-9]{4}-[0-9]{2}-[0-9]{2}\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
}

TEST(Startup, CommandLineErrorsExitWithTwoAndUsage) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-x"}, {"-c"}, {"-h"}, {"--help"}}) {
        auto r = testenv::Run(testenv::PortalBinary(), args, {}, 10s);
        EXPECT_EQ(r.code, 2) << args[0];
        EXPECT_NE(r.err.find("path with name to config file (default \"./config.env\")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("prints current version"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    auto r = testenv::Run(testenv::PortalBinary(), {"-x"}, {}, 10s);
    EXPECT_NE(r.err.find("flag provided but not defined: -x"), std::string::npos);
}

TEST(Startup, UnreadableOrUnparsableConfigExitsWithOne) {
    std::string dir = TempDir("badcfg");
    std::string bad = WriteConfig(dir, "log_file_path=" + dir + "\nthis line is not a pair\n");
    for (const std::string& path : {dir + "missing.env", bad}) {
        auto r = testenv::Run(testenv::PortalBinary(), {"-c", path}, {}, 10s);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "Error when open config file in path: " + path + "\n");
    }
    // Nothing was logged: the bad file's log_file_path was not applied.
    struct stat st;
    EXPECT_NE(::stat((dir + "customer_portal.log").c_str(), &st), 0);
}

TEST(Startup, UnopenableLogDirectoryIsFatal) {
    std::string dir = TempDir("badlog");
    std::string cfg = WriteConfig(dir, "log_file_path=/nonexistent/dir/\n");
    auto r = testenv::Run(testenv::PortalBinary(), {"-c", cfg}, {}, 10s);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error when create log file in path: /nonexistent/dir/customer_portal.log"),
              std::string::npos)
        << r.err;
}

TEST(Startup, BadReloadDelayEndsTheProcess) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("delay");
    for (std::string value : {"", "1.5", "abc", "-5"}) {
        std::string cfg = WriteConfig(
            dir, "log_file_path=" + dir + "\ncore_rest_api_host=127.0.0.1\ncore_rest_api_port=" +
                     std::to_string(core.Port()) + "\napi_ip=127.0.0.1\napi_port=" +
                     std::to_string(testenv::FreePort()) + "\nsettings_reload_delay=" + value + "\n" +
                     DbConfig(tdb));
        auto r = testenv::Run(testenv::PortalBinary(), {"-c", cfg}, {}, 10s);
        EXPECT_EQ(r.code, 1) << value;
        std::string log = ReadFile(dir + "customer_portal.log");
        EXPECT_NE(log.find("\"msg\":\"Error in settings reloader: "), std::string::npos) << log;
        std::remove((dir + "customer_portal.log").c_str());
    }
}

TEST(Startup, EnvironmentWinsOverFileAndLogFileFormat) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("envwins");
    unsigned short port = testenv::FreePort();
    // The file says console; the environment's value (a folder) wins.
    std::string cfg =
        WriteConfig(dir, BaseConfig(core.Port(), port, "console") + DbConfig(tdb) + "SESSION_SECRET=from-file\n");
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {{"log_file_path", dir}, {"core_token", ""}});
    ASSERT_TRUE(testenv::WaitForPort(port, 10s)) << p.Stderr() << p.Stdout();
    ASSERT_TRUE(core.WaitForRequests(1, 5s));
    // With settings_reload_delay 0 the settings are loaded exactly once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(core.Requests("/api/settings/payment_systems").size(), 1u);
    p.Kill();

    std::string log = ReadFile(dir + "customer_portal.log");
    EXPECT_NE(log.find("\"msg\":\"Payment settings updated\""), std::string::npos);
    std::istringstream lines(log);
    std::string first;
    std::getline(lines, first);
    std::regex want(
        "\\{\"level\":\"info\",\"msg\":\"Logging started\",\"time\":\""
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\"\\}");
    EXPECT_TRUE(std::regex_match(first, want)) << first;
    EXPECT_NE(log.find("\"msg\":\"Core module started\""), std::string::npos);
    EXPECT_NE(log.find("\"msg\":\"Customer portal started: "), std::string::npos);
    // An empty core_token set in the environment stays empty.
    auto reqs = core.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].headers.Get("Cookie"), "token=");
    EXPECT_EQ(p.Stdout(), "");
}

TEST(Startup, ServesRoutesRedirectsAndEmptyRepliesThenRestartAppends) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("serve");
    unsigned short port = testenv::FreePort();
    std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb));
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 10s)) << p.Stderr();
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    struct Case {
        std::string method, target;
        int status;
        std::string body, location;
    };
    std::vector<Case> cases{
        {"GET", "/customer_api/", 200, "{}\n", ""},
        {"GET", "/customer_api/is_logged", 200, "{}\n", ""},
        {"GET", "/customer_api", 200, "", ""},
        {"POST", "/customer_api/is_logged", 200, "", ""},
        {"GET", "/customer_api/no/such/path", 200, "", ""},
        {"GET", "/customer_api//is_logged?x=1", 301, "", "/customer_api/is_logged?x=1"},
        {"GET", "/customer_api/./auth/../is_logged", 301, "", "/customer_api/is_logged"},
    };
    for (const auto& c : cases) {
        http::ClientRequest req;
        req.method = c.method;
        req.url = base + c.target;
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.response.body, c.body) << c.target;
        if (!c.location.empty()) { EXPECT_EQ(res.response.headers.Get("Location"), c.location); }
    }

    // A second process on the same port runs its start-up and ends with a fatal bind error
    // (on a database and a hold file of its own: on the same ones it would wait for the first to stop).
    testenv::TestDatabase other;
    auto second = testenv::Run(testenv::PortalBinary(), {"-c", cfg},
                               {{"db_name", other.Name()}, {"payment_orders_hold_file", dir + "second.hold"}}, 15s);
    EXPECT_EQ(second.code, 1);
    std::string log = ReadFile(dir + "customer_portal.log");
    EXPECT_NE(log.find("\"level\":\"fatal\""), std::string::npos) << log;
    size_t starts = 0;
    for (size_t pos = 0; (pos = log.find("\"msg\":\"Logging started\"", pos)) != std::string::npos; ++pos) ++starts;
    EXPECT_EQ(starts, 2u);  // both processes appended to one file
    p.Kill();
}

// The soft limit on open files is raised to the hard one (each connection
// holds a descriptor), and the HTTP body and write time-outs are read, a bad
// value giving its default with an Error line.
TEST(Startup, OpenFilesLimitIsRaisedAndHttpTimeOutsAreRead) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("limits");
    unsigned short port = testenv::FreePort();
    std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb) +
                                           "http_body_timeout=1\nhttp_write_timeout=0\n");
    // The child starts with a soft limit below its hard one, as under the usual 1,024.
    struct rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 256u);
    struct rlimit lowered = own;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(testenv::WaitForPort(port, 10s)) << p.Stderr();

    std::smatch m;
    const std::string limits = ReadFile("/proc/" + std::to_string(p.Pid()) + "/limits");
    ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+|unlimited) +([0-9]+|unlimited)")))
        << limits;
    EXPECT_EQ(m[1].str(), m[2].str());
    const std::string hard = m[2].str();

    // A body sent a byte at a time is cut after http_body_timeout (1 s).
    fakes::RawClient slow(port);
    ASSERT_TRUE(slow.Send("POST /customer_api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && slow.Send("a")) std::this_thread::sleep_for(100ms);
    });
    auto resp = slow.Read();
    stop = true;
    trickle.join();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 408);
    p.Kill();

    std::string log = ReadFile(dir + "customer_portal.log");
    EXPECT_NE(log.find("\"level\":\"info\",\"msg\":\"Open files limit: soft " + hard + ", hard " + hard + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"level\":\"error\",\"msg\":\"http_write_timeout is not a whole number from 1 to 86400: 0; "
                       "60 is used\""),
              std::string::npos)
        << log;
}

TEST(Startup, DatabaseStepFillsTemplatesAndRegistersTheAddress) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("dbstep");
    std::ofstream(dir + "payment_systems.json")
        << R"([{"id": 9, "name": "Tinkoff", "data": [{"name": "Enabled", "value": "yes"}, {"name": "Key"}]},
               {"id": 4, "name": "Qiwi", "data": [{"name": "Port", "value": "8443"}]}])";
    unsigned short port = testenv::FreePort();
    std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb) +
                                           "verificator_file_path=" + dir +
                                           "\nweb_customer_portal_api_url=https://portal.example/customer_api\n");
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 10s)) << p.Stderr();
    const std::string log =
        testenv::ReadFileOnceItHolds(dir + "customer_portal.log", "\"msg\":\"DB verification done\"");
    p.Kill();

    auto templates = tdb.Query("SELECT GROUP_CONCAT(id, ':', name ORDER BY id) AS t FROM payment_systems_template");
    EXPECT_EQ(templates[0]["t"], "1:Tinkoff,2:Qiwi");
    auto data = tdb.Query("SELECT GROUP_CONCAT(id, ':', name, '@', payment_system_id ORDER BY id) AS d "
                          "FROM payment_systems_data_template");
    EXPECT_EQ(data[0]["d"], "1:Enabled@1,2:Key@1,3:Port@2");
    auto modules = tdb.Query("SELECT url FROM modules_data WHERE name = 'customer_portal'");
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0]["url"], "https://portal.example/customer_api/");
    EXPECT_NE(log.find("{\"level\":\"info\",\"msg\":\"Connection to DB established\""), std::string::npos) << log;
    EXPECT_NE(log.find("{\"level\":\"debug\",\"msg\":\"DB verification done\""), std::string::npos) << log;
}

// No agent port takes a request before the start-up has resolved the order
// intents that an earlier run left open. The settings reloader starts (and
// hands its list on) before the database is open: here the orders cannot be
// read until the test lets go of their table, so nothing is resolved yet.
TEST(Startup, AgentPortsOpenOnlyOnceTheIntentsOfAnEarlierRunAreResolved) {
    testenv::TestDatabase tdb;
    tdb.Exec(osmptest::kAgentDataSql);
    tdb.Exec("INSERT INTO payment_orders (payment_system_name, transaction_id, personal_account_id, amount, "
             "iso_currency_code, state) VALUES ('QIWI', 'earlier-1', 101, 10, 810, 2)");
    const std::string earlier = *tdb.Query("SELECT MAX(id) AS id FROM payment_orders")[0]["id"];
    const unsigned short agentPort = testenv::FreePort();
    const core::PaymentSystems list = {osmptest::QiwiEntry(
        "", "", {{"OSMPFLAG", "1"}, {"Port", std::to_string(agentPort)}, {"Allowed peer addresses", "127.0.0.1 ::1"}})};
    FakeServer core;
    core.Script("GET", "/api/settings/payment_systems", fakes::Answer(200, json::Encode(list)));
    core.Script("POST", "/api/tariffing/payments", fakes::Answer(200, "{}"));
    const std::string dir = TempDir("agentports");
    const unsigned short port = testenv::FreePort();
    // Statements wait for the table as long as the test holds it.
    const std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb) +
                                                 "db_statement_timeout=600\n");
    // The earlier run died with this credit under way.
    std::ofstream(dir + "payment_orders.hold") << "credit-intent " << earlier << "\n";
    const std::string logFile = dir + "customer_portal.log";

    tdb.Exec("LOCK TABLES payment_orders WRITE");
    struct Unlock {
        testenv::TestDatabase& tdb;
        bool done = false;
        void operator()() {
            if (!done) tdb.Exec("UNLOCK TABLES");
            done = true;
        }
        ~Unlock() { (*this)(); }
    } unlock{tdb};
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    // The list has reached the agent servers' side (they opened, or it waits).
    std::string log;
    ASSERT_TRUE(testenv::Eventually(
        [&] {
            log = ReadFile(logFile);
            return log.find("Opening additional terminal payments ports") != std::string::npos ||
                   log.find("Additional terminal payments ports wait for the start-up to resolve the payment order "
                            "intents") != std::string::npos;
        },
        60s))
        << log << p.Stderr();
    EXPECT_EQ(log.find("Opening additional terminal payments ports"), std::string::npos) << log;
    EXPECT_FALSE(testenv::WaitForPort(agentPort, 0ms));
    EXPECT_TRUE(p.Running());

    unlock();
    ASSERT_TRUE(testenv::WaitForPort(port, 60s)) << p.Stderr() << ReadFile(logFile);
    ASSERT_TRUE(testenv::WaitForPort(agentPort, 60s)) << ReadFile(logFile);
    // Resolved before the port opened: the earlier credit is held, not sent.
    EXPECT_NE(ReadFile(dir + "payment_orders.hold").find("unknown " + earlier + "\n"), std::string::npos)
        << ReadFile(dir + "payment_orders.hold");
    EXPECT_TRUE(core.Requests("/api/tariffing/payments").empty());

    // A new payment on the agent port is credited once.
    http::ClientRequest pay;
    pay.url = "http://127.0.0.1:" + std::to_string(agentPort) +
              "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&txn_id=new-1&sum=25";
    pay.timeout_ms = 30000;
    const auto paid = http::Do(pay);
    ASSERT_TRUE(paid.ok) << paid.error;
    EXPECT_NE(paid.response.body.find("<result>0</result>"), std::string::npos) << paid.response.body;
    const auto credits = core.Requests("/api/tariffing/payments");
    ASSERT_EQ(credits.size(), 1u);
    EXPECT_NE(credits[0].body.find("\"payment_incurrency\":25,"), std::string::npos) << credits[0].body;
    p.Kill();
}

TEST(Startup, WrongDatabasePasswordEndsWithCodeThree) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    std::string dir = TempDir("dbpass");
    std::ofstream(dir + "payment_systems.json") << R"([{"name": "Tinkoff", "data": [{"name": "Enabled"}]}])";
    std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), testenv::FreePort(), dir) + DbConfig(tdb) +
                                           "verificator_file_path=" + dir +
                                           "\nweb_customer_portal_api_url=https://portal.example\n");
    // The environment's value wins over the file's.
    auto r = testenv::Run(testenv::PortalBinary(), {"-c", cfg}, {{"db_pass", "wrong"}}, 20s);
    EXPECT_EQ(r.code, 3);
    std::string log = ReadFile(dir + "customer_portal.log");
    // The two Info lines in this order (the settings reloader may log between them).
    size_t first = log.find("{\"level\":\"info\",\"msg\":\"Not possible to setup connection with database\"");
    ASSERT_NE(first, std::string::npos) << log;
    size_t second =
        log.find("{\"level\":\"info\",\"msg\":\"Error 1045 (28000): Access denied for user 'portal_test'", first);
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.find("Connection to DB established"), std::string::npos);
    EXPECT_TRUE(tdb.Query("SELECT id FROM payment_systems_template").empty());
    EXPECT_TRUE(tdb.Query("SELECT id FROM modules_data").empty());
}

}  // namespace

namespace {

// How often the text occurs.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

// Every way the start can end before the server serves: the exit code, the
// line on standard error (where a service manager keeps it) with the
// setting at fault and the system's reason, always bare, and the same line
// in the log once the log is open. Before that only the log file's own
// Fatal line is in the log's text form on standard error.
TEST(Startup, FailuresEndWithTheirCodeAndALineOnStandardError) {
    testenv::TestDatabase tdb;
    testenv::TestDatabase locked;  // its instance lock is held by another session throughout
    ASSERT_EQ(tdb.Query("SELECT GET_LOCK('" + db::InstanceLockName(locked.Name()) + "', 0) AS got")[0]["got"], "1");
    FakeServer core;
    core.SetDefault({200, "[]"});
    FakeServer listening;  // a port already taken
    const std::string dir = TempDir("failures");
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);  // the unprivileged rows write their log here too
    const std::string base = BaseConfig(core.Port(), testenv::FreePort(), dir) + DbConfig(tdb);
    const std::string unreadable = WriteConfig(dir, base);
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    const std::string badLine = dir + "bad.env";
    std::ofstream(badLine) << "api_port=1\nnot a pair\n";
    const unsigned short closed = testenv::FreePort();

    using Values = std::map<std::string, std::optional<std::string>>;
    struct Case {
        Case(std::string name, Values values, std::string file, int code, std::string line, bool unprivileged = false,
             std::string workdir = "", std::string reason = "", std::string logForm = "")
            : name(std::move(name)), values(std::move(values)), file(std::move(file)), code(code),
              line(std::move(line)), unprivileged(unprivileged), workdir(std::move(workdir)),
              reason(std::move(reason)), logForm(std::move(logForm)) {}
        std::string name;
        Values values;          // the base configuration with these
        std::string file;       // or this file as it is
        int code;
        std::string line;       // on standard error (and in the log when it is open)
        bool unprivileged;      // run as nobody
        std::string workdir;
        std::string reason;     // the system's, after the line when not in it
        std::string logForm;    // before the log is open: what follows the line on standard error (a pattern)
    };
    const std::string notStarted = "; not started";
    const std::vector<Case> cases = {
        {"missing file", {}, dir + "missing.env", 1,
         "The configuration file " + dir + "missing.env (-c) cannot be read: No such file or directory" + notStarted},
        {"a folder", {}, dir, 1, "The configuration file " + dir + " (-c) cannot be read: Is a directory" + notStarted},
        {"no permission", {}, unreadable, 1,
         "The configuration file " + unreadable + " (-c) cannot be read: Permission denied" + notStarted, true},
        {"a bad line", {}, badLine, 1,
         "The configuration file " + badLine + " (-c) cannot be read: unparsable line 2: no '=' in it" + notStarted},
        {"no log folder", {{"log_file_path", "/nonexistent/dir/"}}, "", 1,
         "log_file_path: the log file /nonexistent/dir/customer_portal.log cannot be opened: No such file or "
         "directory" + notStarted, false, "", "",
         "time=\"[^\"]+\" level=fatal msg=\"Error when create log file in path: "
         "/nonexistent/dir/customer_portal\\.log\"\n"},
        {"no api_port", {{"api_port", std::nullopt}}, "", 1,
         "api_port is not set: the main listener has no port" + notStarted},
        {"api_port 0", {{"api_port", "0"}}, "", 1,
         "api_port is not a port (a whole number from 1 to 65535): 0" + notStarted},
        {"api_port a name", {{"api_port", "http"}}, "", 1,
         "api_port is not a port (a whole number from 1 to 65535): http" + notStarted},
        {"no core host", {{"core_rest_api_host", ""}}, "", 1,
         "core_rest_api_host is not set: the core has no address" + notStarted},
        {"no core port", {{"core_rest_api_port", std::nullopt}}, "", 1,
         "core_rest_api_port is not set: the core's address has no port" + notStarted},
        {"core port too high", {{"core_rest_api_port", "99999"}}, "", 1,
         "core_rest_api_port is not a port (a whole number from 1 to 65535): 99999" + notStarted},
        {"hold file in no folder", {{"payment_orders_hold_file", "/nonexistent/dir/holds"}}, "", 1,
         "payment_orders_hold_file: the hold file /nonexistent/dir/holds cannot be created, written and renamed: "
         "No such file or directory" + notStarted},
        // The service user whose working directory is "/", the hold file unset.
        {"hold file in a folder not writable", {{"payment_orders_hold_file", std::nullopt}}, "", 1,
         "payment_orders_hold_file (unset): the hold file payment_orders.hold in the working directory / cannot be "
         "created, written and renamed: Permission denied" + notStarted, true, "/"},
        {"wrong database password", {{"db_pass", "wrong"}}, "", 3,
         "(db_user, db_pass: the user or password is refused): Error 1045 (28000): Access denied for user"},
        {"unknown database", {{"db_name", "no_such_database"}}, "", 3,
         "Database no_such_database at 127.0.0.1:" + tdb.Settings().at("db_port") +
             " not reached (db_name: no such database): Error 1049 (42000): Unknown database 'no_such_database'" +
             notStarted},
        {"database unreachable", {{"db_port", std::to_string(closed)}}, "", 3,
         " not reached (db_host, db_port: the database server is not reached): Can't connect to server on "
         "'127.0.0.1' (", false, "", " (Connection refused)" + notStarted},
        {"instance lock held", {{"db_name", locked.Name()}, {"instance_lock_wait", "0"}}, "", 3,
         "Database " + locked.Name() + " is in use by another server: its instance lock was not free within 0 s" +
             notStarted},
        {"main listener's port taken", {{"api_port", std::to_string(listening.Port())}}, "", 1,
         "api_ip, api_port: the main listener on 127.0.0.1:" + std::to_string(listening.Port()) +
             " cannot be opened: listen tcp 127.0.0.1:" + std::to_string(listening.Port()) + ": bind: "},
        {"reload delay not a number", {{"settings_reload_delay", "1m"}}, "", 1,
         "settings_reload_delay is not a whole number of minutes from 0 up: 1m" + notStarted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir + "customer_portal.log").c_str());
        const std::string cfg = c.file.empty() ? WriteConfig(dir, testenv::EditConfig(base, c.values)) : c.file;
        if (c.file.empty()) ::chmod(cfg.c_str(), 0644);
        testenv::Command cmd = {testenv::PortalBinary(), {"-c", cfg}};
        if (c.unprivileged) cmd = testenv::Unprivileged(cmd.program, cmd.args);
        auto r = testenv::Run(cmd.program, cmd.args, {}, 30s, c.workdir);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(Occurrences(r.err, c.line), 1u) << r.err;
        if (!c.reason.empty()) {
            EXPECT_EQ(Occurrences(r.err, c.reason), 1u) << r.err;
        }
        // Only the configuration file's failure is told on standard output, as it always was.
        EXPECT_EQ(r.out, c.file.empty() ? "" : "Error when open config file in path: " + cfg + "\n");
        const bool beforeTheLog = !c.file.empty() || c.values.count("log_file_path");
        if (beforeTheLog) {
            // The bare line first, then nothing but the log file's own Fatal line.
            EXPECT_EQ(r.err.substr(0, c.line.size() + 1), c.line + "\n") << r.err;
            const std::string rest = r.err.substr(std::min(r.err.size(), c.line.size() + 1));
            EXPECT_TRUE(std::regex_match(rest, std::regex(c.logForm))) << r.err;
        } else {
            // The log is a file: none of its lines is on standard error.
            EXPECT_EQ(r.err.find("time=\""), std::string::npos) << r.err;
        }
        // Once the log is open, the line is in it too, at Error.
        std::istringstream log(ReadFile(dir + "customer_portal.log"));
        bool logged = beforeTheLog;
        for (std::string line; !logged && std::getline(log, line);)
            logged = line.rfind("{\"level\":\"error\"", 0) == 0 && line.find(c.line) != std::string::npos;
        EXPECT_TRUE(logged) << ReadFile(dir + "customer_portal.log");
    }
    // The lines the log had before stay: the database's at Info, the main listener's Fatal.
    auto r = testenv::Run(testenv::PortalBinary(), {"-c", WriteConfig(dir, testenv::EditConfig(base, {{"db_pass", "x"}}))},
                          {}, 30s);
    EXPECT_EQ(r.code, 3);
    const std::string log = ReadFile(dir + "customer_portal.log");
    EXPECT_NE(log.find("{\"level\":\"info\",\"msg\":\"Not possible to setup connection with database\""),
              std::string::npos);
}

// A rotation that moves the file (logrotate's create): SIGHUP or SIGUSR1
// opens a new one under the name, which gets every later line, beginning
// with an Info line; SIGUSR2 is ignored; none of them ends the process.
TEST(Startup, SignalsReopenTheLogAfterARotation) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    const std::string dir = TempDir("rotate");
    const unsigned short port = testenv::FreePort();
    const std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb));
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 20s)) << p.Stderr();
    const std::string file = dir + "customer_portal.log";
    // A request whose Debug line names the path asked for.
    auto touch = [&](const std::string& tag) {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/customer_api/is_logged?" + tag;
        EXPECT_TRUE(http::Do(req).ok);
    };
    auto waitFor = [](const std::string& path, const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (ReadFile(path).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    const std::string reopened = "{\"level\":\"info\",\"msg\":\"Log file reopened: " + file + "\"";
    int n = 0;
    for (int sig : {SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(sig);
        const std::string moved = dir + "customer_portal.log." + std::to_string(++n);
        touch("before" + std::to_string(n));
        ASSERT_TRUE(waitFor(file, "before" + std::to_string(n)));
        ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);
        p.Signal(sig);
        ASSERT_TRUE(waitFor(file, reopened)) << p.Stderr();
        touch("after" + std::to_string(n));
        ASSERT_TRUE(waitFor(file, "after" + std::to_string(n)));
        const std::string old = ReadFile(moved);
        EXPECT_NE(old.find("before" + std::to_string(n)), std::string::npos);
        EXPECT_EQ(old.find("after" + std::to_string(n)), std::string::npos);
        // The new file begins with the line, and it is the only one there.
        const std::string now = ReadFile(file);
        EXPECT_EQ(now.rfind(reopened, 0), 0u) << now;
        EXPECT_EQ(Occurrences(now, "Log file reopened"), 1u) << now;
        EXPECT_EQ(Occurrences(old, "Log file reopened"), n == 1 ? 0u : 1u) << old;
        EXPECT_TRUE(p.Running());
    }
    p.Signal(SIGUSR2);
    touch("ignored");
    ASSERT_TRUE(waitFor(file, "ignored"));
    EXPECT_TRUE(p.Running());
    EXPECT_EQ(Occurrences(ReadFile(file), "Log file reopened"), 1u);  // USR2 reopened nothing

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), std::optional<int>(0));
    EXPECT_NE(ReadFile(file).find("{\"level\":\"info\",\"msg\":\"Stopped\""), std::string::npos);
}

// A reopening waits for the lines before it, but never on the signal thread:
// with the writer held in a write (the log a FIFO that nobody reads, full),
// a SIGTERM after a SIGHUP still begins the graceful stop (the listener
// closes while the log is still held), and "Stopped" is logged.
TEST(Startup, SigtermAfterSighupStopsWhileTheLogIsHeld) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    const std::string dir = TempDir("held_log");
    const std::string file = dir + "customer_portal.log";
    std::remove(file.c_str());
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    // Open first, so that the server's open finds a reader.
    const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> reading{true}, done{false};
    std::string got;
    std::thread drain([&] {
        char buf[1 << 16];
        while (!done.load()) {
            if (!reading.load()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                std::this_thread::sleep_for(5ms);
        }
    });
    const unsigned short port = testenv::FreePort();
    const std::string cfg = WriteConfig(dir, BaseConfig(core.Port(), port, dir) + DbConfig(tdb) + "shutdown_grace_seconds=10\n");
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 20s)) << p.Stderr();

    // The reader stops; the FIFO is filled up; a request's line then holds
    // the writer in its write.
    reading = false;
    std::this_thread::sleep_for(50ms);
    const int filler = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string line(1023, '-');
    while (::write(filler, (line + "\n").data(), line.size() + 1) > 0) {
    }
    ::close(filler);
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/customer_api/is_logged?held";
    EXPECT_TRUE(http::Do(req).ok);
    p.Signal(SIGHUP);
    std::this_thread::sleep_for(200ms);
    p.Signal(SIGTERM);
    // The listener closes within the grace period, the log still held.
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = !testenv::WaitForPort(port, 1ms);
        if (!closed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(closed) << "the graceful stop did not begin while the log was held";
    reading = true;
    EXPECT_EQ(p.Wait(20s), std::optional<int>(0)) << p.Stderr();
    done = true;
    drain.join();
    ::close(reader);
    EXPECT_NE(got.find("{\"level\":\"info\",\"msg\":\"Shutting down\""), std::string::npos);
    EXPECT_NE(got.find("{\"level\":\"info\",\"msg\":\"Stopped\""), std::string::npos);
    std::remove(file.c_str());
}

// Keys nobody reads and values that are not of their kind are named, each
// line once, and the start goes on with what the line says is used.
TEST(Startup, UnknownKeysAndUnusableValuesAreNamedOnce) {
    testenv::TestDatabase tdb;
    FakeServer core;
    core.SetDefault({200, "[]"});
    const std::string dir = TempDir("named");
    const unsigned short port = testenv::FreePort();
    const std::string cfg = WriteConfig(
        dir, testenv::EditConfig(BaseConfig(core.Port(), port, dir) + DbConfig(tdb),
                                 {{"api_prot", "18081"},
                                  {"use_report_cache", "yes"},
                                  {"session_lifetime", "two"},
                                  {"oauth_google_is_enabled", "on"},
                                  {"db_max_open", "lots"},
                                  {"db_statement_timeout", "15s"},
                                  {"payment_orders_checker_delay", "often"}}));
    testenv::Process p(testenv::PortalBinary(), {"-c", cfg}, {});
    ASSERT_TRUE(testenv::WaitForPort(port, 20s)) << p.Stderr();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(20s), std::optional<int>(0));
    const std::string log = ReadFile(dir + "customer_portal.log");
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"warning", "Unknown setting api_prot in the configuration file " + cfg + ": not used"},
        {"error", "use_report_cache is not true or false: yes; the report cache is off"},
        {"error", "session_lifetime is not a whole number of hours: two; 24 is used"},
        {"error", "oauth_google_is_enabled is not yes or no: on; Google sign-in is off"},
        {"error", "Config param 'db_max_open' is not a whole number of at least 1: 'lots', 256 is used"},
        {"error", "Config param 'db_statement_timeout' is not a whole number of seconds from 1 to 86400: '15s', "
                  "15 is used"},
        {"error", "Error in init payments module: strconv.ParseInt: parsing \\\"often\\\": invalid syntax"},
        {"error", "payment_orders_checker_delay is not a whole number of minutes from 0 up: often; the payment "
                  "order checkers are not started"},
    };
    for (const auto& [level, text] : lines)
        EXPECT_EQ(Occurrences(log, "{\"level\":\"" + level + "\",\"msg\":\"" + text + "\""), 1u) << text << "\n" << log;
    // The key is named right after the system's own line.
    EXPECT_NE(log.find(lines[6].second + "\",\"time\":"), std::string::npos);
    const size_t parse = log.find(lines[6].second), named = log.find(lines[7].second);
    EXPECT_LT(parse, named);
    EXPECT_EQ(log.find("Unknown setting", log.find("Unknown setting") + 1), std::string::npos)
        << "only api_prot is unknown: " << log;
    EXPECT_EQ(p.Stderr(), "");  // the start went on: nothing for the service manager
}

}  // namespace
