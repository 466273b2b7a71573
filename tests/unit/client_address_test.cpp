// The client address of a request, the same for every route: the peer, or
// what a trusted proxy forwarded; and the address without its port.

#include <gtest/gtest.h>

#include <cstdlib>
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
    struct Case {
        const char* name;
        const char* proxies;  // agent_trusted_proxies
        const char* peer;
        const char* realIp;
        const char* forwardedFor;
        const char* client;
    };
    const std::vector<Case> cases = {
        {"no header", "", "10.0.0.1:5555", "", "", "10.0.0.1:5555"},
        {"IPv6 peer", "", "[2001:db8::5]:443", "", "", "[2001:db8::5]:443"},
        {"X-Real-Ip without trusted proxies", "", "10.0.0.1:5555", "3.3.3.3", "", "10.0.0.1:5555"},
        {"X-Forwarded-For without trusted proxies", "", "10.0.0.1:5555", "", "1.1.1.1", "10.0.0.1:5555"},
        {"header from an untrusted peer", "127.0.0.1", "10.0.0.1:5555", "3.3.3.3", "1.1.1.1", "10.0.0.1:5555"},
        {"X-Real-Ip of a trusted proxy", "127.0.0.1", "127.0.0.1:40000", "3.3.3.3", "1.1.1.1", "3.3.3.3"},
        {"blanks around it dropped", "127.0.0.1", "127.0.0.1:40000", " 3.3.3.3 ", "", "3.3.3.3"},
        {"last address of X-Forwarded-For", "127.0.0.0/8", "127.0.0.1:40000", "", "1.1.1.1, 2.2.2.2", "2.2.2.2"},
        {"blank X-Real-Ip: X-Forwarded-For", "127.0.0.1", "127.0.0.1:40000", " ", "1.1.1.1", "1.1.1.1"},
        {"trusted proxy without header", "127.0.0.1", "127.0.0.1:40000", "", "", "127.0.0.1:40000"},
        {"IPv6 proxy", "::1", "[::1]:40000", "2001:db8::7", "", "2001:db8::7"},
        {"IPv6 proxy range", "2001:db8::/32", "[2001:db8:1::2]:40000", "10.9.9.9", "", "10.9.9.9"},
        {"IPv4 proxy through a dual-stack socket", "10.0.0.0/8", "[::ffff:10.1.2.3]:40000", "3.3.3.3", "",
         "3.3.3.3"},
        {"IPv6 peer outside the proxies", "::1", "[2001:db8::5]:443", "3.3.3.3", "", "[2001:db8::5]:443"},
        {"forwarded address with its port", "127.0.0.1", "127.0.0.1:40000", "10.1.2.3:443", "", "10.1.2.3:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::SetSetting("agent_trusted_proxies", c.proxies);
        http::Request req;
        req.remote_addr = c.peer;
        if (*c.realIp) req.headers.Set("X-Real-Ip", c.realIp);
        if (*c.forwardedFor) req.headers.Set("X-Forwarded-For", c.forwardedFor);
        EXPECT_EQ(http::ClientAddress(req), c.client);
        EXPECT_EQ(http::RequestForLog(req).rfind(std::string("ip: ") + c.client + ", method: ", 0), 0u);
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

}  // namespace
