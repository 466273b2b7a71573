#include "runtime/fiber.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <new>
#include <optional>
#include <vector>

#include "log/log.hpp"
#include "runtime/workers.hpp"

// ThreadSanitizer follows each fiber as a thread of its own: told of every
// switch between a fiber and its loop, which Boost.Context makes unseen.
#if defined(__SANITIZE_THREAD__)
#define PORTAL_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PORTAL_TSAN_FIBERS 1
#endif
#endif
#ifdef PORTAL_TSAN_FIBERS
#include <sanitizer/tsan_interface.h>
#endif

namespace runtime::fiber {

namespace asio = boost::asio;
namespace ctx = boost::context;
using boost::system::error_code;

namespace {

// Fibers running at once on one thread; further ones wait in line. Each
// holds the database busy while it runs: a few per loop keep the database
// server's threads, which compete with the loops for the cores, few enough
// that the loops are not starved of CPU (the loops are far fewer threads).
constexpr std::size_t kRunningPerThread = 4;
// Fibers that gave their place while parked, at most, per thread; a further
// one keeps its place.
constexpr std::size_t kGivenPerThread = 12;

// Each fiber's stack, with a guard page below it so that an overflow faults
// rather than writes over other memory. A thread keeps the stacks of its
// running fibers for the next ones: giving a stack back to the system costs
// every core of the process a TLB flush, and a new one its page faults.
constexpr std::size_t kStackSize = 256 * 1024;
constexpr std::size_t kKeptStacks = kRunningPerThread + kGivenPerThread;

struct KeptStacks {
    std::vector<void*> bases;
    ~KeptStacks() {
        for (void* base : bases) ::munmap(base, kStackSize);
    }
};
thread_local KeptStacks t_kept;

struct Stacks {
    ctx::stack_context allocate() {
        void* base = nullptr;
        if (!t_kept.bases.empty()) {
            base = t_kept.bases.back();
            t_kept.bases.pop_back();
        } else {
            base = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                          0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            ::mprotect(base, page, PROT_NONE);
        }
        ctx::stack_context sc;
        sc.size = kStackSize;
        sc.sp = static_cast<char*>(base) + kStackSize;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept {
        void* base = static_cast<char*>(sc.sp) - sc.size;
        if (t_kept.bases.size() < kKeptStacks) {
            t_kept.bases.push_back(base);
        } else {
            ::munmap(base, kStackSize);
        }
    }
};

using Clock = std::chrono::steady_clock;

struct Fiber {
    asio::io_context& loop;
    std::function<void()> body;
    std::function<void()> done;
    Clock::time_point deadline;  // its request's, for the database work it waits on
    ctx::fiber self;  // the fiber while it is suspended
    ctx::fiber back;  // where it goes when it waits
    bool finished = false;
#ifdef PORTAL_TSAN_FIBERS
    void* tsanSelf = nullptr;  // the fiber as ThreadSanitizer knows it
    void* tsanBack = nullptr;  // what resumed it
#endif
};

thread_local Fiber* t_current = nullptr;
thread_local std::size_t t_running = 0;
thread_local std::size_t t_given = 0;
// The deadline of the work the thread does outside a fiber.
thread_local Clock::time_point t_deadline = Clock::time_point::max();

// Fibers waiting for one of their thread's running ones to end, in order.
struct Waiting {
    asio::io_context* loop;
    std::function<void()> body;
    std::function<void()> done;
    Clock::time_point deadline;
};
thread_local std::deque<Waiting> t_waiting;
thread_local bool t_starting = false;
// When the timer that starts those in line whose deadline passed goes off
// (max: none armed).
thread_local Clock::time_point t_line_timer = Clock::time_point::max();

// The line's timer: the one armed owns itself through its handler (a loop
// that ends first destroys both, and the thread then has none armed).
struct LineTimer {
    asio::steady_timer timer;
    Clock::time_point at;
    LineTimer(asio::io_context& loop, Clock::time_point when) : timer(loop, when), at(when) {}
    ~LineTimer() {
        if (t_line_timer == at) t_line_timer = Clock::time_point::max();
    }
};
thread_local std::weak_ptr<LineTimer> t_line_armed;

void Begin(asio::io_context& loop, std::function<void()> body, std::function<void()> done, Clock::time_point deadline);
void ArmLineTimer();

// Nobody left in line: the timer goes.
void DisarmLineTimer() {
    if (!t_waiting.empty()) return;
    t_line_timer = Clock::time_point::max();
    if (auto armed = t_line_armed.lock()) armed->timer.cancel();
    t_line_armed.reset();
}

// Starts those in line while there is room. A fiber that ends at once starts
// no further ones from inside this loop: the outermost call goes on.
void StartWaiting() {
    if (t_starting) return;
    struct Starting {
        Starting() { t_starting = true; }
        ~Starting() { t_starting = false; }
    } starting;
    while (!t_waiting.empty() && t_running < kRunningPerThread) {
        Waiting next = std::move(t_waiting.front());
        t_waiting.pop_front();
        Begin(*next.loop, std::move(next.body), std::move(next.done), next.deadline);
    }
    DisarmLineTimer();
}

// On the loop, outside the fibers: those in line whose deadline has passed
// start now, in their order, beyond the count; their database work fails at
// once, so that their requests are answered without waiting for a place.
void StartOverdue() {
    const Clock::time_point now = Clock::now();
    std::vector<Waiting> overdue;
    std::deque<Waiting> rest;
    for (Waiting& w : t_waiting) {
        if (w.deadline <= now) {
            overdue.push_back(std::move(w));
        } else {
            rest.push_back(std::move(w));
        }
    }
    // Every entry was moved out: the line takes back those still waiting
    // even when none is overdue (its timer may fire for one that a place
    // freed meanwhile).
    t_waiting = std::move(rest);
    if (overdue.empty()) return;
    for (Waiting& w : overdue) Begin(*w.loop, std::move(w.body), std::move(w.done), w.deadline);
    DisarmLineTimer();
}

// Arms the line's timer for the earliest deadline in line, unless one is armed
// for that time or earlier. Those in line came in arrival order, so their
// deadlines mostly rise: the look is at each of them only when it fires.
void ArmLineTimer() {
    if (t_waiting.empty()) return;
    Clock::time_point earliest = Clock::time_point::max();
    for (const Waiting& w : t_waiting) earliest = std::min(earliest, w.deadline);
    if (earliest == Clock::time_point::max() || earliest >= t_line_timer) return;
    if (auto previous = t_line_armed.lock()) previous->timer.cancel();
    t_line_timer = earliest;
    auto armed = std::make_shared<LineTimer>(*t_waiting.front().loop, earliest);
    t_line_armed = armed;
    armed->timer.async_wait([armed](const error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (t_line_timer == armed->at) t_line_timer = Clock::time_point::max();
        StartOverdue();
        ArmLineTimer();
    });
}

// On the loop: runs the fiber until it waits or ends.
void Resume(Fiber* f) {
    Fiber* outer = t_current;
    t_current = f;
#ifdef PORTAL_TSAN_FIBERS
    f->tsanBack = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsanSelf, 0);
#endif
    f->self = std::move(f->self).resume();
    t_current = outer;
    if (f->finished) {
        std::function<void()> done = std::move(f->done);
#ifdef PORTAL_TSAN_FIBERS
        __tsan_destroy_fiber(f->tsanSelf);
#endif
        delete f;
        --t_running;
        if (done) done();
        StartWaiting();
    }
}

// In the fiber: back to the loop until resumed.
void Suspend(Fiber* f) {
#ifdef PORTAL_TSAN_FIBERS
    __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
    f->back = std::move(f->back).resume();
}

// Outside a fiber: one blocking look, for a caller that broke the contract.
unsigned PollOnce(int fd, unsigned what, int timeout_ms) {
    pollfd p{};
    p.fd = fd;
    if (what & kReadable) p.events |= POLLIN;
    if (what & kWritable) p.events |= POLLOUT;
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return kTimedOut;
    unsigned got = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) got |= what & kReadable;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) got |= what & kWritable;
    return got != 0 ? got : what;
}

}  // namespace

