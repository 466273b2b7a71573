/*
 * Drives a separate MariaDB server through a shell script, one action per call. Every action
 * passes the same folder and port, so settings handed out earlier still point at the server after
 * a restart. The script's output gathers in a log beside the server folder and becomes the
 * exception text when an action fails.
 */
#include "fakes/private_mariadb.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/test_env.hpp"

namespace testenv {

namespace {

constexpr const char* kAdminUser = "portal_test";
constexpr const char* kAdminPass = "portal_test_pw";
constexpr const char* kAppPass = "portal_app_pw";

}  // namespace

PrivateMariaDB::PrivateMariaDB(const std::string& name) : dir_(ScratchDir("mariadb_" + name) + "server") {
    // A port free a moment ago may be taken meanwhile: once more on another.
    for (int attempt = 0;; ++attempt) {
        port_ = FreePort();
        try {
            script("start");
            return;
        } catch (const std::exception&) {
            // The first failure leads to a second try on a new port; the second one reaches the
            // caller.
            if (attempt == 1) throw;
        }
    }
}

PrivateMariaDB::~PrivateMariaDB() {
    // An exception leaving a destructor would end the test process.
    try {
        script("stop");
    } catch (const std::exception&) {
        // the folder is a scratch one: what is left of it is removed with it
    }
    std::error_code ignored;
    // The parent is the whole scratch folder, so the script log beside the server folder goes as
    // well.
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path(), ignored);
}

void PrivateMariaDB::script(const std::string& action, const std::string& extra) {
    // The extra word stays outside the quotes as an argument of its own: Restart(true) ends the
    // arguments with the port and then "kill", Restart(false) with the port.
    const std::string command = "MARIADB_DURABLE=1 bash '" + SourceDir() + "/tests/scripts/mariadb.sh' " + action +
                                " '" + dir_ + "' " + std::to_string(port_) + (extra.empty() ? "" : " " + extra) +
                                " >> '" + dir_ + ".script.log' 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("mariadb.sh " + action + " failed: " + ReadFile(dir_ + ".script.log"));
}

TestServer PrivateMariaDB::Admin() const { return {"127.0.0.1", std::to_string(port_), kAdminUser, kAdminPass}; }

std::map<std::string, std::string> PrivateMariaDB::AppUser(TestDatabase& tdb) {
    // tdb must be connected to this server with an account that may create users, such as Admin().
    // A repeated call keeps the user and grants it the database given.
    tdb.Exec(std::string("CREATE USER IF NOT EXISTS '") + kAppUser + "'@'%' IDENTIFIED BY '" + kAppPass + "'");
    tdb.Exec(std::string("GRANT ALL PRIVILEGES ON `") + tdb.Name() + "`.* TO '" + kAppUser + "'@'%'");
    auto settings = tdb.Settings();
    settings["db_user"] = kAppUser;
    settings["db_pass"] = kAppPass;
    return settings;
}

std::string PrivateMariaDB::ErrorLines() const {
    std::string out;
    std::istringstream log(ReadFile(dir_ + "/server.log"));
    for (std::string line; std::getline(log, line);)
        if (line.find("[ERROR]") != std::string::npos) out += line + "\n";
    return out;
}

void PrivateMariaDB::Restart(bool kill) { script("restart", kill ? "kill" : ""); }

void PrivateMariaDB::Kill() { script("kill"); }

void PrivateMariaDB::Relaunch() { script("relaunch"); }

}  // namespace testenv
