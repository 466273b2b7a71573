#include "db/stats.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/database.hpp"
#include "log/log.hpp"

namespace db {

// Unsigned columns of the session log (read like the signed ones: a decimal
// integer within the member's range).
namespace {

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
            if (v.i < 0) return fail(std::to_string(v.i), "int64", "invalid syntax");
            if (static_cast<uint64_t>(v.i) > std::numeric_limits<U>::max())
                return fail(std::to_string(v.i), "int64", "value out of range");
            out = static_cast<U>(v.i);
            return true;
        case Value::Kind::Uint:
            if (v.u > std::numeric_limits<U>::max()) return fail(std::to_string(v.u), "uint64", "value out of range");
            out = static_cast<U>(v.u);
            return true;
        case Value::Kind::Double: return fail(std::to_string(v.d), "float64", "invalid syntax");
        case Value::Kind::Bytes: break;
    }
    const std::string& s = v.bytes;
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+' || *first == '-') return fail(s, "[]uint8", "invalid syntax");
    U value{};
    auto res = std::from_chars(first, last, value);
    if (res.ptr != last) return fail(s, "[]uint8", "invalid syntax");
    if (res.ec == std::errc::result_out_of_range) return fail(s, "[]uint8", "value out of range");
    if (res.ec != std::errc()) return fail(s, "[]uint8", "invalid syntax");
    out = value;
    return true;
}

}  // namespace

bool ConvertInto(const Value& v, uint32_t& out, std::string* cause) { return readUnsigned(v, out, "uint32", cause); }
bool ConvertInto(const Value& v, uint64_t& out, std::string* cause) { return readUnsigned(v, out, "uint64", cause); }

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

// ---- Rows before they become lines ------------------------------------------

struct PaymentTransactions {
    int64_t ID = 0;
    int64_t AccountID = 0;
    int64_t Date = 0;
    double PaymentInCurrency = 0;
    std::string PaymentMethodName;
};
DB_FIELDS(PaymentTransactions) {
    v("id", s.ID);
    v("account_id", s.AccountID);
    v("actual_date", s.Date);
    v("payment_incurrency", s.PaymentInCurrency);
    v("payment_method_name", s.PaymentMethodName);
}

struct DiscountTransactions {
    int64_t ID = 0;
    int64_t AccountID = 0;
    int64_t Date = 0;
    double DiscountWithTax = 0;
    std::string ServiceName;
};
DB_FIELDS(DiscountTransactions) {
    v("id", s.ID);
    v("account_id", s.AccountID);
    v("discount_date", s.Date);
    v("discount_with_tax", s.DiscountWithTax);
    v("service_name", s.ServiceName);
}

constexpr const char* kPaymentsTable = "payment_transactions";
constexpr const char* kChargesTable = "discount_transactions_all";
constexpr const char* kTrafficTable = "discount_transactions_iptraffic_all";
constexpr const char* kCallLogTable = "tel_sessions_log";
constexpr const char* kCallDetailTable = "tel_sessions_detail";
constexpr const char* kSessionLogTable = "dhs_sessions_log";
constexpr const char* kSessionDetailTable = "dhs_sessions_detail";

// Per-customer session logs give at most this many sessions each.
constexpr int kSessionsPerLog = 100;
// Session ids per cost statement.
constexpr size_t kCostBatch = 500;

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// How a failure to read a data row is logged.
enum class RowLog { Info, Error };

void logAt(RowLog level, const std::string& text) {
    if (level == RowLog::Error) {
        logging::Error(text);
    } else {
        logging::Info(text);
    }
}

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

std::vector<int64_t> accountIDs(const User& user) {
    std::vector<int64_t> ids;
    ids.reserve(user.Accounts.size());
    for (const Account& a : user.Accounts) ids.push_back(a.ID);
    return ids;
}

bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The table's name as it goes into a statement: each part quoted.
std::string quoteTable(std::string_view name) {
    std::string out;
    size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
        out = "`" + std::string(name.substr(0, dot)) + "`.";
        name = name.substr(dot + 1);
    }
    return out + "`" + std::string(name) + "`";
}

