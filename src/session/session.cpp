#include "session/session.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "session/reply.hpp"
#include "text/random.hpp"
#include "text/strconv.hpp"
#include "http/origin.hpp"
#include "http/reply.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"
#include "log/log.hpp"

namespace portal {

namespace {

config::Shared<config::PortalSettings> g_settings;

constexpr const char* kSessionKey = "session";
constexpr const char* kCookieName = "sid_customer";

int64_t g_lifetime_hours = 24;
std::unique_ptr<AuthCache> g_auth_users;

// The records that the sessions hold, by user id. A customer who logs in
// again (another device or browser, a lost cookie) while a session of his
// lives gets that session's record when nothing in it differs, instead of a
// copy per session: records are read-only, so no session can tell. Each
// session keeps its own id and lifetime.
class SessionRecords {
public:
    std::shared_ptr<const SessionRecord> Record(const db::User& user) {
        Shard& shard = shards_[static_cast<uint64_t>(user.ID) % kShards];
        const std::string packed = SessionRecord::Pack(user);  // once, before the lock
        std::shared_ptr<const SessionRecord> record;  // released after the lock
        std::lock_guard lk(shard.mu);
        std::weak_ptr<const SessionRecord>& slot = shard.byId[user.ID];
        record = slot.lock();
        if (record && record->Holds(packed)) return record;
        // The packed bytes are a block of their own: the index's weak
        // reference, which may outlive the last session a while, keeps only
        // the small record around them.
        record = std::make_shared<const SessionRecord>(packed);
        slot = record;
        if (shard.byId.size() >= shard.pruneAt) {
            std::erase_if(shard.byId, [](const auto& entry) { return entry.second.expired(); });
            shard.pruneAt = std::max<size_t>(kMinPrune, 2 * shard.byId.size());
        }
        return record;
    }

private:
    static constexpr size_t kShards = 16;
    static constexpr size_t kMinPrune = 64;
    struct Shard {
        std::mutex mu;
        std::unordered_map<int64_t, std::weak_ptr<const SessionRecord>> byId;
        size_t pruneAt = kMinPrune;
    };
    std::array<Shard, kShards> shards_;
};

SessionRecords& Records() {
    // Never destroyed: sessions may still open while the process ends.
    static auto* records = new SessionRecords();
    return *records;
}

std::chrono::nanoseconds HoursSafe(int64_t hours) {
    // Keep the product in range; such lifetimes outlast the process anyway.
    constexpr int64_t kMaxHours = 2000000;
    if (hours > kMaxHours) hours = kMaxHours;
    if (hours < -kMaxHours) hours = -kMaxHours;
    return std::chrono::hours(hours);
}

void EnsureStores() {
    if (!g_auth_users) g_auth_users = std::make_unique<AuthCache>(HoursSafe(g_lifetime_hours));
}

// A connection's entry lives this long from its turning active.
constexpr std::chrono::hours kConnLifetime{24};

int64_t UnixNanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The expiry of an entry stored now with the lifetime; 0 (never) for a lifetime of zero or less.
int64_t ExpiryFromNow(std::chrono::nanoseconds lifetime) {
    if (lifetime <= std::chrono::nanoseconds::zero()) return 0;
    int64_t now = UnixNanosNow();
    if (lifetime.count() > std::numeric_limits<int64_t>::max() - now) return std::numeric_limits<int64_t>::max();
    return now + lifetime.count();
}

bool Listed(const http::ConnRecord& conn, int64_t now) {
    if (conn.State() != http::ConnState::Active) return false;
    int64_t expiry = conn.expiry.load(std::memory_order_relaxed);
    return expiry == 0 || expiry > now;
}

}  // namespace

int64_t SessionLifetimeHours() { return g_lifetime_hours; }

void Configure(const config::PortalSettings& settings) { g_settings.Set(settings); }

std::shared_ptr<const config::PortalSettings> CurrentSettings() { return g_settings.Get(); }

void Init() {
    int64_t hours = 0;
    const std::string& value = CurrentSettings()->session_lifetime;
    if (text::ParseInt(value, hours, nullptr))
        g_lifetime_hours = hours;
    else if (!value.empty())
        logging::Error("session_lifetime is not a whole number of hours: " + value + "; " +
                       std::to_string(g_lifetime_hours) + " is used");
    g_auth_users = std::make_unique<AuthCache>(HoursSafe(g_lifetime_hours));
}

AuthCache& AuthUsers() {
    EnsureStores();
    return *g_auth_users;
}

ConnectionsCache& ConnCache() {
    // Never destroyed: connections may still close while the process ends.
    static auto* table = new ConnectionsCache();
    return *table;
}

ConnectionsCache::Shard& ConnectionsCache::ShardOf(const std::string& remoteAddr) const {
    return shards_[std::hash<std::string>{}(remoteAddr) % kShards];
}

void ConnectionsCache::Opened(http::ConnRecord& conn) {
    Shard& shard = ShardOf(conn.RemoteAddr());
    std::lock_guard lk(shard.mu);
    shard.conns[conn.RemoteAddr()] = &conn;
}

void ConnectionsCache::Closed(http::ConnRecord& conn) {
    Shard& shard = ShardOf(conn.RemoteAddr());
    std::lock_guard lk(shard.mu);
    auto it = shard.conns.find(conn.RemoteAddr());
    if (it != shard.conns.end() && it->second == &conn) shard.conns.erase(it);
}

std::optional<Conn> ConnectionsCache::Get(const std::string& remoteAddr) const {
    Shard& shard = ShardOf(remoteAddr);
    std::lock_guard lk(shard.mu);
    auto it = shard.conns.find(remoteAddr);
    if (it == shard.conns.end() || !Listed(*it->second, UnixNanosNow())) return std::nullopt;
    return Conn{remoteAddr, "active", it->second->ChangedAt()};
}

std::vector<ConnectionsCache::Entry> ConnectionsCache::Snapshot() const {
    std::vector<Entry> out;
    int64_t now = UnixNanosNow();
    for (Shard& shard : shards_) {
        std::lock_guard lk(shard.mu);
        for (const auto& [addr, conn] : shard.conns)
            if (Listed(*conn, now))
                out.push_back(Entry{addr, Conn{addr, "active", conn->ChangedAt()},
                                    conn->expiry.load(std::memory_order_relaxed)});
    }
    return out;
}

bool ConnectionsCache::Renew(const std::string& remoteAddr, http::ConnRecord* own, std::chrono::nanoseconds lifetime) {
    int64_t now = UnixNanosNow();
    if (own && own->RemoteAddr() == remoteAddr) {
        // The request's own connection: no lock at all.
        if (!Listed(*own, now)) return false;
        own->expiry.store(ExpiryFromNow(lifetime), std::memory_order_relaxed);
        return true;
    }
    Shard& shard = ShardOf(remoteAddr);
    std::lock_guard lk(shard.mu);
    auto it = shard.conns.find(remoteAddr);
    if (it == shard.conns.end() || !Listed(*it->second, now)) return false;
    it->second->expiry.store(ExpiryFromNow(lifetime), std::memory_order_relaxed);
    return true;
}

std::optional<std::string> NewUUIDv4() {
    unsigned char b[16];
    if (!text::SecureRandomBytes(b, sizeof b)) return std::nullopt;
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

std::optional<std::string> OpenSession(http::Response& resp, const http::Request& req, const db::User& user,
                                       const std::string& logPrefix, const std::string& login, bool writeReply) {
    AuthCache& store = AuthUsers();
    std::optional<std::string> sid;
    do {
        sid = NewUUIDv4();
        if (!sid) {
            logging::Error("Session not opened: the random source failed");
            portal::SendBadRequest(resp, "Session not opened");
            return std::nullopt;
        }
    } while (store.GetShared(*sid));

    http::Cookie cookie;
    cookie.name = kCookieName;
    cookie.value = *sid;
    cookie.expires = std::chrono::system_clock::now() + HoursSafe(g_lifetime_hours);
    http::SetCookie(resp, cookie);
    if (writeReply) {
        resp.status = 200;
        resp.body = "{\"sid_customer\":" + json::Quote(*sid) + "}\n";
    }
    logging::Debug(logPrefix + logging::Bounded(login) + ", sid_customer: " + logging::ShortSessionID(*sid) +
                   ", ip: " + http::IPForLog(req));
    store.SetShared(*sid, Records().Record(user), HoursSafe(g_lifetime_hours));
    return sid;
}

std::shared_ptr<const db::User> SessionUser(const http::Request& req) {
    auto it = req.context.find(kSessionKey);
    if (it == req.context.end()) return nullptr;
    if (auto p = std::any_cast<std::shared_ptr<const db::User>>(&it->second)) return *p;
    return nullptr;
}

http::Handler BasicMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        logging::Debug("Request " + http::RequestForLog(req));
        ConnCache().Renew(http::ClientAddressOrUnknown(req), req.conn, HoursSafe(g_lifetime_hours));
        next(req, resp);
    };
}

