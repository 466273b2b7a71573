#pragma once
// A customer's usage statistics from the billing tables: payments and
// charges, block periods, access sessions with their cost, IP traffic per
// traffic class and telephone calls. Read only.
//
// The core moves old rows of its large accounting tables into archived
// copies listed in `archives`; most queries therefore run once over each
// archived copy that may hold rows of the period and then over the live
// table, and join the results in that order.
//
// Every query returns true with its records in `out`, or false with the
// error in *error and `out` empty (also when some tables had been read).
// Failures are logged where they arise. A query fails also when the list of
// archives cannot be read: it never answers without the archived rows as
// though there were none.
//
// Families:
//   - a query taking a User reads the ids of the user's Accounts, in order;
//   - a query taking a user id finds the accounts through the live links of
//     users_accounts;
//   - a query ending in All reads every account (the report cache's fill).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/fields.hpp"
#include "db/users.hpp"
#include "json/fields.hpp"

namespace db {

// A period in Unix seconds.
struct RangeDate {
    int64_t StartDate = 0;
    int64_t EndDate = 0;
};

// The table a line was read from.
enum class LineSource : uint8_t { None, Payment, Charge };

// One payment or charge line. Source, TableID and RowID name the row it was
// read from: its kind, its table (the `archives` id of an archived copy, 0 for
// the live table) and its id in that table. An archived copy numbers its rows
// itself, so its ids repeat those of the live table and of other copies: only
// the table and the id together know a row read twice as one. They are not
// shown and not part of the line's value: two lines are equal when they show
// the same.
struct Statistics {
    int64_t AccountID = 0;
    std::string EventName;
    int64_t Date = 0;               // Unix seconds
    std::string PaymentInCurrency;  // signed amount, two decimals ("+5.00", "-12.50")
    int64_t RowID = 0;
    LineSource Source = LineSource::None;
    int64_t TableID = 0;
    friend bool operator==(const Statistics& a, const Statistics& b) {
        return a.AccountID == b.AccountID && a.EventName == b.EventName && a.Date == b.Date &&
               a.PaymentInCurrency == b.PaymentInCurrency;
    }
};
JSON_FIELDS(Statistics) {
    v("account_id", s.AccountID);
    v("event_name", s.EventName);
    v("actual_date", s.Date);
    v("payment_incurrency", s.PaymentInCurrency);
}

// One block period of an account. ID (the blocks_info row) is not shown and
// not part of the value, as with Statistics.
struct BlockStatistics {
    int64_t AccountID = 0;
    int64_t BlockType = 0;
    int64_t StartDate = 0;
    int64_t ExpireDate = 0;
    int64_t ID = 0;
    friend bool operator==(const BlockStatistics& a, const BlockStatistics& b) {
        return a.AccountID == b.AccountID && a.BlockType == b.BlockType && a.StartDate == b.StartDate &&
               a.ExpireDate == b.ExpireDate;
    }
};
DB_FIELDS(BlockStatistics) {
    v("account_id", s.AccountID);
    v("block_type", s.BlockType);
    v("start_date", s.StartDate);
    v("expire_date", s.ExpireDate);
    v("id", s.ID);
}
JSON_FIELDS(BlockStatistics) {
    v("account_id", s.AccountID);
    v("block_type", s.BlockType);
    v("start_date", s.StartDate);
    v("expire_date", s.ExpireDate);
}

// One access session; InOutGbytes and TotalCost are computed. TableID names
// the session log it was read from, as with Statistics; it is not shown and
// not part of the value.
struct SessionStatistics {
    int64_t ID = 0;
    int64_t AccountID = 0;
    uint32_t LastUpdateDate = 0;
    std::string UserName;
    int64_t AcctInputBytes = 0;
    int64_t AcctOutputBytes = 0;
    uint64_t AcctSessionTime = 0;
    int64_t AcctInputGigawords = 0;
    int64_t AcctOutputGigawords = 0;
    std::string InOutGbytes;
    float TotalCost = 0;
    int64_t TableID = 0;
    friend bool operator==(const SessionStatistics& a, const SessionStatistics& b) {
        return a.ID == b.ID && a.AccountID == b.AccountID && a.LastUpdateDate == b.LastUpdateDate &&
               a.UserName == b.UserName && a.AcctInputBytes == b.AcctInputBytes &&
               a.AcctOutputBytes == b.AcctOutputBytes && a.AcctSessionTime == b.AcctSessionTime &&
               a.AcctInputGigawords == b.AcctInputGigawords && a.AcctOutputGigawords == b.AcctOutputGigawords &&
               a.InOutGbytes == b.InOutGbytes && a.TotalCost == b.TotalCost;
    }
};
JSON_FIELDS(SessionStatistics) {
    v("id", s.ID);
    v("account_id", s.AccountID);
    v("last_update_date", s.LastUpdateDate);
    v("User_Name", s.UserName);
    v("Acct_Input_Octets", s.AcctInputBytes);
    v("Acct_Output_Octets", s.AcctOutputBytes);
    v("Acct_Session_Time", s.AcctSessionTime);
    v("Acct_Input_Gigawords", s.AcctInputGigawords);
    v("Acct_Output_Gigawords", s.AcctOutputGigawords);
    v("in/out_gbytes", s.InOutGbytes);
    v("Total_cost", s.TotalCost);
}

// The IP traffic of one traffic class; its JSON keys are its field names.
struct TrafficStat {
    std::string TclassName;
    int32_t DiscountDate = 0;
    int64_t AccID = 0;
    int64_t Bytes = 0;
    float BaseCost = 0;
    float Charge = 0;
    float ChargeWithTax = 0;
    friend bool operator==(const TrafficStat&, const TrafficStat&) = default;
};
JSON_FIELDS(TrafficStat) {
    v("TclassName", s.TclassName);
    v("DiscountDate", s.DiscountDate);
    v("AccID", s.AccID);
    v("Bytes", s.Bytes);
    v("BaseCost", s.BaseCost);
    v("Charge", s.Charge);
    v("ChargeWithTax", s.ChargeWithTax);
}

// One telephone call.
struct TelephonyStat {
    int32_t StartDate = 0;
    int32_t SessionTime = 0;
    std::string CalledID;
    std::string CallingID;
    std::string UserName;
    int32_t Status = 0;
    float Cost = 0;
    std::string DisconnectCause;
    int32_t ZoneID = 0;
    int32_t DirID = 0;
    friend bool operator==(const TelephonyStat&, const TelephonyStat&) = default;
};
DB_FIELDS(TelephonyStat) {
    v("session_start_date", s.StartDate);
    v("Acct_Session_Time", s.SessionTime);
    v("Called_Station_Id", s.CalledID);
    v("Calling_Station_Id", s.CallingID);
    v("User_Name", s.UserName);
    v("Acct_Status_Type", s.Status);
    v("cost", s.Cost);
    v("h323_disconnect_cause", s.DisconnectCause);
    v("zone_id", s.ZoneID);
    v("did", s.DirID);
}
JSON_FIELDS(TelephonyStat) {
    v("session_start_date", s.StartDate);
    v("session_time", s.SessionTime);
    v("called_id", s.CalledID);
    v("calling_id", s.CallingID);
    v("user_name", s.UserName);
    v("status_type", s.Status);
    v("cost", s.Cost);
    v("disconnect_cause", s.DisconnectCause);
    v("zone_id", s.ZoneID);
    v("dir_id", s.DirID);
}

// One row of `archives`: an archived copy of a large table.
struct ArchiveTable {
    int64_t ID = 0;
    int64_t ArchiveID = 0;
    int64_t TableType = 0;
    std::string TableName;
    int64_t StartDate = 0;
    int64_t EndDate = 0;
};
DB_FIELDS(ArchiveTable) {
    v("id", s.ID);
    v("archive_id", s.ArchiveID);
    v("table_type", s.TableType);
    v("table_name", s.TableName);
    v("start_date", s.StartDate);
    v("end_date", s.EndDate);
}

// The table_type of each archived table kind.
namespace archive_type {
inline constexpr int64_t kCharges = 1;         // discount_transactions_all
inline constexpr int64_t kTrafficCharges = 2;  // discount_transactions_iptraffic_all
inline constexpr int64_t kCallLog = 3;         // tel_sessions_log
inline constexpr int64_t kCallDetail = 4;      // tel_sessions_detail
inline constexpr int64_t kSessionLog = 5;      // dhs_sessions_log
inline constexpr int64_t kSessionDetail = 6;   // dhs_sessions_detail
inline constexpr int64_t kPayments = 7;        // payment_transactions
}  // namespace archive_type

// How far back the recent lines of GetUserStatistics reach (91.3125 days).
inline constexpr int64_t kRecentStatisticsSeconds = 7889400;

// ---- Pure pieces of the queries (exposed for tests) -------------------------

// A payment's amount: "%.2f", with "+" in front when it is 0 or more.
std::string FormatPaymentAmount(double amount);
// A charge's line: the service name and the negated amount, or "Payment
// revoke" with "+" in front for a negative charge (a refund).
Statistics ChargeLine(int64_t accountID, int64_t date, double discountWithTax, const std::string& serviceName);
// "<in gigawords>.<in octets/1024>/<out gigawords>.<out octets/1024>".
std::string InOutGbytes(int64_t inGigawords, int64_t inOctets, int64_t outGigawords, int64_t outOctets);
// An archived table's name is used in a statement only when it is a plain
// identifier: 1 to 64 ASCII letters, digits and underscores.
bool IsPlainTableName(const std::string& name);

// ---- Queries ------------------------------------------------------------

// The payments and charges of the live tables dated after now - 7,889,400,
// newest first (payments before charges on equal dates). out is nothing (no
// list at all) when no line results, for a user without accounts and on
// failure.
bool GetUserStatistics(const User& user, std::optional<std::vector<Statistics>>& out, std::string* error);
// The payments and charges of the user's accounts strictly inside the
// period, over the archives and live tables, oldest first.
bool GetFullUserStatistics(const User& user, const RangeDate& range, std::vector<Statistics>& out,
                           std::string* error);
// GetFullUserStatistics for every account.
bool GetFullUserStatisticsAll(const RangeDate& range, std::vector<Statistics>& out, std::string* error);
// The blocks of the user's linked accounts that started strictly inside the
// period, in database order.
bool GetUserBlockStatistics(int64_t uid, const RangeDate& range, std::vector<BlockStatistics>& out,
                            std::string* error);
// The same for every linked account (once per link), earliest start first.
bool GetUserBlockStatisticsAll(const RangeDate& range, std::vector<BlockStatistics>& out, std::string* error);
// The sessions of the user's linked accounts updated strictly inside the
// period: per session log (archived ones first) the 100 newest, each with
// its cost: the sum of the rows of every session-detail table, archived and
// live, whose dhs_sess_id is the session's id.
bool GetUserSessions(int64_t uid, const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error);
// The same for every linked account (once per link), without a limit,
// earliest update first.
bool GetUserSessionsAll(const RangeDate& range, std::vector<SessionStatistics>& out, std::string* error);
// The IP traffic of the user's accounts strictly inside the period, one
// record per traffic class (first-seen order).
bool GetUserTrafficStat(const User& user, const RangeDate& range, std::vector<TrafficStat>& out,
                        std::string* error);
// The calls of the user's accounts received inside the period (bounds
// included), newest first per log table, archived logs first; a call is
// given once per cost row, with cost 0 when it has none.
bool GetTelephonyReports(const User& user, const RangeDate& range, std::vector<TelephonyStat>& out,
                         std::string* error);

}  // namespace db
