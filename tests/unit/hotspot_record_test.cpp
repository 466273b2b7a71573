// The hotspot record's JSON: its time format in the server's zone, the
// SmsSended key, and the checked reading of a record body.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/hotspot.hpp"
#include "json/json.hpp"

namespace {

// Sets TZ for the test's lifetime.
class Zone {
public:
    // The old value is copied because setenv may invalidate the pointer getenv returned. had_
    // separates an unset TZ from an empty one, and tzset makes the C library read the new value.
    explicit Zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // The environment belongs to the whole process, so without this step later tests would format
    // times in the wrong zone.
    ~Zone() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// 2024-03-31T22:30:05Z
constexpr int64_t kInstant = 1711924205;

TEST(HotspotTime, WrittenInTheServersZoneWithTheFractionTrimmed) {
    struct Case {
        const char* tz;
        int32_t nanos;
        std::string text;
    };
    // POSIX zone strings count offsets westward, so "MSK-3" means three hours ahead of UTC:
    // 22:30:05 on 31 March becomes 01:30:05 on 1 April. Trailing zeros of the fraction are
    // dropped, so 120000000 nanoseconds print as ".12", and a zero fraction loses its dot too.
    const Case cases[] = {
        {"UTC0", 0, "2024-03-31T22:30:05Z"},
        {"UTC0", 500000000, "2024-03-31T22:30:05.5Z"},
        {"UTC0", 123456789, "2024-03-31T22:30:05.123456789Z"},
        {"UTC0", 1000, "2024-03-31T22:30:05.000001Z"},
        {"MSK-3", 0, "2024-04-01T01:30:05+03:00"},
        {"EST5", 120000000, "2024-03-31T17:30:05.12-05:00"},
        {"IST-5:30", 0, "2024-04-01T04:00:05+05:30"},
    };
    for (const auto& c : cases) {
        Zone zone(c.tz);
        EXPECT_EQ(core::FormatRFC3339Nano(core::Timestamp::FromUnix(kInstant, c.nanos)), c.text) << c.tz;
    }
    // The zero timestamp is written in UTC even when the server's zone is three hours ahead.
    Zone zone("MSK-3");
    EXPECT_EQ(core::FormatRFC3339Nano(core::Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(HotspotTime, ParsesRfc3339WithOrWithoutFraction) {
    struct Case {
        std::string text;
        bool ok;
        int64_t unix;
        int32_t nanos;
    };
    // Digits past the ninth are dropped, so ".1234567891" gives 123456789 nanoseconds. Refused are
    // a day or hour that does not exist, a missing offset, a dot without digits, an offset without
    // its colon and trailing text.
    const Case cases[] = {
        {"2024-03-31T22:30:05Z", true, kInstant, 0},
        {"2024-04-01T01:30:05+03:00", true, kInstant, 0},
        {"2024-03-31T17:30:05.12-05:00", true, kInstant, 120000000},
        {"2024-03-31T22:30:05.1234567891Z", true, kInstant, 123456789},
        {"0001-01-01T00:00:00Z", true, core::Timestamp::kZeroUnix, 0},
        {"2024-03-31 22:30:05Z", false, 0, 0},
        {"2024-02-30T22:30:05Z", false, 0, 0},
        {"2024-03-31T24:00:00Z", false, 0, 0},
        {"2024-03-31T22:30:05", false, 0, 0},
        {"2024-03-31T22:30:05.Z", false, 0, 0},
        {"2024-03-31T22:30:05+0300", false, 0, 0},
        {"2024-03-31T22:30:05Zjunk", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        core::Timestamp t;
        std::string error;
        EXPECT_EQ(core::ParseRFC3339(c.text, t, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t.Unix(), c.unix) << c.text;
            EXPECT_EQ(t.nanos, c.nanos) << c.text;
        } else {
            EXPECT_NE(error.find("parsing time"), std::string::npos) << c.text;
        }
    }
}

TEST(HotspotRecord, EncodesEveryMemberInOrder) {
    // The expected text ends in "Z", which would otherwise depend on the zone of the machine
    // running the test.
    Zone zone("UTC0");
    core::HotSpotUser u;
    u.ClientTariffID = 4;
    u.Login = "79001234567";
    u.Password = "p<w>&";
    u.Key = "k";
    u.IPaddress = "10.0.0.7";
    u.LastUpdate = core::Timestamp::FromUnix(kInstant);
    u.SmsSended = true;
    EXPECT_EQ(json::Encode(u),
              "{\"captive_tariff_id\":4,\"login\":\"79001234567\",\"password\":\"p\\u003cw\\u003e\\u0026\","
              "\"key\":\"k\",\"ip_address\":\"10.0.0.7\",\"last_update_on_portal\":\"2024-03-31T22:30:05Z\","
              "\"is_card_user\":false,\"SmsSended\":true}");
}

TEST(HotspotRecord, DecodingChecksTheTimeAndTheTypes) {
    struct Case {
        std::string body;
        bool ok;
    };
    // Text after the first value is tolerated and a null time is accepted, but a Unix number is
    // refused even though it names a valid instant.
    const Case cases[] = {
        {R"({"login":"1234","password":"pw"})", true},
        {R"({"login":"1234","password":"pw","last_update_on_portal":null})", true},
        {R"({"login":"1234","password":"pw","last_update_on_portal":"2024-03-31T22:30:05.5Z"} trailing)", true},
        {R"({"login":"1234","password":"pw","last_update_on_portal":"yesterday"})", false},
        {R"({"login":"1234","password":"pw","last_update_on_portal":1711924205})", false},
        {R"({"login":1234,"password":"pw"})", false},
        {R"({"login":"1234","password":"pw","is_card_user":"yes"})", false},
        {"", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        core::HotSpotUser u;
        // A marker for the failure cases. Several of them hold a valid login before the bad
        // member, so a decoder that wrote members straight into the caller's record would fail
        // here.
        u.Login = "untouched";
        std::string error;
        EXPECT_EQ(core::DecodeHotSpotUser(c.body, u, &error), c.ok) << c.body;
        if (c.ok) {
            EXPECT_EQ(u.Login, "1234");
            EXPECT_EQ(u.Password, "pw");
        } else {
            EXPECT_EQ(u.Login, "untouched") << c.body;
            EXPECT_FALSE(error.empty()) << c.body;
        }
    }
    core::HotSpotUser u;
    // The error pointer may be null. 01:30:05.25 at +03:00 is 22:30:05.25 UTC, and the comparison
    // is between instants, so no Zone is needed.
    ASSERT_TRUE(core::DecodeHotSpotUser(R"({"last_update_on_portal":"2024-04-01T01:30:05.25+03:00"})", u, nullptr));
    EXPECT_EQ(u.LastUpdate, core::Timestamp::FromUnix(kInstant, 250000000));
}

}  // namespace
