/*
 * Sends hotspot requests to the core and turns each reply into a small result, and converts
 * hotspot records and their times to and from JSON text. The three session calls share
 * sessionOperation, while the card prefix and closing a session read their replies themselves.
 * Encoding a user formats its time with FormatRFC3339Nano; decoding goes through HotSpotUserBody,
 * whose time text ParseRFC3339 must accept before the caller's record is touched. Nothing is kept
 * here between calls.
 */
#include "core/hotspot.hpp"

#include <chrono>
#include <ctime>
#include <optional>

#include "core/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace core {

namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down, where plain division rounds toward zero: -1 over 86400 gives -1, not 0, so the last
// second before 1970 falls on day -1. b must not be zero.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// v must be 0 to 99: the tens digit is not reduced, so 100 would give a character past '9'.
void append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// The width counts digits without the sign, and a longer number is not cut: with width 4, 5
// becomes 0005 and -5 becomes -0005.
void appendN(std::string& out, int64_t v, int width) {
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (v < 0) out.push_back('-');
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
    out += digits;
}

// The zone offset in seconds east of UTC at that instant, in the server's zone.
long localOffset(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // An instant that cannot be broken down into calendar fields is treated as UTC.
    if (!localtime_r(&t, &tm)) return 0;
    return tm.tm_gmtoff;
}

// A cursor over the text being parsed. It holds only a view, so the text must outlive it.
struct ParseState {
    std::string_view s;
    size_t pos = 0;

    // Reads exactly n digits, or fails with pos and out unchanged.
    bool digits(size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += n;
        out = v;
        return true;
    }
    // Moves on only when the character matches, so a caller can test for an optional part and then
    // try another.
    bool literal(char c) {
        if (pos >= s.size() || s[pos] != c) return false;
        ++pos;
        return true;
    }
};

// The reply of the three session operations.
HSResult sessionOperation(const char* path, const HotSpotUser& user, bool wholeBodyAsMessage) {
    HSResult result;
    std::string body;
    std::string error;
    // A record that cannot be encoded is never sent; the encoder's reason becomes the message.
    if (!json::Marshal(user, body, &error)) {
        result.message = error;
        return result;
    }
    Exchange ex = Send("POST", path, &body);
    if (!ex.ok) {
        logging::Error(ex.error);
        result.message = kConnectionNotAvailable;
        return result;
    }
    if (ex.status == 200) {
        // The status alone decides success: the outcome of decoding the body is not looked at.
        json::Unmarshal(ex.body, result.resp, json::Mode::Lenient);
        result.ok = true;
        result.message = "OK";
        return result;
    }
    logging::Error(ex.body);
    ErrorFromCore refusal;
    json::Unmarshal(ex.body, refusal, json::Mode::Lenient);
    logging::Error(refusal.Error);
    result.resp = CoreRespRefreshHSsession{};
    // Only UpdateHSUser asks for the whole body; the other two hand on just the error member.
    result.message = wholeBodyAsMessage ? ex.body : refusal.Error;
    return result;
}

// The wire form of a HotSpotUser being read: the time stays text until checked.
struct HotSpotUserBody {
    int64_t ClientTariffID = 0;
    std::string Login;
    std::string Password;
    std::string Key;
    std::string IPaddress;
    // Stays empty when the body gives no time, which DecodeHotSpotUser turns into the zero time.
    std::optional<std::string> LastUpdate;
    bool IsCardUser = false;
    bool SmsSended = false;
};

// These names must match those JsonFields writes for a HotSpotUser, or a record written by one
// would not be read back by the other.
JSON_FIELDS(HotSpotUserBody) {
    v("captive_tariff_id", s.ClientTariffID);
    v("login", s.Login);
    v("password", s.Password);
    v("key", s.Key);
    v("ip_address", s.IPaddress);
    v("last_update_on_portal", s.LastUpdate);
    v("is_card_user", s.IsCardUser);
    v("SmsSended", s.SmsSended);
}

