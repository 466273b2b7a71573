#pragma once
// Locks on keys: one holder per key at a time, any number of keys held at
// once by different holders. A holder is a thread, or a fiber of an I/O loop
// (which waits for a key parked, leaving the loop to the others). A holder may
// take a key it already holds (each Lock needs its Unlock). Keys that nobody
// holds or waits for take no memory.
//
// Used for what money needs serialised and nothing more: an agent's
// transaction key, an order being settled, an account being charged.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/fiber.hpp"

namespace concurrent {

class KeyLocks {
public:
    KeyLocks() = default;
    KeyLocks(const KeyLocks&) = delete;
    KeyLocks& operator=(const KeyLocks&) = delete;

    // Waits until the key is free (or held by this holder), then holds it.
    void Lock(const std::string& key);
    // As Lock, but waits no later than the deadline (max: without one); false
    // when the deadline came first, nothing held then.
    bool LockUntil(const std::string& key, std::chrono::steady_clock::time_point deadline);
    // Holds the key only when that needs no wait; true when held.
    bool TryLock(const std::string& key);
    // Ends one Lock of the key by this holder.
    void Unlock(const std::string& key);

private:
    struct Holder {
        const void* owner = nullptr;
        int depth = 0;
        int waiters = 0;                           // threads and fibers
        std::condition_variable released;          // for the threads
        std::vector<runtime::fiber::Waker> parked;    // the fibers
    };
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::string, std::unique_ptr<Holder>> held;
    };
    static constexpr size_t kShards = 32;

    Shard& shardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
    // Takes the key, waiting for its holder when wait is set (up to the
    // deadline); false when not taken.
    bool acquire(const std::string& key, bool wait, std::chrono::steady_clock::time_point deadline);

    Shard shards_[kShards];
};

// Holds one key of a KeyLocks from construction to destruction (or Unlock).
class KeyLock {
public:
    KeyLock(KeyLocks& locks, std::string key) : locks_(&locks), key_(std::move(key)) { locks_->Lock(key_); }
    // Holds it only when that needs no wait.
    KeyLock(KeyLocks& locks, std::string key, std::try_to_lock_t) : locks_(&locks), key_(std::move(key)) {
        if (!locks_->TryLock(key_)) locks_ = nullptr;
    }
    ~KeyLock() { Unlock(); }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

    void Unlock() {
        if (!locks_) return;
        locks_->Unlock(key_);
        locks_ = nullptr;
    }

    bool OwnsLock() const { return locks_ != nullptr; }

private:
    KeyLocks* locks_;
    std::string key_;
};

}  // namespace concurrent
