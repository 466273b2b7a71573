// The log a crash leaves: the lines logged before a fatal signal reach the
// sink once each, whole and in order, whoever the signal lands on and however
// slowly the sink takes them; a sink that takes nothing does not keep the
// process from ending by its own signal. A stack overflow on a thread outside
// a fiber writes its Fatal line after the earlier lines.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "runtime/workers.hpp"

namespace {

using namespace std::chrono_literals;

// The id of the thread of this process named name, 0 when there is none.
long ThreadNamed(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    long found = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) found = std::atol(e->d_name);
    }
    ::closedir(dir);
    return found;
}

// Sends sig to the log writer thread and waits for the end.
[[noreturn]] void SignalTheWriter(int sig) {
    // The writer names itself as it begins: on a busy machine, a moment
    // after the first line.
    long tid = 0;
    for (int i = 0; i < 1000 && (tid = ThreadNamed("log writer")) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (tid == 0) std::_Exit(5);
    ::syscall(SYS_tgkill, ::getpid(), tid, sig);
    for (;;) ::pause();
}

// The test's own process, in it and in the process its death test starts
// (which runs the test's body again up to the statement): names its files.
std::string Owner() {
    return std::to_string(::testing::internal::InDeathTestChild() ? ::getppid() : ::getpid());
}

// A line of the file format without its time.
std::string WithoutTime(const std::string& line) { return line.substr(0, line.find(",\"time\":")); }

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each line longer than a ring holds inline: its message is on the heap.
constexpr int kLines = 100;
std::string Message(int i) { return "line " + std::to_string(i) + " " + std::string(5000, static_cast<char>('a' + i % 26)); }

struct SinkCase {
    const char* name;
    bool on_writer;     // SIGSEGV sent to the writer thread, else abort() on the main thread
    int read_after_ms;  // when the test begins to read the pipe; -1: after the child ended
};

class LogCrash : public ::testing::TestWithParam<SinkCase> {};

// The child logs through the real logger into a FIFO that the test reads
// late or never, and crashes. What came out is lines 0..k-1 whole, each once,
// in order (all of them when the pipe is read within the crash handler's
// bound), then at most a beginning of line k: nothing else.
TEST_P(LogCrash, LinesBeforeTheSignalComeOutOnceWholeInOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SinkCase c = GetParam();
    const std::string path = ::testing::TempDir() + "log_crash_" + c.name + "_" + Owner() + ".fifo";
    int reader = -1;
    std::string got;
    std::thread late;
    if (!::testing::internal::InDeathTestChild()) {
        std::remove(path.c_str());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opened first, so that the child's open finds a reader.
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        if (c.read_after_ms >= 0)
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.read_after_ms));
                char buf[1 << 16];
                // Until the child has opened its end, the FIFO reads as ended.
                const auto until = std::chrono::steady_clock::now() + 30s;
                for (ssize_t n = 0; got.empty() && std::chrono::steady_clock::now() < until;) {
                    if ((n = ::read(reader, buf, sizeof buf)) > 0)
                        got.append(buf, static_cast<size_t>(n));
                    else
                        std::this_thread::sleep_for(1ms);
                }
                ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK);
                for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;)
                    if (n > 0) got.append(buf, static_cast<size_t>(n));
            });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            std::string error;
            if (!logging::SetupFile(path, &error)) std::_Exit(2);
            logging::InstallExitHandlers();
            for (int i = 0; i < kLines; ++i) logging::Info(Message(i));
            if (c.on_writer) SignalTheWriter(SIGSEGV);
            std::abort();
        },
        ::testing::KilledBySignal(c.on_writer ? SIGSEGV : SIGABRT), "");
    const auto took = std::chrono::steady_clock::now() - start;
    if (late.joinable()) {
        late.join();
    } else {
        char buf[1 << 16];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(reader);
    std::remove(path.c_str());
    // The crash handler gives up after 5 s; this bound only catches a child
    // that hangs on its sink.
    EXPECT_LT(took, 15s);

    size_t at = 0;
    int next = 0;
    for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1, ++next) {
        const std::string line = got.substr(at, nl - at);
        ASSERT_LT(next, kLines) << "more lines than were logged";
        ASSERT_EQ(WithoutTime(line), WithoutTime(logging::FormatJson(logging::Level::Info, Message(next), 0)))
            << "line " << next;
    }
    const std::string tail = got.substr(at);
    if (!tail.empty()) {
        ASSERT_LT(next, kLines);
        const std::string expected = WithoutTime(logging::FormatJson(logging::Level::Info, Message(next), 0));
        EXPECT_EQ(tail.substr(0, expected.size()), expected.substr(0, tail.size())) << "a broken line of other bytes";
    }
    if (c.read_after_ms >= 0 && c.read_after_ms <= 3000) {
        EXPECT_EQ(next, kLines);
    }
    EXPECT_GT(next, 0) << "the pipe held lines before the crash";
}

