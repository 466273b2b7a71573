#pragma once
// The threads that run handlers, which may block (database, core, a lock held
// across calls) without holding up any connection's I/O.
//
// `warm` threads wait for work at all times; while every thread is busy a new
// one is started for each task, up to `max`; threads above `warm` end after
// a while without work (`idle_life` and a share of it more, so that threads
// left idle together end spread over time). With `max` threads busy, tasks
// wait in a queue of at most `queue_limit`; a task that finds the queue full
// is refused (the server answers 503).
//
// A task goes straight to an idle thread: the last one to become idle (its
// caches are warm, and it is likely still spinning). An idle thread spins for
// a few microseconds on its own slot before it sleeps on it, and it is woken
// only when it sleeps, so a busy pool hands work over without a system call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace runtime {

class WorkerPool {
public:
    // `idle_life`: how long a thread above the warm ones waits for work before
    // it ends, at least (at most twice that).
    WorkerPool(size_t warm, size_t max, size_t queue_limit,
               std::chrono::milliseconds idle_life = std::chrono::seconds(10));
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

    // The process's pool: 2 threads warm per core the process may run on, at
    // most http_max_workers (SetLimits; 1024 until then), and as many waiting
    // tasks.
    static WorkerPool& Shared();

private:
    struct Worker;

    void Run(Worker* w, bool start_idle);
    bool StartThread(std::function<void()>* task);  // under mu_; takes *task only when it starts
    bool Await(Worker* w, bool timed);              // false: timed out with nothing handed over
    void Ended(Worker* w);                          // under mu_

    mutable std::mutex mu_;  // held for a few instructions: the lists and counts below
    std::condition_variable ended_;
    std::vector<Worker*> idle_;                       // threads waiting for a task, the last idle on top
    std::vector<Worker*> spare_;                      // slots of ended threads, for new ones
    std::vector<std::unique_ptr<Worker>> slots_;      // every slot, freed with the pool
    std::deque<std::function<void()>> queue_;         // only while no thread is idle
    size_t warm_, max_, queue_limit_;
    const std::chrono::milliseconds idle_life_;
    size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace runtime