// Runs a data statement and reads its rows behind those already in out. A
// failing statement is logged at Info, a row that cannot be read at the
// given level; either leaves out as it was and returns false.
template <class Row>
bool selectInto(const std::string& sql, const Params& params, RowLog rowLog, std::vector<Row>& out,
                std::string* error) {
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        logging::Info(err);
        setError(error, err);
        return false;
    }
    std::vector<Row> got;
    if (!rows.ScanAll(got, &err)) {
        logAt(rowLog, err);
        setError(error, err);
        return false;
    }
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return true;
}

// The archived copies of the given types, in database order: with a period,
// only those whose own period overlaps it (bounds inclusive). A list that
// cannot be read is logged at Error when logListFailure is set and counts as
// no archive; a row that cannot be read, or a table name that is not a plain
// identifier, fails the query.
bool readArchives(const std::vector<int64_t>& types, const RangeDate* overlap, bool logListFailure,
                  std::vector<ArchiveTable>& out, std::string* error) {
    out.clear();
    std::string sql = "SELECT id, archive_id, table_type, table_name, start_date, end_date FROM archives "
                      "WHERE table_type IN (?";
    for (size_t i = 1; i < types.size(); ++i) sql += ",?";
    sql += ")";
    Params params(types.begin(), types.end());
    if (overlap) {
        sql += " AND start_date <= ? AND end_date >= ?";
        params.emplace_back(overlap->EndDate);
        params.emplace_back(overlap->StartDate);
    }
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        if (logListFailure) logging::Error(err);
        return true;
    }
    if (!rows.ScanAll(out, &err)) {
        logging::Error(err);
        setError(error, err);
        return false;
    }
    for (const ArchiveTable& a : out) {
        if (!IsPlainTableName(a.TableName)) {
            err = "Archive " + std::to_string(a.ID) + " names a table that cannot be read: " + a.TableName;
            logging::Error(err);
            out.clear();
            setError(error, err);
            return false;
        }
    }
    return true;
}

// A table a query reads: its quoted name and its TableID (the archive's id,
// 0 for the live table).
struct SourceTable {
    std::string name;
    int64_t id = 0;
};

// The archives of one type, then the live table.
std::vector<SourceTable> sourcesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live) {
    std::vector<SourceTable> tables;
    for (const ArchiveTable& a : archives)
        if (a.TableType == type) tables.push_back({quoteTable(a.TableName), a.ID});
    tables.push_back({quoteTable(live), 0});
    return tables;
}

// The quoted names of the archives of one type, then the live table.
std::vector<std::string> tablesOf(const std::vector<ArchiveTable>& archives, int64_t type, const char* live) {
    std::vector<std::string> names;
    for (SourceTable& t : sourcesOf(archives, type, live)) names.push_back(std::move(t.name));
    return names;
}

// ---- Payments and charges ---------------------------------------------------

// The period condition: after start, and before end when one is given.
struct Dates {
    int64_t start = 0;
    std::optional<int64_t> end;
};

std::string dateCondition(std::string_view column, const Dates& dates) {
    std::string sql = " AND ";
    sql += column;
    sql += " > ?";
    if (dates.end) {
        sql += " AND ";
        sql += column;
        sql += " < ?";
    }
    return sql;
}

void bindDates(Params& params, const Dates& dates) {
    params.emplace_back(dates.start);
    if (dates.end) params.emplace_back(*dates.end);
}

bool readPayments(const SourceTable& table, const Customer& customer, const Dates& dates,
                  std::vector<Statistics>& out, std::string* error) {
    std::string sql =
        "SELECT pt.id, pt.account_id, pt.actual_date, pt.payment_incurrency, pm.name AS payment_method_name FROM " +
        table.name +
        " pt INNER JOIN payment_methods pm ON pt.method = pm.id WHERE 1 = 1" + customer.Condition("pt.account_id") +
        dateCondition("pt.actual_date", dates);
    Params params;
    customer.Bind(params);
    bindDates(params, dates);
    std::vector<PaymentTransactions> rows;
    if (!selectInto(sql, params, RowLog::Info, rows, error)) return false;
    for (const PaymentTransactions& p : rows)
        out.push_back(Statistics{p.AccountID, p.PaymentMethodName, p.Date, FormatPaymentAmount(p.PaymentInCurrency),
                                 p.ID, LineSource::Payment, table.id});
    return true;
}

