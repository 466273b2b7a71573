#pragma once
// What the parts of the logger share: the rings the logging threads hand
// their lines over in, the process-wide state, and the formatting of a line
// (the writer's and the crash handler's alike). log.cpp is the public face,
// state.cpp the state, writer.cpp the rings and the writer thread, crash.cpp
// the exit and crash handlers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "json/quote.hpp"
#include "log/log.hpp"

namespace logging::detail {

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
// crash handler once it has shut the writer out, from a position of its own). Positions count bytes since the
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
    uint64_t drain = 0;                         // the crash handler's position
    alignas(64) std::atomic<int> owned{0};      // 1 while a thread logs into it
    Ring* next = nullptr;                       // in the list of every ring, set once
    alignas(8) char data[kRingBytes];
};

enum Mode : int { kNotStarted, kAsync, kDirect };

// What the writer does between passes. Gathering, it takes a short pause that
// only a thread waiting for it cuts short; sleeping, it waits for any line.
enum WriterState : int { kWriting, kGathering, kSleeping };

// Who may write to the sinks. The writer takes the gate for each batch's
// write and the give-back of its bytes; a crash handler shuts it for good
// once the writer is out, and from then on writes alone.
enum Gate : int { kGateOpen, kGateWriting, kGateShut };

struct State {
    // Changed on every line: the number of the next line.
    alignas(64) std::atomic<uint64_t> seq{0};

    // Read by every logging thread, seldom changed.
    alignas(64) std::atomic<const Sink*> sink{nullptr};
    std::atomic<int> mode{kNotStarted};
    std::atomic<int> dying{0};    // a fatal signal is draining the rings itself
    std::atomic<int> drained{0};  // and has written them, or given up
    std::atomic<bool> tap_set{false};
    std::atomic<long> writer_tid{0};
    std::atomic<Ring*> rings{nullptr};  // every ring, newest first
    // The local time's offset from UTC in seconds, as Rfc3339 last found it:
    // the crash handler cannot ask the time zone itself.
    std::atomic<long> utc_offset{0};

    // Changed by the writer between passes and by the thread that wakes it.
    alignas(64) std::atomic<int> writer_state{0};  // futex word: a WriterState

