#pragma once
// Holds one order's look for the other orders of its payment at the pause
// point between its two reads (payments::SetOrdersReadPauseForTests): once
// the look has read the database and before it decides, until the test lets
// it go. Meanwhile the test steps another order's writer, so that an
// interleaving happens every time. Looks of other orders pass it at once.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "payments/one_credit.hpp"

namespace paytest {

class OrdersReadPause {
public:
    explicit OrdersReadPause(int64_t orderID) : state_(std::make_shared<State>()) {
        payments::SetOrdersReadPauseForTests([state = state_, orderID](int64_t id) {
            if (id != orderID) return;
            std::unique_lock<std::mutex> lock(state->mu);
            state->reached = true;
            state->cv.notify_all();
            state->cv.wait(lock, [&] { return state->released; });
        });
    }
    ~OrdersReadPause() {
        Release();
        payments::SetOrdersReadPauseForTests(nullptr);
    }
    OrdersReadPause(const OrdersReadPause&) = delete;
    OrdersReadPause& operator=(const OrdersReadPause&) = delete;

    // Whether the look reached the pause (it is held there now). A bound
    // only for a look that never comes: false then, the test fails.
    bool Reached() {
        std::unique_lock<std::mutex> lock(state_->mu);
        return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->reached; });
    }

    // Lets the look go on.
    void Release() {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    // Shared with the pause point, which a server thread may still run.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool reached = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace paytest
