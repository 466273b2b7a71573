// A fiber's stack: its use measured in the test builds (a fiber above half of
// it is logged and fails the tests), and its overflow reported by one Fatal
// line before the process ends.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <alloca.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/in_fiber.hpp"
#include "fakes/process.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

namespace {

// Writes to bytes of stack below the caller's frame.
__attribute__((noinline)) void UseStack(size_t bytes) {
    auto* p = static_cast<volatile char*>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 256) p[i] = 1;
    p[bytes - 1] = 1;
}

volatile int g_never = -1;

// Calls itself until the stack runs out.
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == g_never) return 0;
    return Recurse(depth + 1) + frame[0];
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Fiber, StackUseIsMeasuredWhenTheFiberEnds) {
    if (!runtime::fiber::StacksMeasured()) GTEST_SKIP() << "this build does not measure fiber stacks";
    const size_t quarter = runtime::fiber::StackSize() / 4;
    testenv::RunInFiber([&] { UseStack(quarter); });
    EXPECT_GE(runtime::fiber::StackPeak(), quarter);
    // Kept for the next fiber, the stack is painted again where the last one
    // wrote: a shallow fiber after it is measured as shallow.
    const size_t before = runtime::fiber::StackPeak();
    testenv::RunInFiber([] { UseStack(1024); });
    EXPECT_EQ(runtime::fiber::StackPeak(), before);
}

// A fiber above half of its stack is logged at Error with the request it
// served and written to its process's report file.
TEST(Fiber, StackAboveHalfIsLoggedAndReported) {
    if (!runtime::fiber::StacksMeasured()) GTEST_SKIP() << "this build does not measure fiber stacks";
    EXPECT_EXIT(
        {
            testenv::RunInFiber([] {
                runtime::fiber::Describe("GET", "/customer_api/deep?sid=secret");
                UseStack(runtime::fiber::StackSize() * 3 / 4);
            });
            logging::Flush();
            const std::string report = runtime::fiber::StackReportFile(static_cast<int>(::getpid()));
            std::ifstream in(report);
            std::string line;
            std::getline(in, line);
            ::unlink(report.c_str());
            std::fprintf(stderr, "report: %s\n", line.c_str());
            std::_Exit(line.find("Fiber stack above half: ") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Fiber stack above half: [0-9]+ of [0-9]+ bytes used by fiber [0-9]+ \\(GET /customer_api/deep\\)");
}

// A server that a test started writes its fibers above half to a file of its
// own: the test fails once the server has ended.
TEST(Fiber, AServersFiberAboveHalfFailsTheTestThatStartedIt) {
    if (!runtime::fiber::StacksMeasured()) GTEST_SKIP() << "this build does not measure fiber stacks";
    EXPECT_NONFATAL_FAILURE(
        {
            testenv::Process server("/bin/sleep", {"1"}, {});
            const std::string report = runtime::fiber::StackReportFile(server.Pid());
            std::filesystem::create_directories(std::filesystem::path(report).parent_path());
            std::ofstream(report) << "Fiber stack above half: 300000 of 520192 bytes used by fiber 7 (POST /x)\n";
            server.Wait(std::chrono::seconds(10));
        },
        "used more than half of its stack:\nFiber stack above half: 300000 of 520192 bytes used by fiber 7 (POST /x)");
}

// An overflow ends the process with SIGSEGV after one Fatal line that names
// the fiber and its request (not the query), in the log's format.
TEST(Fiber, StackOverflowEndsWithOneFatalLine) {
    const std::string path = ::testing::TempDir() + "fiber_overflow_" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            std::string error;
            if (!logging::SetupFile(path, &error)) std::_Exit(2);
            logging::InstallExitHandlers();
            logging::Info("before the overflow");
            testenv::RunInFiber([] {
                runtime::fiber::Describe("POST", "/customer_api/login?sid=secret");
                Recurse(0);
            });
            std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto lines = Lines(path);
    std::remove(path.c_str());
    std::vector<std::string> fatal;
    for (const auto& line : lines)
        if (line.find("\"level\":\"fatal\"") != std::string::npos) fatal.push_back(line);
    ASSERT_EQ(fatal.size(), 1u) << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("before the overflow"), std::string::npos) << "queued lines come first";
    EXPECT_EQ(fatal[0], lines.back());
    const std::string& line = fatal[0];
    EXPECT_EQ(line.rfind("{\"level\":\"fatal\",\"msg\":\"Fiber stack overflow: fiber ", 0), 0u) << line;
    EXPECT_NE(line.find(", serving POST /customer_api/login\",\"time\":\""), std::string::npos) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // The time in the form of every other line, with the same offset from UTC.
    const auto timeOf = [](const std::string& l) { return l.substr(l.find("\"time\":\"") + 8); };
    ASSERT_EQ(timeOf(line).size(), timeOf(lines.front()).size()) << line;
    EXPECT_EQ(timeOf(line).substr(19), timeOf(lines.front()).substr(19)) << line;
}

}  // namespace
