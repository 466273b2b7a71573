/*
 * Keeps two process-wide tables, logged-in users by session id and live connections by peer
 * address, and wraps handlers in the checks that rely on them. OpenSession stores a user under a
 * fresh random id and sends that id as a cookie; LoggingMiddleware later looks the id up, renews
 * the entry and puts the user into the request context, where SessionUser finds it. Init reads the
 * configured lifetime before building the tables. It replaces tables created earlier, so it
 * belongs before the first request: references handed out before it do not survive it.
 */
#include "portal/session.hpp"

#include <openssl/rand.h>

#include <ctime>

#include "common/helpers.hpp"
#include "common/redact.hpp"
#include "common/strconv.hpp"
#include "config/config.hpp"
#include "http/origin.hpp"
#include "http/reply.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"

namespace portal {

namespace {

// LoggingMiddleware writes the context entry under this key and SessionUser reads it, so both must
// keep using the type std::shared_ptr<const db::User>.
constexpr const char* kSessionKey = "session";
constexpr const char* kCookieName = "sid_customer";

int64_t g_lifetime_hours = 24;
std::unique_ptr<AuthCache> g_auth_users;
std::unique_ptr<ConnectionsCache> g_conn_cache;

// A 64-bit count of nanoseconds holds about 2,562,000 hours, so 3,000,000 would overflow and is
// cut to 2,000,000. The margin also leaves room to add the result to the present time, as
// OpenSession does for the cookie's expiry.
std::chrono::nanoseconds HoursSafe(int64_t hours) {
    // Keep the product in range; such lifetimes outlast the process anyway.
    constexpr int64_t kMaxHours = 2000000;
    if (hours > kMaxHours) hours = kMaxHours;
    if (hours < -kMaxHours) hours = -kMaxHours;
    return std::chrono::hours(hours);
}

// Makes the tables usable even before Init, with the lifetime known at that moment. The test and
// the creation take no lock; once Init has run, both pointers are set and this only reads them.
void EnsureStores() {
    if (!g_auth_users) g_auth_users = std::make_unique<AuthCache>(HoursSafe(g_lifetime_hours));
    if (!g_conn_cache) g_conn_cache = std::make_unique<ConnectionsCache>(std::chrono::hours(24));
}

}  // namespace

int64_t SessionLifetimeHours() { return g_lifetime_hours; }

void Init() {
    int64_t hours = 0;
    // Parsed into a local first, so a setting that is not a number leaves the default of 24 hours.
    if (common::ParseInt(config::Get("session_lifetime"), hours, nullptr)) g_lifetime_hours = hours;
    g_auth_users = std::make_unique<AuthCache>(HoursSafe(g_lifetime_hours));
    g_conn_cache = std::make_unique<ConnectionsCache>(std::chrono::hours(24));
}

AuthCache& AuthUsers() {
    EnsureStores();
    return *g_auth_users;
}

ConnectionsCache& ConnCache() {
    EnsureStores();
    return *g_conn_cache;
}

// Formats 16 random bytes as 36 characters in groups of 8-4-4-4-12. Nothing is returned when the
// random source fails, so a predictable id is never handed out.
std::optional<std::string> NewUUIDv4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
    // The version and variant bits of a random UUID: 0xA7 in byte 6 becomes 0x47, and 0xF1 in byte
    // 8 becomes 0xB1.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

// When nothing is returned, the 400 reply is already written and the caller only has to stop. With
// writeReply false the cookie is still set, but status and body are left to the caller.
std::optional<std::string> OpenSession(http::Response& resp, const http::Request& req, const db::User& user,
                                       const std::string& logPrefix, const std::string& login, bool writeReply) {
    AuthCache& store = AuthUsers();
    std::optional<std::string> sid;
    // Draws again while the id is already in the table, since storing under a used id would
    // replace another customer's session.
    do {
        sid = NewUUIDv4();
        if (!sid) {
            logging::Error("Session not opened: the random source failed");
            common::SendBadRequest(resp, "Session not opened");
            return std::nullopt;
        }
    } while (store.Get(*sid).has_value());

    http::Cookie cookie;
    cookie.name = kCookieName;
    cookie.value = *sid;
    cookie.expires = std::chrono::system_clock::now() + HoursSafe(g_lifetime_hours);
    http::SetCookie(resp, cookie);
    if (writeReply) {
        resp.status = 200;
        resp.body = "{\"sid_customer\":" + json::Quote(*sid) + "}\n";
    }
    logging::Debug(logPrefix + common::Bounded(login) + ", sid_customer: " + common::ShortSessionID(*sid) +
                   ", ip: " + common::IPForLog(req));
    store.Set(*sid, user, HoursSafe(g_lifetime_hours));
    return sid;
}

std::shared_ptr<const db::User> SessionUser(const http::Request& req) {
    auto it = req.context.find(kSessionKey);
    if (it == req.context.end()) return nullptr;
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // callers have just one failure to handle.
    if (auto p = std::any_cast<std::shared_ptr<const db::User>>(&it->second)) return *p;
    return nullptr;
}

http::Handler BasicMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        logging::Debug("Request " + common::RequestForLog(req));
        // The table's keys are peer addresses and each entry's RemoteAddr is
        // its key, so the entry stored again for the client address is the
        // same record with a new expiry.
        ConnCache().Renew(common::GetIPAdress(req), HoursSafe(g_lifetime_hours));
        next(req, resp);
    };
}

