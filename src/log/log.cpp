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
#include <new>
#include <thread>
#include <vector>

#include "json/quote.hpp"
#include "sys/futex.hpp"
#include "text/per_second.hpp"

namespace logging {

namespace {

enum class Format { Text, Json };

// Where lines go; replaced whole by set-up, never changed in place and never
// freed (a line handed over for one sink is written to that sink).
struct Sink {
    int fd;
    Format format;
};

// A logging thread hands each line over in its own ring: the message's bytes
// behind a header with what the writer needs to make the line of them. The
// writer formats the lines and takes them from every ring in the order of
// their numbers, which one counter hands out: a line logged after another
// that happened before it has the higher number.
enum Kind : uint8_t {
    kInline,  // the message follows the header
    kHeld,    // a std::string* follows: a message too long for the ring
    kSkip,    // nothing more before the ring's end
};

struct Header {
    uint64_t seq;
    int64_t unix_seconds;
    const Sink* sink;
    uint32_t size;  // bytes after the header
    uint8_t level;
    uint8_t kind;
};

// A thread's ring: some hundred usual lines, enough for the lines of a busy
// loop thread between two looks of the writer, small enough for a thread per
// handler (a thousand of them hold 16 MiB).
constexpr size_t kRingBytes = 16 << 10;
// Longer messages are held on the heap and the ring carries a pointer.
constexpr size_t kInlineBytes = 4 << 10;
// Above this many bytes held on the heap, a logging thread waits for the writer.
constexpr int64_t kMaxHeldBytes = 64 << 20;
// The writer gathers at most this much into one write.
constexpr size_t kBatchBytes = 256 << 10;
// How long the writer gathers lines after a batch before it looks again.
constexpr std::chrono::microseconds kGatherTime{500};

constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }
// A record and the bytes skipped before it at the ring's end always fit.
static_assert(2 * (sizeof(Header) + Align8(kInlineBytes)) <= kRingBytes);

// One producer (the thread that owns it) and one consumer (the writer, or the
// crash handler once the writer is stopped). Positions count bytes since the
// ring was made; a record never wraps: fewer bytes than a header before the
// end, or a kSkip header, send the reader to the start. Rings are never freed:
// a thread that ends gives its ring back and a new thread takes it over (the
// lines still in it are written as before).
struct Ring {
    alignas(64) std::atomic<uint64_t> tail{0};  // published by the owner
    uint64_t known_head = 0;                    // the owner's last look at head
    alignas(64) std::atomic<uint64_t> head{0};  // bytes the writer is done with
    uint64_t read = 0;                          // the writer's own position
    uint64_t end = 0;                           // the writer's last look at tail
    alignas(64) std::atomic<int> owned{0};      // 1 while a thread logs into it
    Ring* next = nullptr;                       // in the list of every ring, set once
    alignas(8) char data[kRingBytes];
};

enum Mode : int { kNotStarted, kAsync, kDirect };

// What the writer does between passes. Gathering, it takes a short pause that
// only a thread waiting for it cuts short; sleeping, it waits for any line.
enum WriterState : int { kWriting, kGathering, kSleeping };

struct State {
    // Changed on every line: the number of the next line.
    alignas(64) std::atomic<uint64_t> seq{0};

    // Read by every logging thread, seldom changed.
    alignas(64) std::atomic<const Sink*> sink{nullptr};
    std::atomic<int> mode{kNotStarted};
    std::atomic<int> dying{0};    // a fatal signal is draining the rings itself
    std::atomic<int> drained{0};  // and has written them
    std::atomic<bool> tap_set{false};
    std::atomic<long> writer_tid{0};
    std::atomic<Ring*> rings{nullptr};  // every ring, newest first

    // Changed by the writer between passes and by the thread that wakes it.
    alignas(64) std::atomic<int> writer_state{0};  // futex word: a WriterState

    // Changed by the writer on every batch.
    alignas(64) std::atomic<int> writer_busy{0};  // 1 while the writer holds lines not yet written
    std::atomic<uint64_t> written{0};  // every line numbered below it is written
    std::atomic<int> written_seq{0};   // futex word: bumped whenever written moves