bool readCharges(const SourceTable& table, const Customer& customer, const Dates& dates,
                 std::vector<Statistics>& out, std::string* error) {
    std::string sql =
        "SELECT dta.id, dta.account_id, dta.discount_date, dta.discount_with_tax, "
        "IFNULL(sd.service_name, 'Payment') AS service_name FROM " +
        table.name + " dta LEFT JOIN services_data sd ON sd.id = dta.service_id WHERE 1 = 1" +
        customer.Condition("dta.account_id") +
        " AND dta.discount_with_tax <> 0 AND (dta.slink_id > 0 OR dta.charge_type = 7)" +
        dateCondition("dta.discount_date", dates);
    Params params;
    customer.Bind(params);
    bindDates(params, dates);
    std::vector<DiscountTransactions> rows;
    if (!selectInto(sql, params, RowLog::Info, rows, error)) return false;
    for (const DiscountTransactions& d : rows) {
        Statistics line = ChargeLine(d.AccountID, d.Date, d.DiscountWithTax, d.ServiceName);
        line.RowID = d.ID;
        line.Source = LineSource::Charge;
        line.TableID = table.id;
        out.push_back(std::move(line));
    }
    return true;
}

bool fullStatistics(const Customer& customer, const RangeDate& range, bool logListFailure,
                    std::vector<Statistics>& out, std::string* error) {
    out.clear();
    std::vector<ArchiveTable> archives;
    if (!readArchives({archive_type::kPayments, archive_type::kCharges}, &range, logListFailure, archives, error))
        return false;
    const Dates dates{range.StartDate, range.EndDate};
    std::vector<Statistics> lines;
    for (const SourceTable& table : sourcesOf(archives, archive_type::kPayments, kPaymentsTable))
        if (!readPayments(table, customer, dates, lines, error)) return false;
    for (const SourceTable& table : sourcesOf(archives, archive_type::kCharges, kChargesTable))
        if (!readCharges(table, customer, dates, lines, error)) return false;
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Statistics& a, const Statistics& b) { return a.Date < b.Date; });
    out = std::move(lines);
    return true;
}

// ---- Blocks -----------------------------------------------------------------

bool blockStatistics(std::optional<int64_t> uid, const RangeDate& range, std::vector<BlockStatistics>& out,
                     std::string* error) {
    out.clear();
    std::string sql =
        "SELECT bi.id, bi.account_id, bi.start_date, bi.expire_date, bi.block_type FROM users_accounts ua "
        "INNER JOIN blocks_info bi ON bi.account_id = ua.account_id WHERE ua.is_deleted = 0";
    Params params;
    if (uid) {
        sql += " AND ua.uid = ?";
        params.emplace_back(*uid);
    }
    sql += " AND bi.start_date > ? AND bi.start_date < ?";
    params.emplace_back(range.StartDate);
    params.emplace_back(range.EndDate);
    std::vector<BlockStatistics> rows;
    if (!selectInto(sql, params, RowLog::Error, rows, error)) return false;
    out = std::move(rows);
    return true;
}

// ---- Sessions ---------------------------------------------------------------

