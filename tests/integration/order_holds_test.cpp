// The hold file as the write-ahead log of credits and reversals: what a
// start-up makes of the intents a dead process left open, the rewrite of the
// file, and intents made durable by many threads at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "ledger/billing.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "ledger/locks.hpp"
#include "ledger/transfer.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/test_ledger.hpp"

namespace {

using testenv::TestLedger;

using ledger::HoldKind;
using ledger::Move;
using logging::Level;
using testenv::LogCapture;

constexpr int64_t kWait = 2, kSuccess = 1, kError = 0, kCanceled = 3, kMissing = -1;

class HoldFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("holds-wal-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
    }
    void TearDown() override {
        ledger::Load(TestLedger(), "", nullptr);
        std::filesystem::remove(path);
    }

    void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
    std::string Read() {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string path;
};

TEST_F(HoldFile, AStartUpResolvesTheIntentsADeadProcessLeftOpen) {
    const std::string creditHeld =
        "Payment order credit sent to core before a restart without a recorded outcome; held and not credited again: ";
    const std::string reversalHeld =
        "Payment order reversal sent to core before a restart without a recorded outcome; held and not reversed "
        "again: ";
    struct Case {
        std::string name;
        std::string file;
        std::map<int64_t, std::optional<int64_t>> states;  // what the database says
        std::string after;                                  // the file once rewritten
        std::vector<std::string> errors;
        std::set<int64_t> read;  // the orders whose state was asked for
    };
    const std::vector<Case> cases = {
        {"credit, order still waiting", "credit-intent 5\n", {{5, kWait}}, "unknown 5\n", {creditHeld + "5"}, {5}},
        {"credit, order credited", "credit-intent 5\n", {{5, kSuccess}}, "", {}, {5}},
        {"credit, order failed", "credit-intent 5\n", {{5, kError}}, "", {}, {5}},
        {"credit closed", "credit-intent 5\ncredit-closed 5\n", {}, "", {}, {}},
        {"credit without a reply", "credit-intent 5\nunknown 5\n", {}, "unknown 5\n", {}, {}},
        {"credit taken, state not written", "credit-intent 5\ncredited 5\n", {}, "credited 5\n", {}, {}},
        {"credit taken, state written later", "credit-intent 5\ncredited 5\nwritten 5\n", {}, "", {}, {}},
        {"reversal, order still success", "reversal-intent 6\n", {{6, kSuccess}}, "reversal-unknown 6\n",
         {reversalHeld + "6"}, {6}},
        {"reversal, order canceled", "reversal-intent 6\n", {{6, kCanceled}}, "", {}, {6}},
        {"reversal of a credit whose state was never written", "credit-intent 7\ncredited 7\nreversal-intent 7\n",
         {{7, kWait}}, "credited 7\nreversal-unknown 7\n", {reversalHeld + "7"}, {7}},
        {"reversal, order back in wait by hand", "reversal-intent 8\n", {{8, kWait}}, "", {}, {8}},
        {"order cannot be read", "credit-intent 9\n", {{9, std::nullopt}}, "credit-intent 9\n",
         {"Payment order credit of an earlier run not resolved, its order could not be read; held until it is: 9"},
         {9}},
        {"order missing", "credit-intent 10\n", {{10, kMissing}}, "unknown 10\n",
         {"Payment order of an open credit intent not found, held: 10", creditHeld + "10"}, {10}},
        {"older holds stay, closed lines go", "unknown 1\ncredit-intent 2\ncredit-closed 2\nreversed 3\n", {},
         "unknown 1\nreversed 3\n", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        std::string error;
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        LogCapture log;
        std::set<int64_t> read;
        ledger::ResolveIntents(TestLedger(), [&](int64_t id) {
            read.insert(id);
            auto it = c.states.find(id);
            return it == c.states.end() ? std::optional<int64_t>(kWait) : it->second;
        });
        EXPECT_EQ(Read(), c.after);
        EXPECT_EQ(read, c.read);
        size_t errors = 0;
        for (const auto& [level, text] : log.Peek()) errors += level == Level::Error;
        EXPECT_EQ(errors, c.errors.size()) << log.All();
        for (const auto& e : c.errors) EXPECT_TRUE(log.Has(Level::Error, e)) << log.All();
        // The rewritten file reads back to the same holds.
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        EXPECT_EQ(Read(), c.after);
    }
}

TEST_F(HoldFile, AnOpenIntentHoldsItsOrderUntilItIsResolved) {
    Write("credit-intent 5\nreversal-intent 6\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::ReversalUnknown, 6));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 5));
    ledger::ResolveIntents(TestLedger(),
                           [](int64_t id) { return std::optional<int64_t>(id == 5 ? kSuccess : kCanceled); });
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::ReversalUnknown, 6));
}

TEST_F(HoldFile, AnIntentIsOnDiskBeforeItsRequestAndClosedAfter) {
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 3));
    EXPECT_EQ(Read(), "credit-intent 3\n");
    ledger::MarkAccepted(TestLedger(), Move::Credit, 3);
    EXPECT_TRUE(ledger::Accepted(TestLedger(), Move::Credit, 3));
    ledger::EndIntent(TestLedger(), Move::Credit, 3);
    EXPECT_FALSE(ledger::Accepted(TestLedger(), Move::Credit, 3));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Reversal, 4));
    ledger::SetHold(TestLedger(), HoldKind::ReversalUnknown, 4);  // the hold closes the intent
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 9));
    EXPECT_EQ(Read(), "credit-intent 3\ncredit-closed 3\nreversal-intent 4\nreversal-unknown 4\ncredit-intent 9\n");

    // The restart: only the intent of 9 is still open.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    std::set<int64_t> read;
    ledger::ResolveIntents(TestLedger(), [&](int64_t id) {
        read.insert(id);
        return std::optional<int64_t>(kWait);
    });
    EXPECT_EQ(read, std::set<int64_t>{9});
    EXPECT_EQ(Read(), "unknown 9\nreversal-unknown 4\n");
}

TEST_F(HoldFile, IntentsThatCannotBeMadeDurableStopTheMove) {
    const std::string missingDir = path + "-no-such-dir/holds";
    ASSERT_TRUE(ledger::Load(TestLedger(), missingDir, nullptr));
    LogCapture log;
    EXPECT_FALSE(ledger::BeginIntent(TestLedger(), Move::Credit, 12));
    EXPECT_TRUE(log.HasLike(Level::Error, "Payment order credit not sent to core, its intent could not be saved to " +
                                              missingDir + ": ", ", order id: 12"))
        << log.All();
    EXPECT_FALSE(ledger::Accepted(TestLedger(), Move::Credit, 12));
    // Without a file (holds in memory only) nothing stops it.
    ASSERT_TRUE(ledger::Load(TestLedger(), "", nullptr));
    EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 12));
    ledger::EndIntent(TestLedger(), Move::Credit, 12);
}

TEST_F(HoldFile, ConcurrentIntentsShareTheFileWithoutTearingALine) {
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    constexpr int kThreads = 16, kEach = 40;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int64_t id = t * 1000 + i;
                if (!ledger::BeginIntent(TestLedger(), Move::Credit, id)) ++failed;
                if (i % 10 == 3) {
                    ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, id);
                } else if (i % 10 != 7) {
                    ledger::EndIntent(TestLedger(), Move::Credit, id);
                }  // every tenth left open, as a process killed under it would
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);

    const std::string text = Read();
    std::istringstream lines(text);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::istringstream fields(line);
        std::string word, rest;
        int64_t id = -1;
        EXPECT_TRUE((fields >> word >> id) && !(fields >> rest)) << line;
    }
    // Two lines an order, one for those left open.
    EXPECT_EQ(count, static_cast<size_t>(kThreads * (kEach * 2 - kEach / 10)));

    // Read back after a "restart": the open ones hold their orders.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const int64_t id = t * 1000 + i;
            EXPECT_EQ(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id), i % 10 == 3 || i % 10 == 7) << id;
        }
}

