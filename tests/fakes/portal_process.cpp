/*
 * Prepares what a test needs to run the real program as a child: a scratch folder, a configuration
 * text, and a command line with fewer rights. Configurations are plain key=value lines, each ended
 * by a newline, so the texts of BaseConfig and DbConfig can be joined before WriteConfig stores
 * them. Folder arguments are used as prefixes and must end in "/".
 */
#include "fakes/portal_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fakes/process.hpp"

namespace testenv {

std::string ScratchDir(const std::string& name) {
    // The process id keeps test processes that run side by side apart; asking for the same name
    // again in one process empties the folder.
    std::string dir = ::testing::TempDir() + "startup_" + name + "_" + std::to_string(::getpid()) + "/";
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
}

std::string WriteConfig(const std::string& dir, const std::string& text) {
    std::string path = dir + "config.env";
    // The temporary stream is closed at the end of this statement, so the text is on file before a
    // child is given the path.
    std::ofstream(path) << text;
    return path;
}

// A file that cannot be opened reads as empty text, so a log may be polled before it exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadFileOnceItHolds(const std::string& path, const std::string& what, std::chrono::milliseconds timeout) {
    std::string text;
    // The text is assigned inside the condition, so the caller gets the very read that was tested
    // last and can show it when the wait fails.
    Eventually([&] { return (text = ReadFile(path)).find(what) != std::string::npos; }, timeout);
    return text;
}

std::string BaseConfig(unsigned short core_port, unsigned short api_port, const std::string& log_path) {
    // A hold file of its own, beside the log: programs that start at once in
    // one working directory would otherwise rewrite one file.
    const std::string holds = log_path != "console" ? log_path + "payment_orders.hold"
                                                    : ::testing::TempDir() + "holds_" + std::to_string(::getpid()) +
                                                          "_" + std::to_string(api_port);
    return "api_ip=127.0.0.1\napi_port=" + std::to_string(api_port) + "\nlog_file_path=" + log_path +
           "\ncore_rest_api_host=127.0.0.1\ncore_rest_api_port=" + std::to_string(core_port) +
           "\ncore_token=secret-token\nsettings_reload_delay=0\npayment_orders_checker_delay=0\n"
           "payment_orders_hold_file=" + holds + "\n";
}

std::string DbConfig(const TestDatabase& tdb) {
    std::string text;
    for (const auto& [key, value] : tdb.Settings()) text += key + "=" + value + "\n";
    return text;
}

// Given "a=1", "#b=2", "c=3" and the values a=9, b=5, c=nullopt, the result is "a=9", "#b=2",
// "b=5", with b listed in absent. A key with no line is listed even when its value is nullopt,
// though nothing is appended then.
std::string EditConfig(const std::string& text, const std::map<std::string, std::optional<std::string>>& values,
                       std::vector<std::string>* absent) {
    std::string out;
    std::map<std::string, bool> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // Comments, blank lines and lines without "=" get the empty key, which values must not
        // contain, or they would be replaced too.
        const std::string key = line.empty() || line[0] == '#' || eq == std::string::npos ? "" : line.substr(0, eq);
        auto it = values.find(key);
        if (it == values.end()) {
            out += line + "\n";
            continue;
        }
        seen[key] = true;
        if (it->second) out += key + "=" + *it->second + "\n";
    }
    for (const auto& [key, value] : values) {
        if (seen.count(key)) continue;
        if (absent) absent->push_back(key);
        if (value) out += key + "=" + *value + "\n";
    }
    return out;
}

Command Unprivileged(const std::string& program, const std::vector<std::string>& args) {
    if (::geteuid() != 0) return {program, args};
    // Clearing the groups matters as much as the ids: root's supplementary groups could still open
    // files. The "--" keeps the program's own options from being read by setpriv.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return {"/usr/bin/setpriv", wrapped};
}

}  // namespace testenv
