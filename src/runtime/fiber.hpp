#pragma once
// Fibers on the I/O loops.
//
// A request whose only waits are on the database may run on its connection's
// loop thread as a fiber (RouteOptions::database_on_loop). Where such code
// would block (a database socket that is not ready, a pool without a free
// connection) it yields to the loop instead, which serves other connections
// meanwhile and resumes the fiber, on the same thread, when the wait ends. No
// thread sleeps per request and no request is handed between threads. What
// else it must wait for (a file sync, a call to a peer) it hands to a worker
// with RunOffLoop, parked meanwhile.
//
// Code that may run in a fiber asks InFiber() and waits through the calls
// below; outside a fiber it blocks as usual. A fiber never holds a mutex across
// a wait and never waits for a mutex that another fiber of its thread may hold:
// that thread is the loop, and a blocked loop stops every connection on it
// (a key of concurrent::KeyLocks, which a fiber waits for parked, is no mutex).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace runtime::fiber {

// Whether the calling code runs in a fiber.
bool InFiber();

// Marks the calling thread as an I/O loop's, for the thread's life (the
// loops' threads call it as they begin).
void MarkLoopThread();
// Whether the calling thread is an I/O loop's, in a fiber or not: nothing
// that blocks may run there (see runtime/blocking.hpp).
bool OnLoopThread();

// The running fiber, told apart from every other one alive; null outside a
// fiber. What is held on behalf of a fiber is held by this, not by the thread
// (every fiber of a loop runs on the loop's one thread).
const void* Current();

// What a socket wait asks for and what it reports.
enum : unsigned { kReadable = 1, kWritable = 2, kTimedOut = 4 };

// In a fiber: yields until the socket is ready as asked (kReadable and/or
// kWritable), or until timeout_ms milliseconds passed (negative: no limit).
// Returns what came true; a socket error reports the socket ready, so that the
// next read or write meets the error itself.
unsigned WaitSocket(int fd, unsigned what, int timeout_ms);

// A socket that fibers wait on again and again, one at a time (a database
// connection's): registered with a loop once, at its first wait there, and
// left registered between waits, so that a wait costs one change of the
// loop's interest instead of registering and removing the socket each time.
// A wait from another loop moves it there; a wait outside the loops' own
// threads (a test's loop, say) registers it for that wait alone. The loop
// keeps a duplicate of the socket (the watch's own number), so that the
// owner may close its number at any time, even before Forget; Forget (or the
// watch's end) takes the duplicate off the loop and closes it, from any
// thread, while nobody waits on it.
class SocketWatch {
public:
    SocketWatch();
    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // Takes the socket off the loop it is registered with, if any.
    void Forget();
    // Whether it is registered with the loop of the running fiber.
    bool Here() const;

private:
    friend unsigned WaitSocket(SocketWatch& watch, int fd, unsigned what, int timeout_ms);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// WaitSocket on a watched socket: the same waits and results.
unsigned WaitSocket(SocketWatch& watch, int fd, unsigned what, int timeout_ms);

struct ParkState;

// Wakes one parked fiber, from any thread, at most once.
class Waker {
public:
    explicit Waker(std::shared_ptr<ParkState> state) : state_(std::move(state)) {}
    // True when this call woke the fiber; false when it was woken already or
    // its wait ran out.
    bool Wake() const;

private:
    std::shared_ptr<ParkState> state_;
};

// Whether a parked fiber keeps its place among its thread's running fibers. One
// that waits for another fiber of its thread to do its work holds nothing of
// the database meanwhile, and gives its place to the next fiber in line; it
// takes a place again when woken, beyond the count if need be.
enum class WhileParked { KeepPlace, GivePlace };

// In a fiber: hands a waker to arm (which keeps it where the awaited event will
// find it), then yields until the waker is woken or the deadline passes. True
// when woken.
bool Park(const std::function<void(Waker)>& arm, std::chrono::steady_clock::time_point deadline,
          WhileParked place = WhileParked::KeepPlace);

// In a fiber: lets the loop first run what is ready (handlers already queued,
// sockets found ready), then goes on; it keeps its place. Outside a fiber:
// nothing.
void Yield();

// Runs work where it may block (a file sync, a call to a peer) without holding
// the loop: in a fiber, work goes to the shared worker pool and the fiber parks
// until it has returned, giving its place whatever the count of those given
// (it holds nothing of the database meanwhile); no deadline ends the wait, so
// the fiber learns what work did. Outside a fiber work runs here. False when
// no worker took it (every one busy and the queue full, or the pool ending):
// work has not run. What work throws is thrown here. work runs on another
// thread: it must not wait for what the fiber holds (a key lock, say). It runs
// under the fiber's Deadline().
[[nodiscard]] bool RunOffLoop(const std::function<void()>& work);

// The deadline of the request whose work the running fiber (or else the
// calling thread) does: what it waits for on the database ends then. The
// server sets it for each handler from the request's arrival; max() when no
// request sets one (background work: each statement has a time of its own).
std::chrono::steady_clock::time_point Deadline();

// Sets the deadline of the running fiber, or else of the calling thread, for
// its life, and puts the one before back at its end.
class DeadlineScope {
public:
    explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::chrono::steady_clock::time_point previous_;
};

// A pointer the running fiber keeps for its life (null at its start), for
// what follows one request's work across its waits; outside a fiber, nothing
// is kept and Local() is null.
void* Local();
void SetLocal(void* value);

// Names what the running fiber does (a request's method and path), for the
// Fatal line of its stack's overflow. Outside a fiber: nothing.
void Describe(std::string_view method, std::string_view path);

// The stack each fiber runs on, in bytes (its guard page not counted).
std::size_t StackSize();

// Builds that measure the fibers' stacks (PORTAL_FIBER_STACK_CHECK, the test
// and sanitizer builds): each stack is painted when it is handed out and its
// high-water mark read when its fiber ends. A fiber that used more than half
// of its stack is logged at Error ("Fiber stack above half: ...") and
// written to StackReportFile of its process.
bool StacksMeasured();
// The most stack one fiber of the process has used so far (0 when the build
// does not measure).
std::size_t StackPeak();
// The file where a process of such a build (pid) writes each fiber that used
// more than half of its stack; empty in other builds.
std::string StackReportFile(int pid);

// Runs body in a new fiber on the loop; the calling thread must be the loop's
// own. The fiber starts at once and runs until it first waits or ends, unless
// the thread runs its most fibers already (four): it then waits in line and
// starts when one of them ends, first come first served. deadline is the
// fiber's Deadline(); one still in line when it passes starts then, beyond
// the count (whatever it asks of the database then fails at once, so it holds
// no place for long). done runs on the loop, outside the fiber, once body has
// returned, or without body having run when no stack could be had (logged).
// body must not throw.
void Start(boost::asio::io_context& loop, std::function<void()> body, std::function<void()> done,
           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace runtime::fiber
