// The outbound HTTP client against the fake peer server on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/process.hpp"
#include "http/client.hpp"

namespace {

using fakes::FakeServer;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// and a plain char above 127 can be negative.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Names are lower-cased because header names compare without regard to case. A multiset keeps
// duplicates, so a header sent twice makes the comparison fail where a set would hide it.
std::multiset<std::string> NamesOf(const http::Headers& headers) {
    std::multiset<std::string> out;
    for (const auto& h : headers.All()) out.insert(Lower(h.name));
    return out;
}

// A port on which nothing listens: the fake's, after it has stopped.
unsigned short ClosedPort() {
    // The port is read while the server is still alive; the destructor then runs on return, so the
    // caller gets a number whose listener is gone.
    FakeServer gone;
    return gone.Port();
}

// Each row compares the full set of received header names, so an extra header added by the HTTP
// library, such as Accept, User-Agent or Expect, fails the test as surely as a missing one.
TEST(HttpClient, SendsOnlyTheCallersHeadersBesidesHostAndLength) {
    // has_body and body are separate so that an empty body can be told from no body. For POST both
    // give Content-Length 0, and PUT without a body gives 0 as well, while GET and DELETE without
    // a body carry no length at all.
    struct Case {
        std::string method;
        bool has_body;
        std::string body;
        std::vector<http::Header> headers;
        std::multiset<std::string> expected;  // header names received, lower case
        std::string content_length;           // "" when none is expected
    };
    // The explicit length is needed because the text holds a zero byte: built from the pointer
    // alone, the string would end after "a". All 17 bytes, with the line break and the bytes that
    // are not valid UTF-8, must arrive unchanged.
    const std::string binary("a\0b\r\n\xff\xfe{\"x\":\"\xd0\xaf\"}", 17);
    const std::string large(2 * 1024 * 1024 + 3, 'z');  // big enough for curl to want "Expect"
    const std::vector<Case> cases = {
        {"POST", true, "{\"account_id\":5}", {{"Cookie", "token=abc"}}, {"host", "cookie", "content-length"}, "16"},
        {"POST", true, "", {{"Cookie", "token=abc"}}, {"host", "cookie", "content-length"}, "0"},
        {"POST", false, "", {{"Cookie", "token=abc"}}, {"host", "cookie", "content-length"}, "0"},
        {"POST", true, binary, {}, {"host", "content-length"}, "17"},
        {"POST", true, large, {}, {"host", "content-length"}, std::to_string(large.size())},
        {"POST", true, "<a/>", {{"Content-Type", "application/xml"}}, {"host", "content-type", "content-length"}, "4"},
        {"DELETE", false, "", {{"Cookie", "token=abc"}}, {"host", "cookie"}, ""},
        {"GET", false, "", {{"Cookie", "token=abc"}}, {"host", "cookie"}, ""},
        {"GET", false, "", {{"Accept", "text/plain"}, {"X-Empty", ""}}, {"host", "accept", "x-empty"}, ""},
        {"PUT", false, "", {}, {"host", "content-length"}, "0"},
    };
    // One server serves all rows; its default reply answers whatever method and path a row uses,
    // so nothing has to be scripted per case.
    FakeServer server;
    server.SetDefault({200, "done", {}, milliseconds(0), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " body of " + std::to_string(c.body.size()) + " bytes");
        // Requests accumulate on the server, so the list is emptied for each row; otherwise the
        // size check of 1 below would fail from the second row on.
        server.ClearRequests();
        http::ClientRequest req;
        req.method = c.method;
        req.url = server.BaseUrl() + "/api/path?x=1&y=%20";
        req.headers = c.headers;
        req.body = c.body;
        req.has_body = c.has_body;
        auto res = http::Do(req);
        // The ASSERT forms end the whole test at once, which guards the later steps: without a
        // reply, or with an empty request list, got[0] could not be read.
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, "done");

        auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        const auto& r = got[0];
        EXPECT_EQ(r.method, c.method);
        // The target must arrive exactly as written, with %20 neither decoded nor encoded again;
        // path and query are the same text split at the question mark.
        EXPECT_EQ(r.target, "/api/path?x=1&y=%20");
        EXPECT_EQ(r.path, "/api/path");
        EXPECT_EQ(r.query, "x=1&y=%20");
        // This is the check that proves presence or absence. The value checks below can't do it
        // alone: Get gives "" for an absent header, which is also the right value for the X-Empty
        // row.
        EXPECT_EQ(NamesOf(r.headers), c.expected);
        EXPECT_EQ(r.headers.Get("Host"), "127.0.0.1:" + std::to_string(server.Port()));
        EXPECT_EQ(r.headers.Get("Content-Length"), c.content_length);
        for (const auto& h : c.headers) EXPECT_EQ(r.headers.Get(h.name), h.value) << h.name;
        EXPECT_EQ(r.body, c.body);
    }
}

