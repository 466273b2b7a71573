// The durable append log: lines reach the file whole and in order, appenders
// waiting for disk share syncs, a rewrite keeps what the snapshot says is
// open plus what came after, queued lines go ahead of the next line, and a
// file that does not read back whole is refused and never rewritten.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "wal/append_log.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_syncs{0};

int SlowCountedSync(int fd) {
    ++g_syncs;
    std::this_thread::sleep_for(5ms);
    return ::fdatasync(fd);
}

class AppendLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("append-log-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
    }
    void TearDown() override { std::filesystem::remove(path); }

    std::string Read() const {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    bool Open(wal::AppendLog& log, std::vector<std::string>* lines = nullptr, std::string* error = nullptr) {
        log.Reopen(path);
        return log.Replay(
            [&](std::string_view line) {
                if (line == "bad") return false;
                if (lines) lines->emplace_back(line);
                return true;
            },
            error);
    }

    static bool Append(wal::AppendLog& log, const std::string& text, bool sync) {
        std::string error;
        const std::optional<uint64_t> line = log.Append(text, &error);
        return line && (!sync || log.WaitDurable(*line, &error));
    }

    std::string path;
};

TEST_F(AppendLogTest, ConcurrentAppendersShareSyncsAndEveryLineIsWholeAndOnce) {
    wal::AppendLog log({"Test log", "test log", "Test lines not saved to", nullptr});
    ASSERT_TRUE(Open(log));
    log.SetSync(SlowCountedSync);
    g_syncs = 0;
    constexpr int kThreads = 8, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(Append(log, "line " + std::to_string(t) + "-" + std::to_string(i) + "\n", true));
        });
    for (auto& th : threads) th.join();
    log.SetSync(nullptr);
    EXPECT_LT(g_syncs.load(), kThreads * kEach);  // shared, not one per line
    std::vector<std::string> lines;
    wal::AppendLog reader({"Test log", "test log", "Test lines not saved to", nullptr});
    ASSERT_TRUE(Open(reader, &lines));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), size_t{kThreads * kEach});
    EXPECT_EQ(lines.size(), size_t{kThreads * kEach});
}

TEST_F(AppendLogTest, ARewriteKeepsTheSnapshotAndTheLinesAfterIt) {
    std::string open = "open 1\n";
    wal::AppendLog log({"Test log", "test log", "Test lines not saved to", [&] { return open; }});
    ASSERT_TRUE(Open(log));
    log.SetCompactionThreshold(3);
    EXPECT_TRUE(Append(log, "a\n", false));
    EXPECT_TRUE(Append(log, "b\n", false));
    EXPECT_EQ(Read(), "a\nb\n");  // lines without a sync never rewrite
    EXPECT_TRUE(Append(log, "c\n", false));
    EXPECT_TRUE(Append(log, "d\n", true));  // the third since: rewritten, d synced with it
    EXPECT_EQ(Read(), "open 1\n");          // d was written before the snapshot: the snapshot says what is open
    EXPECT_TRUE(Append(log, "e\n", false));
    EXPECT_EQ(Read(), "open 1\ne\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    open = "open 2\n";
    log.Compact();
    EXPECT_EQ(Read(), "open 2\n");
}

TEST_F(AppendLogTest, QueuedLinesGoAheadOfTheNextLine) {
    // A worker may still be asked to write the queued lines after the test:
    // the log lives on, as a process's log does.
    auto& log = *new wal::AppendLog({"Test log", "test log", "Test lines not saved to", nullptr});
    ASSERT_TRUE(Open(log));
    log.Queue("queued 1\n");
    EXPECT_TRUE(Append(log, "next\n", true));
    EXPECT_EQ(Read(), "queued 1\nnext\n");
    log.Queue("queued 2\n");
    log.WriteQueued();
    EXPECT_EQ(Read(), "queued 1\nnext\nqueued 2\n");
}

TEST_F(AppendLogTest, AFileThatDoesNotReadBackWholeIsRefusedAndKept) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {"refused line", "a\nbad\nc\n", ":2: unreadable line"},
             {"refused line, then one cut short", "a\nbad\nc", ":2: unreadable line"},
         }) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(path, std::ios::trunc);
            out << c.text;
        }
        std::string open = "open\n";
        wal::AppendLog log({"Test log", "test log", "Test lines not saved to", [&] { return open; }});
        std::string error;
        EXPECT_FALSE(Open(log, nullptr, &error));
        EXPECT_EQ(error, path + c.error);
        EXPECT_FALSE(log.Readable());
        log.Compact();
        EXPECT_EQ(Read(), c.text);  // never rewritten
    }
    std::filesystem::remove(path);
    wal::AppendLog log({"Test log", "test log", "Test lines not saved to", nullptr});
    std::vector<std::string> lines;
    EXPECT_TRUE(Open(log, &lines));  // no file: an empty log
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(log.Readable());
}