// Syncs standing in for fdatasync. The recording one syncs for real (a
// little slowed, so that threads pile up behind it) and keeps the file's size
// when the last one that succeeded began: what is known on disk.
std::atomic<long long> durableSize{0};
int recordingSync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int rc = ::fdatasync(fd);
    long long known = durableSize.load();
    while (rc == 0 && known < st.st_size && !durableSize.compare_exchange_weak(known, st.st_size)) {
    }
    return rc;
}
// The gated one: the first sync runs until released and succeeds, every
// later one fails.
std::atomic<int> gatedSyncs{0};
std::atomic<bool> gateEntered{false}, gateOpen{false};
int gatedSync(int fd) {
    if (++gatedSyncs > 1) {
        errno = EIO;
        return -1;
    }
    gateEntered = true;
    while (!gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ::fdatasync(fd);
}

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(HoldFile, AnIntentReturnsOnlyOnceASyncBegunAfterItsLineHasEnded) {
    testenv::NewLedger({.sync = recordingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    durableSize = 0;
    constexpr int kThreads = 16, kEach = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int64_t id = 10000 + t * 100 + i;  // all of one width: no line is the start of another
                ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, id));
                const long long covered = durableSize.load();
                const std::string text = Read();
                const std::string mine = "credit-intent " + std::to_string(id) + "\n";
                const size_t at = text.find(mine);
                ASSERT_NE(at, std::string::npos) << id;
                EXPECT_LE(static_cast<long long>(at + mine.size()), covered) << id;
                ledger::EndIntent(TestLedger(), Move::Credit, id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(LineCount(Read()), static_cast<size_t>(kThreads * kEach * 2));
}

TEST_F(HoldFile, AFailedSyncLetsNoWaitingOrLaterIntentThrough) {
    testenv::NewLedger({.sync = gatedSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    gatedSyncs = 0;
    gateEntered = gateOpen = false;
    LogCapture log;
    constexpr int kThreads = 16;
    std::vector<int> durable(kThreads + 2, -1);
    std::vector<std::thread> threads;
    auto begin = [&](int64_t id) {
        threads.emplace_back([&, id] { durable[id] = ledger::BeginIntent(TestLedger(), Move::Credit, id); });
    };
    begin(1);  // leads the first sync, which succeeds
    while (!gateEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // These append while it runs: the next sync, which fails, is theirs.
    for (int64_t id = 2; id <= kThreads; ++id) begin(id);
    while (LineCount(Read()) < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gateOpen = true;
    for (auto& t : threads) t.join();
    threads.clear();
    begin(kThreads + 1);  // after it
    threads.back().join();

    EXPECT_EQ(durable[1], 1);
    for (int64_t id = 2; id <= kThreads + 1; ++id) {
        EXPECT_EQ(durable[id], 0) << id;
        EXPECT_FALSE(ledger::Accepted(TestLedger(), Move::Credit, id)) << id;
        EXPECT_TRUE(log.HasLike(Level::Error,
                                "Payment order credit not sent to core, its intent could not be saved to " + path + ": ",
                                ", order id: " + std::to_string(id)))
            << id << "\n" << log.All();
    }
    // A hold still applies in this process, its line logged as not saved.
    ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, 70);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 70));
    EXPECT_TRUE(log.HasLike(Level::Error, "Payment order hold not saved to " + path + ": ", ", order id: 70"))
        << log.All();
}

// Whether the flag came true within the limit.
bool CameTrue(const std::atomic<bool>& flag, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag;
}

// The held write: a line that ends the intent of order 77 is written only once
// released; every other write goes through at once.
std::atomic<bool> heldWriteEntered{false}, heldWriteOpen{false};
ssize_t heldWrite(int fd, const void* data, size_t size) {
    if (std::string_view(static_cast<const char*>(data), size).find("credit-closed 77\n") != std::string_view::npos) {
        heldWriteEntered = true;
        while (!heldWriteOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::write(fd, data, size);
}

// A line's write holds no other line up (an I/O loop ends intents), and the
// file is not loaded again or replaced under a write still under way.
TEST_F(HoldFile, AWriteUnderWayHoldsOnlyWhatWouldReplaceTheFile) {
    testenv::NewLedger({.write = heldWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    heldWriteEntered = heldWriteOpen = false;
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 77));
    std::thread ending([] { ledger::EndIntent(TestLedger(), Move::Credit, 77); });
    while (!heldWriteEntered) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> others{false};
    std::thread other([&] {
        EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 78));
        ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, 79);
        ledger::EndIntent(TestLedger(), Move::Credit, 78);
        others = true;
    });
    EXPECT_TRUE(CameTrue(others)) << "lines of other orders waited for a write under way";

    std::atomic<bool> loaded{false};
    std::thread loading([&] {
        EXPECT_TRUE(ledger::Load(TestLedger(), path, nullptr));
        loaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(loaded.load());
    heldWriteOpen = true;
    ending.join();
    other.join();
    loading.join();
    // The load read the end of 77's intent: only the hold is left.
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 77));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 78));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 79));
}

TEST_F(HoldFile, AGrowingFileIsRewrittenWithWhatIsStillOpen) {
    testenv::NewLedger({.compactionThreshold = 10});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ledger::SetHold(TestLedger(), HoldKind::CreditUnknown, 1);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 500));  // still under way
    for (int64_t id = 100; id < 160; ++id) {
        ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, id));
        ledger::EndIntent(TestLedger(), Move::Credit, id);
    }
    std::istringstream lines(Read());
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) ++count;
    EXPECT_LE(count, 12u) << Read();

    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 1));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 500));  // its intent survived the rewrite
    for (int64_t id = 100; id < 160; ++id)
        EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id)) << id;
}

// Whether the file open as fd is one that is to replace the hold file.
bool IsRewrite(int fd) {
    char target[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 4 && std::string_view(target, static_cast<size_t>(n)).substr(static_cast<size_t>(n) - 4) == ".new";
}

// The files written to replace the hold file, told apart by inode.
std::mutex rewritesMu;
std::set<ino_t> rewrites;
ssize_t countingWrite(int fd, const void* data, size_t size) {
    struct stat st {};
    if (IsRewrite(fd) && ::fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(rewritesMu);
        rewrites.insert(st.st_ino);
    }
    return ::write(fd, data, size);
}

// Many lines past the threshold at once make one rewrite, not one each: the
// lines that come while it runs neither ask for another nor start syncs of
// their own.
TEST_F(HoldFile, LinesPastTheThresholdAtOnceMakeOneRewrite) {
    constexpr int kThreads = 16, kEach = 40, kThreshold = 100;
    // Slowed syncs: the threads pile up behind each one.
    testenv::NewLedger({.compactionThreshold = kThreshold, .sync = recordingSync, .write = countingWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    rewrites.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const int64_t id = 20000 + t * 100 + i;
                ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, id));
                if (i % 10 != 7) ledger::EndIntent(TestLedger(), Move::Credit, id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_GE(rewrites.size(), 1u);
    EXPECT_LE(rewrites.size(), static_cast<size_t>(kThreads * kEach * 2 / kThreshold + 1));
    // What the last rewrite left, with the lines after it, still says which are open.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 20000 + t * 100 + i), i % 10 == 7)
                << t << " " << i;
}

// The held rewrite: the first write of a new file (what is still open) waits
// to be released; every other write goes through at once.
std::atomic<bool> rewriteHeld{false}, rewriteOpen{false};
ssize_t heldRewrite(int fd, const void* data, size_t size) {
    if (IsRewrite(fd) && !rewriteHeld.exchange(true))
        while (!rewriteOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ::write(fd, data, size);
}

// While the new file is written, the ends of intents (from I/O loops) go on
// at once and follow into it; a line that waits for disk waits for the
// rewrite, which leaves it there.
TEST_F(HoldFile, ARewriteUnderWayHoldsUpOnlyLinesThatWaitForDisk) {
    testenv::NewLedger({.compactionThreshold = 4, .write = heldRewrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    rewriteHeld = rewriteOpen = false;
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 1));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 2));
    ledger::EndIntent(TestLedger(), Move::Credit, 1);
    std::atomic<bool> thirdDone{false};
    std::thread third([&] {
        EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 3));  // the fourth line: rewrites
        thirdDone = true;
    });
    while (!rewriteHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> ended{false};
    std::thread ending([&] {
        ledger::EndIntent(TestLedger(), Move::Credit, 2);
        ended = true;
    });
    EXPECT_TRUE(CameTrue(ended)) << "the end of an intent waited for a rewrite";
    std::atomic<bool> fourthDone{false};
    std::thread fourth([&] {
        EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 4));
        fourthDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(thirdDone.load());
    EXPECT_FALSE(fourthDone.load());
    rewriteOpen = true;
    for (auto* t : {&third, &ending, &fourth}) t->join();

    EXPECT_EQ(Read(), "credit-intent 2\ncredit-intent 3\ncredit-closed 2\ncredit-intent 4\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    for (int64_t id : {1, 2}) EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id)) << id;
    for (int64_t id : {3, 4}) EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id)) << id;
}

