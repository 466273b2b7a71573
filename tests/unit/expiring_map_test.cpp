#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/expiring_map.hpp"

namespace {

using namespace std::chrono_literals;
using concurrent::ExpiringMap;

int64_t UnixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lifetimes are short but the margins around them generous, so a loaded
// machine does not turn a check around.

TEST(ExpiringMap, EntryVanishesWhenItsLifetimeEnds) {
    ExpiringMap<std::string> map(300ms, 1h);  // no sweep during the test
    map.Set("k", "v");
    map.Set("long", "w", 1h);
    EXPECT_EQ(map.Get("k"), "v");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(map.Get("k"), std::nullopt);
    EXPECT_EQ(map.GetShared("k"), nullptr);
    EXPECT_FALSE(map.Delete("k"));  // removed, but it was not live
    EXPECT_EQ(map.Get("long"), "w");
    ASSERT_EQ(map.Snapshot().size(), 1u);
    EXPECT_EQ(map.Snapshot()[0].key, "long");
}

TEST(ExpiringMap, ZeroOrNegativeLifetimeNeverExpires) {
    ExpiringMap<int> map(0ns, 20ms);  // a zero default means "never" too
    map.Set("default", 1);
    map.Set("zero", 2, 0ns);
    map.Set("negative", 3, -5s);
    map.Set("short", 4, 10ms);
    std::this_thread::sleep_for(300ms);  // several sweeps
    EXPECT_EQ(map.Size(), 3u);
    EXPECT_EQ(map.Get("default"), 1);
    EXPECT_EQ(map.Get("zero"), 2);
    EXPECT_EQ(map.Get("negative"), 3);
    for (const auto& e : map.Snapshot()) EXPECT_EQ(e.expiration_unix_nanos, 0) << e.key;
}

TEST(ExpiringMap, StoringAgainReplacesValueAndExpiry) {
    ExpiringMap<std::string> map(600ms, 1h);
    map.Set("k", "first");
    std::this_thread::sleep_for(400ms);
    map.Set("k", "second");  // expiry restarts from now
    std::this_thread::sleep_for(400ms);  // 800ms after the first store
    EXPECT_EQ(map.Get("k"), "second");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(map.Get("k"), std::nullopt);

    // A never-expiring entry stored again with a lifetime gets that lifetime, and back.
    map.Set("n", "never", 0ns);
    map.Set("n", "timed");
    ASSERT_EQ(map.Snapshot().size(), 1u);
    EXPECT_NE(map.Snapshot()[0].expiration_unix_nanos, 0);
    map.Set("n", "never again", -1ns);
    EXPECT_EQ(map.Snapshot()[0].expiration_unix_nanos, 0);
}

TEST(ExpiringMap, SharedRecordIsNotChangedByReplacement) {
    ExpiringMap<std::string> map(1h);
    map.Set("k", "old");
    std::shared_ptr<const std::string> held = map.GetShared("k");
    EXPECT_EQ(map.GetShared("k"), held);  // the same record, not a copy
    map.Set("k", "new");
    EXPECT_EQ(*held, "old");
    EXPECT_EQ(*map.GetShared("k"), "new");
}

TEST(ExpiringMap, OneRecordStoredUnderTwoKeysLivesAsLongAsEitherEntry) {
    ExpiringMap<std::string> map(1h, 1h);
    auto record = std::make_shared<const std::string>("shared");
    std::weak_ptr<const std::string> watch = record;
    map.SetShared("a", record, 1h);
    map.SetShared("b", std::move(record), 200ms);
    EXPECT_EQ(map.GetShared("a"), map.GetShared("b"));  // the record itself, not copies

    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(map.GetShared("b"), nullptr);  // each entry keeps its own lifetime
    EXPECT_EQ(*map.GetShared("a"), "shared");
    EXPECT_TRUE(map.Delete("a"));
    map.Delete("b");
    EXPECT_TRUE(watch.expired());  // released with the last entry holding it

    map.SetShared("null", nullptr, 1h);  // nothing to store
    EXPECT_EQ(map.Size(), 0u);
}

TEST(ExpiringMap, RenewKeepsTheRecordAndRestartsItsLifetime) {
    ExpiringMap<std::string> map(600ms, 1h);
    map.Set("k", "v");
    const auto held = map.GetShared("k");
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(map.Renew("k", 600ms), held);  // the same record, not a copy
    std::this_thread::sleep_for(400ms);     // 800ms after the store
    EXPECT_EQ(map.GetShared("k"), held);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(map.Get("k"), std::nullopt);
    EXPECT_EQ(map.Renew("k", 1h), nullptr);  // an expired entry is not brought back
    EXPECT_EQ(map.Get("k"), std::nullopt);
    EXPECT_EQ(map.Renew("absent", 1h), nullptr);
    EXPECT_EQ(map.Size(), 1u);  // nothing stored by a failed renewal

    // As Set: a lifetime of zero or less never expires, and back.
    map.Set("n", "timed");
    ASSERT_NE(map.Renew("n", 0ns), nullptr);
    EXPECT_EQ(map.Snapshot()[0].expiration_unix_nanos, 0);
    const int64_t before = UnixNanosNow();
    ASSERT_NE(map.Renew("n", 2min), nullptr);
    EXPECT_GE(map.Snapshot()[0].expiration_unix_nanos, before + std::chrono::nanoseconds(2min).count());
}

TEST(ExpiringMap, DeleteReportsWhetherALiveEntryWasThere) {
    ExpiringMap<int> map(1h);
    map.Set("k", 1);
    EXPECT_TRUE(map.Delete("k"));
    EXPECT_FALSE(map.Delete("k"));
    EXPECT_FALSE(map.Delete("never-set"));
    EXPECT_EQ(map.Get("k"), std::nullopt);
    EXPECT_EQ(map.Size(), 0u);
}

TEST(ExpiringMap, SnapshotIsSortedByKeyBytesWithUnixStamps) {
    ExpiringMap<int> map(1h, 1h);
    const int64_t before = UnixNanosNow();
    for (const char* key : {"b", "a", "10", "B", "9", "c", "\xc3\xa9"}) map.Set(key, key[0]);
    map.Set("never", 0, 0ns);
    map.Set("2min", 0, 2min);
    map.Set("gone", 0, 1ns);
    const int64_t after = UnixNanosNow();
    std::this_thread::sleep_for(1ms);

    auto snap = map.Snapshot();
    std::vector<std::string> keys;
    for (const auto& e : snap) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"10", "2min", "9", "B", "a", "b", "c", "never",
                                              "\xc3\xa9"}));
    const int64_t hour = std::chrono::nanoseconds(1h).count();
    const int64_t twoMin = std::chrono::nanoseconds(2min).count();
    for (const auto& e : snap) {
        if (e.key == "never") {
            EXPECT_EQ(e.expiration_unix_nanos, 0);
        } else if (e.key == "2min") {
            EXPECT_GE(e.expiration_unix_nanos, before + twoMin);
            EXPECT_LE(e.expiration_unix_nanos, after + twoMin);
        } else {
            EXPECT_GE(e.expiration_unix_nanos, before + hour) << e.key;
            EXPECT_LE(e.expiration_unix_nanos, after + hour) << e.key;
            EXPECT_EQ(e.value, e.key[0]) << e.key;
        }
    }
    EXPECT_TRUE(ExpiringMap<int>(1h).Snapshot().empty());
}

