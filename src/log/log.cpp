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

#include "json/quote.hpp"

namespace logging {

namespace {

enum class Format { Text, Json };

struct State {
    std::mutex mu;
    int fd = STDERR_FILENO;
    std::atomic<Format> format{Format::Text};
    Tap tap;
};

State& S() {
    static State* s = new State;  // never destroyed: background tasks may log during exit
    return *s;
}

void WriteAll(int fd, const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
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

std::string Line(Format format, Level level, std::string_view msg, long long now) {
    std::string line = format == Format::Json ? FormatJson(level, msg, now) : FormatText(level, msg, now);
    line.push_back('\n');
    return line;
}

void Write(Level level, std::string_view msg) {
    long long now = static_cast<long long>(std::time(nullptr));
    State& s = S();
    // The line is made outside the lock; the lock only keeps lines whole.
    Format format = s.format.load();
    std::string line = Line(format, level, msg, now);
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.format.load() != format) line = Line(s.format.load(), level, msg, now);  // set-up switched meanwhile
    WriteAll(s.fd, line);
    if (s.tap) s.tap(level, std::string(msg));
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
    std::string out = "{\"level\":";
    json::AppendQuoted(out, LevelName(level));
    out += ",\"msg\":";
    json::AppendQuoted(out, msg);
    out += ",\"time\":";
    json::AppendQuoted(out, Rfc3339(unix_seconds));
    out += "}";
    return out;
}

std::string FormatText(Level level, std::string_view msg, long long unix_seconds) {
    std::string out = "time=\"" + Rfc3339(unix_seconds) + "\" level=" + LevelName(level) + " msg=";
    std::string quoted;
    quoted.push_back('"');
    for (char c : msg) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return out + quoted;
}

void Debug(std::string_view msg) { Write(Level::Debug, msg); }
void Info(std::string_view msg) { Write(Level::Info, msg); }
void Warn(std::string_view msg) { Write(Level::Warn, msg); }
void Error(std::string_view msg) { Write(Level::Error, msg); }

void Fatal(std::string_view msg) {
    Write(Level::Fatal, msg);
    std::_Exit(1);
}

void SetupConsole() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.fd = STDOUT_FILENO;
    s.format = Format::Text;
}

bool SetupFile(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.fd = fd;
    s.format = Format::Json;
    return true;
}

void SetTap(Tap tap) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.tap = std::move(tap);
}

}  // namespace logging
