#pragma once
// A scratch database per test on the tests' private MariaDB server
// (tests/scripts/mariadb.sh, reached through PORTAL_TEST_DB_HOST/PORT/USER/PASS).
//
// The constructor creates a database named after the running test (dropped first
// when a previous run left it) and loads the server's own tables (deploy/schema.sql),
// then the billing stand-ins tests/fixtures/schema/*.sql in file-name order, into
// it; the destructor drops it. Every failing statement throws
// std::runtime_error carrying the server's message, which fails the running test.
//
//   testenv::TestDatabase db;
//   db.Exec("INSERT INTO users (id, login) VALUES (1, 'alice')");
//   auto rows = db.Query("SELECT login FROM users");   // rows[0]["login"] == "alice"
//   auto env = db.Settings();                          // db_host, db_port, ... for the program

#include <map>
#include <optional>
#include <string>
#include <vector>

struct st_mysql;

namespace testenv {

// A MariaDB server and the account the tests use on it.
struct TestServer {
    std::string host, port, user, pass;
};

class TestDatabase {
public:
    using Row = std::map<std::string, std::optional<std::string>>;  // NULL is nullopt

    TestDatabase();
    // The same on another server than the tests' shared one (a test's own).
    explicit TestDatabase(const TestServer& server);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& Name() const { return name_; }

    // Runs one statement or several separated by ";" (no DELIMITER: that is a
    // command of the mariadb client, not SQL).
    void Exec(const std::string& sql);
    // Exec of a whole file, e.g. a data set under tests/fixtures.
    void ExecFile(const std::string& path);
    // The rows of the last result set the statements return.
    std::vector<Row> Query(const std::string& sql);
    // A new connection in place of one the server ended (a restart).
    void Reconnect();

    // The program's database settings for this database:
    // db_host, db_port, db_user, db_pass, db_name.
    std::map<std::string, std::string> Settings() const;

    // The PORTAL_TEST_DB_* variables are set and the server answers.
    static bool Available();

private:
    void run(const std::string& sql, const std::string& what, std::vector<Row>* rows);

    TestServer server_;
    std::string name_;
    st_mysql* conn_ = nullptr;
};

}  // namespace testenv
