/*
 * One flag, held_, guarded by the short-lived mu_, is the lock itself, so no std::mutex stays
 * locked while a holder does its I/O. Waiting threads sleep on released_, waiting fibers leave a
 * waker in parked_, and unlock clears the flag before it signals both. Nothing is handed over: a
 * woken waiter must look at held_ again under mu_.
 */
#include "concurrent/io_mutex.hpp"

#include <algorithm>

#include "runtime/blocking.hpp"

namespace concurrent {

void IoMutex::lock() {
    runtime::GuardBlocking(what_.c_str(), __builtin_return_address(0));
    std::unique_lock<std::mutex> lock(mu_);
    released_.wait(lock, [&] { return !held_; });
    held_ = true;
}

bool IoMutex::try_lock() {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
}

void IoMutex::unlock() {
    // Taken out under mu_ but woken after its release, so a woken fiber does not find mu_ still
    // held here.
    std::vector<std::pair<std::uint64_t, runtime::fiber::Waker>> parked;
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = false;
        parked.swap(parked_);
    }
    // Each looks again; the first to come holds it, the rest wait on.
    released_.notify_one();
    for (const auto& [number, waker] : parked) waker.Wake();
}

bool IoMutex::LockUntil(std::chrono::steady_clock::time_point deadline) {
    if (!runtime::fiber::InFiber()) {
        runtime::GuardBlocking(what_.c_str(), __builtin_return_address(0));
        std::unique_lock<std::mutex> lock(mu_);
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            released_.wait(lock, [&] { return !held_; });
        } else if (!released_.wait_until(lock, deadline, [&] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (held_) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const std::uint64_t number = ++nextParked_;
        const bool woken = runtime::fiber::Park(
            [&](runtime::fiber::Waker waker) {
                parked_.emplace_back(number, std::move(waker));
                // Released only once the waker is listed, so an unlock in between cannot miss this
                // fiber.
                lock.unlock();
            },
            deadline, runtime::fiber::WhileParked::GivePlace);
        lock.lock();
        if (!woken) {
            std::erase_if(parked_, [&](const auto& entry) { return entry.first == number; });
            // A fiber that timed out still takes the mutex if it is free by now.
            if (held_) return false;
        }
    }
    held_ = true;
    return true;
}

}  // namespace concurrent
