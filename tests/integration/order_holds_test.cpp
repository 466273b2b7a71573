// The hold file as the write-ahead log of credits and reversals: what a
// start-up makes of the intents a dead process left open, the rewrite of the
// file, intents made durable by many threads at once, and every line read
// back as it was written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "order_holds_fixture.hpp"

namespace orderholds {
namespace {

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
    EXPECT_TRUE(ledger::ListKept(TestLedger()).empty());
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

}  // namespace
}  // namespace orderholds
