#include "fakes/db_handle.hpp"
#include "fakes/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

namespace testenv {

db::Options PoolOptions(const TestDatabase& tdb) {
    auto s = tdb.Settings();
    db::Options o;
    o.host = s["db_host"];
    o.port = s["db_port"];
    o.user = s["db_user"];
    o.password = s["db_pass"];
    o.database = s["db_name"];
    return o;
}

void SetDbSettings(const TestDatabase& tdb) {
    for (const auto& [key, value] : tdb.Settings()) testenv::SetSetting(key.c_str(), value);
    testenv::SetSetting("db_charset", "");
    testenv::SetSetting("db_collation", "");
}

std::shared_ptr<db::Database> OpenHandle(const TestDatabase& tdb) {
    std::string error;
    auto database = db::Database::Open(PoolOptions(tdb), &error);
    if (!database) throw std::runtime_error("cannot open the pool on " + tdb.Name() + ": " + error);
    db::SetHandle(database);
    return database;
}

}  // namespace testenv
