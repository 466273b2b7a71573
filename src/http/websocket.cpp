#include "http/socket_text.hpp"
#include "http/websocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "http/reply.hpp"

namespace http::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Whether any comma-separated token of any value of the header equals token
// (without regard to case).
bool TokenListContains(const Headers& headers, std::string_view name, std::string_view token) {
    for (const std::string& value : headers.Values(name)) {
        std::string_view list = value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view part = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
            while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
            if (EqualFold(part, token)) return true;
        }
    }
    return false;
}

// A challenge key is the Base64 form of 16 bytes: 22 digits and "==".
bool ValidChallengeKey(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// The host[:port] of an origin ("http://example.com:8080/x" -> "example.com:8080");
// nullopt when the text is no URL.
std::optional<std::string> OriginHost(std::string_view origin) {
    if (std::any_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::nullopt;
    size_t start;
    if (size_t sep = origin.find("://"); sep != std::string_view::npos && sep > 0 &&
                                         origin.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
        start = sep + 3;
    } else if (origin.substr(0, 2) == "//") {
        start = 2;
    } else {
        return std::string();  // a bare path: no host
    }
    std::string_view authority = origin.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return std::string(authority);
}

using detail::ErrorText;
using detail::FormatAddr;

constexpr const char* kTimeoutText = "i/o timeout";

}  // namespace

std::string CloseErrorText(int code, std::string_view text) {
    std::string out = "websocket: close " + std::to_string(code);
    switch (code) {
        case 1000: out += " (normal)"; break;
        case 1001: out += " (going away)"; break;
        case 1002: out += " (protocol error)"; break;
        case 1003: out += " (unsupported data)"; break;
        case 1005: out += " (no status)"; break;
        case 1006: out += " (abnormal closure)"; break;
        case 1007: out += " (invalid payload data)"; break;
        case 1008: out += " (policy violation)"; break;
        case 1009: out += " (message too big)"; break;
        case 1010: out += " (mandatory extension missing)"; break;
        case 1011: out += " (internal server error)"; break;
        case 1015: out += " (TLS handshake error)"; break;
        default: break;
    }
    if (!text.empty()) {
        out += ": ";
        out += text;
    }
    return out;
}

bool IsUnexpectedClose(const ReadError& err, std::initializer_list<int> expected) {
    if (err.kind != ReadError::Kind::Closed) return false;
    return std::find(expected.begin(), expected.end(), err.close_code) == expected.end();
}

bool CheckSameOrigin(const Request& req) {
    std::vector<std::string> origins = req.headers.Values("Origin");
    if (origins.empty()) return true;
    std::optional<std::string> host = OriginHost(origins.front());
    if (!host) return false;
    return EqualFold(*host, req.headers.Get("Host"));
}

// ---- Connection ---------------------------------------------------------

struct Conn::Impl {
    using Clock = Conn::Clock;

    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    websocket::stream<tcp::socket> ws{ioc};
    asio::steady_timer read_timer{ioc};
    asio::steady_timer write_timer{ioc};
    std::thread io;
    std::string subprotocol;
    std::string remote;

    // Touched on the I/O task only.
    bool reading = false;
    bool writing = false;

    mutable std::mutex mu;
    Clock::time_point read_deadline{};
    Clock::time_point write_deadline{};
    bool read_timed_out = false;
    bool write_timed_out = false;
    size_t read_limit = 0;
    std::string write_error;
    std::function<void(std::string_view)> pong_handler;

    std::mutex write_mu;  // one write at a time
    std::mutex read_mu;   // one read at a time
    std::atomic<bool> closed{false};

    // Runs start(done) on the I/O task and waits until done(ec) is called there.
    template <class Start>
    error_code Run(Start start) {
        auto promise = std::make_shared<std::promise<error_code>>();
        std::future<error_code> result = promise->get_future();
        asio::post(ioc, [promise, start = std::move(start)]() mutable {
            start([promise](const error_code& ec) { promise->set_value(ec); });
        });
        return result.get();
    }

    // I/O task: ends the network connection; pending operations fail.
    void CloseSocket() {
        error_code ignored;
        read_timer.cancel();
        write_timer.cancel();
        tcp::socket& sock = ws.next_layer();
        if (!sock.is_open()) return;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
    }

    // I/O task: (re)starts the watch over the read deadline.
    void ArmReadTimer() {
        Clock::time_point deadline;
        {
            std::lock_guard lk(mu);
            deadline = read_deadline;
        }
        read_timer.cancel();
        if (!reading || deadline == Clock::time_point{}) return;
        read_timer.expires_at(deadline);
        read_timer.async_wait([this](const error_code& ec) {
            if (ec || !reading) return;
            Clock::time_point now_deadline;
            {
                std::lock_guard lk(mu);
                now_deadline = read_deadline;
            }
            if (now_deadline == Clock::time_point{}) return;
            if (Clock::now() < now_deadline) {
                ArmReadTimer();  // moved later meanwhile
                return;
            }
            {
                std::lock_guard lk(mu);
                read_timed_out = true;
            }
            CloseSocket();
        });
    }

    // I/O task: a write that is still running at the write deadline breaks the connection.
    void ArmWriteTimer() {
        Clock::time_point deadline;
        {
            std::lock_guard lk(mu);
            deadline = write_deadline;
        }
        write_timer.cancel();
        if (deadline == Clock::time_point{}) return;
        write_timer.expires_at(deadline);
        write_timer.async_wait([this](const error_code& ec) {
            if (ec || !writing) return;
            {
                std::lock_guard lk(mu);
                write_timed_out = true;
            }
            CloseSocket();
        });
    }

    // Runs one write operation start(handler) with the write deadline applied.
    template <class Start>
    bool Write(Start start, std::string* error) {
        std::lock_guard wl(write_mu);
        {
            std::lock_guard lk(mu);
            if (!write_error.empty()) {
                if (error) *error = write_error;
                return false;
            }
        }
        error_code ec = Run([this, &start](auto done) {
            writing = true;
            ArmWriteTimer();
            start([this, done](const error_code& op_ec) {
                writing = false;
                write_timer.cancel();
                done(op_ec);
            });
        });
        if (!ec) return true;
        std::lock_guard lk(mu);
        write_error = "websocket: write: " + std::string(write_timed_out ? kTimeoutText : ErrorText(ec));
        if (error) *error = write_error;
        return false;
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
    Impl& m = *impl_;
    m.work.reset();
    m.ioc.stop();
    if (m.io.joinable()) {
        if (m.io.get_id() == std::this_thread::get_id())
            m.io.detach();  // never happens: handlers hold no reference to the connection
        else
            m.io.join();
    }
}

const std::string& Conn::Subprotocol() const { return impl_->subprotocol; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }

void Conn::SetReadLimit(size_t bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->read_limit = bytes;
}

void Conn::SetReadDeadline(Clock::time_point t) {
    {
        std::lock_guard lk(impl_->mu);
        impl_->read_deadline = t;
    }
    Impl* m = impl_.get();
    asio::post(m->ioc, [m] { m->ArmReadTimer(); });
}

void Conn::SetWriteDeadline(Clock::time_point t) {
    std::lock_guard lk(impl_->mu);
    impl_->write_deadline = t;
}

void Conn::SetPongHandler(std::function<void(std::string_view)> handler) {
    std::lock_guard lk(impl_->mu);
    impl_->pong_handler = std::move(handler);
}

std::string Conn::WriteError() const {
    std::lock_guard lk(impl_->mu);
    return impl_->write_error;
}

void Conn::Close() {
    Impl* m = impl_.get();
    if (m->closed.exchange(true)) return;
    asio::post(m->ioc, [m] { m->CloseSocket(); });
}

bool Conn::ReadMessage(MessageType* type, std::string* data, ReadError* error) {
    Impl& m = *impl_;
    std::lock_guard rl(m.read_mu);
    auto fail = [&](ReadError::Kind kind, int code, std::string text) {
        if (error) *error = ReadError{kind, code, std::move(text)};
        return false;
    };
    size_t limit;
    {
        std::lock_guard lk(m.mu);
        if (m.read_timed_out ||
            (m.read_deadline != Clock::time_point{} && Clock::now() >= m.read_deadline)) {
            m.read_timed_out = true;
            return fail(ReadError::Kind::Timeout, 0, kTimeoutText);
        }
        limit = m.read_limit;
    }

    beast::flat_buffer buffer;
    bool text = false;
    websocket::close_reason reason;
    error_code ec = m.Run([&](auto done) {
        m.ws.read_message_max(limit);
        m.reading = true;
        m.ArmReadTimer();
        m.ws.async_read(buffer, [&, done](const error_code& op_ec, size_t) {
            m.reading = false;
            m.read_timer.cancel();
            text = m.ws.got_text();
            reason = m.ws.reason();
            done(op_ec);
        });
    });
    if (!ec) {
        if (type) *type = text ? MessageType::Text : MessageType::Binary;
        if (data) data->assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        return true;
    }
    {
        std::lock_guard lk(m.mu);
        if (m.read_timed_out) return fail(ReadError::Kind::Timeout, 0, kTimeoutText);
    }
    if (ec == websocket::error::closed) {
        int code = reason.code == websocket::close_code::none ? kCloseNoStatusReceived : reason.code;
        return fail(ReadError::Kind::Closed, code, CloseErrorText(code, std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (ec == websocket::error::message_too_big) return fail(ReadError::Kind::TooBig, 0, "websocket: read limit exceeded");
    if (ec == asio::error::eof)
        return fail(ReadError::Kind::Closed, kCloseAbnormalClosure, CloseErrorText(kCloseAbnormalClosure, "unexpected EOF"));
    return fail(ReadError::Kind::Failed, 0, "websocket: read: " + ErrorText(ec));
}

bool Conn::WriteMessage(MessageType type, std::string_view data, std::string* error) {
    if (type != MessageType::Text && type != MessageType::Binary) {
        if (error) *error = "websocket: bad write message type";
        return false;
    }
    Impl& m = *impl_;
    return m.Write(
        [&](auto handler) {
            m.ws.text(type == MessageType::Text);
            m.ws.async_write(asio::buffer(data.data(), data.size()),
                             [handler](const error_code& ec, size_t) { handler(ec); });
        },
        error);
}

bool Conn::WriteControl(MessageType type, std::string_view data, std::string* error) {
    Impl& m = *impl_;
    if (data.size() > 125 || (type != MessageType::Ping && type != MessageType::Pong && type != MessageType::Close)) {
        if (error) *error = "websocket: invalid control frame";
        return false;
    }
    if (type == MessageType::Close) {
        websocket::close_reason reason;
        if (data.size() >= 2) {
            reason.code = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                                     static_cast<unsigned char>(data[1]));
            reason.reason = std::string(data.substr(2));
        }
        bool ok = m.Write([&](auto handler) { m.ws.async_close(reason, handler); }, error);
        if (ok) {
            std::lock_guard lk(m.mu);
            m.write_error = "websocket: close sent";
        }
        return ok;
    }
    websocket::ping_data payload(data.begin(), data.end());
    if (type == MessageType::Ping) return m.Write([&](auto handler) { m.ws.async_ping(payload, handler); }, error);
    return m.Write([&](auto handler) { m.ws.async_pong(payload, handler); }, error);
}

// ---- Handshake ----------------------------------------------------------

std::shared_ptr<Conn> Upgrade(Request& req, Response& resp, const UpgradeOptions& options, std::string* error) {
    auto fail = [&](int status, const std::string& reason) -> std::shared_ptr<Conn> {
        resp = Response{};
        resp.status = status;
        resp.headers.Set("Sec-Websocket-Version", "13");
        resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
        resp.headers.Set("X-Content-Type-Options", "nosniff");
        resp.body = std::string(StatusText(status)) + "\n";
        if (error) *error = reason;
        return nullptr;
    };
    const std::string not_websocket = "websocket: the client is not using the websocket protocol: ";
    if (!TokenListContains(req.headers, "Connection", "upgrade"))
        return fail(400, not_websocket + "'upgrade' token not found in 'Connection' header");
    if (!TokenListContains(req.headers, "Upgrade", "websocket"))
        return fail(400, not_websocket + "'websocket' token not found in 'Upgrade' header");
    if (req.method != "GET") return fail(405, not_websocket + "request method is not GET");
    if (!TokenListContains(req.headers, "Sec-Websocket-Version", "13"))
        return fail(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    if (options.response_headers.Has("Sec-Websocket-Extensions"))
        return fail(500, "websocket: application specific 'Sec-WebSocket-Extensions' headers are unsupported");
    bool origin_ok = options.check_origin ? options.check_origin(req) : CheckSameOrigin(req);
    if (!origin_ok) return fail(403, "websocket: request origin not allowed");
    if (!ValidChallengeKey(req.headers.Get("Sec-Websocket-Key")))
        return fail(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                         "value of 16-byte in length");
    if (!req.hijack) return fail(500, "websocket: this connection cannot be taken over");

    HijackedConn taken;
    std::string hijack_error;
    if (!req.hijack(&taken, &hijack_error)) return fail(500, "websocket: " + hijack_error);
    // A client sends nothing before the handshake reply; anything already
    // read past the request is not a frame we could answer.

    auto impl = std::make_unique<Conn::Impl>();
    error_code ec;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&local), &len);
    impl->ws.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken.fd, ec);
    if (ec) {
        ::close(taken.fd);
        if (error) *error = "websocket: " + ErrorText(ec);
        return nullptr;
    }
    tcp::endpoint peer = impl->ws.next_layer().remote_endpoint(ec);
    impl->remote = ec ? req.remote_addr : FormatAddr(peer);

    impl->subprotocol = options.response_headers.Get("Sec-Websocket-Protocol");
    std::vector<Header> extra;
    for (const Header& h : options.response_headers.All())
        if (!EqualFold(h.name, "Sec-Websocket-Protocol")) extra.push_back(h);
    impl->ws.set_option(websocket::stream_base::decorator(
        [sub = impl->subprotocol, extra](websocket::response_type& res) {
            res.erase(beast::http::field::server);
            if (!sub.empty()) res.set(beast::http::field::sec_websocket_protocol, sub);
            for (const Header& h : extra) res.insert(h.name, h.value);
        }));
    impl->ws.auto_fragment(true);
    impl->ws.write_buffer_bytes(std::max<size_t>(options.write_buffer_size, 8));
    impl->ws.read_message_max(0);

    beast::http::request<beast::http::empty_body> handshake{beast::http::verb::get, req.target, 11};
    for (const Header& h : req.headers.All()) handshake.insert(h.name, h.value);
    impl->ws.accept(handshake, ec);
    if (ec) {
        if (error) *error = "websocket: handshake: " + ErrorText(ec);
        return nullptr;  // the socket closes with impl
    }

    Conn::Impl* m = impl.get();
    m->ws.control_callback([m](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::function<void(std::string_view)> handler;
        {
            std::lock_guard lk(m->mu);
            handler = m->pong_handler;
        }
        if (handler) handler(std::string_view(payload.data(), payload.size()));
    });
    m->io = std::thread([m] {
        for (;;) {
            try {
                m->ioc.run();
                return;
            } catch (...) {
                // a handler threw: keep serving the connection's other operations
            }
        }
    });
    return std::make_shared<Conn>(std::move(impl));
}

}  // namespace http::ws
