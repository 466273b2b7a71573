// Locks on keys: one holder per key, other keys free, a holder may take its
// key again.

#include "common/key_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(KeyLocks, AHeldKeyStopsOnlyThatKey) {
    common::KeyLocks locks;
    common::KeyLock held(locks, "order 1");
    // Another key is taken at once.
    auto other = std::async(std::launch::async, [&] {
        common::KeyLock lock(locks, "order 2");
        return true;
    });
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    // The same key waits for its holder.
    std::atomic<bool> got{false};
    auto same = std::async(std::launch::async, [&] {
        common::KeyLock lock(locks, "order 1");
        got = true;
    });
    EXPECT_EQ(same.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(got.load());
    held.Unlock();
    EXPECT_EQ(same.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(got.load());
}

TEST(KeyLocks, TheHolderMayTakeItsKeyAgain) {
    common::KeyLocks locks;
    locks.Lock("k");
    locks.Lock("k");  // no wait on itself
    auto tryOther = [&] {
        return std::async(std::launch::async, [&] {
                   const bool got = locks.TryLock("k");
                   if (got) locks.Unlock("k");
                   return got;
               })
            .get();
    };
    locks.Unlock("k");
    EXPECT_FALSE(tryOther());  // still held once
    locks.Unlock("k");
    EXPECT_TRUE(tryOther());
    common::KeyLock probe(locks, "k", std::try_to_lock);
    EXPECT_TRUE(probe.OwnsLock());
}

TEST(KeyLocks, ManyThreadsOnOneKeyTakeTurns) {
    common::KeyLocks locks;
    constexpr int kThreads = 8, kRounds = 2000;
    long counter = 0;  // guarded by the key alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                common::KeyLock lock(locks, "shared");
                const long seen = counter;
                if (i % 97 == t) std::this_thread::yield();
                counter = seen + 1;
                common::KeyLock own(locks, "own " + std::to_string(t));  // other keys beside it
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
