#pragma once
// A string-keyed map whose entries expire, with its own locks and a sweeper thread.
//
// The entries are spread over shards by the hash of their key, each with a
// lock of its own, so that requests touching different keys (sessions,
// connections) do not wait for one another.
//
// Each entry has its own expiry. An expired entry is invisible at once (Get,
// Delete's result, Snapshot) and is removed by the sweeper on its next round.
// Values are held as std::shared_ptr<const V>: a record is replaced whole by
// Set, never changed in place, so a reader holding one keeps a stable record.
//
// Expiry is decided on the steady clock, so wall-clock steps neither end nor
// prolong entries; the stamp reported by Snapshot is the system clock's time
// of expiry in Unix nanoseconds, fixed when the entry was stored.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace common {

template <class V>
class ExpiringMap {
public:
    struct Entry {
        std::string key;
        V value;
        int64_t expiration_unix_nanos;  // 0: never expires
    };

    // Entries stored without a lifetime of their own get default_lifetime; a
    // lifetime of zero or less means "never expires". sweep_every <= 0 starts
    // no sweeper (expired entries then stay stored, though invisible, until
    // replaced or deleted).
    explicit ExpiringMap(std::chrono::nanoseconds default_lifetime,
                         std::chrono::nanoseconds sweep_every = std::chrono::minutes(10))
        : default_lifetime_(default_lifetime) {
        if (sweep_every > std::chrono::nanoseconds::zero())
            sweeper_ = std::thread([this, sweep_every] { SweepLoop(sweep_every); });
    }

    ~ExpiringMap() {
        {
            std::lock_guard<std::mutex> lock(stop_mu_);
            stopping_ = true;
        }
        stop_cv_.notify_all();
        if (sweeper_.joinable()) sweeper_.join();
    }

    ExpiringMap(const ExpiringMap&) = delete;
    ExpiringMap& operator=(const ExpiringMap&) = delete;

    // Stores the value under the key with the default lifetime, replacing any
    // entry and its expiry.
    void Set(const std::string& key, V value) { Set(key, std::move(value), default_lifetime_); }

    // Stores the value under the key with the given lifetime (<= 0: never expires).
    void Set(const std::string& key, V value, std::chrono::nanoseconds lifetime) {
        SetShared(key, std::make_shared<const V>(std::move(value)), lifetime);
    }

    // Stores a record that other entries (or the caller) may hold too; as
    // Set otherwise. A null record is not stored.
    void SetShared(const std::string& key, std::shared_ptr<const V> value, std::chrono::nanoseconds lifetime) {
        if (!value) return;
        Item item{std::move(value), SteadyClock::time_point::max(), 0};
        if (lifetime > std::chrono::nanoseconds::zero()) {
            item.deadline = SaturatingAdd(SteadyClock::now(), lifetime);
            item.unix_nanos = SaturatingAdd(UnixNanosNow(), lifetime.count());
        }
        std::shared_ptr<const V> old;  // released after the lock
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mu);
        Item& slot = shard.items[key];
        old = std::move(slot.value);
        slot = std::move(item);
    }

    // The unexpired entry's record, its expiry set anew as Set would set it
    // with this lifetime (<= 0: never expires); the record itself is kept.
    // Null (and nothing stored) when the key holds no unexpired entry.
    std::shared_ptr<const V> Renew(const std::string& key, std::chrono::nanoseconds lifetime) {
        const auto now = SteadyClock::now();
        SteadyClock::time_point deadline = SteadyClock::time_point::max();
        int64_t unix_nanos = 0;
        if (lifetime > std::chrono::nanoseconds::zero()) {
            deadline = SaturatingAdd(now, lifetime);
            unix_nanos = SaturatingAdd(UnixNanosNow(), lifetime.count());
        }
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mu);
        auto it = shard.items.find(key);
        if (it == shard.items.end() || it->second.Expired(now)) return nullptr;
        it->second.deadline = deadline;
        it->second.unix_nanos = unix_nanos;
        return it->second.value;
    }

    // A copy of the value while the entry has not expired.
    std::optional<V> Get(const std::string& key) const {
        std::shared_ptr<const V> value = GetShared(key);
        if (!value) return std::nullopt;
        return *value;
    }

    // The stored record itself, shared and read-only; null when absent or expired.
    std::shared_ptr<const V> GetShared(const std::string& key) const {
        const auto now = SteadyClock::now();
        const Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mu);
        auto it = shard.items.find(key);
        if (it == shard.items.end() || it->second.Expired(now)) return nullptr;
        return it->second.value;
    }

    // Removes the key's entry; true when it held an unexpired one.
    bool Delete(const std::string& key) {
        const auto now = SteadyClock::now();
        std::shared_ptr<const V> old;  // released after the lock
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mu);
        auto it = shard.items.find(key);
        if (it == shard.items.end()) return false;
        const bool live = !it->second.Expired(now);
        old = std::move(it->second.value);
        shard.items.erase(it);
        return live;
    }

    // Every unexpired entry, in ascending byte order of the keys.
    std::vector<Entry> Snapshot() const {
        struct Row {
            std::string key;
            std::shared_ptr<const V> value;
            int64_t unix_nanos;
        };
        std::vector<Row> rows;
        const auto now = SteadyClock::now();
        for (const Shard& shard : shards_) {
            std::lock_guard<std::mutex> lock(shard.mu);
            rows.reserve(rows.size() + shard.items.size());
            for (const auto& [key, item] : shard.items)
                if (!item.Expired(now)) rows.push_back(Row{key, item.value, item.unix_nanos});
        }
        std::sort(rows.begin(), rows.end(),
                  [](const Row& a, const Row& b) { return a.key < b.key; });
        std::vector<Entry> out;
        out.reserve(rows.size());
        for (Row& row : rows) out.push_back(Entry{std::move(row.key), *row.value, row.unix_nanos});
        return out;
    }

    // Entries held, counting expired ones that the sweeper has not removed yet.
    size_t Size() const {
        size_t n = 0;
        for (const Shard& shard : shards_) {
            std::lock_guard<std::mutex> lock(shard.mu);
            n += shard.items.size();
        }
        return n;
    }

