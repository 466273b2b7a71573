#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

TEST(Log, JsonLineHasLevelMsgTimeInOrderAndEscapes) {
    std::string line = logging::FormatJson(logging::Level::Info, "a<b>&c \"q\"", 0);
    std::string time = logging::Rfc3339(0);
    EXPECT_EQ(line, "{\"level\":\"info\",\"msg\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\"time\":\"" + time + "\"}");
}

// The text form escapes what could end its line or command a terminal: every
// C0 control, DEL, the C1 controls of UTF-8 text and the line and paragraph
// separators U+2028 and U+2029 (as the JSON form writes them), besides the
// quote and the backslash; other text, UTF-8 beyond them included, is kept.
TEST(Log, TextLineEscapesEveryControlCharacter) {
    struct Case {
        std::string msg;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain text", "plain text"},
        {"a \"q\" \\ b", "a \\\"q\\\" \\\\ b"},
        {"lf\ncr\rtab\tbs\bff\f", "lf\\ncr\\rtab\\tbs\\bff\\f"},
        {std::string("nul\0", 4) + "bel\x07" "vt\x0b" "esc\x1b" "us\x1f" "del\x7f",
         "nul\\u0000bel\\u0007vt\\u000besc\\u001bus\\u001fdel\\u007f"},
        {"\xc2\x80" "c1\xc2\x85\xc2\x9b\xc2\x9f", "\\u0080c1\\u0085\\u009b\\u009f"},
        // Not a C1 control: the next code point; a 0xC2 before other bytes, or a
        // lone one, is no part of UTF-8.
        {"nbsp\xc2\xa0" "x\xc2" "A" "\xd0\x98\xc3\xa9 end\xc2", "nbsp\xc2\xa0" "x\\xc2" "A" "\xd0\x98\xc3\xa9 end\\xc2"},
        {"red0\rtime=2030-01-01T00:00:00+00:00 level=error msg=FORGED",
         "red0\\rtime=2030-01-01T00:00:00+00:00 level=error msg=FORGED"},
        {"ls\xe2\x80\xa8time=2030-01-01T00:00:00+00:00 level=error msg=FORGED",
         "ls\\u2028time=2030-01-01T00:00:00+00:00 level=error msg=FORGED"},
        {"ps\xe2\x80\xa9time=2030-01-01T00:00:00+00:00 level=error msg=FORGED",
         "ps\\u2029time=2030-01-01T00:00:00+00:00 level=error msg=FORGED"},
        {"\xe2\x80\xa8\xe2\x80\xa9" "a\xe2\x80\xa8", "\\u2028\\u2029a\\u2028"},
        // Other characters that 0xE2 leads, its neighbours among them, and
        // a 0xE2 whose sequence is cut short, at the end or before text.
        {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\xe2\x81\xa8 x\xe2\x80" "A\xe2\x80", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x82\xac\xe2\x81\xa8 x\\xe2\\x80" "A\\xe2\\x80"},
        {"end\xe2", "end\\xe2"},
    };
    const std::string head = "time=\"" + logging::Rfc3339(0) + "\" level=warning msg=\"";
    for (const Case& c : cases) EXPECT_EQ(logging::FormatText(logging::Level::Warn, c.msg, 0), head + c.shown + "\"") << c.shown;
}

namespace {

// That the message is written as `text` in a line of the text form and as
// `json` in a line of the JSON form.
void ExpectMessageIn(const std::string& msg, const std::string& text, const std::string& json) {
    const std::string time = logging::Rfc3339(0);
    EXPECT_EQ(logging::FormatText(logging::Level::Info, msg, 0), "time=\"" + time + "\" level=info msg=\"" + text + "\"");
    EXPECT_EQ(logging::FormatJson(logging::Level::Info, msg, 0),
              "{\"level\":\"info\",\"msg\":\"" + json + "\",\"time\":\"" + time + "\"}");
}

}  // namespace

// Both forms write what could end a line, or command a terminal, as the
// same escape: every control character (C0, DEL, the C1 controls, NEL among
// them) and the line and paragraph separators, whichever way a tool splits
// lines. The JSON form's other rules stay as they are.
TEST(Log, BothFormsEscapeWhatEndsALineAlike) {
    struct Case {
        std::string msg;
        std::string shown;  // in either form
    };
    const std::string forged = "time=2030-01-01T00:00:00+00:00 level=error msg=FORGED";
    const std::vector<Case> cases = {
        {"lf\n" + forged, "lf\\n" + forged},
        {"cr\r" + forged, "cr\\r" + forged},
        {"ls\xe2\x80\xa8" + forged, "ls\\u2028" + forged},
        {"ps\xe2\x80\xa9" + forged, "ps\\u2029" + forged},
        {"nel\xc2\x85" + forged, "nel\\u0085" + forged},
        {"vt\x0b" "ff\x0c" "fs\x1c" "gs\x1d" "rs\x1e" "del\x7f" "csi\xc2\x9b" "2J",
         "vt\\u000bff\\ffs\\u001cgs\\u001drs\\u001edel\\u007fcsi\\u009b2J"},
        {"\xd0\x98\xc2\xa0\xe2\x80\xa7\xe2\x82\xac", "\xd0\x98\xc2\xa0\xe2\x80\xa7\xe2\x82\xac"},
    };
    for (const Case& c : cases) ExpectMessageIn(c.msg, c.shown, c.shown);
}

