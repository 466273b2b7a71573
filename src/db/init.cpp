/*
 * Brings the database up when the server starts and refuses to go on when it is unusable.
 * Configure stores a settings record that the other functions read through CurrentSettings, so it
 * has to run before them. Init opens the pool, makes it the process-wide handle and tries the
 * writes the server needs; only then does it change rows, rebuilding the template tables from a
 * JSON file and registering the server's address. Connection and table faults end the process with
 * code 3, a failed template statement with code 1, while an unreadable file or a failed address
 * write is only logged.
 */
#include "db/init.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "config/addresses.hpp"
#include "db/written_tables.hpp"
#include "text/strconv.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace db {

namespace {

config::Shared<config::DatabaseSettings> g_settings;

constexpr const char* kModuleName = "customer_portal";

// Reads until a read returns 0, since one call may return less than the file holds. After a failed
// read, out keeps the part read so far.
bool readWholeFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The file's content as a list of payment systems: a JSON array (null: no
// entries). Anything else (empty, malformed, an object or a scalar) is
// refused with the reason, so that the template tables are not emptied by a
// broken file.
bool decodePaymentSystems(const std::string& text, core::PaymentSystems& list, std::string* reason) {
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        *reason = "the file is empty";
        return false;
    }
    // The n lets null through; any other word that starts with n is left for Unmarshal to judge.
    if (text[first] != '[' && text[first] != 'n') {
        *reason = "the content is not a JSON array";
        return false;
    }
    std::string error;
    if (!json::Unmarshal(text, list, json::Mode::Lenient, &error)) {
        *reason = error;
        return false;
    }
    return true;
}

void logTemplateFailure(const std::string& first) {
    logging::StartupError(first);  // the process ends: the service manager is told as well
    logging::Error("Check this possible reasons:");
    logging::Error("Orvex Core should start first");
    logging::Error("Orvex Core and Orvex customer portal should have same DB in config files");
}

}  // namespace

void Configure(const config::DatabaseSettings& settings) { g_settings.Set(settings); }

std::shared_ptr<const config::DatabaseSettings> CurrentSettings() { return g_settings.Get(); }

Options SettingsOptions() {
    const auto settings = CurrentSettings();
    Options o;
    o.user = settings->user;
    o.password = settings->password;
    o.host = settings->host;
    o.port = settings->port;
    o.database = settings->name;
    o.collation = settings->collation;
    o.charset = settings->charset;
    // One setting gives both limits, so the pool may keep idle as many connections as it may open.
    o.maxOpen = o.maxIdle = MaxOpenSetting();
    o.statementTimeout = StatementTimeoutSetting();
    return o;
}

std::chrono::milliseconds StatementTimeoutSetting() {
    const auto settings = CurrentSettings();
    // A reference into the record: it stays valid because settings shares ownership, even if
    // Configure puts another record in place meanwhile.
    const std::string& value = settings->statement_timeout;
    if (value.empty()) return kDefaultStatementTimeout;
    const int64_t fallback = std::chrono::duration_cast<std::chrono::seconds>(kDefaultStatementTimeout).count();
    int64_t n = 0;
    // n is compared only once ParseInt has accepted the text. Both bounds are included: 86400 (a
    // day) is used as given, 0 and 86401 give the default.
    if (!text::ParseInt(value, n, nullptr) || n < 1 || n > 86400) {
        // The options can be built more than once in a start-up, as Init builds them again for its
        // failure text. FirstReport therefore decides, by record and key, whether the complaint is
        // logged.
        if (config::FirstReport(settings.get(), kStatementTimeoutKey))
            logging::Error(std::string("Config param '") + kStatementTimeoutKey +
                           "' is not a whole number of seconds from 1 to 86400: '" + value + "', " +
                           std::to_string(fallback) + " is used");
        return kDefaultStatementTimeout;
    }
    return std::chrono::seconds(n);
}

std::size_t MaxOpenSetting() {
    const auto settings = CurrentSettings();
    const std::string& value = settings->max_open;
    if (value.empty()) return kDefaultMaxOpen;
    int64_t n = 0;
    if (!text::ParseInt(value, n, nullptr) || n < 1) {
        if (config::FirstReport(settings.get(), kMaxOpenKey))
            logging::Error(std::string("Config param '") + kMaxOpenKey + "' is not a whole number of at least 1: '" +
                           value + "', " + std::to_string(kDefaultMaxOpen) + " is used");
        return kDefaultMaxOpen;
    }
    return static_cast<std::size_t>(n);
}

