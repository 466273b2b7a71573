#include "fakes/portal_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testenv {

std::string ScratchDir(const std::string& name) {
    std::string dir = ::testing::TempDir() + "startup_" + name + "_" + std::to_string(::getpid()) + "/";
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
}

std::string WriteConfig(const std::string& dir, const std::string& text) {
    std::string path = dir + "config.env";
    std::ofstream(path) << text;
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string BaseConfig(unsigned short core_port, unsigned short api_port, const std::string& log_path) {
    return "api_ip=127.0.0.1\napi_port=" + std::to_string(api_port) + "\nlog_file_path=" + log_path +
           "\ncore_rest_api_host=127.0.0.1\ncore_rest_api_port=" + std::to_string(core_port) +
           "\ncore_token=secret-token\nsettings_reload_delay=0\npayment_orders_checker_delay=0\n";
}

std::string DbConfig(const TestDatabase& tdb) {
    std::string text;
    for (const auto& [key, value] : tdb.Settings()) text += key + "=" + value + "\n";
    return text;
}

}  // namespace testenv
