#include "http/socket_text.hpp"
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/reply.hpp"
#include "http/sniff.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const char* ConnStateName(ConnState state) {
    switch (state) {
        case ConnState::New: return "new";
        case ConnState::Active: return "active";
        case ConnState::Idle: return "idle";
        case ConnState::Hijacked: return "hijacked";
        case ConnState::Closed: return "closed";
    }
    return "";
}

namespace {

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;
constexpr size_t kDefaultBodyLimit = 32u << 20;

using detail::ErrorText;
using detail::FormatAddr;

std::string JoinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

bool IsTokenByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    static const std::string_view separators = "()<>@,;:\\\"/[]?={}";
    return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

// "content-type" -> "Content-Type"; names with bytes outside a token stay as they are.
std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    if (!ValidHeaderName(name)) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::string HeaderValue(std::string_view v) {
    std::string out(v);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    size_t b = out.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = out.find_last_not_of(" \t");
    return out.substr(b, e - b + 1);
}

// Whether the comma-separated list holds the token (compared without regard to case).
bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view part = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (EqualFold(part, token)) return true;
    }
    return false;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Fills the request line and headers; the error reply text when the request
// cannot be served ("400 Bad Request: ..."), else "".
std::string FillRequest(const bhttp::request<bhttp::string_body>& msg, Request& req) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.Add(CanonicalHeaderKey(field.name_string()), std::string(field.value()));

    if (msg.version() >= 11) {
        size_t hosts = msg.count(bhttp::field::host);
        if (hosts == 0) return "400 Bad Request: missing required Host header";
        if (hosts > 1) return "400 Bad Request: too many Host headers";
    }

    std::string_view rest = req.target;
    if (rest != "*" && (rest.empty() || rest.front() != '/')) {
        size_t scheme_len = StartsWithFold(rest, "http://") ? 7 : StartsWithFold(rest, "https://") ? 8 : 0;
        if (scheme_len == 0) return "400 Bad Request";
        rest.remove_prefix(scheme_len);
        size_t end = rest.find_first_of("/?");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    std::string_view raw_path = rest;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        raw_path = rest.substr(0, q);
        req.raw_query = std::string(rest.substr(q + 1));
    }
    bool ok = true;
    req.path = PercentDecode(raw_path, false, &ok);
    if (!ok) return "400 Bad Request";
    return {};
}

// Whether the request line in the buffer names a well-formed HTTP version
// other than 1.x ("HTTP/2.0").
bool UnsupportedMajorVersion(const beast::flat_buffer& buffer) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::string_view line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 8) return false;
    std::string_view version = line.substr(line.size() - 8);
    return version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
           version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
}

std::string ErrorReply(const std::string& text) {
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

struct Head {
    std::string text;
    bool send_body = false;
};

// Status line and headers of the reply; Date, Content-Length, Connection and
// a detected Content-Type are added the way browsers expect them.
Head SerializeHead(const Request& req, const Response& resp, bool is11, bool close, bool http10_keep_alive) {
    Head head;
    int status = resp.status;
    const char* reason = StatusText(status);
    std::string out = is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status) + " " + (*reason ? std::string(reason) : "status code " + std::to_string(status));
    out += "\r\n";

    bool is_head = req.method == "HEAD";
    bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;

    std::vector<std::pair<std::string, std::string>> fields;
    bool has_type = false, has_date = false, has_length = false, has_connection = false;
    for (const auto& h : resp.headers.All()) {
        if (!ValidHeaderName(h.name)) continue;
        std::string name = CanonicalHeaderKey(h.name);
        if (name == "Transfer-Encoding") continue;
        if (name == "Content-Length") {
            if (body_allowed && !is_head) continue;  // the body's real length is written below
            has_length = true;
        }
        has_type |= name == "Content-Type";
        has_date |= name == "Date";
        has_connection |= name == "Connection";
        fields.emplace_back(std::move(name), HeaderValue(h.value));
    }
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";

    if (body_allowed && !has_type && !resp.body.empty())
        out += "Content-Type: " + DetectContentType(resp.body) + "\r\n";
    if (close) {
        // An HTTP/1.0 peer expects the close anyway.
        if (is11 && !HasToken(resp.headers.Get("Connection"), "close")) out += "Connection: close\r\n";
    } else if (http10_keep_alive && !has_connection) {
        out += "Connection: keep-alive\r\n";
    }
    if (!has_date) out += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
    if (body_allowed && (!is_head || (!has_length && !resp.body.empty())))
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "\r\n";
    head.text = std::move(out);
    head.send_body = body_allowed && !is_head;
    return head;
}

