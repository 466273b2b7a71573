#pragma once
// The tables the statistics are read from, live and archived, and what the
// statistics' queries share: the customer condition, reading rows into
// records with their failures logged, and the list of archives. Private to
// the statistics (db/stats*.cpp).

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/stats.hpp"
#include "db/users.hpp"
#include "log/log.hpp"

namespace db::stats_tables {

constexpr const char* kPaymentsTable = "payment_transactions";
constexpr const char* kChargesTable = "discount_transactions_all";
constexpr const char* kTrafficTable = "discount_transactions_iptraffic_all";
constexpr const char* kCallLogTable = "tel_sessions_log";
constexpr const char* kCallDetailTable = "tel_sessions_detail";
constexpr const char* kSessionLogTable = "dhs_sessions_log";
constexpr const char* kSessionDetailTable = "dhs_sessions_detail";

void SetError(std::string* error, const std::string& text);


// How a failure to read a data row is logged.
enum class RowLog { Info, Error };

void LogAt(RowLog level, const std::string& text);

// The customer condition of a statement: the account ids, or nothing for
// the all-accounts queries.
struct Customer {
    const std::vector<int64_t>* accounts = nullptr;

    // " AND <column> IN (?,?,...)" with one placeholder per account.
    std::string Condition(std::string_view column) const {
        if (!accounts) return {};
        std::string sql = " AND ";
        sql += column;
        sql += " IN (?";
        for (size_t i = 1; i < accounts->size(); ++i) sql += ",?";
        sql += ")";
        return sql;
    }
    void Bind(Params& params) const {
        if (!accounts) return;
        for (int64_t id : *accounts) params.emplace_back(id);
    }
};

std::vector<int64_t> AccountIDs(const User& user);

// The table's name as it goes into a statement: each part quoted.
std::string QuoteTable(std::string_view name);

// Runs a data statement; a failing one is logged at Info.
bool QueryLogged(const std::string& sql, const Params& params, Rows& rows, std::string* error);

// Runs a data statement and reads its rows behind those already in out. A
// failing statement is logged at Info, a row that cannot be read at the
// given level; either leaves out as it was and returns false.
template <class Row>
bool SelectInto(const std::string& sql, const Params& params, RowLog rowLog, std::vector<Row>& out,
                std::string* error) {
    Rows rows;
    if (!QueryLogged(sql, params, rows, error)) return false;
    std::string err;
    std::vector<Row> got;
    if (!rows.ScanAll(got, &err)) {
        LogAt(rowLog, err);
        SetError(error, err);
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return true;
}

// The archived copies of the given types, in database order: with a period,
// only those whose own period overlaps it (bounds inclusive). A list that
// cannot be read, a row that cannot be read, or a table name that is not a
// plain identifier fails the query (logged at Error): statistics are never
// answered, nor cached, without their archived rows as if there were none.
bool ReadArchives(const std::vector<int64_t>& types, const RangeDate* overlap, std::vector<ArchiveTable>& out,
                  std::string* error);

// A table a query reads: its quoted name and its TableID (the archive's id,
// 0 for the live table).
struct SourceTable {
    std::string name;
    int64_t id = 0;
};

// The archives of one type, then the live table.
std::vector<SourceTable> SourcesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live);

// The quoted names of the archives of one type, then the live table.
std::vector<std::string> TablesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live);

// The detail table (cost rows) each log table goes with, in the order of
// SourcesOf(archives, logType, liveLog): the live log with the live detail
// table; the archived logs with the archived detail tables at the same
// position when both lists are equally long, otherwise each with the first
// unused detail archive of exactly its period. A log without one (a Warn
// line "No <kind> detail archive for the <kind> log archive <name>") is read
// without cost rows. The call logs join their detail table this way; a
// session's cost is summed over every session-detail table instead.
std::vector<std::optional<std::string>> PairDetailTables(const std::vector<ArchiveTable>& archives, int64_t logType,
                                                         int64_t detailType, const char* liveDetail,
                                                         std::string_view kind);

}  // namespace db::stats_tables
