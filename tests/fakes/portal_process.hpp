#pragma once
// The configuration files of the real program in tests that start it as a
// child process (testenv::Process), each in a scratch folder of its own.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_db.hpp"

namespace testenv {

// An empty folder for the test named, ending in "/".
std::string ScratchDir(const std::string& name);
// Writes config.env with the text into the folder; its path.
std::string WriteConfig(const std::string& dir, const std::string& text);
std::string ReadFile(const std::string& path);
// The file's text once it holds `what`, or as it is when the time is up. A
// running program's log is written by a thread of its own a moment after the
// line is logged: a line logged before a reply (or before the listener
// opened) is read with this while the program runs.
std::string ReadFileOnceItHolds(const std::string& path, const std::string& what,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A configuration that starts the whole program against a fake core, with a
// hold file of its own (in the log's folder). A key's first line counts: a
// line appended for a key it sets changes nothing (EditConfig does).
std::string BaseConfig(unsigned short core_port, unsigned short api_port, const std::string& log_path);
// The database settings of a scratch database.
std::string DbConfig(const TestDatabase& tdb);

// The configuration text with the values given: the line of a key gets its
// new value (nullopt: the line is dropped), comments and other lines stay;
// keys the text has no line for are appended, and listed in absent.
std::string EditConfig(const std::string& text, const std::map<std::string, std::optional<std::string>>& values,
                       std::vector<std::string>* absent = nullptr);

// A command line that runs the program as the user nobody (setpriv) when the
// tests run as root, as it is otherwise: for what only an unprivileged user
// meets (a file it may not read, a folder it may not write).
struct Command {
    std::string program;
    std::vector<std::string> args;
};
Command Unprivileged(const std::string& program, const std::vector<std::string>& args);

}  // namespace testenv