// Covers both outcomes: the prefix is used for a 200, the error text for any other status.
struct CardPrefixReply {
    std::string CardPrefix;
    std::string Error;
};

JSON_FIELDS(CardPrefixReply) {
    v("card_prefix", s.CardPrefix);
    v("error", s.Error);
}

struct CloseReply {
    std::string Result;
};

JSON_FIELDS(CloseReply) { v("result", s.Result); }

}  // namespace

Timestamp Timestamp::Now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    Timestamp t;
    // Rounding down keeps nanos within 0 to 999999999 before 1970 too: -1 ns becomes second -1
    // with nanos 999999999.
    t.unix_seconds = floorDiv(ns, 1000000000);
    t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1000000000);
    return t;
}

std::string FormatRFC3339Nano(const Timestamp& t) {
    // The zero time skips the local zone, which could shift it away from its fixed text.
    const long offset = t.IsZero() ? 0 : localOffset(t.unix_seconds);
    const int64_t local = t.unix_seconds + offset;
    // The offset is added first, so day and clock time are both local. With offset 0, 90061 gives
    // day 1 and 3661 seconds left: 1970-01-02T01:01:01.
    const int64_t dayNumber = floorDiv(local, kSecondsPerDay);
    const int64_t secondOfDay = local - dayNumber * kSecondsPerDay;
    const year_month_day date{sys_days{days{dayNumber}}};

    std::string out;
    out.reserve(40);
    appendN(out, static_cast<int>(date.year()), 4);
    out.push_back('-');
    append2(out, static_cast<int>(static_cast<unsigned>(date.month())));
    out.push_back('-');
    append2(out, static_cast<int>(static_cast<unsigned>(date.day())));
    out.push_back('T');
    append2(out, static_cast<int>(secondOfDay / 3600));
    out.push_back(':');
    append2(out, static_cast<int>(secondOfDay / 60 % 60));
    out.push_back(':');
    append2(out, static_cast<int>(secondOfDay % 60));
    if (t.nanos != 0) {
        std::string fraction;
        // Padded to nine digits before the trailing zeros go, since the leading ones carry the
        // value: 5000000 becomes 005000000, then .005.
        appendN(fraction, t.nanos, 9);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out.push_back('.');
        out += fraction;
    }
    if (offset == 0) {
        out.push_back('Z');
    } else {
        // The sign is written apart, so the division works on the magnitude: 19800 gives 330
        // minutes and +05:30, -12600 gives -03:30.
        long minutes = (offset < 0 ? -offset : offset) / 60;
        out.push_back(offset < 0 ? '-' : '+');
        append2(out, static_cast<int>(minutes / 60));
        out.push_back(':');
        append2(out, static_cast<int>(minutes % 60));
    }
    return out;
}

