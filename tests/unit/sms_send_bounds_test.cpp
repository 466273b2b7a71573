// The bounds on the registration SMS on a clock the test moves: each bound
// slides with the clock, refusals count nothing, what is held drops out with
// its window, and the setting of each bound.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "fakes/log_capture.hpp"
#include "integrations/sms_service/send_bounds.hpp"
#include "integrations/sms_service/sms_service.hpp"

namespace {

using namespace std::chrono_literals;
using sms_service::SendBounds;
using Past = SendBounds::Past;

// A clock that stands still until the test moves it.
struct TestClock {
    SendBounds::Clock::time_point now{};
    SendBounds::Now Fn() {
        return [this] { return now; };
    }
};

TEST(SmsSendBounds, EachBoundSlidesWithTheClock) {
    TestClock clock;
    SendBounds bounds(clock.Fn());
    bounds.SetLimits({3, 2, 5});
    struct Step {
        std::chrono::seconds at;  // from the start
        const char* phone;
        const char* address;
        Past past;
        bool tell = false;
    };
    const Step steps[] = {
        {0s, "p1", "a1", Past::Nothing},
        {0s, "p1", "a2", Past::Nothing},
        {0s, "p1", "a3", Past::Nothing},
        {0s, "p1", "a4", Past::Phone},  // the phone's third SMS of the hour is its last
        {0s, "p2", "a1", Past::Nothing},
        {0s, "p3", "a1", Past::Address},  // a1 asked twice within the minute
        {59s, "p3", "a1", Past::Address},
        {60s, "p3", "a1", Past::Nothing},  // a minute on, a1 may ask again
        {60s, "p4", "a5", Past::Ceiling, true},  // five in the hour: the operator is told
        {61s, "p5", "a6", Past::Ceiling, false},  // once an hour only
        {3599s, "p1", "a7", Past::Phone},
        {3600s, "p1", "a7", Past::Nothing},  // the SMS of the first second are an hour old
        {3600s, "p6", "a8", Past::Nothing},
        {3600s, "p7", "a9", Past::Nothing},
        {3600s, "p8", "a10", Past::Nothing},  // five again: p3 of 60s, p1, p6, p7, p8
        {3600s, "p9", "a11", Past::Ceiling, false},
        {3660s, "p10", "a12", Past::Nothing},  // p3 of 60s dropped out
        {3660s, "p11", "a13", Past::Ceiling, true},  // an hour after the operator was told
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.at.count()) + "s " + s.phone + " from " + s.address);
        clock.now = SendBounds::Clock::time_point{} + s.at;
        const SendBounds::Verdict v = bounds.Take(s.phone, s.address);
        EXPECT_EQ(v.past, s.past);
        EXPECT_EQ(v.tell_operator, s.tell);
    }
}

// Refused callers add nothing; what was let through drops out after its hour
// (an address after its minute), so nothing outlives the SMS of the last hour.
TEST(SmsSendBounds, WhatIsHeldDropsOutWithItsWindow) {
    TestClock clock;
    SendBounds bounds(clock.Fn());
    bounds.SetLimits({3, 20, 1000});
    for (int i = 0; i < 50000; ++i) {
        clock.now += 10ms;
        bounds.Take("phone" + std::to_string(i), "addr" + std::to_string(i % 97));
    }
    SendBounds::Held held = bounds.HeldNow();
    EXPECT_EQ(held.sms, 1000u);
    EXPECT_EQ(held.phones, 1000u);
    EXPECT_LE(held.addresses, 97u);

    clock.now += 1min;
    held = bounds.HeldNow();
    EXPECT_EQ(held.sms, 1000u);
    EXPECT_EQ(held.addresses, 0u);

    clock.now += 1h;
    held = bounds.HeldNow();
    EXPECT_EQ(held.sms, 0u);
    EXPECT_EQ(held.phones, 0u);
    EXPECT_EQ(bounds.Take("phone0", "addr0").past, Past::Nothing);
}

// Registrations on many threads at once: the ceiling lets exactly its number through.
TEST(SmsSendBounds, ConcurrentTakersShareTheCeiling) {
    SendBounds bounds;
    bounds.SetLimits({3, 100000, 500});
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string n = std::to_string(t * 1000 + i);
                if (bounds.Take("p" + n, "a" + std::to_string(t)).past == Past::Nothing) ++granted;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(granted.load(), 500);
}

TEST(SmsSendBounds, SettingsGiveTheBoundsOrTheirDefaults) {
    struct Case {
        const char* phone;
        const char* address;
        const char* hour;
        SendBounds::Limits want;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"", "", "", {3, 20, 1000}, {}},
        {"1", "5", "100000", {1, 5, 100000}, {}},
        {"0", "-1", "100001", {3, 20, 1000},
         {"captive_sms_phone_hour_max is not a whole number from 1 to 100000: 0; 3 is used",
          "captive_sms_address_minute_max is not a whole number from 1 to 100000: -1; 20 is used",
          "captive_sms_hour_max is not a whole number from 1 to 100000: 100001; 1000 is used"}},
        {"two", "2.5", " 7", {3, 20, 1000},
         {"captive_sms_phone_hour_max is not a whole number from 1 to 100000: two; 3 is used",
          "captive_sms_address_minute_max is not a whole number from 1 to 100000: 2.5; 20 is used",
          "captive_sms_hour_max is not a whole number from 1 to 100000:  7; 1000 is used"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.phone) + "/" + c.address + "/" + c.hour);
        config::SmsSettings settings;
        settings.phone_hour_max = c.phone;
        settings.address_minute_max = c.address;
        settings.hour_max = c.hour;
        testenv::LogCapture log;
        sms_service::Configure(settings);
        const SendBounds::Limits got = sms_service::RegistrationBounds().CurrentLimits();
        EXPECT_EQ(got.per_phone_hour, c.want.per_phone_hour);
        EXPECT_EQ(got.per_address_minute, c.want.per_address_minute);
        EXPECT_EQ(got.per_hour, c.want.per_hour);
        for (const auto& e : c.errors) EXPECT_TRUE(log.Has(logging::Level::Error, e)) << log.All();
        if (c.errors.empty()) {
            EXPECT_FALSE(log.HasPrefix(logging::Level::Error, "captive_sms_")) << log.All();
        }
    }
    sms_service::Configure({});
}

}  // namespace
