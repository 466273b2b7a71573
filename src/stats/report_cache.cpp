#include "stats/report_cache.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/expiring_map.hpp"
#include "common/strconv.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "stats/period.hpp"

namespace stats {

namespace {

constexpr int64_t kDefaultUpdaterMinutes = 60;
// Ten years: longer waits are cut to this (a clock overflow would end them at once).
constexpr int64_t kMaxUpdaterMinutes = 5259600;

// Entries are changed in place, under mu only; the map itself stores the
// pointers without expiry and without a sweeper.
using EntryMap = common::ExpiringMap<std::shared_ptr<ReportsStats>>;

struct ReportsCache {
    std::mutex mu;
    std::unique_ptr<EntryMap> cache = newMap();
    // Bumped by Init; a task of an earlier generation stops at its next step.
    uint64_t generation = 0;
    std::condition_variable wake;  // signalled when generation changes

    static std::unique_ptr<EntryMap> newMap() {
        return std::make_unique<EntryMap>(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero());
    }

    // The entry of the account; created empty when missing (makeEmptyCache).
    ReportsStats& entry(int64_t accountID) {
        const std::string key = std::to_string(accountID);
        if (auto held = cache->GetShared(key)) return **held;
        auto fresh = std::make_shared<ReportsStats>();
        cache->Set(key, fresh);
        return *fresh;
    }

    std::shared_ptr<ReportsStats> find(int64_t accountID) const {
        auto held = cache->GetShared(std::to_string(accountID));
        return held ? *held : nullptr;
    }
};

// Process-wide and never destroyed: the fill task may outlive main.
ReportsCache& reportsCacheAll() {
    static ReportsCache* c = new ReportsCache;
    return *c;
}

std::atomic<bool> isDone{false};

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

bool inRange(int64_t date, const db::RangeDate& r) { return r.StartDate < date && date < r.EndDate; }

// The Fetch frame: the rows of each account's list, in the user's order.
template <class Row, class List, class Date>
std::vector<Row> fetch(const db::User& user, List ReportsStats::*list, bool everything, const db::RangeDate& r,
                       Date date) {
    std::vector<Row> out;
    ReportsCache& c = reportsCacheAll();
    std::lock_guard<std::mutex> lock(c.mu);
    for (const db::Account& account : user.Accounts) {
        auto held = c.find(account.ID);
        if (!held) continue;
        for (const Row& row : (*held).*list)
            if (everything || inRange(date(row), r)) out.push_back(row);
    }
    return out;
}

// Keeps the rows dated after yearAgo, in order.
template <class Row, class Date>
void keepNewer(std::vector<Row>& rows, int64_t yearAgo, Date date) {
    std::erase_if(rows, [&](const Row& row) { return !(static_cast<int64_t>(date(row)) > yearAgo); });
}

// The fill; with a generation, only while Init has not been called since.
void fill(const db::RangeDate& rangeD, std::optional<uint64_t> generation) {
    ReportsCache& c = reportsCacheAll();
    std::lock_guard<std::mutex> lock(c.mu);
    if (generation && *generation != c.generation) return;
    isDone = false;

    std::string error;
    std::vector<db::Statistics> full;
    if (!db::GetFullUserStatisticsAll(rangeD, full, &error)) {
        logging::Error("Fail while getted full user stat, err:" + error);
    } else {
        for (db::Statistics& row : full) c.entry(row.AccountID).FullStat.push_back(std::move(row));
    }

    std::vector<db::BlockStatistics> blocks;
    if (!db::GetUserBlockStatisticsAll(rangeD, blocks, &error)) {
        logging::Error("Fail while getted block user stat, err:" + error);
    } else {
        for (db::BlockStatistics& row : blocks) c.entry(row.AccountID).BlockStat.push_back(std::move(row));
    }

    std::vector<db::SessionStatistics> sessions;
    if (!db::GetUserSessionsAll(rangeD, sessions, &error)) {
        logging::Error("Fail while getted  user sessions stat, err:" + error);
    } else {
        for (db::SessionStatistics& row : sessions) c.entry(row.AccountID).SessionStat.push_back(std::move(row));
    }

    isDone = true;
}

// Waits the period; false when Init was called meanwhile (the task ends).
bool waitPeriod(std::chrono::minutes period, uint64_t generation) {
    ReportsCache& c = reportsCacheAll();
    std::unique_lock<std::mutex> lock(c.mu);
    return !c.wake.wait_for(lock, period, [&] { return c.generation != generation; });
}

// The refresh task (updaterCache): runs until the process ends.
void updaterCache(uint64_t generation) {
    const int64_t minutes = UpdaterPeriodMinutes();
    std::optional<int64_t> lastEnd;
    while (waitPeriod(std::chrono::minutes(minutes), generation)) {
        const int64_t now = nowUnix();
        removeOldCacheRecords(now);
        fill(RefreshRange(now, lastEnd, minutes * 60), generation);
        logging::Info("Update report cache is done");
        lastEnd = now;
    }
}

// The fill task (initCache): a year of rows, then the refresh task.
void initCache(uint64_t generation) {
    const int64_t now = nowUnix();
    logging::Info("Was started cache filling, while it in progress requests will be send in DB dirrectly");
    fill(db::RangeDate{now - kYearSeconds, now}, generation);
    logging::Info("Report cache filling is done");
    updaterCache(generation);
}

}  // namespace

void Init() {
    ReportsCache& c = reportsCacheAll();
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        isDone = false;
        c.cache = ReportsCache::newMap();
        generation = ++c.generation;
    }
    c.wake.notify_all();
    if (config::Get("use_report_cache") != "true") return;
    std::thread([generation] { initCache(generation); }).detach();
}

