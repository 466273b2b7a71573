/*
 * Turns a request's query values into a window of Unix seconds and a key, or into a refusal text.
 * A non-empty range decides alone, and the dates are then not looked at. The caller supplies the
 * clock, no state is kept, and the output period is written only on acceptance.
 */
#include "stats/period.hpp"

#include <charconv>
#include <limits>

#include "log/log.hpp"

namespace stats {

namespace {

constexpr const char* kErrRange = "Url Param 'range' has unsupported, value in [1,3,6,12] allowed";
constexpr const char* kErrMissing = "Url Param 'start_date' or 'end_date' is missing";
constexpr const char* kErrStart = "startDate less than year ago. Max report timerange is year";
constexpr const char* kErrEnd = "endDate less than year ago. Max report timerange is year";

// The length of a range in seconds: months of 30.4375 days.
std::optional<int64_t> rangeSeconds(const std::string& value) {
    if (value == "1") return 2629800;
    if (value == "3") return 7889400;
    if (value == "6") return 15778800;
    if (value == "12") return kYearSeconds;
    return std::nullopt;
}

// Returns false so a caller can log, report and leave in one statement; a null message skips only
// the copy.
bool refuse(const char* text, std::string* message) {
    logging::Error(text);
    if (message) *message = text;
    return false;
}

}  // namespace

int64_t ParseUnixSeconds(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    uint64_t magnitude = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Checked before overflow: from_chars consumes all the digits even when the value is too
    // large, so twenty nines go on to the limit below, while the same digits followed by a letter
    // give 0.
    if (res.ptr != text.data() + text.size()) return 0;
    if (res.ec == std::errc::invalid_argument) return 0;
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (res.ec == std::errc::result_out_of_range || magnitude > maxPositive + (negative ? 1 : 0))
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (negative) return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                                      : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

bool ReadPeriod(const std::optional<std::string>& range, const std::optional<std::string>& startDate,
                const std::optional<std::string>& endDate, int64_t now, Period& out, std::string* message) {
    if (range && !range->empty()) {
        auto seconds = rangeSeconds(*range);
        if (!seconds) return refuse(kErrRange, message);
        out.Key = *range;
        out.Range = db::RangeDate{now - *seconds, now};
        return true;
    }
    // One empty date beside a filled one passes here, reads as 0 and is then refused as too old.
    if (!startDate || !endDate || (startDate->empty() && endDate->empty())) return refuse(kErrMissing, message);
    int64_t start = ParseUnixSeconds(*startDate);
    int64_t end = ParseUnixSeconds(*endDate);
    const int64_t yearAgo = now - kYearSeconds;
    if (start < yearAgo) return refuse(kErrStart, message);
    if (end < yearAgo) return refuse(kErrEnd, message);
    // The start is corrected first because the end is compared with the result: with now
    // 1000000000, start 1000000500 and end 999900000, the start becomes 999913600 and the end
    // 1000000000.
    if (start > now) {
        logging::Error("startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)");
        start = now - kDaySeconds;
    }
    if (end < start) {
        logging::Error("endData < startDate , set EndDate = (Current Unixtimestamp + seconds of the day)");
        end = start + kDaySeconds;
    }
    out.Key = kDatesKey;
    out.Range = db::RangeDate{start, end};
    return true;
}

}  // namespace stats
