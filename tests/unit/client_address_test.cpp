// The client address of a request, the same for every route: the peer, or
// what a trusted proxy forwarded; and the address without its port.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/settings.hpp"
#include "http/client_address.hpp"
#include "http/message.hpp"

namespace {

TEST(ClientAddress, AddressWithoutPort) {
    struct Case {
        const char* address;
        const char* host;
    };
    for (const Case& c : std::vector<Case>{
             {"10.0.0.7:443", "10.0.0.7"},
             {"10.0.0.7", "10.0.0.7"},
             {"[::1]:5000", "::1"},
             {"[2001:db8::5]:443", "2001:db8::5"},
             {"[::ffff:10.1.2.3]:1", "::ffff:10.1.2.3"},
             {"[::1]", "::1"},
             {"2001:db8::5", "2001:db8::5"},
             {"::1", "::1"},
             {"fe80::1%eth0", "fe80::1%eth0"},
             {"host.example:80", "host.example"},
             {"", ""},
         })
        EXPECT_EQ(http::AddressWithoutPort(c.address), c.host) << c.address;
}

TEST(ClientAddress, HeadersAreBelievedOnlyFromATrustedProxy) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* proxies;  // agent_trusted_proxies
        const char* peer;
        Lines realIp;        // the X-Real-Ip lines, in order
        Lines forwardedFor;  // the X-Forwarded-For lines, in order
        const char* client;  // nullptr: no client address
        // The Warn on a value that is no address: its header and the value.
        const char* warnedHeader = "";
        const char* warnedValue = "";
    };
    const std::vector<Case> cases = {
        {"no header", "", "10.0.0.1:5555", {}, {}, "10.0.0.1:5555"},
        {"IPv6 peer", "", "[2001:db8::5]:443", {}, {}, "[2001:db8::5]:443"},
        {"X-Real-Ip without trusted proxies", "", "10.0.0.1:5555", {"3.3.3.3"}, {}, "10.0.0.1:5555"},
        {"X-Forwarded-For without trusted proxies", "", "10.0.0.1:5555", {}, {"1.1.1.1"}, "10.0.0.1:5555"},
        {"header from an untrusted peer", "127.0.0.1", "10.0.0.1:5555", {"3.3.3.3"}, {"1.1.1.1"}, "10.0.0.1:5555"},
        {"no address from an untrusted peer", "127.0.0.1", "10.0.0.1:5555", {"bogus"}, {}, "10.0.0.1:5555"},
        {"X-Real-Ip of a trusted proxy", "127.0.0.1", "127.0.0.1:40000", {"3.3.3.3"}, {"1.1.1.1"}, "3.3.3.3"},
        {"blanks around it dropped", "127.0.0.1", "127.0.0.1:40000", {" 3.3.3.3 "}, {}, "3.3.3.3"},
        {"last address of X-Forwarded-For", "127.0.0.0/8", "127.0.0.1:40000", {}, {"1.1.1.1, 2.2.2.2"}, "2.2.2.2"},
        {"blank X-Real-Ip: X-Forwarded-For", "127.0.0.1", "127.0.0.1:40000", {" "}, {"1.1.1.1"}, "1.1.1.1"},
        {"trusted proxy without header", "127.0.0.1", "127.0.0.1:40000", {}, {}, "127.0.0.1:40000"},
        {"headers naming nothing: the proxy", "127.0.0.1", "127.0.0.1:40000", {" ", ""}, {" , ", ","},
         "127.0.0.1:40000"},
        {"IPv6 proxy", "::1", "[::1]:40000", {"2001:db8::7"}, {}, "2001:db8::7"},
        {"IPv6 proxy range", "2001:db8::/32", "[2001:db8:1::2]:40000", {"10.9.9.9"}, {}, "10.9.9.9"},
        {"IPv4 proxy through a dual-stack socket", "10.0.0.0/8", "[::ffff:10.1.2.3]:40000", {"3.3.3.3"}, {},
         "3.3.3.3"},
        {"IPv6 peer outside the proxies", "::1", "[2001:db8::5]:443", {"3.3.3.3"}, {}, "[2001:db8::5]:443"},
        {"forwarded address with its port", "127.0.0.1", "127.0.0.1:40000", {"10.1.2.3:443"}, {}, "10.1.2.3:443"},
        {"forwarded IPv6 address with its port", "127.0.0.1", "127.0.0.1:40000", {}, {"[2001:db8::7]:443"},
         "[2001:db8::7]:443"},
        // A header on several lines is one list, its lines in order: a proxy
        // that adds a line of its own names the client last.
        {"X-Forwarded-For on two lines", "127.0.0.1", "127.0.0.1:40000", {}, {"1.1.1.1", "2.2.2.2"}, "2.2.2.2"},
        {"X-Forwarded-For lists on two lines", "127.0.0.1", "127.0.0.1:40000", {}, {"1.1.1.1, 4.4.4.4", " 2.2.2.2 "},
         "2.2.2.2"},
        {"empty elements skipped", "127.0.0.1", "127.0.0.1:40000", {}, {"1.1.1.1", "2.2.2.2,", ""}, "2.2.2.2"},
        {"X-Real-Ip on two lines: the last", "127.0.0.1", "127.0.0.1:40000", {"3.3.3.3", "4.4.4.4"}, {}, "4.4.4.4"},
        // A last value that is no address gives none, never the proxy's.
        {"X-Forwarded-For ends in no address", "127.0.0.1", "127.0.0.1:40000", {}, {"1.1.1.1", "unknown"}, nullptr,
         "X-Forwarded-For", "unknown"},
        {"X-Real-Ip's last line blank", "127.0.0.1", "127.0.0.1:40000", {"3.3.3.3", " "}, {"1.1.1.1"}, nullptr,
         "X-Real-Ip", ""},
        {"X-Real-Ip holding a list", "127.0.0.1", "127.0.0.1:40000", {"3.3.3.3, 4.4.4.4"}, {}, nullptr, "X-Real-Ip",
         "3.3.3.3, 4.4.4.4"},
        {"a host name", "127.0.0.1", "127.0.0.1:40000", {"proxy.example"}, {}, nullptr, "X-Real-Ip",
         "proxy.example"},
        {"a port that is no number", "127.0.0.1", "127.0.0.1:40000", {"10.1.2.3:x"}, {}, nullptr, "X-Real-Ip",
         "10.1.2.3:x"},
        {"a port above 65535", "127.0.0.1", "127.0.0.1:40000", {"10.1.2.3:65536"}, {}, nullptr, "X-Real-Ip",
         "10.1.2.3:65536"},
        {"a zone", "127.0.0.1", "127.0.0.1:40000", {}, {"fe80::1%eth0"}, nullptr, "X-Forwarded-For",
         "fe80::1%eth0"},
        {"IPv4 in brackets", "127.0.0.1", "127.0.0.1:40000", {}, {"[10.1.2.3]:443"}, nullptr,
         "X-Forwarded-For", "[10.1.2.3]:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::SetSetting("agent_trusted_proxies", c.proxies);
        http::Request req;
        req.remote_addr = c.peer;
        for (const auto& line : c.realIp) req.headers.Add("X-Real-Ip", line);
        for (const auto& line : c.forwardedFor) req.headers.Add("X-Forwarded-For", line);
        testenv::LogCapture log;
        const std::optional<std::string> client = http::ClientAddress(req);
        EXPECT_EQ(client, c.client ? std::optional<std::string>(c.client) : std::nullopt);
        EXPECT_EQ(http::RequestForLog(req).rfind(std::string("ip: ") + (c.client ? c.client : "unknown") + ", method: ", 0),
                  0u);
        EXPECT_EQ(http::ClientAddressOrUnknown(req), c.client ? c.client : "unknown");
        // The Warn names the header, once however often the request is read.
        std::vector<std::string> warns;
        for (const auto& [level, text] : log.Take())
            if (level == logging::Level::Warn && text.find(" from trusted proxy ") != std::string::npos)
                warns.push_back(text);
        std::vector<std::string> want;
        if (*c.warnedHeader)
            want.push_back(std::string(c.warnedHeader) + " from trusted proxy 127.0.0.1 ends in a value that is no " +
                           "address: '" + c.warnedValue + "'; the request has no client address");
        EXPECT_EQ(warns, want);
    }
    // A proxy list entry that is no address is named, the others still serve.
    {
        testenv::LogCapture log;
        testenv::SetSetting("agent_trusted_proxies", "bogus 127.0.0.1");
        http::Request req;
        req.remote_addr = "127.0.0.1:40000";
        req.headers.Set("X-Real-Ip", "3.3.3.3");
        EXPECT_EQ(http::ClientAddress(req), "3.3.3.3");
        EXPECT_EQ(log.Count(logging::Level::Error,
                            "Config param 'agent_trusted_proxies' holds an entry that is no address: 'bogus'"),
                  1u);
    }
    testenv::UnsetSetting("agent_trusted_proxies");
}