struct ParkState {
    Fiber* fiber = nullptr;
    std::atomic<bool> fired{false};
    bool woken = false;  // written by the winning Wake before its post
};

namespace {
thread_local bool t_loopThread = false;
}  // namespace

void MarkLoopThread() { t_loopThread = true; }

bool OnLoopThread() { return t_loopThread; }

bool InFiber() { return t_current != nullptr; }

Clock::time_point Deadline() { return t_current != nullptr ? t_current->deadline : t_deadline; }

DeadlineScope::DeadlineScope(Clock::time_point deadline) : previous_(Deadline()) {
    if (t_current != nullptr) {
        t_current->deadline = deadline;
    } else {
        t_deadline = deadline;
    }
}

DeadlineScope::~DeadlineScope() {
    if (t_current != nullptr) {
        t_current->deadline = previous_;
    } else {
        t_deadline = previous_;
    }
}

const void* Current() { return t_current; }

unsigned WaitSocket(int fd, unsigned what, int timeout_ms) {
    Fiber* f = t_current;
    if (f == nullptr) return PollOnce(fd, what, timeout_ms);

    struct State {
        Fiber* fiber;
        bool fired = false;
        unsigned got = 0;
    };
    auto state = std::make_shared<State>(State{f});
    auto on = [state](unsigned bit) {
        return [state, bit](const error_code& ec) {
            if (ec == asio::error::operation_aborted || state->fired) return;
            state->fired = true;
            state->got = bit;
            Resume(state->fiber);
        };
    };

    asio::posix::stream_descriptor socket(f->loop);
    error_code ec;
    socket.assign(fd, ec);
    if (ec) {
        logging::Error("http: a fiber cannot wait on socket " + std::to_string(fd) + ": " + ec.message());
        return PollOnce(fd, what, timeout_ms);
    }
    if (what & kReadable) socket.async_wait(asio::posix::stream_descriptor::wait_read, on(kReadable));
    if (what & kWritable) socket.async_wait(asio::posix::stream_descriptor::wait_write, on(kWritable));
    std::optional<asio::steady_timer> timer;
    if (timeout_ms >= 0) {
        timer.emplace(f->loop, std::chrono::milliseconds(timeout_ms));
        timer->async_wait(on(kTimedOut));
    }
    Suspend(f);
    // The socket stays open: it belongs to its owner, and only leaves the loop.
    try {
        socket.release();
    } catch (const std::exception&) {
    }
    return state->got;
}

