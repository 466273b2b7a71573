// What runs as the process ends: the handlers of the crash signals, of
// SIGTERM and of std::terminate, which write every line logged before them
// (the rings drained from the signal handler where the writer cannot) and the
// Fatal line of a crash a note recognises.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "log/internal.hpp"
#include "text/note_text.hpp"

namespace logging {

namespace {

using namespace detail;

// How long a crash handler waits for the writer to leave its write and
// writes what is left, at most: a sink that takes nothing (a journal that
// stalls) does not keep the process from ending by its own signal. What it
// could not write in that time is lost.
constexpr long kCrashBoundMs = 5000;
// Written a piece at a time, each once poll finds room for it: a pipe takes
// a piece of this size whole or not at all, so a write never blocks past the
// bound.
constexpr size_t kPieceBytes = 4096;

timespec DeadlineIn(long ms) {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        ++t.tv_sec;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

long MsLeft(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

void SleepMs() {
    timespec ms{0, 1000000L};
    ::nanosleep(&ms, nullptr);
}

// write(2) until done or the deadline; false when not all of it was written.
// Async-signal-safe.
bool WriteBefore(int fd, const char* p, size_t left, const timespec& deadline) {
    while (left > 0) {
        const long ms = MsLeft(deadline);
        if (ms <= 0) return false;
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(ms));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::write(fd, p, std::min(left, kPieceBytes));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// A fixed buffer to format lines in from a signal handler, written out
// whenever it fills (a longer line is written in pieces), until the
// deadline: after a write that fell short nothing more is written.
class SignalOut {
public:
    SignalOut(char* buf, size_t cap, const timespec& deadline) : buf_(buf), cap_(cap), deadline_(deadline) {}
    void push_back(char c) { append(&c, 1); }
    void append(const char* p, size_t n) {
        while (n > 0) {
            if (used_ == cap_) Write();
            const size_t take = std::min(n, cap_ - used_);
            std::memcpy(buf_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }
    // Before a line: what is in the buffer goes out when the line may not fit.
    void Room(int fd, size_t bytes) {
        if (fd != fd_ || used_ + bytes > cap_) Write();
        fd_ = fd;
    }
    void Write() {
        if (ok_ && used_ > 0) ok_ = WriteBefore(fd_, buf_, used_, deadline_);
        used_ = 0;
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    char* buf_;
    size_t cap_;
    timespec deadline_;
    size_t used_ = 0;
    bool ok_ = true;
};

size_t Rfc3339FromSignal(char* out, long long unix_seconds);

// Shuts the writer out for good and sets where the drain of each ring
// begins; false when the writer did not leave its write by the deadline
// (the sink takes nothing: the handler writes nothing either).
bool ShutWriter(State& s, const timespec& deadline) {
    if (CurrentTid() == s.writer_tid.load()) {
        // The writer itself: stopped by the signal wherever it was. Inside
        // its write, it knows how far the batch is written: the rest of the
        // batch, then the records after it. Elsewhere, the records from
        // where it gave the bytes back (their messages are not freed yet).
        bool fromRead = false;
        if (s.gate.load() == kGateWriting) {
            const size_t done = s.out_done.load(std::memory_order_relaxed);
            const size_t size = s.out_size.load(std::memory_order_relaxed);
            if (!WriteBefore(s.out_fd.load(std::memory_order_relaxed), s.out_data.load(std::memory_order_relaxed) + done,
                             size - done, deadline))
                return false;
            fromRead = true;
        }
        s.gate.store(kGateShut);
        for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next)
            r->drain = fromRead ? r->read : r->head.load(std::memory_order_acquire);
        return true;
    }
    // Another thread: once the writer is out of its write, every byte it
    // gave back is written and nothing after them is freed.
    for (;;) {
        int open = kGateOpen;
        if (s.gate.compare_exchange_strong(open, kGateShut, std::memory_order_seq_cst)) break;
        if (MsLeft(deadline) <= 0) return false;
        SleepMs();
    }
    for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next)
        r->drain = r->head.load(std::memory_order_acquire);
    return true;
}

// Writes the lines of the rings from where ShutWriter set, in the order of
// their numbers, until the deadline.
void DrainRings(State& s, const timespec& deadline) {
    static char buf[64 << 10];
    SignalOut out(buf, sizeof buf, deadline);
    while (out.ok()) {
        Ring* best = nullptr;
        const Header* first = nullptr;
        for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next) {
            const Header* h = Peek(*r, r->drain, r->tail.load(std::memory_order_acquire));
            if (h && (!first || h->seq < first->seq)) {
                best = r;
                first = h;
            }
        }
        if (!first) break;
        char time[32];
        const size_t timeSize = Rfc3339FromSignal(time, first->unix_seconds);
        const std::string_view msg = MessageOf(*first);
        out.Room(first->sink->fd, msg.size() + 80);
        AppendLine(out, first->sink->format, static_cast<Level>(first->level), msg, {time, timeSize});
        best->drain += RecordBytes(*first);
    }
    out.Write();
}

// Drains the rings from a signal handler: shuts the writer out and writes
// what is left itself, in order. Returns whether the handler may write to
// the sink after it.
bool DrainFromSignal(State& s, const timespec& deadline) {
    if (s.mode.load() != kAsync) return true;
    if (s.dying.exchange(1, std::memory_order_seq_cst) != 0) {
        // Another thread's crash drains them: wait for it to end.
        while (!s.drained.load() && MsLeft(deadline) > 0) SleepMs();
        return s.drained.load() != 0;
    }
    if (!ShutWriter(s, deadline)) return false;
    DrainRings(s, deadline);
    return true;
}

// Signals that end the process after their handler has drained the queue.
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<CrashNote> g_crash_note{nullptr};

// Appends the decimal digits of v, at least width of them.
void AppendDigits(char*& at, long v, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *at++ = digits[--n];
}

// The second in the form of Rfc3339, from the offset last found;
// async-signal-safe. Returns its length (at most 25 bytes).
size_t Rfc3339FromSignal(char* out, long long unix_seconds) {
    long offset = S().utc_offset.load(std::memory_order_relaxed);
    const long long local = unix_seconds + offset;
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date of a day count (days since 1970-01-01).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
    const long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
    const long year = static_cast<long>(yoe + era * 400 + (month <= 2 ? 1 : 0));
    char* at = out;
    AppendDigits(at, year, 4);
    *at++ = '-';
    AppendDigits(at, month, 2);
    *at++ = '-';
    AppendDigits(at, day, 2);
    *at++ = 'T';
    AppendDigits(at, static_cast<long>(secs / 3600), 2);
    *at++ = ':';
    AppendDigits(at, static_cast<long>(secs / 60 % 60), 2);
    *at++ = ':';
    AppendDigits(at, static_cast<long>(secs % 60), 2);
    if (offset == 0) {
        *at++ = 'Z';
    } else {
        *at++ = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        AppendDigits(at, offset / 3600, 2);
        *at++ = ':';
        AppendDigits(at, offset % 3600 / 60, 2);
    }
    return static_cast<size_t>(at - out);
}

// Writes one Fatal line of msg in the sink's format, formatted in a fixed
// buffer (msg cut to fit); async-signal-safe. The note's text is printable
// ASCII: only the characters the formats escape are looked at.
void WriteFatalFromSignal(const char* msg, size_t size, const timespec& deadline) {
    const Sink* sink = S().sink.load(std::memory_order_acquire);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char time[32];
    const size_t timeSize = Rfc3339FromSignal(time, static_cast<long long>(now.tv_sec));
    char line[1024];
    size_t n = 0;
    auto put = [&](const char* text, size_t len) {
        for (size_t i = 0; i < len && n < sizeof line - 16; ++i) line[n++] = text[i];
    };
    auto puts = [&](const char* text) { put(text, std::strlen(text)); };
    const bool json = sink->format == Format::Json;
    if (json) {
        puts("{\"level\":\"fatal\",\"msg\":\"");
    } else {
        puts("time=\"");
        put(time, timeSize);
        puts("\" level=fatal msg=\"");
    }
    for (size_t i = 0; i < size && n < sizeof line - 24; ++i) {
        const char c = msg[i];
        if (c == '"' || c == '\\') {
            line[n++] = '\\';
            line[n++] = c;
        } else if (json && (c == '<' || c == '>' || c == '&')) {
            puts(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            line[n++] = '?';
        } else {
            line[n++] = c;
        }
    }
    if (json) {
        puts("\",\"time\":\"");
        put(time, timeSize);
        puts("\"}\n");
    } else {
        puts("\"\n");
    }
    WriteBefore(sink->fd, line, n, deadline);
}

// The thread's name and stack, kept by PrepareThread for the crash handler.
thread_local char t_name[16];
thread_local std::uintptr_t t_stackLow = 0;
thread_local std::size_t t_stackSize = 0;

constexpr std::size_t kPage = 4096;
// Below the stack, a fault this close to it is the stack overflowing (a
// frame larger than the guard that stepped over it).
constexpr std::size_t kOverflowReach = 64 * 1024;

// The note of a fault just below the stack of a thread that PrepareThread
// knows: the thread's stack overflowed. Async-signal-safe.
std::size_t ThreadOverflowNote(int sig, const siginfo_t* info, const void* context, char* buf, std::size_t cap) {
    if ((sig != SIGSEGV && sig != SIGBUS) || info == nullptr || info->si_code <= 0 || t_stackLow == 0) return 0;
    // The fault, or the stack pointer where it came (a fault in memory of
    // another kind, taken with no stack left), just below the stack.
    const auto below = [](std::uintptr_t at) { return at != 0 && at < t_stackLow + kPage && at + kOverflowReach >= t_stackLow; };
    std::uintptr_t sp = 0;
#if defined(__x86_64__)
    if (context != nullptr) sp = static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    if (context != nullptr) sp = static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.sp);
#endif
    if (!below(reinterpret_cast<std::uintptr_t>(info->si_addr)) && !below(sp)) return 0;
    text::NoteText out{buf, cap};
    out.add("Thread stack overflow: thread ");
    out.add(t_name);
    out.add(" (its stack of ");
    out.number(t_stackSize / 1024, 10);
    out.add(" KiB above 0x");
    out.number(t_stackLow, 16);
    out.add(")");
    return out.size;
}

// The Fatal line's message for the crash, if a note knows it: the note set
// (a fiber's overflow), else a thread's overflow.
std::size_t NoteOf(int sig, const siginfo_t* info, const void* context, char* buf, std::size_t cap) {
    std::size_t size = 0;
    if (const CrashNote note = g_crash_note.load(std::memory_order_acquire)) size = note(sig, info, context, buf, cap);
    if (size == 0) size = ThreadOverflowNote(sig, info, context, buf, cap);
    return std::min(size, cap);
}

// The thread's alternate signal stack, made by PrepareThread and freed as
// the thread ends.
constexpr std::size_t kAltStackBytes = 64 * 1024;

struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackBytes);
    }
};
thread_local AltStack t_altStack;

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    State& s = S();
    if (s.in_write.load(std::memory_order_relaxed) != 0 && info != nullptr && info->si_code <= 0 &&
        CurrentTid() == s.writer_tid.load()) {
        // Sent to the writer inside write(2): the write returns at once (the
        // handler does not restart it) and the writer, which then knows how
        // much it wrote, ends the process itself (EndOnWriter).
        s.pending_sig.store(sig, std::memory_order_relaxed);
        errno = saved;
        return;
    }
    const timespec deadline = DeadlineIn(kCrashBoundMs);
    if (DrainFromSignal(s, deadline)) {
        char msg[512];
        const size_t size = NoteOf(sig, info, context, msg, sizeof msg);
        if (size > 0) WriteFatalFromSignal(msg, size, deadline);
    }
    s.drained.store(1);
    errno = saved;
    // The handler was installed to run once: the signal now takes its default action.
    ::raise(sig);
}

std::terminate_handler g_previous_terminate = nullptr;

void OnTerminate() {
    FlushFor(5000);
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void InstallSignal(int sig) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    // On the alternate signal stack where the thread has one: a stack that
    // overflowed has no room for the handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

namespace detail {

void EndOnWriter() {
    State& s = S();
    const int sig = s.pending_sig.load(std::memory_order_relaxed);
    // Another thread's crash drains the rings: the writer ends its write and
    // stops at the shut gate.
    if (s.dying.exchange(1, std::memory_order_seq_cst) != 0) return;
    const timespec deadline = DeadlineIn(kCrashBoundMs);
    if (ShutWriter(s, deadline)) DrainRings(s, deadline);
    s.drained.store(1);
    ::raise(sig);  // its default action now
    for (;;) ::pause();
}

void AwaitCrashDrain() {
    State& s = S();
    if (!s.dying.load()) return;
    for (long i = 0; i < kCrashBoundMs + 1000 && !s.drained.load(); ++i) SleepMs();
}

}  // namespace detail

void PrepareThread(const char* name) {
    std::strncpy(t_name, name, sizeof t_name - 1);
    if (CurrentTid() != static_cast<long>(::getpid())) ::pthread_setname_np(::pthread_self(), t_name);
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* low = nullptr;
        size_t size = 0;
        if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
            t_stackLow = reinterpret_cast<std::uintptr_t>(low);
            t_stackSize = size;
        }
        ::pthread_attr_destroy(&attr);
    }
    EnsureAltStack();
}

void EnsureAltStack() {
    stack_t now{};
    if (::sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_DISABLE)) return;  // the thread has one
    void* memory =
        ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t alt{};
    alt.ss_sp = memory;
    alt.ss_size = kAltStackBytes;
    if (::sigaltstack(&alt, nullptr) != 0) {
        ::munmap(memory, kAltStackBytes);
        return;
    }
    t_altStack.memory = memory;
}

void InstallExitHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Rfc3339(static_cast<long long>(std::time(nullptr)));  // the local time's offset, for the crash handler
        g_previous_terminate = std::set_terminate(OnTerminate);
        for (int sig : kCrashSignals) InstallSignal(sig);
        struct sigaction current {};
        if (::sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO))
            InstallSignal(SIGTERM);
    });
}

void SetCrashNote(CrashNote note) { g_crash_note.store(note, std::memory_order_release); }

}  // namespace logging