http::Handler LoggingMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        // The header is the fallback for a request without the cookie. A cookie overrides it, and
        // of several cookies with this name the last one counts.
        std::string sid = req.headers.Get("Sec-Websocket-Protocol");
        for (auto& value : req.Cookies(kCookieName)) sid = value;
        // Found: the same User stored again, its lifetime starting now.
        std::shared_ptr<const db::User> user = sid.empty() ? nullptr : AuthUsers().Renew(sid, HoursSafe(g_lifetime_hours));
        if (user) {
            logging::Debug("Accepted, user: " + common::Bounded(user->Login) + ", " + common::RequestForLog(req));
            // Must be set before next runs, because the handlers behind this check get their user
            // through SessionUser.
            req.context[kSessionKey] = user;
            next(req, resp);
            return;
        }
        logging::Debug("Request declined, sid_customer: " + common::ShortSessionID(sid) + ", ip: " + common::IPForLog(req));
        http::Cookie cookie;
        cookie.name = kCookieName;
        cookie.value = sid;  // SetCookie keeps only valid cookie characters
        // An expiry a week in the past makes the browser drop the cookie, even if its clock is
        // some days behind.
        cookie.expires = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
        http::SetCookie(resp, cookie);
        resp.status = 401;
        resp.body = "{\"error\":\"Request is not permitted\"}\n";
    };
}

http::Handler OriginMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        const bool changes = req.method == "POST" || req.method == "PUT" || req.method == "DELETE";
        const std::string origin = req.headers.Get("Origin");
        // Passes requests that change nothing, that carry no Origin, that come without the session
        // cookie (so no log-in is being used), or that come from the portal's own pages.
        if (!changes || origin.empty() || req.Cookies(kCookieName).empty() || SameSiteOrigin(origin)) {
            next(req, resp);
            return;
        }
        // The browser sent the session cookie along with a request that a page
        // of another site made: not the customer's own doing.
        logging::Warn("Cross-site request refused, origin: " + json::Quote(common::Bounded(origin)) + ", " +
                      common::RequestForLog(req));
        resp.status = 403;
        resp.headers.Set("Content-Type", "application/json");
        resp.body = "{\"error\":\"Cross-site request refused\"}\n";
    };
}

// Both sides go through http::OriginOf, so they are compared in the same form. A setting that
// yields no origin is skipped; if neither yields one, every origin counts as foreign.
bool SameSiteOrigin(const std::string& origin) {
    const std::optional<std::string> sent = http::OriginOf(origin);
    if (!sent) return false;
    for (const char* key : {"web_customer_portal_url", "web_customer_portal_api_url"}) {
        const std::optional<std::string> own = http::OriginOf(config::Get(key));
        if (own && *own == *sent) return true;
    }
    return false;
}

// Keeps an address in the table only while a request is being served on it: Active adds it, and
// Idle, Closed or Hijacked removes it.
void updateConnection(const std::string& remoteAddr, http::ConnState state) {
    switch (state) {
        case http::ConnState::Active:
            ConnCache().Set(remoteAddr, Conn{remoteAddr, "active", static_cast<int64_t>(std::time(nullptr))},
                            std::chrono::hours(24));
            break;
        case http::ConnState::Idle:
        case http::ConnState::Closed:
        case http::ConnState::Hijacked:
            ConnCache().Delete(remoteAddr);
            break;
        case http::ConnState::New:
            break;
    }
}

namespace {

// One connection as the dump shows it: the record and its expiry in Unix nanoseconds.
struct ConnEntry {
    Conn Object;
    int64_t Expiration = 0;
};

JSON_FIELDS(ConnEntry) {
    v("Object", s.Object);
    v("Expiration", s.Expiration);
}

}  // namespace

void GetConnectionsData(http::Request&, http::Response& resp) {
    resp.headers.Set("Content-Type", "application/json");
    std::map<std::string, ConnEntry> dump;
    // Works on a snapshot, and the std::map puts the entries in order of address.
    for (auto& e : ConnCache().Snapshot()) dump[e.key] = ConnEntry{e.value, e.expiration_unix_nanos};
    std::string body;
    json::Marshal(dump, body, nullptr, json::kEmptyArray);
    resp.status = 200;
    resp.body = body + "\n";
}

}  // namespace portal
