#include "runtime/workers.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "runtime/cores.hpp"
#include "sys/futex.hpp"

namespace runtime {

namespace {

// How long an idle thread watches its slot before it sleeps: a busy pool
// hands the next task over within this, with no system call on either side.
constexpr std::chrono::microseconds kSpin{30};
constexpr size_t kDefaultMaxWorkers = 1024;

// A worker's slot.
enum : uint32_t {
    kIdle = 0,      // waiting, awake
    kSleeping = 1,  // waiting on the slot's futex: a hand-over wakes it
    kTask = 2,      // a task has been handed over
    kStop = 3,      // the pool ends
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

void Execute(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logging::Error(std::string("http: worker task failed: ") + e.what());
    } catch (...) {
        logging::Error("http: worker task failed");
    }
    task = nullptr;  // whatever it holds is released before the thread looks for more work
}

// The load that grew the pool has passed: the free memory that its threads'
// allocator arenas hold (whole free pages) goes back to the system.
void ReturnFreeMemory() { malloc_trim(0); }

// A share of an idle life, different for each wait: consecutive waits take
// shares spread evenly over [0, life) (the golden ratio's sequence), so the
// threads that a burst left idle together end one by one over the next idle
// life instead of all at once, which would put as many threads, each unmapping
// its stack, in front of the I/O loops for the cores.
std::chrono::nanoseconds SpreadOf(std::chrono::milliseconds life) {
    static std::atomic<uint32_t> seq{0};
    const uint32_t share = seq.fetch_add(1, std::memory_order_relaxed) * 2654435769u;  // 2^32 / phi
    const double ns = static_cast<double>(std::chrono::nanoseconds(life).count()) * (share / 4294967296.0);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace

struct WorkerPool::Worker {
    std::atomic<uint32_t> state{kIdle};
    std::function<void()> task;  // written by the one who hands it over, before state becomes kTask
    bool listed = false;         // on idle_ (under mu_)
};

WorkerPool::WorkerPool(size_t warm, size_t max, size_t queue_limit, std::chrono::milliseconds idle_life)
    : warm_(warm), max_(max < 1 ? 1 : max), queue_limit_(queue_limit), idle_life_(idle_life) {
    std::lock_guard lk(mu_);
    while (threads_ < warm_ && threads_ < max_ && StartThread(nullptr)) {
    }
}

WorkerPool::~WorkerPool() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
        w->listed = false;
        if (w->state.exchange(kStop, std::memory_order_acq_rel) == kSleeping) FutexWake(w->state, 1);
    }
    idle_.clear();
    // Busy threads run what is queued, then end.
    ended_.wait(lk, [&] { return threads_ == 0; });
}

WorkerPool& WorkerPool::Shared() {
    // Lives as long as the process: handlers may still run while it ends.
    static WorkerPool* pool = new WorkerPool(2 * size_t{UsableCores()}, kDefaultMaxWorkers, kDefaultMaxWorkers);
    return *pool;
}

bool WorkerPool::StartThread(std::function<void()>* task) {
    Worker* w;
    if (!spare_.empty()) {
        w = spare_.back();
        spare_.pop_back();
    } else {
        slots_.push_back(std::make_unique<Worker>());
        w = slots_.back().get();
    }
    w->state.store(kIdle, std::memory_order_relaxed);
    const bool idle = task == nullptr;
    if (!idle) w->task = std::move(*task);
    try {
        std::thread([this, w, idle] {
            logging::PrepareThread("worker");
            Run(w, idle);
        }).detach();
    } catch (const std::system_error& e) {
        logging::Error(std::string("http: cannot start a worker thread: ") + e.what());
        if (!idle) *task = std::move(w->task);
        w->task = nullptr;
        spare_.push_back(w);
        return false;
    }
    ++threads_;
    if (idle) {
        w->listed = true;
        idle_.push_back(w);
    }
    return true;
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
    Worker* w = nullptr;
    {
        std::lock_guard lk(mu_);
        if (stopping_) return false;
        if (!idle_.empty()) {
            w = idle_.back();
            idle_.pop_back();
            w->listed = false;
        } else {
            if (threads_ < max_ && StartThread(&task)) return true;
            if (threads_ == 0 || queue_.size() >= queue_limit_) return false;
            queue_.push_back(std::move(task));
            return true;
        }
    }
    // Off the list, the worker waits for this hand-over alone.
    w->task = std::move(task);
    if (w->state.exchange(kTask, std::memory_order_acq_rel) == kSleeping) FutexWake(w->state, 1);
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
    return threads_ - idle_.size();
}

bool WorkerPool::Await(Worker* w, bool timed) {
    uint32_t s = w->state.load(std::memory_order_acquire);
    if (s == kIdle) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 1;; ++i) {
            CpuRelax();
            s = w->state.load(std::memory_order_acquire);
            if (s != kIdle) break;
            if (i % 64 == 0 && std::chrono::steady_clock::now() - start >= kSpin) break;
        }
        if (s == kIdle) {
            uint32_t expected = kIdle;
            s = w->state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)
                    ? kSleeping
                    : expected;
        }
    }
    if (s != kSleeping) return true;
    const auto deadline = std::chrono::steady_clock::now() + idle_life_ + SpreadOf(idle_life_);
    for (;;) {
        if (timed) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return false;
            FutexWait(w->state, uint32_t{kSleeping}, left);
        } else {
            FutexWait(w->state, uint32_t{kSleeping});
        }
        if (w->state.load(std::memory_order_acquire) != kSleeping) return true;
    }
}

void WorkerPool::Ended(Worker* w) {
    w->task = nullptr;
    spare_.push_back(w);
    --threads_;
    ended_.notify_all();
}

void WorkerPool::Run(Worker* w, bool start_idle) {
    std::function<void()> task;
    if (!start_idle) {
        task = std::move(w->task);  // handed over before the thread began
        w->task = nullptr;
    }
    bool waiting = start_idle;
    for (;;) {
        if (!waiting) {
            if (task) Execute(task);
            std::lock_guard lk(mu_);
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
                continue;
            }
            if (stopping_) return Ended(w);
            w->state.store(kIdle, std::memory_order_relaxed);
            w->listed = true;
            idle_.push_back(w);
        }
        waiting = false;
        int ending = 0;  // 1: a thread above the warm ones ends; 2: the last of them
        for (bool timed = true;;) {
            if (Await(w, timed)) break;
            std::lock_guard lk(mu_);
            if (!w->listed) {
                timed = false;  // taken off the list: a task or the stop is on its way
                continue;
            }
            if (threads_ > warm_) {
                idle_.erase(std::find(idle_.begin(), idle_.end(), w));
                w->listed = false;
                ending = threads_ - 1 == warm_ ? 2 : 1;
                Ended(w);
                break;
            }
        }
        if (ending != 0) {
            // The pool (which may be gone by now) is not touched any more.
            if (ending == 2) ReturnFreeMemory();
            return;
        }
        if (w->state.load(std::memory_order_acquire) == kStop) {
            std::lock_guard lk(mu_);
            return Ended(w);
        }
        task = std::move(w->task);
        w->task = nullptr;
    }
}

}  // namespace runtime
