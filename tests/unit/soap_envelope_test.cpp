// The SOAP protocol's time and amount forms.

#include <gtest/gtest.h>

#include "agents/soap/envelope.hpp"

namespace {

using osmp::soap::FormatUTC;
using osmp::soap::FormatUTCNanos;
using osmp::soap::Hundredths;
using osmp::soap::ParseRFC3339;

// Results are nanoseconds since 1970. An offset is taken away from the local time: midnight at
// +05:00 is five hours earlier in UTC, at -00:30 half an hour later. Digits past the ninth are
// cut, so .1234567891 gives 123456789.
TEST(SoapTimes, ParsesRfc3339) {
    const std::vector<std::pair<std::string, int64_t>> good = {
        {"2024-01-01T00:00:00Z", 1704067200000000000},
        {"2024-01-01T00:00:00+05:00", 1704067200000000000 - 5 * 3600 * 1000000000LL},
        {"2024-01-01T00:00:00-00:30", 1704067200000000000 + 1800 * 1000000000LL},
        {"2023-11-14T22:13:20.999999999Z", 1700000000999999999},
        {"2023-11-14T22:13:20.5Z", 1700000000500000000},
        {"2023-11-14T22:13:20.1234567891Z", 1700000000123456789},
        {"2024-02-29T23:59:59Z", 1709251199000000000},
        {"1969-12-31T23:59:59Z", -1000000000},
    };
    for (const auto& [text, want] : good) {
        int64_t got = 0;
        EXPECT_TRUE(ParseRFC3339(text, got)) << text;
        EXPECT_EQ(got, want) << text;
    }
    // The format is strict: capital T and Z, a colon in the offset, no blanks around. The year
    // 3000 is well formed but its nanoseconds exceed 64 bits, which end in 2262.
    for (const std::string bad :
         {"", "2024-01-01", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01t00:00:00Z",
          "2024-01-01T00:00:00z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0500", "2024-01-01T00:00:00+24:00",
          "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z",
          "24-01-01T00:00:00Z", "2024-01-01T00:00:00Z ", " 2024-01-01T00:00:00Z", "3000-01-01T00:00:00Z"}) {
        int64_t got = 0;
        EXPECT_FALSE(ParseRFC3339(bad, got)) << bad;
    }
}

TEST(SoapTimes, FormatsUtcToTheSecond) {
    EXPECT_EQ(FormatUTC(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatUTC(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatUTCNanos(1700000000999999999), "2023-11-14T22:13:20Z");
    // One nanosecond before 1970 belongs to the second before it; division that truncates toward
    // zero would give 1970-01-01T00:00:00Z.
    EXPECT_EQ(FormatUTCNanos(-1), "1969-12-31T23:59:59Z");
}

TEST(SoapAmounts, HundredthsTruncateTowardZero) {
    // 0.29 times 100 is just under 29 in a double, hence 28. 1e20 gives 1e22, too large for a
    // 64-bit integer, so the digits cannot come from one.
    const std::vector<std::pair<double, std::string>> cases = {
        {150.0, "15000"}, {0.29, "28"}, {-12.345, "-1234"}, {0, "0"}, {4.9, "490"}, {1e20, "10000000000000000000000"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(Hundredths(value), want) << value;
}

}  // namespace
