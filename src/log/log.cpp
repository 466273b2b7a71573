#include "log/log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "json/quote.hpp"
#include "sys/futex.hpp"
#include "text/per_second.hpp"

namespace logging {

namespace {

enum class Format { Text, Json };

// Where lines go; replaced whole by set-up, never changed in place (a line
// formatted for one sink is written to that sink).
struct Sink {
    int fd;
    Format format;
};

// A formatted line on its way to the writer, or (ticket != 0) the marker of a
// Flush: the writer has written every line before it once it reaches it.
struct Node {
    Node* next = nullptr;
    int fd = -1;
    uint64_t ticket = 0;
    std::string line;
};

// Above this many bytes waiting, a logging thread waits for the writer.
constexpr int64_t kMaxQueuedBytes = 64 << 20;
// The writer gathers at most this much into one write.
constexpr size_t kBatchBytes = 256 << 10;
// How long the writer gathers lines after a batch before it looks again.
constexpr std::chrono::microseconds kGatherTime{500};

enum Mode : int { kNotStarted, kAsync, kDirect };

struct State {
    // Changed by every logging thread.
    alignas(64) std::atomic<Node*> head{nullptr};
    std::atomic<int64_t> queued_bytes{0};

    // Read by every logging thread, seldom changed.
    alignas(64) std::atomic<const Sink*> sink{nullptr};
    std::atomic<int> mode{kNotStarted};
    std::atomic<int> dying{0};  // a fatal signal is draining the queue itself
    std::atomic<bool> tap_set{false};
    std::atomic<long> writer_tid{0};

    // Changed by the writer when it goes to sleep and by the thread that wakes it.
    alignas(64) std::atomic<int> writer_sleeping{0};  // futex word: 1 while the writer waits for lines

    // Changed by the writer on every batch.
    alignas(64) std::atomic<int> writer_busy{0};  // 1 while the writer holds lines not yet written

    alignas(64) std::atomic<uint64_t> next_ticket{0};
    std::atomic<uint64_t> flushed_ticket{0};
    std::atomic<int> flush_seq{0};  // futex word: bumped whenever flushed_ticket moves

