#include "stats/report_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "concurrent/expiring_map.hpp"
#include "concurrent/io_mutex.hpp"
#include "db/database.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "stats/period.hpp"
#include "sys/wall_clock.hpp"
#include "text/strconv.hpp"

namespace stats {

namespace {

config::Shared<config::ReportCacheSettings> g_settings;

constexpr int64_t kDefaultUpdaterMinutes = 60;
// How far a refresh reaches back before the previous window's end, beyond
// the time that window's fill took.
constexpr int64_t kRefreshOverlapSeconds = 60;
// Ten years: longer waits are cut to this (a clock overflow would end them at once).
constexpr int64_t kMaxUpdaterMinutes = 5259600;

// Entries are changed in place, under mu only; the map itself stores the
// pointers without expiry and without a sweeper.
using EntryMap = concurrent::ExpiringMap<std::shared_ptr<ReportsStats>>;

// A row of one kind: the table it was read from (its TableID; blocks have one
// table only) and its id in that table. Archived copies number their rows
// themselves, so an id alone may name rows of several tables.
struct RowKey {
    int64_t table = 0;
    int64_t id = 0;
    friend bool operator==(const RowKey&, const RowKey&) = default;
};
struct RowKeyHash {
    size_t operator()(const RowKey& k) const noexcept {
        const uint64_t h = static_cast<uint64_t>(k.id) ^ (static_cast<uint64_t>(k.table) * 0x9E3779B97F4A7C15ull);
        return std::hash<uint64_t>{}(h);
    }
};

// The rows held, by their table and id, for each kind of row: the account
// whose entry holds the row. A row read again (refreshes overlap) replaces its
// copy.
using HeldRows = std::unordered_map<RowKey, int64_t, RowKeyHash>;

struct ReportsCache {
    // Held by a fill across its statements: see IoMutex.
    concurrent::IoMutex mu{"the report cache"};
    std::unique_ptr<EntryMap> cache = newMap();
    HeldRows payments, charges, blocks, sessions;
    // Bumped by Init; a task of an earlier generation stops at its next step.
    uint64_t generation = 0;
    // The last fill read every kind of rows: the cache may be read. After a
    // failed query the statistics go to the database until a fill succeeds.
    bool complete = false;
    std::condition_variable_any wake;  // signalled when generation changes

    static std::unique_ptr<EntryMap> newMap() {
        return std::make_unique<EntryMap>(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero());
    }

