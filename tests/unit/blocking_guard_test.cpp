// The guard of the blocking calls: on a loop's thread or in a fiber each of
// them (a request to a peer, a hold line written and synced, a channel's send,
// a key lock's wait) logs an Error once per place and counts every call,
// anywhere else nothing. The hold file's lines never wait for the disk on a
// loop: a fiber's go to a worker, and wait parked while none is free.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "concurrent/channel.hpp"
#include "concurrent/key_locks.hpp"
#include "fakes/busy_workers.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fiber.hpp"
#include "runtime/workers.hpp"

namespace {

using testenv::TestLedger;

using ledger::HoldKind;
using ledger::Move;
using namespace std::chrono_literals;

constexpr const char* kTrip = "Blocking call on an I/O loop";

class BlockingGuard : public ::testing::Test {
protected:
    void SetUp() override {
        aborted = runtime::BlockingGuardAborts();
        runtime::SetBlockingGuardAbortsForTests(false);
        runtime::ResetBlockingTripsForTests();
        path = (std::filesystem::temp_directory_path() /
                ("holds-guard-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
        ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    }
    void TearDown() override {
        // What the tests tripped on purpose is not left for the program's end.
        runtime::ResetBlockingTripsForTests();
        runtime::SetBlockingGuardAbortsForTests(aborted);
        ledger::Load(TestLedger(), "", nullptr);
        std::filesystem::remove(path);
    }

    std::string Read() {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // A request that fails at once: nothing listens on port 1.
    static http::ClientResult Refused() {
        http::ClientRequest req;
        req.url = "http://127.0.0.1:1/";
        req.connect_timeout_ms = 2000;
        return http::Do(req);
    }

    bool aborted = false;
    std::string path;
};

TEST_F(BlockingGuard, EachBlockingCallOnALoopThreadTripsItAndIsLoggedOncePerPlace) {
    testenv::LogCapture log;
    concurrent::Channel<int> channel;
    std::thread receiver([&] {
        for (int i = 0; i < 4; ++i) channel.Receive();
    });
    concurrent::KeyLocks locks;
    auto calls = [&](int64_t id) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(Refused().ok);
            channel.Send(round);
            locks.Lock("key");
            locks.Unlock("key");
            ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, id + round);
        }
    };

    // Elsewhere: nothing.
    std::thread worker([&] { calls(10); });
    worker.join();
    EXPECT_EQ(runtime::BlockingTrips(), 0u);
    EXPECT_EQ(log.CountPrefix(kTrip), 0u);

    std::thread loop([&] {
        runtime::fiber::MarkLoopThread();
        calls(20);
    });
    loop.join();
    receiver.join();
    EXPECT_EQ(runtime::BlockingTrips(), 8u);  // every call counted
    EXPECT_EQ(log.CountPrefix(kTrip), 4u);  // each place logged once
    for (const char* what : {"HTTP client request", "channel send", "key lock wait", "hold file write and sync"})
        EXPECT_EQ(log.CountPrefix(std::string(kTrip) + ": " + what + ", called from "), 1u) << what;
    for (const auto& [level, msg] : log.Peek()) {
        if (msg.rfind(kTrip, 0) == 0) {
            EXPECT_EQ(level, logging::Level::Error) << msg;
        }
    }
    // The calls themselves went on: the holds are set.
    for (int64_t id : {10, 11, 20, 21}) EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id)) << id;
}

// In a fiber a blocking call trips the guard; handed to a worker it does not,
// nor do the holds' lines and a key lock's wait, which a fiber makes parked.
TEST_F(BlockingGuard, AFiberTripsItOnlyWithWhatItDoesNotHandOff) {
    testenv::LogCapture log;
    boost::asio::io_context loop;
    // Parked fibers leave the loop nothing of its own to do: it runs until the fiber has ended.
    auto guard = boost::asio::make_work_guard(loop);
    concurrent::KeyLocks locks;
    locks.Lock("held");
    std::atomic<bool> release{false};
    std::thread holder([&] {
        while (!release) std::this_thread::sleep_for(1ms);
        locks.Unlock("held");
    });
    runtime::fiber::Start(
        loop,
        [&] {
            EXPECT_TRUE(runtime::fiber::RunOffLoop([] { EXPECT_FALSE(Refused().ok); }));
            ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
            ledger::EndIntent(TestLedger(), Move::Credit, 5);
            ledger::SetHold(TestLedger(), HoldKind::CreditedUnwritten, 6);
            ledger::ClearHold(TestLedger(), HoldKind::CreditedUnwritten, 6);
            release = true;
            locks.Lock("held");  // parks until the thread lets it go
            locks.Unlock("held");
            EXPECT_EQ(runtime::BlockingTrips(), 0u);
            EXPECT_FALSE(Refused().ok);  // on the loop itself
        },
        [&] { guard.reset(); });
    loop.run();
    holder.join();
    testenv::WaitForIdleWorkers();
    EXPECT_EQ(runtime::BlockingTrips(), 1u);
    EXPECT_EQ(log.CountPrefix(std::string(kTrip) + " (in a fiber): HTTP client request, called from "), 1u);
    EXPECT_EQ(Read(), "credit-intent 5\ncredit-closed 5\ncredited 6\nwritten 6\n");
}

