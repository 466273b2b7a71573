// Statements of account: payments and charges, recent and over a period,
// and blocks.

#include "db/stats.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

#include "db/database.hpp"
#include "db/stats_tables.hpp"
#include "sys/wall_clock.hpp"

namespace db {

namespace {

using namespace stats_tables;

// ---- Rows before they become lines ------------------------------------------

struct PaymentTransactions {
    int64_t ID = 0;
    int64_t AccountID = 0;
    int64_t Date = 0;
    double PaymentInCurrency = 0;
    std::string PaymentMethodName;
};
// The names given here are those of the result columns of readPayments' SELECT, so an alias there,
// such as payment_method_name for pm.name, has to change together with its entry here.
DB_FIELDS(PaymentTransactions) {
    v("id", s.ID);
    v("account_id", s.AccountID);
    v("actual_date", s.Date);
    v("payment_incurrency", s.PaymentInCurrency);
    v("payment_method_name", s.PaymentMethodName);
}

// One charge as readCharges selects it. DiscountWithTax still has the table's sign, positive for
// money taken; ChargeLine turns it round for display.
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

// ---- Payments and charges ---------------------------------------------------

// The period condition: after start, and before end when one is given.
struct Dates {
    int64_t start = 0;
    std::optional<int64_t> end;
};

// Builds only the text, with a leading space so that it can be appended to a WHERE clause: for
// "pt.actual_date" with an end it gives " AND pt.actual_date > ? AND pt.actual_date < ?". The
// column goes into the SQL as it stands, so pass a name fixed in the code; the dates themselves go
// through bindDates.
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

// Must add one value for each mark dateCondition wrote, start before end. Both test dates.end, so
// change the two together.
void bindDates(Params& params, const Dates& dates) {
    params.emplace_back(dates.start);
    if (dates.end) params.emplace_back(*dates.end);
}

// Appends to out without clearing it, which lets a caller gather several tables into one list. The
// inner join leaves out a payment whose method has no row in payment_methods.
bool readPayments(const SourceTable& table, const Customer& customer, const Dates& dates,
                  std::vector<Statistics>& out, std::string* error) {
    std::string sql =
        "SELECT pt.id, pt.account_id, pt.actual_date, pt.payment_incurrency, pm.name AS payment_method_name FROM " +
        table.name +
        " pt INNER JOIN payment_methods pm ON pt.method = pm.id WHERE 1 = 1" + customer.Condition("pt.account_id") +
        dateCondition("pt.actual_date", dates);
    Params params;
    // Values are bound by position: the customer's condition stands before the dates in the text,
    // so its values go first.
    customer.Bind(params);
    bindDates(params, dates);
    std::vector<PaymentTransactions> rows;
    if (!SelectInto(sql, params, RowLog::Info, rows, error)) return false;
    for (const PaymentTransactions& p : rows)
        out.push_back(Statistics{p.AccountID, p.PaymentMethodName, p.Date, FormatPaymentAmount(p.PaymentInCurrency),
                                 p.ID, LineSource::Payment, table.id});
    return true;
}

// Appends like readPayments, but the left join keeps a charge without a known service, under the
// name 'Payment'. Zero amounts are skipped. The parentheses around the OR matter: AND binds
// tighter, so without them rows with charge_type 7 would escape the customer condition.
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
    if (!SelectInto(sql, params, RowLog::Info, rows, error)) return false;
    for (const DiscountTransactions& d : rows) {
        // ChargeLine knows nothing of the row's origin, so the three fields that identify it are
        // filled in afterwards.
        Statistics line = ChargeLine(d.AccountID, d.Date, d.DiscountWithTax, d.ServiceName);
        line.RowID = d.ID;
        line.Source = LineSource::Charge;
        line.TableID = table.id;
        out.push_back(std::move(line));
    }
    return true;
}

bool fullStatistics(const Customer& customer, const RangeDate& range, std::vector<Statistics>& out,
                    std::string* error) {
    out.clear();
    std::vector<ArchiveTable> archives;
    // One read of the archive list serves both kinds; SourcesOf then picks the tables of each.
    if (!ReadArchives({archive_type::kPayments, archive_type::kCharges}, &range, archives, error))
        return false;
    const Dates dates{range.StartDate, range.EndDate};
    // Lines gather in a local list, so a failure at a later table leaves out empty rather than
    // partly filled.
    std::vector<Statistics> lines;
    for (const SourceTable& table : SourcesOf(archives, archive_type::kPayments, kPaymentsTable))
        if (!readPayments(table, customer, dates, lines, error)) return false;
    for (const SourceTable& table : SourcesOf(archives, archive_type::kCharges, kChargesTable))
        if (!readCharges(table, customer, dates, lines, error)) return false;
    // All payments were read before any charge, and the stable sort keeps that order among lines
    // of equal date.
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
    // Without a uid the condition is left out and every live link is read. With one, its mark
    // comes before the two dates, and so does its value.
    if (uid) {
        sql += " AND ua.uid = ?";
        params.emplace_back(*uid);
    }
    // Only the start is tested: for a period from 100 to 200, a block from 90 to 150 is left out,
    // and so is one starting at exactly 100, while one from 150 to 300 is included.
    sql += " AND bi.start_date > ? AND bi.start_date < ?";
    params.emplace_back(range.StartDate);
    params.emplace_back(range.EndDate);
    std::vector<BlockStatistics> rows;
    if (!SelectInto(sql, params, RowLog::Error, rows, error)) return false;
    out = std::move(rows);
    return true;
}

}  // namespace