    void clear() {
        complete = false;
        cache = newMap();
        payments.clear();
        charges.clear();
        blocks.clear();
        sessions.clear();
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

    // The index of a kind of row; none for a row without an id.
    HeldRows* heldOf(const db::Statistics& s) {
        if (s.RowID == 0) return nullptr;
        if (s.Source == db::LineSource::Payment) return &payments;
        if (s.Source == db::LineSource::Charge) return &charges;
        return nullptr;
    }
    HeldRows* heldOf(const db::BlockStatistics& b) { return b.ID == 0 ? nullptr : &blocks; }
    HeldRows* heldOf(const db::SessionStatistics& s) { return s.ID == 0 ? nullptr : &sessions; }

    // Adds a row behind those of its account, or, when its row is held
    // already, puts it in the place of the copy held.
    template <class Row>
    void add(std::vector<Row> ReportsStats::*list, Row row) {
        HeldRows* held = heldOf(row);
        const RowKey key = rowKey(row);
        if (held) {
            if (auto it = held->find(key); it != held->end()) {
                if (auto e = find(it->second)) {
                    for (Row& copy : (*e).*list) {
                        if (rowKey(copy) == key && heldOf(copy) == held) {
                            copy = std::move(row);
                            return;
                        }
                    }
                }
            }
            (*held)[key] = row.AccountID;
        }
        (entry(row.AccountID).*list).push_back(std::move(row));
    }

    // Drops the rows dated at or before yearAgo, in order, and forgets them.
    template <class Row, class Date>
    void keepNewer(std::vector<Row>& rows, int64_t yearAgo, Date date) {
        std::erase_if(rows, [&](const Row& row) {
            if (static_cast<int64_t>(date(row)) > yearAgo) return false;
            if (HeldRows* held = heldOf(row)) held->erase(rowKey(row));
            return true;
        });
    }

    static RowKey rowKey(const db::Statistics& s) { return {s.TableID, s.RowID}; }
    static RowKey rowKey(const db::BlockStatistics& b) { return {0, b.ID}; }
    static RowKey rowKey(const db::SessionStatistics& s) { return {s.TableID, s.ID}; }
};

// Process-wide and never destroyed: the fill task may outlive main.
ReportsCache& reportsCacheAll() {
    static ReportsCache* c = new ReportsCache;
    return *c;
}

std::atomic<bool> isDone{false};

bool inRange(int64_t date, const db::RangeDate& r) { return r.StartDate < date && date < r.EndDate; }

// The Fetch frame: the rows of each account's list, in the user's order. A
// fill holds the cache for as long as its statements take: a fiber waits for
// it parked (its loop serving the others), a thread blocked, either up to the
// deadline of the request it serves; then the read fails as a statement that
// ran out would (logged, error set, no rows).
template <class Row, class List, class Date>
std::vector<Row> fetch(const db::User& user, List ReportsStats::*list, bool everything, const db::RangeDate& r,
                       Date date, std::string* error) {
    std::vector<Row> out;
    ReportsCache& c = reportsCacheAll();
    if (!c.mu.LockUntil(runtime::fiber::Deadline())) {
        const std::string text = std::string(db::kErrTimedOut) + " (the report cache is being filled)";
        logging::Error("Report cache not read for user " + std::to_string(user.ID) + ": " + text);
        if (error) *error = text;
        return out;
    }
    std::lock_guard<concurrent::IoMutex> lock(c.mu, std::adopt_lock);
    for (const db::Account& account : user.Accounts) {
        auto held = c.find(account.ID);
        if (!held) continue;
        for (const Row& row : (*held).*list)
            if (everything || inRange(date(row), r)) out.push_back(row);
    }
    return out;
}

constexpr std::chrono::hours kFillTimeout{1};

// The fill; with a generation, only while Init has not been called since.
// False when a query failed: the cache is then not read (the statistics go to
// the database, which answers them or their failure) until a fill succeeds.
bool fill(const db::RangeDate& rangeD, std::optional<uint64_t> generation) {
    ReportsCache& c = reportsCacheAll();
    std::lock_guard<concurrent::IoMutex> lock(c.mu);
    if (generation && *generation != c.generation) return false;
    isDone = false;
    // A year of every account's rows may take the database longer than a
    // request's statements are given: the fill as a whole gets an hour.
    runtime::fiber::DeadlineScope deadline(std::chrono::steady_clock::now() + kFillTimeout);

    std::string error;
    bool complete = true;
    std::vector<db::Statistics> full;
    if (!db::GetFullUserStatisticsAll(rangeD, full, &error)) {
        logging::Error("Fail while getted full user stat, err:" + error);
        complete = false;
    } else {
        for (db::Statistics& row : full) c.add(&ReportsStats::FullStat, std::move(row));
    }

    std::vector<db::BlockStatistics> blocks;
    if (!db::GetUserBlockStatisticsAll(rangeD, blocks, &error)) {
        logging::Error("Fail while getted block user stat, err:" + error);
        complete = false;
    } else {
        for (db::BlockStatistics& row : blocks) c.add(&ReportsStats::BlockStat, std::move(row));
    }

    std::vector<db::SessionStatistics> sessions;
    if (!db::GetUserSessionsAll(rangeD, sessions, &error)) {
        logging::Error("Fail while getted  user sessions stat, err:" + error);
        complete = false;
    } else {
        for (db::SessionStatistics& row : sessions) c.add(&ReportsStats::SessionStat, std::move(row));
    }

    c.complete = complete;
    isDone = complete;
    return complete;
}

// Waits the period; false when Init was called meanwhile (the task ends).
bool waitPeriod(std::chrono::minutes period, uint64_t generation) {
    ReportsCache& c = reportsCacheAll();
    std::unique_lock<concurrent::IoMutex> lock(c.mu);
    return !c.wake.wait_for(lock, period, [&] { return c.generation != generation; });
}

// Seconds since start, rounded up.
int64_t secondsSince(std::chrono::steady_clock::time_point start) {
    const auto took = std::chrono::steady_clock::now() - start;
    return std::chrono::ceil<std::chrono::seconds>(took).count();
}

// The refresh task (updaterCache): runs until the process ends. lastEnd is
// the end of the window the initial fill read, lastFill how long it took.
void updaterCache(uint64_t generation, int64_t lastEnd, int64_t lastFill) {
    const int64_t minutes = UpdaterPeriodMinutes();
    while (waitPeriod(std::chrono::minutes(minutes), generation)) {
        const int64_t now = sys::UnixSeconds();
        RemoveOldCacheRecords(now);
        const auto started = std::chrono::steady_clock::now();
        const bool filled = fill(RefreshRange(now, lastEnd, lastFill), generation);
        lastFill = secondsSince(started);
        logging::Info("Update report cache is done");
        // A window that was not read whole is read again by the next refresh
        // (a row read again replaces its copy).
        if (filled) lastEnd = now;
    }
}

// The fill task (initCache): a year of rows, then the refresh task.
void initCache(uint64_t generation) {
    const int64_t now = sys::UnixSeconds();
    logging::Info("Was started cache filling, while it in progress requests will be send in DB dirrectly");
    const auto started = std::chrono::steady_clock::now();
    const bool filled = fill(db::RangeDate{now - kYearSeconds, now}, generation);
    const int64_t took = secondsSince(started);
    logging::Info("Report cache filling is done");
    // A failed fill is read again whole by the first refresh.
    updaterCache(generation, filled ? now : now - kYearSeconds, took);
}

}  // namespace

void Configure(const config::ReportCacheSettings& settings) { g_settings.Set(settings); }

void Init() {
    ReportsCache& c = reportsCacheAll();
    uint64_t generation = 0;
    {
        std::lock_guard<concurrent::IoMutex> lock(c.mu);
        isDone = false;
        c.clear();
        generation = ++c.generation;
    }
    c.wake.notify_all();
    const auto settings = g_settings.Get();
    if (!config::SwitchOn(settings.get(), "use_report_cache", settings->use_report_cache, "true", "false",
                          "the report cache is off"))
        return;
    std::thread([generation] {
        logging::PrepareThread("report cache");
        initCache(generation);
    }).detach();
}

bool IsDone() { return isDone.load(); }

std::vector<db::Statistics> FetchStatsViaUser(const db::User& sessionUser, std::string* error) {
    return fetch<db::Statistics>(
        sessionUser, &ReportsStats::FullStat, true, {}, [](const db::Statistics& s) { return s.Date; }, error);
}

std::vector<db::Statistics> FetchFullStatsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                  const db::RangeDate& rangeD, std::string* error) {
    return fetch<db::Statistics>(
        sessionUser, &ReportsStats::FullStat, rangeDate == kWholeYearKey, rangeD,
        [](const db::Statistics& s) { return s.Date; }, error);
}

std::vector<db::BlockStatistics> FetchBlockViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                   const db::RangeDate& rangeD, std::string* error) {
    return fetch<db::BlockStatistics>(
        sessionUser, &ReportsStats::BlockStat, rangeDate == kWholeYearKey, rangeD,
        [](const db::BlockStatistics& b) { return b.StartDate; }, error);
}

