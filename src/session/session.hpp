#pragma once
// Customer sessions, the two middlewares of the main router and the table of
// connections in the middle of a request.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "concurrent/expiring_map.hpp"
#include "config/settings.hpp"
#include "db/users.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "json/fields.hpp"
#include "session/session_record.hpp"

namespace portal {

// A connection in the middle of a request.
struct Conn {
    std::string RemoteAddr;
    std::string Status;
    int64_t ChangeStatusTime = 0;
};

JSON_FIELDS(Conn) {
    v("client_ip", s.RemoteAddr);
    v("connection_status", s.Status);
    v("change_status_time", s.ChangeStatusTime);
}

// The sessions by id, each with the customer record it was opened for.
using AuthCache = concurrent::ExpiringMap<SessionRecord>;

// The connection table: the main server's connections, each listed while it
// is in the middle of a request ("active") and its entry has not expired.
// Each connection's entry lives in the connection's own record (state, time
// of the change, expiry), written by that connection alone; the table takes
// a lock (one of several) only when a connection opens or closes, when a
// request names another connection's address, and for a snapshot.
class ConnectionsCache {
public:
    struct Entry {
        std::string key;
        Conn value;
        int64_t expiration_unix_nanos;  // 0: never expires
    };

    // The entry of the peer address, while listed.
    std::optional<Conn> Get(const std::string& remoteAddr) const;
    // Every listed entry.
    std::vector<Entry> Snapshot() const;
    // Gives the listed entry of the address a new lifetime (<= 0: never
    // expires); own is the connection of the request, if any. False when
    // nothing is listed under the address.
    bool Renew(const std::string& remoteAddr, http::ConnRecord* own, std::chrono::nanoseconds lifetime);

    // The state hook's steps.
    void Opened(http::ConnRecord& conn);
    void Closed(http::ConnRecord& conn);

private:
    static constexpr size_t kShards = 16;
    struct Shard {
        mutable std::mutex mu;
        std::unordered_map<std::string, http::ConnRecord*> conns;
    };
    Shard& ShardOf(const std::string& remoteAddr) const;

    mutable std::array<Shard, kShards> shards_;
};

// Keeps the portal's settings record (addresses, session lifetime, log-in
// type, IPTV address, the special SMS address and the sign-in providers).
// Called before Init and before the routes are built; calling it again replaces the record.
void Configure(const config::PortalSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::PortalSettings> CurrentSettings();

// Whole hours; 24 unless session_lifetime parses as an integer.
int64_t SessionLifetimeHours();

// Reads session_lifetime and creates AuthUsers (ConnCache lives as long as the process).
void Init();
AuthCache& AuthUsers();
ConnectionsCache& ConnCache();

// Opens a session for a customer whose log-in succeeded: a fresh random id,
// the cookie sid_customer and, with writeReply, the reply {"sid_customer":"<id>"}.
// logPrefix is "User logged: " or "Hotspot user logged: ". Returns the id;
// nothing when no id could be drawn (the reply is then an error).
std::optional<std::string> OpenSession(http::Response& resp, const http::Request& req, const db::User& user,
                                       const std::string& logPrefix, const std::string& login, bool writeReply);

// The session's User attached by LoggingMiddleware (nullptr outside /auth).
std::shared_ptr<const db::User> SessionUser(const http::Request& req);

http::Handler BasicMiddleware(http::Handler next);
http::Handler LoggingMiddleware(http::Handler next);

// ---- Routes that act for the customer ---------------------------------------
//
// A route behind the session check acts for its customer when it writes,
// calls the core or a partner, signs for a partner, stores a chat message or
// refreshes a hotspot session; it then runs only while the customer is live
// (not deleted, still there). Every other route reads, and the customer
// record of the log-in serves it as it is.

// How a route that acts refuses: outcome NotOwn, the customer is gone (a Warn
// line is logged); Unknown, the database could not tell (an Error line is
// logged). The route's own answer for a customer who is not found, and for a
// database that failed. Nothing is written or sent.
using Refusal = void (*)(http::Request& req, http::Response& resp, db::Ownership outcome);

// The mark the route table gives each route behind the session check
// (http::RouteOptions::mark).
struct CustomerRoute {
    bool acts = true;
    Refusal refusal = nullptr;  // of a route that acts
};

// After the session check: a route marked to act runs its handler only once
// the database says, for this request, that the session's customer is live
// (db::OwnershipOf, LiveUser); otherwise its refusal answers. A route marked
// to read runs as it is. A route without the mark is held to act, refused as
// RefuseAsWithoutSession.
http::Handler LiveCustomerMiddleware(http::Handler next, const http::RouteOptions& route);

// The refusal of a route that has no answer of its own for a missing
// customer: the customer gone, SendNotPermitted, as for no session; the
// database failed, SendInternalError.
void RefuseAsWithoutSession(http::Request& req, http::Response& resp, db::Ownership outcome);

// In front of the session check: a POST, PUT or DELETE that carries the
// session cookie and an Origin header naming another site than the front end
// (web_customer_portal_url) or this API (web_customer_portal_api_url), or
// Origin sent on more than one line, is refused with 403
// {"error":"Cross-site request refused"} and a Warn line;
// the handler is not called. Requests without Origin (scripts, agents) and
// without the cookie pass unchanged.
http::Handler OriginMiddleware(http::Handler next);
// Whether the Origin header's value is the origin of one of those two
// addresses (scheme, host and port; none is set: never).
bool SameSiteOrigin(const std::string& origin);

// The main server's connection-state hook.
void updateConnection(http::ConnRecord& conn, http::ConnState state);

// GET /customer_api/server_stat
void GetConnectionsData(http::Request& req, http::Response& resp);

// A random version-4 UUID in its 36-character form from the cryptographic
// source; nothing when the source fails.
std::optional<std::string> NewUUIDv4();

}  // namespace portal