    std::mutex start_mu;
    std::mutex tap_mu;
    std::mutex file_mu;     // serialises SetupFile and Reopen
    std::string file_path;  // under file_mu: the file of SetupFile
    Tap tap;
};

void BeforeFork();
void AfterForkInParent();
void AfterForkInChild();

State& S() {
    // Never destroyed: background tasks may log during exit.
    static State* s = [] {
        auto* st = new State;
        st->sink.store(new Sink{STDERR_FILENO, Format::Text});
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return st;
    }();
    return *s;
}

long CurrentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// write(2) until done; async-signal-safe.
void WriteAll(int fd, const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Reverses a list taken from the stack of pushed nodes into the order of pushing.
Node* Reverse(Node* list) {
    Node* out = nullptr;
    while (list) {
        Node* next = list->next;
        list->next = out;
        out = list;
        list = next;
    }
    return out;
}

void Push(State& s, Node* node) {
    Node* old = s.head.load(std::memory_order_relaxed);
    do {
        node->next = old;
    } while (!s.head.compare_exchange_weak(old, node, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Pairs with the writer's store of writer_sleeping and its second look at head.
    if (s.writer_sleeping.load(std::memory_order_seq_cst) != 0 && s.writer_sleeping.exchange(0) != 0)
        runtime::FutexWake(s.writer_sleeping);
}

void PublishFlushed(State& s, uint64_t ticket) {
    if (ticket <= s.flushed_ticket.load(std::memory_order_relaxed)) return;
    s.flushed_ticket.store(ticket, std::memory_order_release);
    s.flush_seq.fetch_add(1, std::memory_order_release);
    runtime::FutexWake(s.flush_seq);
}

[[noreturn]] void Park() {
    for (;;) ::pause();
}

void WriterLoop() {
    State& s = S();
    s.writer_tid.store(CurrentTid());
    std::string batch;
    batch.reserve(kBatchBytes);
    int batch_fd = -1;
    auto write_batch = [&] {
        if (!batch.empty()) WriteAll(batch_fd, batch.data(), batch.size());
        batch.clear();
    };
    for (;;) {
        s.writer_busy.store(1, std::memory_order_seq_cst);
        if (s.dying.load(std::memory_order_seq_cst)) {
            s.writer_busy.store(0);
            Park();
        }
        Node* list = s.head.exchange(nullptr, std::memory_order_acq_rel);
        if (!list) {
            s.writer_busy.store(0, std::memory_order_release);
            s.writer_sleeping.store(1, std::memory_order_seq_cst);
            // The time-out only bounds the cost of a wake-up that never comes.
            if (!s.head.load(std::memory_order_seq_cst)) runtime::FutexWait(s.writer_sleeping, 1, std::chrono::seconds(1));
            s.writer_sleeping.store(0, std::memory_order_relaxed);
            continue;
        }
        int64_t bytes = 0;
        uint64_t ticket = 0;
        for (Node* n = Reverse(list); n;) {
            Node* next = n->next;
            if (n->ticket != 0) {
                ticket = n->ticket;
                delete n;
            } else {
                if (n->fd != batch_fd || batch.size() + n->line.size() > kBatchBytes) {
                    write_batch();
                    batch_fd = n->fd;
                }
                batch += n->line;
                bytes += static_cast<int64_t>(n->line.size());
                delete n;
            }
            n = next;
        }
        write_batch();
        s.queued_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        s.writer_busy.store(0, std::memory_order_release);
        if (ticket != 0) PublishFlushed(s, ticket);
        // Lines came: more are likely. Gather them for a moment without
        // announcing a sleep, so that the threads logging them need not wake
        // the writer one line at a time.
        if (ticket == 0) std::this_thread::sleep_for(kGatherTime);
    }
}

void AfterForkInChild() {
    // The writer did not come along: the child writes its own lines directly
    // and leaves the parent's queued lines to the parent.
    State& s = S();
    s.head.store(nullptr);
    s.queued_bytes.store(0);
    s.writer_busy.store(0);
    s.writer_sleeping.store(0);
    s.mode.store(kDirect);
    s.tap_mu.unlock();  // taken before the fork by the thread that forked
}

void BeforeFork() { S().tap_mu.lock(); }
void AfterForkInParent() { S().tap_mu.unlock(); }

void FlushAtExit() { Flush(); }

int StartWriter(State& s) {
    std::lock_guard<std::mutex> lock(s.start_mu);
    int mode = s.mode.load();
    if (mode != kNotStarted) return mode;
    try {
        std::thread(WriterLoop).detach();
        mode = kAsync;
    } catch (...) {
        mode = kDirect;  // no thread to be had: every line is written by its own thread
    }
    std::atexit(FlushAtExit);
    s.mode.store(mode);
    return mode;
}

// Drains the queue from a signal handler: waits a little for a batch the
// writer holds, stops the writer and writes what is left itself.
void DrainFromSignal() {
    State& s = S();
    if (s.mode.load() != kAsync) return;
    s.dying.store(1, std::memory_order_seq_cst);
    if (CurrentTid() != s.writer_tid.load()) {
        for (int i = 0; i < 2000 && s.writer_busy.load(std::memory_order_seq_cst); ++i) {
            timespec ms{0, 1000000L};
            ::nanosleep(&ms, nullptr);
        }
    }
    for (Node* n = Reverse(s.head.exchange(nullptr)); n; n = n->next)
        if (n->ticket == 0) WriteAll(n->fd, n->line.data(), n->line.size());
}

// Waits for the lines before it, at most timeout_ms (negative: no limit).
void FlushFor(long timeout_ms) {
    State& s = S();
    if (s.mode.load(std::memory_order_acquire) != kAsync || s.dying.load()) return;
    if (CurrentTid() == s.writer_tid.load(std::memory_order_relaxed)) return;
    Node* marker = new Node;  // the writer deletes it
    const uint64_t ticket = marker->ticket = s.next_ticket.fetch_add(1) + 1;
    Push(s, marker);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int seq = s.flush_seq.load(std::memory_order_acquire);
        // A fatal signal writes the rest itself.
        if (s.flushed_ticket.load(std::memory_order_acquire) >= ticket || s.dying.load()) return;
        long wait_ms = 100;
        if (timeout_ms >= 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeout_ms) return;
            wait_ms = std::min(wait_ms, timeout_ms - spent);
        }
        runtime::FutexWait(s.flush_seq, seq, std::chrono::milliseconds(wait_ms));
    }
}

void Enqueue(State& s, int fd, std::string line) {
    int mode = s.mode.load(std::memory_order_acquire);
    if (mode == kNotStarted) mode = StartWriter(s);
    if (mode == kDirect || s.dying.load(std::memory_order_relaxed)) {
        WriteAll(fd, line.data(), line.size());  // one write per line keeps lines whole
        return;
    }
    const auto size = static_cast<int64_t>(line.size());
    Node* node = new Node;
    node->fd = fd;
    node->line = std::move(line);
    const int64_t queued = s.queued_bytes.fetch_add(size, std::memory_order_relaxed) + size;
    Push(s, node);
    if (queued > kMaxQueuedBytes) FlushFor(-1);  // the writer is behind: wait for it, lose nothing
}

// The local time of the second, made once per second per thread.
const std::string& CachedRfc3339(long long unix_seconds) {
    thread_local text::PerSecond cached;
    return cached.At(unix_seconds, [&] { return Rfc3339(unix_seconds); });
}

std::string JsonLine(Level level, std::string_view msg, const std::string& time) {
    std::string out;
    out.reserve(msg.size() + 64);
    out = "{\"level\":";
    json::AppendQuoted(out, LevelName(level));
    out += ",\"msg\":";
    json::AppendQuoted(out, msg);
    out += ",\"time\":";
    json::AppendQuoted(out, time);
    out += "}";
    return out;
}

std::string TextLine(Level level, std::string_view msg, const std::string& time) {
    std::string out;
    out.reserve(msg.size() + 64);
    out = "time=\"" + time + "\" level=" + LevelName(level) + " msg=\"";
    for (char c : msg) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string CutMessage(std::string_view msg) {
    std::string out(msg.substr(0, kMaxMessageBytes));
    out += "...[cut, " + std::to_string(msg.size()) + " bytes in all]";
    return out;
}

void Write(Level level, std::string_view msg) {
    std::string cut;
    if (msg.size() > kMaxMessageBytes) {
        cut = CutMessage(msg);
        msg = cut;
    }
    const long long now = static_cast<long long>(std::time(nullptr));
    State& s = S();
    const Sink* sink = s.sink.load(std::memory_order_acquire);
    std::string line = sink->format == Format::Json ? JsonLine(level, msg, CachedRfc3339(now))
                                                    : TextLine(level, msg, CachedRfc3339(now));
    line.push_back('\n');
    if (s.tap_set.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.tap_mu);
        if (s.tap) s.tap(level, std::string(msg));
    }
    Enqueue(s, sink->fd, std::move(line));
}

// Signals that end the process after their handler has drained the queue.
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<CrashNote> g_crash_note{nullptr};
// The local time's offset from UTC in seconds, as last found: the crash
// handler cannot ask the time zone itself.
std::atomic<long> g_utc_offset{0};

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

// Now in the form of Rfc3339, from the offset last found; async-signal-safe.
// Returns its length (at most 25 bytes).
size_t Rfc3339FromSignal(char* out) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long offset = g_utc_offset.load(std::memory_order_relaxed);
    const long long local = static_cast<long long>(now.tv_sec) + offset;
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
    char time[32];
    const size_t timeSize = Rfc3339FromSignal(time);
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

const char* LevelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warning";
        case Level::Error: return "error";
        case Level::Fatal: return "fatal";
    }
    return "unknown";
}

std::string Rfc3339(long long unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    long off = tm.tm_gmtoff;
    g_utc_offset.store(off, std::memory_order_relaxed);
    if (off == 0) {
        out += "Z";
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += buf;
    }
    return out;
}

std::string FormatJson(Level level, std::string_view msg, long long unix_seconds) {
    return JsonLine(level, msg, Rfc3339(unix_seconds));
}

std::string FormatText(Level level, std::string_view msg, long long unix_seconds) {
    return TextLine(level, msg, Rfc3339(unix_seconds));
}

void Debug(std::string_view msg) { Write(Level::Debug, msg); }
void Info(std::string_view msg) { Write(Level::Info, msg); }
void Warn(std::string_view msg) { Write(Level::Warn, msg); }
void Error(std::string_view msg) { Write(Level::Error, msg); }

void Fatal(std::string_view msg) {
    Write(Level::Fatal, msg);
    Exit(1);
}

void Flush() { FlushFor(-1); }

void Exit(int code) {
    Flush();
    std::_Exit(code);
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

void SetupConsole() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.file_mu);
    s.sink.store(new Sink{STDOUT_FILENO, Format::Text}, std::memory_order_release);
    s.file_path.clear();
}

