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
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "text/text_hash.hpp"

namespace concurrent {

// A map key held within the map's own node when it is short (a session id is
// 36 characters), so that such a key costs no allocation of its own; a longer
// one is held on the heap. Forty bytes either way.
class StoredKey {
public:
    explicit StoredKey(std::string_view s) {
        if (s.size() <= kInline) {
            std::memcpy(bytes_, s.data(), s.size());
            tag_ = static_cast<unsigned char>(s.size());
        } else {
            char* heap = new char[s.size()];
            std::memcpy(heap, s.data(), s.size());
            const size_t size = s.size();
            std::memcpy(bytes_, &heap, sizeof heap);
            std::memcpy(bytes_ + sizeof heap, &size, sizeof size);
            tag_ = kOnHeap;
        }
    }
    StoredKey(const StoredKey& other) : StoredKey(other.View()) {}
    StoredKey(StoredKey&& other) noexcept : tag_(other.tag_) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.tag_ = 0;  // the heap bytes, if any, are ours now
    }
    StoredKey& operator=(const StoredKey&) = delete;
    StoredKey& operator=(StoredKey&&) = delete;
    ~StoredKey() {
        if (tag_ == kOnHeap) delete[] HeapData();
    }

    std::string_view View() const {
        if (tag_ != kOnHeap) return std::string_view(bytes_, tag_);
        size_t size;
        std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
        return std::string_view(HeapData(), size);
    }

    // Hash and equality that also take a string_view, for look-ups without a copy.
    struct Hash : text::TextHash {
        using text::TextHash::operator();
        size_t operator()(const StoredKey& k) const { return (*this)(k.View()); }
    };
    struct Equal {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return ViewOf(a) == ViewOf(b);
        }
    };

private:
    static std::string_view ViewOf(std::string_view s) { return s; }
    static std::string_view ViewOf(const StoredKey& k) { return k.View(); }

    char* HeapData() const {
        char* heap;
        std::memcpy(&heap, bytes_, sizeof heap);
        return heap;
    }

    static constexpr size_t kInline = 39;
    static constexpr unsigned char kOnHeap = 0xFF;
    char bytes_[kInline];
    unsigned char tag_ = 0;  // the length of an inline key, or kOnHeap
};
static_assert(sizeof(StoredKey) == 40);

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
            sweeper_ = std::thread([this, sweep_every] {
                logging::PrepareThread("map sweeper");
                SweepLoop(sweep_every);
            });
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
        auto it = shard.items.find(std::string_view(key));
        if (it == shard.items.end()) {
            shard.items.emplace(StoredKey(key), std::move(item));
            return;
        }
        old = std::move(it->second.value);
        it->second = std::move(item);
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
        auto it = shard.items.find(std::string_view(key));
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
        auto it = shard.items.find(std::string_view(key));
        if (it == shard.items.end() || it->second.Expired(now)) return nullptr;
        return it->second.value;
    }

    // Removes the key's entry; true when it held an unexpired one.
    bool Delete(const std::string& key) {
        const auto now = SteadyClock::now();
        std::shared_ptr<const V> old;  // released after the lock
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mu);
        auto it = shard.items.find(std::string_view(key));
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
                if (!item.Expired(now)) rows.push_back(Row{std::string(key.View()), item.value, item.unix_nanos});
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
        std::unordered_map<StoredKey, Item, StoredKey::Hash, StoredKey::Equal> items;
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

}  // namespace concurrent