// After an error reply the peer may still be sending: stop writing and read
// what comes for a short while, so that closing does not reset the
// connection before the peer has read the reply.
void LingerClose(tcp::socket& sock) {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    int fd = sock.native_handle();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    size_t drained = 0;
    while (drained < (8u << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

void SetKeepAlive(tcp::socket& sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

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

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    struct Conn {
        int fd;
        ConnState state;
    };

    Handler handler;
    ConnStateHook hook;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry_timer{ioc};
    std::chrono::milliseconds retry_delay{0};
    std::unique_ptr<asio::ssl::context> tls;
    std::atomic<size_t> body_limit{kDefaultBodyLimit};
    std::atomic<unsigned short> port{0};
    std::string listen_addr;
    std::string accept_error;

    std::mutex mu;
    std::condition_variable cv;
    bool shutting_down = false;
    bool serving = false;
    std::unordered_map<uint64_t, Conn> conns;
    uint64_t next_id = 1;
    size_t threads = 0;

    bool Open(const std::string& ip, const std::string& port_text, std::string* error);
    std::string Serve();
    void Shutdown();
    void StartAccept();
    void OnAccept(tcp::socket sock);
    static void RunConnection(std::shared_ptr<Impl> self, uint64_t id, tcp::socket sock);
    // True when a handler took the connection over; the socket is then released.
    template <class Stream>
    bool ServeLoop(Stream& stream, tcp::socket& sock, uint64_t id, const std::string& remote);
    // Records the state and tells the hook; true when the server is shutting down.
    bool SetState(uint64_t id, const std::string& remote, ConnState state);
    void Notify(const std::string& remote, ConnState state);
};

void Server::Impl::Notify(const std::string& remote, ConnState state) {
    if (!hook) return;
    try {
        hook(remote, state);
    } catch (const std::exception& e) {
        logging::Error(std::string("http: connection state hook failed: ") + e.what());
    } catch (...) {
        logging::Error("http: connection state hook failed");
    }
}

bool Server::Impl::SetState(uint64_t id, const std::string& remote, ConnState state) {
    bool stopping;
    {
        std::lock_guard lk(mu);
        if (auto it = conns.find(id); it != conns.end()) it->second.state = state;
        stopping = shutting_down;
    }
    Notify(remote, state);
    return stopping;
}

bool Server::Impl::Open(const std::string& ip, const std::string& port_text, std::string* error) {
    std::lock_guard lk(mu);
    std::string addr = JoinHostPort(ip, port_text);
    if (shutting_down || acceptor.is_open()) {
        if (error) *error = "listen tcp " + addr + ": " + (shutting_down ? "server closed" : "already listening");
        return false;
    }
    listen_addr = addr;
    auto fail = [&](const std::string& text) {
        if (error) *error = "listen tcp " + listen_addr + ": " + text;
        error_code ignored;
        acceptor.close(ignored);
        return false;
    };

    if (!port_text.empty() && std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        (port_text.size() > 5 || std::stoul(port_text) > 65535))
        return fail("invalid port");

    error_code ec;
    tcp::resolver resolver(ioc);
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
        error_code ignored;
        acceptor.close(ignored);
        acceptor.open(ep.protocol(), ec);
        if (ec) {
            if (first_error.empty()) first_error = "socket: " + ErrorText(ec);
            continue;
        }
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ep.address().is_v6() && ip.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.bind(ep, ec);
        if (ec) {
            if (first_error.empty()) first_error = "bind: " + ErrorText(ec);
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
            continue;
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("listen: " + ErrorText(ec));
        port = acceptor.local_endpoint(ec).port();
        return true;
    }
    return fail(first_error.empty() ? "no suitable address" : first_error);
}

std::string Server::Impl::Serve() {
    {
        std::lock_guard lk(mu);
        if (shutting_down) return {};
        if (!acceptor.is_open()) return "http: Serve called without a listener";
        if (serving) return "http: Serve called twice";
        serving = true;
        accept_error.clear();
    }
    StartAccept();
    ioc.run();  // until Shutdown stops it, or accepting fails for good

    std::lock_guard lk(mu);
    error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    serving = false;
    cv.notify_all();
    return shutting_down ? std::string() : accept_error;
}

void Server::Impl::StartAccept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            if (IsTemporaryAcceptError(ec)) {
                retry_delay = retry_delay.count() == 0 ? std::chrono::milliseconds(5)
                                                       : std::min(retry_delay * 2, std::chrono::milliseconds(1000));
                logging::Error("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                               std::to_string(retry_delay.count()) + "ms");
                retry_timer.expires_after(retry_delay);
                retry_timer.async_wait([this](const error_code& wait_ec) {
                    if (!wait_ec) StartAccept();
                });
                return;
            }
            accept_error = "accept tcp " + listen_addr + ": " + ErrorText(ec);
            return;
        }
        retry_delay = std::chrono::milliseconds(0);
        OnAccept(std::move(sock));
        StartAccept();
    });
}

