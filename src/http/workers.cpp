/*
 * Runs submitted tasks on detached threads whose number follows the load. A submitter queues its
 * task under the mutex, first starting a thread when the idle ones are already spoken for, and
 * wakes one worker; a worker takes tasks from the front of the queue and runs them with the mutex
 * released. That one mutex guards the queue, the limits and the counters. As no thread is joined,
 * a thread count of zero is what lets the destructor finish.
 */
#include "http/workers.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace http {

namespace {

// How long a thread above the warm ones waits for work before it ends.
constexpr std::chrono::seconds kIdleThreadLife{10};
constexpr size_t kDefaultMaxWorkers = 1024;

size_t Cores() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace

WorkerPool::WorkerPool(size_t warm, size_t max, size_t queue_limit)
    : warm_(warm), max_(max < 1 ? 1 : max), queue_limit_(queue_limit) {
    // Threads started here block at the top of Run until this lock is released, so each is counted
    // before it looks at the pool.
    std::lock_guard lk(mu_);
    while (threads_ < warm_ && threads_ < max_ && StartThread()) {
    }
}

WorkerPool::~WorkerPool() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    ready_.notify_all();
    ended_.wait(lk, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::Shared() {
    // Lives as long as the process: handlers may still run while it ends.
    static WorkerPool* pool = new WorkerPool(2 * Cores(), kDefaultMaxWorkers, kDefaultMaxWorkers);
    return *pool;
}

bool WorkerPool::StartThread() {
    try {
        std::thread([this] { Run(); }).detach();
    } catch (const std::system_error& e) {
        logging::Error(std::string("http: cannot start a worker thread: ") + e.what());
        return false;
    }
    ++threads_;
    return true;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    const size_t free = threads_ - busy_;  // waiting for work, or about to
    // A woken thread that has not yet taken its task still counts as free, hence the comparison
    // with the queue: 4 threads, 3 busy and 1 task queued gives 1 >= 1, so a fifth starts.
    if (queue_.size() >= free && threads_ < max_) StartThread();
    if (threads_ == 0) return false;
    const size_t free_now = threads_ - busy_;
    // The first test keeps the subtraction from wrapping; tasks that free threads will pick up do
    // not count towards the limit.
    if (queue_.size() >= free_now && queue_.size() - free_now >= queue_limit_) return false;
    queue_.push_back(std::move(task));
    ready_.notify_one();
    return true;
}

void WorkerPool::SetLimits(size_t max, size_t queue_limit) {
    std::lock_guard lk(mu_);
    max_ = max < 1 ? 1 : max;
    queue_limit_ = queue_limit;
}

size_t WorkerPool::Threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

size_t WorkerPool::Busy() const {
    std::lock_guard lk(mu_);
    return busy_;
}

void WorkerPool::Run() {
    std::unique_lock lk(mu_);
    for (;;) {
        while (queue_.empty() && !stopping_) {
            bool woken = ready_.wait_for(lk, kIdleThreadLife, [&] { return !queue_.empty() || stopping_; });
            // Test and decrement happen under one lock hold, so threads timing out together cannot
            // take the count below warm_.
            if (!woken && threads_ > warm_) {
                --threads_;
                ended_.notify_all();
                return;
            }
        }
        if (queue_.empty()) break;  // stopping, nothing left
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lk.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            logging::Error(std::string("http: worker task failed: ") + e.what());
        } catch (...) {
            logging::Error("http: worker task failed");
        }
        task = nullptr;  // whatever it holds is released outside the lock
        lk.lock();
        --busy_;
    }
    --threads_;
    ended_.notify_all();
}

}  // namespace http
