// Start-up of the real program: command line, configuration file, logging,
// exit codes and the main listener.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/raw_client.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"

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
    // (on a database of its own: on the same one it would wait for the first to stop).
    testenv::TestDatabase other;
    auto second = testenv::Run(testenv::PortalBinary(), {"-c", cfg}, {{"db_name", other.Name()}}, 15s);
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
    p.Kill();

    auto templates = tdb.Query("SELECT GROUP_CONCAT(id, ':', name ORDER BY id) AS t FROM payment_systems_template");
    EXPECT_EQ(templates[0]["t"], "1:Tinkoff,2:Qiwi");
    auto data = tdb.Query("SELECT GROUP_CONCAT(id, ':', name, '@', payment_system_id ORDER BY id) AS d "
                          "FROM payment_systems_data_template");
    EXPECT_EQ(data[0]["d"], "1:Enabled@1,2:Key@1,3:Port@2");
    auto modules = tdb.Query("SELECT url FROM modules_data WHERE name = 'customer_portal'");
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0]["url"], "https://portal.example/customer_api/");
    std::string log = ReadFile(dir + "customer_portal.log");
    EXPECT_NE(log.find("{\"level\":\"info\",\"msg\":\"Connection to DB established\""), std::string::npos) << log;
    EXPECT_NE(log.find("{\"level\":\"debug\",\"msg\":\"DB verification done\""), std::string::npos) << log;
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
