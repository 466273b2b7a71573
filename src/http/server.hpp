#pragma once
// HTTP/1.1 server (plain or TLS) handing each request to one Handler.
//
// Each connection is served by a thread of its own with blocking I/O, so a
// handler may block for as long as it needs (database, core, a lock held
// across calls) without delaying any other connection. Requests are read
// whole (body included) before the handler runs; replies always carry Date
// and Content-Length, and a Content-Type detected from the body's first bytes
// when the handler set none. Keep-alive, HTTP/1.0, "Connection: close" and
// "Expect: 100-continue" are handled; there are no read, write or idle
// time-outs.

#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"

namespace http {

enum class ConnState { New, Active, Idle, Hijacked, Closed };
// "new", "active", "idle", "hijacked", "closed".
const char* ConnStateName(ConnState state);

// Told of every state change of a connection: New on accept, Active when the
// first bytes of a request arrive, Idle after a reply while the connection
// waits for the next request, Closed at the end. remote_addr is the peer's
// "ip:port" ("[::1]:port" for IPv6). Called from the connection's thread.
using ConnStateHook = std::function<void(const std::string& remote_addr, ConnState)>;

struct TlsSettings {
    std::string cert_pem;  // certificate, possibly followed by its chain
    std::string key_pem;   // unencrypted private key: PKCS#1 "RSA PRIVATE KEY" or PKCS#8
    // Demand a client certificate that verifies against the system's trusted
    // roots plus those in client_ca_file (a PEM file, optional).
    bool require_client_cert = false;
    std::string client_ca_file;
};

class Server {
public:
    explicit Server(Handler handler, ConnStateHook hook = {});
    ~Server();  // Shutdown()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the listener. ip "" listens on every interface; port "0" takes
    // any free port (see Port()). False with the error text on failure
    // ("listen tcp 127.0.0.1:8080: bind: address already in use").
    bool Listen(const std::string& ip, const std::string& port, std::string* error);
    // As Listen, serving TLS 1.2 or later with the given key pair.
    bool ListenTls(const std::string& ip, const std::string& port, const TlsSettings& tls, std::string* error);
    // The port listened on, 0 before Listen.
    unsigned short Port() const;

    // Accepts and serves connections until Shutdown() (then returns "") or
    // until accepting fails for good (returns the error text).
    std::string Serve();
    // Closes the listener at once and the connections waiting idle, then
    // waits, without a time limit, until every request in progress has been
    // answered and its connection closed. Safe from any thread, more than once.
    void Shutdown();

    // Largest request body accepted (default 32 MiB); a larger one gets 413
    // and the connection is closed. Set before Serve().
    void SetBodyLimit(size_t bytes);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace http
