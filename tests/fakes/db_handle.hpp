#pragma once
// The program's database pool on a scratch database of the tests' server.
//
//   testenv::TestDatabase tdb;
//   auto database = testenv::OpenHandle(tdb);   // also db::Handle() from here on
//   db::Options o = testenv::PoolOptions(tdb);  // for pools with other options

#include <memory>

#include "db/database.hpp"
#include "fakes/test_db.hpp"

namespace testenv {

db::Options PoolOptions(const TestDatabase& tdb);
// Sets db_host, db_port, db_user, db_pass and db_name in the process
// environment and clears db_charset and db_collation.
void SetDbSettings(const TestDatabase& tdb);
// Opens a pool on the database (failing the test when it cannot) and makes it
// the process-wide handle.
std::shared_ptr<db::Database> OpenHandle(const TestDatabase& tdb);

}  // namespace testenv