// ---- Pure pieces ------------------------------------------------------------

std::string FormatPaymentAmount(double amount) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    // printf writes the minus sign itself, so only the plus has to be added.
    return amount >= 0 ? "+" + std::string(buf) : std::string(buf);
}

Statistics ChargeLine(int64_t accountID, int64_t date, double discountWithTax, const std::string& serviceName) {
    // A charge of 12.5 becomes -12.5 and is shown as "-12.50" under its service name; a refund of
    // -5 becomes 5 and is shown as "+5.00" under "Payment revoke".
    const double shown = -discountWithTax;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", shown);
    if (shown < 0) return Statistics{accountID, serviceName, date, buf};
    return Statistics{accountID, "Payment revoke", date, "+" + std::string(buf)};
}

// ---- Queries ------------------------------------------------------------

bool GetUserStatistics(const User& user, std::optional<std::vector<Statistics>>& out, std::string* error) {
    out.reset();
    const std::vector<int64_t> ids = AccountIDs(user);
    if (ids.empty()) return true;
    const Customer customer{&ids};
    // The clock is read once, so payments and charges share the same cut-off. With no end, rows
    // dated later than now are included too.
    const Dates dates{sys::UnixSeconds() - kRecentStatisticsSeconds, std::nullopt};
    std::vector<Statistics> lines;
    // The id 0 marks the live table; archives are not consulted here.
    if (!readPayments({QuoteTable(kPaymentsTable), 0}, customer, dates, lines, error)) return false;
    if (!readCharges({QuoteTable(kChargesTable), 0}, customer, dates, lines, error)) return false;
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Statistics& a, const Statistics& b) { return a.Date > b.Date; });
    if (!lines.empty()) out = std::move(lines);
    return true;
}

bool GetFullUserStatistics(const User& user, const RangeDate& range, std::vector<Statistics>& out,
                           std::string* error) {
    out.clear();
    const std::vector<int64_t> ids = AccountIDs(user);
    if (ids.empty()) return true;
    return fullStatistics(Customer{&ids}, range, out, error);
}

bool GetFullUserStatisticsAll(const RangeDate& range, std::vector<Statistics>& out, std::string* error) {
    // A Customer without a list of ids stands for every account.
    return fullStatistics(Customer{}, range, out, error);
}

bool GetUserBlockStatistics(int64_t uid, const RangeDate& range, std::vector<BlockStatistics>& out,
                            std::string* error) {
    // The uid always arrives as a set optional, so even 0 filters by user and does not select
    // everyone.
    return blockStatistics(uid, range, out, error);
}

bool GetUserBlockStatisticsAll(const RangeDate& range, std::vector<BlockStatistics>& out, std::string* error) {
    if (!blockStatistics(std::nullopt, range, out, error)) return false;
    // Blocks with equal starts stay in the order the database returned them.
    std::stable_sort(out.begin(), out.end(),
                     [](const BlockStatistics& a, const BlockStatistics& b) { return a.StartDate < b.StartDate; });
    return true;
}

}  // namespace db