// Order is tested separately because the multiset comparison in the test above ignores it.
TEST(HttpClient, KeepsTheOrderOfTheCallersHeaders) {
    FakeServer server;
    http::ClientRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/x";
    // X-B stands before X-A, and Signature before Content-Type, so a client that sorted the names
    // would be noticed.
    req.headers = {{"Signature", "s1"}, {"Content-Type", "application/json"}, {"X-B", "2"}, {"X-A", "1"}};
    req.has_body = true;
    ASSERT_TRUE(http::Do(req).ok);
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> order;
    // Host and Content-Length come from the client, not the caller, and may stand anywhere, so
    // they are left out. The remaining names are compared as received, so their letter case must
    // survive too.
    for (const auto& h : got[0].headers.All())
        if (h.name != "Host" && h.name != "Content-Length") order.push_back(h.name);
    EXPECT_EQ(order, (std::vector<std::string>{"Signature", "Content-Type", "X-B", "X-A"}));
}

TEST(HttpClient, SendsBasicAuthentication) {
    FakeServer server;
    http::ClientRequest req;
    req.url = server.BaseUrl() + "/auth";
    // The password holds a colon on purpose. Basic authentication joins both parts as user:pa:ss
    // before Base64, and the colon inside the password must go through unescaped.
    req.basic_auth = std::make_pair("user", "pa:ss");
    ASSERT_TRUE(http::Do(req).ok);
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers.Get("Authorization"), "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(NamesOf(got[0].headers), (std::multiset<std::string>{"host", "authorization"}));
}

// ok tells whether a reply arrived, not whether the peer was content: a 500 still gives ok with
// its status, body and headers, so callers must look at the status themselves.
TEST(HttpClient, ReturnsAnyStatusWithItsBodyAndHeaders) {
    FakeServer server;
    server.Script("POST", "/api/fail", {500, "<html>broken</html>", {{"X-Reply", "one"}, {"Set-Cookie", "a=b"}}});
    server.Script("GET", "/none", {204, "", {}});
    http::ClientRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/api/fail";
    auto res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 500);
    EXPECT_EQ(res.response.body, "<html>broken</html>");
    // The server sent X-Reply and the lookup uses x-reply, so reply headers must be found
    // regardless of case.
    EXPECT_EQ(res.response.headers.Get("x-reply"), "one");
    EXPECT_EQ(res.response.headers.Get("Set-Cookie"), "a=b");

    // The same request object is used again with a new method and address; a 204 has no body, and
    // the result must not show the HTML of the call before.
    req.method = "GET";
    req.url = server.BaseUrl() + "/none";
    res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 204);
    EXPECT_EQ(res.response.body, "");
}

// By default the 302 itself is the result, and the empty request list for /to proves that no
// second request went out. With follow_redirects set, the relative Location is resolved against
// the first address and the result is that of /to.
TEST(HttpClient, HandsRedirectsToTheCallerUnlessAskedToFollow) {
    FakeServer server;
    server.Script("GET", "/from", {302, "", {{"Location", "/to"}}});
    server.Script("GET", "/to", {200, "arrived", {}});
    http::ClientRequest req;
    req.url = server.BaseUrl() + "/from";
    auto res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 302);
    EXPECT_EQ(res.response.headers.Get("Location"), "/to");
    EXPECT_EQ(server.Requests("/to").size(), 0u);

    req.follow_redirects = true;
    res = http::Do(req);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.body, "arrived");
    EXPECT_FALSE(res.response.headers.Has("Location"));  // the final reply's headers only
}