// Adds to each session's cost the sum of its cost rows in every detail
// table, table by table in order, in 32-bit arithmetic. A table that cannot
// be read, or a session without cost rows there, adds nothing.
void addSessionCosts(std::vector<SessionStatistics>& sessions, const std::vector<std::string>& detailTables) {
    std::vector<int64_t> ids;
    {
        std::unordered_set<int64_t> seen;
        for (const SessionStatistics& s : sessions)
            if (seen.insert(s.ID).second) ids.push_back(s.ID);
    }
    if (ids.empty()) return;
    for (const std::string& table : detailTables) {
        std::unordered_map<int64_t, float> sums;
        for (size_t from = 0; from < ids.size(); from += kCostBatch) {
            const size_t n = std::min(kCostBatch, ids.size() - from);
            std::string sql = "SELECT dhs_d.dhs_sess_id, SUM(dhs_d.sum_cost) FROM " + table +
                              " dhs_d WHERE dhs_d.dhs_sess_id IN (?";
            for (size_t i = 1; i < n; ++i) sql += ",?";
            sql += ") GROUP BY dhs_d.dhs_sess_id";
            Params params(ids.begin() + static_cast<std::ptrdiff_t>(from),
                          ids.begin() + static_cast<std::ptrdiff_t>(from + n));
            Rows rows;
            if (!Handle()->Query(sql, params, rows, nullptr)) continue;
            for (size_t r = 0; r < rows.Size(); ++r) {
                int64_t id = 0;
                float sum = 0;
                if (!rows.ScanColumn(r, 0, id, nullptr) || !rows.ScanColumn(r, 1, sum, nullptr)) continue;
                sums[id] = sum;
            }
        }
        for (SessionStatistics& s : sessions) {
            auto it = sums.find(s.ID);
            if (it != sums.end()) s.TotalCost += it->second;
        }
    }
}

bool userSessions(std::optional<int64_t> uid, const RangeDate& range, std::vector<SessionStatistics>& out,
                  std::string* error) {
    out.clear();
    std::vector<ArchiveTable> archives;
    if (!readArchives({archive_type::kSessionLog, archive_type::kSessionDetail}, nullptr, uid.has_value(), archives,
                      error))
        return false;
    std::vector<SessionStatistics> sessions;
    for (const SourceTable& table : sourcesOf(archives, archive_type::kSessionLog, kSessionLogTable)) {
        std::string sql =
            "SELECT dhs.id, dhs.account_id, dhs.last_update_date, dhs.User_Name, dhs.Acct_Input_Octets, "
            "dhs.Acct_Output_Octets, dhs.Acct_Session_Time, dhs.Acct_Input_Gigawords, dhs.Acct_Output_Gigawords "
            "FROM users_accounts ua INNER JOIN " +
            table.name + " dhs ON dhs.account_id = ua.account_id WHERE ua.is_deleted = 0";
        Params params;
        if (uid) {
            sql += " AND ua.uid = ?";
            params.emplace_back(*uid);
        }
        sql += " AND dhs.last_update_date > ? AND dhs.last_update_date < ?";
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        if (uid) sql += " ORDER BY dhs.last_update_date DESC LIMIT " + std::to_string(kSessionsPerLog);
        const size_t before = sessions.size();
        if (!selectInto(sql, params, RowLog::Error, sessions, error)) return false;
        for (size_t i = before; i < sessions.size(); ++i) sessions[i].TableID = table.id;
    }
    addSessionCosts(sessions, tablesOf(archives, archive_type::kSessionDetail, kSessionDetailTable));
    for (SessionStatistics& s : sessions)
        s.InOutGbytes = InOutGbytes(s.AcctInputGigawords, s.AcctInputBytes, s.AcctOutputGigawords, s.AcctOutputBytes);
    out = std::move(sessions);
    return true;
}

// ---- Telephony --------------------------------------------------------------

// The detail table each call log is joined with. The live log goes with the
// live detail table. Archived logs go with the archived detail tables at the
// same position when both lists are equally long; otherwise each archived log
// takes the first unused detail archive of exactly its period, and a log
// without one is read without cost rows (every call costs 0).
std::vector<std::optional<std::string>> pairCallTables(const std::vector<ArchiveTable>& logs,
                                                       const std::vector<ArchiveTable>& details) {
    std::vector<std::optional<std::string>> paired;
    if (logs.size() == details.size()) {
        for (const ArchiveTable& d : details) paired.push_back(quoteTable(d.TableName));
    } else {
        std::vector<bool> used(details.size(), false);
        for (const ArchiveTable& l : logs) {
            std::optional<std::string> match;
            for (size_t i = 0; i < details.size() && !match; ++i) {
                if (!used[i] && details[i].StartDate == l.StartDate && details[i].EndDate == l.EndDate) {
                    used[i] = true;
                    match = quoteTable(details[i].TableName);
                }
            }
            if (!match) logging::Warn("No call detail archive for the call log archive " + l.TableName);
            paired.push_back(std::move(match));
        }
    }
    paired.push_back(quoteTable(kCallDetailTable));
    return paired;
}

}  // namespace

