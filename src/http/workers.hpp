#pragma once
// The threads that run handlers, which may block (database, core, a lock held
// across calls) without holding up any connection's I/O.
//
// `warm` threads wait for work at all times; while every thread is busy a new
// one is started for each task, up to `max`; threads above `warm` end after
// a while without work. With `max` threads busy, tasks wait in a queue of at
// most `queue_limit`; a task that finds the queue full is refused (the server
// answers 503).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace http {

class WorkerPool {
public:
    WorkerPool(size_t warm, size_t max, size_t queue_limit);
    // Waits for the tasks queued and running to end.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the task on a worker. False (the task is dropped) when the queue is full.
    bool TrySubmit(std::function<void()> task);
    // New limits, for the tasks submitted from now on (max at least 1).
    void SetLimits(size_t max, size_t queue_limit);

    size_t Threads() const;
    size_t Busy() const;

    // The process's pool: 2 threads per core warm, at most http_max_workers
    // (SetLimits; 1024 until then), and as many waiting tasks.
    static WorkerPool& Shared();

private:
    void Run();
    bool StartThread();  // under mu_

    mutable std::mutex mu_;
    std::condition_variable ready_, ended_;
    std::deque<std::function<void()>> queue_;
    size_t warm_, max_, queue_limit_;
    size_t threads_ = 0;
    size_t busy_ = 0;  // threads running a task
    bool stopping_ = false;
};

}  // namespace http