// Every row must end with ok false and an error text that names the method and address but not the
// query. The causes range from the network to input that is rejected before a request reaches the
// server.
TEST(HttpClient, FailsWithoutAReply) {
    FakeServer server;
    server.Script("", "/drop", {200, "", {}, milliseconds(0), true});
    // The reply comes after 3000 ms, far beyond the row's 200 ms time-out and beyond the 2500 ms
    // limit checked below, so a client that ignored the time-out would fail on the clock as well.
    server.Script("", "/slow", {200, "late", {}, milliseconds(3000), false});
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort());

    // The default member values let most rows leave out the time-out and the headers.
    struct Case {
        std::string name, method, url;
        long timeout_ms = 0;
        std::vector<http::Header> headers = {};
    };
    // Port 99999 is above 65535, the highest a TCP port can be. The injection row hides a line
    // break in a header value, which on the wire would start a second header, X-B.
    const std::vector<Case> cases = {
        {"refused", "POST", refused + "/api/x?password=secret"},
        {"closed without reply", "POST", server.BaseUrl() + "/drop?password=secret"},
        {"time-out", "GET", server.BaseUrl() + "/slow?password=secret", 200},
        {"unparsable address", "GET", "http://127.0.0.1:99999/x?password=secret"},
        {"no address", "GET", ""},
        {"other scheme", "GET", "file:///etc/passwd?password=secret"},
        {"bad method", "GE T", server.BaseUrl() + "/x?password=secret"},
        {"header injection", "GET", server.BaseUrl() + "/x?password=secret", 0, {{"X-A", "1\r\nX-B: 2"}}},
        {"bad header name", "GET", server.BaseUrl() + "/x?password=secret", 0, {{"X A", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ClientRequest req;
        req.method = c.method;
        req.url = c.url;
        req.timeout_ms = c.timeout_ms;
        req.headers = c.headers;
        auto start = Clock::now();
        auto res = http::Do(req);
        EXPECT_FALSE(res.ok);
        EXPECT_FALSE(res.error.empty());
        // The query of each non-empty address holds the word secret, and error texts may end up in
        // logs, so it must not appear in them.
        EXPECT_EQ(res.error.find("secret"), std::string::npos) << res.error;
        // rfind with start position 0 can match only at the beginning, so this is a starts-with
        // test: the refused row's error must begin with POST, a space and a double quote.
        EXPECT_EQ(res.error.rfind(c.method + " \"", 0), 0u) << res.error;
        EXPECT_LT(Clock::now() - start, milliseconds(2500));
    }
    // Neither the bad method nor the bad headers reached the server.
    EXPECT_EQ(server.Requests("/x").size(), 0u);
}

// User information is what stands before an @ in the host part only. In the second address one @
// belongs to the path and stays, and the other goes with the query. The first address loses its
// fragment as well.
TEST(HttpClient, UrlForLogDropsQueryAndUserInformation) {
    EXPECT_EQ(http::UrlForLog("https://u:p@host:1/a/b?password=x#f"), "https://host:1/a/b");
    EXPECT_EQ(http::UrlForLog("http://host/a@b?c=@"), "http://host/a@b");
    EXPECT_EQ(http::UrlForLog("http://host"), "http://host");
}

// http::Do opens a connection per call, so four calls give 4; http::DoShared keeps its connection,
// so four calls in a row give 1. A second server is used so that its count starts at zero.
TEST(HttpClient, NewClientPerCallButSharedClientReusesConnections) {
    FakeServer server;
    http::ClientRequest req;
    req.url = server.BaseUrl() + "/n";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(http::Do(req).ok);
    EXPECT_EQ(server.Connections(), 4u);

    FakeServer shared;
    req.url = shared.BaseUrl() + "/n";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(http::DoShared(req).ok);
    EXPECT_EQ(shared.Connections(), 1u);
}

TEST(HttpClient, ARequestIsNeverSentAgainWhenAKeptConnectionBreaksUnderIt) {
    // The peer reads the second request on a kept-alive connection and drops
    // the connection without a reply. libcurl would send the request again
    // on a new connection; the client fails it instead, as possibly sent.
    FakeServer::Reply dropped;
    dropped.close_without_reply = true;
    // Server and pool are made anew for each method, so the first call has to open a connection
    // and the second finds it kept. GET and DELETE are included because even requests that are
    // usually harmless to repeat must not be resent.
    for (const std::string method : {"POST", "GET", "DELETE"}) {
        SCOPED_TRACE(method);
        FakeServer server;
        server.ScriptSequence(method, "/op", {fakes::Answer(200, "first"), dropped, fakes::Answer(200, "third")});
        http::ClientPool pool(4, 30);
        http::ClientRequest req;
        req.method = method;
        req.url = server.BaseUrl() + "/op";
        if (method == "POST") req.body = "{\"amount\":1}";
        auto first = pool.Do(req);
        ASSERT_TRUE(first.ok) << first.error;
        auto second = pool.Do(req);
        EXPECT_FALSE(second.ok);
        // maybe_sent tells the caller that the peer may have acted on the request, so repeating it
        // could carry it out twice.
        EXPECT_TRUE(second.maybe_sent);
        EXPECT_EQ(second.response.status, 0);
        // The count is the real proof: first and dropped make 2. A silent resend would make it 3
        // and would also use up the "third" reply, turning the failure into a success.
        EXPECT_EQ(server.Requests("/op").size(), 2u);
        // The next call goes out on a new connection.
        auto third = pool.Do(req);
        ASSERT_TRUE(third.ok) << third.error;
        EXPECT_EQ(third.response.body, "third");
        EXPECT_EQ(server.Requests("/op").size(), 3u);
    }
}

// A failed request is taken for one that never left only when libcurl was
// never about to write it on a connection: no connection made, or its TLS
// handshake failed. Once it may have been written (read and dropped, no
// reply in time, a peer that takes the connection but reads nothing), it may
// have reached the peer. A connection probe sends nothing.
TEST(HttpClient, OnlyARequestThatCouldNotLeaveIsTakenForUnsent) {
    const fakes::TestCerts& certs = fakes::MakeTestCerts();
    FakeServer plain;
    FakeServer::Reply dropped;
    dropped.close_without_reply = true;
    plain.Script("POST", "/dropped", dropped);
    // The 2000 ms delay is well beyond the 500 ms time-out set for each case below, so the client
    // gives up while the server is still holding the reply.
    plain.Script("POST", "/slow", fakes::Answer(200, "late", milliseconds(2000)));
    FakeServer::Options tlsOptions;
    tlsOptions.tls = true;
    tlsOptions.cert_file = certs.server_cert;
    tlsOptions.key_file = certs.server_key;
    FakeServer tls(tlsOptions);
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    // ca is the file of extra roots. Left empty for the tls server, it makes the certificate check
    // fail; given for the plain server, it rules out missing trust as the cause of the failure.
    struct Case {
        std::string what, url, ca;
        bool maybeSent;
    };
    const std::vector<Case> cases = {
        {"connection refused", closed + "/x", "", false},
        {"TLS to a peer that speaks plain HTTP", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/x",
         certs.ca_cert, false},
        {"TLS to a peer whose certificate is not trusted", tls.BaseUrl() + "/x", "", false},
        {"read and dropped without a reply", plain.BaseUrl() + "/dropped", "", true},
        {"no reply in time", plain.BaseUrl() + "/slow", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::ClientRequest req;
        req.method = "POST";
        req.url = c.url;
        req.body = "{\"amount\":1}";
        req.ca_file = c.ca;
        req.timeout_ms = 500;
        const auto res = http::Do(req);
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.maybe_sent, c.maybeSent) << res.error;
    }
    // The handshake fails before any HTTP is written, so the TLS server must have recorded no
    // request, in line with maybe_sent being false.
    EXPECT_EQ(tls.Requests().size(), 0u);

    std::string error;
    // The cases above left requests on the plain server; they are cleared so that the final
    // emptiness check speaks for the probe alone.
    plain.ClearRequests();
    EXPECT_TRUE(http::Connectable(plain.BaseUrl() + "/api", 1000, &error)) << error;
    EXPECT_FALSE(http::Connectable(closed + "/api", 1000, &error));
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    EXPECT_TRUE(plain.Requests().empty());
}

// The first burst has to open a connection per thread and the second must find all of them kept. A
// pool that kept fewer would open new ones, and the count would rise above 6.
TEST(HttpClient, APoolKeepsAsManyConnectionsAsRequestsRanAtOnce) {
    FakeServer server;
    // The 500 ms delay makes the six requests overlap. With instant replies an early thread could
    // hand its connection to a later one, and the first count might stay below 6.
    server.Script("POST", "/p", fakes::Answer(200, "ok", milliseconds(500)));
    http::ClientPool pool(8, 30);
    auto burst = [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&] {
                http::ClientRequest req;
                req.method = "POST";
                req.url = server.BaseUrl() + "/p";
                EXPECT_TRUE(pool.Do(req).ok);
            });
        // Joining before the burst returns means that all six requests are finished and their
        // connections free when the next burst starts.
        for (auto& t : threads) t.join();
    };
    burst();
    EXPECT_EQ(server.Connections(), 6u);
    burst();  // all six reused
    EXPECT_EQ(server.Connections(), 6u);
    EXPECT_EQ(server.Requests("/p").size(), 12u);
}