// Keys up to 39 bytes are held inside the map's node, longer ones on the
// heap: every length, on both sides of that line, is its own key.
TEST(ExpiringMap, KeysOfEveryLengthAndByteAreKeptApart) {
    ExpiringMap<std::string> map(1h, 1h);
    std::vector<std::string> keys{"", std::string(1, '\0'), "a", std::string("a\0b", 3)};
    for (size_t n : {35u, 36u, 38u, 39u, 40u, 41u, 64u, 300u}) {
        keys.push_back(std::string(n, 'x'));
        keys.push_back(std::string(n - 1, 'x') + "y");
    }
    auto valueOf = [](const std::string& k) {
        return "v" + std::to_string(k.size()) + (k.empty() ? "" : k.substr(k.size() - 1));
    };
    for (const std::string& k : keys) map.Set(k, valueOf(k));
    EXPECT_EQ(map.Size(), keys.size());
    for (const std::string& k : keys) EXPECT_EQ(map.Get(k), valueOf(k)) << k.size();
    EXPECT_FALSE(map.Get(std::string(37, 'x')).has_value());
    EXPECT_FALSE(map.Get(std::string(299, 'x')).has_value());

    // Replaced, listed and deleted whole, long or short.
    map.Set(std::string(300, 'x'), "again");
    EXPECT_EQ(map.Get(std::string(300, 'x')), "again");
    std::vector<std::string> listed;
    for (const auto& entry : map.Snapshot()) listed.push_back(entry.key);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed, sorted);
    for (const std::string& k : keys) EXPECT_TRUE(map.Delete(k)) << k.size();
    EXPECT_EQ(map.Size(), 0u);
}

TEST(ExpiringMap, SweeperRemovesExpiredEntriesAndReleasesThem) {
    auto record = std::make_shared<int>(7);
    ExpiringMap<std::shared_ptr<int>> map(20ms, 30ms);
    map.Set("a", record);
    map.Set("b", record);
    map.Set("kept", record, 1h);
    EXPECT_EQ(record.use_count(), 4);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((map.Size() > 1 || record.use_count() > 2) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(record.use_count(), 2);  // the swept records are gone, not just hidden
    EXPECT_NE(map.Get("kept"), std::nullopt);
}

TEST(ExpiringMap, WithoutSweeperExpiredEntriesStayHidden) {
    ExpiringMap<int> map(1ms, 0ns);
    map.Set("k", 1);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(map.Size(), 1u);
    EXPECT_EQ(map.Get("k"), std::nullopt);
}

TEST(ExpiringMap, ConcurrentUseSeesWholeRecords) {
    struct Record {
        std::string a, b;  // always equal in a stored record
    };
    ExpiringMap<Record> map(5ms, 1ms);  // short lifetime and a busy sweeper
    std::atomic<bool> torn{false};
    std::atomic<long> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                const std::string key = "k" + std::to_string(i % 16);
                const std::string text(static_cast<size_t>(i % 40), static_cast<char>('a' + t));
                switch (i % 5) {
                    case 0: map.Set(key, Record{text, text}); break;
                    case 1: map.Set(key, Record{text, text}, (i % 3) ? 0ns : 1ms); break;
                    case 2: map.Delete(key); break;
                    case 3:
                        for (const auto& e : map.Snapshot())
                            if (e.value.a != e.value.b) torn = true;
                        break;
                    default:
                        if (auto r = map.Get(key)) {
                            ++hits;
                            if (r->a != r->b) torn = true;
                        }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    EXPECT_GT(hits.load(), 0);
}

TEST(ExpiringMap, DestructionIsPrompt) {
    const auto start = std::chrono::steady_clock::now();
    {
        ExpiringMap<int> map(1h, 1h);
        map.Set("k", 1);
        std::this_thread::sleep_for(10ms);  // the sweeper is waiting by now
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