// The rewrite waits for disk, so only a line that waits for disk anyway makes
// it: an intent's end (written without a sync, from an I/O loop among others)
// never does, however far past the threshold; the next intent does.
TEST_F(HoldFile, OnlyALineThatWaitsForDiskRewritesTheFile) {
    testenv::NewLedger({.compactionThreshold = 4});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 1));
    ledger::EndIntent(TestLedger(), Move::Credit, 1);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 2));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 3));  // the fourth line: rewritten
    EXPECT_EQ(Read(), "credit-intent 2\ncredit-intent 3\n");
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 4));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    for (int64_t id : {2, 3, 4, 5}) ledger::EndIntent(TestLedger(), Move::Credit, id);
    // Six lines since the rewrite, the last four of them ends: not rewritten.
    EXPECT_EQ(Read(), "credit-intent 2\ncredit-intent 3\ncredit-intent 4\ncredit-intent 5\n"
                      "credit-closed 2\ncredit-closed 3\ncredit-closed 4\ncredit-closed 5\n");
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    EXPECT_EQ(Read(), "credit-intent 6\n");
}

}  // namespace

namespace {

// Counts the syncs of the file, syncing for real.
std::atomic<int> syncCount{0};
int countingSync(int fd) {
    ++syncCount;
    return ::fdatasync(fd);
}

using Keyed = std::map<std::pair<std::string, std::string>, std::optional<ledger::KeyedOrder>>;

// A key reader over a table: a key not in it has no order.
ledger::KeyReader KeyTable(const Keyed& table, std::vector<std::string>* asked = nullptr) {
    return [&table, asked](const std::string& name, const std::string& transactionID)
               -> std::optional<ledger::KeyedOrder> {
        if (asked) asked->push_back(name + "|" + transactionID);
        auto it = table.find({name, transactionID});
        return it == table.end() ? std::optional<ledger::KeyedOrder>(ledger::KeyedOrder{}) : it->second;
    };
}

}  // namespace

// An agent's order is named by its key before it is stored; a start-up finds
// it by that key: one still waiting whose credit nothing else holds is held,
// one that is gone or moved on is closed.
TEST_F(HoldFile, AStartUpResolvesTheOrderIntentsByTheirKeys) {
    using ledger::KeyedOrder;
    const std::string storedHeld =
        "Payment order stored before a restart without a recorded credit outcome; held and not credited again: ";
    struct Case {
        std::string name;
        std::string file;
        Keyed orders;
        std::string after;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"stored, still waiting, its credit intent lost", "order-intent QIWI/t1\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "unknown 40\n",
         {storedHeld + "40, transaction_id: t1, payment system: QIWI"}},
        {"stored, its credit intent open: that intent's rule holds it once", "order-intent QIWI/t1\ncredit-intent 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "unknown 40\n",
         {"Payment order credit sent to core before a restart without a recorded outcome; held and not credited "
          "again: 40"}},
        {"stored and credited", "order-intent QIWI/t1\ncredit-intent 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kSuccess}}}, "", {}},
        {"stored, credited, state not written", "order-intent QIWI/t1\ncredit-intent 40\ncredited 40\n",
         {{{"QIWI", "t1"}, KeyedOrder{40, kWait}}}, "credited 40\n", {}},
        {"never stored", "order-intent QIWI/t1\n", {}, "", {}},
        {"closed", "order-intent QIWI/t1\ncredit-intent 40\ncredit-closed 40\norder-closed QIWI/t1\n", {}, "", {}},
        {"cannot be read: stays open", "order-intent QIWI/t1\n", {{{"QIWI", "t1"}, std::nullopt}},
         "order-intent QIWI/t1\n",
         {"Payment order intent not resolved, its order could not be read; held until it is, transaction_id: t1, "
          "payment system: QIWI"}},
        {"any bytes in a key", "order-intent Universal%20uzpaynet/a%2Fb%25%0A%D0%AF\n",
         {{{"Universal uzpaynet", "a/b%\n\xD0\xAF"}, KeyedOrder{41, kWait}}}, "unknown 41\n",
         {storedHeld + "41, transaction_id: a/b%\n\xD0\xAF, payment system: Universal uzpaynet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        std::string error;
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        LogCapture log;
        // The orders' states by id, as the keys find them.
        auto stateOf = [&c](int64_t id) {
            for (const auto& [key, order] : c.orders)
                if (order && order->id == id) return std::optional<int64_t>(order->state);
            return std::optional<int64_t>(kMissing);
        };
        ledger::ResolveIntents(TestLedger(), stateOf, KeyTable(c.orders));
        EXPECT_EQ(Read(), c.after);
        size_t errors = 0;
        for (const auto& [level, text] : log.Peek()) errors += level == Level::Error;
        EXPECT_EQ(errors, c.errors.size()) << log.All();
        for (const auto& e : c.errors) EXPECT_TRUE(log.Has(Level::Error, e)) << log.All();
        ASSERT_TRUE(ledger::Load(TestLedger(), path, &error)) << error;
        EXPECT_EQ(Read(), c.after);
    }
    // Keys that are not whole are refused like any other unreadable line.
    for (const std::string bad : {"order-intent QIWI\n", "order-intent QIWI/t%2\n", "order-intent QIWI/t%zz\n",
                                  "order-intent QIWI/t 1\n", "order-intent QIWI/t\xD0\xAF\n", "order-closed\n",
                                  "order-intent 5 QIWI/t1\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }
}

// In a run: the order intent is the one sync of an agent's payment; the
// credit intent of its order and both ends follow without one. An insert
// that failed leaves the intent to the next ResolvePending, unless a
// payment of the same key takes it up again first.
TEST_F(HoldFile, AnOrderIntentCoversItsCreditAndOutlivesAFailedInsert) {
    using ledger::KeyedOrder;
    testenv::NewLedger({.sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    syncCount = 0;
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "p 1"));
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/p%201\n");
    ledger::OrderStored(TestLedger(), "QIWI", "p 1", 50);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 50));
    EXPECT_EQ(syncCount.load(), 1);
    ledger::EndIntent(TestLedger(), Move::Credit, 50);
    ledger::EndOrderIntent(TestLedger(), "QIWI", "p 1");
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/p%201\ncredit-intent 50\ncredit-closed 50\norder-closed QIWI/p%201\n");
    // Closed: the next credit of the order is written ahead on its own.
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 50));
    EXPECT_EQ(syncCount.load(), 2);
    ledger::EndIntent(TestLedger(), Move::Credit, 50);
    EXPECT_FALSE(ledger::Pending(TestLedger()));

    // Failed inserts: one not stored after all, one stored after all, one
    // taken up again by a repeat of its payment, one whose key (letter case
    // aside) a payment under way stored meanwhile.
    for (const char* id : {"gone", "kept", "again", "case"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id);
    }
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_FALSE(ledger::OrderUnresolved(TestLedger(), "QIWI", "kept"));  // nothing was sent for it
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "again"));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "CASE"));
    ledger::OrderStored(TestLedger(), "QIWI", "CASE", 53);
    const Keyed orders = {{{"QIWI", "kept"}, KeyedOrder{51, kWait}},
                          {{"QIWI", "again"}, KeyedOrder{52, kWait}},
                          {{"QIWI", "case"}, KeyedOrder{53, kWait}}};
    std::vector<std::string> asked;
    LogCapture log;
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                            KeyTable(orders, &asked)),
              1);
    EXPECT_EQ(asked, (std::vector<std::string>{"QIWI|case", "QIWI|gone", "QIWI|kept"}));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 51));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 52));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 53));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure, nothing sent to "
                                      "core; held, to be settled by hand: 51, transaction_id: kept, payment system: "
                                      "QIWI"))
        << log.All();
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    ledger::EndOrderIntent(TestLedger(), "QIWI", "again");
    ledger::EndOrderIntent(TestLedger(), "QIWI", "CASE");

    // What a restart reads: the hold, nothing open.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 51));
}