TEST(HttpClient, SharedClientServesManyThreads) {
    FakeServer server;
    // The handler builds each reply from the request's own body, so a reply delivered to the wrong
    // thread can be recognised: thread 3, call 7 sends 3-7 and accepts only echo:3-7.
    server.SetHandler([](const FakeServer::Recorded& r) { return FakeServer::Reply{200, "echo:" + r.body, {}}; });
    constexpr int kThreads = 8, kCalls = 25;
    // The counter is atomic because all the threads add to it.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                http::ClientRequest req;
                req.method = "POST";
                req.url = server.BaseUrl() + "/echo?t=" + std::to_string(t);
                req.body = std::to_string(t) + "-" + std::to_string(i);
                req.has_body = true;
                auto res = http::DoShared(req);
                if (res.ok && res.response.status == 200 && res.response.body == "echo:" + req.body) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads with 25 calls each must give 200 good replies and 200 recorded requests; the
    // second figure shows that nothing was sent twice or lost.
    EXPECT_EQ(good.load(), kThreads * kCalls);
    EXPECT_EQ(server.Requests("/echo").size(), static_cast<size_t>(kThreads * kCalls));
    // At most 8 requests run at a time, so more than 8 connections would mean that idle ones were
    // not reused. Fewer is fine, since the threads need not overlap.
    EXPECT_LE(server.Connections(), static_cast<size_t>(kThreads));
}

