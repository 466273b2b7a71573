// The handler threads: they grow with the work up to their maximum, then
// tasks wait in a bounded queue, and a task beyond it is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/workers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsToItsMaximumThenQueuesThenRefuses) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0}, done{0};
    auto blocking = [&] {
        ++running;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        ++done;
    };
    {
        runtime::WorkerPool pool(/*warm=*/1, /*max=*/3, /*queue_limit=*/2);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit(blocking));
        for (int i = 0; i < 300 && running < 3; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running, 3);  // all at once: the pool grew past its warm thread
        EXPECT_EQ(pool.Threads(), 3u);

        EXPECT_TRUE(pool.TrySubmit(blocking));
        EXPECT_TRUE(pool.TrySubmit(blocking));
        EXPECT_FALSE(pool.TrySubmit(blocking));  // the queue is full
        EXPECT_EQ(pool.Threads(), 3u);
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
        for (int i = 0; i < 300 && done < 5; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(done, 5);
        EXPECT_TRUE(pool.TrySubmit([] {}));  // room again
    }  // the pool waits for its threads
    EXPECT_EQ(running, 5);
}

TEST(WorkerPool, AThrowingTaskLeavesTheWorkerServing) {
    runtime::WorkerPool pool(1, 1, 4);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    for (int i = 0; i < 300 && ran == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, ThreadsAboveTheWarmOnesEndWhenIdleAndTheRestStillServe) {
    runtime::WorkerPool pool(/*warm=*/2, /*max=*/6, /*queue_limit=*/0, /*idle_life=*/50ms);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> running{0}, done{0};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.TrySubmit([&] {
            ++running;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
            ++done;
        }));
    }
    for (int i = 0; i < 300 && running < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.Threads(), 6u);
    EXPECT_EQ(pool.Busy(), 6u);
    EXPECT_FALSE(pool.TrySubmit([] {}));  // no room: every thread busy, no queue
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (int i = 0; i < 500 && pool.Threads() > 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.Threads(), 2u);  // back to the warm ones, which stay
    EXPECT_EQ(pool.Busy(), 0u);

    // The warm threads, asleep by now, still take work, and the pool grows again.
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    for (int i = 0; i < 300 && ran < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran, 6);
}

// Threads that a burst left idle together end spread over the idle life that
// follows theirs, not all at once: none before its idle life, some still there
// well after it, all in the end.
TEST(WorkerPool, ThreadsLeftIdleTogetherEndSpreadOut) {
    constexpr auto kLife = 400ms;
    constexpr size_t kThreads = 40;
    runtime::WorkerPool pool(/*warm=*/0, /*max=*/kThreads, /*queue_limit=*/0, kLife);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<size_t> running{0}, done{0};
    for (size_t i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(pool.TrySubmit([&] {
            ++running;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return release; });
            ++done;
        }));
    }
    for (int i = 0; i < 300 && running < kThreads; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running, kThreads);
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    const auto released = std::chrono::steady_clock::now();
    for (int i = 0; i < 300 && done < kThreads; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done, kThreads);

    std::this_thread::sleep_until(released + kLife * 3 / 4);
    EXPECT_EQ(pool.Threads(), kThreads);  // none ends before its idle life
    std::this_thread::sleep_until(released + kLife * 3 / 2);
    EXPECT_GT(pool.Threads(), 0u);  // a share of them waits longer
    for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, EndingRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        runtime::WorkerPool pool(/*warm=*/1, /*max=*/2, /*queue_limit=*/100);
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(pool.TrySubmit([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            }));
        }
    }
    EXPECT_EQ(ran, 50);
}

// Many submitters against few workers: every task runs once, none is lost
// between a worker going to sleep and a hand-over (a lost wake-up hangs here).
TEST(WorkerPool, EveryTaskFromManySubmittersRunsExactlyOnce) {
    constexpr int kSubmitters = 6, kEach = 20000;
    std::vector<std::atomic<int>> runs(kSubmitters * kEach);
    std::atomic<int> refused{0};
    {
        runtime::WorkerPool pool(/*warm=*/2, /*max=*/4, /*queue_limit=*/kSubmitters * kEach);
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) {
                    int id = s * kEach + i;
                    if (!pool.TrySubmit([&runs, id] { ++runs[id]; })) ++refused;
                    if (i % 1000 == 0) std::this_thread::sleep_for(2ms);  // let workers fall asleep now and then
                }
            });
        }
        for (auto& t : submitters) t.join();
    }
    EXPECT_EQ(refused, 0);
    int wrong = 0;
    for (auto& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
}

}  // namespace
