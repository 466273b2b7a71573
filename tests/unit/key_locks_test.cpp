// Locks on keys: one holder per key, other keys free, a holder may take its
// key again.

#include "concurrent/key_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/loop_ticks.hpp"
#include "runtime/fiber.hpp"

namespace {

using namespace std::chrono_literals;

TEST(KeyLocks, AHeldKeyStopsOnlyThatKey) {
    concurrent::KeyLocks locks;
    concurrent::KeyLock held(locks, "order 1");
    // Another key is taken at once.
    auto other = std::async(std::launch::async, [&] {
        concurrent::KeyLock lock(locks, "order 2");
        return true;
    });
    EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
    // The same key waits for its holder.
    std::atomic<bool> got{false};
    auto same = std::async(std::launch::async, [&] {
        concurrent::KeyLock lock(locks, "order 1");
        got = true;
    });
    EXPECT_EQ(same.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(got.load());
    held.Unlock();
    EXPECT_EQ(same.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(got.load());
}

TEST(KeyLocks, TheHolderMayTakeItsKeyAgain) {
    concurrent::KeyLocks locks;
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
    concurrent::KeyLock probe(locks, "k", std::try_to_lock);
    EXPECT_TRUE(probe.OwnsLock());
}

TEST(KeyLocks, ManyThreadsOnOneKeyTakeTurns) {
    concurrent::KeyLocks locks;
    constexpr int kThreads = 8, kRounds = 2000;
    long counter = 0;  // guarded by the key alone
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                concurrent::KeyLock lock(locks, "shared");
                const long seen = counter;
                if (i % 97 == t) std::this_thread::yield();
                counter = seen + 1;
                concurrent::KeyLock own(locks, "own " + std::to_string(t));  // other keys beside it
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// Fibers hold keys as threads do: two fibers of one loop (one thread) do not
// pass each other on a key, and one that waits for a key parks, leaving the
// loop to the holder. Fibers of two loops and two plain threads share a key
// and a counter that only the key guards; each holder lets others run in the
// middle of its turn.
TEST(KeyLocks, FibersAndThreadsTakeTurns) {
    concurrent::KeyLocks locks;
    constexpr int kLoops = 2, kFibers = 6, kThreads = 2, kRounds = 300;
    long counter = 0;
    std::atomic<int> fibersDone{0};
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l)
        threads.emplace_back([&] {
            boost::asio::io_context loop;
            // Fibers parked for a key held elsewhere leave the loop nothing of
            // its own to do: it runs until its fibers have ended.
            auto guard = boost::asio::make_work_guard(loop);
            int ended = 0;
            for (int f = 0; f < kFibers; ++f)
                runtime::fiber::Start(
                    loop,
                    [&] {
                        for (int i = 0; i < kRounds; ++i) {
                            concurrent::KeyLock lock(locks, "shared");
                            const long seen = counter;
                            runtime::fiber::Yield();  // the loop's other fibers run now
                            counter = seen + 1;
                        }
                    },
                    [&] {
                        ++fibersDone;
                        if (++ended == kFibers) guard.reset();
                    });
            // A loop blocked on a key would never end: bounded, then checked.
            loop.run_for(60s);
        });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                concurrent::KeyLock lock(locks, "shared");
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(fibersDone.load(), kLoops * kFibers);
    EXPECT_EQ(counter, static_cast<long>(kLoops * kFibers + kThreads) * kRounds);
}

// A wait with a deadline ends there while the key is held elsewhere, in a
// fiber (parked: its loop goes on) as on a thread; nothing is held after it,
// and the key is taken as usual once free.
TEST(KeyLocks, AWaitEndsAtItsDeadline) {
    using Clock = std::chrono::steady_clock;
    concurrent::KeyLocks locks;
    std::atomic<bool> release{false};
    std::thread holder([&] {
        locks.Lock("held");
        while (!release) std::this_thread::sleep_for(1ms);
        locks.Unlock("held");
    });
    while (locks.TryLock("held")) {  // until the holder has it
        locks.Unlock("held");
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(locks.LockUntil("held", Clock::now() + 30ms));

    boost::asio::io_context loop;
    testenv::LoopTicks ticks(loop);
    bool timedOut = false, gotLater = false;
    int ticksWhileWaiting = 0;
    runtime::fiber::Start(
        loop,
        [&] {
            timedOut = !locks.LockUntil("held", Clock::now() + 50ms);
            ticksWhileWaiting = ticks.Count();
            release = true;
            gotLater = locks.LockUntil("held", Clock::now() + 30s);
            if (gotLater) locks.Unlock("held");
        },
        [&] { ticks.Stop(); });
    loop.run();
    holder.join();
    EXPECT_TRUE(timedOut);
    EXPECT_GT(ticksWhileWaiting, 0);
    EXPECT_TRUE(gotLater);
    EXPECT_TRUE(locks.TryLock("held"));
    locks.Unlock("held");
}

}  // namespace