TEST(HttpClient, SlowReplyToOneClientDoesNotDelayAnother) {
    FakeServer server;
    server.Script("GET", "/slow", {200, "slow", {}, milliseconds(3000), false});
    server.Script("GET", "/fast", {200, "fast", {}});
    // std::launch::async forces a thread of its own; a deferred call would start only at get(),
    // and the wait below would run out. If an ASSERT ends the test early, the future's destructor
    // waits for the slow call, so the server it refers to stays alive.
    auto slow = std::async(std::launch::async, [&] {
        http::ClientRequest req;
        req.url = server.BaseUrl() + "/slow";
        auto start = Clock::now();
        auto res = http::Do(req);
        return std::make_pair(res, Clock::now() - start);
    });
    // The fast call starts only after the server has received the slow request. The server records
    // a request before it waits out the reply's delay, so the two really overlap.
    ASSERT_TRUE(server.WaitForRequests(1, milliseconds(2000)));
    http::ClientRequest req;
    req.url = server.BaseUrl() + "/fast";
    auto start = Clock::now();
    auto res = http::Do(req);
    auto fast_took = Clock::now() - start;
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.response.body, "fast");
    EXPECT_LT(fast_took, milliseconds(1000));

    auto [slow_res, slow_took] = slow.get();
    ASSERT_TRUE(slow_res.ok) << slow_res.error;
    EXPECT_EQ(slow_res.response.body, "slow");
    // The 100 ms below the scripted delay allow for timer inaccuracy. The check confirms that the
    // slow reply was really held back, without which the fast result would prove nothing.
    EXPECT_GE(slow_took, milliseconds(2900));
}