    // Changed by threads that wait for the writer (a Flush, a full ring).
    alignas(64) std::atomic<int> waiters{0};
    std::atomic<int64_t> held_bytes{0};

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

template <class Out>
void AppendJsonLine(Out& out, Level level, std::string_view msg, std::string_view time) {
    out.append("{\"level\":", 9);
    json::AppendQuotedTo(out, LevelName(level));
    out.append(",\"msg\":", 7);
    json::AppendQuotedTo(out, msg);
    out.append(",\"time\":", 8);
    json::AppendQuotedTo(out, time);
    out.push_back('}');
}

template <class Out>
void AppendTextLine(Out& out, Level level, std::string_view msg, std::string_view time) {
    out.append("time=\"", 6);
    out.append(time.data(), time.size());
    out.append("\" level=", 8);
    const char* name = LevelName(level);
    out.append(name, std::strlen(name));
    out.append(" msg=\"", 6);
    size_t run = 0;
    for (size_t i = 0; i < msg.size(); ++i) {
        const char c = msg[i];
        if (c != '"' && c != '\\' && c != '\n') continue;
        out.append(msg.data() + run, i - run);
        out.append(c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\", 2);
        run = i + 1;
    }
    out.append(msg.data() + run, msg.size() - run);
    out.push_back('"');
}

template <class Out>
void AppendLine(Out& out, Format format, Level level, std::string_view msg, std::string_view time) {
    if (format == Format::Json)
        AppendJsonLine(out, level, msg, time);
    else
        AppendTextLine(out, level, msg, time);
    out.push_back('\n');
}

// The local time of the second, made once per second per thread.
const std::string& CachedRfc3339(long long unix_seconds) {
    thread_local text::PerSecond cached;
    return cached.At(unix_seconds, [&] { return Rfc3339(unix_seconds); });
}

// Writes the line with one write of its own (lines stay whole).
void WriteNow(const Sink* sink, Level level, std::string_view msg, long long unix_seconds) {
    std::string line;
    line.reserve(msg.size() + 80);
    AppendLine(line, sink->format, level, msg, CachedRfc3339(unix_seconds));
    WriteAll(sink->fd, line.data(), line.size());
}

// Wakes the writer if it sleeps, or if it gathers and the caller waits for
// it. The caller's last change of seq (or waiters) comes first: the writer
// announces its pause before it looks at them a last time.
void WakeWriter(State& s, bool waiting) {
    int state = s.writer_state.load(std::memory_order_seq_cst);
    if ((state == kSleeping || (waiting && state == kGathering)) &&
        s.writer_state.compare_exchange_strong(state, kWriting))
        runtime::FutexWake(s.writer_state);
}

// Sleeps until done() holds (true) or the time is out (false; a negative
// timeout_ms never is), waking the writer, which skips its gathering pause
// while anyone waits. A fatal signal ends the wait: the handler writes the rest.
template <class Done>
bool WaitForWriter(State& s, long timeout_ms, Done done) {
    timespec start{};
    if (timeout_ms >= 0) ::clock_gettime(CLOCK_MONOTONIC, &start);
    s.waiters.fetch_add(1, std::memory_order_seq_cst);
    WakeWriter(s, true);
    bool ok = false;
    for (;;) {
        const int seen = s.written_seq.load(std::memory_order_seq_cst);
        if (done()) {
            ok = true;
            break;
        }
        if (s.dying.load()) break;
        long wait_ms = 100;
        if (timeout_ms >= 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= timeout_ms) break;
            wait_ms = std::min(wait_ms, timeout_ms - spent);
        }
        runtime::FutexWait(s.written_seq, seen, std::chrono::milliseconds(wait_ms));
    }
    s.waiters.fetch_sub(1, std::memory_order_relaxed);
    return ok;
}

// The next record of a ring the reader has not taken yet, null when it has
// taken every record up to end. pos moves past the skipped bytes at a ring's end.
const Header* Peek(const Ring& ring, uint64_t& pos, uint64_t end) {
    while (pos < end) {
        const size_t at = pos & (kRingBytes - 1);
        const size_t left = kRingBytes - at;
        if (left >= sizeof(Header)) {
            const auto* h = reinterpret_cast<const Header*>(ring.data + at);
            if (h->kind != kSkip) return h;
        }
        pos += left;
    }
    return nullptr;
}

size_t RecordBytes(const Header& h) { return sizeof(Header) + Align8(h.size); }

const std::string* HeldOf(const Header& h) {
    const std::string* held = nullptr;
    std::memcpy(&held, &h + 1, sizeof held);
    return held;
}

std::string_view MessageOf(const Header& h) {
    if (h.kind == kHeld) return *HeldOf(h);
    return {reinterpret_cast<const char*>(&h + 1), h.size};
}

// The writer's side: the rings it reads, the number of the next line to
// write, and the batch of lines formatted for one descriptor.
class Writer {
public:
    Writer() { batch_.reserve(kBatchBytes + (4 << 10)); }

