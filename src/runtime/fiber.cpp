#include "runtime/fiber.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
#include "runtime/sanitizers.hpp"
#include "runtime/workers.hpp"
#include "text/note_text.hpp"

// ThreadSanitizer follows each fiber as a thread of its own: told of every
// switch between a fiber and its loop, which Boost.Context makes unseen.
#if PORTAL_TSAN
#include <sanitizer/tsan_interface.h>
#endif
// AddressSanitizer likewise, with the bounds of the stack switched to, so that
// an exception unwinds the stack it runs on.
#if PORTAL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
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
// rather than writes over other memory (and is reported: see overflowNote).
// A thread keeps the stacks of its running fibers for the next ones: giving a
// stack back to the system costs every core of the process a TLB flush, and a
// new one its page faults. Pages a fiber never reached are never touched, so
// the size costs address space only. Sized for the deepest input a reader
// takes, with room: a request at most 11 KiB, the XML reader at its depth
// limit (no route reads XML in a fiber, its fuzz target does) 58 KiB; about
// twice that in a sanitizer build, where this stays under a quarter.
constexpr std::size_t kStackSize = 512 * 1024;
constexpr std::size_t kKeptStacks = kRunningPerThread + kGivenPerThread;
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// The measuring builds paint each stack with this word when it is handed out
// and find the lowest word changed when its fiber ends.
#ifdef PORTAL_FIBER_STACK_CHECK
constexpr bool kMeasure = true;
#else
constexpr bool kMeasure = false;
#endif
constexpr std::uint64_t kPaint = 0xF1BE25AC4F1BE25Aull;
// A stack's memory is read and written whole, whatever the sanitizers hold of
// the frames that were on it.
#define PORTAL_STACK_RAW __attribute__((no_sanitize("address", "thread"), noinline))

PORTAL_STACK_RAW void paint(char* from, char* to) {
    for (auto* w = reinterpret_cast<volatile std::uint64_t*>(from); w < reinterpret_cast<std::uint64_t*>(to); ++w)
        *w = kPaint;
}

// The lowest byte of [from, to) that is no longer painted (to when none is).
PORTAL_STACK_RAW char* highWater(char* from, char* to) {
    auto* w = reinterpret_cast<const volatile std::uint64_t*>(from);
    while (w < reinterpret_cast<const std::uint64_t*>(to) && *w == kPaint) ++w;
    return const_cast<char*>(reinterpret_cast<const volatile char*>(w));
}

// A stack kept for the next fiber; `dirty`: the lowest byte its last fiber
// wrote, from where it is painted again (measuring builds).
struct Kept {
    char* base;
    char* dirty;
};

struct KeptStacks {
    std::vector<Kept> stacks;
    ~KeptStacks() {
        for (const Kept& k : stacks) ::munmap(k.base, kStackSize);
    }
};
thread_local KeptStacks t_kept;

struct Fiber;
void noteUse(std::size_t used, const Fiber& f);
void setStack(Fiber& f, char* base);

struct Stacks {
    Fiber* fiber;

    ctx::stack_context allocate() {
        Kept k{};
        if (!t_kept.stacks.empty()) {
            k = t_kept.stacks.back();
            t_kept.stacks.pop_back();
        } else {
            void* base = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            ::mprotect(base, kPage, PROT_NONE);
            k.base = static_cast<char*>(base);
            k.dirty = k.base + kPage;  // a new stack is painted whole
        }
        // Only what the last fiber wrote: the rest holds the paint still.
        if constexpr (kMeasure) paint(k.dirty, k.base + kStackSize);
#if PORTAL_ASAN
        // What AddressSanitizer marked of an earlier fiber's frames goes.
        ASAN_UNPOISON_MEMORY_REGION(k.base + kPage, kStackSize - kPage);
#endif
        setStack(*fiber, k.base);
        ctx::stack_context sc;
        sc.size = kStackSize;
        sc.sp = k.base + kStackSize;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept {
        char* base = static_cast<char*>(sc.sp) - sc.size;
        char* dirty = base + kPage;
        if constexpr (kMeasure) {
            dirty = highWater(base + kPage, base + kStackSize);
            noteUse(static_cast<std::size_t>(base + kStackSize - dirty), *fiber);
        }
        if (t_kept.stacks.size() < kKeptStacks) {
            t_kept.stacks.push_back(Kept{base, dirty});
        } else {
            ::munmap(base, kStackSize);
        }
    }
};

using Clock = std::chrono::steady_clock;

// What names a fiber in the line of its stack's overflow: a request's method
// and path, cut to this many bytes.
constexpr std::size_t kLabelBytes = 200;

struct Fiber {
    Fiber(asio::io_context& l, std::function<void()> b, std::function<void()> d, Clock::time_point at)
        : loop(l), body(std::move(b)), done(std::move(d)), deadline(at) {}