// The ledger's clock in the tests that move it on: steady time, plus what the
// test says has passed since.
std::atomic<int64_t> g_passedSeconds{0};
std::chrono::steady_clock::time_point MovedOnClock() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(g_passedSeconds.load());
}

// An insert whose outcome is unknown (no answer in time, the connection
// lost) may still be carried out by the database after the failure was seen:
// its intent is not closed for want of an order until the settling time has
// passed; an order that turns up meanwhile is held at once.
TEST_F(HoldFile, AnInsertOfUnknownOutcomeIsNotTakenAsNoOrderTooSoon) {
    using ledger::KeyedOrder;
    g_passedSeconds = 0;
    testenv::NewLedger({.now = MovedOnClock});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const auto stateOf = [](int64_t) { return std::optional<int64_t>(kWait); };
    for (const char* id : {"late", "never"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id, true);
    }
    Keyed orders = {{{"QIWI", "late"}, KeyedOrder{-1, kMissing}}, {{"QIWI", "never"}, KeyedOrder{-1, kMissing}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_EQ(Read(), "order-intent QIWI/late\norder-intent QIWI/never\n");
    // A repeat meanwhile stores no order of its own: the earlier insert may
    // still store one, and the payment would have two.
    {
        LogCapture log;
        EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "never"));
        EXPECT_TRUE(log.Has(Level::Error, "Payment order intent not begun, an earlier insert under the key may still "
                                          "store its order, transaction_id: never, payment system: QIWI"))
            << log.All();
        EXPECT_EQ(Read(), "order-intent QIWI/late\norder-intent QIWI/never\n");
    }
    // The late insert is carried out: held at once, before the settling time.
    orders[{"QIWI", "late"}] = KeyedOrder{70, kWait};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 1);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 70));
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    // Still no order once the settling time is over: nothing was stored.
    g_passedSeconds = (ledger::kUnknownInsertSettle + std::chrono::seconds(1)).count();
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    const std::string text = Read();
    EXPECT_NE(text.find("order-closed QIWI/never\n"), std::string::npos) << text;
    // A repeat begins now.
    EXPECT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "never"));
}

// The sessions the ledger below was asked to end, and whether it can.
std::vector<std::string> g_endAsked;
bool g_sessionEnds = false;

// With the database session that ran it known, an insert of unknown outcome
// is settled by ending that session, not by waiting: until it has ended,
// neither a repeat nor the resolution takes the key as free of an order;
// once it has, both go on at once, long before the settling time.
TEST_F(HoldFile, AnInsertOfUnknownOutcomeIsSettledByEndingItsSession) {
    using ledger::KeyedOrder;
    g_endAsked.clear();
    g_sessionEnds = false;
    auto billing = std::make_shared<ledger::Billing>(*app::LiveBilling());
    billing->endSession = [](const std::string& mark, std::string* error) {
        g_endAsked.push_back(mark);
        if (!g_sessionEnds) *error = "the database did not answer";
        return g_sessionEnds;
    };
    testenv::NewLedger({.billing = billing});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const auto stateOf = [](int64_t) { return std::optional<int64_t>(kWait); };
    for (const char* id : {"s1", "s2"}) {
        ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", id));
        ledger::OrderNotStored(TestLedger(), "QIWI", id, true, "c", std::string("mark-") + id);
    }
    Keyed orders = {{{"QIWI", "s1"}, KeyedOrder{-1, kMissing}}, {{"QIWI", "s2"}, KeyedOrder{-1, kMissing}}};

    // Its session not ended: no repeat, no resolution, a Warn once.
    std::string why;
    EXPECT_FALSE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why));
    EXPECT_NE(why.find("its database session not ended: the database did not answer"), std::string::npos) << why;
    EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "s1"));
    {
        LogCapture log;
        EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
        EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
        EXPECT_EQ(log.Count(Level::Warn, "Payment order intent not resolved yet, an earlier insert under its key of "
                                         "unknown outcome may still store its order, its database session not "
                                         "ended: the database did not answer, transaction_id: s1, payment system: "
                                         "QIWI"),
                  1u)
            << log.All();
    }
    EXPECT_TRUE(ledger::Pending(TestLedger()));

    // Ended: a repeat goes on at once, and nothing is left to end.
    g_sessionEnds = true;
    g_endAsked.clear();
    EXPECT_TRUE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why)) << why;
    EXPECT_TRUE(ledger::SettleUnknownInsert(TestLedger(), "QIWI", "s1", &why)) << why;
    EXPECT_EQ(g_endAsked, std::vector<std::string>{"mark-s1"});
    EXPECT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "s1"));
    // And the resolution: no order under the key is then no order.
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), stateOf, KeyTable(orders)), 0);
    EXPECT_EQ(g_endAsked, (std::vector<std::string>{"mark-s1", "mark-s2"}));
    EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "s2"), ledger::KeyStage::None);
    const std::string text = Read();
    EXPECT_NE(text.find("order-closed QIWI/s2\n"), std::string::npos) << text;
    testenv::NewLedger({});
}

// An order intent of an earlier run that could not be resolved holds its
// order against a cancellation until a later try resolves it, and is logged
// once however often it is tried.
TEST_F(HoldFile, AnUnresolvedOrderIntentIsTriedAgainAndLoggedOnce) {
    using ledger::KeyedOrder;
    Write("order-intent CKassa/CKassa:9\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    Keyed orders = {{{"CKassa", "CKassa:9"}, std::nullopt}};
    LogCapture log;
    ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
    for (int i = 0; i < 3; ++i)
        ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
    EXPECT_EQ(log.Count(Level::Error, "Payment order intent not resolved, its order could not be read; held until it "
                                      "is, transaction_id: CKassa:9, payment system: CKassa"),
              1u)
        << log.All();
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "CKassa", "CKassa:9"));
    orders[{"CKassa", "CKassa:9"}] = KeyedOrder{60, kWait};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              1);
    EXPECT_FALSE(ledger::OrderUnresolved(TestLedger(), "CKassa", "CKassa:9"));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 60));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
}