void Server::Impl::OnAccept(tcp::socket sock) {
    SetKeepAlive(sock);
    uint64_t id;
    {
        std::lock_guard lk(mu);
        if (shutting_down) return;  // the socket closes here
        id = next_id++;
        conns[id] = Conn{sock.native_handle(), ConnState::New};
        ++threads;
    }
    try {
        std::thread(&Impl::RunConnection, shared_from_this(), id, std::move(sock)).detach();
    } catch (const std::exception& e) {
        logging::Error(std::string("http: cannot start a connection thread: ") + e.what());
        std::lock_guard lk(mu);
        conns.erase(id);
        --threads;
        cv.notify_all();
    }
}

void Server::Impl::RunConnection(std::shared_ptr<Impl> self, uint64_t id, tcp::socket sock) {
    error_code ec;
    tcp::endpoint peer = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : FormatAddr(peer);
    self->Notify(remote, ConnState::New);
    bool hijacked = false;

    if (self->tls) {
        asio::ssl::stream<tcp::socket&> stream(sock, *self->tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) {
            logging::Debug("http: TLS handshake error from " + remote + ": " + ec.message());
        } else {
            (void)self->ServeLoop(stream, sock, id, remote);
            // Send close_notify without waiting for the peer's: with the read
            // side shut, the wait for its answer ends at once.
            sock.shutdown(tcp::socket::shutdown_receive, ec);
            stream.shutdown(ec);
        }
    } else {
        hijacked = self->ServeLoop(sock, sock, id, remote);
    }

    {
        // Leave the table before the descriptor is closed, so that Shutdown
        // never touches a descriptor number that may be reused.
        std::lock_guard lk(self->mu);
        self->conns.erase(id);
    }
    // A hijacked connection belongs to its taker: no close, no further state.
    if (!hijacked) {
        sock.close(ec);
        self->Notify(remote, ConnState::Closed);
    }
    std::lock_guard lk(self->mu);
    --self->threads;
    self->cv.notify_all();
}