    asio::io_context& loop;
    std::function<void()> body;
    std::function<void()> done;
    Clock::time_point deadline;  // its request's, for the database work it waits on
    // Read by the crash handler: plain bytes, written before the fiber runs
    // (the stack) or by the fiber itself (the label). Declared before `self`,
    // whose end may still measure the stack.
    std::uint64_t number = 0;  // the process's count of fibers begun
    char* stackBase = nullptr;  // the guard page; the stack lies above it
    std::size_t labelSize = 0;
    char label[kLabelBytes] = {};
    void* local = nullptr;  // see Local()
    ctx::fiber self;  // the fiber while it is suspended
    ctx::fiber back;  // where it goes when it waits
    bool finished = false;
#if PORTAL_TSAN
    void* tsanSelf = nullptr;  // the fiber as ThreadSanitizer knows it
    void* tsanBack = nullptr;  // what resumed it
#endif
#if PORTAL_ASAN
    void* asanFrames = nullptr;  // its frames off the stack, while it is suspended
    const void* asanBackBottom = nullptr;  // the stack of what resumed it
    std::size_t asanBackSize = 0;
#endif
};

thread_local Fiber* t_current = nullptr;

// ---- Stack use and overflow ---------------------------------------------------

std::atomic<std::uint64_t> g_begun{0};
std::atomic<std::size_t> g_peak{0};

std::size_t usableStack() { return kStackSize - kPage; }

void setStack(Fiber& f, char* base) { f.stackBase = base; }

// Measuring builds, as a fiber ends: the process's peak, and a fiber that
// used more than half of its stack logged and written down for the tests.
void noteUse(std::size_t used, const Fiber& f) {
    std::size_t seen = g_peak.load(std::memory_order_relaxed);
    while (used > seen && !g_peak.compare_exchange_weak(seen, used, std::memory_order_relaxed)) {
    }
    if (used <= usableStack() / 2) return;
    try {
        std::string line = "Fiber stack above half: " + std::to_string(used) + " of " + std::to_string(usableStack()) +
                           " bytes used by fiber " + std::to_string(f.number);
        if (f.labelSize > 0) line += " (" + std::string(f.label, f.labelSize) + ")";
        logging::Error(line);
        const std::string file = StackReportFile(static_cast<int>(::getpid()));
        if (file.empty()) return;
        ::mkdir(file.substr(0, file.rfind('/')).c_str(), 0755);
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        line += "\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
    }
}

// The stack pointer where a signal interrupted the thread (0: not known here).
std::uintptr_t stackPointer(const void* context) {
    if (context == nullptr) return 0;
    [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
    return 0;
#endif
}

using text::NoteText;

// Below the guard page, a stack pointer this close to it still tells of an
// overflow (a frame larger than the guard page that stepped over it).
constexpr std::size_t kOverflowReach = 64 * 1024;

// The crash handler's note (logging::SetCrashNote): a fault in the guard page
// of the fiber that runs on this thread, or its stack pointer gone below the
// stack, is that fiber's stack overflowing. Async-signal-safe: it reads the
// running fiber's plain fields only.
std::size_t overflowNote(int sig, const siginfo_t* info, const void* context, char* buf, std::size_t cap) {
    if ((sig != SIGSEGV && sig != SIGBUS) || info == nullptr) return 0;
    const Fiber* f = t_current;
    if (f == nullptr || f->stackBase == nullptr) return 0;
    const auto guard = reinterpret_cast<std::uintptr_t>(f->stackBase);
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t sp = stackPointer(context);
    const bool inGuard = fault >= guard && fault < guard + kPage;
    const bool spBelow = sp != 0 && sp < guard + kPage && sp + kOverflowReach >= guard;
    if (!inGuard && !spBelow) return 0;
    NoteText text{buf, cap};
    text.add("Fiber stack overflow: fiber ");
    text.number(f->number);
    text.add(" (its stack of ");
    text.number(usableStack() / 1024);
    text.add(" KiB above 0x");
    text.number(guard + kPage, 16);
    text.add(")");
    if (f->labelSize > 0) {
        text.add(", serving ");
        text.add(f->label, f->labelSize);
    }
    return text.size;
}

// A thread that runs fibers has an alternate signal stack: the crash handler
// runs on it, since a fiber's stack that overflowed has no room left.
thread_local bool t_altStackChecked = false;

void ensureAltStack() {
    if (t_altStackChecked) return;
    t_altStackChecked = true;
    logging::SetCrashNote(overflowNote);
    logging::EnsureAltStack();
}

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
#if PORTAL_TSAN
    f->tsanBack = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsanSelf, 0);
#endif
#if PORTAL_ASAN
    void* frames = nullptr;
    __sanitizer_start_switch_fiber(&frames, f->stackBase + kPage, usableStack());
#endif
    f->self = std::move(f->self).resume();
#if PORTAL_ASAN
    __sanitizer_finish_switch_fiber(frames, nullptr, nullptr);
#endif
    t_current = outer;
    if (f->finished) {
        std::function<void()> done = std::move(f->done);
#if PORTAL_TSAN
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
#if PORTAL_TSAN
    __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
#if PORTAL_ASAN
    __sanitizer_start_switch_fiber(&f->asanFrames, f->asanBackBottom, f->asanBackSize);
#endif
    f->back = std::move(f->back).resume();
#if PORTAL_ASAN
    __sanitizer_finish_switch_fiber(f->asanFrames, &f->asanBackBottom, &f->asanBackSize);
#endif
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

void MarkLoopThread() {
    t_loopThread = true;
    ensureAltStack();
}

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

void* Local() { return t_current != nullptr ? t_current->local : nullptr; }

void SetLocal(void* value) {
    if (t_current != nullptr) t_current->local = value;
}

void Describe(std::string_view method, std::string_view path) {
    Fiber* f = t_current;
    if (f == nullptr) return;
    // The path without its query (which may carry credentials); a byte other
    // than printable ASCII is shown as '?'.
    path = path.substr(0, path.find('?'));
    std::size_t n = 0;
    auto put = [&](std::string_view text) {
        for (char c : text) {
            if (n == kLabelBytes) return;
            f->label[n++] = c > 0x20 && c < 0x7f ? c : '?';
        }
    };
    put(method);
    if (n < kLabelBytes) f->label[n++] = ' ';
    put(path);
    f->labelSize = n;
}

std::size_t StackSize() { return usableStack(); }

bool StacksMeasured() { return kMeasure; }

std::size_t StackPeak() { return g_peak.load(std::memory_order_relaxed); }

std::string StackReportFile(int pid) {
#ifdef PORTAL_FIBER_STACK_REPORTS
    return std::string(PORTAL_FIBER_STACK_REPORTS) + "/" + std::to_string(pid);
#else
    (void)pid;
    return std::string();
#endif
}

namespace {

// Yields until the socket registered with the fiber's loop is ready as asked,
// or timeout_ms passed (negative: no limit): what came true. A wait left
// unanswered (the other of two, or both at a time-out) is cancelled; the
// socket stays registered.
unsigned AwaitSocket(Fiber* f, asio::posix::stream_descriptor& socket, unsigned what, int timeout_ms) {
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
    int asked = 0;
    if (what & kReadable) {
        socket.async_wait(asio::posix::stream_descriptor::wait_read, on(kReadable));
        ++asked;
    }
    if (what & kWritable) {
        socket.async_wait(asio::posix::stream_descriptor::wait_write, on(kWritable));
        ++asked;
    }
    std::optional<asio::steady_timer> timer;
    if (timeout_ms >= 0) {
        timer.emplace(f->loop, std::chrono::milliseconds(timeout_ms));
        timer->async_wait(on(kTimedOut));
    }
    Suspend(f);
    if (asked > 1 || state->got == kTimedOut) {
        error_code ec;
        socket.cancel(ec);
    }
    return state->got;
}

}  // namespace

unsigned WaitSocket(int fd, unsigned what, int timeout_ms) {
    Fiber* f = t_current;
    if (f == nullptr) return PollOnce(fd, what, timeout_ms);
    asio::posix::stream_descriptor socket(f->loop);
    error_code ec;
    socket.assign(fd, ec);
    if (ec) {
        logging::Error("http: a fiber cannot wait on socket " + std::to_string(fd) + ": " + ec.message());
        return PollOnce(fd, what, timeout_ms);
    }
    const unsigned got = AwaitSocket(f, socket, what, timeout_ms);
    // The socket stays open: it belongs to its owner, and only leaves the loop.
    try {
        socket.release();
    } catch (const std::exception&) {
    }
    return got;
}

// The loop keeps a duplicate of the socket, a number of the watch's own: the
// socket's owner (a library) may close its number when the connection fails,
// and that number may then be given to another socket of the process while
// the watch is still registered; taking the watch off the loop by that number
// would take the other socket off instead, and a wait on it would never end.
struct SocketWatch::Impl {
    Impl(asio::io_context& l, int socket) : loop(l), fd(socket), descriptor(l) {}
    ~Impl() {
        // Leaves the loop's set and closes the duplicate alone. Safe from any
        // thread: the loop's reactor takes its own locks.
        error_code ec;
        descriptor.close(ec);
    }
    asio::io_context& loop;  // a loop thread's: it lives as long as the process
    int fd;                  // the owner's number for the socket
    asio::posix::stream_descriptor descriptor;  // on the duplicate
};

SocketWatch::SocketWatch() = default;

SocketWatch::~SocketWatch() { Forget(); }

void SocketWatch::Forget() { impl_.reset(); }

bool SocketWatch::Here() const {
    const Fiber* f = t_current;
    return impl_ != nullptr && f != nullptr && &impl_->loop == &f->loop;
}

unsigned WaitSocket(SocketWatch& watch, int fd, unsigned what, int timeout_ms) {
    Fiber* f = t_current;
    if (f == nullptr || !t_loopThread) {
        // Not a loop that lasts: nothing stays registered with it.
        watch.Forget();
        return WaitSocket(fd, what, timeout_ms);
    }
    if (watch.impl_ && (&watch.impl_->loop != &f->loop || watch.impl_->fd != fd)) watch.Forget();
    if (!watch.impl_) {
        error_code ec;
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            auto impl = std::make_unique<SocketWatch::Impl>(f->loop, fd);
            impl->descriptor.assign(own, ec);
            if (!ec) watch.impl_ = std::move(impl);
            else ::close(own);
        } else {
            ec = error_code(errno, boost::system::system_category());
        }
        if (ec) {
            logging::Error("http: a fiber cannot wait on socket " + std::to_string(fd) + ": " + ec.message());
            return WaitSocket(fd, what, timeout_ms);
        }
    }

    return AwaitSocket(f, watch.impl_->descriptor, what, timeout_ms);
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
    ensureAltStack();
    auto* f = new Fiber(loop, std::move(body), std::move(done), deadline);
    f->number = g_begun.fetch_add(1, std::memory_order_relaxed) + 1;
    try {
        // The stack first: the switch to it is told before the fiber is made.
        Stacks stacks{f};
        ctx::stack_context stack = stacks.allocate();
#if PORTAL_ASAN
        // Making the fiber switches to its stack (its first frame is laid
        // there) and straight back. AddressSanitizer is told of both, as of
        // every other switch: that frame then is the new stack's own, not one
        // of this thread's fake frames, which would be given up under it.
        void* frames = nullptr;
        const void* hereBottom = nullptr;
        std::size_t hereSize = 0;
        __sanitizer_start_switch_fiber(&frames, f->stackBase + kPage, usableStack());
#endif
        f->self = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack), stacks,
                             [f](ctx::fiber&& back) {
#if PORTAL_ASAN
            __sanitizer_finish_switch_fiber(nullptr, &f->asanBackBottom, &f->asanBackSize);
#endif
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
#if PORTAL_TSAN
            __tsan_switch_to_fiber(f->tsanBack, 0);
#endif
#if PORTAL_ASAN
            // For good: its frames off the stack are given up.
            __sanitizer_start_switch_fiber(nullptr, f->asanBackBottom, f->asanBackSize);
#endif
            return std::move(f->back);
        });
#if PORTAL_ASAN
        // Back on this stack: the arrival on the new one, which gives this
        // stack's bounds, then the switch back to them.
        __sanitizer_finish_switch_fiber(frames, &hereBottom, &hereSize);
        __sanitizer_start_switch_fiber(&frames, hereBottom, hereSize);
        __sanitizer_finish_switch_fiber(frames, nullptr, nullptr);
#endif
#if PORTAL_TSAN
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
