#pragma once
// The process-wide levelled logger. Before set-up it writes text lines to
// standard error; SetupConsole sends text lines to standard output, SetupFile
// appends one JSON object per line ("level", "msg", "time") to a file.
//
// A line is formatted by the thread that logs it, outside any lock, and handed
// to one writer thread, which writes what has gathered in batches, each line's
// bytes exactly as formatted and in the order the lines were handed over.
// Flush waits for everything logged before it; the process flushes on exit,
// and, once InstallExitHandlers has run, before std::terminate ends it, on
// SIGTERM (while no other handler is set) and on the crash signals.

#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { Debug, Info, Warn, Error, Fatal };

const char* LevelName(Level level);  // "debug", "info", "warning", "error", "fatal"

void Debug(std::string_view msg);
void Info(std::string_view msg);
void Warn(std::string_view msg);
void Error(std::string_view msg);
// Logs at Fatal and ends the process with code 1.
[[noreturn]] void Fatal(std::string_view msg);

// Waits until every line logged before the call has been written.
void Flush();
// Flushes, then ends the process at once with the code (no exit handlers run).
[[noreturn]] void Exit(int code);
// Flushes before std::terminate ends the process, on SIGABRT, SIGSEGV, SIGBUS,
// SIGFPE and SIGILL (the signal then takes its default action), and on SIGTERM
// when nothing else handles it. Called once by start-up.
void InstallExitHandlers();

void SetupConsole();
// Opens (appends, creates with 0644) the file; false with the error text on failure.
bool SetupFile(const std::string& path, std::string* error);

// One formatted line of each kind, without its line feed (for tests and tools).
std::string FormatJson(Level level, std::string_view msg, long long unix_seconds);
std::string FormatText(Level level, std::string_view msg, long long unix_seconds);
// Local time in RFC 3339 form with whole seconds ("Z" for UTC).
std::string Rfc3339(long long unix_seconds);

// A message longer than this is cut (with a note of its length) before it is
// written: no single line can swell the log, whatever a caller hands in.
// Values taken from requests are cut far shorter where they are logged (see
// http/redact.hpp).
constexpr size_t kMaxMessageBytes = 1 << 20;

// Every line logged is also handed to the tap, if one is set (tests use it),
// by the logging thread before the call returns, one line at a time.
using Tap = std::function<void(Level, const std::string& msg)>;
void SetTap(Tap tap);

}  // namespace logging
