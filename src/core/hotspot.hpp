#pragma once
// Hotspot (Wi-Fi) sessions in the Orvex core: open, refresh and close them,
// ask for the hotspot tariff, read the card-login prefix; and the hotspot
// record that the portal keeps and sends.
//
// Every operation is one request of the core frame (no retry); no reply is
// (false, "Connection with core not available"). Each reads the record it is
// given only to encode it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/fields.hpp"

namespace core {

// A point in time with nanoseconds. The default value is the zero time,
// 0001-01-01T00:00:00Z (a record that was never seen alive).
struct Timestamp {
    static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

    int64_t unix_seconds = kZeroUnix;
    int32_t nanos = 0;  // 0 .. 999999999

    static Timestamp Now();
    static Timestamp FromUnix(int64_t seconds, int32_t nanos = 0) { return Timestamp{seconds, nanos}; }
    bool IsZero() const { return unix_seconds == kZeroUnix && nanos == 0; }
    int64_t Unix() const { return unix_seconds; }
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with the fraction's trailing zeros dropped (none when it is 0) in
// the server's local zone ("Z" for offset 0); the zero time as
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Timestamp& t);
// "2006-01-02T15:04:05Z07:00" with an optional fraction of up to nine digits.
bool ParseRFC3339(std::string_view text, Timestamp& out, std::string* error);

// One hotspot customer's session as the portal holds it and sends it.
struct HotSpotUser {
    int64_t ClientTariffID = 0;  // the captive-portal tariff; 0 when none is known
    std::string Login;
    std::string Password;
    std::string Key;        // the session key (a version-4 UUID made by the portal)
    std::string IPaddress;  // without a port
    Timestamp LastUpdate;   // when the portal last saw the session alive
    bool IsCardUser = false;
    bool SmsSended = false;  // the registration SMS was sent
};

// Encoding only: a body holding a HotSpotUser is read with DecodeHotSpotUser,
// which checks the time text.
template <class S, class V>
    requires std::is_same_v<std::remove_const_t<S>, HotSpotUser>
void JsonFields(S& s, V& v) {
    static_assert(std::is_const_v<S>, "read a HotSpotUser with DecodeHotSpotUser");
    v("captive_tariff_id", s.ClientTariffID);
    v("login", s.Login);
    v("password", s.Password);
    v("key", s.Key);
    v("ip_address", s.IPaddress);
    const std::string lastUpdate = FormatRFC3339Nano(s.LastUpdate);
    v("last_update_on_portal", lastUpdate);
    v("is_card_user", s.IsCardUser);
    v("SmsSended", s.SmsSended);
}

// Reads the first JSON value of text as a HotSpotUser: a member of the wrong
// type, or a last_update_on_portal that is neither null nor an RFC 3339 text,
// fails the whole read (out then untouched). What follows the value is ignored.
bool DecodeHotSpotUser(std::string_view text, HotSpotUser& out, std::string* error);

// The body of CloseHotSpotSession.
struct HotSpotCloseSession {
    std::string Key;
    std::string IPaddress;
};

JSON_FIELDS(HotSpotCloseSession) {
    v("key", s.Key);
    v("ip_address", s.IPaddress);
}

// The core's reply to the three session operations.
struct CoreRespRefreshHSsession {
    int64_t UserID = 0;
};

JSON_FIELDS(CoreRespRefreshHSsession) { v("user_id", s.UserID); }

// The body of the captive portal's client log-in.
struct CaptiveUserLogin {
    int64_t UserID = 0;
    std::string Password;
    std::string Login;
    std::string IPaddress;
};

JSON_FIELDS(CaptiveUserLogin) {
    v("UserID", s.UserID);
    v("password", s.Password);
    v("login", s.Login);
    v("ip_address", s.IPaddress);
}

// The result of the three session operations.
struct HSResult {
    bool ok = false;
    std::string message;  // "OK" on success
    CoreRespRefreshHSsession resp;
};

// POST /settings/add_user_hs_tariff. Refused: the reply's error member.
HSResult AddUserHStariff(const HotSpotUser& user);
// POST /settings/init_hs_session. Refused: the reply's error member.
HSResult InitHSsession(const HotSpotUser& user);
// POST /settings/refresh_hs_session. Refused: the whole reply body.
HSResult UpdateHSUser(const HotSpotUser& user);

// GET /settings/card_prefix: (true, the prefix) or (false, the message).
struct CardPrefixResult {
    bool ok = false;
    std::string text;
};
CardPrefixResult GetCardPrefix();

// POST /settings/close_hs_session: true only for 200 with result "ok";
// any other answer is (false, "") with the body logged at Debug.
struct CloseResult {
    bool ok = false;
    std::string message;
};
CloseResult CloseHotSpotSession(const HotSpotCloseSession& session);

}  // namespace core
