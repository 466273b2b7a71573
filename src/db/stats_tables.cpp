/*
 * Works out which tables a statistics query reads and how their names appear in its text.
 * ReadArchives loads the archive list and refuses it whole when a name is not plain; SourcesOf,
 * TablesOf and PairDetailTables then turn that list into quoted names, archives in list order and
 * the live table last, so their results match by index. A table name cannot be bound as a
 * parameter, so the name check has to come before the quoting.
 */
#include "db/stats_tables.hpp"

namespace db {

namespace stats_tables {

namespace {

// Accepts 1 to 64 ASCII letters, digits or underscores. A backtick fails, so a name that passes
// cannot end the quotes QuoteTable puts around it.
bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

void LogAt(RowLog level, const std::string& text) {
    if (level == RowLog::Error) {
        logging::Error(text);
    } else {
        logging::Info(text);
    }
}

// The message goes to a local string first, so it is logged even when the caller passes no error.
bool QueryLogged(const std::string& sql, const Params& params, Rows& rows, std::string* error) {
    std::string err;
    if (Handle()->Query(sql, params, rows, &err)) return true;
    logging::Info(err);
    SetError(error, err);
    return false;
}

std::vector<int64_t> AccountIDs(const User& user) {
    std::vector<int64_t> ids;
    ids.reserve(user.Accounts.size());
    for (const Account& a : user.Accounts) ids.push_back(a.ID);
    return ids;
}

// Splits at the first dot only: arch.log_1 becomes two names, each in its own backticks. Backticks
// inside a name are not doubled, so archive names must have passed IsPlainTableName.
std::string QuoteTable(std::string_view name) {
    std::string out;
    size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
        out = "`" + std::string(name.substr(0, dot)) + "`.";
        name = name.substr(dot + 1);
    }
    return out + "`" + std::string(name) + "`";
}

bool ReadArchives(const std::vector<int64_t>& types, const RangeDate* overlap, std::vector<ArchiveTable>& out,
                  std::string* error) {
    out.clear();
    std::string sql = "SELECT id, archive_id, table_type, table_name, start_date, end_date FROM archives "
                      "WHERE table_type IN (?";
    // The first placeholder is already in the text, so three types add two more; types must hold
    // at least one.
    for (size_t i = 1; i < types.size(); ++i) sql += ",?";
    sql += ")";
    Params params(types.begin(), types.end());
    if (overlap) {
        sql += " AND start_date <= ? AND end_date >= ?";
        // The end of the range goes with start_date and its start with end_date. For the range 100
        // to 200, an archive of 150 to 300 is taken and one of 201 to 300 is not.
        params.emplace_back(overlap->EndDate);
        params.emplace_back(overlap->StartDate);
    }
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        logging::Error(err);
        SetError(error, err);
        return false;
    }
    if (!rows.ScanAll(out, &err)) {
        logging::Error(err);
        SetError(error, err);
        return false;
    }
    for (const ArchiveTable& a : out) {
        if (!IsPlainTableName(a.TableName)) {
            err = "Archive " + std::to_string(a.ID) + " names a table that cannot be read: " + a.TableName;
            logging::Error(err);
            // Callers get no list at all rather than one that is only partly checked.
            out.clear();
            SetError(error, err);
            return false;
        }
    }
    return true;
}

std::vector<SourceTable> SourcesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live) {
    std::vector<SourceTable> tables;
    for (const ArchiveTable& a : archives)
        if (a.TableType == type) tables.push_back({QuoteTable(a.TableName), a.ID});
    tables.push_back({QuoteTable(live), 0});
    return tables;
}

std::vector<std::string> TablesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live) {
    std::vector<std::string> names;
    for (SourceTable& t : SourcesOf(archives, type, live)) names.push_back(std::move(t.name));
    return names;
}

std::vector<std::optional<std::string>> PairDetailTables(const std::vector<ArchiveTable>& archives, int64_t logType,
                                                         int64_t detailType, const char* liveDetail,
                                                         std::string_view kind) {
    std::vector<const ArchiveTable*> logs, details;
    for (const ArchiveTable& a : archives) {
        if (a.TableType == logType) logs.push_back(&a);
        if (a.TableType == detailType) details.push_back(&a);
    }
    std::vector<std::optional<std::string>> paired;
    if (logs.size() == details.size()) {
        for (const ArchiveTable* d : details) paired.push_back(QuoteTable(d->TableName));
    } else {
        // Marks detail tables already given out, so no two logs share one. With two logs and one
        // detail table of the same period, the first log gets it and the second gets none.
        std::vector<bool> used(details.size(), false);
        for (const ArchiveTable* l : logs) {
            std::optional<std::string> match;
            for (size_t i = 0; i < details.size() && !match; ++i) {
                if (!used[i] && details[i]->StartDate == l->StartDate && details[i]->EndDate == l->EndDate) {
                    used[i] = true;
                    match = QuoteTable(details[i]->TableName);
                }
            }
            if (!match) {
                logging::Warn("No " + std::string(kind) + " detail archive for the " + std::string(kind) +
                              " log archive " + l->TableName);
            }
            paired.push_back(std::move(match));
        }
    }
    // The live table goes last, as in SourcesOf, so entry i here belongs to log i there.
    paired.push_back(QuoteTable(liveDetail));
    return paired;
}

}  // namespace stats_tables

// A second dot ends up in the part after the first and fails there: arch.log_1 passes, a.b.c and
// .x do not.
bool IsPlainTableName(const std::string& name) {
    std::string_view s = name;
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) return stats_tables::isIdentifier(s);
    return stats_tables::isIdentifier(s.substr(0, dot)) && stats_tables::isIdentifier(s.substr(dot + 1));
}

}  // namespace db