    // Changed by the writer on every batch.
    alignas(64) std::atomic<int> gate{kGateOpen};
    // The batch under way while the gate is kGateWriting: its bytes and how
    // many of them are written. Read by a crash handler on the writer thread.
    std::atomic<int> out_fd{-1};
    std::atomic<const char*> out_data{nullptr};
    std::atomic<size_t> out_size{0};
    std::atomic<size_t> out_done{0};
    std::atomic<int> in_write{0};     // 1 while the writer is inside write(2)
    std::atomic<int> pending_sig{0};  // a fatal signal sent to the writer inside write(2)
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

// The process's logger state (state.cpp), made at its first use and never
// destroyed.
State& S();

long CurrentTid();

// write(2) until done; async-signal-safe.
void WriteAll(int fd, const char* p, size_t left);

// A JSON line: the message escaped by the JSON rules and, beyond them, its
// DEL and C1 controls, as the text form escapes them.
template <class Out>
void AppendJsonLine(Out& out, Level level, std::string_view msg, std::string_view time) {
    out.append("{\"level\":", 9);
    json::AppendQuotedTo(out, LevelName(level));
    out.append(",\"msg\":", 7);
    json::AppendQuotedTo(out, msg, json::Controls::Every);
    out.append(",\"time\":", 8);
    json::AppendQuotedTo(out, time);
    out.push_back('}');
}

// The bytes the text form looks at: the quote, the backslash, the C0
// controls, DEL and every byte at or above 0x80 (what it leads is decoded).
// Any other byte is copied as it is.
struct TextSpecials {
    bool at[256] = {};
    constexpr TextSpecials() {
        for (int c = 0; c < 0x20; ++c) at[c] = true;
        for (int c = 0x7f; c < 0x100; ++c) at[c] = true;
        at[static_cast<unsigned char>('"')] = at[static_cast<unsigned char>('\\')] = true;
    }
};
inline constexpr TextSpecials kTextSpecials{};

// Whether the text form escapes the quote: a message inside its quotes does,
// a line of its own (on standard error) does not.
enum class Quotes { Escaped, Kept };

// The message of a text line, in one visible scheme:
//   \" and \\            the quote and the backslash;
//   \n \r \t \b \f       those C0 controls;
//   \u00XX              any other C0 control, DEL, and a C1 control
//                       (U+0080..U+009F, well-formed C2 80..C2 9F: NEL, CSI);
//   \u2028 \u2029       the line and paragraph separators;
//   \xXX                each byte that is no part of well-formed UTF-8
//                       (lowercase hex, as the other escapes).
// Well-formed UTF-8 text other than these is written as it is. So no byte of
// a message can end the line, start another (for a tool that splits lines as
// JavaScript or Python's splitlines does, or reads bytes that are not UTF-8
// as Latin-1, where a lone 0x85 is NEL and 0x9B CSI) or reach a terminal as a
// command, and an operator still sees every byte that was sent. ASCII text
// runs between the bytes the table names are copied whole.
template <class Out>
void AppendTextMessage(Out& out, std::string_view msg, Quotes quotes = Quotes::Escaped) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
    const size_t n = msg.size();
    size_t run = 0, i = 0;  // msg[run, i) is copied as it is
    for (;;) {
        while (i < n && !kTextSpecials.at[p[i]]) ++i;
        if (i == n) break;
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const json::WideChar w = json::WideCharAt(msg, i);
            if (w.kind == json::WideChar::kText) {
                i += w.len;
                continue;
            }
            out.append(msg.data() + run, i - run);
            if (w.kind == json::WideChar::kInvalid) {
                const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, sizeof escape);
            } else {
                json::AppendUnicodeEscape(out, w.cp);
            }
            run = i += w.len;
            continue;
        }
        if (c == '"' && quotes == Quotes::Kept) {
            ++i;
            continue;
        }
        out.append(msg.data() + run, i - run);
        if (c == '"' || c == '\\') {
            const char escape[] = {'\\', static_cast<char>(c)};
            out.append(escape, sizeof escape);
        } else {
            json::AppendControlEscape(out, c);
        }
        run = ++i;
    }
    out.append(msg.data() + run, n - run);
}

template <class Out>
void AppendTextLine(Out& out, Level level, std::string_view msg, std::string_view time) {
    out.append("time=\"", 6);
    out.append(time.data(), time.size());
    out.append("\" level=", 8);
    const char* name = LevelName(level);
    out.append(name, std::strlen(name));
    out.append(" msg=\"", 6);
    AppendTextMessage(out, msg);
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
const std::string& CachedRfc3339(long long unix_seconds);

// The next record of a ring the reader has not taken yet, null when it has
// taken every record up to end. pos moves past the skipped bytes at a ring's end.
inline const Header* Peek(const Ring& ring, uint64_t& pos, uint64_t end) {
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

inline size_t RecordBytes(const Header& h) { return sizeof(Header) + Align8(h.size); }

inline const std::string* HeldOf(const Header& h) {
    const std::string* held = nullptr;
    std::memcpy(&held, &h + 1, sizeof held);
    return held;
}

inline std::string_view MessageOf(const Header& h) {
    if (h.kind == kHeld) return *HeldOf(h);
    return {reinterpret_cast<const char*>(&h + 1), h.size};
}

// Starts the writer thread at the first line; returns the mode it left.
int StartWriter(State& s);
// Hands the line over to the writer through the ring; false when no ring
// could be had, or a crash drains the rings while the ring is full.
bool HandOver(State& s, const Sink* sink, Level level, std::string_view msg, long long unix_seconds);
// Waits for the lines before it, at most timeout_ms (negative: no limit).
void FlushFor(long timeout_ms);

// The crash path (crash.cpp). The writer, told of a fatal signal that came
// while it was inside write(2), ends the process itself once it knows what it
// wrote: it writes the rest, then takes the signal. It returns only when
// another thread's crash drains the rings already.
void EndOnWriter();
// A thread that logs once a crash drains the rings waits until the handler
// is done (or out of time) before it writes its line itself.
void AwaitCrashDrain();

}  // namespace logging::detail