// A last line cut short (a write that failed or never ended: nothing was
// reported durable by it) is dropped with one Warn line quoting it, and the
// file cut back, so that the next line starts a line of its own; every whole
// line before it is read.
TEST_F(AppendLogTest, ALastLineCutShortIsDroppedAndTheFileCutBack) {
    for (const char* cut : {"order-", "x"}) {
        SCOPED_TRACE(cut);
        {
            std::ofstream out(path, std::ios::trunc);
            out << "a\nb\n" << cut;
        }
        testenv::LogCapture log;
        wal::AppendLog wal({"Test log", "test log", "Test lines not saved to", nullptr});
        std::vector<std::string> lines;
        std::string error;
        ASSERT_TRUE(Open(wal, &lines, &error)) << error;
        EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
        EXPECT_TRUE(wal.Readable());
        EXPECT_EQ(log.Count(logging::Level::Warn, "Test log " + path + ":3: its last line is cut short (no line "
                                                  "feed), dropped: \"" + cut + "\""),
                  1u)
            << log.All();
        EXPECT_EQ(Read(), "a\nb\n");
        EXPECT_TRUE(Append(wal, "c\n", true));
        EXPECT_EQ(Read(), "a\nb\nc\n");
    }
}

// Appends are numbered on from one opening of a file to the next; one
// written before the file was opened again is never reported durable, not
// even once a sync of the new file covers higher numbers.
TEST_F(AppendLogTest, AnAppendBeforeTheFileIsOpenedAgainIsNeverReportedDurable) {
    wal::AppendLog log({"Test log", "test log", "Test lines not saved to", nullptr});
    ASSERT_TRUE(Open(log));
    std::string error;
    const std::optional<uint64_t> before = log.Append("before\n", &error);
    ASSERT_TRUE(before) << error;
    ASSERT_TRUE(Open(log));
    EXPECT_FALSE(log.WaitDurable(*before, &error));
    EXPECT_EQ(error, "the file was loaded again before the line was synced");
    const std::optional<uint64_t> after = log.Append("after\n", &error);
    ASSERT_TRUE(after) << error;
    EXPECT_TRUE(log.WaitDurable(*after, &error)) << error;
    EXPECT_FALSE(log.WaitDurable(*before, &error));
    EXPECT_EQ(Read(), "before\nafter\n");  // the same file, opened again
}

// A line synced into a file that another process renamed over the log's (or
// removed) is not reported durable: the next start would not read it.
TEST_F(AppendLogTest, ALineInAFileRenamedOverIsNotReportedSaved) {
    wal::AppendLog wal({"Test log", "test log", "Test lines not saved to", nullptr});
    ASSERT_TRUE(Open(wal));
    EXPECT_TRUE(Append(wal, "a\n", true));
    const std::string other = path + ".other";
    std::ofstream(other) << "other\n";
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(Append(wal, "b\n", true));
    EXPECT_TRUE(wal.Broken());
    EXPECT_EQ(Read(), "other\n");
    EXPECT_FALSE(Append(wal, "c\n", true));  // nothing more is taken
}

}  // namespace
