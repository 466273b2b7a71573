// The server's limits and time-outs over real loopback sockets: refusals that
// leave every kind of listener up, body limits known per route before the
// body is read, slow and idle connections, and connections that hold no
// thread while they wait.

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_server.hpp"
#include "fakes/raw_client.hpp"
#include "fakes/test_http_server.hpp"
#include "fakes/ws_client.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::RawClient;
using fakes::RawGet;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Threads of this process.
int Threads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

using Serving = fakes::TestHttpServer;

// The routes of the tests: a JSON route with the small limit, one with the
// large limit, an agent document route with its own refusal, a route on the
// I/O thread, and a WebSocket echo.
std::shared_ptr<http::Router> TestRouter() {
    auto root = std::make_shared<http::Router>();
    auto echo = [](http::Request& req, http::Response& resp) { resp.Write(std::to_string(req.body.size())); };
    root->Handle("/json", {"POST"}, echo);
    root->Handle("/upload", {"POST"}, echo, {http::kLargeBodyLimit, false, nullptr, {}});
    http::RouteOptions document;
    document.too_large = [](http::Request&, http::Response& resp) { resp.status = 200; };
    root->Handle("/soap", {"POST"}, echo, document);
    root->Handle("/fast", {"GET"}, [](http::Request&, http::Response& resp) { resp.Write("fast"); },
                 {http::kSmallBodyLimit, true, nullptr, {}});
    root->Handle("/fast-boom", {"GET"}, [](http::Request&, http::Response&) { throw std::runtime_error("boom"); },
                 {http::kSmallBodyLimit, true, nullptr, {}});
    root->Handle("/ws", {"GET"}, [](http::Request& req, http::Response& resp) {
        std::string error;
        auto conn = http::ws::Upgrade(req, resp, {}, &error);
        if (!conn) return;
        std::weak_ptr<http::ws::Conn> weak = conn;
        conn->StartReading(
            [weak](http::ws::MessageType type, std::string data) {
                if (auto c = weak.lock()) c->Send(type, std::move(data), {}, nullptr);
            },
            [conn](const http::ws::ReadError&) { conn->Close(); });
    });
    return root;
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(HttpLimits, OversizedHeadsAreRefusedAndTheServerStaysUp) {
    Serving plain([](http::Request&, http::Response& resp) { resp.Write("ok"); });
    Serving routed(TestRouter());
    ASSERT_TRUE(plain.listening && routed.listening) << plain.listen_error << routed.listen_error;
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"a field value of 65535 bytes", RawGet("/fast", "Cookie: " + std::string(65535, 'c') + "\r\n"), 431},
        {"a field value of 65000 bytes", RawGet("/fast", "X-Any: " + std::string(65000, 'x') + "\r\n"), 200},
        {"many fields above 64 KiB", RawGet("/fast", [] {
             std::string fields;
             for (int i = 0; i < 80; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
             return fields;
         }()),
         431},
        {"a request line above 8 KiB", RawGet("/fast?" + std::string(9000, 'q')), 414},
        {"a WebSocket upgrade with a field of 65535 bytes",
         RawGet("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Big: " +
                           std::string(65535, 'w') + "\r\n"),
         431},
    };
    for (Serving* s : {&plain, &routed}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RawClient client(s->Port());
            ASSERT_TRUE(client.Send(c.request));
            auto resp = client.Read();
            ASSERT_TRUE(resp);
            EXPECT_EQ(resp->status, c.status);
            if (c.status != 200) {
                EXPECT_EQ(resp->Header("Connection"), "close");
                EXPECT_TRUE(client.ClosedWithin(2s));
            }
            RawClient after(s->Port());  // the server goes on
            ASSERT_TRUE(after.Send(RawGet("/fast")));
            auto ok = after.Read();
            ASSERT_TRUE(ok);
            EXPECT_EQ(ok->status, 200);
        }
    }

    // The same over TLS, as on an agent's HTTPS port.
    const auto& certs = fakes::MakeTestCerts();
    http::TlsSettings tls;
    tls.cert_pem = ReadFile(certs.server_cert);
    tls.key_pem = ReadFile(certs.server_key);
    Serving secure(TestRouter(), {}, &tls);
    ASSERT_TRUE(secure.listening) << secure.listen_error;
    for (size_t size : {size_t{65535}, size_t{100}}) {
        SCOPED_TRACE("TLS, field of " + std::to_string(size) + " bytes");
        http::ClientRequest req;
        req.url = "https://127.0.0.1:" + std::to_string(secure.Port()) + "/fast";
        req.ca_file = certs.ca_cert;
        req.headers = {{"Cookie", std::string(size, 'c')}};
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, size > 65000 ? 431 : 200);
    }
}