// ---- Pure pieces ------------------------------------------------------------

std::string FormatPaymentAmount(double amount) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return amount >= 0 ? "+" + std::string(buf) : std::string(buf);
}

Statistics ChargeLine(int64_t accountID, int64_t date, double discountWithTax, const std::string& serviceName) {
    const double shown = -discountWithTax;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", shown);
    if (shown < 0) return Statistics{accountID, serviceName, date, buf};
    return Statistics{accountID, "Payment revoke", date, "+" + std::string(buf)};
}

std::string InOutGbytes(int64_t inGigawords, int64_t inOctets, int64_t outGigawords, int64_t outOctets) {
    return std::to_string(inGigawords) + "." + std::to_string(inOctets / 1024) + "/" + std::to_string(outGigawords) +
           "." + std::to_string(outOctets / 1024);
}

bool IsPlainTableName(const std::string& name) {
    std::string_view s = name;
    size_t dot = s.find('.');
    if (dot == std::string_view::npos) return isIdentifier(s);
    return isIdentifier(s.substr(0, dot)) && isIdentifier(s.substr(dot + 1));
}

// ---- Queries ------------------------------------------------------------

bool GetUserStatistics(const User& user, std::optional<std::vector<Statistics>>& out, std::string* error) {
    out.reset();
    const std::vector<int64_t> ids = accountIDs(user);
    if (ids.empty()) return true;
    const Customer customer{&ids};
    const Dates dates{nowUnix() - kRecentStatisticsSeconds, std::nullopt};
    std::vector<Statistics> lines;
    if (!readPayments({quoteTable(kPaymentsTable), 0}, customer, dates, lines, error)) return false;
    if (!readCharges({quoteTable(kChargesTable), 0}, customer, dates, lines, error)) return false;
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Statistics& a, const Statistics& b) { return a.Date > b.Date; });
    if (!lines.empty()) out = std::move(lines);
    return true;
}

bool GetFullUserStatistics(const User& user, const RangeDate& range, std::vector<Statistics>& out,
                           std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = accountIDs(user);
    if (ids.empty()) return true;
    return fullStatistics(Customer{&ids}, range, true, out, error);
}

bool GetFullUserStatisticsAll(const RangeDate& range, std::vector<Statistics>& out, std::string* error) {
    return fullStatistics(Customer{}, range, false, out, error);
}

bool GetUserBlockStatistics(int64_t uid, const RangeDate& range, std::vector<BlockStatistics>& out,
                            std::string* error) {
    return blockStatistics(uid, range, out, error);
}

bool GetUserBlockStatisticsAll(const RangeDate& range, std::vector<BlockStatistics>& out, std::string* error) {
    if (!blockStatistics(std::nullopt, range, out, error)) return false;
    std::stable_sort(out.begin(), out.end(),
                     [](const BlockStatistics& a, const BlockStatistics& b) { return a.StartDate < b.StartDate; });
    return true;
}

bool GetUserSessions(int64_t uid, const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error) {
    return userSessions(uid, range, out, error);
}

bool GetUserSessionsAll(const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error) {
    if (!userSessions(std::nullopt, range, out, error)) return false;
    std::stable_sort(out.begin(), out.end(), [](const SessionStatistics& a, const SessionStatistics& b) {
        return a.LastUpdateDate < b.LastUpdateDate;
    });
    return true;
}