bool IsDone() { return isDone.load(); }

std::vector<db::Statistics> FetchStatsViaUser(const db::User& sessionUser) {
    return fetch<db::Statistics>(sessionUser, &ReportsStats::FullStat, true, {},
                                 [](const db::Statistics& s) { return s.Date; });
}

std::vector<db::Statistics> FetchFullStatsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                  const db::RangeDate& rangeD) {
    return fetch<db::Statistics>(sessionUser, &ReportsStats::FullStat, rangeDate == kWholeYearKey, rangeD,
                                 [](const db::Statistics& s) { return s.Date; });
}

std::vector<db::BlockStatistics> FetchBlockViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                   const db::RangeDate& rangeD) {
    return fetch<db::BlockStatistics>(sessionUser, &ReportsStats::BlockStat, rangeDate == kWholeYearKey, rangeD,
                                      [](const db::BlockStatistics& b) { return b.StartDate; });
}

std::vector<db::SessionStatistics> FetchSessionsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                        const db::RangeDate& rangeD) {
    return fetch<db::SessionStatistics>(
        sessionUser, &ReportsStats::SessionStat, rangeDate == kWholeYearKey, rangeD,
        [](const db::SessionStatistics& s) { return static_cast<int64_t>(s.LastUpdateDate); });
}

void fillCache(const db::RangeDate& rangeD) { fill(rangeD, std::nullopt); }

void removeOldCacheRecords(int64_t nowTime) {
    logging::Info("Start of report cache garbage collector");
    ReportsCache& c = reportsCacheAll();
    std::lock_guard<std::mutex> lock(c.mu);
    isDone = false;
    const int64_t yearAgo = nowTime - kYearSeconds;
    for (auto& held : c.cache->Snapshot()) {
        ReportsStats& e = *held.value;
        keepNewer(e.FullStat, yearAgo, [](const db::Statistics& s) { return s.Date; });
        keepNewer(e.BlockStat, yearAgo, [](const db::BlockStatistics& b) { return b.StartDate; });
        keepNewer(e.SessionStat, yearAgo, [](const db::SessionStatistics& s) { return s.LastUpdateDate; });
    }
    logging::Info("Done of report cache garbage collector");
    isDone = true;
}

int64_t UpdaterPeriodMinutes() {
    const std::string value = config::Get("report_cache_updater_timeout");
    if (value.empty()) return kDefaultUpdaterMinutes;
    int64_t minutes = 0;
    std::string error;
    if (!common::ParseInt(value, minutes, &error)) {
        logging::Error("report_cache_updater_timeout is not a whole number, refreshing every 60 minutes: " + error);
        return kDefaultUpdaterMinutes;
    }
    if (minutes < 1) {
        logging::Error("report_cache_updater_timeout is less than 1, refreshing every 60 minutes");
        return kDefaultUpdaterMinutes;
    }
    if (minutes > kMaxUpdaterMinutes) {
        logging::Error("report_cache_updater_timeout is more than ten years, refreshing every ten years");
        return kMaxUpdaterMinutes;
    }
    return minutes;
}

db::RangeDate RefreshRange(int64_t now, std::optional<int64_t> lastEnd, int64_t periodSeconds) {
    return db::RangeDate{lastEnd ? *lastEnd : now - periodSeconds, now};
}

}  // namespace stats