TEST(HttpLimits, BodyLimitsComeFromTheRouteBeforeTheBodyIsRead) {
    Serving s(TestRouter());
    ASSERT_TRUE(s.listening) << s.listen_error;
    const std::string small(http::kSmallBodyLimit, 'a');
    const std::string above(http::kSmallBodyLimit + 1, 'a');
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // "" for the refusals
        bool closes;
    };
    const std::vector<Case> cases = {
        {"JSON route at its limit", Post("/json", small), 200, std::to_string(small.size()), false},
        {"JSON route above its limit", Post("/json", above), 413, "413 Request Entity Too Large", true},
        {"large route above the small limit", Post("/upload", above + above), 200,
         std::to_string(2 * above.size()), false},
        {"agent document route: its own refusal", Post("/soap", above), 200, "", true},
        {"unmatched path: the small limit", Post("/nowhere", above), 413, "413 Request Entity Too Large", true},
        {"chunked above the limit",
         "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'c') +
             "\r\n1\r\nc\r\n0\r\n\r\n",
         413, "413 Request Entity Too Large", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(s.Port());
        ASSERT_TRUE(client.Send(c.request));
        auto resp = client.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, c.body);
        if (c.closes) {
            EXPECT_TRUE(client.ClosedWithin(2s));
        }
    }

    // A declared length above the limit is refused before any of the body is sent.
    RawClient expect(s.Port());
    ASSERT_TRUE(expect.Send("POST /json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(above.size()) + "\r\n\r\n"));
    auto refused = expect.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
}

TEST(HttpLimits, AHandlerOnTheIoThreadThatThrowsEndsOnlyItsRequest) {
    Serving s(TestRouter());
    ASSERT_TRUE(s.listening) << s.listen_error;
    for (int i = 0; i < 3; ++i) {
        RawClient boom(s.Port());
        ASSERT_TRUE(boom.Send(RawGet("/fast-boom")));
        auto resp = boom.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 500);
        EXPECT_TRUE(boom.ClosedWithin(2s));
    }
    RawClient fine(s.Port());
    ASSERT_TRUE(fine.Send(RawGet("/fast") + RawGet("/fast")));
    for (int i = 0; i < 2; ++i) {
        auto resp = fine.Read();
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->body, "fast");
    }
}

TEST(HttpLimits, SlowHeadsAndIdleConnectionsAreClosed) {
    Serving s(TestRouter());
    ASSERT_TRUE(s.listening) << s.listen_error;
    s.server.SetTimeouts(600ms, 1200ms);

    RawClient silent(s.Port());  // never sends a byte
    RawClient half(s.Port());
    ASSERT_TRUE(half.Send("GET /fast HTTP/1.1\r\nHo"));
    RawClient idle(s.Port());
    ASSERT_TRUE(idle.Send(RawGet("/fast")));
    ASSERT_TRUE(idle.Read());
    // A head sent in pieces, whole within the header time-out, is served.
    RawClient slow(s.Port());
    ASSERT_TRUE(slow.Send("GET /fast HTTP/1.1\r\n"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(slow.Send("Host: x\r\n\r\n"));
    auto served = slow.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "fast");

    EXPECT_TRUE(silent.ClosedWithin(5s));
    EXPECT_TRUE(half.ClosedWithin(5s));
    EXPECT_TRUE(idle.ClosedWithin(5s));

    // A keep-alive connection in use is not idle.
    RawClient busy(s.Port());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(busy.Send(RawGet("/fast")));
        auto resp = busy.Read();
        ASSERT_TRUE(resp) << "request " << i;
        std::this_thread::sleep_for(400ms);
    }
}