// The code decides which settings the line names. For a refused user, a database shop and neither
// host nor port given, it begins: Database shop at localhost:3306 not reached (db_user, db_pass:
// the user or password is refused).
std::string ConnectFailureText(const Options& options, unsigned code, const std::string& error) {
    std::string settings = "db_host, db_port, db_user, db_pass, db_name";
    std::string why;
    switch (ConnectFaultOf(code)) {
        case ConnectFault::Refused: settings = "db_user, db_pass"; why = "the user or password is refused"; break;
        case ConnectFault::NoAccess: settings = "db_user, db_name"; why = "the user may not use the database"; break;
        case ConnectFault::NoDatabase: settings = "db_name"; why = "no such database"; break;
        case ConnectFault::Unreachable: settings = "db_host, db_port"; why = "the database server is not reached"; break;
        case ConnectFault::Other:
            // The code gives no hint in this case, so the start of the error text is what narrows
            // the list to the port.
            if (error.rfind("invalid port", 0) == 0) settings = "db_port";
            break;
    }
    std::string text = "Database " + options.database + " at " + (options.host.empty() ? "localhost" : options.host) +
                       ":" + (options.port.empty() ? "3306" : options.port) + " not reached (" + settings +
                       (why.empty() ? "" : ": " + why) + "): " + error;
    // A TCP connection is tried in this case alone, as it can hold up the exit by 3 seconds; an
    // empty reason adds nothing.
    if (ConnectFaultOf(code) == ConnectFault::Unreachable) {
        const std::string reason = TcpFailure(options.host, options.port, std::chrono::seconds(3));
        if (!reason.empty()) text += " (" + reason + ")";
    }
    return text + "; not started";
}

bool Connect(std::string* error) {
    auto database = Database::Open(SettingsOptions(), error);
    if (!database) return false;
    SetHandle(database);
    return true;
}

void Init() {
    std::string error;
    if (!Connect(&error)) {
        logging::Info("Not possible to setup connection with database");
        logging::Info(error);
        logging::StartupError(ConnectFailureText(SettingsOptions(), ServerErrorCode(error), error));
        logging::Exit(3);
    }
    logging::Info("Connection to DB established");
    if (!Handle()->Ping(&error)) {
        logging::Info(error);
        logging::StartupError(ConnectFailureText(SettingsOptions(), ServerErrorCode(error), error));
        logging::Exit(3);
    }
    // Done before Verification, the first step that changes rows, so that a missing table or right
    // stops start-up with the data untouched.
    const std::vector<std::string> faults = CheckWrittenTables();
    if (!faults.empty()) {
        for (const std::string& line : faults) logging::StartupError(line);
        logging::Exit(3);
    }
    Verification();
    SetModuleData();
}

std::vector<std::string> CheckWrittenTables() {
    const std::string database = CurrentSettings()->name;
    std::vector<std::string> faults;
    std::string error;
    auto tx = Handle()->Begin(&error);
    if (!tx) {
        faults.push_back("Database " + database + ": the tables of deploy/schema.sql could not be checked: " + error +
                         "; not started");
        return faults;
    }
    for (const WrittenTable& table : WrittenTables()) {
        const std::string t = "`" + table.name + "`";
        const std::string c = "`" + table.column + "`";
        std::vector<std::pair<const char*, std::string>> writes;
        // A table with none of the three flags is tried with INSERT, so that its existence is
        // checked all the same. Selecting from the table itself gives the right number of columns
        // without naming them, and WHERE FALSE gives no rows.
        if (table.insert || (!table.update && !table.remove))
            writes.emplace_back("INSERT", "INSERT INTO " + t + " SELECT * FROM " + t + " WHERE FALSE");
        if (table.update) writes.emplace_back("UPDATE", "UPDATE " + t + " SET " + c + " = " + c + " WHERE FALSE");
        if (table.remove) writes.emplace_back("DELETE", "DELETE FROM " + t + " WHERE FALSE");
        for (const auto& [what, sql] : writes) {
            if (tx->Exec(sql, {}, nullptr, &error)) continue;
            // Asked before the general branch, so that a missing table gets the advice to load the
            // schema and not the one about grants.
            if (StatementFaultOf(error) == StatementFault::NoSuchTable) {
                faults.push_back("Database " + database + " lacks the table " + table.name +
                                 " that the server writes (load deploy/schema.sql into it): " + error +
                                 "; not started");
            } else if (ServerErrorCode(error) != 0) {
                faults.push_back("Database " + database + ": the table " + table.name +
                                 " of deploy/schema.sql may not be written (" + what +
                                 ") by the server's user (deploy/grants.sql grants what it needs): " + error +
                                 "; not started");
            } else {
                // Without a server code the failure is no verdict on this table; the connection
                // may be lost, and then the later trials would fail too. The faults found so far
                // are returned with this line, and the destructor of tx rolls back.
                faults.push_back("Database " + database + ": the tables of deploy/schema.sql could not be checked: " +
                                 error + "; not started");
                return faults;
            }
            break;  // one line for the table
        }
    }
    // The result is ignored: no trial matched a row, so there is nothing to undo.
    tx->Rollback(nullptr);
    return faults;
}