template <class Stream>
bool Server::Impl::ServeLoop(Stream& stream, tcp::socket& sock, uint64_t id, const std::string& remote) {
    beast::flat_buffer buffer;
    const bool is_tls = tls != nullptr;
    bool hijacked = false;
    // Hands the plain socket over to a handler (WebSocket upgrade).
    auto hijack = [&](HijackedConn* out, std::string* error) {
        auto fail = [&](const std::string& text) {
            if (error) *error = text;
            return false;
        };
        if (hijacked) return fail("http: connection has been hijacked");
        {
            std::lock_guard lk(mu);
            if (auto it = conns.find(id); it != conns.end()) it->second.state = ConnState::Hijacked;
        }
        error_code rel_ec;
        int fd = sock.release(rel_ec);
        if (rel_ec) return fail("http: hijack: " + ErrorText(rel_ec));
        hijacked = true;
        if (out) {
            out->fd = fd;
            out->buffered.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        }
        buffer.consume(buffer.size());
        Notify(remote, ConnState::Hijacked);
        return true;
    };
    for (;;) {
        error_code ec;
        if (buffer.size() == 0) {
            size_t n = stream.read_some(buffer.prepare(8192), ec);
            if (ec) return false;  // closed by the peer, or by Shutdown while idle
            buffer.commit(n);
        }
        SetState(id, remote, ConnState::Active);

        auto reject = [&](const std::string& text) {
            asio::write(stream, asio::buffer(ErrorReply(text)), ec);
            LingerClose(sock);
        };
        auto reject_read_error = [&](const error_code& read_ec) {
            if (read_ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return;
            switch (static_cast<bhttp::error>(read_ec.value())) {
                case bhttp::error::end_of_stream:
                case bhttp::error::partial_message:
                case bhttp::error::short_read:
                    return;
                case bhttp::error::header_limit:
                case bhttp::error::buffer_overflow:
                    reject("431 Request Header Fields Too Large");
                    return;
                case bhttp::error::body_limit:
                    reject("413 Request Entity Too Large");
                    return;
                case bhttp::error::bad_version:
                    reject(UnsupportedMajorVersion(buffer) ? "505 HTTP Version Not Supported: unsupported protocol version"
                                                           : "400 Bad Request");
                    return;
                default:
                    reject("400 Bad Request");
                    return;
            }
        };

        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(static_cast<std::uint64_t>(body_limit.load()));
        bhttp::read_header(stream, buffer, parser, ec);
        if (ec) {
            reject_read_error(ec);
            return false;
        }

        auto& msg = parser.get();
        if (msg.version() < 10 || msg.version() >= 20) {
            reject("505 HTTP Version Not Supported: unsupported protocol version");
            return false;
        }
        const bool is11 = msg.version() >= 11;

        Request req;
        req.remote_addr = remote;
        req.tls = is_tls;
        if (std::string bad = FillRequest(msg, req); !bad.empty()) {
            reject(bad);
            return false;
        }

        bool keep_alive = msg.keep_alive();
        const bool http10_keep_alive = !is11 && keep_alive;
        Response resp;
        bool run_handler = true;

        std::string expect(msg[bhttp::field::expect]);
        if (!expect.empty()) {
            if (EqualFold(expect, "100-continue")) {
                if (is11 && !parser.is_done()) {
                    static const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    asio::write(stream, asio::buffer(kContinue.data(), kContinue.size()), ec);
                    if (ec) return false;
                }
            } else {
                resp.status = 417;
                keep_alive = false;
                run_handler = false;
            }
        }

        if (run_handler) {
            if (!parser.is_done()) {
                bhttp::read(stream, buffer, parser, ec);
                if (ec) {
                    reject_read_error(ec);
                    return false;
                }
            }
            req.body = std::move(msg.body());
            if (!is_tls) req.hijack = hijack;
            try {
                handler(req, resp);
            } catch (const std::exception& e) {
                logging::Error("http: handler failed serving " + remote + " " + logging::Bounded(req.method) + " " +
                               logging::RedactURL(req.target) + ": " + logging::Bounded(e.what()));
                resp = Response{};
                resp.status = 500;
                keep_alive = false;
            } catch (...) {
                logging::Error("http: handler failed serving " + remote + " " + logging::Bounded(req.method) + " " +
                               logging::RedactURL(req.target));
                resp = Response{};
                resp.status = 500;
                keep_alive = false;
            }
            req.hijack = nullptr;
            if (hijacked) return true;
            if (resp.status < 100 || resp.status > 999) {
                logging::Error("http: invalid status code " + std::to_string(resp.status) + " from the handler of " +
                               logging::Bounded(req.method) + " " + logging::RedactURL(req.target));
                resp = Response{};
                resp.status = 500;
            }
        }
        if (HasToken(resp.headers.Get("Connection"), "close")) keep_alive = false;
        {
            std::lock_guard lk(mu);
            if (shutting_down) keep_alive = false;
        }

        Head head = SerializeHead(req, resp, is11, !keep_alive, http10_keep_alive);
        std::array<asio::const_buffer, 2> out{asio::buffer(head.text),
                                              head.send_body ? asio::buffer(resp.body) : asio::const_buffer()};
        asio::write(stream, out, ec);
        if (ec || !keep_alive) return false;
        if (SetState(id, remote, ConnState::Idle)) return false;
    }
}

void Server::Impl::Shutdown() {
    std::unique_lock lk(mu);
    shutting_down = true;
    for (const auto& [id, conn] : conns)
        if (conn.state == ConnState::New || conn.state == ConnState::Idle) ::shutdown(conn.fd, SHUT_RDWR);
    if (!serving) {
        error_code ignored;
        acceptor.close(ignored);
    }
    ioc.stop();
    cv.wait(lk, [this] { return !serving && threads == 0; });
}

Server::Server(Handler handler, ConnStateHook hook) : impl_(std::make_shared<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->hook = std::move(hook);
}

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
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                     ec);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
    // The key is never encrypted here; never prompt on a terminal for a pass phrase.
    ctx->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);

    ctx->use_certificate_chain(asio::buffer(settings.cert_pem), ec);
    if (ec) return fail("certificate: " + ec.message());
    ctx->use_private_key(asio::buffer(settings.key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("private key: " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return fail("private key does not match public key");

    if (settings.require_client_cert) {
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
        ctx->set_default_verify_paths(ec);
        if (ec) return fail("trusted roots: " + ec.message());
        if (!settings.client_ca_file.empty()) {
            ctx->load_verify_file(settings.client_ca_file, ec);
            if (ec) return fail("client CA file " + settings.client_ca_file + ": " + ec.message());
        }
        static const unsigned char kSessionContext[] = "portal-https";
        SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof kSessionContext - 1);
    }

    {
        std::lock_guard lk(impl_->mu);
        if (impl_->serving || impl_->acceptor.is_open()) return fail("already listening");
    }
    impl_->tls = std::move(ctx);
    if (!impl_->Open(ip, port, error)) {
        impl_->tls.reset();
        return false;
    }
    return true;
}

unsigned short Server::Port() const { return impl_->port.load(); }
std::string Server::Serve() { return impl_->Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }
void Server::SetBodyLimit(size_t bytes) { impl_->body_limit = bytes; }

}  // namespace http
