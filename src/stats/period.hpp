#pragma once
// The period of a statistics request, read from its query parameters
// `range`, `start_date` and `end_date` (first values only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/stats.hpp"

namespace stats {

// A year as the statistics count it: 365.25 days. Also the longest period a
// customer may ask for, and how much the report cache keeps.
inline constexpr int64_t kYearSeconds = 31557600;
inline constexpr int64_t kDaySeconds = 86400;

// The key of a period given by start and end dates (the cache reads it as
// "not the whole year").
inline constexpr const char* kDatesKey = "42";
// The key that asks the report cache for everything it holds.
inline constexpr const char* kWholeYearKey = "12";

struct Period {
    std::string Key;  // the range value ("1", "3", "6", "12") or kDatesKey
    db::RangeDate Range;
};

// Reads the period at the time now. Each argument is the parameter's first
// value, nothing when it is absent.
//   - a non-empty range of 1, 3, 6 or 12 months (30.4375 days each) ends now;
//     any other non-empty value is refused;
//   - otherwise both dates must be there and not both empty; each is a signed
//     decimal integer (anything else counts as 0, a value beyond 64 bits as
//     the nearest limit); a start or an end more than a year ago is refused;
//     a start in the future becomes a day ago, and then an end before the
//     start becomes the start plus a day.
// A refusal returns false with the message for the customer; refusals and
// corrections are logged at Error.
bool ReadPeriod(const std::optional<std::string>& range, const std::optional<std::string>& startDate,
                const std::optional<std::string>& endDate, int64_t now, Period& out, std::string* message);

// A date parameter as Unix seconds (see ReadPeriod).
int64_t ParseUnixSeconds(std::string_view text);

}  // namespace stats