void Verification() {
    // Path and name are joined without a separator, so a directory in the setting has to end with
    // a slash.
    std::string file = CurrentSettings()->verificator_file_path + "payment_systems.json";
    std::string text;
    if (!readWholeFile(file, text)) {
        logging::Error("Error while opening verification schema file: " + file);
        return;
    }
    core::PaymentSystems list;
    std::string reason;
    // Decoding comes before the deletes, so that a broken file costs no rows. An empty array or
    // null is accepted and leaves both tables empty.
    if (!decodePaymentSystems(text, list, &reason)) {
        logging::Error("Verification schema file is not a JSON array of payment systems, template tables left "
                       "unchanged: " + file + ": " + reason);
        return;
    }
    // The old rows have to go first: the new ids start at 1 again, and INSERT IGNORE would skip
    // those still taken.
    if (!CleanTemplateTables()) logging::Exit(1);
    if (!FillTemplateTables(list)) logging::Exit(1);
    logging::Debug("DB verification done");
}

bool CleanTemplateTables() {
    std::string error;
    for (const char* sql : {"DELETE FROM payment_systems_template", "DELETE FROM payment_systems_data_template"}) {
        if (!Handle()->Exec(sql, {}, nullptr, &error)) {
            logTemplateFailure("Error while verificated payment systems: " + error);
            return false;
        }
    }
    return true;
}

bool FillTemplateTables(const core::PaymentSystems& list) {
    auto database = Handle();
    std::string error;
    // k numbers the parameters across all systems, i the systems. Two systems with two and one
    // parameters give the parameter rows 1 and 2 for system 1 and row 3 for system 2.
    int64_t k = 1;
    for (std::size_t n = 0; n < list.size(); ++n) {
        const core::PaymentSystem& entry = list[n];
        int64_t i = static_cast<int64_t>(n) + 1;
        if (!database->Exec("INSERT IGNORE INTO payment_systems_template (id, name) VALUES (?, ?)", {i, entry.Name},
                            nullptr, &error)) {
            logTemplateFailure("Error while inserting payment systems: " + error);
            return false;
        }
        for (const core::PaymentSystemData& param : entry.Data) {
            if (!database->Exec("INSERT IGNORE INTO payment_systems_data_template "
                                "(id, name, value, payment_system_id, description) VALUES (?, ?, ?, ?, ?)",
                                {k, param.Name, param.Value, i, param.Description}, nullptr, &error)) {
                logTemplateFailure("Error while inserting payment systems: " + error);
                return false;
            }
            ++k;
        }
    }
    return true;
}

void SetModuleData() {
    std::string url = portal::GetWebCustomerPortalAPIURL() + "/";
    auto database = Handle();

    // A failed read, no row and a NULL url all count as no url.
    std::string current;
    Rows rows;
    std::string error;
    if (database->Query("SELECT url FROM modules_data WHERE name = ?", {kModuleName}, rows, &error) &&
        !rows.Empty()) {
        std::optional<std::string> stored;
        if (rows.ScanColumn(0, 0, stored, &error) && stored) current = *stored;
    }

    // What counts is whether a url was stored; its text is not compared, so the update runs even
    // when nothing changed.
    if (!current.empty()) {
        if (database->Exec("UPDATE modules_data SET url = ? WHERE name = ?", {url, kModuleName}, nullptr, &error)) {
            logging::Info("URL of module succesfully updated in DB");
        } else {
            logging::Error(error);
        }
        // No insert follows a failed update, as the row is known to exist.
        return;
    }
    if (!database->Exec("INSERT INTO modules_data (name, url) VALUES (?, ?)", {kModuleName, url}, nullptr, &error)) {
        logging::Error(error);
    }
}

}  // namespace db
