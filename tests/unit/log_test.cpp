#include <gtest/gtest.h>

#include "log/log.hpp"

TEST(Log, JsonLineHasLevelMsgTimeInOrderAndEscapes) {
    std::string line = logging::FormatJson(logging::Level::Info, "a<b>&c \"q\"", 0);
    std::string time = logging::Rfc3339(0);
    EXPECT_EQ(line, "{\"level\":\"info\",\"msg\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"time\":\"" + time + "\"}");
}

TEST(Log, LevelNames) {
    EXPECT_STREQ(logging::LevelName(logging::Level::Warn), "warning");
    EXPECT_STREQ(logging::LevelName(logging::Level::Fatal), "fatal");
}

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

// Each case runs in a fresh process (the logger is process-wide and its
// writer thread does not survive a fork), which ends the way the case says.
class LogWriter : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // In the working folder (the build's), under the test's name: the
        // process that runs the case and this one agree on it.
        path_ = std::string("log_writer_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A line of the file format without its time.
    static std::string WithoutTime(const std::string& line) { return line.substr(0, line.find(",\"time\":")); }

    void OpenFile() const {
        std::string error;
        if (!logging::SetupFile(path_, &error)) std::_Exit(2);
    }

    // Logs many lines, ends the process with end, and finds every line in the file.
    void ExpectEveryLineWritten(void (*end)(), const std::function<bool(int)>& status) {
        constexpr int kLines = 20000;
        EXPECT_EXIT(
            {
                OpenFile();
                logging::InstallExitHandlers();
                for (int i = 0; i < kLines; ++i) logging::Info(Message(0, i));
                end();
            },
            status, "");
        const auto lines = Lines();
        ASSERT_GE(lines.size(), static_cast<size_t>(kLines));
        for (int i : {0, kLines / 2, kLines - 1})
            EXPECT_EQ(WithoutTime(lines[i]), WithoutTime(logging::FormatJson(logging::Level::Info, Message(0, i), 0)));
    }

    // A message with every byte the formats escape, and of a length that varies.
    static std::string Message(int thread, int i) {
        return "t" + std::to_string(thread) + " " + std::to_string(i) + " <&>\"\\\n\t\xD0\xB6" +
               std::string(static_cast<size_t>((i * 7919) % 700), 'x');
    }

    std::string path_;
};

TEST_F(LogWriter, LinesFromManyThreadsArriveWholeAndInOrderAndAreFlushedOnExit) {
    constexpr int kThreads = 8, kLines = 3000;
    EXPECT_EXIT(
        {
            OpenFile();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t] {
                    for (int i = 0; i < kLines; ++i) logging::Info(Message(t, i));
                });
            for (auto& th : threads) th.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;  // per thread, the line it logged next
    for (const auto& line : lines) {
        const size_t at = line.find("\"msg\":\"t");
        ASSERT_NE(at, std::string::npos) << line;
        const int thread = std::stoi(line.substr(at + 8));
        const int i = std::stoi(line.substr(line.find(' ', at) + 1));
        ASSERT_EQ(i, next[thread]) << "thread " << thread;
        ++next[thread];
        ASSERT_EQ(WithoutTime(line), WithoutTime(logging::FormatJson(logging::Level::Info, Message(thread, i), 0)));
        ASSERT_EQ(line.back(), '}');
    }
}

TEST_F(LogWriter, AbortWritesEveryLineFirst) { ExpectEveryLineWritten([] { std::abort(); }, ::testing::KilledBySignal(SIGABRT)); }

TEST_F(LogWriter, TerminateWritesEveryLineFirst) {
    ExpectEveryLineWritten([] { std::terminate(); }, ::testing::KilledBySignal(SIGABRT));
}

TEST_F(LogWriter, SigtermWritesEveryLineFirst) {
    ExpectEveryLineWritten([] { ::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM));
}

TEST_F(LogWriter, FatalWritesEveryLineFirst) {
    ExpectEveryLineWritten([] { logging::Fatal("the end"); }, ::testing::ExitedWithCode(1));
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(WithoutTime(lines.back()), "{\"level\":\"fatal\",\"msg\":\"the end\"");
}

TEST_F(LogWriter, ExitWritesEveryLineFirst) {
    ExpectEveryLineWritten([] { logging::Exit(3); }, ::testing::ExitedWithCode(3));
}

TEST_F(LogWriter, FlushWaitsForEveryEarlierLine) {
    EXPECT_EXIT(
        {
            OpenFile();
            for (int i = 0; i < 5000; ++i) logging::Info(Message(1, i));
            logging::Flush();
            std::_Exit(Lines().size() == 5000 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
TEST(Log, TapSeesEachLineBeforeTheCallReturns) {
    std::vector<std::string> seen;
    logging::SetTap([&](logging::Level, const std::string& msg) { seen.push_back(msg); });
    for (int i = 0; i < 100; ++i) {
        logging::Debug("line " + std::to_string(i));
        ASSERT_EQ(seen.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(seen.back(), "line " + std::to_string(i));
    }
    logging::SetTap(nullptr);
    logging::Debug("after");
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Log, OversizedMessageIsCutWithItsLength) {
    std::string seen;
    logging::SetTap([&](logging::Level, const std::string& msg) { seen = msg; });
    logging::Debug(std::string(logging::kMaxMessageBytes + 10, 'a'));
    logging::SetTap(nullptr);
    EXPECT_EQ(seen, std::string(logging::kMaxMessageBytes, 'a') + "...[cut, " +
                        std::to_string(logging::kMaxMessageBytes + 10) + " bytes in all]");
}

}  // namespace
