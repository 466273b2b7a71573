// Fibers on a loop: how many run at once, and the place a parked fiber may
// give to the next one in line.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>

#include "fakes/busy_workers.hpp"
#include "runtime/fiber.hpp"
#include "runtime/workers.hpp"

namespace {

using runtime::fiber::WhileParked;
using namespace std::chrono_literals;

// Four fibers run at once per thread; one parked with KeepPlace still counts,
// one parked with GivePlace lets the next in line start, and takes a place
// again when woken even beyond the four. A given place is waited for by
// nobody: the fibers end in any order and all of them run to the end.
TEST(Fiber, ParkedFiberMayGiveItsPlace) {
    boost::asio::io_context loop;
    std::vector<std::string> events;
    std::vector<std::optional<runtime::fiber::Waker>> wakers(6);
    int ended = 0;
    auto parker = [&](int k, WhileParked place) {
        return [&, k, place] {
            events.push_back("start " + std::to_string(k));
            bool woken = runtime::fiber::Park([&, k](runtime::fiber::Waker w) { wakers[k] = std::move(w); },
                                           std::chrono::steady_clock::now() + 10s, place);
            events.push_back((woken ? "woken " : "timed out ") + std::to_string(k));
        };
    };
    auto count = [&] { ++ended; };
    for (int k = 0; k < 3; ++k) runtime::fiber::Start(loop, parker(k, WhileParked::KeepPlace), count);
    runtime::fiber::Start(loop, parker(3, WhileParked::GivePlace), count);
    // Four parked, one of them having given its place: the fifth starts at
    // once, the sixth waits for a place.
    runtime::fiber::Start(loop, parker(4, WhileParked::KeepPlace), count);
    runtime::fiber::Start(loop, parker(5, WhileParked::KeepPlace), count);
    loop.run_for(50ms);
    loop.restart();
    EXPECT_EQ(events, (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3", "start 4"}));
    ASSERT_TRUE(wakers[3]);
    EXPECT_FALSE(wakers[5]);

    // The giver comes back beside four others; the sixth starts only once
    // two have ended.
    events.clear();
    boost::asio::post(loop, [&] {
        EXPECT_TRUE(wakers[3]->Wake());
        EXPECT_TRUE(wakers[0]->Wake());
    });
    loop.run_for(50ms);
    loop.restart();
    EXPECT_EQ(events, (std::vector<std::string>{"woken 3", "woken 0", "start 5"}));
    events.clear();
    boost::asio::post(loop, [&] {
        for (int k : {1, 2, 4, 5}) EXPECT_TRUE(wakers[k]->Wake());
    });
    loop.run();
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(ended, 6);
}

// A fiber that yields lets what its loop already has queued run first, then
// goes on; outside a fiber a yield does nothing.
TEST(Fiber, YieldLetsQueuedWorkRunFirst) {
    boost::asio::io_context loop;
    std::vector<std::string> events;
    runtime::fiber::Yield();
    boost::asio::post(loop, [&] {
        runtime::fiber::Start(
            loop,
            [&] {
                events.push_back("fiber");
                runtime::fiber::Yield();
                events.push_back("fiber again");
            },
            nullptr);
        events.push_back("started");
    });
    boost::asio::post(loop, [&] { events.push_back("queued"); });
    loop.run();
    EXPECT_EQ(events, (std::vector<std::string>{"fiber", "started", "queued", "fiber again"}));
}

// Work run off the loop: a fiber parks while a worker runs it, the loop serves
// everything else meanwhile, and parked so the fiber holds no place (more of
// them than a loop may give places for, and a further fiber still starts at
// once). What the work throws comes back to the fiber; outside a fiber the work
// runs on the caller's thread.
TEST(Fiber, WorkRunOffTheLoopLeavesTheLoopFree) {
    constexpr int kOff = 20;  // more than the places a loop's fibers may give
    boost::asio::io_context loop;
    // Parked fibers leave the loop nothing of its own to do: it runs until
    // every fiber has ended.
    auto guard = boost::asio::make_work_guard(loop);
    int ended = 0;
    auto end = [&] {
        if (++ended == kOff + 2) guard.reset();
    };
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> release{false};
    std::atomic<int> offThread{0};
    std::vector<std::string> events;
    int back = 0;
    for (int k = 0; k < kOff; ++k)
        runtime::fiber::Start(
            loop,
            [&] {
                EXPECT_TRUE(runtime::fiber::RunOffLoop([&] {
                    if (std::this_thread::get_id() != loopThread) ++offThread;
                    // Bounded: were the next fiber kept waiting for a place, it
                    // would find the works ended rather than hang.
                    const auto until = std::chrono::steady_clock::now() + 5s;
                    while (!release.load() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(1ms);
                }));
                ++back;
            },
            end);
    runtime::fiber::Start(
        loop,
        [&] {
            events.push_back("next fiber ran");
            // Every worker is still held: the loop itself was never waited on.
            EXPECT_EQ(back, 0);
            release = true;
        },
        end);
    runtime::fiber::Start(
        loop,
        [&] {
            try {
                (void)runtime::fiber::RunOffLoop([] { throw std::runtime_error("off the loop"); });
                events.push_back("no exception");
            } catch (const std::runtime_error& e) {
                events.push_back(std::string("caught: ") + e.what());
            }
        },
        end);
    loop.run();
    testenv::WaitForIdleWorkers();
    EXPECT_EQ(back, kOff);
    EXPECT_EQ(offThread.load(), kOff);
    EXPECT_EQ(events, (std::vector<std::string>{"next fiber ran", "caught: off the loop"}));

    std::thread::id ranOn;
    EXPECT_TRUE(runtime::fiber::RunOffLoop([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// When every worker is busy and nothing may wait in line, work handed off the
// loop is not run (and the caller learns it at once); the fiber goes on.
TEST(Fiber, WorkNoWorkerTakesIsNotRun) {
    testenv::BusyWorkers busy;
    boost::asio::io_context loop;
    bool ran = false, handed = true, after = false;
    runtime::fiber::Start(
        loop,
        [&] {
            handed = runtime::fiber::RunOffLoop([&] { ran = true; });
            after = true;
        },
        nullptr);
    loop.run();
    busy.Release();
    EXPECT_GT(busy.Blocked(), 0);
    EXPECT_FALSE(handed);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(after);
}

// A fiber waits in line for a place no longer than its deadline: one whose
// deadline passes in line starts then, beyond the four, and sees it as its
// Deadline(); one without a deadline keeps its place in line and starts when
// a place comes free, after those before it. Work handed off the loop runs
// under the fiber's deadline; outside a fiber a scope sets the thread's.
TEST(Fiber, ALineWaitsNoLongerThanItsDeadline) {
    using Clock = std::chrono::steady_clock;
    EXPECT_EQ(runtime::fiber::Deadline(), Clock::time_point::max());
    {
        const auto soon = Clock::now() + 1s;
        runtime::fiber::DeadlineScope scope(soon);
        EXPECT_EQ(runtime::fiber::Deadline(), soon);
        {
            runtime::fiber::DeadlineScope inner(Clock::time_point::max());
            EXPECT_EQ(runtime::fiber::Deadline(), Clock::time_point::max());
        }
        EXPECT_EQ(runtime::fiber::Deadline(), soon);
    }
    EXPECT_EQ(runtime::fiber::Deadline(), Clock::time_point::max());

    boost::asio::io_context loop;
    std::vector<std::string> events;
    std::vector<std::optional<runtime::fiber::Waker>> wakers(4);
    int ended = 0;
    auto count = [&] { ++ended; };
    for (int k = 0; k < 4; ++k)
        runtime::fiber::Start(
            loop,
            [&, k] {
                events.push_back("start " + std::to_string(k));
                runtime::fiber::Park([&, k](runtime::fiber::Waker w) { wakers[k] = std::move(w); }, Clock::now() + 10s);
            },
            count);
    const auto deadline = Clock::now() + 100ms;
    std::optional<Clock::time_point> seen, seenOffLoop;
    runtime::fiber::Start(loop, [&] { events.push_back("no deadline"); }, count);
    runtime::fiber::Start(
        loop,
        [&] {
            events.push_back("deadline passed");
            seen = runtime::fiber::Deadline();
            EXPECT_GE(Clock::now(), deadline);
            EXPECT_TRUE(runtime::fiber::RunOffLoop([&] { seenOffLoop = runtime::fiber::Deadline(); }));
        },
        count, deadline);
    runtime::fiber::Start(loop, [&] { events.push_back("later deadline"); }, count, Clock::now() + 10s);
    loop.run_for(1s);
    loop.restart();
    testenv::WaitForIdleWorkers();
    EXPECT_EQ(events, (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3", "deadline passed"}));
    EXPECT_EQ(seen, deadline);
    EXPECT_EQ(seenOffLoop, deadline);
    EXPECT_EQ(ended, 1);

    // A place comes free: the first still in line starts, then the next.
    events.clear();
    boost::asio::post(loop, [&] {
        for (auto& w : wakers) EXPECT_TRUE(w->Wake());
    });
    loop.run();
    EXPECT_EQ(events, (std::vector<std::string>{"no deadline", "later deadline"}));
    EXPECT_EQ(ended, 7);
}


// The line's timer may fire for a fiber that a freed place started already:
// those still in line keep their place and run whole when theirs comes.
TEST(Fiber, ALineTimerForAFiberStartedMeanwhileLeavesTheRestInLine) {
    using Clock = std::chrono::steady_clock;
    boost::asio::io_context loop;
    std::vector<std::optional<runtime::fiber::Waker>> wakers(4);
    std::vector<std::string> events;
    int ended = 0;
    auto count = [&] { ++ended; };
    for (int k = 0; k < 4; ++k)
        runtime::fiber::Start(
            loop,
            [&, k] { runtime::fiber::Park([&, k](runtime::fiber::Waker w) { wakers[k] = std::move(w); }, Clock::now() + 10s); },
            count);
    std::optional<runtime::fiber::Waker> soonWaker;
    runtime::fiber::Start(
        loop,
        [&] {
            events.push_back("soon");  // and keeps the place it got
            runtime::fiber::Park([&](runtime::fiber::Waker w) { soonWaker = std::move(w); }, Clock::now() + 10s);
        },
        count, Clock::now() + 100ms);
    runtime::fiber::Start(loop, [&] { events.push_back("later"); }, count, Clock::now() + 10s);
    // A place comes free before the first deadline: "soon" starts in it.
    boost::asio::steady_timer freeing(loop);
    freeing.expires_after(20ms);
    freeing.async_wait([&](const boost::system::error_code&) { EXPECT_TRUE(wakers[0]->Wake()); });
    loop.run_for(300ms);  // past "soon"'s deadline: its timer has fired
    loop.restart();
    EXPECT_EQ(events, (std::vector<std::string>{"soon"}));
    EXPECT_EQ(ended, 1);
    boost::asio::post(loop, [&] {
        for (int k = 1; k < 4; ++k) EXPECT_TRUE(wakers[k]->Wake());
        EXPECT_TRUE(soonWaker->Wake());
    });
    loop.run();
    EXPECT_EQ(events, (std::vector<std::string>{"soon", "later"}));
    EXPECT_EQ(ended, 6);
}

// Throws through a few frames of its own.
__attribute__((noinline)) void ThrowFrom(int depth) {
    if (depth == 0) throw std::runtime_error("thrown in a fiber");
    ThrowFrom(depth - 1);
}

// Standard error that holds no sanitizer's report or warning.
class NoSanitizerOutput : public ::testing::MatcherInterface<const std::string&> {
public:
    bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
        for (const char* mark : {"Sanitizer", "ASan is ignoring", "runtime error"})
            if (text.find(mark) != std::string::npos) return false;
        return true;
    }
    void DescribeTo(std::ostream* os) const override { *os << "holds no sanitizer's report or warning"; }
};

// Exceptions thrown and caught in fibers between their switches to the loop
// and back (parked, yielding, work handed to a worker that throws, a fiber
// started from inside another), then in fibers on the stacks those left.
// Whether every one was caught and every fiber ended.
bool ThrowInFibers() {
    boost::asio::io_context loop;
    int caught = 0;
    int expected = 0;
    int started = 0;
    int ended = 0;
    auto throwAndCatch = [&] {
        ++expected;
        try {
            ThrowFrom(3);
        } catch (const std::runtime_error&) {
            ++caught;
        }
    };
    auto body = [&] {
        for (int round = 0; round < 3; ++round) {
            throwAndCatch();
            runtime::fiber::Park([&](runtime::fiber::Waker w) { boost::asio::post(loop, [w] { w.Wake(); }); },
                                 std::chrono::steady_clock::time_point::max());
            throwAndCatch();
            runtime::fiber::Yield();
            ++expected;
            try {
                (void)runtime::fiber::RunOffLoop([] { ThrowFrom(2); });
            } catch (const std::runtime_error&) {
                ++caught;
            }
        }
    };
    // Work off the loop leaves it nothing of its own to wait for.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    auto start = [&](std::function<void()> work) {
        ++started;
        runtime::fiber::Start(loop, std::move(work), [&] {
            if (++ended == started) guard.reset();
        });
    };
    guard.emplace(loop.get_executor());
    start(body);
    start(body);
    start([&] {
        throwAndCatch();
        start(body);
        throwAndCatch();
    });
    loop.run();
    loop.restart();
    guard.emplace(loop.get_executor());
    start(body);
    start(body);
    loop.run();
    return ended == 6 && caught == expected;
}

// The sanitizer builds are told of every switch between a fiber's stack and
// its loop's: exceptions in fibers make them report nothing. Unwinding a
// stack that AddressSanitizer does not know of makes it warn, once per
// process, that false reports may follow: the fibers run in a process of
// their own.
TEST(Fiber, ExceptionsInFibersLeaveTheSanitizersQuiet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(ThrowInFibers() ? 0 : 1), ::testing::ExitedWithCode(0),
                ::testing::MakeMatcher(new NoSanitizerOutput));
}

}  // namespace
