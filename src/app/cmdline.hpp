#pragma once
// The command line: -c <config file> and -v.

#include <string>
#include <vector>

namespace app {

struct CommandLine {
    std::string config_path = "./config.env";
    bool version = false;
};

// Parses the arguments after the program name, in the manner of a classic
// single-dash flag parser: "-c path", "-c=path", "--c path", "-v", "-v=true";
// parsing stops at the first argument that is not a flag or after "--".
// On failure (unknown option, missing value, -h/-help) returns false and sets
// *error to the line to print before the usage ("" for a help request).
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string* error);

// The usage listing printed with a command-line error.
std::string Usage(const std::string& program);

// The three lines printed by -v.
std::string VersionText();

}  // namespace app
