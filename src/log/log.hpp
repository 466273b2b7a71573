#pragma once
// The process-wide levelled logger. Before set-up it writes text lines to
// standard error; SetupConsole sends text lines to standard output, SetupFile
// appends one JSON object per line ("level", "msg", "time") to a file.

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

void SetupConsole();
// Opens (appends, creates with 0644) the file; false with the error text on failure.
bool SetupFile(const std::string& path, std::string* error);

// One formatted line of each kind, without its line feed (for tests and tools).
std::string FormatJson(Level level, std::string_view msg, long long unix_seconds);
std::string FormatText(Level level, std::string_view msg, long long unix_seconds);
// Local time in RFC 3339 form with whole seconds ("Z" for UTC).
std::string Rfc3339(long long unix_seconds);

// Every line written is also handed to the tap, if one is set (tests use it).
using Tap = std::function<void(Level, const std::string& msg)>;
void SetTap(Tap tap);

}  // namespace logging
