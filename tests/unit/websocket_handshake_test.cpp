// The WebSocket handshake's refusals, decided before the connection is taken
// over, and the default origin rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/websocket.hpp"

namespace {

// A complete handshake without an Origin header, built afresh for each caller, so a test can spoil
// one part and know that the refusal comes from that part alone.
http::Request Handshake() {
    http::Request req;
    req.method = "GET";
    req.target = "/chat";
    req.path = "/chat";
    // The port belongs to the value: the origin tests below compare host and port together.
    req.headers.Add("Host", "portal.example:8080");
    // Upgrade stands second in a comma-separated list, so the header has to be searched for the
    // token; comparing its whole value would miss it.
    req.headers.Add("Connection", "keep-alive, Upgrade");
    req.headers.Add("Upgrade", "websocket");
    req.headers.Add("Sec-Websocket-Version", "13");
    req.headers.Add("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
}

TEST(WebSocketUpgrade, RefusedHandshakesGetTheirStatusAndReason) {
    struct Case {
        const char* name;
        void (*change)(http::Request&);
        int status;
        std::string reason;
    };
    // Each case but the last breaks exactly one thing, so its status and reason identify the check
    // that refused it. The last changes nothing: it passes every earlier check and fails only at
    // the hand-over, which makes it the proof that Handshake() itself is valid.
    const std::vector<Case> cases = {
        {"no upgrade token", [](http::Request& r) { r.headers.Set("Connection", "keep-alive"); }, 400,
         "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
        {"no websocket token", [](http::Request& r) { r.headers.Del("Upgrade"); }, 400,
         "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
        {"POST", [](http::Request& r) { r.method = "POST"; }, 405,
         "websocket: the client is not using the websocket protocol: request method is not GET"},
        {"version 8", [](http::Request& r) { r.headers.Set("Sec-Websocket-Version", "8"); }, 400,
         "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {"foreign origin", [](http::Request& r) { r.headers.Set("Origin", "https://evil.example"); }, 403,
         "websocket: request origin not allowed"},
        {"no key", [](http::Request& r) { r.headers.Del("Sec-Websocket-Key"); }, 400,
         "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte "
         "in length"},
        {"short key", [](http::Request& r) { r.headers.Set("Sec-Websocket-Key", "c2hvcnQ="); }, 400,
         "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte "
         "in length"},
        // A valid handshake on a connection that cannot be handed over (TLS).
        {"no hand-over", [](http::Request&) {}, 500, "websocket: this connection cannot be taken over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request req = Handshake();
        c.change(req);
        http::Response resp;
        std::string error;
        // Empty options leave the default origin rule in force, which the foreign origin case
        // relies on. A refusal returns null and fills both resp and error.
        EXPECT_EQ(http::ws::Upgrade(req, resp, {}, &error), nullptr);
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(resp.status, c.status);
        // The supported version is announced with every refusal, not only with the one for a wrong
        // version.
        EXPECT_EQ(resp.headers.Get("Sec-Websocket-Version"), "13");
        EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(WebSocketUpgrade, OwnOriginRuleReplacesTheDefault) {
    http::Request req = Handshake();
    // This origin matches Host, so the default rule would let it through; the 403 can only come
    // from the option's own rule.
    req.headers.Set("Origin", "https://portal.example:8080");
    http::ws::UpgradeOptions options;
    options.check_origin = [](const http::Request&) { return false; };
    http::Response resp;
    std::string error;
    EXPECT_EQ(http::ws::Upgrade(req, resp, options, &error), nullptr);
    EXPECT_EQ(resp.status, 403);
}

TEST(WebSocketUpgrade, DefaultOriginRuleComparesTheOriginsHostWithHost) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        bool allowed;
    };
    const std::vector<Case> cases = {
        {nullptr, true},
        {"http://portal.example:8080", true},
        {"https://PORTAL.example:8080/path?q", true},
        {"http://user@portal.example:8080", true},
        {"http://portal.example", false},       // another port
        {"http://portal.example:8081", false},
        {"http://evil.example:8080", false},
        {"null", false},
        {"portal.example:8080", false},         // no scheme: no host
        {"http://portal.example:8080 x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin ? c.origin : "(none)");
        http::Request req = Handshake();
        if (c.origin) req.headers.Set("Origin", c.origin);
        EXPECT_EQ(http::ws::CheckSameOrigin(req), c.allowed);
    }
    // A browser sends one Origin and one Host: on two lines, refused.
    http::Request origins = Handshake();
    // Either line alone would be allowed, as the table above shows, so the refusal comes from
    // there being two.
    origins.headers.Add("Origin", "http://portal.example:8080");
    origins.headers.Add("Origin", "http://portal.example:8080");
    EXPECT_FALSE(http::ws::CheckSameOrigin(origins));
    http::Request hosts = Handshake();
    hosts.headers.Add("Origin", "http://portal.example:8080");
    // Handshake() has already added one Host, so this makes a second, identical line.
    hosts.headers.Add("Host", "portal.example:8080");
    EXPECT_FALSE(http::ws::CheckSameOrigin(hosts));
}

TEST(WebSocketClose, ErrorTextsAndUnexpectedCodes) {
    // A code with a known name shows it in brackets, and a reason follows after a colon; 4000 has
    // no name, so the number stands alone.
    EXPECT_EQ(http::ws::CloseErrorText(1000, ""), "websocket: close 1000 (normal)");
    EXPECT_EQ(http::ws::CloseErrorText(1001, "bye"), "websocket: close 1001 (going away): bye");
    EXPECT_EQ(http::ws::CloseErrorText(4000, ""), "websocket: close 4000");

    using K = http::ws::ReadError::Kind;
    struct Case {
        http::ws::ReadError err;
        bool unexpected;
    };
    // Only a close whose code is missing from the caller's list counts as unexpected. Hence 1000
    // is unexpected here although it is the normal close, while 1001 and 1006 are listed. The
    // TooBig and Timeout errors carry code 0, which is not listed either, yet give false: the kind
    // is looked at as well as the code.
    const std::vector<Case> cases = {
        {{K::Closed, 1000, ""}, true},  {{K::Closed, 1005, ""}, true},  {{K::Closed, 1001, ""}, false},
        {{K::Closed, 1006, ""}, false}, {{K::TooBig, 0, ""}, false},    {{K::Timeout, 0, ""}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(http::ws::IsUnexpectedClose(c.err, {1001, 1006}), c.unexpected) << c.err.close_code;
}

}  // namespace
