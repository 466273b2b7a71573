// The pure parts of the statistics: the request's period, the amount and
// traffic texts, archive table names and the report cache's refresh period.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/stats.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/settings.hpp"
#include "stats/period.hpp"
#include "stats/report_cache.hpp"

namespace {

using logging::Level;
using testenv::LogCapture;
using Opt = std::optional<std::string>;

// A fixed present handed to the functions under test, which makes the expected periods exact.
constexpr int64_t kNow = 1700000000;
// 365.25 days of 86400 seconds. The ranges are parts of it: one month is a twelfth, 2629800
// seconds, and three months are 7889400.
constexpr int64_t kYear = 31557600;

// These texts are compared whole, both with the message given back and with the logged line, so a
// change of wording must be made on both sides.
const std::string kRangeMsg = "Url Param 'range' has unsupported, value in [1,3,6,12] allowed";
const std::string kMissingMsg = "Url Param 'start_date' or 'end_date' is missing";
const std::string kStartMsg = "startDate less than year ago. Max report timerange is year";
const std::string kEndMsg = "endDate less than year ago. Max report timerange is year";
// This and the next text belong to corrections, not refusals: the period is still accepted, and
// the text appears only in the log.
const std::string kStartFixed = "startDate > now , set startDate = (Current Unixtimestamp - seconds of the day)";
const std::string kEndFixed = "endData < startDate , set EndDate = (Current Unixtimestamp + seconds of the day)";

std::string S(int64_t v) { return std::to_string(v); }

TEST(StatsPeriod, ReadPeriod) {
    struct Case {
        std::string name;
        // An absent parameter and an empty one are different inputs here, hence optional. An empty
        // range falls through to the dates, just as an absent one does.
        Opt range, start, end;
        std::string refusal{};  // empty: accepted
        std::string key{};
        int64_t from = 0, to = 0;
        std::vector<std::string> errors{};  // Error lines of a correction
    };
    // Corrections run in order, start first. A start an hour ahead becomes kNow - 86400; an end of
    // kNow - 90000 is then before it and becomes start plus 86400, which is kNow, and both lines
    // are logged. A period given by dates has the key "42", one given by range has the range
    // itself.
    const std::vector<Case> cases{
        {"one month", "1", {}, {}, "", "1", kNow - 2629800, kNow},
        {"three months", "3", {}, {}, "", "3", kNow - 7889400, kNow},
        {"six months", "6", {}, {}, "", "6", kNow - 15778800, kNow},
        {"a year", "12", {}, {}, "", "12", kNow - kYear, kNow},
        {"range wins over dates", "3", S(kNow - 10), S(kNow), "", "3", kNow - 7889400, kNow},
        {"range 2", "2", S(kNow - 10), S(kNow), kRangeMsg},
        {"range 1x", "1x", {}, {}, kRangeMsg},
        {"range 24", "24", {}, {}, kRangeMsg},
        {"empty range, no dates", "", {}, {}, kMissingMsg},
        {"start alone", {}, S(kNow - 10), {}, kMissingMsg},
        {"end alone", {}, {}, S(kNow), kMissingMsg},
        {"both empty", {}, "", "", kMissingMsg},
        {"empty range falls to the dates", "", S(kNow - 100), S(kNow - 50), "", "42", kNow - 100, kNow - 50},
        {"start not a number counts as 0", {}, "abc", S(kNow), kStartMsg},
        {"empty end counts as 0", {}, S(kNow - 10), "", kEndMsg},
        {"start a year and a second ago", {}, S(kNow - kYear - 1), S(kNow), kStartMsg},
        {"start exactly a year ago", {}, S(kNow - kYear), S(kNow), "", "42", kNow - kYear, kNow},
        {"end before a year ago", {}, S(kNow - 10), S(kNow - kYear - 1), kEndMsg},
        {"end in the future kept", {}, S(kNow - 10), S(kNow + 500), "", "42", kNow - 10, kNow + 500},
        {"plus sign", {}, "+" + S(kNow - 10), S(kNow), "", "42", kNow - 10, kNow},
        {"start an hour ahead becomes a day ago", {}, S(kNow + 3600), S(kNow + 7200), "", "42", kNow - 86400,
         kNow + 7200, {kStartFixed}},
        {"then an end before it becomes start plus a day", {}, S(kNow + 3600), S(kNow - 90000), "", "42",
         kNow - 86400, kNow, {kStartFixed, kEndFixed}},
        {"end before start", {}, S(kNow - 500), S(kNow - 600), "", "42", kNow - 500, kNow - 500 + 86400,
         {kEndFixed}},
        {"start beyond 64 bits is the upper limit", {}, "99999999999999999999", S(kNow), "", "42", kNow - 86400,
         kNow, {kStartFixed}},
        {"start below 64 bits is the lower limit", {}, "-99999999999999999999", S(kNow), kStartMsg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        stats::Period p;
        std::string message;
        const bool ok = stats::ReadPeriod(c.range, c.start, c.end, kNow, p, &message);
        std::vector<std::string> errors;
        // Nothing but Error lines may appear, whether the period is refused or corrected.
        for (const auto& [level, text] : log.Take()) {
            EXPECT_EQ(level, Level::Error);
            errors.push_back(text);
        }
        // A refusal must log its message exactly once. The period is not looked at afterwards, as
        // a refused row has no expected one.
        if (!c.refusal.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, c.refusal);
            EXPECT_EQ(errors, std::vector<std::string>{c.refusal});
            continue;
        }
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(p.Key, c.key);
        EXPECT_EQ(p.Range.StartDate, c.from);
        EXPECT_EQ(p.Range.EndDate, c.to);
        // Compares order as well as text; a row without corrections expects an empty log.
        EXPECT_EQ(errors, c.errors);
    }
}

// Text that is not wholly a number gives 0, while a number beyond 64 bits is held at the nearer
// limit. ReadPeriod's rows show the effect: 0 is refused as older than a year, the upper limit
// counts as a start in the future.
TEST(StatsPeriod, ParseUnixSeconds) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    const std::vector<std::pair<std::string, int64_t>> cases{
        {"0", 0},
        {"1700000000", 1700000000},
        {"-5", -5},
        {"+5", 5},
        {"", 0},
        {"+", 0},
        {"12a", 0},
        {" 12", 0},
        {"1.5", 0},
        {"--5", 0},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"-9223372036854775808", min},
        {"-9223372036854775809", min},
        {"123456789012345678901234", max},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(stats::ParseUnixSeconds(text), want) << text;
}