// This tests the fake itself, since the other tests rely on its rules. A script for the exact
// method wins over one with an empty method, which matches any; scripts win over the handler, and
// the handler over the default 404.
TEST(FakeServerScript, MatchesMethodPathSequenceHandlerAndDefault) {
    FakeServer server;
    server.Script("", "/p", {201, "any", {}});
    server.Script("GET", "/p", {202, "get-old", {}});
    server.Script("GET", "/p", {203, "get", {}});  // replaces the one before
    server.ScriptSequence("POST", "/seq", {{200, "first", {}}, {500, "last", {}}});
    http::ClientRequest req;
    // Status and body are joined into one string, so a single comparison checks both; an empty
    // body leaves a trailing space, as in "404 ".
    auto call = [&](const std::string& method, const std::string& path) {
        req.method = method;
        req.url = server.BaseUrl() + path;
        auto res = http::DoShared(req);
        EXPECT_TRUE(res.ok) << res.error;
        return std::to_string(res.response.status) + " " + res.response.body;
    };
    EXPECT_EQ(call("GET", "/p"), "203 get");
    EXPECT_EQ(call("DELETE", "/p"), "201 any");
    EXPECT_EQ(call("POST", "/seq"), "200 first");
    EXPECT_EQ(call("POST", "/seq"), "500 last");
    // A sequence does not start over or run dry: once at its end, it repeats the last reply.
    EXPECT_EQ(call("POST", "/seq"), "500 last");
    EXPECT_EQ(call("GET", "/unscripted"), "404 ");
    server.SetHandler([](const FakeServer::Recorded& r) { return FakeServer::Reply{200, "handled " + r.query, {}}; });
    EXPECT_EQ(call("GET", "/unscripted?q=1"), "200 handled q=1");
    EXPECT_EQ(call("GET", "/p"), "203 get");
    // Six calls before the handler was set and two after it make 8; requests without a script are
    // recorded too.
    EXPECT_EQ(server.Requests().size(), 8u);
}

// --- TLS ---

class HttpClientTls : public ::testing::Test {
protected:
    const fakes::TestCerts& certs = fakes::MakeTestCerts();

    // The CA for client certificates is set in both modes; require_client_cert alone decides
    // whether a client without one is turned away.
    FakeServer::Options ServerOptions(bool require_client_cert) const {
        FakeServer::Options o;
        o.tls = true;
        o.cert_file = certs.server_cert;
        o.key_file = certs.server_key;
        o.require_client_cert = require_client_cert;
        o.client_ca_file = certs.ca_cert;
        return o;
    }
};

TEST_F(HttpClientTls, VerifiesTheServerAgainstAddedRoots) {
    FakeServer server(ServerOptions(false));
    server.Script("POST", "/pay", {200, "secure", {}});
    http::ClientRequest req;
    req.method = "POST";
    req.url = server.BaseUrl() + "/pay";
    req.body = "<a/>";
    req.has_body = true;

    auto res = http::Do(req);  // the test CA is not among the system's roots
    EXPECT_FALSE(res.ok);
    EXPECT_FALSE(res.error.empty());

    req.ca_file = certs.ca_cert;
    // Both functions have the same signature, so one loop can check the one-off and the shared
    // client with the same request.
    for (auto* send : {&http::Do, &http::DoShared}) {
        res = send(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.body, "secure");
    }
    // The shared client keeps no connection that trusted the extra roots.
    req.ca_file.clear();
    EXPECT_FALSE(http::DoShared(req).ok);
    // The two sends with the CA file are the only ones that got through; the attempts before and
    // after, without it, ended at the handshake.
    EXPECT_EQ(server.Requests("/pay").size(), 2u);

    // The host name is checked too: the certificate names 127.0.0.1 and localhost only.
    req.ca_file = certs.ca_cert;
    FakeServer::Options wrong_name = ServerOptions(false);
    // This server presents the client's certificate, whose subject is portal-test-client. The test
    // CA is given as root, so what must stop the call is the name, not a lack of trust.
    wrong_name.cert_file = certs.client_cert;
    wrong_name.key_file = certs.client_key;
    FakeServer other(wrong_name);
    req.url = other.BaseUrl() + "/pay";
    res = http::Do(req);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(other.Requests().size(), 0u);
}