http::Handler LoggingMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        // The header whole: several lines (or values) never make one session id.
        std::string sid = req.headers.Combined("Sec-Websocket-Protocol");
        for (auto& value : req.Cookies(kCookieName)) sid = value;
        // Found: the session's lifetime starts anew, and the request reads its
        // own copy of the customer record.
        std::shared_ptr<const SessionRecord> record =
            sid.empty() ? nullptr : AuthUsers().Renew(sid, HoursSafe(g_lifetime_hours));
        if (record) {
            auto user = std::make_shared<const db::User>(record->User());
            logging::Debug("Accepted, user: " + logging::Bounded(user->Login) + ", " + http::RequestForLog(req));
            req.context[kSessionKey] = std::move(user);
            next(req, resp);
            return;
        }
        logging::Debug("Request declined, sid_customer: " + logging::ShortSessionID(sid) + ", ip: " + http::IPForLog(req));
        http::Cookie cookie;
        cookie.name = kCookieName;
        cookie.value = sid;  // SetCookie keeps only valid cookie characters
        cookie.expires = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
        http::SetCookie(resp, cookie);
        SendNotPermitted(resp);
    };
}

http::Handler LiveCustomerMiddleware(http::Handler next, const http::RouteOptions& route) {
    const auto* mark = std::any_cast<CustomerRoute>(&route.mark);
    if (mark && !mark->acts) return next;
    const Refusal refuse = mark && mark->refusal ? mark->refusal : RefuseAsWithoutSession;
    return [next = std::move(next), refuse](http::Request& req, http::Response& resp) {
        const std::shared_ptr<const db::User> user = SessionUser(req);
        const db::Ownership outcome =
            user ? db::OwnershipOf(user->ID, {db::Owned::LiveUser}, req.method + " " + req.path)
                 : db::Ownership::NotOwn;
        if (outcome == db::Ownership::Own) {
            next(req, resp);
            return;
        }
        refuse(req, resp, outcome);
    };
}

