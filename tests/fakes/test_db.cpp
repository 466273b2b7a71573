/*
 * Gives each TestDatabase object a database of its own on a shared MySQL server and drops it when
 * the object goes. The constructor connects, claims a name that no live object in this process
 * holds, creates the database and loads the schema files. Exec, ExecFile and Query all go through
 * run, which sends the text and fetches every result it produces. The set of live names is shared
 * by all objects under a mutex; each connection belongs to its object.
 */
#include "fakes/test_db.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "fakes/test_env.hpp"
#include "fakes/test_ledger.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "text/short_hash.hpp"

namespace testenv {
namespace {

using ServerParams = TestServer;

// The password is not checked, as an account may have none; a missing host, port or user means
// that no server was given.
std::optional<ServerParams> serverParams() {
    ServerParams p{Env("PORTAL_TEST_DB_HOST"), Env("PORTAL_TEST_DB_PORT"),
                   Env("PORTAL_TEST_DB_USER"), Env("PORTAL_TEST_DB_PASS")};
    if (p.host.empty() || p.port.empty() || p.user.empty()) return std::nullopt;
    return p;
}

// The shared server's address; throws when the tests were not given one.
TestServer sharedServer() {
    auto params = serverParams();
    if (!params) {
        throw std::runtime_error(
            "TestDatabase: PORTAL_TEST_DB_HOST/PORT/USER/PASS are not set "
            "(run the integration tests through ctest, which starts the test server)");
    }
    return *params;
}

unsigned portNumber(const std::string& port) {
    try {
        // stoul throws one type for text that is no number and another for one too large; both end
        // in the same message.
        return static_cast<unsigned>(std::stoul(port));
    } catch (const std::exception&) {
        throw std::runtime_error("TestDatabase: PORTAL_TEST_DB_PORT is not a number: " + port);
    }
}

// A connection to the server with no database selected, or nullptr with the error.
MYSQL* connectServer(const ServerParams& p, std::string* error) {
    // Initialising the client library is not thread-safe, and mysql_init would otherwise do it on
    // first use, perhaps in two threads at once.
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });

    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) {
        *error = "mysql_init failed";
        return nullptr;
    }
    unsigned timeout = 5;
    mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // CLIENT_MULTI_STATEMENTS lets ExecFile send a whole file as one query; in return, run must
    // fetch the result of each statement.
    if (mysql_real_connect(conn, p.host.c_str(), p.user.c_str(), p.pass.c_str(), nullptr,
                           portNumber(p.port), nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
        *error = "cannot connect to " + p.host + ":" + p.port + " as " + p.user + ": " +
                 mysql_error(conn);
        // The message is copied before this call, because mysql_error points into the connection
        // being closed.
        mysql_close(conn);
        return nullptr;
    }
    return conn;
}

std::mutex liveMutex;
std::set<std::string> liveNames;  // databases of this process not yet dropped

std::string sanitize(const std::string& raw) {
    std::string name = "pt_";
    for (char c : raw) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += keep ? c : '_';
    }
    const std::size_t kMax = 64;  // the server's limit
    // Keeps 47 characters and leaves 17 for "_" and the hash. The hash is taken over the full
    // name, so two long names that share their first 47 characters still differ.
    if (name.size() > kMax) name = name.substr(0, kMax - 17) + "_" + text::ShortHash(name);
    return name;
}

// "pt_<suite>_<test>", of letters, digits and "_" only. A database made while
// another of the same test is still alive gets "_2", "_3" and so on.
std::string claimDatabaseName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // With no test running there is no name to use; the process id keeps such databases of
    // parallel processes apart.
    std::string raw = info != nullptr
                          ? std::string(info->test_suite_name()) + "_" + info->name()
                          : "outside_test_" + std::to_string(::getpid());
    std::lock_guard<std::mutex> lock(liveMutex);
    for (int n = 1;; ++n) {
        // The number is added before the name is shortened, so in a long name it goes into the
        // hash and is not cut off.
        std::string name = sanitize(n == 1 ? raw : raw + "_" + std::to_string(n));
        if (liveNames.insert(name).second) return name;
    }
}

void releaseDatabaseName(const std::string& name) {
    std::lock_guard<std::mutex> lock(liveMutex);
    liveNames.erase(name);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("TestDatabase: cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string shorten(const std::string& sql) {
    const std::size_t kMax = 200;
    return sql.size() <= kMax ? sql : sql.substr(0, kMax) + "...";
}

}  // namespace

TestDatabase::TestDatabase() : TestDatabase(sharedServer()) {}

