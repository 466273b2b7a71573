#pragma once
// A scriptable HTTP(S) peer on 127.0.0.1 that stands in for the core, the
// providers and the partners in tests. It records every request it reads and
// answers from a script: per method and path, a sequence, a handler, or the
// default reply. A thread per connection, keep-alive honoured.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace fakes {

struct FakeServerOptions {
    unsigned short port = 0;  // 0: any free port
    bool tls = false;
    std::string cert_file, key_file;  // PEM, for tls
    std::string key_password;         // for an encrypted key
    bool require_client_cert = false;
    std::string client_ca_file;  // roots that client certificates must chain to
};

class FakeServer {
public:
    using Options = FakeServerOptions;

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<http::Header> headers{};
        std::chrono::milliseconds delay{0};  // waited before answering; other connections go on
        bool close_without_reply = false;    // read the request, then close the connection
        bool break_body = false;             // announce the whole body, send half of it, then close
    };

    struct Recorded {
        std::string method;
        std::string target;  // as received: path and query
        std::string path;    // percent-decoded, without the query
        std::string query;   // raw, after "?"
        http::Headers headers;  // in the order received, names as sent
        std::string body;
        std::string client_cert_subject;  // RFC 2253 form ("CN=x,O=y"); empty without one
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit FakeServer(Options options = {});
    ~FakeServer();  // stops: closes every connection and joins every thread
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // method "" matches any method; a later script for the same key replaces
    // the earlier one. Exact method scripts win over "" ones.
    void Script(std::string method, std::string path, Reply reply);
    // Successive replies, the last one repeating.
    void ScriptSequence(std::string method, std::string path, std::vector<Reply> replies);
    // For requests that no script matches and no handler answers: 404 empty unless set.
    void SetDefault(Reply reply);
    // Answers the requests that no script matches.
    void SetHandler(std::function<Reply(const Recorded&)> handler);

    std::vector<Recorded> Requests() const;
    std::vector<Recorded> Requests(const std::string& path) const;
    void ClearRequests();
    // True once at least n requests have been recorded.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // TCP connections accepted so far.
    size_t Connections() const;

    // Stops listening and drops every connection, as a peer that goes down
    // (its port then refuses connections); what it recorded and its scripts
    // stay. Reopen listens again on the same port (give the server a port
    // of its own, testenv::FreePort, so that nothing else takes it meanwhile).
    void Close();
    void Reopen();

    unsigned short Port() const;
    std::string BaseUrl() const;  // "http://127.0.0.1:PORT" ("https://..." with tls)

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A scripted reply: status and body, answered after the delay.
inline FakeServer::Reply Answer(int status, std::string body,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    FakeServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

// TLS files for tests, made once per process by tests/scripts/make_certs.sh
// into a shared directory under the system's temporary directory.
struct TestCerts {
    std::string dir;
    std::string ca_cert;
    std::string server_cert, server_key, server_key_encrypted;  // for 127.0.0.1 and localhost
    std::string client_cert, client_key, client_key_encrypted;  // subject CN=portal-test-client
    std::string other_key;   // matches no certificate
    std::string passphrase;  // of the encrypted keys
};
// Throws std::runtime_error when the files cannot be made.
const TestCerts& MakeTestCerts();

}  // namespace fakes