std::vector<db::SessionStatistics> FetchSessionsViaUser(const db::User& sessionUser, const std::string& rangeDate,
                                                        const db::RangeDate& rangeD, std::string* error) {
    return fetch<db::SessionStatistics>(
        sessionUser, &ReportsStats::SessionStat, rangeDate == kWholeYearKey, rangeD,
        [](const db::SessionStatistics& s) { return static_cast<int64_t>(s.LastUpdateDate); }, error);
}

void FillCache(const db::RangeDate& rangeD) { fill(rangeD, std::nullopt); }

void RemoveOldCacheRecords(int64_t nowTime) {
    logging::Info("Start of report cache garbage collector");
    ReportsCache& c = reportsCacheAll();
    std::lock_guard<concurrent::IoMutex> lock(c.mu);
    isDone = false;
    const int64_t yearAgo = nowTime - kYearSeconds;
    for (auto& held : c.cache->Snapshot()) {
        ReportsStats& e = *held.value;
        c.keepNewer(e.FullStat, yearAgo, [](const db::Statistics& s) { return s.Date; });
        c.keepNewer(e.BlockStat, yearAgo, [](const db::BlockStatistics& b) { return b.StartDate; });
        c.keepNewer(e.SessionStat, yearAgo, [](const db::SessionStatistics& s) { return s.LastUpdateDate; });
    }
    logging::Info("Done of report cache garbage collector");
    isDone = c.complete;
}

int64_t UpdaterPeriodMinutes() {
    const std::string value = g_settings.Get()->updater_timeout;
    if (value.empty()) return kDefaultUpdaterMinutes;
    int64_t minutes = 0;
    std::string error;
    if (!text::ParseInt(value, minutes, &error)) {
        logging::Error("report_cache_updater_timeout is not a whole number, refreshing every 60 minutes: " + error);
        return kDefaultUpdaterMinutes;
    }
    if (minutes < 1) {
        logging::Error("report_cache_updater_timeout is less than 1: " + value + "; refreshing every 60 minutes");
        return kDefaultUpdaterMinutes;
    }
    if (minutes > kMaxUpdaterMinutes) {
        logging::Error("report_cache_updater_timeout is more than ten years: " + value +
                       "; refreshing every ten years");
        return kMaxUpdaterMinutes;
    }
    return minutes;
}

db::RangeDate RefreshRange(int64_t now, int64_t lastEnd, int64_t lastFillSeconds) {
    return db::RangeDate{lastEnd - std::max<int64_t>(lastFillSeconds, 0) - kRefreshOverlapSeconds, now};
}

}  // namespace stats