TEST(StatsLines, PaymentAndChargeTexts) {
    struct Case {
        double amount;
        std::string text;
    };
    // The sign is written for zero and positive amounts too. 1.005 gives 1.00 because the double
    // lies just below it, and -0.001 keeps its minus after rounding.
    for (const Case& c : std::vector<Case>{{0, "+0.00"}, {-3, "-3.00"}, {100, "+100.00"}, {12.345, "+12.35"},
                                           {1.005, "+1.00"}, {-0.001, "-0.00"}})
        EXPECT_EQ(db::FormatPaymentAmount(c.amount), c.text) << c.amount;

    struct Charge {
        double discountWithTax;
        std::string service, event, text;
    };
    // A charge is shown from the customer's side, so its sign is turned: 12.5 becomes -12.50. A
    // negative charge gives money back, reads +4.00 and is named "Payment revoke" in place of the
    // service.
    for (const Charge& c : std::vector<Charge>{{12.5, "Internet", "Internet", "-12.50"},
                                               {-4, "Internet", "Payment revoke", "+4.00"},
                                               {0.001, "Tv", "Tv", "-0.00"}}) {
        db::Statistics line = db::ChargeLine(7, 99, c.discountWithTax, c.service);
        EXPECT_EQ(line, (db::Statistics{7, c.event, 99, c.text})) << c.discountWithTax;
    }
}

// Each side is a whole count, a dot, and the second number divided by 1024 with the remainder
// dropped. The part after the dot is thus no decimal fraction: 1048575 gives 1023, and 5000 gives
// 4. Negative values truncate toward zero, so -2047 gives -1.
TEST(StatsLines, InOutGbytes) {
    EXPECT_EQ(db::InOutGbytes(2, 1024, 0, 999), "2.1/0.0");
    EXPECT_EQ(db::InOutGbytes(0, 0, 0, 0), "0.0/0.0");
    EXPECT_EQ(db::InOutGbytes(1, 1048575, 3, 2047), "1.1023/3.1");
    EXPECT_EQ(db::InOutGbytes(0, -2047, -1, 5000), "0.-1/-1.4");
}

TEST(StatsLines, ArchiveTableNames) {
    for (const char* ok : {"dhs_sessions_log_12", "archive.payment_transactions_3", "T1"})
        EXPECT_TRUE(db::IsPlainTableName(ok)) << ok;
    // One dot may part two non-empty names; a second dot, an empty side, blanks, quotes, a hyphen,
    // bytes outside ASCII and an overlong name are refused.
    for (const char* bad : {"", "a b", "a;DROP TABLE x", "a`b", "a.b.c", ".a", "a.", "tbl-1",
                            "t\xc3\xa9", "x123456789012345678901234567890123456789012345678901234567890abcd"})
        EXPECT_FALSE(db::IsPlainTableName(bad)) << bad;
}

TEST(StatsReportCache, RefreshPeriodAndRange) {
    struct Case {
        Opt value;
        int64_t minutes;
        bool logged;
    };
    // Unset and empty give 60 minutes silently. Zero, negative and non-numeric values give 60 with
    // a log line, and a value that is too large is cut to 5259600, also with a line.
    const std::vector<Case> cases{
        {{}, 60, false}, {"", 60, false},  {"15", 15, false},   {"1", 1, false},
        {"0", 60, true}, {"-5", 60, true}, {"1.5", 60, true},   {"abc", 60, true},
        {"99999999999", 5259600, true},
    };
    for (const Case& c : cases) {
        if (c.value) {
            testenv::SetSetting("report_cache_updater_timeout", c.value->c_str());
        } else {
            testenv::UnsetSetting("report_cache_updater_timeout");
        }
        // Opened after the setting is changed, so only what UpdaterPeriodMinutes logs is counted.
        LogCapture log;
        EXPECT_EQ(stats::UpdaterPeriodMinutes(), c.minutes) << c.value.value_or("(unset)");
        EXPECT_EQ(!log.Take().empty(), c.logged) << c.value.value_or("(unset)");
    }
    // Leaves the key unset, so the last row's huge value does not reach other tests.
    testenv::UnsetSetting("report_cache_updater_timeout");

    // Each refresh reaches back before the end of the window before it (the
    // initial fill's, then the previous refresh's) by the time that window's
    // fill took and a minute, up to now.
    db::RangeDate first = stats::RefreshRange(kNow + 3600, kNow, 300);
    // The fill took 300 seconds, and the added minute makes 360 before the earlier window's end.
    EXPECT_EQ(first.StartDate, kNow - 360);
    EXPECT_EQ(first.EndDate, kNow + 3600);
    db::RangeDate next = stats::RefreshRange(kNow + 7205, kNow + 3600, 0);
    // With a fill of 0 seconds the minute alone remains: 3600 - 60 = 3540.
    EXPECT_EQ(next.StartDate, kNow + 3540);
    EXPECT_EQ(next.EndDate, kNow + 7205);
}

}  // namespace
