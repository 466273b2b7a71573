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

bool KeyLocks::acquire(const std::string& key, bool wait) {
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
            if (runtime::fiber::InFiber()) {
                // The loop goes on meanwhile: a fiber of this thread may be the holder.
                runtime::fiber::Park(
                    [&](runtime::fiber::Waker waker) {
                        holder.parked.push_back(std::move(waker));
                        lock.unlock();
                    },
                    std::chrono::steady_clock::time_point::max(), runtime::fiber::WhileParked::GivePlace);
                lock.lock();
            } else {
                holder.released.wait(lock);
            }
        }
        --holder.waiters;
    }
    holder.owner = me;
    ++holder.depth;
    return true;
}

void KeyLocks::Lock(const std::string& key) {
    // A thread waits for the key on a condition: never a loop's (a fiber parks).
    if (!runtime::fiber::InFiber()) runtime::GuardBlocking("key lock wait", __builtin_return_address(0));
    acquire(key, true);
}

bool KeyLocks::TryLock(const std::string& key) { return acquire(key, false); }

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
