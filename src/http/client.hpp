#pragma once
// Outbound HTTP client. Knows nothing of the peers it talks to: the caller
// builds the address, the headers and the body and reads the reply.
//
// What goes on the wire is exactly the caller's headers plus Host and the
// framing header (Content-Length). Server certificates are always verified,
// peer and host name; there is no way to turn that off.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    // Sent exactly as given, in this order. Nothing is added besides Host and
    // Content-Length (no Accept, Content-Type, User-Agent or Expect).
    std::vector<Header> headers;
    // With has_body the body is sent with its length, even when empty.
    // POST, PUT and PATCH always carry a body (empty unless given), so they
    // always send Content-Length; other methods only with has_body.
    std::string body;
    bool has_body = false;
    // User and password for basic authentication.
    std::optional<std::pair<std::string, std::string>> basic_auth;
    // TLS client certificate and its private key, PEM files. Both are read and
    // checked to be a pair before anything is sent; the password decrypts an
    // encrypted key. Naming one file without the other is an error.
    std::string client_cert_file;
    std::string client_key_file;
    std::string client_key_password;
    // PEM file of extra trusted roots, added to the system's default roots.
    std::string ca_file;
    // TCP keep-alive probes, so that a dead peer is noticed on a request
    // without a time-out.
    bool tcp_keepalive = false;
    // Redirects are handed to the caller (3xx) unless this is set.
    bool follow_redirects = false;
    long connect_timeout_ms = 30000;
    long timeout_ms = 0;  // 0: no overall time-out
};

struct ClientResponse {
    int status = 0;
    Headers headers;  // of the final reply, in the order received
    std::string body;
};

struct ClientResult {
    bool ok = false;    // a reply arrived, whatever its status
    std::string error;  // why none did (bad address, refused, broken, TLS ...)
    // With no reply: whether the request may have reached the peer (the
    // connection was up when it failed), so its effect is unknown.
    bool maybe_sent = false;
    // Without ok, response.status is that of a reply whose head arrived before
    // its body broke off (0 when no head arrived); the rest is unset.
    ClientResponse response;
};

// Every call sends its request at most once. Unless redirects are followed,
// a request whose connection breaks is never sent again on a new one (libcurl
// would do that on a kept-alive connection): the call fails, with maybe_sent
// set when the request may have reached the peer.

// One request on a new connection of its own; nothing is kept afterwards.
ClientResult Do(const ClientRequest& req);

// Clients that keep their connections open between requests and reuse them;
// at most maxIdle of them (each with its connections) wait between calls, and
// a connection idle for longer than maxIdleSeconds is not reused. Safe to
// call from any number of threads at once.
class ClientPool {
public:
    ClientPool(size_t maxIdle, long maxIdleSeconds);
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    ClientResult Do(const ClientRequest& req);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request through the process-wide pool.
ClientResult DoShared(const ClientRequest& req);

// Whether a connection to the address's host and port (with its TLS
// handshake, for https) can be made now, within timeoutMs: nothing is sent
// on it, and it is closed at once. False with why in *error.
bool Connectable(const std::string& url, long timeoutMs, std::string* error);

// The address for log lines and error texts: without user information, query
// and fragment ("https://u:p@h/a?x=1" -> "https://h/a").
std::string UrlForLog(std::string_view url);

}  // namespace http