bool GetUserTrafficStat(const User& user, const RangeDate& range, std::vector<TrafficStat>& out,
                        std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = accountIDs(user);
    if (ids.empty()) return true;
    const Customer customer{&ids};
    std::vector<ArchiveTable> archives;
    if (!readArchives({archive_type::kTrafficCharges}, &range, true, archives, error)) return false;

    std::vector<TrafficStat> merged;
    std::unordered_map<std::string, size_t> byClass;
    for (const std::string& table : tablesOf(archives, archive_type::kTrafficCharges, kTrafficTable)) {
        const std::string sql =
            "SELECT tc.t_class_name, dt.account_id, SUM(dt.bytes), dt.base_cost, dt.discount_date, "
            "SUM(dt.discount), SUM(dt.discount_with_tax) FROM " +
            table + " dt INNER JOIN t_class tc ON dt.t_class=tc.id WHERE 1 = 1" + customer.Condition("dt.account_id") +
            " AND tc.is_deleted = 0 AND dt.discount_date > ? AND dt.discount_date < ? "
            "GROUP BY tc.t_class_name, dt.account_id, dt.base_cost, dt.discount_date "
            "ORDER BY dt.discount_date DESC";
        Params params;
        customer.Bind(params);
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        Rows rows;
        std::string err;
        if (!Handle()->Query(sql, params, rows, &err)) {
            logging::Info(err);
            setError(error, err);
            return false;
        }
        for (size_t r = 0; r < rows.Size(); ++r) {
            TrafficStat row;
            const bool read = rows.ScanColumn(r, 0, row.TclassName, &err) && rows.ScanColumn(r, 1, row.AccID, &err) &&
                              rows.ScanColumn(r, 2, row.Bytes, &err) && rows.ScanColumn(r, 3, row.BaseCost, &err) &&
                              rows.ScanColumn(r, 4, row.DiscountDate, &err) &&
                              rows.ScanColumn(r, 5, row.Charge, &err) &&
                              rows.ScanColumn(r, 6, row.ChargeWithTax, &err);
            if (!read) {
                logging::Error(err);
                setError(error, err);
                return false;
            }
            auto [it, fresh] = byClass.emplace(row.TclassName, merged.size());
            if (fresh) {
                merged.push_back(std::move(row));
                continue;
            }
            TrafficStat& total = merged[it->second];
            total.Bytes += row.Bytes;
            total.Charge += row.Charge;
            total.ChargeWithTax += row.ChargeWithTax;
        }
    }
    out = std::move(merged);
    return true;
}

bool GetTelephonyReports(const User& user, const RangeDate& range, std::vector<TelephonyStat>& out,
                         std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = accountIDs(user);
    if (ids.empty()) return true;
    const Customer customer{&ids};
    std::vector<ArchiveTable> logArchives;
    std::vector<ArchiveTable> detailArchives;
    if (!readArchives({archive_type::kCallLog}, &range, true, logArchives, error)) return false;
    if (!readArchives({archive_type::kCallDetail}, &range, true, detailArchives, error)) return false;

    const std::vector<std::string> logs = tablesOf(logArchives, archive_type::kCallLog, kCallLogTable);
    const std::vector<std::optional<std::string>> details = pairCallTables(logArchives, detailArchives);
    std::vector<TelephonyStat> calls;
    for (size_t i = 0; i < logs.size(); ++i) {
        std::string sql = "SELECT session_start_date, Acct_Session_Time, Called_Station_Id, Calling_Station_Id, "
                          "User_Name, Acct_Status_Type, ";
        if (details[i]) {
            sql += "IFNULL(detail.sum_cost, 0.0) AS cost, h323_disconnect_cause, zone_id, did FROM " + logs[i] +
                   " tsl LEFT JOIN " + *details[i] + " detail ON tsl.id=detail.dhs_sess_id";
        } else {
            sql += "0.0 AS cost, h323_disconnect_cause, zone_id, did FROM " + logs[i] + " tsl";
        }
        sql += " WHERE 1 = 1" + customer.Condition("tsl.account_id") +
               " AND tsl.recv_date >= ? AND tsl.recv_date <= ? ORDER BY tsl.recv_date DESC";
        Params params;
        customer.Bind(params);
        params.emplace_back(range.StartDate);
        params.emplace_back(range.EndDate);
        if (!selectInto(sql, params, RowLog::Error, calls, error)) return false;
    }
    out = std::move(calls);
    return true;
}

}  // namespace db
