#include "http/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "config/settings.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "text/strconv.hpp"

namespace http {

namespace {

// The trusted proxies, read into ranges once when handed in (the entries that
// are no address named then, once for the list).
config::Shared<IPRanges> g_trustedProxies;

std::optional<IPRange> ParseIPRange(std::string_view text) {
    IPRange r;
    std::string_view host = text;
    int bits = -1;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        host = text.substr(0, slash);
        int64_t n = 0;
        if (!text::ParseInt(text.substr(slash + 1), n, nullptr) || n < 0 || n > 128) return std::nullopt;
        bits = static_cast<int>(n);
    }
    auto addr = ParseIPAddress(host);
    if (!addr) return std::nullopt;
    const bool v4 = host.find(':') == std::string_view::npos;
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4) {
        if (bits > 32) return std::nullopt;
        bits += 96;
    }
    r.base = *addr;
    r.bits = bits;
    return r;
}

bool InRange(const IPAddress& a, const IPRange& r) {
    for (int i = 0; i < r.bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (r.base[i / 8] & mask)) return false;
    }
    return true;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Whether the peer (host and port) is one of the trusted proxies.
bool FromTrustedProxy(std::string_view peer) {
    const auto proxies = g_trustedProxies.Get();
    if (proxies->ranges.empty()) return false;
    const auto address = ParseIPAddress(AddressWithoutPort(peer));
    return address && InAnyRange(*address, proxies->ranges);
}

// The peers outside agent_trusted_proxies that sent forwarded-address
// headers, each with the time its Warn line is due again: one line per peer
// address and hour. In shards by the address, each with its own lock and at
// most kPeersPerShard records: when a shard is full its expired records go,
// and if none has, the whole shard (a peer may then be warned of again
// within the hour; memory never grows past the bound).
class ForwardWarnings {
public:
    bool Due(std::string_view peer, std::chrono::steady_clock::time_point now) {
        Shard& shard = shards_[std::hash<std::string_view>{}(peer) % kShards];
        std::lock_guard lock(shard.mu);
        auto it = shard.next.find(std::string(peer));
        if (it != shard.next.end()) {
            if (now < it->second) return false;
            it->second = now + kWarnEvery;
            return true;
        }
        if (shard.next.size() >= kPeersPerShard) {
            std::erase_if(shard.next, [now](const auto& record) { return record.second <= now; });
            if (shard.next.size() >= kPeersPerShard) shard.next.clear();
        }
        shard.next.emplace(std::string(peer), now + kWarnEvery);
        return true;
    }

private:
    static constexpr std::chrono::hours kWarnEvery{1};
    static constexpr size_t kShards = 16;
    static constexpr size_t kPeersPerShard = 256;
    struct Shard {
        std::mutex mu;
        std::unordered_map<std::string, std::chrono::steady_clock::time_point> next;
    };
    std::array<Shard, kShards> shards_;
};

ForwardWarnings& forwardWarnings() {
    // Never destroyed: requests may still be read while the process ends.
    static auto* warnings = new ForwardWarnings();
    return *warnings;
}

constexpr const char* kRealIp = "X-Real-Ip";
constexpr const char* kForwardedFor = "X-Forwarded-For";

// What a forwarded-address header names, read from all of its lines (a
// proxy may add a line of its own instead of appending to the client's);
// none when it names nothing (absent, blank lines, empty list elements only).
//
// X-Real-Ip: its last line, the nearest proxy's.
std::optional<std::string_view> realIpValue(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
        if (!TrimBlanks(line).empty()) return TrimBlanks(lines.back());
    return std::nullopt;
}

// X-Forwarded-For (its lines combined into one list): the last element, the
// address that the nearest proxy appended; empty elements are skipped.
std::optional<std::string_view> lastListElement(std::string_view list) {
    std::optional<std::string_view> last;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view element = TrimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (!element.empty()) last = element;
    }
    return last;
}

// An address, with or without its port ("10.0.0.1", "10.0.0.1:443",
// "2001:db8::1", "[2001:db8::1]:443"); no zone ("%eth0"), which no address
// another host forwards can carry.
bool IsAddressWithPort(std::string_view text) {
    if (text.find('%') != std::string_view::npos) return false;
    const std::string_view host = AddressWithoutPort(text);
    if (!ParseIPAddress(host)) return false;
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos || host.find(':') == std::string_view::npos) return false;
        rest.remove_prefix(close + 1);
    } else {
        rest.remove_prefix(host.size());
    }
    if (rest.empty()) return true;
    int64_t port = 0;
    return rest.front() == ':' && rest.size() >= 2 && rest.size() <= 6 &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           text::ParseInt(rest.substr(1), port, nullptr) && port <= 65535;
}

