#pragma once
// HTTP/1.1 server (plain or TLS) handing each request to a Handler or a Router.
//
// Connections live on a shared event loop (one I/O thread per core the
// process may run on): an idle keep-alive connection holds no thread. Requests
// are read whole (body included) before the handler runs; the handler then
// runs on a worker thread (runtime::WorkerPool), so it may block for as long
// as it needs without delaying any other connection, except that a route
// marked nonblocking runs on the I/O thread itself. Replies always carry Date and
// Content-Length, and a Content-Type detected from the body's first bytes when
// the handler set none.
// Keep-alive, HTTP/1.0, "Connection: close" and "Expect: 100-continue" are
// handled.
//
// Limits: a request line above 8 KiB gets 414, a head above 64 KiB 431, a body
// above its route's limit 413 (or the route's own refusal); each closes the
// connection. A connection that has not sent a whole head within the header
// time-out, or that waits idle between requests for longer than the idle
// time-out, is closed; so is one whose body stalls for the idle time-out. A
// body not whole within the body time-out of the end of its head gets 408 and
// the close; a reply not taken whole within the write time-out of its start
// (by the loop or by a worker) ends its connection. No exception from
// reading, a handler or a library ends more than its request (500) or its
// connection.
//
// Threads and a connection's state. A connection's fields (its socket and
// TLS stream, read buffer, timer and deadlines, phase and flags, the
// request's exchange) belong to its loop's thread, with one exception: while
// its handler runs on a worker, the loop touches the connection only through
// its timer's completion and the server's stop, both of which take the
// connection's hand-off mutex. The worker, for its part, touches only:
//   - the exchange's request and reply, from the handler (which may also
//     take the plain socket over, a WebSocket upgrade);
//   - then, holding the hand-off mutex, on a plain connection only (a TLS
//     stream's state never leaves the loop): the closed flag (read), the
//     reply's head and the keep-alive and linger flags (made from the reply),
//     the reply's deadline with the timer re-armed, and one nonblocking send
//     of the head and body on the socket. When that send takes the whole
//     reply, the worker also makes the connection idle as the loop would:
//     the state hook (Idle), the exchange dropped, the phase and request
//     flags reset, the idle deadline with the timer re-armed and, as its last
//     step, the read of the next request's first bytes started (or, the
//     server stopping, the connection closed); it touches nothing after.
//     Otherwise it records how much it sent and posts the rest to the loop.
// Every completion that the worker arms runs on the loop after the worker has
// let the mutex go.
// (The connection itself is http/connection.hpp; the listener, TLS and the
// registry of connections are server.cpp; the reply's head is reply_head.hpp.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace http {

class Router;

enum class ConnState { New, Active, Idle, Hijacked, Closed };
// "new", "active", "idle", "hijacked", "closed".
const char* ConnStateName(ConnState state);

// One open connection as its server and its state hook see it. The state and
// the time of its last change are kept in atomics, written by the connection
// alone, so that a change takes no lock shared with other connections.
class ConnRecord {
public:
    explicit ConnRecord(std::string remote_addr) : remote_addr_(std::move(remote_addr)) {}
    ConnRecord(const ConnRecord&) = delete;
    ConnRecord& operator=(const ConnRecord&) = delete;

    // The peer's "ip:port" ("[::1]:port" for IPv6).
    const std::string& RemoteAddr() const { return remote_addr_; }
    // A hook that needs only the address may take it as a string.
    operator const std::string&() const { return remote_addr_; }

    ConnState State() const { return state_.load(std::memory_order_acquire); }
    // Unix seconds of the last state change.
    int64_t ChangedAt() const { return changed_at_.load(std::memory_order_relaxed); }
    void SetState(ConnState state, int64_t unix_seconds) {
        changed_at_.store(unix_seconds, std::memory_order_relaxed);
        state_.store(state, std::memory_order_release);
    }

    // Kept for the hook's owner, which alone writes it (the connection table
    // keeps the expiry of the connection's entry here, Unix nanoseconds).
    std::atomic<int64_t> expiry{0};

private:
    const std::string remote_addr_;
    std::atomic<ConnState> state_{ConnState::New};
    std::atomic<int64_t> changed_at_{0};
};

// Told of every state change of a connection: New on accept, Active when the
// first bytes of a request arrive, Idle after a reply while the connection
// waits for the next request, Hijacked when a handler takes it over, Closed at
// the end. Called on the connection's I/O thread (Hijacked: on the handler's),
// one call at a time per connection; the record lives until after Closed or
// Hijacked. It must not block.
using ConnStateHook = std::function<void(ConnRecord& conn, ConnState state)>;

struct TlsSettings {
    std::string cert_pem;  // certificate, possibly followed by its chain
    std::string key_pem;   // unencrypted private key: PKCS#1 "RSA PRIVATE KEY" or PKCS#8
    // Demand a client certificate that verifies against the system's trusted
    // roots plus those in client_ca_file (a PEM file, optional).
    bool require_client_cert = false;
    std::string client_ca_file;
};

// Settings of every server of the process.
struct ServerSettings {
    std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};   // a request's whole body
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};  // a reply's whole writing
    size_t max_workers = 1024;  // handler threads at most; as many requests may wait for one
};
// Applies to servers and requests started from now on.
void Configure(const ServerSettings& settings);

class Server {
public:
    // Every request goes to the handler; bodies up to SetBodyLimit.
    explicit Server(Handler handler, ConnStateHook hook = {});
    // Requests go to the router, with the body limit and the thread its route names.
    explicit Server(std::shared_ptr<const Router> router, ConnStateHook hook = {});
    ~Server();  // Shutdown()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener. ip "" listens on every interface; port "0" takes
    // any free port (see Port()). False with the error text on failure
    // ("listen tcp 127.0.0.1:8080: bind: address already in use").
    bool Listen(const std::string& ip, const std::string& port, std::string* error);
    // As Listen, serving TLS 1.2 or later with the given key pair. TLS 1.2
    // offers only ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
    bool ListenTls(const std::string& ip, const std::string& port, const TlsSettings& tls, std::string* error);
    // The port listened on, 0 before Listen.
    unsigned short Port() const;

    // Accepts and serves connections until a shutdown has begun and every
    // connection has ended (then returns "") or until accepting fails for
    // good (returns the error text).
    std::string Serve();

    // Begins a graceful stop without waiting: the listener closes, idle
    // connections close, requests in progress finish with "Connection: close".
    // Safe from any thread, more than once.
    void BeginShutdown();
    // Waits until every connection has ended, or the deadline; true when all have.
    bool WaitStopped(std::chrono::steady_clock::time_point deadline);
    // BeginShutdown, then waits without a time limit.
    void Shutdown();
    // Whether a shutdown has begun.
    bool ShuttingDown() const;

    // Largest request body accepted by a server of a plain handler (default
    // 32 MiB); a larger one gets 413 and the connection is closed.
    void SetBodyLimit(size_t bytes);
    // This server's time-outs (default: those of Configure). Set before Serve().
    void SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle);
    void SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle, std::chrono::milliseconds body,
                     std::chrono::milliseconds write);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