namespace {

ssize_t failingWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

// A credit our own refusal kept back: held "not sent" with the credit it
// carries, across restarts and rewrites, until the order's next credit intent
// or its closing line; a failed line keeps the hold in this process and bars
// every move until a restart.
TEST_F(HoldFile, ANotSentHoldKeepsItsCreditUntilItsCreditBegins) {
    using ledger::KeyedOrder;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const std::string credit = R"({"account_id":101,"comment":"Payment from x y"})";
    const std::string line5 = "not-sent 5 %7B%22account_id%22:101%2C%22comment%22:%22Payment%20from%20x%20y%22%7D\n";
    ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), 5, credit));
    ASSERT_TRUE(ledger::HoldNotSent(TestLedger(), 6, "six"));
    ledger::EndNotSent(TestLedger(), 6);
    EXPECT_EQ(Read(), line5 + "not-sent 6 six\nnot-sent-closed 6\n");
    EXPECT_TRUE(ledger::CreditNotSent(TestLedger(), 5));
    EXPECT_FALSE(ledger::CreditNotSent(TestLedger(), 6));

    // A restart, and the rewrite of its start-up, keep it with its credit.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }), 0);
    EXPECT_EQ(Read(), line5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{5, credit}}));

    // Its credit's intent ends it, on disk too.
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_FALSE(ledger::CreditNotSent(TestLedger(), 5));
    ledger::EndIntent(TestLedger(), Move::Credit, 5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::NotSentCredits(TestLedger()).empty());
    for (const char* bad : {"not-sent 5\n", "not-sent 5 a b\n", "not-sent x abc\n", "not-sent 5 a%ZZ\n",
                            "not-sent 5 a{b\n", "not-sent-closed 5 x\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }

    // An order whose insert reported a failure, found stored in this run:
    // nothing of it was sent, so it is held not sent with its credit.
    std::filesystem::remove(path);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost-reply"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost-reply", true, credit);
    EXPECT_TRUE(ledger::InsertUnresolved(TestLedger(), "QIWI", "lost-reply"));
    LogCapture log;
    const Keyed orders = {{{"QIWI", "lost-reply"}, KeyedOrder{8, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              1);
    EXPECT_FALSE(ledger::InsertUnresolved(TestLedger(), "QIWI", "lost-reply"));
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{8, credit}}));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 8));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure, nothing sent to "
                                      "core; held not sent, it is sent once credits may be sent: 8, transaction_id: "
                                      "lost-reply, payment system: QIWI"))
        << log.All();

    // A hold whose line fails applies in this process; nothing may move.
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::None);
    testenv::NewLedger({.write = failingWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::HoldNotSent(TestLedger(), 9, credit));
    EXPECT_TRUE(ledger::CreditNotSent(TestLedger(), 9));
    const ledger::Bar bar = ledger::MovesBarred(TestLedger());
    EXPECT_EQ(bar, ledger::Bar::FileUnwritten);
    EXPECT_EQ(ledger::BarReason(TestLedger(), bar), "a line of the payment hold file " + path + " could not be written");
    EXPECT_TRUE(ledger::Lasting(bar));
    // Stopped moves bar them too, for a while or for good.
    testenv::NewLedger();
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ledger::StopMoves(TestLedger(), "lock lost");
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::Stopped);
    EXPECT_EQ(ledger::BarReason(TestLedger(), ledger::Bar::Stopped), "lock lost");
    EXPECT_FALSE(ledger::Lasting(ledger::MovesBarred(TestLedger())));
    ledger::StopMoves(TestLedger(), "lock taken by another", true);
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::StoppedLasting);
    EXPECT_TRUE(ledger::Lasting(ledger::MovesBarred(TestLedger())));
    ledger::StopMoves(TestLedger(), "");
    EXPECT_EQ(ledger::MovesBarred(TestLedger()), ledger::Bar::None);
}

TEST_F(HoldFile, AKeptTransactionIDOutlivesRestartsUntilItIsEnded) {
    using Kept = std::vector<std::pair<int64_t, std::string>>;
    const auto kept = [] {
        Kept out;
        for (const auto& k : ledger::KeptTransactions(TestLedger())) out.emplace_back(k.orderID, k.transactionID);
        return out;
    };
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    std::string error;
    ASSERT_TRUE(ledger::KeepTransaction(TestLedger(), 5, "a b/%", &error)) << error;
    ASSERT_TRUE(ledger::KeepTransaction(TestLedger(), 6, "six", &error)) << error;
    ledger::EndKeptTransaction(TestLedger(), 6, "six");
    const std::string line5 = "transaction-kept 5 a%20b%2F%25\n";
    EXPECT_EQ(Read(), line5 + "transaction-kept 6 six\ntransaction-kept-closed 6 six\n");

    // A restart, and the rewrite of its start-up, keep it.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(kept(), (Kept{{5, "a b/%"}}));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }), 0);
    EXPECT_EQ(Read(), line5);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(kept(), (Kept{{5, "a b/%"}}));
    ledger::EndKeptTransaction(TestLedger(), 5, "a b/%");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(kept().empty());
    for (const char* bad : {"transaction-kept 5\n", "transaction-kept 5 a b\n", "transaction-kept x abc\n",
                            "transaction-kept 5 a%ZZ\n", "transaction-kept 5 a{b\n", "transaction-kept-closed 5\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }

    // One the file cannot take is not kept.
    std::filesystem::remove(path);
    testenv::NewLedger({.write = failingWrite});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::KeepTransaction(TestLedger(), 7, "t", &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(kept().empty());
}

}  // namespace

namespace {

// A credited hold may carry the transaction id its state's write was to
// store: kept across restarts and rewrites, ended with the hold. A file
// written before holds carried one is read as it stands.
TEST_F(HoldFile, ACreditedHoldKeepsTheTransactionIDItsWriteWasToStore) {
    Write("credit-intent 5\ncredited 5\ncredit-intent 6\ncredited 6 tx%2077\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 6));
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 5), std::nullopt);
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 6), "tx 77");
    ledger::SetHold(TestLedger(), HoldKind::CreditedUnwritten, 7, "a/b");
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 7), "a/b");
    ASSERT_TRUE(ledger::Rewrite(TestLedger(), nullptr));
    EXPECT_EQ(Read(), "credited 5\ncredited 6 tx%2077\ncredited 7 a%2Fb\n");

    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 7), "a/b");
    ledger::ClearHold(TestLedger(), HoldKind::CreditedUnwritten, 7);
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 7), std::nullopt);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 7));
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 7), std::nullopt);
    EXPECT_EQ(ledger::CreditedTransaction(TestLedger(), 6), "tx 77");
    for (const char* bad : {"credited 6 a b\n", "credited 6 a%ZZ\n", "credited 6 a{b\n"}) {
        SCOPED_TRACE(bad);
        Write(bad);
        EXPECT_FALSE(ledger::Load(TestLedger(), path, nullptr));
    }
}

// The operator ends an unknown hold by settling its order by hand: once the
// order has moved on, the hold ends with its closing line (a later start does
// not read it back); one whose order still waits, or cannot be read, stays.
// A closing line after an unknown one is how a file says so.
TEST_F(HoldFile, AnUnknownHoldEndsOnceItsOrderIsSettledByHand) {
    Write("unknown 5\nunknown 6\nreversal-unknown 7\nreversal-unknown 8\nunknown 9\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const std::map<int64_t, std::optional<int64_t>> states = {
        {5, kSuccess}, {6, kWait}, {7, kCanceled}, {8, kSuccess}, {9, std::nullopt}};
    LogCapture log;
    EXPECT_EQ(ledger::EndSettledHolds(TestLedger(), [&](int64_t id) { return states.at(id); }), 2);
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::ReversalUnknown, 7));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::ReversalUnknown, 8));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 9));
    EXPECT_TRUE(log.Has(Level::Info, "Payment order credit of unknown outcome settled by hand (state 1), its hold "
                                     "ended: 5"))
        << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Payment order reversal of unknown outcome settled by hand (state 3), its hold "
                                     "ended: 7"))
        << log.All();
    EXPECT_EQ(Read(), "unknown 5\nunknown 6\nreversal-unknown 7\nreversal-unknown 8\nunknown 9\ncredit-closed 5\n"
                      "reversal-closed 7\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::ReversalUnknown, 7));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    ASSERT_TRUE(ledger::Rewrite(TestLedger(), nullptr));
    EXPECT_EQ(Read(), "unknown 6\nunknown 9\nreversal-unknown 8\n");
}