bool ParseRFC3339(std::string_view text, Timestamp& out, std::string* error) {
    // Every refusal goes through here before out is written, so out keeps its old value. error may
    // be null.
    auto fail = [&] {
        if (error) {
            *error = "parsing time " + json::Quote(text) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse " +
                     json::Quote(text) + " as RFC 3339";
        }
        return false;
    };
    ParseState p{text, 0};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!p.digits(4, y) || !p.literal('-') || !p.digits(2, mo) || !p.literal('-') || !p.digits(2, d) ||
        !p.literal('T') || !p.digits(2, h) || !p.literal(':') || !p.digits(2, mi) || !p.literal(':') ||
        !p.digits(2, sec)) {
        return fail();
    }
    int64_t nanos = 0;
    if (p.literal('.')) {
        size_t count = 0;
        while (p.pos < text.size() && text[p.pos] >= '0' && text[p.pos] <= '9') {
            // Digits past the ninth are consumed but dropped, without rounding.
            if (count < 9) nanos = nanos * 10 + (text[p.pos] - '0');
            ++count;
            ++p.pos;
        }
        // A point must be followed by at least one digit.
        if (count == 0) return fail();
        // Scales a short fraction up to nanoseconds: .25 is read as 25 and becomes 250000000.
        for (size_t i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (!p.literal('Z')) {
        if (p.pos >= text.size() || (text[p.pos] != '+' && text[p.pos] != '-')) return fail();
        const int sign = text[p.pos] == '-' ? -1 : 1;
        ++p.pos;
        int oh = 0, om = 0;
        if (!p.digits(2, oh) || !p.literal(':') || !p.digits(2, om) || oh > 23 || om > 59) return fail();
        offset = sign * (oh * 3600 + om * 60);
    }
    // Anything left after the zone fails the whole text.
    if (p.pos != text.size()) return fail();
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The date is checked before it is converted to days, which refuses month 13 or 30 February.
    // Second 60 is refused as well.
    if (!date.ok() || h > 23 || mi > 59 || sec > 59) return fail();
    const int64_t dayNumber = sys_days{date}.time_since_epoch().count();
    // The offset is east of UTC, so it is subtracted: 1970-01-01T02:00:00+02:00 gives 7200 - 7200
    // = 0.
    out.unix_seconds = dayNumber * kSecondsPerDay + h * 3600 + mi * 60 + sec - offset;
    out.nanos = static_cast<int32_t>(nanos);
    return true;
}

bool DecodeHotSpotUser(std::string_view text, HotSpotUser& out, std::string* error) {
    // Decoded into a local body, so a failure halfway through leaves nothing half-filled in out.
    HotSpotUserBody body;
    if (!json::DecodeFirst(text, body, json::Mode::Strict, error)) return false;
    Timestamp lastUpdate;
    if (body.LastUpdate && !ParseRFC3339(*body.LastUpdate, lastUpdate, error)) return false;
    out.ClientTariffID = body.ClientTariffID;
    out.Login = std::move(body.Login);
    out.Password = std::move(body.Password);
    out.Key = std::move(body.Key);
    out.IPaddress = std::move(body.IPaddress);
    out.LastUpdate = lastUpdate;
    out.IsCardUser = body.IsCardUser;
    out.SmsSended = body.SmsSended;
    return true;
}

HSResult AddUserHStariff(const HotSpotUser& user) {
    return sessionOperation("/settings/add_user_hs_tariff", user, false);
}

HSResult InitHSsession(const HotSpotUser& user) { return sessionOperation("/settings/init_hs_session", user, false); }

HSResult UpdateHSUser(const HotSpotUser& user) { return sessionOperation("/settings/refresh_hs_session", user, true); }

CardPrefixResult GetCardPrefix() {
    Exchange ex = Send("GET", "/settings/card_prefix", nullptr);
    if (!ex.ok) {
        logging::Error(ex.error);
        return {false, kConnectionNotAvailable};
    }
    CardPrefixReply reply;
    std::string decodeError;
    // Decoded before the status is looked at, because a refusal's message comes from the same
    // reply.
    const bool decoded = json::DecodeFirst(ex.body, reply, json::Mode::Strict, &decodeError);
    if (ex.status == 200) return {true, reply.CardPrefix};
    if (!decoded) logging::Error(decodeError);
    logging::Error(reply.Error);
    return {false, reply.Error};
}

CloseResult CloseHotSpotSession(const HotSpotCloseSession& session) {
    std::string body;
    std::string error;
    if (!json::Marshal(session, body, &error)) return {false, error};
    Exchange ex = Send("POST", "/settings/close_hs_session", &body);
    if (!ex.ok) {
        logging::Error(ex.error);
        return {false, kConnectionNotAvailable};
    }
    CloseReply reply;
    // If no result could be read, Result stays empty and the check below refuses the reply.
    json::DecodeFirst(ex.body, reply, json::Mode::Lenient);
    if (ex.status == 200 && reply.Result == "ok") return {true, "OK"};
    logging::Debug(ex.body);
    // The empty message sets this answer apart from a core that could not be reached, which has a
    // text of its own.
    return {false, ""};
}

}  // namespace core