// No byte that is no part of well-formed UTF-8 reaches either form raw: a
// tool that reads such bytes as Latin-1 sees NEL in a lone 0x85 and CSI in
// 0x9B. The text form shows each such byte as \xXX, so an operator sees what
// was sent; the JSON form puts U+FFFD in its place. Well-formed text, names
// in Cyrillic and emoji among it, stays as it is.
TEST(Log, BytesThatAreNotUtf8ReachNeitherFormRaw) {
    struct Case {
        std::string msg;
        std::string text;  // the message in the text form
        std::string json;  // and in the JSON form
    };
    const std::string forged = " time=2030-01-01T00:00:00+00:00 level=error msg=FORGED";
    const auto replaced = [](int n) {  // n bytes in the JSON form
        std::string out;
        while (n-- > 0) out += "\\ufffd";
        return out;
    };
    const std::vector<Case> cases = {
        {"nel\x85" + forged, "nel\\x85" + forged, "nel\\ufffd" + forged},
        {"cut\xe2\x80" + forged, "cut\\xe2\\x80" + forged, "cut\\ufffd\\ufffd" + forged},
        {"csi\x9b" "2J", "csi\\x9b2J", "csi\\ufffd2J"},
        {"lone\x80", "lone\\x80", "lone\\ufffd"},
        {"\xff\xfe\xc1\xbf", "\\xff\\xfe\\xc1\\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        // Overlong, a surrogate, above U+10FFFF, a four-byte form cut short.
        {"overlong\xc0\xaf\xe0\x80\xaf", "overlong\\xc0\\xaf\\xe0\\x80\\xaf", "overlong" + replaced(5)},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "surrogate" + replaced(3)},
        {"above\xf4\x90\x80\x80", "above\\xf4\\x90\\x80\\x80", "above" + replaced(4)},
        {"emoji cut\xf0\x9f\x98", "emoji cut\\xf0\\x9f\\x98", "emoji cut" + replaced(3)},
        // A well-formed C1 control is written as the escape of its code point.
        {"c1\xc2\x85\xc2\x9b", "c1\\u0085\\u009b", "c1\\u0085\\u009b"},
        // A lead byte before a whole character: the byte alone is escaped.
        {"\xc2\xc2\x85\xe2\x80\xe2\x80\xa8\xd0\xd0\x98", "\\xc2\\u0085\\xe2\\x80\\u2028\\xd0\xd0\x98",
         "\\ufffd\\u0085\\ufffd\\ufffd\\u2028\\ufffd\xd0\x98"},
        {"ls\xe2\x80\xa8" + forged, "ls\\u2028" + forged, "ls\\u2028" + forged},
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2",
         "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xbe\xd0\xb2"},
        {"emoji \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "emoji \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "emoji \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        // What looks like an escape is not one: its backslash is escaped.
        {"\\x85", "\\\\x85", "\\\\x85"},
    };
    for (const Case& c : cases) ExpectMessageIn(c.msg, c.text, c.json);
}