// No line is written that a start would refuse to read: a text is never
// empty. Every word written reads back as it was.
TEST_F(HoldFile, EveryLineWrittenReadsBack) {
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    std::string error;
    EXPECT_FALSE(ledger::KeepTransaction(TestLedger(), 5, "", &error));
    EXPECT_EQ(error, "the transaction id is empty");
    EXPECT_FALSE(ledger::HoldNotSent(TestLedger(), 6, ""));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "e1"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "e1", false, "");
    EXPECT_EQ(Read(), "order-intent QIWI/e1\n");
    EXPECT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_TRUE(ledger::KeptTransactions(TestLedger()).empty());
    EXPECT_TRUE(ledger::NotSentCredits(TestLedger()).empty());

    using ledger::lines::Line;
    using ledger::lines::Word;
    const std::vector<Line> table = {
        {Word::CreditIntent, 1, std::nullopt, {}, {}},        {Word::ReversalIntent, 2, std::nullopt, {}, {}},
        {Word::CreditClosed, 3, std::nullopt, {}, {}},        {Word::ReversalClosed, 4, std::nullopt, {}, {}},
        {Word::Unknown, 5, std::nullopt, {}, {}},             {Word::ReversalUnknown, 6, std::nullopt, {}, {}},
        {Word::Credited, 7, std::nullopt, {}, {}},            {Word::Credited, 7, "t x/%", {}, {}},
        {Word::Reversed, 8, std::nullopt, {}, {}},            {Word::Written, 9, std::nullopt, {}, {}},
        {Word::ReversalWritten, 10, std::nullopt, {}, {}},    {Word::NotSent, 11, "{\"a\": 1}", {}, {}},
        {Word::NotSentClosed, 12, std::nullopt, {}, {}},      {Word::TransactionKept, 13, "tid", {}, {}},
        {Word::TransactionKeptClosed, 14, "tid", {}, {}},     {Word::OrderIntent, 0, std::nullopt, "Q I", "t/1"},
        {Word::OrderClosed, 0, std::nullopt, "Q", "t 1"},     {Word::OrderNotSent, 0, "{\"b\": 2}", "Q", "t"},
        {Word::UnsentClaimed, 15, "h pid 2 run 3-4", {}, {}}, {Word::UnsentReleased, 16, std::nullopt, {}, {}},
    };
    for (const Line& line : table) {
        const std::string text = ledger::lines::Format(line);
        SCOPED_TRACE(text);
        ASSERT_EQ(text.back(), '\n');
        const std::optional<Line> back = ledger::lines::Parse(std::string_view(text).substr(0, text.size() - 1));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->word, line.word);
        EXPECT_EQ(back->id, line.id);
        EXPECT_EQ(back->text, line.text);
        EXPECT_EQ(back->name, line.name);
        EXPECT_EQ(back->transactionID, line.transactionID);
    }
    for (Word word : {Word::NotSent, Word::TransactionKept, Word::TransactionKeptClosed, Word::OrderNotSent,
                      Word::UnsentClaimed})
        EXPECT_FALSE(ledger::lines::TakesText(word, ""));
    EXPECT_FALSE(ledger::HoldClaim(TestLedger(), 17, ""));
}

// Each ledger keeps its own records, hold file, stops and lock tables: what
// one holds, stops or locks, another made beside it does not see.
TEST_F(HoldFile, TwoLedgersShareNothing) {
    ledger::Ledger& one = testenv::NewLedger();
    ledger::Ledger& other = testenv::NewLedger();
    const std::string otherPath = path + "-other";
    ASSERT_TRUE(ledger::Load(one, path, nullptr));
    ASSERT_TRUE(ledger::Load(other, otherPath, nullptr));
    ledger::SetHold(one, HoldKind::CreditUnknown, 7);
    ledger::StopMoves(one, "lock lost");
    EXPECT_TRUE(ledger::HasHold(one, HoldKind::CreditUnknown, 7));
    EXPECT_FALSE(ledger::HasHold(other, HoldKind::CreditUnknown, 7));
    EXPECT_EQ(ledger::BarReason(one, ledger::MovesBarred(one)), "lock lost");
    EXPECT_EQ(ledger::MovesBarred(other), ledger::Bar::None);
    ASSERT_TRUE(ledger::BeginIntent(other, Move::Credit, 7));
    EXPECT_EQ(Read(), "unknown 7\n");
    std::stringstream otherText;
    otherText << std::ifstream(otherPath).rdbuf();
    EXPECT_EQ(otherText.str(), "credit-intent 7\n");

    // The order's lock held in one: free in the other, to another thread.
    ledger::OrderLock held(one, 7);
    bool inOne = true, inOther = false;
    std::thread([&] {
        inOne = ledger::OrderLock(one, 7, std::try_to_lock).OwnsLock();
        inOther = ledger::OrderLock(other, 7, std::try_to_lock).OwnsLock();
    }).join();
    EXPECT_FALSE(inOne);
    EXPECT_TRUE(inOther);
    std::filesystem::remove(otherPath);
}

// A new intent begins only where nothing of the move is under way or held:
// never over an intent of an earlier run, an unknown or a credited hold, or an
// intent under way; a credit held not sent may begin. A refusal names the
// order and its stage, and writes nothing.
TEST_F(HoldFile, AnIntentBeginsOnlyWhereNothingOfItsMoveIsUnderWayOrHeld) {
    Write("credit-intent 1\nunknown 2\ncredited 3\nreversal-intent 4\nreversal-unknown 4\nnot-sent 5 c\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    const std::string before = Read();
    struct Case {
        Move move;
        int64_t id;
        const char* stage;
    };
    for (const Case& c : {Case{Move::Credit, 1, "earlier"}, Case{Move::Credit, 2, "unknown"},
                          Case{Move::Credit, 3, "unwritten"}, Case{Move::Reversal, 4, "unknown"},
                          Case{Move::Credit, 6, "open"}}) {
        SCOPED_TRACE(c.id);
        LogCapture log;
        EXPECT_FALSE(ledger::BeginIntent(TestLedger(), c.move, c.id));
        EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order ") +
                                              (c.move == Move::Credit ? "credit" : "reversal") +
                                              " change refused, the ledger does not list it: stage " + c.stage +
                                              ", event begin, order id: " + std::to_string(c.id) + "; nothing sent"))
            << log.All();
    }
    ledger::MarkAccepted(TestLedger(), Move::Credit, 6);
    EXPECT_FALSE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    EXPECT_EQ(Read(), before);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 1));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 2));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditedUnwritten, 3));
    // The credit held not sent, and the reversal of a credited order, begin.
    EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_TRUE(ledger::BeginIntent(TestLedger(), Move::Reversal, 3));
}

// An exception that unwinds through a transfer or an agent's payment records
// no outcome: the intents stay open, and the order is resolved by its state as
// one of an earlier run (held unknown while it still waits), never credited
// again meanwhile.
TEST_F(HoldFile, AnExceptionThroughATransferLeavesItsIntentOpen) {
    using ledger::KeyedOrder;
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    ledger::MarkAccepted(TestLedger(), Move::Credit, 5);
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "x1"));
    ledger::OrderStored(TestLedger(), "QIWI", "x1", 6);
    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), Move::Credit, 6));
    ledger::MarkAccepted(TestLedger(), Move::Credit, 6);
    try {
        ledger::Transfer five(TestLedger(), Move::Credit, 5);
        ledger::Transfer six(TestLedger(), Move::Credit, 6);
        throw std::runtime_error("after the core took them");
    } catch (const std::runtime_error&) {
        ledger::LeaveOrderIntentOpen(TestLedger(), "QIWI", "x1");
    }
    // Nothing closed, nothing of them sent again.
    EXPECT_EQ(Read(), "credit-intent 5\norder-intent QIWI/x1\ncredit-intent 6\n");
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::BeginIntent(TestLedger(), Move::Credit, 5));
    EXPECT_TRUE(ledger::Pending(TestLedger()));
    // A transfer that ends without an exception leaves it as it was.
    { ledger::Transfer again(TestLedger(), Move::Credit, 5); }
    EXPECT_EQ(ledger::StageOf(TestLedger(), Move::Credit, 5), ledger::Stage::Earlier);

    LogCapture log;
    const Keyed orders = {{{"QIWI", "x1"}, KeyedOrder{6, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable(orders)),
              2);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 5));
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 6));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order credit sent to core before a restart without a recorded outcome; "
                                      "held and not credited again: 6"))
        << log.All();
}

