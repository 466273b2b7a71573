#pragma once
// The client address of a request, one rule for every route (the customer
// API, the captive portal, the payment agents): the connection's peer; only
// when that peer is one of the proxies of the configuration value
// agent_trusted_proxies is it the address the proxy forwarded. Each header
// is read from all of its lines, as the one list they make (a proxy may add
// a line of its own instead of appending to the client's): X-Real-Ip, its
// last line; else the last address of X-Forwarded-For, all lines combined
// (the one the nearest proxy appended). Neither header naming anything: the
// proxy's own address. A value that is no address (a port may follow it)
// gives no client address at all, never the proxy's: "<header> from trusted
// proxy <proxy> ends in a value that is no address: '<value>'; the request
// has no client address" is logged at Warn.
//
// Those headers from any other peer are not believed: a client could name
// any address in them. Such a peer is most likely a proxy that the
// configuration does not name, whose address then stands for every client:
// "Request from <peer> carries X-Real-Ip/X-Forwarded-For, not believed: name
// the proxy in agent_trusted_proxies" is logged at Warn, once per peer
// address and hour.
//
// Addresses and ranges read as IPv4 or IPv6 ("a.b.c.d", "a.b.c.d/n",
// "2001:db8::1", "2001:db8::/32"); an IPv4 address seen through a dual-stack
// socket (::ffff:a.b.c.d) lies in the IPv4 ranges.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

// Configuration key: proxies whose X-Real-Ip / X-Forwarded-For are believed.
inline constexpr const char* kTrustedProxiesKey = "agent_trusted_proxies";

// Keeps the value of agent_trusted_proxies that ClientAddress reads; calling it
// again replaces it. An entry that is no address is named here, at Error
// ("Config param 'agent_trusted_proxies' holds an entry that is no address:
// '<entry>'"), once each time the value is handed in, and left out.
void ConfigureTrustedProxies(const std::string& proxies);

// An address as 16 bytes, IPv4 as ::ffff:a.b.c.d.
using IPAddress = std::array<unsigned char, 16>;

struct IPRange {
    IPAddress base{};
    int bits = 128;
};

// The address of a text without port ("10.0.0.1", "::1", "fe80::1%eth0": the
// zone is dropped); nothing when it is none.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// A list of addresses and ranges as read: the ranges, and the entries that
// are no address or range (left out), in the list's order.
struct IPRanges {
    std::vector<IPRange> ranges;
    std::vector<std::string> unreadable;
};

// The ranges of a list (commas, semicolons or blanks between the entries).
// Reading logs nothing: the owner of the setting names the unreadable entries
// once per load of it, with UnreadableEntryLine.
IPRanges ReadIPRanges(std::string_view text);

// "<what> holds an entry that is no address: '<entry>'", the Error line that
// names an unreadable entry of the list that what names.
std::string UnreadableEntryLine(const std::string& what, std::string_view entry);

// Whether the address lies in one of the ranges.
bool InAnyRange(const IPAddress& address, const std::vector<IPRange>& ranges);

// The host part of an address: "10.0.0.1:5000" -> "10.0.0.1",
// "[2001:db8::1]:443" -> "2001:db8::1", "[::1]" -> "::1"; a bare address
// ("10.0.0.1", "2001:db8::1") as it is.
std::string_view AddressWithoutPort(std::string_view address);

// The client address of the request: the peer's as the connection gives it
// (host and port), or the address a trusted proxy forwarded (as sent, blanks
// around it dropped); none when the proxy forwarded a value that is no
// address. Whoever decides by the address (a peer list) refuses on none.
// Worked out once per request.
std::optional<std::string> ClientAddress(const Request& req);

// Stands for a client address where there is none, in the uses that need a
// text whatever the request holds: the log, the connection table, the SMS
// limit per address, the hotspot record. No address reads as it.
inline constexpr const char* kUnknownClientAddress = "unknown";

// The client address, or kUnknownClientAddress when there is none.
std::string ClientAddressOrUnknown(const Request& req);

namespace detail {
// Whether the Warn line of a peer whose forwarded address was not believed
// is due at now, taking it if so (exposed for tests).
bool ForwardWarningDue(std::string_view peer, std::chrono::steady_clock::time_point now);
}  // namespace detail

// The client address for the log (a header may carry it: bounded), or
// kUnknownClientAddress.
std::string IPForLog(const Request& req);

// "ip: <address>, method: <method>, url: <request URI>", each part bounded and
// the URI redacted: how a request is named in the log.
std::string RequestForLog(const Request& req);

}  // namespace http
