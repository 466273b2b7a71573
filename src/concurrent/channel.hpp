#pragma once
// An unbuffered channel: Send waits until a receiver has taken the value.
// Neither end may be used on an I/O loop (runtime/blocking.hpp).

#include <condition_variable>
#include <mutex>
#include <optional>

#include "runtime/blocking.hpp"

namespace concurrent {

template <class T>
class Channel {
public:
    // Blocks until a receiver takes the value.
    void Send(T value) {
        runtime::GuardBlocking("channel send", __builtin_return_address(0));
        std::unique_lock<std::mutex> lock(mu_);
        send_turn_.wait(lock, [&] { return !slot_.has_value(); });
        slot_.emplace(std::move(value));
        const unsigned long ticket = ++sent_;
        filled_.notify_one();
        taken_.wait(lock, [&] { return taken_count_ >= ticket; });
    }

    // Blocks until a sender offers a value.
    T Receive() {
        std::unique_lock<std::mutex> lock(mu_);
        filled_.wait(lock, [&] { return slot_.has_value(); });
        T value = std::move(*slot_);
        slot_.reset();
        ++taken_count_;
        taken_.notify_all();
        send_turn_.notify_one();
        return value;
    }

private:
    std::mutex mu_;
    std::condition_variable filled_, taken_, send_turn_;
    std::optional<T> slot_;
    unsigned long sent_ = 0;
    unsigned long taken_count_ = 0;
};

}  // namespace concurrent