// A body that trickles in, each byte well within the idle time-out, is cut
// at the body time-out with 408; the handler never runs.
TEST(HttpLimits, ABodyNotWholeWithinTheBodyTimeOutGets408AndTheClose) {
    std::atomic<int> calls{0};
    auto root = std::make_shared<http::Router>();
    root->Handle("/json", {"POST"}, [&](http::Request&, http::Response& resp) {
        ++calls;
        resp.Write("served");
    });
    Serving s(root);
    ASSERT_TRUE(s.listening) << s.listen_error;
    s.server.SetTimeouts(10s, 10s, 800ms, 10s);

    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
        SCOPED_TRACE(expect.empty() ? "body sent at once" : "body after 100 Continue");
        RawClient client(s.Port());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send("POST /json HTTP/1.1\r\nHost: x\r\n" + expect + "Content-Length: 200\r\n\r\n"));
        if (!expect.empty()) {
            auto interim = client.Read();
            ASSERT_TRUE(interim);
            EXPECT_EQ(interim->status, 100);
        }
        std::atomic<bool> stop{false};
        std::thread trickle([&] {  // a byte every 50 ms: 10 s for the whole body
            while (!stop && client.Send("a")) std::this_thread::sleep_for(50ms);
        });
        auto resp = client.Read();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(resp);
        EXPECT_EQ(resp->status, 408);
        EXPECT_EQ(resp->body, "408 Request Timeout");
        EXPECT_EQ(resp->Header("Connection"), "close");
        EXPECT_TRUE(client.ClosedWithin(5s));
        stop = true;
        trickle.join();
        EXPECT_GE(elapsed, 700ms);
        EXPECT_LT(elapsed, 6s);
    }
    {
        SCOPED_TRACE("over TLS");
        const auto& certs = fakes::MakeTestCerts();
        http::TlsSettings tls;
        tls.cert_pem = ReadFile(certs.server_cert);
        tls.key_pem = ReadFile(certs.server_key);
        Serving secure(root, {}, &tls);
        ASSERT_TRUE(secure.listening) << secure.listen_error;
        secure.server.SetTimeouts(10s, 10s, 800ms, 10s);
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), secure.Port()});
        stream.handshake(asio::ssl::stream_base::client);
        const auto start = std::chrono::steady_clock::now();
        asio::write(stream, asio::buffer(std::string("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n")));
        // A byte every 50 ms until the reply arrives.
        boost::system::error_code ec;
        for (int i = 0; i < 200 && !ec; ++i) {
            pollfd pfd{stream.next_layer().native_handle(), POLLIN, 0};
            if (::poll(&pfd, 1, 50) > 0) break;
            asio::write(stream, asio::buffer("a", 1), ec);
        }
        std::string reply;
        std::array<char, 4096> chunk;
        for (;;) {
            size_t n = stream.read_some(asio::buffer(chunk), ec);
            reply.append(chunk.data(), n);
            if (ec) break;
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\n\r\n408 Request Timeout"), std::string::npos) << reply;
        EXPECT_GE(elapsed, 700ms);
        EXPECT_LT(elapsed, 6s);
    }
    EXPECT_EQ(calls, 0);

    // A body whole within the time-out is served, on the same connection as the next request.
    RawClient fine(s.Port());
    ASSERT_TRUE(fine.Send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(fine.Send("cd"));
    auto served = fine.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "served");
    std::this_thread::sleep_for(1s);  // longer than the body time-out: it counts from a head only
    ASSERT_TRUE(fine.Send(Post("/json", "x")));
    served = fine.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "served");
}

