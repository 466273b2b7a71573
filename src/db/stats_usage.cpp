// Usage: sessions with their costs, traffic by class, and calls.

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/database.hpp"
#include "db/stats.hpp"
#include "db/stats_tables.hpp"
#include "log/log.hpp"

namespace db {

// Unsigned columns of the session log (read like the signed ones: a decimal
// integer within the member's range).
namespace {

// Writes out only on success, so a refused value leaves the member as it was. cause may be null;
// the result is then the only sign of failure.
template <class U>
bool readUnsigned(const Value& v, U& out, const char* type, std::string* cause) {
    auto fail = [&](const std::string& text, const char* source, const char* why) {
        if (cause) {
            *cause = std::string("converting driver.Value type ") + source + " (\"" + text + "\") to a " + type +
                     ": " + why;
        }
        return false;
    };
    switch (v.kind) {
        case Value::Kind::Null:
            if (cause) *cause = std::string("converting NULL to ") + type + " is unsupported";
            return false;
        case Value::Kind::Int:
            // Has to come before the cast below: -1 cast to uint64_t is 18446744073709551615,
            // which would pass the range check of a 64-bit target.
            if (v.i < 0) return fail(std::to_string(v.i), "int64", "invalid syntax");
            // For a uint32_t target 4294967295 is still taken and 4294967296 is refused.
            if (static_cast<uint64_t>(v.i) > std::numeric_limits<U>::max())
                return fail(std::to_string(v.i), "int64", "value out of range");
            out = static_cast<U>(v.i);
            return true;
        case Value::Kind::Uint:
            if (v.u > std::numeric_limits<U>::max()) return fail(std::to_string(v.u), "uint64", "value out of range");
            out = static_cast<U>(v.u);
            return true;
        // A floating-point value is refused even when it is whole, such as 5.0.
        case Value::Kind::Double: return fail(std::to_string(v.d), "float64", "invalid syntax");
        case Value::Kind::Bytes: break;
    }
    const std::string& s = v.bytes;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // std::from_chars takes no plus sign, so one is skipped here. The next check then refuses an
    // empty text, a lone sign, a second sign as in ++5, and any negative number.
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+' || *first == '-') return fail(s, "[]uint8", "invalid syntax");
    U value{};
    auto res = std::from_chars(first, last, value);
    // The end position is checked before the error code, so trailing characters count as bad
    // syntax even after too many digits. For uint32_t, 99999999999 is out of range, but
    // 99999999999x is invalid syntax.
    if (res.ptr != last) return fail(s, "[]uint8", "invalid syntax");
    if (res.ec == std::errc::result_out_of_range) return fail(s, "[]uint8", "value out of range");
    if (res.ec != std::errc()) return fail(s, "[]uint8", "invalid syntax");
    out = value;
    return true;
}

}  // namespace

bool ConvertInto(const Value& v, uint32_t& out, std::string* cause) { return readUnsigned(v, out, "uint32", cause); }
bool ConvertInto(const Value& v, uint64_t& out, std::string* cause) { return readUnsigned(v, out, "uint64", cause); }

// The columns userSessions selects, in the same order. TableID, TotalCost and InOutGbytes are not
// among them: userSessions sets these after the rows are read.
DB_FIELDS(SessionStatistics) {
    v("id", s.ID);
    v("account_id", s.AccountID);
    v("last_update_date", s.LastUpdateDate);
    v("User_Name", s.UserName);
    v("Acct_Input_Octets", s.AcctInputBytes);
    v("Acct_Output_Octets", s.AcctOutputBytes);
    v("Acct_Session_Time", s.AcctSessionTime);
    v("Acct_Input_Gigawords", s.AcctInputGigawords);
    v("Acct_Output_Gigawords", s.AcctOutputGigawords);
}

namespace {

using namespace stats_tables;

// Per-customer session logs give at most this many sessions each.
constexpr int kSessionsPerLog = 100;
// Session ids per cost statement.
constexpr size_t kCostBatch = 500;

// ---- Sessions ---------------------------------------------------------------

// Adds to each session the sum of its cost rows in every detail table (the
// archived ones, then the live one), table by table in 32-bit arithmetic: a
// cost row names its session by dhs_sess_id alone, and archiving moves rows
// with their ids, so a session's rows may lie in the live table and in any
// archived one. The ids go by batches through the tables' index on
// dhs_sess_id. A session without rows in a table, or whose rows there have
// no cost, gets nothing from it; so does every session from a table that
// does not exist (an archive listed, then dropped: one Warn line naming it).
// Any other failure of a statement fails the whole read (a session is never
// shown cheaper because the database did not answer).
bool addSessionCosts(std::vector<SessionStatistics>& sessions, const std::vector<std::string>& detailTables,
                     std::string* error) {
    std::vector<int64_t> ids;
    {
        // The same id can occur in several sessions but is asked for once; the last loop gives its
        // sum to each session that has it.
        std::unordered_set<int64_t> seen;
        for (const SessionStatistics& s : sessions)
            if (seen.insert(s.ID).second) ids.push_back(s.ID);
    }
    if (ids.empty()) return true;
    for (const std::string& table : detailTables) {
        std::unordered_map<int64_t, float> sums;
        // 1200 ids go out as batches of 500, 500 and 200; n is both the number of placeholders and
        // of bound values.
        for (size_t from = 0; from < ids.size(); from += kCostBatch) {
            const size_t n = std::min(kCostBatch, ids.size() - from);
            std::string sql = "SELECT dhs_d.dhs_sess_id, SUM(dhs_d.sum_cost) FROM " + table +
                              " dhs_d WHERE dhs_d.dhs_sess_id IN (?";
            for (size_t i = 1; i < n; ++i) sql += ",?";
            sql += ") GROUP BY dhs_d.dhs_sess_id";
            Params params(ids.begin() + static_cast<std::ptrdiff_t>(from),
                          ids.begin() + static_cast<std::ptrdiff_t>(from + n));
            Rows rows;
            std::string err;
            if (!Handle()->Query(sql, params, rows, &err)) {
                if (StatementFaultOf(err) != StatementFault::NoSuchTable) {
                    logging::Info(err);
                    SetError(error, err);
                    return false;
                }
                logging::Warn("Session detail table " + table +
                              " does not exist, its cost rows are not counted: " + err);
                // Leaves only this table's batches; the tables after it are still summed.
                break;
            }
            for (size_t r = 0; r < rows.Size(); ++r) {
                int64_t id = 0;
                float sum = 0;
                // A NULL sum (rows without a cost) adds nothing.
                if (!rows.ScanColumn(r, 0, id, nullptr) || !rows.ScanColumn(r, 1, sum, nullptr)) continue;
                // Plain assignment is enough: the statement groups by id and no id is in two
                // batches, so a table gives at most one row for each.
                sums[id] = sum;
            }
        }
        for (SessionStatistics& s : sessions) {
            auto it = sums.find(s.ID);
            if (it != sums.end()) s.TotalCost += it->second;
        }
    }
    return true;
}

// Without a uid it reads the sessions of all customers, with no limit and in no set order. out is
// filled only at the end, so after a failure it is empty.
bool userSessions(std::optional<int64_t> uid, const RangeDate& range, std::vector<SessionStatistics>& out,
                  std::string* error) {
    out.clear();
    std::vector<ArchiveTable> archives;
    // No period is passed, so every archive of both types is listed: cost rows may lie in any
    // detail table, and the date condition below drops log rows outside the range.
    if (!ReadArchives({archive_type::kSessionLog, archive_type::kSessionDetail}, nullptr, archives, error))
        return false;
    const std::vector<SourceTable> logs = SourcesOf(archives, archive_type::kSessionLog, kSessionLogTable);
    std::vector<SessionStatistics> sessions;
    for (const SourceTable& table : logs) {
        std::string sql =
            "SELECT dhs.id, dhs.account_id, dhs.last_update_date, dhs.User_Name, dhs.Acct_Input_Octets, "
            "dhs.Acct_Output_Octets, dhs.Acct_Session_Time, dhs.Acct_Input_Gigawords, dhs.Acct_Output_Gigawords "
            "FROM users_accounts ua INNER JOIN " +
            table.name + " dhs ON dhs.account_id = ua.account_id WHERE ua.is_deleted = 0";
        Params params;
        // The uid is bound before the dates because its placeholder comes first in the text.
        if (uid) {
            sql += " AND ua.uid = ?";
            params.emplace_back(*uid);
        }
        // Both bounds are exclusive: a session last updated exactly at StartDate or EndDate is
        // left out.
        sql += " AND dhs.last_update_date > ? AND dhs.last_update_date < ?";
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        // The descending order makes the limit keep the newest sessions. It applies to each log
        // table, so two archives and the live table can give up to 300.
        if (uid) sql += " ORDER BY dhs.last_update_date DESC LIMIT " + std::to_string(kSessionsPerLog);
        // SelectInto appends, so this is the index of the table's first new row. With 40 sessions
        // already read and 25 added, only 40 to 64 get this table's id.
        const size_t before = sessions.size();
        if (!SelectInto(sql, params, RowLog::Error, sessions, error)) return false;
        for (size_t i = before; i < sessions.size(); ++i) sessions[i].TableID = table.id;
    }
    // Runs once after all logs are read, so the detail tables are queried for the combined ids and
    // not again for each log.
    if (!addSessionCosts(sessions, TablesOf(archives, archive_type::kSessionDetail, kSessionDetailTable), error))
        return false;
    for (SessionStatistics& s : sessions)
        s.InOutGbytes = InOutGbytes(s.AcctInputGigawords, s.AcctInputBytes, s.AcctOutputGigawords, s.AcctOutputBytes);
    out = std::move(sessions);
    return true;
}

// ---- Telephony --------------------------------------------------------------

}  // namespace

// Writes gigawords, a dot and the octets in whole units of 1024, input before the slash and output
// after it. Gigawords 1 with 2048 octets in, and 0 with 1536 out, give 1.2/0.1, as the division
// drops the remainder.
std::string InOutGbytes(int64_t inGigawords, int64_t inOctets, int64_t outGigawords, int64_t outOctets) {
    return std::to_string(inGigawords) + "." + std::to_string(inOctets / 1024) + "/" + std::to_string(outGigawords) +
           "." + std::to_string(outOctets / 1024);
}

// Sessions come table by table, archives first and the live table last, newest first within each;
// there is no sorting across tables.
bool GetUserSessions(int64_t uid, const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error) {
    return userSessions(uid, range, out, error);
}

bool GetUserSessionsAll(const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error) {
    if (!userSessions(std::nullopt, range, out, error)) return false;
    // The statements for all customers set no order, so the oldest-first order is made here. The
    // stable sort keeps sessions with equal dates in the order they were read.
    std::stable_sort(out.begin(), out.end(), [](const SessionStatistics& a, const SessionStatistics& b) {
        return a.LastUpdateDate < b.LastUpdateDate;
    });
    return true;
}

// Gives one entry per class name, summed over the customer's accounts, the dates and all tables
// read.
bool GetUserTrafficStat(const User& user, const RangeDate& range, std::vector<TrafficStat>& out,
                        std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = AccountIDs(user);
    // Customer::Condition writes one placeholder even for an empty list while Bind would add no
    // value, so a user without accounts gets an empty result before any statement is built.
    if (ids.empty()) return true;
    const Customer customer{&ids};
    std::vector<ArchiveTable> archives;
    if (!ReadArchives({archive_type::kTrafficCharges}, &range, archives, error)) return false;

    std::vector<TrafficStat> merged;
    // Maps a class name to its index in merged. An index stays valid when the vector grows, which
    // a pointer to an entry would not.
    std::unordered_map<std::string, size_t> byClass;
    for (const std::string& table : TablesOf(archives, archive_type::kTrafficCharges, kTrafficTable)) {
        const std::string sql =
            "SELECT tc.t_class_name, dt.account_id, SUM(dt.bytes), dt.base_cost, dt.discount_date, "
            "SUM(dt.discount), SUM(dt.discount_with_tax) FROM " +
            table + " dt INNER JOIN t_class tc ON dt.t_class=tc.id WHERE 1 = 1" + customer.Condition("dt.account_id") +
            " AND tc.is_deleted = 0 AND dt.discount_date > ? AND dt.discount_date < ? "
            "GROUP BY tc.t_class_name, dt.account_id, dt.base_cost, dt.discount_date "
            "ORDER BY dt.discount_date DESC";
        Params params;
        // The account ids come before the dates, as their placeholders do in the text.
        customer.Bind(params);
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        Rows rows;
        if (!QueryLogged(sql, params, rows, error)) return false;
        std::string err;
        for (size_t r = 0; r < rows.Size(); ++r) {
            TrafficStat row;
            // Stops at the first column that cannot be read, so err describes that one.
            const bool read = rows.ScanColumn(r, 0, row.TclassName, &err) && rows.ScanColumn(r, 1, row.AccID, &err) &&
                              rows.ScanColumn(r, 2, row.Bytes, &err) && rows.ScanColumn(r, 3, row.BaseCost, &err) &&
                              rows.ScanColumn(r, 4, row.DiscountDate, &err) &&
                              rows.ScanColumn(r, 5, row.Charge, &err) &&
                              rows.ScanColumn(r, 6, row.ChargeWithTax, &err);
            if (!read) {
                logging::Error(err);
                SetError(error, err);
                return false;
            }
            // merged.size() is the index the row gets if its class is new; for a known class
            // emplace keeps the stored index. Classes A, B, A give 0, 1 and again 0.
            auto [it, fresh] = byClass.emplace(row.TclassName, merged.size());
            if (fresh) {
                merged.push_back(std::move(row));
                continue;
            }
            TrafficStat& total = merged[it->second];
            // Only the sums grow. AccID, BaseCost and DiscountDate stay those of the first row
            // read for the class, which comes from the earliest table in the list that has it.
            total.Bytes += row.Bytes;
            total.Charge += row.Charge;
            total.ChargeWithTax += row.ChargeWithTax;
        }
    }
    out = std::move(merged);
    return true;
}

// Reads each call log with its paired detail table and returns the calls table by table, archives
// before the live table, newest first within each.
bool GetTelephonyReports(const User& user, const RangeDate& range, std::vector<TelephonyStat>& out,
                         std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = AccountIDs(user);
    if (ids.empty()) return true;
    const Customer customer{&ids};
    std::vector<ArchiveTable> archives;
    std::vector<ArchiveTable> detailArchives;
    if (!ReadArchives({archive_type::kCallLog}, &range, archives, error)) return false;
    if (!ReadArchives({archive_type::kCallDetail}, &range, detailArchives, error)) return false;
    // PairDetailTables picks logs and details by type from a single list, so both results are
    // joined before it is called.
    archives.insert(archives.end(), detailArchives.begin(), detailArchives.end());

    // logs and details are built from the same list and both end with the live table, so they are
    // equally long and details[i] belongs to logs[i]. A change to the order of one must be made to
    // the other.
    const std::vector<std::string> logs = TablesOf(archives, archive_type::kCallLog, kCallLogTable);
    const std::vector<std::optional<std::string>> details =
        PairDetailTables(archives, archive_type::kCallLog, archive_type::kCallDetail, kCallDetailTable, "call");
    std::vector<TelephonyStat> calls;
    for (size_t i = 0; i < logs.size(); ++i) {
        std::string sql = "SELECT session_start_date, Acct_Session_Time, Called_Station_Id, Calling_Station_Id, "
                          "User_Name, Acct_Status_Type, ";
        if (details[i]) {
            // The left join keeps calls that have no cost row, and IFNULL turns their missing cost
            // into 0.0.
            sql += "IFNULL(detail.sum_cost, 0.0) AS cost, h323_disconnect_cause, zone_id, did FROM " + logs[i] +
                   " tsl LEFT JOIN " + *details[i] + " detail ON tsl.id=detail.dhs_sess_id";
        } else {
            // The constant takes the same alias and position as the joined cost, so rows of both
            // forms are read alike.
            sql += "0.0 AS cost, h323_disconnect_cause, zone_id, did FROM " + logs[i] + " tsl";
        }
        // Both bounds are inclusive here, unlike those for sessions and traffic. The condition 1 =
        // 1 gives the customer condition, which starts with AND, something to follow.
        sql += " WHERE 1 = 1" + customer.Condition("tsl.account_id") +
               " AND tsl.recv_date >= ? AND tsl.recv_date <= ? ORDER BY tsl.recv_date DESC";
        Params params;
        customer.Bind(params);
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        // Appends to calls; when a later table fails, the calls already read are dropped and out
        // stays empty.
        if (!SelectInto(sql, params, RowLog::Error, calls, error)) return false;
    }
    out = std::move(calls);
    return true;
}

}  // namespace db
