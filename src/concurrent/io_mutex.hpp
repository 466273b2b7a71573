#pragma once
// A mutex its holder may keep across I/O (a fill's statements, say) for as
// long as that takes. Nothing on an I/O loop may wait for it blocked, in a
// fiber or not: the loop's every connection would stop meanwhile.
//
// lock() is for the threads that may block: on a loop's thread or in a fiber
// it trips the blocking guard (runtime/blocking.hpp), whether or not it would
// have to wait, so that such a wait is found where it is written and not only
// when it happens. A fiber waits with LockUntil instead, parked, its loop
// serving the others, up to a deadline (its request's). try_lock never waits.
// It meets Lockable: std::lock_guard, std::unique_lock and
// std::condition_variable_any take it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/fiber.hpp"

namespace concurrent {

class IoMutex {
public:
    // name: what the guard's line calls it ("wait for <name>").
    explicit IoMutex(const std::string& name) : what_("wait for " + name) {}
    IoMutex(const IoMutex&) = delete;
    IoMutex& operator=(const IoMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Waits for the mutex until the deadline (max: without one): in a fiber
    // parked, elsewhere blocked (which on a loop's thread trips the guard).
    // False when the deadline came first: then it is not held.
    bool LockUntil(std::chrono::steady_clock::time_point deadline);

private:
    const std::string what_;
    std::mutex mu_;  // held for a few instructions: what follows
    bool held_ = false;
    std::condition_variable released_;  // for the threads
    // The fibers waiting, each under a number of its own (one that stops
    // waiting takes its waker out).
    std::vector<std::pair<std::uint64_t, runtime::fiber::Waker>> parked_;
    std::uint64_t nextParked_ = 0;
};

}  // namespace concurrent
