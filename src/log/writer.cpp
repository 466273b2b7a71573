// The rings the logging threads hand their lines over in, and the writer
// thread that formats the lines and writes them in batches.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "log/internal.hpp"
#include "sys/futex.hpp"

namespace logging::detail {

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

// The writer stops for good where a crash handler shut it out.
[[noreturn]] void Park() {
    for (;;) ::pause();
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
        // Freed once its bytes are given back: a crash handler may read the
        // record again until then.
        if (h.kind == kHeld) held_.push_back(HeldOf(h));
    }

    // Writes the batch, then gives the rings' bytes back and frees the
    // messages held for them, and tells the threads waiting for it: every
    // line numbered below next_ is written. The write and the give-back are
    // done inside the gate: a crash handler that shuts it finds every byte
    // given back written, and every record after them whole; once it is shut
    // the writer writes nothing more.
    void WriteBatch(State& s) {
        bool moved = false;
        for (Ring* r : rings_) moved = moved || r->head.load(std::memory_order_relaxed) != r->read;
        if (!batch_.empty() || moved) {
            s.out_fd.store(fd_, std::memory_order_relaxed);
            s.out_data.store(batch_.data(), std::memory_order_relaxed);
            s.out_size.store(batch_.size(), std::memory_order_relaxed);
            s.out_done.store(0, std::memory_order_relaxed);
            int open = kGateOpen;
            if (!s.gate.compare_exchange_strong(open, kGateWriting, std::memory_order_seq_cst)) Park();
            if (!batch_.empty()) WriteOut(s);
            for (Ring* r : rings_)
                if (r->head.load(std::memory_order_relaxed) != r->read) r->head.store(r->read, std::memory_order_release);
            s.gate.store(kGateOpen, std::memory_order_seq_cst);
        }
        batch_.clear();
        for (const std::string* held : held_) {
            s.held_bytes.fetch_sub(static_cast<int64_t>(held->size()), std::memory_order_relaxed);
            delete held;
        }
        held_.clear();
        if (s.written.load(std::memory_order_relaxed) == next_) return;
        s.written.store(next_, std::memory_order_release);
        s.written_seq.fetch_add(1, std::memory_order_seq_cst);
        if (s.waiters.load(std::memory_order_seq_cst) != 0) runtime::FutexWake(s.written_seq);
    }

    // write(2) until the batch is out, telling a crash handler on this
    // thread how far it got; a fatal signal sent to this thread inside a
    // write is taken here, where that is known.
    void WriteOut(State& s) {
        size_t done = 0;
        while (done < batch_.size()) {
            s.in_write.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            ssize_t n = -1;
            if (s.pending_sig.load(std::memory_order_relaxed) == 0) n = ::write(fd_, batch_.data() + done, batch_.size() - done);
            const int error = n < 0 ? errno : 0;
            if (n > 0) {
                done += static_cast<size_t>(n);
                s.out_done.store(done, std::memory_order_relaxed);
            }
            std::atomic_signal_fence(std::memory_order_seq_cst);
            s.in_write.store(0, std::memory_order_relaxed);
            if (s.pending_sig.load(std::memory_order_relaxed) != 0) {
                EndOnWriter();  // returns when another crash drains the rings
                s.pending_sig.store(0, std::memory_order_relaxed);
                continue;
            }
            if (n < 0 && error != EINTR) return;  // the sink takes no more: the batch is lost
        }
    }

    std::vector<Ring*> rings_;  // oldest first
    Ring* newest_seen_ = nullptr;
    uint64_t next_ = 0;  // the number of the next line to write
    std::string batch_;
    std::vector<const std::string*> held_;  // the batch's messages held on the heap
    int fd_ = -1;
};

// Empty passes in a row after which the writer sleeps until a line comes.
// One: a line that comes to an idle writer wakes it at once (tests and
// operators read the file right after a reply), while under a steady load
// every look finds lines and no logging thread pays for a wake-up.
constexpr int kIdlePasses = 1;

void WriterLoop() {
    PrepareThread("log writer");
    State& s = S();
    s.writer_tid.store(CurrentTid());
    Writer writer;
    int idle = 0;
    for (;;) {
        if (s.dying.load(std::memory_order_seq_cst)) Park();
        const bool wrote = writer.Pass(s);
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

// Room for bytes at the ring's tail, without wrapping: sets at to where the
// record goes; waits for the writer while the ring is full. False when a
// crash drains the rings before there is room: the records it reads stay as
// they are.
bool Reserve(State& s, Ring& ring, size_t bytes, uint64_t& at) {
    at = ring.tail.load(std::memory_order_relaxed);
    const size_t left = kRingBytes - (at & (kRingBytes - 1));
    const size_t skip = left < bytes ? left : 0;
    const uint64_t need = at + skip + bytes;
    if (need - ring.known_head > kRingBytes) {
        ring.known_head = ring.head.load(std::memory_order_acquire);
        if (need - ring.known_head > kRingBytes) {
            if (!WaitForWriter(s, -1, [&] { return need - ring.head.load(std::memory_order_acquire) <= kRingBytes; }))
                return false;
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
    return true;
}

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
    uint64_t at = 0;
    if (!Reserve(s, *ring, bytes, at)) {
        if (held) {
            s.held_bytes.fetch_sub(static_cast<int64_t>(msg.size()), std::memory_order_relaxed);
            delete held;
        }
        if (lone) ring->owned.store(0, std::memory_order_release);
        return false;
    }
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

void FlushFor(long timeout_ms) {
    State& s = S();
    if (s.mode.load(std::memory_order_acquire) != kAsync || s.dying.load()) return;
    if (CurrentTid() == s.writer_tid.load(std::memory_order_relaxed)) return;
    // Every line that happened before the call has its number below this.
    const uint64_t target = s.seq.load(std::memory_order_seq_cst);
    if (s.written.load(std::memory_order_acquire) >= target) return;
    WaitForWriter(s, timeout_ms, [&] { return s.written.load(std::memory_order_acquire) >= target; });
}

}  // namespace logging::detail
