/*
 * Listens on a TCP port, plain or with TLS, and hands accepted sockets to connections that live on
 * their own event loops. Open binds the acceptor; Serve then blocks its caller while a chain of
 * async accepts, one at a time, runs on accept_loop. OnAccept enters a connection in conns and
 * Unregister takes it out again. BeginShutdown sets stopping and posts the closing work to the
 * loops; WaitStopped sleeps on cv until Serve has let go and conns is empty. The mutex mu guards
 * the flags and the registry, so an accept and a stop can't miss each other.
 */
#include "http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/server_impl.hpp"
#include "http/socket_text.hpp"
#include "log/log.hpp"
#include "runtime/workers.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

const char* ConnStateName(ConnState state) {
    switch (state) {
        case ConnState::New: return "new";
        case ConnState::Active: return "active";
        case ConnState::Idle: return "idle";
        case ConnState::Hijacked: return "hijacked";
        case ConnState::Closed: return "closed";
    }
    // Reached only by a value outside the enum; callers still get a valid, empty string.
    return "";
}

namespace {

using detail::ErrorText;
using detail::FormatAddr;

// ---- Settings -----------------------------------------------------------

std::mutex g_settings_mu;
ServerSettings g_settings;

// Returns a copy, so the caller reads a consistent set of values after the lock is gone, even
// while Configure replaces them.
ServerSettings CurrentSettings() {
    std::lock_guard lk(g_settings_mu);
    return g_settings;
}

// A negative own value means "not set" and yields the global one; zero counts as set. With own -1
// and global 60 s the result is 60 s, with own 5000 it is 5 s.
std::chrono::milliseconds Setting(const std::atomic<int64_t>& own, std::chrono::milliseconds global) {
    int64_t ms = own.load(std::memory_order_relaxed);
    return ms >= 0 ? std::chrono::milliseconds(ms) : global;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// and "8080" give "[::1]:8080", while an empty host gives ":8080".
std::string JoinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

// Tells errors worth a retry, such as running out of descriptors or a peer that gave up early,
// from those that end accepting. The category is checked first because the same number means
// something else in another category.
bool IsTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO:
        case EPERM:
            return true;
        default:
            return false;
    }
}

}  // namespace

void Configure(const ServerSettings& settings) {
    {
        std::lock_guard lk(g_settings_mu);
        g_settings = settings;
    }
    // Called after the settings lock is released, so the pool's own work never runs under it. The
    // one number sets both limits.
    runtime::WorkerPool::Shared().SetLimits(settings.max_workers, settings.max_workers);
}

std::chrono::milliseconds Server::Impl::HeaderTimeout() const {
    return Setting(header_ms, CurrentSettings().header_timeout);
}
std::chrono::milliseconds Server::Impl::IdleTimeout() const { return Setting(idle_ms, CurrentSettings().idle_timeout); }
std::chrono::milliseconds Server::Impl::BodyTimeout() const { return Setting(body_ms, CurrentSettings().body_timeout); }
std::chrono::milliseconds Server::Impl::WriteTimeout() const {
    return Setting(write_ms, CurrentSettings().write_timeout);
}

// ---- The server -------------------------------------------------------------