TEST_F(HttpClientTls, PresentsAClientCertificate) {
    FakeServer server(ServerOptions(true));
    struct Case {
        std::string name, key, password;
    };
    const std::vector<Case> cases = {
        {"plain key", certs.client_key, ""},
        {"encrypted PKCS#1 key", certs.client_key_encrypted, certs.passphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by both key cases, and the checks below expect exactly one request
        // for each.
        server.ClearRequests();
        http::ClientRequest req;
        req.method = "POST";
        req.url = server.BaseUrl() + "/bspb";
        req.body = "<TKKPG/>";
        req.has_body = true;
        req.ca_file = certs.ca_cert;
        req.client_cert_file = certs.client_cert;
        req.client_key_file = c.key;
        req.client_key_password = c.password;
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        auto got = server.Requests();
        ASSERT_EQ(got.size(), 1u);
        // The subject is what the server saw in the handshake, which proves that the certificate
        // was really presented and not merely accepted as an option by the client.
        EXPECT_NE(got[0].client_cert_subject.find("CN=portal-test-client"), std::string::npos)
            << got[0].client_cert_subject;
        EXPECT_EQ(got[0].body, "<TKKPG/>");
    }

    // Without a certificate the server refuses the handshake.
    http::ClientRequest req;
    req.url = server.BaseUrl() + "/bspb";
    req.ca_file = certs.ca_cert;
    server.ClearRequests();
    EXPECT_FALSE(http::Do(req).ok);
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(HttpClientTls, BadCertificateFilesFailBeforeAnythingIsSent) {
    FakeServer server(ServerOptions(true));
    struct Case {
        std::string name, cert, key, password, ca;
    };
    // Nothing in these tests creates this file; the path lies in the certificates' directory, so
    // only the file itself is missing.
    const std::string missing = certs.dir + "/missing.pem";
    // Each row spoils one part of a working set of files: the path, the kind of content, the match
    // between key and certificate, or the pass phrase. The last row gives a key file as roots,
    // which can be read but holds no certificate.
    const std::vector<Case> cases = {
        {"missing key file", certs.client_cert, missing, "", certs.ca_cert},
        {"missing certificate file", missing, certs.client_key, "", certs.ca_cert},
        {"key of another certificate", certs.client_cert, certs.other_key, "", certs.ca_cert},
        {"key file given as certificate", certs.client_key, certs.client_key, "", certs.ca_cert},
        {"no key file named", certs.client_cert, "", "", certs.ca_cert},
        {"encrypted key without pass phrase", certs.client_cert, certs.client_key_encrypted, "", certs.ca_cert},
        {"encrypted key with wrong pass phrase", certs.client_cert, certs.client_key_encrypted, "wrong", certs.ca_cert},
        {"missing roots file", certs.client_cert, certs.client_key, "", missing},
        {"roots file without certificates", certs.client_cert, certs.client_key, "", certs.client_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared client must reject bad files just as the one-off client does, rather than go
        // on with settings or connections left from other calls.
        for (auto* send : {&http::Do, &http::DoShared}) {
            http::ClientRequest req;
            req.method = "POST";
            req.url = server.BaseUrl() + "/bspb?token=secret";
            req.has_body = true;
            req.ca_file = c.ca;
            req.client_cert_file = c.cert;
            req.client_key_file = c.key;
            req.client_key_password = c.password;
            auto res = send(req);
            EXPECT_FALSE(res.ok);
            EXPECT_FALSE(res.error.empty());
            EXPECT_EQ(res.error.find("secret"), std::string::npos) << res.error;
        }
    }
    // No connections is a stronger demand than no requests: a failed handshake would also leave
    // the request list empty but would count as a connection. Zero after all 18 calls shows that
    // the files are checked before the client connects.
    EXPECT_EQ(server.Connections(), 0u);
    EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