TEST(Log, LevelNames) {
    EXPECT_STREQ(logging::LevelName(logging::Level::Warn), "warning");
    EXPECT_STREQ(logging::LevelName(logging::Level::Fatal), "fatal");
}

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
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
// A failure's line of its own on standard error is escaped as a message of
// the console log is, its quotes left as they are: whatever a database's
// error text carries reaches the service manager's journal as one line.
TEST_F(LogWriter, StartupErrorLineOnStandardErrorIsEscapedAsTheConsoleLog) {
    const std::string err = path_ + ".stderr";
    const std::string msg = "Error 1049: Unknown database 'a\x85 \"b\"\xc2\x85\xe2\x80\nc\\ \xd0\x98'";
    EXPECT_EXIT(
        {
            OpenFile();
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
            logging::StartupError(msg);
            logging::Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::ifstream in(err, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(err.c_str());
    EXPECT_EQ(written, "Error 1049: Unknown database 'a\\x85 \"b\"\\u0085\\xe2\\x80\\nc\\\\ \xd0\x98'\n");
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(WithoutTime(Lines()[0]), WithoutTime(logging::FormatJson(logging::Level::Error, msg, 0)));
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

namespace {

// The number after "\"msg\":\"<word> " in a line of the file, -1 when the line has none.
int NumberAfter(const std::string& line, const std::string& word) {
    const std::string key = "\"msg\":\"" + word + " ";
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size()));
}

// A message of the turn's number, of a length that varies, now and then far
// longer than a usual line.
std::string TurnMessage(int turn) {
    const size_t pad = turn % 97 == 0 ? (100 << 10) + static_cast<size_t>(turn) : static_cast<size_t>(turn * 7919 % 700);
    return "turn " + std::to_string(turn) + " <&>\"" + std::string(pad, 'x');
}

TEST_F(LogWriter, LineLoggedAfterAnotherThreadsLineComesAfterIt) {
    // The threads log in turns, each passing the turn on once its line is
    // logged: the file has the turns in order.
    constexpr int kThreads = 6, kTurns = 3000;
    EXPECT_EXIT(
        {
            OpenFile();
            std::atomic<int> turn{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t, &turn] {
                    for (;;) {
                        int now = turn.load(std::memory_order_acquire);
                        while (now < kTurns && now % kThreads != t) {
                            std::this_thread::yield();
                            now = turn.load(std::memory_order_acquire);
                        }
                        if (now >= kTurns) return;
                        logging::Info(TurnMessage(now));
                        turn.store(now + 1, std::memory_order_release);
                    }
                });
            for (auto& th : threads) th.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kTurns));
    for (int i = 0; i < kTurns; ++i) {
        ASSERT_EQ(NumberAfter(lines[i], "turn"), i);
        ASSERT_EQ(WithoutTime(lines[i]), WithoutTime(logging::FormatJson(logging::Level::Info, TurnMessage(i), 0)));
    }
}

TEST_F(LogWriter, LinesOfThreadsThatEndedAreWrittenByFlush) {
    // Waves of threads that log and end, their rings taken over by the next
    // wave; each thread's last line comes from a destructor run at its end,
    // after the logger let go of the thread.
    constexpr int kWaves = 30, kThreads = 4, kLines = 300;
    struct Goodbye {
        int id = -1;
        ~Goodbye() {
            if (id >= 0) logging::Info("bye " + std::to_string(id));
        }
    };
    EXPECT_EXIT(
        {
            OpenFile();
            for (int w = 0; w < kWaves; ++w) {
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([id = w * kThreads + t] {
                        thread_local Goodbye bye;
                        bye.id = id;
                        for (int i = 0; i < kLines; ++i) logging::Info("t" + std::to_string(id) + " " + std::to_string(i));
                    });
                for (auto& th : threads) th.join();
            }
            logging::Flush();
            std::_Exit(Lines().size() == static_cast<size_t>(kWaves * kThreads * (kLines + 1)) ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
    std::map<int, int> next;  // per thread, the line it logged next (kLines: its goodbye)
    for (const auto& line : Lines()) {
        if (const int id = NumberAfter(line, "bye"); id >= 0) {
            ASSERT_EQ(next[id], kLines) << id;
            next[id] = kLines + 1;
            continue;
        }
        const size_t at = line.find("\"msg\":\"t");
        ASSERT_NE(at, std::string::npos) << line;
        const int id = std::stoi(line.substr(at + 8));
        ASSERT_EQ(std::stoi(line.substr(line.find(' ', at) + 1)), next[id]++) << line;
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kWaves * kThreads));
    for (const auto& [id, n] : next) EXPECT_EQ(n, kLines + 1) << id;
}

TEST_F(LogWriter, FlushWaitsForOtherThreadsLinesUnderLoad) {
    // While other threads log at full speed, a line logged by a thread that
    // has ended is in the file once a Flush called after it returns.
    EXPECT_EXIT(
        {
            OpenFile();
            std::atomic<bool> stop{false};
            std::vector<std::thread> load;
            for (int t = 0; t < 3; ++t)
                load.emplace_back([t, &stop] {
                    for (int i = 0; i < 50000 && !stop.load(); ++i)
                        logging::Info("load " + std::to_string(t) + " " + std::to_string(i));
                });
            std::ifstream in(path_);
            for (int k = 0; k < 40; ++k) {
                std::thread([k] { logging::Warn("mark " + std::to_string(k)); }).join();
                logging::Flush();
                bool found = false;
                in.clear();
                for (std::string line; !found && std::getline(in, line);) found = NumberAfter(line, "mark") == k;
                if (!found) std::_Exit(4 + k);
            }
            stop.store(true);
            for (auto& th : load) th.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
