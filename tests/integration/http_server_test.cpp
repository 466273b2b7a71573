// The HTTP server over real loopback sockets: raw POSIX clients for the wire
// format, libcurl for TLS.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/raw_client.hpp"
#include "fakes/test_http_server.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http::ConnState;

using Client = fakes::RawClient;

std::string Get(const std::string& target, const std::string& extra = "") { return fakes::RawGet(target, extra); }

// Records every connection-state change.
class HookLog {
public:
    http::ConnStateHook Hook() {
        return [this](const std::string& addr, ConnState state) {
            std::lock_guard lk(mu_);
            events_.emplace_back(addr, state);
            cv_.notify_all();
        };
    }
    std::vector<ConnState> For(const std::string& addr) {
        std::lock_guard lk(mu_);
        std::vector<ConnState> out;
        for (const auto& [a, s] : events_)
            if (a == addr) out.push_back(s);
        return out;
    }
    bool WaitFor(const std::string& addr, ConnState state, std::chrono::milliseconds wait = 3s) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, wait, [&] {
            for (const auto& [a, s] : events_)
                if (a == addr && s == state) return true;
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, ConnState>> events_;
};

using TestServer = fakes::TestHttpServer;

std::string ToString(ConnState s) { return http::ConnStateName(s); }
std::string Join(const std::vector<ConnState>& states) {
    std::string out;
    for (auto s : states) out += (out.empty() ? "" : ",") + ToString(s);
    return out;
}

TEST(HttpServer, KeepAliveRepliesAndConnectionStates) {
    HookLog hooks;
    TestServer ts(
        [](http::Request& req, http::Response& resp) {
            if (req.path == "/json") resp.Write("{}");
            if (req.path == "/typed") {
                resp.headers.Set("content-type", "application/json");
                resp.Write("{}");
            }
        },
        hooks.Hook());
    ASSERT_TRUE(ts.listening) << ts.listen_error;

    std::string addr;
    {
        Client c(ts.Port());
        ASSERT_TRUE(c.Connected());
        addr = c.LocalAddr();
        ASSERT_TRUE(c.Send(Get("/json")));
        auto first = c.Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 200);
        EXPECT_EQ(first->body, "{}");
        EXPECT_EQ(first->Header("Content-Length"), "2");
        EXPECT_EQ(first->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(std::regex_match(first->Header("Date"),
                                     std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
            << first->Header("Date");
        EXPECT_FALSE(first->Has("Connection"));

        ASSERT_TRUE(c.Send(Get("/empty")));
        auto second = c.Read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->status, 200);
        EXPECT_EQ(second->Header("Content-Length"), "0");
        EXPECT_FALSE(second->Has("Content-Type"));
        EXPECT_TRUE(second->Has("Date"));

        // Two pipelined requests in one write are answered in order.
        ASSERT_TRUE(c.Send(Get("/typed") + Get("/json")));
        auto third = c.Read();
        auto fourth = c.Read();
        ASSERT_TRUE(third && fourth);
        EXPECT_EQ(third->Header("Content-Type"), "application/json");
        EXPECT_EQ(fourth->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    ASSERT_TRUE(hooks.WaitFor(addr, ConnState::Closed));
    EXPECT_EQ(Join(hooks.For(addr)), "new,active,idle,active,idle,active,idle,active,idle,closed");
}

TEST(HttpServer, RequestFieldsAsReceived) {
    std::mutex mu;
    http::Request seen;
    TestServer ts([&](http::Request& req, http::Response&) {
        std::lock_guard lk(mu);
        seen = req;
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    Client c(ts.Port());
    std::string body = "a=1&b=%D0%B9";
    ASSERT_TRUE(c.Send("POST /customer_api/a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-test: one\r\n"
                       "X-Test: two\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);

    std::lock_guard lk(mu);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/customer_api/a%20b/c?x=1&y=%20");
    EXPECT_EQ(seen.path, "/customer_api/a b/c");
    EXPECT_EQ(seen.raw_query, "x=1&y=%20");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.remote_addr, c.LocalAddr());
    EXPECT_FALSE(seen.tls);
    EXPECT_EQ(seen.headers.Values("X-Test"), (std::vector<std::string>{"one", "two"}));
    ASSERT_GE(seen.headers.All().size(), 2u);
    EXPECT_EQ(seen.headers.All()[0].name, "Host");
    EXPECT_EQ(seen.headers.All()[1].name, "X-Test");  // names in canonical form
}

// An idle connection reads a request's first bytes into a few of its own,
// then into the request's buffer: heads and bodies of every length around
// that first read, whole, split at its end or pipelined across it, arrive
// whole and in order.
TEST(HttpServer, RequestsOfAnyLengthArriveWholeAcrossTheFirstRead) {
    TestServer ts([](http::Request& req, http::Response& resp) {
        resp.Write(req.path + " " + std::to_string(req.headers.Get("X-Fill").size()) + " " + req.body + "|" +
                   req.headers.Get("X-Last"));
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    auto request = [](const std::string& path, size_t fill, const std::string& body) {
        std::string out = (body.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " +
                          std::string(fill, 'f') + "\r\n";
        if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "X-Last: end\r\n\r\n" + body;
    };
    auto expect = [](const std::string& path, size_t fill, const std::string& body) {
        return path + " " + std::to_string(fill) + " " + body + "|end";
    };
    // /whole's head is 63 bytes and the fill: 448 to 450 end it at the first read's end.
    for (size_t fill : {1, 400, 447, 448, 449, 450, 500, 1000, 5000, 20000}) {
        SCOPED_TRACE("fill " + std::to_string(fill));
        const std::string body(fill % 700, 'b');
        Client c(ts.Port());
        ASSERT_TRUE(c.Connected());
        // Whole, in one write (with and without a body).
        for (const std::string& b : {std::string(), body}) {
            ASSERT_TRUE(c.Send(request("/whole", fill, b)));
            auto r = c.Read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, expect("/whole", fill, b));
        }
        // Split at every boundary a first read might end on.
        for (size_t cut : {size_t{1}, size_t{511}, size_t{512}, size_t{513}}) {
            const std::string text = request("/split", fill, body);
            if (cut >= text.size()) continue;
            ASSERT_TRUE(c.Send(text.substr(0, cut)));
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(c.Send(text.substr(cut)));
            auto r = c.Read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, expect("/split", fill, body)) << "cut at " << cut;
        }
        // A short request and a long one in one write: the second begins
        // inside the first read.
        ASSERT_TRUE(c.Send(request("/one", 3, "") + request("/two", fill, body)));
        auto one = c.Read();
        auto two = c.Read();
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->body, expect("/one", 3, ""));
        EXPECT_EQ(two->body, expect("/two", fill, body));
    }
}

TEST(HttpServer, ConnectionCloseAndHttp10) {
    TestServer ts([](http::Request&, http::Response& resp) { resp.Write("ok"); });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    struct Case {
        const char* name;
        std::string request;
        bool stays_open;
        std::string connection_header;
        std::string status_line_version;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "", "1.1"},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close", "1.1"},
        {"HTTP/1.0 default", "GET / HTTP/1.0\r\n\r\n", false, "", "1.0"},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(ts.Port());
        ASSERT_TRUE(client.Send(c.request));
        auto resp = client.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "ok");
        EXPECT_EQ(resp->Header("Connection"), c.connection_header);
        EXPECT_EQ(resp->version, c.status_line_version);
        if (c.stays_open) {
            ASSERT_TRUE(client.Send(c.request));
            auto again = client.Read();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body, "ok");
        } else {
            EXPECT_TRUE(client.ClosedWithin(2s));
        }
    }
}

TEST(HttpServer, HeadRepliesCarryNoBody) {
    TestServer ts([](http::Request& req, http::Response& resp) {
        if (req.path == "/body") resp.Write("hello");
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    Client c(ts.Port());
    ASSERT_TRUE(c.Send("HEAD /body HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Length"), "5");
    EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_TRUE(c.Send("HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto empty = c.Read(true);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->Has("Content-Length"));
    // Had a body been sent, it would now stand in front of this reply.
    ASSERT_TRUE(c.Send(Get("/body")));
    auto get = c.Read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, "hello");
}

TEST(HttpServer, BlockedHandlersDoNotDelayOtherConnections) {
    TestServer ts([](http::Request& req, http::Response& resp) {
        if (req.path == "/slow") std::this_thread::sleep_for(3s);
        if (req.path == "/second") std::this_thread::sleep_for(1s);
        resp.Write(req.path);
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;

    Client slow(ts.Port());
    auto start = Clock::now();
    ASSERT_TRUE(slow.Send(Get("/slow")));
    std::this_thread::sleep_for(100ms);
    Client fast(ts.Port());
    ASSERT_TRUE(fast.Send(Get("/fast")));
    auto fast_resp = fast.Read();
    ASSERT_TRUE(fast_resp);
    EXPECT_EQ(fast_resp->body, "/fast");
    EXPECT_LT(Clock::now() - start, 1s);

    // Many handlers blocked at once: each connection has its own thread.
    constexpr int kClients = 64;
    std::vector<std::unique_ptr<Client>> clients;
    auto burst = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(ts.Port()));
        ASSERT_TRUE(clients.back()->Send(Get("/second")));
    }
    for (auto& c : clients) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "/second");
    }
    EXPECT_LT(Clock::now() - burst, 2500ms);

    auto slow_resp = slow.Read();
    ASSERT_TRUE(slow_resp);
    EXPECT_EQ(slow_resp->body, "/slow");
    EXPECT_GE(Clock::now() - start, 3s);
}

// The handler's thread writes a reply that the socket takes at once and
// re-arms the wait for the next request itself; a reply too large for that
// goes on from the loop. Either way every reply arrives whole, in order, on
// the right connection, and the idle time-out still closes the connection.
TEST(HttpServer, RepliesAfterBlockingHandlersArriveWholeOnTheirConnection) {
    const std::string big = [] {
        std::string b(6u << 20, '\0');
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        return b;
    }();
    HookLog hooks;
    TestServer ts(
        [&](http::Request& req, http::Response& resp) {
            if (req.path == "/big") return resp.Write(big);
            resp.Write(req.path.substr(1));
        },
        hooks.Hook());
    ASSERT_TRUE(ts.listening) << ts.listen_error;

    std::string addr;
    {
        Client c(ts.Port());
        addr = c.LocalAddr();
        ASSERT_TRUE(c.Send(Get("/big")));
        std::this_thread::sleep_for(300ms);  // the reply waits for the reader: it cannot go out at once
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(big.size()));
        EXPECT_TRUE(r->body == big) << "a body of " << r->body.size() << " bytes differs";
        ASSERT_TRUE(c.Send(Get("/after-big")));
        r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "after-big");
        ASSERT_TRUE(c.Send(Get("/one") + Get("/two")));  // pipelined: the second waits in the buffer
        auto one = c.Read();
        auto two = c.Read();
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->body, "one");
        EXPECT_EQ(two->body, "two");
    }
    ASSERT_TRUE(hooks.WaitFor(addr, ConnState::Closed));
    EXPECT_EQ(Join(hooks.For(addr)), "new,active,idle,active,idle,active,idle,active,idle,closed");

    // Many connections, each with many requests in turn.
    constexpr int kConns = 8, kEach = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kConns; ++t) {
        clients.emplace_back([&, t] {
            Client c(ts.Port());
            for (int i = 0; i < kEach; ++i) {
                std::string token = std::to_string(t) + "-" + std::to_string(i);
                auto r = c.Send(Get("/" + token)) ? c.Read() : std::nullopt;
                if (!r || r->status != 200 || r->body != token) {
                    ++wrong;
                    return;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong, 0);

    // After a reply from the handler's thread the idle time-out still runs.
    ts.server.SetTimeouts(5s, 300ms);
    Client idle(ts.Port());
    ASSERT_TRUE(idle.Send(Get("/last")));
    auto last = idle.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "last");
    EXPECT_TRUE(idle.ClosedWithin(5s));
}

TEST(HttpServer, ExpectContinueAndBodyLimit) {
    std::atomic<int> calls{0};
    TestServer ts([&](http::Request& req, http::Response& resp) {
        ++calls;
        resp.Write(req.body);
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    ts.server.SetBodyLimit(16);

    {
        SCOPED_TRACE("100-continue, then the body");
        Client c(ts.Port());
        ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        auto interim = c.Read();
        ASSERT_TRUE(interim);
        EXPECT_EQ(interim->status, 100);
        ASSERT_TRUE(c.Send("hello"));
        auto final_resp = c.Read();
        ASSERT_TRUE(final_resp);
        EXPECT_EQ(final_resp->status, 200);
        EXPECT_EQ(final_resp->body, "hello");
    }
    {
        SCOPED_TRACE("body at the limit, chunked");
        Client c(ts.Port());
        ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "8\r\n12345678\r\n8\r\nabcdefgh\r\n0\r\n\r\n"));
        auto resp = c.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "12345678abcdefgh");
    }
    int before = calls;
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> too_large = {
        {"content-length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a')},
        {"expect 100-continue", "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n"},
    };
    for (const auto& c : too_large) {
        SCOPED_TRACE(c.name);
        Client client(ts.Port());
        ASSERT_TRUE(client.Send(c.request));
        auto resp = client.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 413);  // no 100 Continue before it
        EXPECT_EQ(resp->Header("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(2s));
    }
    EXPECT_EQ(calls, before);
}

TEST(HttpServer, MalformedRequestsGetAnErrorAndClose) {
    std::atomic<int> calls{0};
    TestServer ts([&](http::Request&, http::Response&) { ++calls; });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"not http", "NOT A REQUEST\r\n\r\n", 400, "400 Bad Request"},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request: too many Host headers"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
        {"bad content-length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, "400 Bad Request"},
        {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "400 Bad Request"},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"http/2 version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505,
         "505 HTTP Version Not Supported: unsupported protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(ts.Port());
        ASSERT_TRUE(client.Send(c.request));
        auto resp = client.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, c.body);
        EXPECT_EQ(resp->Header("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(2s));
    }
    EXPECT_EQ(calls, 0);

    Client expect(ts.Port());
    ASSERT_TRUE(expect.Send("GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n"));
    auto resp = expect.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 417);
    EXPECT_EQ(calls, 0);
}

// A body is framed by Content-Length or by a Transfer-Encoding of exactly
// "chunked". Any other framing is refused, the connection closed, and the
// request sent after it on the same connection never served: a proxy that
// frames the same bytes by the other header cannot smuggle it in.
TEST(HttpServer, FramingOtherThanOneLengthOrChunkedIsRefusedAndNothingAfterItIsServed) {
    std::mutex mu;
    std::vector<std::string> served;  // "path body" of every request served
    TestServer ts([&](http::Request& req, http::Response& resp) {
        std::lock_guard lk(mu);
        served.push_back(req.path + " " + req.body);
        resp.Write(req.path + " " + req.body);
    });
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    const std::string smuggled = Get("/smuggled");
    auto post = [](const std::string& fields, const std::string& body) {
        return "POST /a HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
    };
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown coding", post("Transfer-Encoding: pigeons\r\n", ""), 501},
        {"chunked, gzip", post("Transfer-Encoding: chunked, gzip\r\n", chunks), 400},
        {"chunkedchunked", post("Transfer-Encoding: chunkedchunked\r\n", chunks), 501},
        {"gzip, chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunks), 501},
        {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n", chunks), 400},
        {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks), 400},
        {"identity with a length", post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), 400},
        {"a length with chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunks), 400},
        {"chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunks), 400},
        {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400},
        {"bare LF in a chunk extension", post("Transfer-Encoding: chunked\r\n", "5;a\nb\r\nhello\r\n0\r\n\r\n"), 400},
        {"bare LF in a quoted chunk extension",
         post("Transfer-Encoding: chunked\r\n", "5;a=\"\nb\"\r\nhello\r\n0\r\n\r\n"), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(ts.Port());
        ASSERT_TRUE(client.Send(c.request + smuggled));
        auto resp = client.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->Header("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(2s));  // and no second reply before the close
    }
    {
        std::lock_guard lk(mu);
        EXPECT_TRUE(served.empty()) << served.front();
    }

    // What stays: chunked alone and a length alone, pipelined on one
    // connection, with empty lines after a body and between requests.
    Client kept(ts.Port());
    ASSERT_TRUE(kept.Send(post("Transfer-Encoding: chunked\r\n", chunks) +
                          post("Content-Length: 5\r\n", "world") + "\r\n" +
                          post("transfer-encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n") + "\r\n\r\n" +
                          Get("/last")));
    for (const char* want : {"/a hello", "/a world", "/a abc", "/last "}) {
        auto resp = kept.Read();
        ASSERT_TRUE(resp) << want;
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, want);
    }
    // An empty line while waiting for the next request leaves the connection waiting.
    ASSERT_TRUE(kept.Send("\r\n"));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(kept.Send(Get("/again")));
    auto again = kept.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "/again ");
}

TEST(HttpServer, HandlerExceptionGives500AndIsLogged) {
    std::mutex mu;
    std::vector<std::string> errors;
    logging::SetTap([&](logging::Level level, const std::string& msg) {
        std::lock_guard lk(mu);
        if (level == logging::Level::Error) errors.push_back(msg);
    });
    {
        TestServer ts([](http::Request& req, http::Response& resp) {
            resp.Write("partial");
            if (req.path == "/boom") throw std::runtime_error("boom in handler");
        });
        ASSERT_TRUE(ts.listening) << ts.listen_error;
        Client c(ts.Port());
        ASSERT_TRUE(c.Send(Get("/boom")));
        auto resp = c.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 500);
        EXPECT_EQ(resp->body, "");
        EXPECT_TRUE(c.ClosedWithin(2s));

        Client other(ts.Port());  // the server goes on
        ASSERT_TRUE(other.Send(Get("/fine")));
        auto fine = other.Read();
        ASSERT_TRUE(fine);
        EXPECT_EQ(fine->body, "partial");
    }
    logging::SetTap(nullptr);
    std::lock_guard lk(mu);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("boom in handler"), std::string::npos) << errors[0];
}

TEST(HttpServer, ShutdownClosesIdleAndWaitsForRequestsInProgress) {
    std::atomic<bool> entered{false}, finished{false};
    HookLog hooks;
    TestServer ts(
        [&](http::Request& req, http::Response& resp) {
            if (req.path == "/slow") {
                entered = true;
                std::this_thread::sleep_for(1500ms);
                finished = true;
            }
            resp.Write("done");
        },
        hooks.Hook());
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    unsigned short port = ts.Port();

    Client idle(port);
    ASSERT_TRUE(idle.Send(Get("/fast")));
    ASSERT_TRUE(idle.Read());
    ASSERT_TRUE(hooks.WaitFor(idle.LocalAddr(), ConnState::Idle));
    Client fresh(port);  // connected, nothing sent yet
    ASSERT_TRUE(hooks.WaitFor(fresh.LocalAddr(), ConnState::New));

    Client busy(port);
    ASSERT_TRUE(busy.Send(Get("/slow")));
    while (!entered) std::this_thread::sleep_for(5ms);

    std::atomic<bool> shutdown_returned{false};
    bool finished_when_returned = false;
    std::thread stopper([&] {
        ts.server.Shutdown();
        finished_when_returned = finished;
        shutdown_returned = true;
    });

    EXPECT_TRUE(idle.ClosedWithin(1s));
    EXPECT_TRUE(fresh.ClosedWithin(1s));
    bool refused = false;
    for (auto until = Clock::now() + 1s; Clock::now() < until && !refused; std::this_thread::sleep_for(10ms)) {
        Client late(port);
        refused = !late.Connected() || late.ClosedWithin(200ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(shutdown_returned);

    auto resp = busy.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "done");
    EXPECT_EQ(resp->Header("Connection"), "close");
    stopper.join();
    EXPECT_TRUE(finished_when_returned);
    ASSERT_EQ(ts.result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(ts.result.get(), "");
}

TEST(HttpServer, ListenErrors) {
    TestServer ts([](http::Request&, http::Response&) {});
    ASSERT_TRUE(ts.listening) << ts.listen_error;
    std::string port = std::to_string(ts.Port());

    http::Server second([](http::Request&, http::Response&) {});
    std::string error;
    EXPECT_FALSE(second.Listen("127.0.0.1", port, &error));
    EXPECT_EQ(error, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

    // A second Listen on a serving server fails and leaves the first listener alone.
    error.clear();
    EXPECT_FALSE(ts.server.Listen("127.0.0.1", "0", &error));
    EXPECT_EQ(error, "listen tcp 127.0.0.1:0: already listening");
    Client c(ts.Port());
    ASSERT_TRUE(c.Send(Get("/")));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);

    http::Server third([](http::Request&, http::Response&) {});
    error.clear();
    EXPECT_FALSE(third.Listen("127.0.0.1", "99999", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(third.Serve(), "http: Serve called without a listener");
}

TEST(HttpServer, RemoteAddressForms) {
    struct Case {
        std::string listen_ip, connect_ip;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"", "127.0.0.1"},  // every interface: IPv4 peers still read as IPv4
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("listen on '" + c.listen_ip + "', connect to " + c.connect_ip);
        std::mutex mu;
        std::string seen;
        TestServer ts(
            [&](http::Request& req, http::Response&) {
                std::lock_guard lk(mu);
                seen = req.remote_addr;
            },
            {}, nullptr, c.listen_ip);
        if (!ts.listening && c.listen_ip == "::1") GTEST_SKIP() << "no IPv6 loopback: " << ts.listen_error;
        ASSERT_TRUE(ts.listening) << ts.listen_error;
        Client client(ts.Port(), c.connect_ip);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(Get("/")));
        ASSERT_TRUE(client.Read());
        std::lock_guard lk(mu);
        EXPECT_EQ(seen, client.LocalAddr());
    }
}

// ---- TLS ----

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keys and certificates made with the openssl command line: a CA, a server
// certificate for 127.0.0.1, a client certificate from the CA and a
// self-signed client certificate that no one trusts.
class HttpsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() / ("http_tls_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::string d = dir_.string();
        std::string script =
            "set -e; cd '" + d + "'; exec >openssl.log 2>&1\n"
            "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext\n"
            "printf 'extendedKeyUsage=clientAuth\\n' > client.ext\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'\n"
            "openssl genrsa -traditional -out server.key 2048\n"
            "openssl pkcs8 -topk8 -nocrypt -in server.key -out server.pk8\n"
            "openssl req -new -key server.key -subj '/CN=127.0.0.1' -out server.csr\n"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile server.ext -out server.pem\n"
            "openssl req -newkey rsa:2048 -nodes -keyout client.key -subj '/CN=client' -out client.csr\n"
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile client.ext -out client.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -days 2 -subj '/CN=rogue'\n";
        std::string command = "bash -c \"$(cat <<'EOF'\n" + script + "EOF\n)\"";
        ok_ = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

    static std::string Path(const char* name) { return (dir_ / name).string(); }

    struct CurlResult {
        CURLcode code;
        long status = 0;
        std::string body;
    };
    static size_t Collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }
    static CurlResult Fetch(unsigned short port, const char* cert, const char* key) {
        CurlResult r{};
        CURL* curl = curl_easy_init();
        std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";
        std::string ca = Path("ca.pem");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        std::string cert_path, key_path;
        if (cert) {
            cert_path = Path(cert);
            key_path = Path(key);
            curl_easy_setopt(curl, CURLOPT_SSLCERT, cert_path.c_str());
            curl_easy_setopt(curl, CURLOPT_SSLKEY, key_path.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
        r.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        curl_easy_cleanup(curl);
        return r;
    }

    static inline std::filesystem::path dir_;
    static inline bool ok_ = false;
};

TEST_F(HttpsServer, ServesWithAndWithoutClientCertificates) {
    ASSERT_TRUE(ok_) << ReadFile(dir_ / "openssl.log");
    struct Case {
        const char* name;
        const char* server_key;
        bool require_client_cert;
        const char* client_cert;
        const char* client_key;
        bool served;
    };
    const std::vector<Case> cases = {
        {"PKCS#1 key, no client certificate", "server.key", false, nullptr, nullptr, true},
        {"PKCS#8 key, no client certificate", "server.pk8", false, nullptr, nullptr, true},
        {"required and presented", "server.key", true, "client.pem", "client.key", true},
        {"required, none presented", "server.key", true, nullptr, nullptr, false},
        {"required, untrusted one presented", "server.key", true, "rogue.pem", "rogue.key", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        http::TlsSettings tls;
        tls.cert_pem = ReadFile(dir_ / "server.pem");
        tls.key_pem = ReadFile(dir_ / c.server_key);
        tls.require_client_cert = c.require_client_cert;
        tls.client_ca_file = Path("ca.pem");
        TestServer ts(
            [&](http::Request& req, http::Response& resp) {
                ++calls;
                resp.Write(req.tls ? "tls" : "plain");
            },
            {}, &tls);
        ASSERT_TRUE(ts.listening) << ts.listen_error;
        CurlResult r = Fetch(ts.Port(), c.client_cert, c.client_key);
        if (c.served) {
            EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "tls");
            EXPECT_EQ(calls, 1);
        } else {
            EXPECT_NE(r.code, CURLE_OK);
            EXPECT_EQ(calls, 0);
        }
    }
}

TEST_F(HttpsServer, BadKeyMaterialIsReported) {
    ASSERT_TRUE(ok_) << ReadFile(dir_ / "openssl.log");
    struct Case {
        const char* name;
        std::string cert, key;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"not a certificate", "junk", ReadFile(dir_ / "server.key"), "tls: certificate: "},
        {"not a key", ReadFile(dir_ / "server.pem"), "junk", "tls: private key: "},
        {"key of another certificate", ReadFile(dir_ / "server.pem"), ReadFile(dir_ / "client.key"),
         "tls: private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Server server([](http::Request&, http::Response&) {});
        http::TlsSettings tls;
        tls.cert_pem = c.cert;
        tls.key_pem = c.key;
        std::string error;
        EXPECT_FALSE(server.ListenTls("127.0.0.1", "0", tls, &error));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
}

}  // namespace
