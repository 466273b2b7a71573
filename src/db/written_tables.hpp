#pragma once
// The tables the server writes: those deploy/schema.sql creates, each with
// the writes deploy/grants.sql grants the server's user on it. Both files are
// built into the program, so that the start-up checks a table added to them
// without a change here (db::Init refuses to start when one is missing or
// may not be written).

#include <string>
#include <string_view>
#include <vector>

namespace db {

// The two files' text, as built in.
extern const std::string_view kSchemaSql;
extern const std::string_view kGrantsSql;

struct WrittenTable {
    std::string name;
    std::string column;  // its first column (the UPDATE that tries the grant names it)
    // The writes granted on it (INSERT, UPDATE, DELETE).
    bool insert = false;
    bool update = false;
    bool remove = false;

    bool operator==(const WrittenTable&) const = default;
};

// The tables of the CREATE TABLE statements of schema, in its order, each
// with the writes of the GRANT statements of grants that name it (ALL counts
// as every write; privileges other than the three are left out). Comments
// (from "--" to the end of the line) are skipped in both.
std::vector<WrittenTable> WrittenTablesOf(std::string_view schema, std::string_view grants);

// Those of kSchemaSql and kGrantsSql.
const std::vector<WrittenTable>& WrittenTables();

}  // namespace db
