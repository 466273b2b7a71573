// The hotspot caches and the idle-session watchdog: the fill from the hotspot
// links, the registration-attempt update, and which sessions the watchdog
// closes in a fake core.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "caches/captive/captive.hpp"
#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "log/log.hpp"

namespace {

using testenv::LogCapture;

using namespace std::chrono_literals;
using fakes::FakeServer;


// Empties both hotspot caches (the tests of one process share them).
void ClearCaptiveCaches() {
    // Snapshot() is evaluated once, before the first Delete, so the loop walks one fixed result
    // while the entries leave the cache.
    for (auto& e : captive::CaptiveUsers().Snapshot()) captive::CaptiveUsers().Delete(e.key);
    for (auto& e : captive::CustomerTryRegistry().Snapshot()) captive::CustomerTryRegistry().Delete(e.key);
}

// Builds a record without storing it, so the caller decides which cache holds it. Fields not
// passed, such as Password and ClientTariffID, keep their defaults.
captive::Record MakeRecord(const std::string& login, const std::string& key, const std::string& ip,
                           core::Timestamp lastUpdate) {
    auto r = std::make_shared<core::HotSpotUser>();
    r->Login = login;
    r->Key = key;
    r->IPaddress = ip;
    r->LastUpdate = lastUpdate;
    return r;
}

TEST(CaptiveCache, FillHoldsOneRecordPerLinkLogin) {
    ClearCaptiveCaches();
    testenv::TestDatabase tdb;
    testenv::OpenHandle(tdb);
    tdb.Exec(
        "INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
        "(1, 'hs1', 'first', 0), (2, 'hs1', 'second', 0), (3, 'hs2', 'p2', 0), (4, 'gone', 'p4', 1)");
    // A record cached before the fill is replaced by the link's.
    captive::StoreCaptiveUser(MakeRecord("hs2", "k", "1.2.3.4", core::Timestamp::Now()));
    captive::FillCacheUsers();
    // The handle is dropped before the checks: a failing ASSERT returns from the test at once, and
    // tdb is a local that ends with it.
    db::SetHandle(nullptr);

    // Four rows give two records: hs1 appears twice under one login, hs2 once, and the row with
    // is_deleted 1 is left out.
    EXPECT_EQ(captive::CaptiveUsersSnapshot().size(), 2u);
    auto hs1 = captive::GetCaptiveUser("hs1");
    ASSERT_TRUE(hs1);
    EXPECT_EQ(hs1->Password, "second");  // the link returned last (in id order here)
    auto hs2 = captive::GetCaptiveUser("hs2");
    ASSERT_TRUE(hs2);
    EXPECT_EQ(hs2->Password, "p2");
    EXPECT_EQ(hs2->Key, "");
    EXPECT_EQ(hs2->IPaddress, "");
    EXPECT_TRUE(hs2->LastUpdate.IsZero());
    EXPECT_EQ(hs2->ClientTariffID, 0);
    EXPECT_FALSE(captive::GetCaptiveUser("gone"));
}

TEST(CaptiveCache, FillWithoutDatabaseLogsAndLeavesTheCacheEmpty) {
    ClearCaptiveCaches();
    db::SetHandle(nullptr);
    LogCapture log;
    captive::FillCacheUsers();
    EXPECT_TRUE(captive::CaptiveUsersSnapshot().empty());
    EXPECT_TRUE(log.Has(logging::Level::Error, std::string("Captive cache init Error: ") + db::kErrClosed));
}

TEST(CaptiveCache, TryRegistryUpdatedOnlyWhereTheLoginIsHeld) {
    ClearCaptiveCaches();
    auto first = MakeRecord("79001112233", "", "", {});
    captive::UpdTryRegistryCustomer(first);
    // The update adds nothing for a login that is not held; that takes StoreTryRegistry.
    EXPECT_FALSE(captive::GetTryRegistry("79001112233"));

    captive::StoreTryRegistry(first);
    auto second = MakeRecord("79001112233", "", "", {});
    second->SmsSended = true;
    captive::UpdTryRegistryCustomer(second);
    // Compares pointers, not fields: the registry must hold this very record, which the shared
    // change below depends on.
    EXPECT_EQ(captive::GetTryRegistry("79001112233"), second);

    // One record held by both caches: a change under the lock is seen through both.
    captive::StoreCaptiveUser(second);
    {
        std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
        second->IPaddress = "10.1.1.1";
    }
    EXPECT_EQ(captive::CopyRecord(captive::GetCaptiveUser("79001112233")).IPaddress, "10.1.1.1");
}

// Points the core client at a fake core on loopback and starts from empty caches. TearDown runs
// before the member fake is destroyed, so the watchdog has stopped by the time the server it calls
// goes away.
class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        core::SetBaseAddress("127.0.0.1", std::to_string(fake.Port()));
        fake.Script("POST", "/api/settings/close_hs_session", {200, R"({"result":"ok"})"});
        ClearCaptiveCaches();
    }
    void TearDown() override {
        // Also covers a test that leaves the watchdog running, as the last one does, or that ends
        // early at a failed ASSERT.
        captive::StopWatchdog();
        // The periods outlast a test, and the ninety-second test sets none of its own, so the
        // short ones must be put back.
        captive::SetWatchdogPeriods(60s, 90s);
    }
    // Returns the whole request bodies, key and address together, in the order the fake lists
    // them.
    std::vector<std::string> ClosedKeys() {
        std::vector<std::string> keys;
        for (auto& r : fake.Requests("/api/settings/close_hs_session")) keys.push_back(r.body);
        return keys;
    }
    FakeServer fake;
};