// An agent's order whose insert reported a failure sent nothing: its credit is
// on disk with its intent before the agent is answered, so that a restart
// that finds the order stored holds it not sent with that credit (and sends
// it once), not as a credit of unknown outcome.
TEST_F(HoldFile, AFailedInsertKeepsItsCreditAcrossARestart) {
    using ledger::KeyedOrder;
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    testenv::NewLedger({.sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    const std::string credit = R"({"account_id":101})";
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost 1"));
    syncCount = 0;
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost 1", true, credit);
    EXPECT_EQ(syncCount.load(), 1);
    EXPECT_EQ(Read(), "order-intent QIWI/lost%201\norder-not-sent QIWI/lost%201 %7B%22account_id%22:101%7D\n");

    // A restart while the database is down: held until the order can be read.
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolveIntents(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 1"}, std::nullopt}})),
              0);
    EXPECT_EQ(Read(), "order-not-sent QIWI/lost%201 %7B%22account_id%22:101%7D\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    LogCapture log;
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 1"}, KeyedOrder{9, kWait}}})),
              1);
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{9, credit}}));
    EXPECT_FALSE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 9));
    EXPECT_TRUE(log.Has(Level::Error, "Payment order stored although its insert reported a failure before a restart, "
                                      "nothing sent to core; held not sent, it is sent once credits may be sent: 9, "
                                      "transaction_id: lost 1, payment system: QIWI"))
        << log.All();
    // Not stored after all: closed once the insert can no longer be carried out.
    testenv::NewLedger({.unknownInsertSettle = std::chrono::milliseconds(0), .sync = countingSync});
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "lost 2"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "lost 2", true, credit);
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); },
                                     KeyTable({{{"QIWI", "lost 2"}, KeyedOrder{}}})),
              0);
    EXPECT_FALSE(ledger::Pending(TestLedger()));
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{9, credit}}));
}

// Every change goes through the stage table: a change of this run that it
// does not list is refused (an Error line names the order, the stage and the
// event; nothing written, the stage as it was), and a line read back that it
// does not list makes the file damaged. Each stage is reached as a run or a
// file reaches it, and each event driven through the ledger's own calls.
TEST_F(HoldFile, EveryChangeTheTableDoesNotListIsRefused) {
    using ledger::Event;
    using ledger::Stage;
    struct Setup {
        Stage stage;
        std::string credit, reversal;  // the file's lines (N: the order), or "open"/"accepted" (live)
    };
    const std::vector<Setup> setups = {
        {Stage::None, "", ""},
        {Stage::Open, "open", "open"},
        {Stage::Accepted, "accepted", "accepted"},
        {Stage::Earlier, "credit-intent N\n", "reversal-intent N\n"},
        {Stage::Unknown, "unknown N\n", "reversal-unknown N\n"},
        {Stage::Unwritten, "credited N\n", "reversed N\n"},
        {Stage::NotSent, "not-sent N c\n", ""},
    };
    const auto lineOf = [](std::string text, int64_t id) {
        const size_t at = text.find('N');
        if (at != std::string::npos) text.replace(at, 1, std::to_string(id));
        return text;
    };
    int64_t id = 100;
    size_t refused = 0;
    for (Move move : {Move::Credit, Move::Reversal}) {
        for (const Setup& setup : setups) {
            const std::string& how = move == Move::Credit ? setup.credit : setup.reversal;
            if (setup.stage == Stage::NotSent && move == Move::Reversal) continue;
            for (Event event : {Event::Begin, Event::NoReply, Event::Unwritten, Event::HoldNotSent}) {
                if (event == Event::HoldNotSent && move == Move::Reversal) continue;
                ++id;
                SCOPED_TRACE(std::string(ledger::StageName(setup.stage)) + " / " + ledger::EventName(event) + " / " +
                             (move == Move::Credit ? "credit" : "reversal"));
                std::filesystem::remove(path);
                if (how != "open" && how != "accepted") Write(lineOf(how, id));
                ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
                if (how == "open" || how == "accepted") {
                    ASSERT_TRUE(ledger::BeginIntent(TestLedger(), move, id));
                }
                if (how == "accepted") ledger::MarkAccepted(TestLedger(), move, id);
                ASSERT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                const std::string before = Read();
                const ledger::Transition* row = ledger::LiveTransition(move, setup.stage, event);
                LogCapture log;
                switch (event) {
                    case Event::Begin:
                        EXPECT_EQ(ledger::BeginIntent(TestLedger(), move, id), row != nullptr);
                        break;
                    case Event::NoReply:
                        ledger::SetHold(TestLedger(),
                                        move == Move::Credit ? HoldKind::CreditUnknown : HoldKind::ReversalUnknown, id);
                        break;
                    case Event::Unwritten:
                        ledger::SetHold(
                            TestLedger(),
                            move == Move::Credit ? HoldKind::CreditedUnwritten : HoldKind::ReversedUnwritten, id);
                        break;
                    default:
                        EXPECT_EQ(ledger::HoldNotSent(TestLedger(), id, "c"), row != nullptr);
                        break;
                }
                // A hold set again where it stands already changes nothing.
                const bool again = (event == Event::NoReply && setup.stage == Stage::Unknown) ||
                                   (event == Event::Unwritten && setup.stage == Stage::Unwritten);
                if (row) {
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), row->to);
                } else if (again) {
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                } else {
                    ++refused;
                    EXPECT_EQ(ledger::StageOf(TestLedger(), move, id), setup.stage);
                    EXPECT_EQ(Read(), before);
                    EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order ") +
                                                          (move == Move::Credit ? "credit" : "reversal") +
                                                          " change refused, the ledger does not list it: stage " +
                                                          ledger::StageName(setup.stage) + ", event " +
                                                          ledger::EventName(event) + ", order id: " +
                                                          std::to_string(id) + "; nothing sent"))
                        << log.All();
                }
            }
        }
    }
    EXPECT_GT(refused, 0u);

    // Read back: each stage a file reaches, then each word of the stages.
    using ledger::lines::Word;
    const std::vector<std::pair<Stage, std::string>> fileStages = {
        {Stage::None, ""}, {Stage::Open, "intent"}, {Stage::Unknown, "unknown"}, {Stage::Unwritten, "unwritten"},
        {Stage::NotSent, "not-sent"}};
    const std::map<std::pair<Move, std::string>, std::string> reach = {
        {{Move::Credit, "intent"}, "credit-intent 7\n"},     {{Move::Reversal, "intent"}, "reversal-intent 7\n"},
        {{Move::Credit, "unknown"}, "unknown 7\n"},          {{Move::Reversal, "unknown"}, "reversal-unknown 7\n"},
        {{Move::Credit, "unwritten"}, "credited 7\n"},       {{Move::Reversal, "unwritten"}, "reversed 7\n"},
        {{Move::Credit, "not-sent"}, "not-sent 7 c\n"}};
    const std::vector<std::pair<Word, std::string>> words = {
        {Word::CreditIntent, "credit-intent 7"},   {Word::ReversalIntent, "reversal-intent 7"},
        {Word::CreditClosed, "credit-closed 7"},   {Word::ReversalClosed, "reversal-closed 7"},
        {Word::Unknown, "unknown 7"},              {Word::ReversalUnknown, "reversal-unknown 7"},
        {Word::Credited, "credited 7"},            {Word::Reversed, "reversed 7"},
        {Word::Written, "written 7"},              {Word::ReversalWritten, "reversal-written 7"},
        {Word::NotSent, "not-sent 7 c"},           {Word::NotSentClosed, "not-sent-closed 7"}};
    size_t damaged = 0;
    for (const auto& [word, text] : words) {
        const Move move = ledger::MoveOfWord(word);
        for (const auto& [stage, name] : fileStages) {
            std::string first;
            if (stage != Stage::None) {
                auto it = reach.find({move, name});
                if (it == reach.end()) continue;
                first = it->second;
            }
            SCOPED_TRACE(first + text);
            Write(first + text + "\n");
            const bool listed = ledger::ReplayedTransition(word, stage) != nullptr;
            LogCapture log;
            EXPECT_EQ(ledger::Load(TestLedger(), path, nullptr), listed);
            if (!listed) {
                ++damaged;
                EXPECT_TRUE(log.HasPrefix(Level::Error, "Payment order hold file line refused, the ledger does not "
                                                        "list its change: order id: 7"))
                    << log.All();
            }
        }
    }
    EXPECT_GT(damaged, 0u);
}

