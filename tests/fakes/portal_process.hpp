#pragma once
// The configuration files of the real program in tests that start it as a
// child process (testenv::Process), each in a scratch folder of its own.

#include <string>

#include "fakes/test_db.hpp"

namespace testenv {

// An empty folder for the test named, ending in "/".
std::string ScratchDir(const std::string& name);
// Writes config.env with the text into the folder; its path.
std::string WriteConfig(const std::string& dir, const std::string& text);
std::string ReadFile(const std::string& path);

// A configuration that starts the whole program against a fake core.
std::string BaseConfig(unsigned short core_port, unsigned short api_port, const std::string& log_path);
// The database settings of a scratch database.
std::string DbConfig(const TestDatabase& tdb);

}  // namespace testenv