void RefuseAsWithoutSession(http::Request&, http::Response& resp, db::Ownership outcome) {
    if (outcome == db::Ownership::Unknown) return SendInternalError(resp);
    SendNotPermitted(resp);
}

http::Handler OriginMiddleware(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& resp) {
        const bool changes = req.method == "POST" || req.method == "PUT" || req.method == "DELETE";
        // A browser sends one Origin line: several are no origin of the site's.
        const std::vector<std::string> origins = req.headers.Values("Origin");
        const std::string origin = req.headers.Combined("Origin");
        if (!changes || origin.empty() || req.Cookies(kCookieName).empty() ||
            (origins.size() == 1 && SameSiteOrigin(origin))) {
            next(req, resp);
            return;
        }
        // The browser sent the session cookie along with a request that a page
        // of another site made: not the customer's own doing.
        logging::Warn("Cross-site request refused, origin: " + json::Quote(logging::Bounded(origin)) + ", " +
                      http::RequestForLog(req));
        resp.status = 403;
        resp.headers.Set("Content-Type", "application/json");
        resp.body = "{\"error\":\"Cross-site request refused\"}\n";
    };
}

bool SameSiteOrigin(const std::string& origin) {
    const std::optional<std::string> sent = http::OriginOf(origin);
    if (!sent) return false;
    const auto settings = CurrentSettings();
    for (const std::string* address : {&settings->addresses.url, &settings->addresses.api_url}) {
        const std::optional<std::string> own = http::OriginOf(*address);
        if (own && *own == *sent) return true;
    }
    return false;
}

// An entry is listed while its connection is active (the server records the
// state and the time of the change in the connection's record): it begins at
// "active" with a lifetime of 24 hours and ends at "idle", "closed" or
// "hijacked".
void updateConnection(http::ConnRecord& conn, http::ConnState state) {
    switch (state) {
        case http::ConnState::New:
            ConnCache().Opened(conn);
            break;
        case http::ConnState::Active:
            conn.expiry.store(ExpiryFromNow(kConnLifetime), std::memory_order_relaxed);
            break;
        case http::ConnState::Idle:
            break;
        case http::ConnState::Closed:
        case http::ConnState::Hijacked:
            ConnCache().Closed(conn);
            break;
    }
}

namespace {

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
    for (auto& e : ConnCache().Snapshot()) dump[e.key] = ConnEntry{e.value, e.expiration_unix_nanos};
    std::string body;
    json::Marshal(dump, body, nullptr, json::kEmptyArray);
    resp.status = 200;
    resp.body = body + "\n";
}

}  // namespace portal
