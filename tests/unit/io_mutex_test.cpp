// The mutex a holder may keep across I/O: a fiber waits for it parked, up to
// its deadline, while its loop serves the others; lock() on a loop's thread or
// in a fiber trips the blocking guard, even when it would not wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "concurrent/io_mutex.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/loop_ticks.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fiber.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTrip = "Blocking call on an I/O loop";

class IoMutex : public ::testing::Test {
protected:
    void SetUp() override {
        aborted = runtime::BlockingGuardAborts();
        runtime::SetBlockingGuardAbortsForTests(false);
        runtime::ResetBlockingTripsForTests();
    }
    void TearDown() override {
        runtime::ResetBlockingTripsForTests();
        runtime::SetBlockingGuardAbortsForTests(aborted);
    }
    bool aborted = false;
};

// Held by another thread: a fiber's wait runs out at its deadline, the next
// one gets the mutex once it is let go; the loop goes on meanwhile, and
// nothing trips the guard.
TEST_F(IoMutex, AFiberWaitsParkedUpToItsDeadline) {
    concurrent::IoMutex mu("the test's mutex");
    mu.lock();  // this thread is no loop's
    std::atomic<bool> release{false};
    std::thread holder([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        mu.unlock();
    });

    boost::asio::io_context loop;
    testenv::LoopTicks ticks(loop);
    int ticksWhileWaiting = 0;
    bool first = true, second = false;
    runtime::fiber::Start(
        loop,
        [&] {
            first = mu.LockUntil(Clock::now() + 50ms);
            ticksWhileWaiting = ticks.Count();
            release = true;
            second = mu.LockUntil(Clock::time_point::max());
            mu.unlock();
        },
        [&] { ticks.Stop(); });
    loop.run();
    holder.join();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    EXPECT_GT(ticksWhileWaiting, 0);
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
    EXPECT_EQ(runtime::BlockingTrips(), 0u);
}

// lock() trips the guard on a loop's thread and in a fiber, free or not;
// try_lock and a fiber's LockUntil never do.
TEST_F(IoMutex, LockOnALoopTripsTheGuard) {
    testenv::LogCapture log;
    concurrent::IoMutex mu("the test's mutex");
    std::thread loopThread([&] {
        runtime::fiber::MarkLoopThread();
        ASSERT_TRUE(mu.try_lock());
        mu.unlock();
        mu.lock();
        mu.unlock();
    });
    loopThread.join();
    EXPECT_EQ(runtime::BlockingTrips(), 1u);
    EXPECT_EQ(log.CountPrefix(std::string(kTrip) + ": wait for the test's mutex, called from "), 1u) << log.All();

    boost::asio::io_context loop;
    runtime::fiber::Start(
        loop,
        [&] {
            ASSERT_TRUE(mu.LockUntil(Clock::now() + 1s));
            mu.unlock();
            mu.lock();
            mu.unlock();
        },
        nullptr);
    loop.run();
    EXPECT_EQ(runtime::BlockingTrips(), 2u);
    EXPECT_EQ(log.CountPrefix(std::string(kTrip) + " (in a fiber): wait for the test's mutex, called from "), 1u)
        << log.All();
}

}  // namespace