// A client that does not read a large reply is disconnected at the write
// time-out, whether the reply was begun by a worker or by the I/O thread,
// though the idle time-out is far off.
TEST(HttpLimits, AReplyNotTakenWithinTheWriteTimeOutEndsItsConnection) {
    const std::string big(32u << 20, 'b');  // far more than the sockets' buffers hold
    auto root = std::make_shared<http::Router>();
    root->Handle("/big", {"GET"}, [&](http::Request&, http::Response& resp) { resp.Write(big); });
    root->Handle("/big-fast", {"GET"}, [&](http::Request&, http::Response& resp) { resp.Write(big); },
                 {http::kSmallBodyLimit, true, nullptr, {}});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> closed;
    Serving s(root, [&](http::ConnRecord& conn, http::ConnState state) {
        if (state != http::ConnState::Closed) return;
        std::lock_guard lk(mu);
        closed.push_back(conn.RemoteAddr());
        cv.notify_all();
    });
    ASSERT_TRUE(s.listening) << s.listen_error;
    s.server.SetTimeouts(60s, 60s, 60s, 800ms);

    for (const char* path : {"/big", "/big-fast"}) {
        SCOPED_TRACE(path);
        RawClient client(s.Port());
        const std::string addr = client.LocalAddr();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(RawGet(path)));
        {
            std::unique_lock lk(mu);
            EXPECT_TRUE(cv.wait_for(lk, 10s, [&] {
                return std::find(closed.begin(), closed.end(), addr) != closed.end();
            })) << "the connection of a client that reads nothing stays open";
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
        // What reaches the client is a part of the reply, then the end.
        auto resp = client.Read();
        EXPECT_FALSE(resp && resp->body.size() == big.size());
    }

    // A reply read at once is whole. The time-out bounds the whole reply, and
    // 32 MiB may take longer than 800 ms on a loaded machine: this connection
    // gets 10 s.
    s.server.SetTimeouts(60s, 60s, 60s, 10s);
    RawClient reader(s.Port());
    ASSERT_TRUE(reader.Send(RawGet("/big")));
    auto resp = reader.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body.size(), big.size());
}

TEST(HttpLimits, WaitingConnectionsAndWebSocketsHoldNoThread) {
    Serving s(TestRouter());
    ASSERT_TRUE(s.listening) << s.listen_error;
    {
        RawClient warm(s.Port());  // the loop and the workers are started
        ASSERT_TRUE(warm.Send(RawGet("/fast")));
        ASSERT_TRUE(warm.Read());
    }
    const int before = Threads();

    constexpr int kConnections = 600;
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < kConnections; ++i) {
        waiting.push_back(std::make_unique<RawClient>(s.Port()));
        ASSERT_TRUE(waiting.back()->Connected());
        // a third idle after a reply, a third half way through a head, a third silent
        if (i % 3 == 0) {
            ASSERT_TRUE(waiting.back()->Send(RawGet("/fast")));
            ASSERT_TRUE(waiting.back()->Read());
        } else if (i % 3 == 1) {
            ASSERT_TRUE(waiting.back()->Send("GET /fast HTTP/1.1\r\nHost"));
        }
    }
    constexpr int kSockets = 50;  // each test client reads on a thread of its own
    std::vector<std::unique_ptr<fakes::WsClient>> sockets;
    for (int i = 0; i < kSockets; ++i) {
        sockets.push_back(std::make_unique<fakes::WsClient>());
        ASSERT_TRUE(sockets.back()->Connect(s.Port(), "/ws", {})) << sockets.back()->Error();
    }
    ASSERT_TRUE(sockets.back()->Send("echo"));
    EXPECT_EQ(sockets.back()->Next(), "echo");
    EXPECT_LT(Threads() - kSockets - before, 20) << "threads before: " << before;

    // Every one of them is still served.
    ASSERT_TRUE(waiting.front()->Send(RawGet("/fast")));
    auto resp = waiting.front()->Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "fast");
    ASSERT_TRUE(sockets.front()->Send("first"));
    EXPECT_EQ(sockets.front()->Next(), "first");
}

}  // namespace