TestDatabase::TestDatabase(const TestServer& server) : server_(server) {
    // Order ids start again in every fresh database: holds on the orders of
    // an earlier one must not stand for these.
    ledger::Load(testenv::TestLedger(), "", nullptr);
    std::string error;
    conn_ = connectServer(server_, &error);
    if (conn_ == nullptr) throw std::runtime_error("TestDatabase: " + error);

    // Claimed only once the connection stands, so a failed connection has no name to give back.
    name_ = claimDatabaseName();
    try {
        // Removes what an earlier run left if it ended without dropping its database. It cannot
        // hit another live object of this process, whose name is still claimed.
        Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
        Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
        if (mysql_select_db(conn_, name_.c_str()) != 0) {
            throw std::runtime_error("TestDatabase: cannot use " + name_ + ": " +
                                     mysql_error(conn_));
        }

        namespace fs = std::filesystem;
        fs::path dir = fs::path(SourceDir()) / "tests" / "fixtures" / "schema";
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().extension() == ".sql") {
                files.push_back(entry.path());
            }
        }
        // Directory order is unspecified; sorting by path makes the fixtures load in the same
        // order everywhere. The deployed schema then goes in front, so fixtures can refer to its
        // tables.
        std::sort(files.begin(), files.end());
        files.insert(files.begin(), fs::path(SourceDir()) / "deploy" / "schema.sql");
        for (const auto& file : files) ExecFile(file.string());
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the clean-up is
        // repeated here. The query is sent directly and its result ignored: Exec could throw and
        // replace the error being reported.
        std::string drop = "DROP DATABASE IF EXISTS `" + name_ + "`";
        mysql_real_query(conn_, drop.data(), drop.size());
        mysql_close(conn_);
        conn_ = nullptr;
        releaseDatabaseName(name_);
        throw;
    }
}

TestDatabase::~TestDatabase() {
    if (conn_ == nullptr) return;
    std::string drop = "DROP DATABASE IF EXISTS `" + name_ + "`";
    if (mysql_real_query(conn_, drop.data(), drop.size()) != 0) {
        // Reported as a test failure, since an exception leaving a destructor would end the
        // process.
        ADD_FAILURE() << "TestDatabase: cannot drop " << name_ << ": " << mysql_error(conn_);
    }
    mysql_close(conn_);
    // Only after the drop: released earlier, the name could be claimed by another object whose new
    // database this drop would then remove.
    releaseDatabaseName(name_);
}

void TestDatabase::Reconnect() {
    std::string error;
    // The new connection is complete before the old one is closed, so when this throws the object
    // still has its former connection. Session state such as temporary tables does not carry over.
    MYSQL* conn = connectServer(server_, &error);
    if (conn == nullptr) throw std::runtime_error("TestDatabase: " + error);
    if (mysql_select_db(conn, name_.c_str()) != 0) {
        error = mysql_error(conn);
        mysql_close(conn);
        throw std::runtime_error("TestDatabase: cannot use " + name_ + ": " + error);
    }
    mysql_close(conn_);
    conn_ = conn;
}

void TestDatabase::Exec(const std::string& sql) { run(sql, shorten(sql), nullptr); }

void TestDatabase::ExecFile(const std::string& path) { run(readFile(path), path, nullptr); }

std::vector<TestDatabase::Row> TestDatabase::Query(const std::string& sql) {
    std::vector<Row> rows;
    run(sql, shorten(sql), &rows);
    return rows;
}

void TestDatabase::run(const std::string& sql, const std::string& what, std::vector<Row>* rows) {
    auto fail = [&] {
        throw std::runtime_error("TestDatabase " + name_ + ": " + what + ": " +
                                 mysql_error(conn_) + " (error " +
                                 std::to_string(mysql_errno(conn_)) + ")");
    };
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) fail();
    for (;;) {
        // A null result has two meanings: with a field count of 0 the statement returns no rows,
        // as an INSERT does; otherwise fetching its rows failed.
        MYSQL_RES* res = mysql_store_result(conn_);
        if (res != nullptr) {
            if (rows != nullptr) {
                // The last result set wins: "SELECT 1; SELECT 2" returns only the row of the
                // second.
                rows->clear();
                unsigned count = mysql_num_fields(res);
                MYSQL_FIELD* fields = mysql_fetch_fields(res);
                while (MYSQL_ROW r = mysql_fetch_row(res)) {
                    unsigned long* lengths = mysql_fetch_lengths(res);
                    Row row;
                    for (unsigned i = 0; i < count; ++i) {
                        // SQL NULL becomes nullopt, apart from an empty text. The length keeps
                        // values with zero bytes whole. Columns of the same name share one key,
                        // and the last one stays.
                        row[fields[i].name] =
                            r[i] == nullptr ? std::nullopt
                                            : std::optional<std::string>(std::string(r[i], lengths[i]));
                    }
                    rows->push_back(std::move(row));
                }
            }
            mysql_free_result(res);
        } else if (mysql_field_count(conn_) != 0) {
            fail();
        }
        // 0 means another result follows, -1 that there are no more, above 0 that a later
        // statement failed. Stopping early would leave the connection out of step for the next
        // query.
        int next = mysql_next_result(conn_);
        if (next > 0) fail();
        if (next < 0) break;
    }
}

std::map<std::string, std::string> TestDatabase::Settings() const {
    return {
        {"db_host", server_.host},
        {"db_port", server_.port},
        {"db_user", server_.user},
        {"db_pass", server_.pass},
        {"db_name", name_},
    };
}

bool TestDatabase::Available() {
    static std::once_flag once;
    static bool available = false;
    // The server is tried once per process and the answer kept, so later calls cost no connection
    // attempt.
    std::call_once(once, [] {
        auto params = serverParams();
        if (!params) return;
        std::string error;
        MYSQL* conn = nullptr;
        try {
            conn = connectServer(*params, &error);
        } catch (const std::exception&) {
            // A port that is not a number makes connectServer throw; here that just means
            // unavailable.
            return;
        }
        if (conn == nullptr) return;
        available = mysql_ping(conn) == 0;
        mysql_close(conn);
    });
    return available;
}

}  // namespace testenv