namespace {

int OpenLogFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && error) *error = std::strerror(errno);
    return fd;
}

}  // namespace

bool SetupFile(const std::string& path, std::string* error) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.file_mu);
    const int fd = OpenLogFile(path, error);
    if (fd < 0) return false;
    s.sink.store(new Sink{fd, Format::Json}, std::memory_order_release);
    s.file_path = path;
    return true;
}

bool Reopen(std::string* error) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.file_mu);
    const Sink* sink = s.sink.load(std::memory_order_acquire);
    if (s.file_path.empty() || sink->format != Format::Json) {
        if (error) *error = "the log is not a file";
        return false;
    }
    const int fd = OpenLogFile(s.file_path, error);
    if (fd < 0) return false;
    // What was logged before goes to the file it was meant for; then the new
    // file takes the place of the old one under the same descriptor, in one
    // step (a write under way ends in the old file; the last close frees it).
    Flush();
    const bool moved = ::dup3(fd, sink->fd, O_CLOEXEC) >= 0;
    if (!moved && error) *error = std::strerror(errno);
    ::close(fd);
    return moved;
}

std::string FilePath() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.file_mu);
    return s.file_path;
}

void StartupError(std::string_view msg) {
    Error(msg);
    if (S().sink.load(std::memory_order_acquire)->fd == STDERR_FILENO) return;
    std::string line(msg);
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line.data(), line.size());
}

void SetCrashNote(CrashNote note) { g_crash_note.store(note, std::memory_order_release); }

void SetTap(Tap tap) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.tap_mu);
    s.tap = std::move(tap);
    s.tap_set.store(static_cast<bool>(s.tap), std::memory_order_release);
}

}  // namespace logging
