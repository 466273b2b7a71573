// What runs as the process ends: the handlers of the crash signals, of
// SIGTERM and of std::terminate, which write every line logged before them
// (the rings drained from the signal handler where the writer cannot) and the
// Fatal line of a crash a note recognises.

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "log/internal.hpp"

namespace logging {

namespace detail {

std::atomic<long> g_utc_offset{0};

}  // namespace detail

namespace {

using namespace detail;

// A fixed buffer to format lines in from a signal handler, written out
// whenever it fills (a longer line is written in pieces).
class SignalOut {
public:
    SignalOut(int fd, char* buf, size_t cap) : fd_(fd), buf_(buf), cap_(cap) {}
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
        WriteAll(fd_, buf_, used_);
        used_ = 0;
    }

private:
    int fd_;
    char* buf_;
    size_t cap_;
    size_t used_ = 0;
};

size_t Rfc3339FromSignal(char* out, long long unix_seconds);

// Drains the rings from a signal handler: waits a little for a batch the
// writer holds, stops the writer and writes what is left itself, in order.
void DrainFromSignal() {
    State& s = S();
    if (s.mode.load() != kAsync) return;
    if (s.dying.exchange(1, std::memory_order_seq_cst) != 0) {
        // Another thread's crash drains them: wait a little for it to end.
        for (int i = 0; i < 2000 && !s.drained.load(); ++i) {
            timespec ms{0, 1000000L};
            ::nanosleep(&ms, nullptr);
        }
        return;
    }
    if (CurrentTid() != s.writer_tid.load()) {
        for (int i = 0; i < 2000 && s.writer_busy.load(std::memory_order_seq_cst); ++i) {
            timespec ms{0, 1000000L};
            ::nanosleep(&ms, nullptr);
        }
    }
    // From where the writer gave the bytes back: a batch it formatted but
    // could not write is written again.
    for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next)
        r->read = r->head.load(std::memory_order_acquire);
    static char buf[64 << 10];
    SignalOut out(-1, buf, sizeof buf);
    for (;;) {
        Ring* best = nullptr;
        const Header* first = nullptr;
        for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next) {
            const Header* h = Peek(*r, r->read, r->tail.load(std::memory_order_acquire));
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
        best->read += RecordBytes(*first);
    }
    out.Write();
    s.drained.store(1);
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
    long offset = g_utc_offset.load(std::memory_order_relaxed);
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
void WriteFatalFromSignal(const char* msg, size_t size) {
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
    WriteAll(sink->fd, line, n);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    DrainFromSignal();
    if (const CrashNote note = g_crash_note.load(std::memory_order_acquire)) {
        char msg[512];
        const size_t size = note(sig, info, context, msg, sizeof msg);
        if (size > 0) WriteFatalFromSignal(msg, std::min(size, sizeof msg));
    }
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