    // Writes every line handed over so far (and those that come while it
    // writes); false when there was none.
    bool Pass(State& s) {
        Look(s);
        bool any = false;
        int waits = 0;
        for (;;) {
            Ring* best = nullptr;
            const Header* first = nullptr;
            for (Ring* r : rings_) {
                const Header* h = Peek(*r, r->read, r->end);
                if (h && (!first || h->seq < first->seq)) {
                    best = r;
                    first = h;
                }
            }
            if (!first) break;
            if (first->seq > next_) {
                // A line numbered before it is on its way (its thread took the
                // number and is copying the bytes): look again until it is here.
                if (s.dying.load(std::memory_order_relaxed)) break;
                if (++waits > 64) {
                    timespec pause{0, 20000};
                    ::nanosleep(&pause, nullptr);
                }
                Look(s);
                continue;
            }
            waits = 0;
            // The lines of one ring that follow in number go out in a run.
            for (const Header* h = first; h && h->seq <= next_; h = Peek(*best, best->read, best->end)) {
                Emit(s, *h);
                best->read += RecordBytes(*h);
                next_ = std::max(next_, h->seq + 1);
                any = true;
            }
        }
        WriteBatch(s);
        return any;
    }

    uint64_t Next() const { return next_; }

private:
    // Takes in the rings made since the last look and how far each is filled.
    void Look(State& s) {
        Ring* newest = s.rings.load(std::memory_order_acquire);
        std::vector<Ring*> fresh;
        for (Ring* r = newest; r && r != newest_seen_; r = r->next) fresh.push_back(r);
        rings_.insert(rings_.end(), fresh.rbegin(), fresh.rend());
        newest_seen_ = newest;
        for (Ring* r : rings_) r->end = r->tail.load(std::memory_order_acquire);
    }

    void Emit(State& s, const Header& h) {
        const std::string_view msg = MessageOf(h);
        if (h.sink->fd != fd_ || batch_.size() + msg.size() > kBatchBytes) {
            WriteBatch(s);
            fd_ = h.sink->fd;
        }
        AppendLine(batch_, h.sink->format, static_cast<Level>(h.level), msg, CachedRfc3339(h.unix_seconds));
        if (h.kind == kHeld) {
            s.held_bytes.fetch_sub(static_cast<int64_t>(msg.size()), std::memory_order_relaxed);
            delete HeldOf(h);
        }
    }

    // Writes the batch, then gives the rings' bytes back (a crash handler
    // that finds the writer stuck writes a line twice rather than not at
    // all) and tells the threads waiting for it: every line numbered below
    // next_ is written.
    void WriteBatch(State& s) {
        if (!batch_.empty()) WriteAll(fd_, batch_.data(), batch_.size());
        batch_.clear();
        for (Ring* r : rings_)
            if (r->head.load(std::memory_order_relaxed) != r->read) r->head.store(r->read, std::memory_order_release);
        if (s.written.load(std::memory_order_relaxed) == next_) return;
        s.written.store(next_, std::memory_order_release);
        s.written_seq.fetch_add(1, std::memory_order_seq_cst);
        if (s.waiters.load(std::memory_order_seq_cst) != 0) runtime::FutexWake(s.written_seq);
    }

