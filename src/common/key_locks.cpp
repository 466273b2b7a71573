#include "common/key_locks.hpp"

namespace common {

bool KeyLocks::acquire(const std::string& key, bool wait) {
    Shard& shard = shardOf(key);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(shard.mu);
    auto& slot = shard.held[key];
    if (!slot) slot = std::make_unique<Holder>();
    Holder& holder = *slot;  // stays put: only its last user erases it
    if (holder.depth > 0 && holder.owner != me) {
        if (!wait) return false;
        ++holder.waiters;
        holder.released.wait(lock, [&] { return holder.depth == 0; });
        --holder.waiters;
    }
    holder.owner = me;
    ++holder.depth;
    return true;
}

void KeyLocks::Lock(const std::string& key) { acquire(key, true); }

bool KeyLocks::TryLock(const std::string& key) { return acquire(key, false); }

void KeyLocks::Unlock(const std::string& key) {
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> lock(shard.mu);
    auto it = shard.held.find(key);
    if (it == shard.held.end() || it->second->depth == 0) return;
    Holder& holder = *it->second;
    if (--holder.depth > 0) return;
    holder.owner = std::thread::id();
    if (holder.waiters > 0)
        holder.released.notify_one();
    else
        shard.held.erase(it);
}

}  // namespace common