TEST_F(Watchdog, ClosesSessionsIdleForNinetySecondsWithKeyAndAddress) {
    const core::Timestamp now = core::Timestamp::FromUnix(1700000000, 999999999);
    struct Case {
        const char* login;
        const char* key;
        const char* ip;
        int64_t idleSeconds;
        bool closed;
    };
    // The rows at 89 and 90 seconds mark the boundary. The last two are idle for 500 seconds, yet
    // stay open because the address or the key is empty.
    const Case cases[] = {
        {"idle89", "k89", "10.0.0.1", 89, false},
        {"idle90", "k90", "10.0.0.2", 90, true},
        {"idle500", "k500", "10.0.0.3", 500, true},
        {"noaddress", "kna", "", 500, false},
        {"nokey", "", "10.0.0.4", 500, false},
    };
    for (const auto& c : cases) {
        // Fractions play no part: 89.999 seconds count as 89.
        captive::StoreCaptiveUser(MakeRecord(c.login, c.key, c.ip, core::Timestamp::FromUnix(now.Unix() - c.idleSeconds, 0)));
    }
    // A record as the link fill leaves it: its zero time would count as idle for ages, but without
    // key and address there is nothing to close.
    captive::StoreCaptiveUser(MakeRecord("fromlink", "", "", {}));
    // The pass is called directly with a chosen time, so no thread and no real clock affect the
    // outcome.
    captive::CheckIdleSessions(now);

    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.closed) expected.push_back(std::string("{\"key\":\"") + c.key + "\",\"ip_address\":\"" + c.ip + "\"}");
    auto closed = ClosedKeys();
    // Both lists are sorted, as the order in which the sessions are closed is not part of the
    // rule.
    std::sort(closed.begin(), closed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closed, expected);
    // The records stay cached.
    EXPECT_EQ(captive::CaptiveUsersSnapshot().size(), 6u);
}

TEST_F(Watchdog, RunningWatchdogClosesAnIdleSessionAtEveryPass) {
    // A pass every 100 ms with an idle bound of one second: "idle" is stored with the current time
    // and becomes due after about a second, well within the five seconds waited.
    captive::SetWatchdogPeriods(100ms, 1s);
    captive::StoreCaptiveUser(MakeRecord("idle", "k1", "10.0.0.1", core::Timestamp::Now()));
    // Its last update lies far ahead of the clock, so this session cannot become idle during the
    // test.
    captive::StoreCaptiveUser(MakeRecord("fresh", "k2", "10.0.0.2", core::Timestamp::FromUnix(4102444800)));
    captive::StartWatchdog();
    // Three requests for a single idle session show that closing it does not take it off the list
    // for the next pass.
    ASSERT_TRUE(fake.WaitForRequests(3, 5s));
    captive::StopWatchdog();
    for (const auto& body : ClosedKeys()) EXPECT_EQ(body, R"({"key":"k1","ip_address":"10.0.0.1"})");

    // A refusing core changes nothing: the request comes again.
    fake.ClearRequests();
    fake.Script("POST", "/api/settings/close_hs_session", {500, "down"});
    captive::StartWatchdog();
    EXPECT_TRUE(fake.WaitForRequests(2, 5s));
}

}  // namespace
