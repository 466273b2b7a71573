#include "concurrent/key_locks.hpp"

#include <chrono>

#include "runtime/blocking.hpp"

namespace concurrent {

namespace {

// The fiber that runs, or else the thread.
const void* currentHolder() {
    thread_local const char thread = 0;
    const void* fiber = runtime::fiber::Current();
    return fiber != nullptr ? fiber : &thread;
}

}  // namespace

bool KeyLocks::acquire(const std::string& key, bool wait, std::chrono::steady_clock::time_point deadline) {
    Shard& shard = shardOf(key);
    const void* me = currentHolder();
    std::unique_lock<std::mutex> lock(shard.mu);
    auto& slot = shard.held[key];
    if (!slot) slot = std::make_unique<Holder>();
    Holder& holder = *slot;  // stays put: only its last user erases it
    if (holder.depth > 0 && holder.owner != me) {
        if (!wait) return false;
        ++holder.waiters;
        while (holder.depth > 0) {
            bool timedOut = false;
            if (runtime::fiber::InFiber()) {
                // The loop goes on meanwhile: a fiber of this thread may be the holder.
                timedOut = !runtime::fiber::Park(
                    [&](runtime::fiber::Waker waker) {
                        holder.parked.push_back(std::move(waker));
                        lock.unlock();
                    },
                    deadline, runtime::fiber::WhileParked::GivePlace);
                lock.lock();
            } else if (deadline == std::chrono::steady_clock::time_point::max()) {
                holder.released.wait(lock);
            } else {
                timedOut = holder.released.wait_until(lock, deadline) == std::cv_status::timeout;
            }
            // Still held by another: the holder's Unlock erases the entry.
            if (timedOut && holder.depth > 0) {
                --holder.waiters;
                return false;
            }
        }
        --holder.waiters;
    }
    holder.owner = me;
    ++holder.depth;
    return true;
}

// A thread waits for the key on a condition: never a loop's (a fiber parks).
void KeyLocks::Lock(const std::string& key) {
    if (!runtime::fiber::InFiber()) runtime::GuardBlocking("key lock wait", __builtin_return_address(0));
    acquire(key, true, std::chrono::steady_clock::time_point::max());
}

bool KeyLocks::LockUntil(const std::string& key, std::chrono::steady_clock::time_point deadline) {
    if (!runtime::fiber::InFiber()) runtime::GuardBlocking("key lock wait", __builtin_return_address(0));
    return acquire(key, true, deadline);
}

bool KeyLocks::TryLock(const std::string& key) { return acquire(key, false, {}); }

void KeyLocks::Unlock(const std::string& key) {
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.held.find(key);
    if (it == shard.held.end() || it->second->depth == 0) return;
    Holder& holder = *it->second;
    if (--holder.depth > 0) return;
    holder.owner = nullptr;
    if (holder.waiters > 0) {
        // Each looks again; the first to come holds the key, the rest wait on.
        holder.released.notify_all();
        for (const runtime::fiber::Waker& waker : holder.parked) waker.Wake();
        holder.parked.clear();
    } else {
        shard.held.erase(it);
    }
}

}  // namespace concurrent
