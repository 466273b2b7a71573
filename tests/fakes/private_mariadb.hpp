#pragma once
// A MariaDB server of one test's own, which the test may restart, kill or
// fill up without disturbing the tests that share the tests' server: started
// by tests/scripts/mariadb.sh in a scratch folder on a free port, every
// commit durable (a server killed keeps what it said it committed), stopped
// and removed at the end.
//
//   testenv::PrivateMariaDB server("money_b");
//   testenv::TestDatabase tdb(server.Admin());   // schema loaded, as on the shared one
//   auto settings = server.AppUser(tdb);         // db_* of an account without global privileges
//   server.Restart(true);                        // SIGKILL, then started again on its data
//   server.Kill(); ... server.Relaunch();         // the same, down meanwhile
//   tdb.Reconnect();

#include <map>
#include <string>

#include "fakes/test_db.hpp"

namespace testenv {

class PrivateMariaDB {
public:
    // Throws std::runtime_error when the server does not start.
    explicit PrivateMariaDB(const std::string& name);
    ~PrivateMariaDB();
    PrivateMariaDB(const PrivateMariaDB&) = delete;
    PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

    // The tests' own account on it, with every privilege.
    TestServer Admin() const;
    // The program's settings (db_host ... db_name) for the database of tdb,
    // through an account that may use that database only: it has no global
    // privilege, so it gets no connection slot beyond max_connections.
    std::map<std::string, std::string> AppUser(TestDatabase& tdb);
    // The database user of AppUser.
    static constexpr const char* kAppUser = "portal_app";

    // Stopped (SIGTERM, or SIGKILL when kill) and started again on the same
    // data; returns once it answers. Throws when it does not come back.
    void Restart(bool kill);
    // The same in two steps: killed (SIGKILL) and left down until Relaunch.
    void Kill();
    void Relaunch();
    // The lines of the server's own log that report an error (its recovery
    // after a kill among them), for a test's failure message.
    std::string ErrorLines() const;

private:
    void script(const std::string& action, const std::string& extra = "");

    std::string dir_;
    unsigned short port_ = 0;
};

}  // namespace testenv
