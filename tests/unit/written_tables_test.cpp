// The tables the server writes, read from the schema and grants files: the
// start-up checks each of them.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "db/written_tables.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/test_env.hpp"

namespace {

using db::WrittenTable;
using Tables = std::vector<WrittenTable>;

// The three flags follow the order insert, update, remove; column is the first one the table
// declares.
WrittenTable Table(std::string name, std::string column, bool insert, bool update, bool remove) {
    return WrittenTable{std::move(name), std::move(column), insert, update, remove};
}

TEST(WrittenTables, ReadFromTheCreateAndGrantStatements) {
    struct Case {
        const char* name;
        const char* schema;
        const char* grants;
        Tables want;
    };
    // Text that must not count as a table appears twice, in a comment and inside a quoted default.
    // The real statements differ in letter case, backticks and IF NOT EXISTS.
    const char* twoTables =
        "-- CREATE TABLE in_a_comment (x INT);\n"
        "CREATE TABLE IF NOT EXISTS orders (\n  id BIGINT NOT NULL, -- the key\n  state BIGINT\n);\n"
        "create table `unsent` (`order_id` BIGINT, credit TEXT DEFAULT 'CREATE TABLE x (y INT)');\n";
    // The schema decides which tables are listed and in what order; grants only set flags. SELECT
    // sets none, ALL sets all three, and separate statements add up. A grant on billing.* reaches
    // no table, so unsent keeps remove false in the third case.
    const std::vector<Case> cases = {
        {"writes as granted", twoTables,
         "GRANT SELECT, INSERT, UPDATE ON orders TO 'u'@'%';\nGRANT SELECT, DELETE ON unsent TO 'u'@'%';\n",
         {Table("orders", "id", true, true, false), Table("unsent", "order_id", false, false, true)}},
        {"a table granted nothing, and grants of tables not created", twoTables,
         "GRANT SELECT ON orders TO 'u'@'%';\nGRANT INSERT ON users TO 'u'@'%';\n-- GRANT INSERT ON unsent TO x;\n",
         {Table("orders", "id", false, false, false), Table("unsent", "order_id", false, false, false)}},
        {"ALL, a database's name, grants over two statements, lower case", twoTables,
         "GRANT ALL PRIVILEGES ON billing.orders TO 'u'@'%';\ngrant insert on `unsent` to u;\n"
         "GRANT UPDATE ON TABLE unsent TO u;\nGRANT DELETE ON billing.* TO u;\n",
         {Table("orders", "id", true, true, true), Table("unsent", "order_id", true, true, false)}},
        {"no tables", "-- nothing\n", "GRANT INSERT ON orders TO u;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::WrittenTablesOf(c.schema, c.grants), c.want);
    }
}

// The list built into the program is the one of deploy/schema.sql as it
// stands, and deploy/grants.sql grants a write on every one of its tables.
TEST(WrittenTables, BuiltInListIsTheDeployFiles) {
    const std::string schema = testenv::ReadFile(testenv::SourceDir() + "/deploy/schema.sql");
    std::vector<std::string> created;
    std::istringstream lines(schema);
    const std::string create = "CREATE TABLE IF NOT EXISTS ";
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 is a starts-with test. For "CREATE TABLE IF NOT EXISTS orders (" the
        // prefix is 27 characters and the next space is at 33, so the 6 characters between give
        // "orders". A statement written in another form is not collected, and the comparison of
        // names below then fails.
        if (line.rfind(create, 0) == 0) created.push_back(line.substr(create.size(), line.find(' ', create.size()) -
                                                                                          create.size()));
    }
    std::vector<std::string> names;
    for (const auto& table : db::WrittenTables()) {
        names.push_back(table.name);
        EXPECT_TRUE(table.insert || table.update || table.remove) << table.name << " is granted no write";
    }
    // Vectors compare in order, so the built-in list must follow the schema's order too.
    EXPECT_EQ(names, created);
    // Goes beyond the names: first columns and write flags must agree as well.
    EXPECT_EQ(db::WrittenTablesOf(schema, testenv::ReadFile(testenv::SourceDir() + "/deploy/grants.sql")),
              db::WrittenTables());
    // Starting from false makes a table missing from the list fail like one without the grants.
    bool unsent = false;
    for (const auto& table : db::WrittenTables())
        if (table.name == "payment_orders_unsent") unsent = table.insert && table.update;
    EXPECT_TRUE(unsent);
}

}  // namespace
