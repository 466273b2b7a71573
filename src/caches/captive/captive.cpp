/*
 * Holds two login-keyed caches of shared customer records and a background thread that closes idle
 * sessions in the core. All state sits in one lazily built static object, and each cache is
 * created on first use. The thread loops over passes: it snapshots the user cache, copies each
 * record's key, address and last update under the record lock, then calls the core with no lock
 * held. A second mutex covers the thread's periods and stop flag, and the two mutexes are never
 * held together here.
 */
#include "caches/captive/captive.hpp"

#include <condition_variable>
#include <thread>

#include "db/services.hpp"
#include "log/log.hpp"

namespace captive {

namespace {

// Entries are stored without expiry; the sweeper runs on this period all the same.
constexpr auto kSweepEvery = std::chrono::minutes(10);
constexpr auto kNoExpiry = std::chrono::nanoseconds::zero();

struct State;
void stopWatchdog(State& s);

struct State {
    std::once_flag usersOnce, registryOnce;
    std::unique_ptr<captiveUserCache> users;
    std::unique_ptr<customerTryRegisterCache> registry;

    std::mutex recordLock;  // the hotspot record lock

    std::mutex mu;  // guards the watchdog's fields below
    std::condition_variable wake;
    bool stopping = false;
    std::chrono::milliseconds passEvery{std::chrono::seconds(60)};
    std::chrono::seconds idleAfter{90};
    std::thread watchdog;

    // Runs before the members are destroyed, so the thread is joined while the caches and mutexes
    // it uses still exist; destroying a joinable std::thread would terminate the process.
    ~State() { stopWatchdog(*this); }
};

State& S() {
    static State state;
    return state;
}

std::chrono::seconds IdleAfter() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.idleAfter;
}

}  // namespace

void Init() {
    CaptiveUsers();
    StartWatchdog();
    CustomerTryRegistry();
}

captiveUserCache& CaptiveUsers() {
    State& s = S();
    // Concurrent first callers wait here until one of them has built the cache.
    std::call_once(s.usersOnce, [&] { s.users = std::make_unique<captiveUserCache>(kNoExpiry, kSweepEvery); });
    return *s.users;
}

customerTryRegisterCache& CustomerTryRegistry() {
    State& s = S();
    std::call_once(s.registryOnce,
                   [&] { s.registry = std::make_unique<customerTryRegisterCache>(kNoExpiry, kSweepEvery); });
    return *s.registry;
}

std::mutex& HotspotRecordLock() { return S().recordLock; }

core::HotSpotUser CopyRecord(const Record& record) {
    std::lock_guard<std::mutex> lock(HotspotRecordLock());
    return *record;
}

Record GetCaptiveUser(const std::string& login) { return CaptiveUsers().Get(login).value_or(nullptr); }

void StoreCaptiveUser(const Record& record) {
    if (!record) return;
    std::string login;
    {
        // The lock covers only the copy of Login and is released before the cache takes its own
        // lock. The entry stays under this login even if the record's Login changes later.
        std::lock_guard<std::mutex> lock(HotspotRecordLock());
        login = record->Login;
    }
    CaptiveUsers().Set(login, record, kNoExpiry);
}

std::vector<Record> CaptiveUsersSnapshot() {
    std::vector<Record> out;
    for (auto& entry : CaptiveUsers().Snapshot()) out.push_back(std::move(entry.value));
    return out;
}

Record GetTryRegistry(const std::string& login) { return CustomerTryRegistry().Get(login).value_or(nullptr); }

void StoreTryRegistry(const Record& record) {
    if (!record) return;
    std::string login;
    {
        std::lock_guard<std::mutex> lock(HotspotRecordLock());
        login = record->Login;
    }
    CustomerTryRegistry().Set(login, record, kNoExpiry);
}

void UpdTryRegistryCustomer(const Record& record) {
    if (!record) return;
    std::string login;
    {
        std::lock_guard<std::mutex> lock(HotspotRecordLock());
        login = record->Login;
    }
    if (!CustomerTryRegistry().GetShared(login)) return;
    CustomerTryRegistry().Set(login, record, kNoExpiry);
}

void FillCacheUsers() {
    std::vector<db::HotSpotUserDB> links;
    std::string error;
    if (!db::GetHSslinks(links, &error)) {
        logging::Error("Captive cache init Error: " + error);
        return;
    }
    for (const auto& link : links) {
        // No other thread can see this record until Set, so its fields are filled without the
        // record lock. Set replaces a record already held under the login, and for duplicate links
        // the last one wins.
        auto record = std::make_shared<core::HotSpotUser>();
        record->Login = link.Login;
        record->Password = link.Password;
        CaptiveUsers().Set(link.Login, std::move(record), kNoExpiry);
    }
}

void CheckIdleSessions(const core::Timestamp& now) {
    const int64_t idleSeconds = IdleAfter().count();
    for (const Record& record : CaptiveUsersSnapshot()) {
        if (!record) continue;
        core::HotSpotCloseSession close;
        int64_t lastUpdate = 0;
        {
            std::lock_guard<std::mutex> lock(HotspotRecordLock());
            close.Key = record->Key;
            close.IPaddress = record->IPaddress;
            lastUpdate = record->LastUpdate.Unix();
        }
        // With 90 seconds and a last update at 1000, a pass at 1089 skips the record (89 < 90) and
        // one at 1090 goes on to close it.
        if (now.Unix() - lastUpdate < idleSeconds) continue;
        if (close.Key.empty() || close.IPaddress.empty()) continue;
        core::CloseHotSpotSession(close);  // refused or unreachable: tried again next pass
    }
}

void CheckKeepAliveSession() {
    State& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        // The pass takes this mutex itself through IdleAfter, so holding it here would deadlock.
        lock.unlock();
        CheckIdleSessions(core::Timestamp::Now());
        lock.lock();
        // The predicate is tested before sleeping, so a stop requested during a pass ends the loop
        // at once. The period counts from the end of a pass, and a changed period applies from the
        // next wait.
        s.wake.wait_for(lock, s.passEvery, [&] { return s.stopping; });
    }
}

void SetWatchdogPeriods(std::chrono::milliseconds pass, std::chrono::seconds idle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.passEvery = pass;
    s.idleAfter = idle;
}

void StartWatchdog() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.watchdog.joinable()) return;
    s.stopping = false;
    s.watchdog = std::thread([] {
        logging::PrepareThread("captive watch");
        CheckKeepAliveSession();
    });
}

void StopWatchdog() { stopWatchdog(S()); }

namespace {

void stopWatchdog(State& s) {
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.watchdog.joinable()) return;
        s.stopping = true;
        // Moving the thread out under the lock leaves exactly one caller to join it. The join
        // comes after unlocking because the loop needs the mutex to see the flag.
        running = std::move(s.watchdog);
    }
    s.wake.notify_all();
    running.join();
}

}  // namespace

}  // namespace captive