// A peer outside the trusted proxies that sends a forwarded address is most
// likely a proxy nobody named: one Warn per peer address and hour, however
// often its requests are read. (Peers of the 192.0.2.0/24 block: no other
// test of the process uses them, and each peer's record lives on.)
TEST(ClientAddress, AnUntrustedPeerThatForwardsIsWarnedOfOnceAnHour) {
    testenv::SetSetting("agent_trusted_proxies", "127.0.0.1");
    const auto warning = [](const std::string& peer) {
        return "Request from " + peer +
               " carries X-Real-Ip/X-Forwarded-For, not believed: name the proxy in agent_trusted_proxies";
    };
    const auto request = [](const char* peer, const char* header, const char* value) {
        http::Request req;
        req.remote_addr = peer;
        if (*header) req.headers.Set(header, value);
        return req;
    };
    testenv::LogCapture log;
    struct Case {
        const char* name;
        const char* peer;
        const char* header;
        const char* value;
        const char* warned;  // the peer named by a new Warn, or ""
    };
    for (const Case& c : std::vector<Case>{
             {"X-Real-Ip", "192.0.2.1:5000", "X-Real-Ip", "3.3.3.3", "192.0.2.1"},
             {"the same peer, another port", "192.0.2.1:6000", "X-Forwarded-For", "1.1.1.1", ""},
             {"X-Forwarded-For", "[2001:db8::9]:443", "X-Forwarded-For", "1.1.1.1", "2001:db8::9"},
             {"no header", "192.0.2.2:5000", "", "", ""},
             {"a blank header", "192.0.2.3:5000", "X-Real-Ip", " ", ""},
             {"a trusted proxy", "127.0.0.1:40000", "X-Real-Ip", "3.3.3.3", ""},
         }) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const http::Request req = request(c.peer, c.header, c.value);
        for (int i = 0; i < 3; ++i) http::ClientAddress(req);  // a request reads its address several times
        http::RequestForLog(req);
        std::vector<std::string> warns;
        for (const auto& [level, text] : log.Take())
            if (level == logging::Level::Warn) warns.push_back(text);
        EXPECT_EQ(warns, *c.warned ? std::vector<std::string>{warning(c.warned)} : std::vector<std::string>{});
    }
    testenv::UnsetSetting("agent_trusted_proxies");

    // The record of a peer: due again an hour after its line.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    EXPECT_TRUE(http::detail::ForwardWarningDue("192.0.2.50", now));
    EXPECT_FALSE(http::detail::ForwardWarningDue("192.0.2.50", now + std::chrono::minutes(59)));
    EXPECT_TRUE(http::detail::ForwardWarningDue("192.0.2.50", now + std::chrono::minutes(61)));
    EXPECT_FALSE(http::detail::ForwardWarningDue("192.0.2.50", now + std::chrono::minutes(62)));
    // Many peers: the records stay bounded, and every new peer is still warned of.
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(http::detail::ForwardWarningDue("198.51.100." + std::to_string(i), now)) << i;
}

}  // namespace