    std::vector<Ring*> rings_;  // oldest first
    Ring* newest_seen_ = nullptr;
    uint64_t next_ = 0;  // the number of the next line to write
    std::string batch_;
    int fd_ = -1;
};

[[noreturn]] void Park() {
    for (;;) ::pause();
}

// Empty passes in a row after which the writer sleeps until a line comes.
// One: a line that comes to an idle writer wakes it at once (tests and
// operators read the file right after a reply), while under a steady load
// every look finds lines and no logging thread pays for a wake-up.
constexpr int kIdlePasses = 1;

void WriterLoop() {
    State& s = S();
    s.writer_tid.store(CurrentTid());
    Writer writer;
    int idle = 0;
    for (;;) {
        s.writer_busy.store(1, std::memory_order_seq_cst);
        if (s.dying.load(std::memory_order_seq_cst)) {
            s.writer_busy.store(0);
            Park();
        }
        const bool wrote = writer.Pass(s);
        s.writer_busy.store(0, std::memory_order_release);
        if (wrote)
            idle = 0;
        else if (idle < kIdlePasses)
            ++idle;
        // Lines came lately: more are likely. Gather them for a moment, so
        // that the threads logging them need not wake the writer one line at
        // a time; after a while without lines, sleep until one comes.
        const int state = idle < kIdlePasses ? kGathering : kSleeping;
        s.writer_state.store(state, std::memory_order_seq_cst);
        if (s.waiters.load(std::memory_order_seq_cst) != 0) {
            if (!wrote) std::this_thread::yield();  // what it waits for is on its way
        } else if (state == kSleeping && s.seq.load(std::memory_order_seq_cst) != writer.Next()) {
            // A line is being handed over: it is here in a moment.
        } else {
            // Asleep, the time-out only bounds the cost of a wake-up that never comes.
            runtime::FutexWait(s.writer_state, state,
                               state == kGathering ? std::chrono::nanoseconds(kGatherTime) : std::chrono::seconds(1));
        }
        s.writer_state.store(kWriting, std::memory_order_relaxed);
    }
}

void AfterForkInChild() {
    // The writer did not come along: the child writes its own lines directly
    // and leaves the lines in the rings to the parent.
    State& s = S();
    s.writer_busy.store(0);
    s.writer_state.store(kWriting);
    s.waiters.store(0);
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

// The ring of the thread, taken at its first line and given back when it ends.
thread_local Ring* t_ring = nullptr;
// Set once the thread's ring is given back: a line logged later (by a
// destructor of the thread's end) takes a free ring for that line alone.
thread_local bool t_ring_gone = false;

struct RingOwner {
    Ring* ring = nullptr;
    ~RingOwner() {
        t_ring = nullptr;
        t_ring_gone = true;
        if (ring) ring->owned.store(0, std::memory_order_release);
    }
};
thread_local RingOwner t_ring_owner;

// A ring no thread owns, or a new one; null when none can be had.
Ring* TakeRing(State& s) {
    for (Ring* r = s.rings.load(std::memory_order_acquire); r; r = r->next) {
        int free = 0;
        if (r->owned.load(std::memory_order_relaxed) == 0 &&
            r->owned.compare_exchange_strong(free, 1, std::memory_order_acquire))
            return r;
    }
    Ring* r = new (std::nothrow) Ring;
    if (!r) return nullptr;
    r->owned.store(1, std::memory_order_relaxed);
    Ring* head = s.rings.load(std::memory_order_relaxed);
    do {
        r->next = head;
    } while (!s.rings.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
    return r;
}

// Room for bytes at the ring's tail, without wrapping: returns where the
// record goes; waits for the writer while the ring is full.
uint64_t Reserve(State& s, Ring& ring, size_t bytes) {
    uint64_t at = ring.tail.load(std::memory_order_relaxed);
    const size_t left = kRingBytes - (at & (kRingBytes - 1));
    const size_t skip = left < bytes ? left : 0;
    const uint64_t need = at + skip + bytes;
    if (need - ring.known_head > kRingBytes) {
        ring.known_head = ring.head.load(std::memory_order_acquire);
        if (need - ring.known_head > kRingBytes) {
            WaitForWriter(s, -1, [&] { return need - ring.head.load(std::memory_order_acquire) <= kRingBytes; });
            ring.known_head = ring.head.load(std::memory_order_acquire);
        }
    }
    if (skip != 0) {
        if (left >= sizeof(Header)) {
            auto* h = reinterpret_cast<Header*>(ring.data + (at & (kRingBytes - 1)));
            h->kind = kSkip;
        }
        at += skip;
    }
    return at;
}

// Hands the line over to the writer through the ring; false when no ring
// could be had.
bool HandOver(State& s, const Sink* sink, Level level, std::string_view msg, long long unix_seconds) {
    Ring* ring = t_ring;
    bool lone = false;
    if (!ring) {
        ring = TakeRing(s);
        if (!ring) return false;
        if (t_ring_gone) {
            lone = true;
        } else {
            t_ring = t_ring_owner.ring = ring;
        }
    }
    std::string* held = nullptr;
    if (msg.size() > kInlineBytes) {
        held = new std::string(msg);
        s.held_bytes.fetch_add(static_cast<int64_t>(msg.size()), std::memory_order_relaxed);
    }
    const size_t size = held ? sizeof held : msg.size();
    const size_t bytes = sizeof(Header) + Align8(size);
    const uint64_t at = Reserve(s, *ring, bytes);
    auto* h = reinterpret_cast<Header*>(ring->data + (at & (kRingBytes - 1)));
    h->unix_seconds = unix_seconds;
    h->sink = sink;
    h->size = static_cast<uint32_t>(size);
    h->level = static_cast<uint8_t>(level);
    h->kind = held ? kHeld : kInline;
    std::memcpy(h + 1, held ? static_cast<const void*>(&held) : msg.data(), size);
    // Numbered last, right before it is published: the writer waits for a
    // number it has not found yet.
    h->seq = s.seq.fetch_add(1, std::memory_order_seq_cst);
    ring->tail.store(at + bytes, std::memory_order_release);
    WakeWriter(s, false);
    if (lone) ring->owned.store(0, std::memory_order_release);
    if (held && s.held_bytes.load(std::memory_order_relaxed) > kMaxHeldBytes) Flush();  // the writer is behind: wait for it
    return true;
}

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

// Waits for the lines before it, at most timeout_ms (negative: no limit).
void FlushFor(long timeout_ms) {
    State& s = S();
    if (s.mode.load(std::memory_order_acquire) != kAsync || s.dying.load()) return;
    if (CurrentTid() == s.writer_tid.load(std::memory_order_relaxed)) return;
    // Every line that happened before the call has its number below this.
    const uint64_t target = s.seq.load(std::memory_order_seq_cst);
    if (s.written.load(std::memory_order_acquire) >= target) return;
    WaitForWriter(s, timeout_ms, [&] { return s.written.load(std::memory_order_acquire) >= target; });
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
    if (s.tap_set.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.tap_mu);
        if (s.tap) s.tap(level, std::string(msg));
    }
    int mode = s.mode.load(std::memory_order_acquire);
    if (mode == kNotStarted) mode = StartWriter(s);
    if (mode == kAsync && !s.dying.load(std::memory_order_relaxed) && HandOver(s, sink, level, msg, now)) return;
    WriteNow(sink, level, msg, now);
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
    std::string out;
    AppendJsonLine(out, level, msg, Rfc3339(unix_seconds));
    return out;
}

std::string FormatText(Level level, std::string_view msg, long long unix_seconds) {
    std::string out;
    AppendTextLine(out, level, msg, Rfc3339(unix_seconds));
    return out;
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