// A peer outside the trusted proxies sent an address to believe: a proxy
// that is not named, most likely, whose address every customer now has.
void warnUntrustedForward(const Request& req) {
    if (!realIpValue(req.headers.Values(kRealIp)) && !lastListElement(req.headers.Combined(kForwardedFor))) return;
    const std::string_view peer = AddressWithoutPort(req.remote_addr);
    if (!detail::ForwardWarningDue(peer, std::chrono::steady_clock::now())) return;
    logging::Warn("Request from " + logging::Bounded(peer) +
                  " carries X-Real-Ip/X-Forwarded-For, not believed: name the proxy in " + kTrustedProxiesKey);
}

std::optional<std::string> findClientAddress(const Request& req) {
    if (!FromTrustedProxy(req.remote_addr)) {
        warnUntrustedForward(req);
        return req.remote_addr;
    }
    const char* header = kRealIp;
    const std::vector<std::string> realIp = req.headers.Values(kRealIp);
    std::optional<std::string_view> named = realIpValue(realIp);
    std::string forwardedFor;
    if (!named) {
        header = kForwardedFor;
        forwardedFor = req.headers.Combined(kForwardedFor);
        named = lastListElement(forwardedFor);
    }
    if (!named) return req.remote_addr;  // the proxy's own request
    if (IsAddressWithPort(*named)) return std::string(*named);
    // The proxy's address never stands in: an agent's peer list that names
    // the proxy would let through anyone who sends a value that is no address.
    logging::Warn(std::string(header) + " from trusted proxy " + logging::Bounded(AddressWithoutPort(req.remote_addr)) +
                  " ends in a value that is no address: '" + logging::Bounded(*named) +
                  "'; the request has no client address");
    return std::nullopt;
}

}  // namespace

namespace detail {

bool ForwardWarningDue(std::string_view peer, std::chrono::steady_clock::time_point now) {
    return forwardWarnings().Due(peer, now);
}

}  // namespace detail

void ConfigureTrustedProxies(const std::string& proxies) {
    IPRanges read = ReadIPRanges(proxies);
    for (const std::string& entry : read.unreadable)
        logging::Error(UnreadableEntryLine(std::string("Config param '") + kTrustedProxiesKey + "'", entry));
    g_trustedProxies.Set(std::move(read));
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
    std::string s(text);
    if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone of a link-local address
    IPAddress a{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        a[10] = a[11] = 0xFF;
        std::copy(v4, v4 + 4, a.begin() + 12);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
    return std::nullopt;
}

IPRanges ReadIPRanges(std::string_view text) {
    IPRanges out;
    for (auto& entry : SplitList(text)) {
        if (auto r = ParseIPRange(entry))
            out.ranges.push_back(*r);
        else
            out.unreadable.push_back(std::move(entry));
    }
    return out;
}

std::string UnreadableEntryLine(const std::string& what, std::string_view entry) {
    return what + " holds an entry that is no address: '" + std::string(entry) + "'";
}

bool InAnyRange(const IPAddress& address, const std::vector<IPRange>& ranges) {
    for (const auto& r : ranges)
        if (InRange(address, r)) return true;
    return false;
}

std::string_view AddressWithoutPort(std::string_view address) {
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        return close == std::string_view::npos ? address.substr(1) : address.substr(1, close - 1);
    }
    const size_t colon = address.find(':');
    // Two colons or more: an IPv6 address without brackets, hence without port.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return address;
    return address.substr(0, colon);
}

std::optional<std::string> ClientAddress(const Request& req) {
    Request::ClientAddressMemo& memo = req.client_address_memo;
    if (!memo.known) {
        memo.address = findClientAddress(req);
        memo.known = true;
    }
    return memo.address;
}

std::string ClientAddressOrUnknown(const Request& req) {
    std::optional<std::string> address = ClientAddress(req);
    return address ? std::move(*address) : std::string(kUnknownClientAddress);
}

std::string IPForLog(const Request& req) { return logging::Bounded(ClientAddressOrUnknown(req)); }

std::string RequestForLog(const Request& req) {
    return "ip: " + IPForLog(req) + ", method: " + logging::Bounded(req.method) + ", url: " +
           logging::RedactURL(req.target);
}

}  // namespace http