bool Server::Impl::Open(const std::string& ip, const std::string& port_text, std::string* error) {
    // Held to the end, name resolution included, so two callers can't both open the acceptor.
    std::lock_guard lk(mu);
    std::string addr = JoinHostPort(ip, port_text);
    // This refusal doesn't go through fail below, which would close the acceptor that is already
    // listening and report its address.
    if (stopping.load() || acceptor.is_open()) {
        if (error) *error = "listen tcp " + addr + ": " + (stopping.load() ? "server closed" : "already listening");
        return false;
    }
    listen_addr = addr;
    auto fail = [&](const std::string& text) {
        if (error) *error = "listen tcp " + listen_addr + ": " + text;
        error_code ignored;
        acceptor.close(ignored);
        return false;
    };

    // Only an all-digit port is checked here; a service name or an empty text goes on to the
    // resolver. The length test comes first, so std::stoul never sees a number too long to
    // convert: "65535" passes, "65536" and "100000" are refused.
    if (!port_text.empty() && std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (port_text.size() > 5 || std::stoul(port_text) > 65535))
        return fail("invalid port");

    error_code ec;
    tcp::resolver resolver(accept_loop);
    auto results = resolver.resolve(ip, port_text, tcp::resolver::passive, ec);
    if (ec) return fail(ErrorText(ec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (ip.empty()) {
        // Every interface: one dual-stack IPv6 socket when the host has IPv6.
        std::stable_partition(endpoints.begin(), endpoints.end(), [](const tcp::endpoint& e) { return e.address().is_v6(); });
    }
    if (endpoints.empty()) return fail("no suitable address");

    // The first address that can be bound wins; with ip "" that is a
    // dual-stack IPv6 socket, or IPv4 on a host without IPv6.
    std::string first_error;
    for (const tcp::endpoint& ep : endpoints) {
        // The acceptor may still be open from the previous address, and opening an open acceptor
        // fails.
        error_code ignored;
        acceptor.close(ignored);
        acceptor.open(ep.protocol(), ec);
        if (ec) {
            if (first_error.empty()) first_error = "socket: " + ErrorText(ec);
            continue;
        }
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        // Must come before bind. With the IPv6-only option off, the one socket also takes IPv4
        // clients.
        if (ep.address().is_v6() && ip.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(ep, ec);
        if (ec) {
            if (first_error.empty()) first_error = "bind: " + ErrorText(ec);
            // A port that is taken or forbidden ends the search. Going on could bind just the
            // other address family and report success while part of the traffic goes elsewhere.
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
            continue;
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen: " + ErrorText(ec));
        // Asked from the socket, since for port "0" the system has only now chosen the number.
        port = acceptor.local_endpoint(ec).port();
        return true;
    }
    return fail(first_error.empty() ? "no suitable address" : first_error);
}

// Returns when accepting has ended, without waiting for open connections; WaitStopped does that.
// The result is empty after a stop, otherwise the error that ended accepting.
std::string Server::Impl::Serve() {
    {
        std::lock_guard lk(mu);
        if (stopping.load()) return {};
        if (!acceptor.is_open()) return "http: Serve called without a listener";
        if (serving) return "http: Serve called twice";
        serving = true;
        // Set before the post below: AcceptEnded ignores a call while this is false, so a quick
        // failure would otherwise be lost and the wait would never end.
        accepting = true;
        accept_error.clear();
    }
    asio::post(accept_loop, [self = shared_from_this()] { self->StartAccept(); });

    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !accepting; });
    serving = false;
    // WaitStopped also waits for serving to become false, so its waiters must look again.
    cv.notify_all();
    return stopping.load() ? std::string() : accept_error;
}

// On the accept loop.
void Server::Impl::StartAccept() {
    if (stopping.load() || !acceptor.is_open()) return AcceptEnded({});
    // The new socket is tied to the loop picked here, while this completion runs on the accept
    // loop. The captured self keeps the Impl alive as long as an accept is pending.
    acceptor.async_accept(runtime::NextLoop(), [self = shared_from_this()](const error_code& ec, LoopSocket sock) {
        if (ec == asio::error::operation_aborted || self->stopping.load()) return self->AcceptEnded({});
        if (ec) {
            if (IsTemporaryAcceptError(ec)) {
                // The delay doubles from 5 ms with each failure in a row: 5, 10, 20 and so on to
                // 640, then 1000 ms from there on. The next successful accept sets it back to
                // zero. Without the pause, a lack of descriptors would make the loop spin.
                self->retry_delay = self->retry_delay.count() == 0
                                        ? std::chrono::milliseconds(5)
                                        : std::min(self->retry_delay * 2, std::chrono::milliseconds(1000));
                logging::Error("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                               std::to_string(self->retry_delay.count()) + "ms");
                self->retry_timer.expires_after(self->retry_delay);
                self->retry_timer.async_wait([self](const error_code& wait_ec) {
                    // The wait was cancelled by BeginShutdown, so accepting ends without an error
                    // text.
                    if (wait_ec) return self->AcceptEnded({});
                    self->StartAccept();
                });
                return;
            }
            return self->AcceptEnded("accept tcp " + self->listen_addr + ": " + ErrorText(ec));
        }
        self->retry_delay = std::chrono::milliseconds(0);
        self->OnAccept(std::move(sock));
        self->StartAccept();
    });
}

void Server::Impl::AcceptEnded(std::string error) {
    error_code ignored;
    acceptor.close(ignored);
    std::lock_guard lk(mu);
    // Only the first call counts; a later one can't overwrite the error that Serve is about to
    // return.
    if (!accepting) return;
    accepting = false;
    accept_error = std::move(error);
    cv.notify_all();
}

void Server::Impl::OnAccept(LoopSocket sock) {
    error_code ec;
    // Fails if the peer has already gone; the connection is then still served, under the name
    // "unknown".
    tcp::endpoint peer = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : FormatAddr(peer);
    auto& loop = static_cast<asio::io_context&>(sock.get_executor().context());
    std::shared_ptr<ConnBase> conn;
    {
        // BeginShutdown sets stopping and collects the connections under this same mutex. A new
        // connection is therefore either in conns in time to be told of the stop, or turned away
        // here.
        std::lock_guard lk(mu);
        if (stopping.load()) return;  // the socket closes here
        uint64_t id = next_id++;
        if (tls) {
            conn = std::make_shared<Connection<asio::ssl::stream<LoopSocket>>>(shared_from_this(), loop, id,
                                                                                std::move(remote), std::move(sock),
                                                                                *tls);
        } else {
            conn = std::make_shared<Connection<LoopSocket>>(shared_from_this(), loop, id, std::move(remote),
                                                             std::move(sock));
        }
        // The registry keeps only a weak pointer, so it doesn't prolong a connection's life. The
        // posted task below holds a strong one until Start has run.
        conns.emplace(id, conn);
    }
    asio::post(loop, [conn] { conn->Start(); });
}

// Removes a connection that has ended. When the last one goes, WaitStopped is woken to test its
// condition again.
void Server::Impl::Unregister(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (conns.empty()) cv.notify_all();
}

void Server::Impl::BeginShutdown() {
    // Strong pointers gathered under mu and used after it is released; entries whose connection is
    // already being destroyed are skipped.
    std::vector<std::shared_ptr<ConnBase>> open;
    {
        std::lock_guard lk(mu);
        stopping = true;
        for (const auto& [id, weak] : conns)
            if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
    asio::post(accept_loop, [self = shared_from_this()] {
        // Under mu: a Listen or Serve of another thread reads the acceptor
        // there, if the stop came before it.
        std::lock_guard lk(self->mu);
        error_code ignored;
        // Closing aborts a pending accept, and cancelling the timer aborts a pending retry; either
        // way the completion calls AcceptEnded, which releases Serve.
        self->acceptor.close(ignored);
        self->retry_timer.cancel();
    });
    // Posted rather than called, because a connection's state belongs to its own loop's thread.
    for (auto& conn : open) asio::post(conn->loop, [conn] { conn->OnServerStop(); });
}

bool Server::Impl::WaitStopped(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    auto done = [&] { return !serving && conns.empty(); };
    // The largest time point stands for "no limit" and gets a plain wait, as converting it to
    // another clock inside wait_until could overflow.
    if (deadline == Clock::time_point::max()) {
        cv.wait(lk, done);
        return true;
    }
    return cv.wait_until(lk, deadline, done);
}

Server::Server(Handler handler, ConnStateHook hook) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->hook = std::move(hook);
}

Server::Server(std::shared_ptr<const Router> router, ConnStateHook hook) : impl_(std::make_shared<Impl>()) {
    impl_->router = std::move(router);
    impl_->hook = std::move(hook);
}

// Blocks until Serve has returned and the connections have ended, so it must not run on a thread
// that either of them needs to finish, such as one of this server's handlers.
Server::~Server() { Shutdown(); }

bool Server::Listen(const std::string& ip, const std::string& port, std::string* error) {
    return impl_->Open(ip, port, error);
}

bool Server::ListenTls(const std::string& ip, const std::string& port, const TlsSettings& settings,
                       std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = "tls: " + text;
        return false;
    };
    error_code ec;
    // Built aside in a local pointer; the server's state stays untouched until the whole context
    // is ready.
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
    // TLS 1.2: only ECDHE key exchange (forward secrecy) with an AEAD cipher;
    // no plain RSA key exchange, no CBC. The TLS 1.3 suites are OpenSSL's own.
    static constexpr const char* kTls12Ciphers =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_cipher_list(ctx->native_handle(), kTls12Ciphers) != 1) return fail("cipher list refused");
    // The key is never encrypted here; never prompt on a terminal for a pass phrase.
    ctx->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);

    ctx->use_certificate_chain(asio::buffer(settings.cert_pem), ec);
    if (ec) return fail("certificate: " + ec.message());
    ctx->use_private_key(asio::buffer(settings.key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("private key: " + ec.message());
    // Catches a mismatched pair before listening rather than in a client's handshake.
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return fail("private key does not match public key");

    if (settings.require_client_cert) {
        // verify_peer alone would let in a client that sends no certificate; the second flag makes
        // the handshake fail for it.
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
        ctx->set_default_verify_paths(ec);
        if (ec) return fail("trusted roots: " + ec.message());
        if (!settings.client_ca_file.empty()) {
            ctx->load_verify_file(settings.client_ca_file, ec);
            if (ec) return fail("client CA file " + settings.client_ca_file + ": " + ec.message());
        }
        static const unsigned char kSessionContext[] = "portal-https";
        // OpenSSL refuses to resume a session on a server that verifies clients unless this
        // context is set. The length leaves out the terminating zero: 12 bytes of the 13.
        SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof kSessionContext - 1);
    }

    {
        std::lock_guard lk(impl_->mu);
        if (impl_->serving || impl_->acceptor.is_open()) return fail("already listening");
    }
    // Set before Open, since OnAccept chooses between TLS and plain by whether this pointer is
    // set. If Open fails it is cleared again, or a later plain Listen would serve TLS.
    impl_->tls = std::move(ctx);
    if (!impl_->Open(ip, port, error)) {
        impl_->tls.reset();
        return false;
    }
    return true;
}

unsigned short Server::Port() const { return impl_->port.load(); }
std::string Server::Serve() { return impl_->Serve(); }
void Server::BeginShutdown() { impl_->BeginShutdown(); }

bool Server::ShuttingDown() const { return impl_->stopping.load(); }
bool Server::WaitStopped(Clock::time_point deadline) { return impl_->WaitStopped(deadline); }

void Server::Shutdown() {
    impl_->BeginShutdown();
    impl_->WaitStopped(Clock::time_point::max());
}

void Server::SetBodyLimit(size_t bytes) { impl_->body_limit = bytes; }

// Leaves the body and write time-outs as they are. A negative value returns that time-out to the
// one given to Configure.
void Server::SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
    impl_->header_ms = header.count();
    impl_->idle_ms = idle.count();
}

void Server::SetTimeouts(std::chrono::milliseconds header, std::chrono::milliseconds idle,
                         std::chrono::milliseconds body, std::chrono::milliseconds write) {
    SetTimeouts(header, idle);
    impl_->body_ms = body.count();
    impl_->write_ms = write.count();
}

}  // namespace http
