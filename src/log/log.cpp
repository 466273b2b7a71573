#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/internal.hpp"
#include "text/per_second.hpp"

namespace logging {

namespace detail {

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

const std::string& CachedRfc3339(long long unix_seconds) {
    thread_local text::PerSecond cached;
    return cached.At(unix_seconds, [&] { return Rfc3339(unix_seconds); });
}

}  // namespace detail

namespace {

using namespace detail;

// Writes the line with one write of its own (lines stay whole).
void WriteNow(const Sink* sink, Level level, std::string_view msg, long long unix_seconds) {
    std::string line;
    line.reserve(msg.size() + 80);
    AppendLine(line, sink->format, level, msg, CachedRfc3339(unix_seconds));
    WriteAll(sink->fd, line.data(), line.size());
}

std::string CutMessage(std::string_view msg) {
    std::string out(msg.substr(0, kMaxMessageBytes));
    out += "...[cut, " + std::to_string(msg.size()) + " bytes in all]";
    return out;
}

void HandToTap(State& s, Level level, std::string_view msg) {
    if (!s.tap_set.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.tap_mu);
    if (s.tap) s.tap(level, std::string(msg));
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
    HandToTap(s, level, msg);
    int mode = s.mode.load(std::memory_order_acquire);
    if (mode == kNotStarted) mode = StartWriter(s);
    if (mode == kAsync && !s.dying.load(std::memory_order_relaxed) && HandOver(s, sink, level, msg, now)) return;
    AwaitCrashDrain();
    WriteNow(sink, level, msg, now);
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
    // For the crash handler, which cannot ask the time zone itself.
    std::atomic<long>& known = S().utc_offset;
    if (known.load(std::memory_order_relaxed) != off) known.store(off, std::memory_order_relaxed);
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
    // Before set-up there is no log yet, only the logger's first output,
    // standard error: the line goes there bare, as it does in every other
    // case, and not a second time in the log's text form.
    State& s = S();
    if (s.sink.load(std::memory_order_acquire)->fd == STDERR_FILENO)
        HandToTap(s, Level::Error, msg);
    else
        Error(msg);
    // Escaped as the console log's messages are (its quotes left as they are):
    // what a peer put into the text, a database's error among them, reaches
    // the service manager's journal as one line of visible text.
    std::string line;
    line.reserve(msg.size() + 1);
    AppendTextMessage(line, msg, Quotes::Kept);
    line.push_back('\n');
    WriteAll(STDERR_FILENO, line.data(), line.size());
}

void SetTap(Tap tap) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.tap_mu);
    s.tap = std::move(tap);
    s.tap_set.store(static_cast<bool>(s.tap), std::memory_order_release);
}

}  // namespace logging