// A repeat of an agent's payment whose intent cannot be saved never began:
// the order intent it would have taken up stays as it was (of an earlier run,
// or not stored with its credit), held and resolved as before.
TEST_F(HoldFile, AnOrderIntentWhoseRepeatIsNotSavedStaysAsItWas) {
    using ledger::KeyedOrder;
    testenv::NewLedger({.write = testenv::HoldFileWrite});
    Write("order-intent QIWI/e\norder-not-sent QIWI/n c\n");
    ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
    ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", "here"));
    ledger::OrderNotStored(TestLedger(), "QIWI", "here", true, "h");
    testenv::FailHoldFileWrites(true);
    for (const char* key : {"e", "n", "here"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(ledger::BeginOrderIntent(TestLedger(), "QIWI", key));
    }
    testenv::FailHoldFileWrites(false);
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "QIWI", "e"));
    EXPECT_TRUE(ledger::OrderUnresolved(TestLedger(), "QIWI", "n"));
    EXPECT_TRUE(ledger::InsertUnresolved(TestLedger(), "QIWI", "here"));
    const Keyed orders = {{{"QIWI", "e"}, KeyedOrder{80, kWait}},
                          {{"QIWI", "n"}, KeyedOrder{81, kWait}},
                          {{"QIWI", "here"}, KeyedOrder{82, kWait}}};
    EXPECT_EQ(ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders)), 3);
    EXPECT_TRUE(ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, 80));
    using Credits = std::vector<std::pair<int64_t, std::string>>;
    EXPECT_EQ(ledger::NotSentCredits(TestLedger()), (Credits{{81, "c"}, {82, "h"}}));
    EXPECT_FALSE(ledger::Pending(TestLedger()));
}

// The agents' order intents have a table of their own: a change of this run
// that it does not list is refused (an Error line names the key, the stage
// and the event; nothing written, the stage as it was, and a payment refused
// its intent may store nothing); a listed one makes its row's stage and line,
// synced as the row says. Each stage is reached as a payment or a file
// reaches it, each event driven through the ledger's own calls.
TEST_F(HoldFile, EveryOrderIntentChangeItsTableDoesNotListIsRefused) {
    using ledger::KeyEvent;
    using ledger::KeyStage;
    using ledger::KeyedOrder;
    using ledger::lines::Word;
    const std::vector<KeyStage> stages = {KeyStage::None, KeyStage::InFlight, KeyStage::Stored, KeyStage::NotStored,
                                          KeyStage::Earlier};
    int64_t id = 200;
    testenv::NewLedger({.sync = countingSync});
    // Reaches the stage under the key (an earlier run's: read back from the file).
    const auto reach = [&](KeyStage stage, const std::string& key) {
        std::filesystem::remove(path);
        if (stage == KeyStage::Earlier) Write("order-intent QIWI/" + key + "\n");
        ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
        if (stage == KeyStage::InFlight || stage == KeyStage::Stored || stage == KeyStage::NotStored) {
            ASSERT_TRUE(ledger::BeginOrderIntent(TestLedger(), "QIWI", key));
        }
        if (stage == KeyStage::Stored) ledger::OrderStored(TestLedger(), "QIWI", key, ++id);
        if (stage == KeyStage::NotStored) ledger::OrderNotStored(TestLedger(), "QIWI", key, false, "c");
        ASSERT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
    };
    size_t refused = 0;
    for (KeyStage stage : stages) {
        for (KeyEvent event : {KeyEvent::Begin, KeyEvent::Stored, KeyEvent::NotStored, KeyEvent::NotStoredBare,
                               KeyEvent::LeaveOpen, KeyEvent::End}) {
            const std::string key = "k" + std::to_string(++id);
            SCOPED_TRACE(std::string(ledger::KeyStageName(stage)) + " / " + ledger::KeyEventName(event));
            reach(stage, key);
            const std::string before = Read();
            const ledger::KeyTransition* row = ledger::KeyTransitionOf(stage, event, ledger::kLive);
            const int64_t order = ++id;
            syncCount = 0;
            LogCapture log;
            switch (event) {
                case KeyEvent::Begin: EXPECT_EQ(ledger::BeginOrderIntent(TestLedger(), "QIWI", key), row != nullptr); break;
                case KeyEvent::Stored: ledger::OrderStored(TestLedger(), "QIWI", key, order); break;
                case KeyEvent::NotStored: ledger::OrderNotStored(TestLedger(), "QIWI", key, false, "c"); break;
                case KeyEvent::NotStoredBare: ledger::OrderNotStored(TestLedger(), "QIWI", key, false, ""); break;
                case KeyEvent::LeaveOpen: ledger::LeaveOrderIntentOpen(TestLedger(), "QIWI", key); break;
                default: ledger::EndOrderIntent(TestLedger(), "QIWI", key); break;
            }
            EXPECT_EQ(ledger::CoveredByOrderIntent(TestLedger(), order), row && event == KeyEvent::Stored);
            if (row) {
                EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), row->to);
                std::string line;
                if (row->writes)
                    line = row->word == Word::OrderNotSent ? ledger::lines::Format(row->word, "QIWI", key, "c")
                                                           : ledger::lines::Format(row->word, "QIWI", key);
                EXPECT_EQ(Read(), before + line);
                EXPECT_EQ(syncCount.load(), row->synced ? 1 : 0);
                EXPECT_FALSE(log.HasPrefix(Level::Error, "")) << log.All();
            } else {
                ++refused;
                EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
                EXPECT_EQ(Read(), before);
                EXPECT_TRUE(log.Has(Level::Error, std::string("Payment order intent change refused, the ledger does "
                                                              "not list it: stage ") +
                                                      ledger::KeyStageName(stage) + ", event " +
                                                      ledger::KeyEventName(event) + ", transaction_id: " + key +
                                                      ", payment system: QIWI; nothing changed"))
                    << log.All();
            }
        }
    }
    EXPECT_GT(refused, 0u);

    // Resolved by the order under the key: only an intent no payment holds
    // (not stored, earlier); one a payment holds is left to it, nothing written.
    for (KeyStage stage : stages) {
        const std::string key = "r" + std::to_string(++id);
        SCOPED_TRACE(std::string("resolve ") + ledger::KeyStageName(stage));
        reach(stage, key);
        const std::string before = Read();
        const Keyed orders = {{{"QIWI", key}, KeyedOrder{++id, kWait}}};
        ledger::ResolvePending(TestLedger(), [](int64_t) { return std::optional<int64_t>(kWait); }, KeyTable(orders));
        const KeyEvent event = stage == KeyStage::NotStored ? KeyEvent::HeldNotSent : KeyEvent::HeldUnknown;
        if (const ledger::KeyTransition* row = ledger::KeyTransitionOf(stage, event, ledger::kLive)) {
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), row->to);
            const std::string text = Read();
            EXPECT_NE(text.find(ledger::lines::Format(row->word, "QIWI", key)), std::string::npos) << text;
            EXPECT_TRUE(event == KeyEvent::HeldNotSent ? ledger::CreditNotSent(TestLedger(), id)
                                                       : ledger::HasHold(TestLedger(), HoldKind::CreditUnknown, id));
        } else {
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", key), stage);
            EXPECT_EQ(Read(), before);
        }
    }

    // Read back, each order word is taken from every stage a file reaches
    // (a rewrite copies what is open, then the lines written meanwhile
    // follow), and its row says what it leaves.
    const std::vector<std::pair<std::string, std::string>> reached = {
        {"none", ""}, {"earlier", "order-intent QIWI/k\n"}, {"earlier, its credit kept", "order-not-sent QIWI/k c\n"}};
    for (const auto& [name, first] : reached) {
        for (const std::string line : {"order-intent QIWI/k", "order-not-sent QIWI/k d", "order-closed QIWI/k"}) {
            SCOPED_TRACE(name + " / " + line);
            Write(first + line + "\n");
            ASSERT_TRUE(ledger::Load(TestLedger(), path, nullptr));
            const Word word = ledger::lines::Parse(line)->word;
            const ledger::KeyTransition* row = ledger::KeyTransitionOf(
                first.empty() ? KeyStage::None : KeyStage::Earlier, ledger::KeyEventOfWord(word), ledger::kReplay);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(ledger::KeyStageOf(TestLedger(), "QIWI", "k"), row->to);
            EXPECT_EQ(ledger::Pending(TestLedger()), row->to == KeyStage::Earlier);
        }
    }
}

}  // namespace
