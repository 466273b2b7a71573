#pragma once
// The process-wide levelled logger. Before set-up it writes text lines to
// standard error; SetupConsole sends text lines to standard output, SetupFile
// appends one JSON object per line ("level", "msg", "time") to a file.
//
// The thread that logs a line copies its message, level and second into a
// buffer of its own and takes the line's number from one counter; one writer
// thread formats the lines and writes what has gathered in batches, each line
// whole and in the order of the numbers: the lines of a thread in the order
// it logged them, and a line logged after another that happened before it
// after that one. A full buffer makes the logging thread wait for the writer.
// Flush waits for everything logged before it; the process flushes on exit,
// and, once InstallExitHandlers has run, before std::terminate ends it, on
// SIGTERM (while no other handler is set) and on the crash signals, whose
// handler then writes the Fatal line of a crash its note recognises.

#include <signal.h>

#include <cstddef>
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

// What a crash handler asks before the process ends: a note may recognise
// the crash (a fiber's stack overflow, say) and write into buf, at most cap
// bytes, the message of a Fatal line; it returns the bytes written, 0 for a
// crash it does not know. It runs in the signal handler (on the thread's
// alternate signal stack when it has one): async-signal-safe only.
using CrashNote = std::size_t (*)(int sig, const siginfo_t* info, const void* context, char* buf, std::size_t cap);
// Sets the note (one for the process; a later call replaces it).
void SetCrashNote(CrashNote note);

// Called first by every thread the process starts, and by the main thread
// at start-up: names the thread (for ps and top, where the main thread keeps
// the process's name, and in the Fatal line of a crash on it; at most 15
// bytes are kept) and gives it an alternate signal
// stack, on which the crash handler runs where the thread's own stack
// overflowed. A stack overflow on a thread outside a fiber (which its note
// names) is written as the Fatal line "Thread stack overflow: thread NAME
// (its stack of N KiB above 0x...)".
void PrepareThread(const char* name);
// Gives the calling thread an alternate signal stack of 64 KiB unless it has
// one (PrepareThread's own, for a thread that no one prepared).
void EnsureAltStack();

void SetupConsole();
// Opens (appends, creates with 0644) the file; false with the error text on failure.
bool SetupFile(const std::string& path, std::string* error);
// Opens the file of SetupFile again by its name, after a rotation moved it
// away: the lines logged before the call go to the file opened before, the
// later ones to the file now under the name. The descriptor the lines are
// written to stays the same (the new file takes its place at once), so no
// line is lost or cut. False with the error text when the file cannot be
// opened (the lines go on to the file opened before) or when the log is not
// a file.
bool Reopen(std::string* error);
// The file of SetupFile, "" when the log is not a file.
std::string FilePath();

// A failure that ends the start-up (or the process): written bare, as a
// line of its own, to standard error, where a service manager keeps what the
// process printed, and logged at Error once the log is set up. Before set-up
// (the configuration file, the log file itself) it is the bare line only.
// The line is escaped as a message of the text form is (the quote excepted).
void StartupError(std::string_view msg);

// One formatted line of each kind, without its line feed (for tests and tools).
std::string FormatJson(Level level, std::string_view msg, long long unix_seconds);
std::string FormatText(Level level, std::string_view msg, long long unix_seconds);
// Local time in RFC 3339 form with whole seconds ("Z" for UTC).
std::string Rfc3339(long long unix_seconds);

// A message longer than this is cut (with a note of its length) before it is
// written: no single line can swell the log, whatever a caller hands in.
// Values taken from requests are cut far shorter where they are logged (see
// log/redact.hpp).
constexpr size_t kMaxMessageBytes = 1 << 20;

// Every line logged is also handed to the tap, if one is set (tests use it),
// by the logging thread before the call returns, one line at a time.
using Tap = std::function<void(Level, const std::string& msg)>;
void SetTap(Tap tap);

}  // namespace logging
