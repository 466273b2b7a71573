#pragma once
// Start-up of the database: the process-wide handle opened from the db_*
// settings, the payment-system template tables rebuilt from
// payment_systems.json, and the system's address registered in modules_data.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "dictionary/payment_system.hpp"

namespace db {

// The setting of the pool's limit of open connections.
inline constexpr const char* kMaxOpenKey = "db_max_open";

// The setting of the time of a request's database work (and of a statement
// run for no request), in seconds.
inline constexpr const char* kStatementTimeoutKey = "db_statement_timeout";

// Keeps the database's settings record (connection, pool, statement time,
// template file, master key of the stored passwords). Called before Init;
// calling it again replaces the record.
void Configure(const config::DatabaseSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::DatabaseSettings> CurrentSettings();

// The connection settings: db_host, db_port, db_user, db_pass, db_name,
// db_charset and db_collation (empty ones are not given), the pool's limit
// of open (and idle) connections from db_max_open and its statements' time
// from db_statement_timeout.
Options SettingsOptions();

// db_statement_timeout: kDefaultStatementTimeout when unset; a value that is
// not a whole number from 1 to 86400 logs an Error and gives the default.
std::chrono::milliseconds StatementTimeoutSetting();

// db_max_open: kDefaultMaxOpen when unset; a value that is not a whole number
// of at least 1 logs an Error and gives kDefaultMaxOpen.
std::size_t MaxOpenSetting();

// The line of a start-up whose database could not be reached: the database,
// its address, the settings to look at (by the error code of the failed
// connection, 0 when there is none: the user or password refused, the
// database unknown, the server not reached) and the error; for a server not
// reached, the system's reason as a TCP connection to it now fails (a look
// of up to 3 s).
std::string ConnectFailureText(const Options& options, unsigned code, const std::string& error);

// Opens the pool from the settings, pings it and makes it the process-wide
// handle; false with the error, leaving the handle as it was.
bool Connect(std::string* error);

// The start-up step: Connect (on failure "Not possible to setup connection
// with database" and the error at Info, exit code 3), "Connection to DB
// established", a second ping (on failure the error at Info, exit code 3),
// CheckWrittenTables (each fault a line on standard error, exit code 3),
// then verification and SetModuleData. Returns only when start-up may go on.
void Init();

// The tables the server writes (db/written_tables.hpp), on the handle: each
// exists, and the user may make each write granted on it (INSERT when none
// is), tried with statements that match no row, in a transaction that is
// rolled back. One line per fault, naming the table and deploy/schema.sql;
// none when all is well.
std::vector<std::string> CheckWrittenTables();

// Reads <verificator_file_path>payment_systems.json and rebuilds the template
// tables from it. A file that cannot be read, or that holds no JSON array,
// leaves them as they are (logged at Error). A failed statement ends the
// process with exit code 1.
void Verification();

// Empties payment_systems_template, then payment_systems_data_template. On a
// failure logs the four Error lines and returns false.
bool CleanTemplateTables();

// Inserts the entries (ids counting from 1) and their parameters (ids counting
// from 1 over all entries), skipping rows whose id is taken. On a failure logs
// the four Error lines and returns false; rows inserted before stay.
bool FillTemplateTables(const core::PaymentSystems& list);

// Registers GetWebCustomerPortalAPIURL() + "/" under the name "customer_portal"
// in modules_data: an update when a row with a non-empty url exists, else an insert.
void SetModuleData();

}  // namespace db