private:
    using SteadyClock = std::chrono::steady_clock;

    struct Item {
        std::shared_ptr<const V> value;
        SteadyClock::time_point deadline{};  // max(): never
        int64_t unix_nanos = 0;              // 0: never
        bool Expired(SteadyClock::time_point now) const {
            return unix_nanos != 0 && deadline <= now;
        }
    };

    static int64_t UnixNanosNow() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static int64_t SaturatingAdd(int64_t a, int64_t b) {  // b > 0
        return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max()
                                                           : a + b;
    }
    static SteadyClock::time_point SaturatingAdd(SteadyClock::time_point t,
                                                 std::chrono::nanoseconds d) {  // d > 0
        const auto room = SteadyClock::time_point::max() - t;
        if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= d)
            return SteadyClock::time_point::max();
        return t + std::chrono::duration_cast<SteadyClock::duration>(d);
    }

    // Enough shards that the threads serving requests rarely meet on one.
    static constexpr size_t kShards = 64;

    struct alignas(64) Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, Item> items;
    };

    Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
    const Shard& ShardOf(const std::string& key) const {
        return shards_[std::hash<std::string>{}(key) % kShards];
    }

    void SweepLoop(std::chrono::nanoseconds every) {
        auto next = SaturatingAdd(SteadyClock::now(), every);
        std::unique_lock<std::mutex> stop_lock(stop_mu_);
        while (!stop_cv_.wait_until(stop_lock, next, [this] { return stopping_; })) {
            stop_lock.unlock();
            std::vector<std::shared_ptr<const V>> removed;  // released after each shard's lock
            const auto now = SteadyClock::now();
            for (Shard& shard : shards_) {
                {
                    std::lock_guard<std::mutex> lock(shard.mu);
                    for (auto it = shard.items.begin(); it != shard.items.end();) {
                        if (it->second.Expired(now)) {
                            removed.push_back(std::move(it->second.value));
                            it = shard.items.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                removed.clear();
            }
            next = SaturatingAdd(now, every);
            stop_lock.lock();
        }
    }

    const std::chrono::nanoseconds default_lifetime_;
    std::array<Shard, kShards> shards_;
    std::mutex stop_mu_;
    bool stopping_ = false;
    std::condition_variable stop_cv_;
    std::thread sweeper_;  // last: started after every other member exists
};

}  // namespace common
