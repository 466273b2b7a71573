#pragma once
// Every worker of the shared pool kept busy, with no room in line, so that
// work handed off a loop finds none free. Release() (or the destructor) lets
// them go and puts the pool's usual limits back.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/workers.hpp"

namespace testenv {

class BusyWorkers {
public:
    BusyWorkers() : pool_(runtime::WorkerPool::Shared()) {
        pool_.SetLimits(pool_.Threads(), 0);
        auto release = release_;
        while (pool_.TrySubmit([release] {
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }))
            ++blocked_;
    }
    ~BusyWorkers() { Release(); }
    BusyWorkers(const BusyWorkers&) = delete;
    BusyWorkers& operator=(const BusyWorkers&) = delete;

    // How many workers were taken (more than 0 where the pool has any).
    int Blocked() const { return blocked_; }

    void Release() {
        if (release_->exchange(true)) return;
        pool_.SetLimits(1024, 1024);
    }

private:
    runtime::WorkerPool& pool_;
    // Shared with the blocked tasks, which may look at it after the test ends.
    std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
    int blocked_ = 0;
};

// Waits (10 s at most) until no worker of the shared pool runs a task. A
// worker that woke a fiber may still be inside its post to the fiber's loop
// when the loop has already run what it posted and returned: a test's own loop
// must outlive that post, so the test waits for this before its loop goes.
inline void WaitForIdleWorkers() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runtime::WorkerPool::Shared().Busy() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace testenv
