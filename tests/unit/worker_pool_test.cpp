// The handler threads: they grow with the work up to their maximum, then
// tasks wait in a bounded queue, and a task beyond it is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/workers.hpp"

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
        http::WorkerPool pool(/*warm=*/1, /*max=*/3, /*queue_limit=*/2);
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
    http::WorkerPool pool(1, 1, 4);
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.TrySubmit([] { throw std::runtime_error("task failed"); }));
    ASSERT_TRUE(pool.TrySubmit([&] { ++ran; }));
    for (int i = 0; i < 300 && ran == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran, 1);
}

}  // namespace