// While no worker is free a fiber's intent is refused (nothing may be sent),
// and its other lines wait, parked, for a worker: the loop serves the others
// meanwhile and never writes the file itself.
TEST_F(BlockingGuard, AFiberFindingNoWorkerFreeNeverWritesTheFileOnItsLoop) {
    testenv::LogCapture log;
    testenv::BusyWorkers busy;
    ASSERT_GT(busy.Blocked(), 0);

    boost::asio::io_context loop;
    bool refused = false, set = false;
    int ticks = 0;
    runtime::fiber::Start(
        loop,
        [&] {
            refused = !ledger::BeginIntent(TestLedger(), Move::Credit, 7);
            ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, 8);
            set = true;
        },
        nullptr);
    // The loop goes on while the fiber waits; then the workers come free.
    boost::asio::steady_timer tick(loop);
    std::function<void()> arm = [&] {
        tick.expires_after(10ms);
        tick.async_wait([&](const boost::system::error_code&) {
            if (++ticks == 20) {
                EXPECT_FALSE(set);
                busy.Release();
            }
            if (!set) arm();
        });
    };
    arm();
    loop.run();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(set);
    EXPECT_GE(ticks, 20);
    EXPECT_TRUE(log.Has(logging::Level::Error,
                        "Payment order credit not sent to core, no worker free to save its intent, order id: 7"));
    EXPECT_EQ(Read(), "unknown 8\n");
    EXPECT_EQ(runtime::BlockingTrips(), 0u);
}

// A fiber's closing lines (not synced) wait for nothing: the records change at
// once and the line goes to the file with the next line written, ahead of it,
// or by a worker when one is free.
TEST_F(BlockingGuard, AFibersClosingLineIsQueuedAheadOfTheNextLine) {
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    {
        testenv::BusyWorkers busy;
        ASSERT_GT(busy.Blocked(), 0);
        boost::asio::io_context loop;
        runtime::fiber::Start(loop, [] { ledger::EndIntent(TestLedger(), Move::Credit, 5); }, nullptr);
        loop.run();  // ends without a worker
        EXPECT_FALSE(ledger::Accepted(TestLedger(), Move::Credit, 5));
        EXPECT_EQ(Read(), "credit-intent 5\ncredit-intent 6\n");
        busy.Release();
    }
    // The same order's next intent lands after the closing line made before it.
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_EQ(Read(), "credit-intent 5\ncredit-intent 6\ncredit-closed 5\ncredit-intent 5\n");

    // With a worker free, it writes the line without another one coming.
    boost::asio::io_context loop;
    runtime::fiber::Start(loop, [] { ledger::EndIntent(TestLedger(), Move::Credit, 6); }, nullptr);
    loop.run();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Read().find("credit-closed 6\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Read(), "credit-intent 5\ncredit-intent 6\ncredit-closed 5\ncredit-intent 5\ncredit-closed 6\n");
    EXPECT_EQ(runtime::BlockingTrips(), 0u);
}

// Where the guard aborts (sanitizer builds, by default), a trip ends the
// process with its Error line.
TEST_F(BlockingGuard, ATripAbortsWhereTheGuardAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            runtime::SetBlockingGuardAbortsForTests(true);
            runtime::fiber::MarkLoopThread();
            concurrent::KeyLocks locks;
            locks.Lock("key");
        },
        "Blocking call on an I/O loop: key lock wait");
}

}  // namespace
