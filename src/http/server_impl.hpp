#pragma once
// The server's own parts, shared by its translation units only (server.cpp:
// the listener with TLS and the registry of connections; connection.cpp: one
// connection): the Asio types of a connection on its loop, the registry's
// view of a connection, and the server's state. Nothing outside the server
// includes it.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/loop.hpp"

namespace http {

// A connection's socket and timer run on one loop: their own executor type
// (not the type-erased one) keeps each pending operation small, as an idle
// connection always has two.
using LoopSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using LoopTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

// A connection as the server's registry holds it.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
    explicit ConnBase(boost::asio::io_context& loop) : loop(loop) {}
    virtual ~ConnBase() = default;
    // On the connection's loop: serving begins.
    virtual void Start() = 0;
    // On the connection's loop: the server stops; a connection waiting for a request closes.
    virtual void OnServerStop() = 0;
    boost::asio::io_context& loop;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    using Clock = std::chrono::steady_clock;

    Handler handler;
    std::shared_ptr<const Router> router;
    ConnStateHook hook;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::atomic<size_t> body_limit{kLargeBodyLimit};
    std::atomic<int64_t> header_ms{-1}, idle_ms{-1}, body_ms{-1}, write_ms{-1};  // -1: those of Configure
    std::atomic<unsigned short> port{0};

    boost::asio::io_context& accept_loop = runtime::NextLoop();
    boost::asio::ip::tcp::acceptor acceptor{accept_loop};
    boost::asio::steady_timer retry_timer{accept_loop};
    std::chrono::milliseconds retry_delay{0};  // accept loop only
    std::string listen_addr;

    std::atomic<bool> stopping{false};
    std::mutex mu;  // what follows; taken at connect and close, never per request
    std::condition_variable cv;
    bool serving = false;
    bool accepting = false;
    std::string accept_error;
    std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;
    uint64_t next_id = 1;

    std::chrono::milliseconds HeaderTimeout() const;
    std::chrono::milliseconds IdleTimeout() const;
    std::chrono::milliseconds BodyTimeout() const;
    std::chrono::milliseconds WriteTimeout() const;

    bool Open(const std::string& ip, const std::string& port_text, std::string* error);
    std::string Serve();
    void BeginShutdown();
    bool WaitStopped(Clock::time_point deadline);
    void StartAccept();
    void AcceptEnded(std::string error);
    void OnAccept(LoopSocket sock);
    void Unregister(uint64_t id);
};

}  // namespace http
