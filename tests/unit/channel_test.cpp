/*
 * Checks that a channel hands a value over directly: with no receiver yet, the sending thread must
 * still be held in Send after 50 ms.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "concurrent/channel.hpp"

namespace {

TEST(Channel, SendWaitsForReceiver) {
    concurrent::Channel<int> ch;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        ch.Send(7);
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(ch.Receive(), 7);
    sender.join();
    EXPECT_TRUE(sent.load());
}

}  // namespace
