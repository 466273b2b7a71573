#pragma once
// The report cache: a year of every account's payment and charge lines,
// block periods and access sessions in memory, so that the statistics
// endpoints need not query the live and archived tables on every request.
//
// Switched on by use_report_cache ("true" exactly). A background task fills
// it once with a year of rows of all accounts and then, every
// report_cache_updater_timeout minutes (60 by default), drops rows older
// than a year and adds the rows since its previous refresh. The windows of
// two refreshes overlap, and each row is held once (by its table and its id
// there: archived copies number their rows themselves). The done flag
// (IsDone) is false while a fill or a prune runs, after a fill one of whose
// queries failed (until a fill succeeds: a refresh then reads the failed
// window again, the initial year included), and always when the cache is
// off: the endpoints then query the database directly, never a cache that
// lacks rows.
//
// One lock (mu) guards the map and every entry; it is held for a whole fill
// (its three queries included), a whole prune and each Fetch. The done flag
// is written only under mu and read without it. Nothing on an I/O loop waits
// for mu blocked (concurrent::IoMutex): a fiber's Fetch waits parked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "db/stats.hpp"
#include "db/users.hpp"

namespace stats {

// The rows of one account, each list in the order the rows were added.
struct ReportsStats {
    std::vector<db::Statistics> FullStat;
    std::vector<db::BlockStatistics> BlockStat;
    std::vector<db::SessionStatistics> SessionStat;
};

// Keeps the cache's settings record (use_report_cache and its refresh
// period), read by Init and by each refresh; calling it again replaces it.
void Configure(const config::ReportCacheSettings& settings);

// Start-up step: empties the cache, clears the done flag and, when
// use_report_cache is "true", starts the fill task. Returns at once. Calling
// it again (tests) ends a task started before at its next wait.
void Init();

// The cache may be read.
bool IsDone();

// Every payment and charge line held for each of the user's accounts, account
// after account in the order of the user's accounts. A fill holds the cache
// across its statements: a read waits for it up to the deadline of the
// request it serves (runtime::fiber::Deadline(); in a fiber parked), then
// fails as a statement that ran out: an Error line, *error set, no rows.
std::vector<db::Statistics> FetchStatsViaUser(const db::User& sessionUser, std::string* error = nullptr);
// With rangeDate "12" every row held; otherwise the rows dated strictly
// inside rangeD (by actual_date, start_date and last_update_date).
std::vector<db::Statistics> FetchFullStatsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                  const db::RangeDate& rangeD, std::string* error = nullptr);
std::vector<db::BlockStatistics> FetchBlockViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                   const db::RangeDate& rangeD, std::string* error = nullptr);
std::vector<db::SessionStatistics> FetchSessionsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                        const db::RangeDate& rangeD, std::string* error = nullptr);

// ---- Steps of the fill task (exposed for tests) ------------------------------

// Adds the rows of the all-accounts queries for the period behind those held;
// a row held already (a payment, charge, block or session row of the same
// table with the same id) is not added again, its copy is replaced by the
// fresh one. A failed query is logged and its kind of rows left out, and the
// cache is not done until a fill succeeds.
void FillCache(const db::RangeDate& rangeD);
// Drops every row dated at or before nowTime minus a year.
void RemoveOldCacheRecords(int64_t nowTime);

// The refresh period in minutes from report_cache_updater_timeout: 60 when
// unset or empty, and (logged at Error) when not a whole number of at least 1.
int64_t UpdaterPeriodMinutes();
// The period a refresh at now fills: it reaches back before the end of the
// previous window (the initial fill's or the previous refresh's) by the time
// that window's fill took and a minute more, so that a row committed while
// that fill ran, or dated in the second it ended, is read by this one.
db::RangeDate RefreshRange(int64_t now, int64_t lastEnd, int64_t lastFillSeconds);

}  // namespace stats