bool Waker::Wake() const {
    if (!state_ || state_->fired.exchange(true)) return false;
    state_->woken = true;
    asio::post(state_->fiber->loop, [state = state_] { Resume(state->fiber); });
    return true;
}

namespace {

// Whether a parked fiber gives its place: never, while fewer than the most
// have given theirs, or always.
enum class Give { Never, Counted, Always };

bool park(const std::function<void(Waker)>& arm, std::chrono::steady_clock::time_point deadline, Give mode) {
    Fiber* f = t_current;
    auto state = std::make_shared<ParkState>();
    state->fiber = f;
    if (f == nullptr) return false;
    arm(Waker(state));
    std::optional<asio::steady_timer> timer;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        timer.emplace(f->loop, deadline);
        timer->async_wait([state](const error_code& ec) {
            if (ec == asio::error::operation_aborted || state->fired.exchange(true)) return;
            Resume(state->fiber);
        });
    }
    const bool counted = mode == Give::Counted && t_given < kGivenPerThread;
    const bool give = counted || mode == Give::Always;
    if (give) {
        --t_running;
        if (counted) ++t_given;
        // From the loop, not from inside this fiber.
        if (!t_waiting.empty()) asio::post(f->loop, [] { StartWaiting(); });
    }
    Suspend(f);
    if (give) {
        ++t_running;
        if (counted) --t_given;
    }
    if (timer) timer->cancel();
    return state->woken;
}

}  // namespace

bool Park(const std::function<void(Waker)>& arm, std::chrono::steady_clock::time_point deadline,
          WhileParked place) {
    return park(arm, deadline, place == WhileParked::GivePlace ? Give::Counted : Give::Never);
}

bool RunOffLoop(const std::function<void()>& work) {
    if (t_current == nullptr) {
        work();
        return true;
    }
    std::exception_ptr failure;
    bool handed = false;
    const Clock::time_point deadline = t_current->deadline;
    park(
        [&](Waker waker) {
            // The fiber's frame outlives the task: the fiber resumes only once
            // the task has woken it, after its last use of what it refers to.
            handed = WorkerPool::Shared().TrySubmit([&work, &failure, waker, deadline] {
                try {
                    DeadlineScope scope(deadline);
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
                waker.Wake();
            });
            if (!handed) waker.Wake();
        },
        std::chrono::steady_clock::time_point::max(), Give::Always);
    if (failure) std::rethrow_exception(failure);
    return handed;
}

void Yield() {
    Fiber* f = t_current;
    if (f == nullptr) return;
    asio::post(f->loop, [f] { Resume(f); });
    Suspend(f);
}

void Start(asio::io_context& loop, std::function<void()> body, std::function<void()> done,
           Clock::time_point deadline) {
    if ((t_running >= kRunningPerThread || !t_waiting.empty()) && deadline > Clock::now()) {
        t_waiting.push_back(Waiting{&loop, std::move(body), std::move(done), deadline});
        if (deadline < t_line_timer) ArmLineTimer();
        return;
    }
    Begin(loop, std::move(body), std::move(done), deadline);
}

namespace {

void Begin(asio::io_context& loop, std::function<void()> body, std::function<void()> done,
           Clock::time_point deadline) {
    auto* f = new Fiber{loop, std::move(body), std::move(done), deadline, {}, {}, false};
    try {
        f->self = ctx::fiber(std::allocator_arg, Stacks{}, [f](ctx::fiber&& back) {
            f->back = std::move(back);
            try {
                f->body();
            } catch (const ctx::detail::forced_unwind&) {
                throw;
            } catch (const std::exception& e) {
                logging::Error(std::string("http: a fiber's work failed: ") + e.what());
            } catch (...) {
                logging::Error("http: a fiber's work failed");
            }
            f->finished = true;
#ifdef PORTAL_TSAN_FIBERS
            __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
            return std::move(f->back);
        });
#ifdef PORTAL_TSAN_FIBERS
        f->tsanSelf = __tsan_create_fiber(0);
#endif
    } catch (const std::exception& e) {
        // No stack to be had: the work is not done, and done learns of it
        // by the body not having run.
        logging::Error(std::string("http: no fiber could be started: ") + e.what());
        std::function<void()> finish = std::move(f->done);
        delete f;
        if (finish) finish();
        return;
    }
    ++t_running;
    Resume(f);
}

}  // namespace

}  // namespace runtime::fiber