INSTANTIATE_TEST_SUITE_P(Sinks, LogCrash,
                         ::testing::Values(SinkCase{"abort_read_at_once", false, 0},
                                           SinkCase{"abort_read_after_3s", false, 3000},
                                           SinkCase{"abort_read_after_8s", false, 8000},
                                           SinkCase{"abort_never_read", false, -1},
                                           SinkCase{"writer_read_at_once", true, 0},
                                           SinkCase{"writer_read_after_3s", true, 3000},
                                           SinkCase{"writer_read_after_8s", true, 8000},
                                           SinkCase{"writer_never_read", true, -1}),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return std::string(info.param.name); });

volatile int g_never = -1;

// Calls itself until the stack runs out. Each frame's 4 KiB is indexed at a
// place the compiler cannot know, so that it keeps all of it: the thread's
// stack then runs out after some thousand calls, long before the call
// depth that ThreadSanitizer keeps track of (its own stack of calls, which
// once full faults in every instrumented function, the crash handler too).
__attribute__((noinline)) int Recurse(int depth) {
    volatile char frame[4096];
    const auto at = static_cast<unsigned>(depth) % sizeof frame;
    frame[at] = static_cast<char>(depth);
    if (depth == g_never) return 0;
    return Recurse(depth + 1) + frame[at];
}

// Runs on the thread it is sent to, on that thread's own stack. The fault
// is let through first: ThreadSanitizer runs a handler with every signal
// blocked, and a fault that comes blocked ends the process unhandled.
void RecurseOnSignal(int) {
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    ::pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    Recurse(0);
}

struct OverflowCase {
    const char* name;
    const char* thread;  // the name in the Fatal line
    void (*overflow)();
};

class ThreadOverflow : public ::testing::TestWithParam<OverflowCase> {};

// A stack overflow on a thread the process started, outside a fiber: one
// Fatal line naming the thread, after every line logged before it.
TEST_P(ThreadOverflow, WritesItsFatalLineAfterTheEarlierLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OverflowCase c = GetParam();
    const std::string path = ::testing::TempDir() + "thread_overflow_" + c.name + "_" + Owner() + ".log";
    if (!::testing::internal::InDeathTestChild()) std::remove(path.c_str());
    EXPECT_EXIT(
        {
            std::string error;
            if (!logging::SetupFile(path, &error)) std::_Exit(2);
            logging::InstallExitHandlers();
            for (int i = 0; i < 50; ++i) logging::Info("before the overflow " + std::to_string(i));
            logging::Flush();
            for (int i = 50; i < 100; ++i) logging::Info("before the overflow " + std::to_string(i));
            c.overflow();
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const auto lines = Lines(path);
    std::remove(path.c_str());
    ASSERT_EQ(lines.size(), 101u) << ::testing::PrintToString(lines);
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(lines[i].find("\"msg\":\"before the overflow " + std::to_string(i) + "\""), std::string::npos) << lines[i];
    const std::string prefix = std::string("{\"level\":\"fatal\",\"msg\":\"Thread stack overflow: thread ") + c.thread +
                               " (its stack of ";
    EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, ThreadOverflow,
    ::testing::Values(OverflowCase{"worker", "worker",
                                   [] {
                                       if (!runtime::WorkerPool::Shared().TrySubmit([] { Recurse(0); })) std::_Exit(6);
                                   }},
                      OverflowCase{"log_writer", "log writer",
                                   [] {
                                       ::signal(SIGUSR2, RecurseOnSignal);
                                       SignalTheWriter(SIGUSR2);
                                   }}),
    [](const ::testing::TestParamInfo<OverflowCase>& info) { return std::string(info.param.name); });

}  // namespace
