/*
 * Runs the server side of WebSocket connections. Upgrade checks the request, takes over its
 * socket, performs the handshake on the handler's thread and enters the connection in a registry.
 * After that the Conn members mostly post closures to the connection's loop, where Impl works the
 * stream, the timers and the frame queue without locks; the few values shared between threads sit
 * behind a mutex. Reading alternates between loop and worker: one message is read, its handler
 * runs, and only then is the next read started. Writing takes one frame at a time from the queue.
 * CloseSocket removes a connection from the registry, which is what WaitAllClosed waits for after
 * CloseAll.
 */
#include "http/socket_text.hpp"
#include "http/websocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http/reply.hpp"
#include "http/reply_head.hpp"
#include "log/log.hpp"
#include "runtime/loop.hpp"
#include "runtime/workers.hpp"

namespace http::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A challenge key is the Base64 form of 16 bytes: 22 digits and "==".
bool ValidChallengeKey(std::string_view key) {
    // The size test comes first because substr(22) throws on a key shorter than 22 characters.
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

// The host[:port] of an origin ("http://example.com:8080/x" -> "example.com:8080");
// nullopt when the text is no URL.
std::optional<std::string> OriginHost(std::string_view origin) {
    // Blanks and control characters, including DEL, rule the text out as a whole, so the slicing
    // below needs no further checks.
    if (std::any_of(origin.begin(), origin.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return std::nullopt;
    size_t start;
    if (size_t sep = origin.find("://"); sep != std::string_view::npos && sep > 0 &&
                                         origin.substr(0, sep).find_first_of("/?#") == std::string_view::npos) {
        start = sep + 3;
    } else if (origin.substr(0, 2) == "//") {
        start = 2;
    } else {
        // The opaque origin "null" ends here too; its empty host does not match a Host that has
        // text.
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

// Codes without a name get only their number: 4000 with no text gives "websocket: close 4000",
// while 1001 with "bye" gives "websocket: close 1001 (going away): bye".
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

// Timeouts, oversized messages and other failures give false whatever the list holds. With {1000,
// 1001} expected, a close with 1006 gives true.
bool IsUnexpectedClose(const ReadError& err, std::initializer_list<int> expected) {
    if (err.kind != ReadError::Kind::Closed) return false;
    return std::find(expected.begin(), expected.end(), err.close_code) == expected.end();
}

bool CheckSameOrigin(const Request& req) {
    std::vector<std::string> origins = req.headers.Values("Origin");
    if (origins.empty()) return true;
    if (origins.size() > 1) return false;  // a browser sends one: which would decide?
    std::optional<std::string> host = OriginHost(origins.front());
    if (!host) return false;
    // Several Host lines (HTTP/1.0 lets them through) combine to no host.
    return EqualFold(*host, req.headers.Combined("Host"));
}

// ---- Connection ---------------------------------------------------------

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
    // Stream and timers share one loop and use no strand, so their handlers stay in sequence only
    // while a single thread runs that loop.
    explicit Impl(asio::io_context& loop) : loop(loop), ws(loop), read_timer(loop), write_timer(loop) {}

    asio::io_context& loop;
    websocket::stream<tcp::socket> ws;
    asio::steady_timer read_timer;
    asio::steady_timer write_timer;
    std::string subprotocol;
    std::string remote;

    struct Frame {
        MessageType type;
        std::string data;
        // Consulted when the frame's write starts, not while it waits in the queue. A default
        // time_point means no limit.
        Clock::time_point deadline;
        SendDone done;
    };

    // Touched on the I/O thread only.
    bool reading = false;
    // True from the start of a write until OnWritten. During that time frames.front() is the frame
    // being written and must stay in place.
    bool writing = false;
    bool socket_closed = false;
    bool ended = false;
    Clock::time_point read_deadline{};
    bool read_timed_out = false;
    bool write_timed_out = false;
    std::deque<Frame> frames;
    beast::flat_buffer read_buffer;
    // Both handlers are set on the loop, but called and later cleared on a worker, at moments when
    // no read is outstanding.
    MessageHandler on_message;
    EndHandler on_end;

    // Not held while a callback runs: callbacks may call members such as WriteError, which lock it
    // again, and it is not recursive.
    mutable std::mutex mu;  // the values below, set from any thread
    size_t read_limit = 0;
    std::string write_error;
    std::function<void(std::string_view)> pong_handler;
    std::atomic<bool> closed{false};

    // The closure holds a shared_ptr until f has run, so f can take a plain reference and need not
    // keep the connection alive itself.
    template <class F>
    void Post(F f) {
        asio::post(loop, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
    }

    // I/O thread: ends the network connection; pending operations fail.
    void CloseSocket() {
        // Errors are dropped on purpose: the peer may already be gone, and the socket is to be
        // closed in any case.
        error_code ignored;
        read_timer.cancel();
        write_timer.cancel();
        if (socket_closed) return;
        // Set before the teardown so that the socket is closed and the registry entry removed
        // once, though a deadline, Close and CloseAll may all lead here.
        socket_closed = true;
        tcp::socket& sock = ws.next_layer();
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        Forget(this);
    }

    // I/O thread: (re)starts the watch over the read deadline.
    void ArmReadTimer() {
        // Cancelling makes an earlier wait end with an error, which its handler ignores. With no
        // read running or no deadline nothing is armed; ReadNext calls this again when the next
        // read starts.
        read_timer.cancel();
        if (!reading || read_deadline == Clock::time_point{}) return;
        read_timer.expires_at(read_deadline);
        read_timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || !self->reading || self->read_deadline == Clock::time_point{}) return;
            // The deadline is read afresh, because this wait may have been completing just as
            // SetReadDeadline moved it.
            if (Clock::now() < self->read_deadline) return self->ArmReadTimer();  // moved later meanwhile
            self->read_timed_out = true;
            self->CloseSocket();
        });
    }

    // I/O thread: reads the next message.
    void ReadNext() {
        // A deadline that passed while the message handler was busy is noticed here, since the
        // timer runs only during a read.
        if (read_timed_out || (read_deadline != Clock::time_point{} && Clock::now() >= read_deadline)) {
            read_timed_out = true;
            return End(ReadError{ReadError::Kind::Timeout, 0, kTimeoutText});
        }
        {
            std::lock_guard lk(mu);
            // The limit is applied before each read, so a change through SetReadLimit takes effect
            // with the next message, not the one being read.
            ws.read_message_max(read_limit);
        }
        reading = true;
        ArmReadTimer();
        ws.async_read(read_buffer, [self = shared_from_this()](const error_code& ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(const error_code& ec) {
        reading = false;
        read_timer.cancel();
        if (ec) return End(ReadFailure(ec));
        MessageType type = ws.got_text() ? MessageType::Text : MessageType::Binary;
        std::string data = beast::buffers_to_string(read_buffer.data());
        read_buffer.clear();
        // Gives the memory back, so one large message does not leave an idle connection holding a
        // large buffer.
        read_buffer.shrink_to_fit();
        // The payload moves to the worker, and ReadNext is posted only after the handler returns.
        // A connection thus has at most one message in progress, and a slow handler holds back its
        // own peer rather than filling a queue.
        bool queued = runtime::WorkerPool::Shared().TrySubmit(
            [self = shared_from_this(), type, data = std::move(data)]() mutable {
                // An exception from the handler is logged and reading goes on; without the catch
                // ReadNext would not be posted and the connection would stop reading.
                try {
                    self->on_message(type, std::move(data));
                } catch (const std::exception& e) {
                    logging::Error(std::string("websocket: message handler failed: ") + e.what());
                } catch (...) {
                    logging::Error("websocket: message handler failed");
                }
                self->Post([](Impl& m) { m.ReadNext(); });
            });
        // No worker will post ReadNext in this case, so reading has to end here; otherwise on_end
        // would not be called.
        if (!queued) End(ReadError{ReadError::Kind::Failed, 0, "websocket: read: every worker is busy"});
    }

    ReadError ReadFailure(const error_code& ec) {
        // Tested first: the timer closes the socket, so the read then fails with some other error
        // that would hide the timeout.
        if (read_timed_out) return ReadError{ReadError::Kind::Timeout, 0, kTimeoutText};
        if (ec == websocket::error::closed) {
            websocket::close_reason reason = ws.reason();
            // A close frame may carry no code; that is reported as 1005, a value that stands for
            // the absence and is not sent on the wire.
            int code = reason.code == websocket::close_code::none ? kCloseNoStatusReceived : reason.code;
            return ReadError{ReadError::Kind::Closed, code,
                             CloseErrorText(code, std::string_view(reason.reason.data(), reason.reason.size()))};
        }
        if (ec == websocket::error::message_too_big)
            return ReadError{ReadError::Kind::TooBig, 0, "websocket: read limit exceeded"};
        // The stream ended without a close frame, which is reported as a close with code 1006, so
        // IsUnexpectedClose treats it like other closes.
        if (ec == asio::error::eof)
            return ReadError{ReadError::Kind::Closed, kCloseAbnormalClosure,
                             CloseErrorText(kCloseAbnormalClosure, "unexpected EOF")};
        return ReadError{ReadError::Kind::Failed, 0, "websocket: read: " + ErrorText(ec)};
    }

    // I/O thread: reading is over; the end handler runs on a worker.
    void End(ReadError error) {
        // The socket is not closed here: that is left to Close, the last Conn going away, a write
        // deadline or CloseAll, and until then the connection stays in the registry.
        if (ended) return;
        ended = true;
        auto task = [self = shared_from_this(), error = std::move(error)] {
            if (self->on_end) self->on_end(error);
            // Handlers often capture the Conn they serve. Clearing them releases those captures,
            // so the connection can go away after on_end.
            self->on_message = nullptr;
            self->on_end = nullptr;
        };
        // The task is passed as a copy, so it is still whole when the pool refuses it. A thread of
        // its own then makes sure that on_end runs even with every worker busy.
        if (!runtime::WorkerPool::Shared().TrySubmit(task))
            std::thread([task] {
                logging::PrepareThread("websocket end");
                task();
            }).detach();
    }

    // I/O thread: writes the next queued frame.
    void WriteNext() {
        // The stream permits one write at a time. Send and OnWritten both call this; whichever
        // finds a write running or nothing queued leaves the rest to the next OnWritten.
        if (writing || frames.empty()) return;
        std::string broken;
        {
            std::lock_guard lk(mu);
            broken = write_error;
        }
        // A failed write or a sent close is final: the whole queue is emptied and each waiting
        // frame is told the same error.
        if (!broken.empty()) {
            std::deque<Frame> failed;
            failed.swap(frames);
            for (Frame& f : failed)
                if (f.done) f.done(broken);
            return;
        }
        writing = true;
        write_timed_out = false;
        // The frame stays at the front of the deque while it is written, because async_write reads
        // frame.data in place. Appending to a deque does not move the elements already there.
        Frame& frame = frames.front();
        write_timer.cancel();
        if (frame.deadline != Clock::time_point{}) {
            write_timer.expires_at(frame.deadline);
            write_timer.async_wait([self = shared_from_this()](const error_code& ec) {
                // A cancelled wait, or one that finds no write running, must not close the socket.
                if (ec || !self->writing) return;
                self->write_timed_out = true;
                // Closing the socket makes the pending write fail, which leads to OnWritten; the
                // flag set above turns the error into the timeout text.
                self->CloseSocket();
            });
        }
        // The defaulted size lets one handler serve async_write, which passes a byte count, and
        // the ping, pong and close operations, which do not.
        auto done = [self = shared_from_this()](const error_code& ec, size_t = 0) { self->OnWritten(ec); };
        switch (frame.type) {
            case MessageType::Text:
            case MessageType::Binary:
                ws.text(frame.type == MessageType::Text);
                ws.async_write(asio::buffer(frame.data), done);
                return;
            case MessageType::Ping:
                ws.async_ping(websocket::ping_data(frame.data.begin(), frame.data.end()), done);
                return;
            case MessageType::Pong:
                ws.async_pong(websocket::ping_data(frame.data.begin(), frame.data.end()), done);
                return;
            case MessageType::Close: {
                websocket::close_reason reason;
                // The code comes in network byte order: bytes 0x03 and 0xE9 give 3 * 256 + 233 =
                // 1001. Shorter data sends a close without a code.
                if (frame.data.size() >= 2) {
                    reason.code = static_cast<std::uint16_t>((static_cast<unsigned char>(frame.data[0]) << 8) |
                                                             static_cast<unsigned char>(frame.data[1]));
                    reason.reason = frame.data.substr(2);
                }
                ws.async_close(reason, done);
                return;
            }
        }
    }

    void OnWritten(const error_code& ec) {
        writing = false;
        write_timer.cancel();
        // Taken off the queue before done is called, since the frame's data is no longer in use by
        // the stream.
        Frame frame = std::move(frames.front());
        frames.pop_front();
        std::string error;
        {
            std::lock_guard lk(mu);
            if (ec) {
                write_error = "websocket: write: " + std::string(write_timed_out ? kTimeoutText : ErrorText(ec));
                error = write_error;
            } else if (frame.type == MessageType::Close) {
                // No frame may follow a close, so frames still queued, and those sent later, fail
                // with this text.
                write_error = "websocket: close sent";
            }
        }
        // Called after the lock is released, and before the next write, so results arrive in the
        // order of the frames.
        if (frame.done) frame.done(error);
        WriteNext();
    }

    // The registry of open connections, for the graceful stop.
    // Never destroyed: the I/O threads may use them while the process ends.
    static std::mutex& RegistryMutex() {
        static auto* mu = new std::mutex();
        return *mu;
    }
    static std::condition_variable& RegistryEmptied() {
        static auto* cv = new std::condition_variable();
        return *cv;
    }
    // Holds weak pointers, so being listed does not keep a connection alive; the raw address
    // serves only as the key for Forget.
    static std::unordered_map<Impl*, std::weak_ptr<Impl>>& Registry() {
        static auto* registry = new std::unordered_map<Impl*, std::weak_ptr<Impl>>();
        return *registry;
    }
    static void Remember(const std::shared_ptr<Impl>& impl) {
        std::lock_guard lk(RegistryMutex());
        Registry().emplace(impl.get(), impl);
    }
    static void Forget(Impl* impl) {
        std::lock_guard lk(RegistryMutex());
        // Notifies only when this call removed the last entry, which is the state WaitAllClosed
        // waits for.
        if (Registry().erase(impl) && Registry().empty()) RegistryEmptied().notify_all();
    }
};

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A pending read holds Impl by itself, so dropping the last Conn would not end the connection
// without this call.
Conn::~Conn() { Close(); }

// Subprotocol and remote are set in Upgrade before a Conn exists and do not change afterwards, so
// they are read without the lock.
const std::string& Conn::Subprotocol() const { return impl_->subprotocol; }
const std::string& Conn::RemoteAddr() const { return impl_->remote; }

void Conn::SetReadLimit(size_t bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->read_limit = bytes;
}

void Conn::SetReadDeadline(Clock::time_point t) {
    impl_->Post([t](Impl& m) {
        m.read_deadline = t;
        m.ArmReadTimer();
    });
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
    // The first call wins and the others return at once. The socket itself closes later, on the
    // loop, not before this returns.
    if (impl_->closed.exchange(true)) return;
    impl_->Post([](Impl& m) { m.CloseSocket(); });
}

void Conn::StartReading(MessageHandler on_message, EndHandler on_end) {
    impl_->Post([on_message = std::move(on_message), on_end = std::move(on_end)](Impl& m) mutable {
        m.on_message = std::move(on_message);
        m.on_end = std::move(on_end);
        m.ReadNext();
    });
}

void Conn::Send(MessageType type, std::string data, Clock::time_point deadline, SendDone done) {
    // Control frames carry at most 125 bytes. The refusal calls done right here, on the caller's
    // thread, before anything is queued; other frames have done called on the loop.
    if ((type != MessageType::Text && type != MessageType::Binary) && data.size() > 125) {
        if (done) done("websocket: invalid control frame");
        return;
    }
    impl_->Post([frame = Impl::Frame{type, std::move(data), deadline, std::move(done)}](Impl& m) mutable {
        m.frames.push_back(std::move(frame));
        m.WriteNext();
    });
}

void Conn::RunAt(Clock::time_point t, std::function<void()> f) {
    if (t <= Clock::now()) {
        asio::post(impl_->loop, std::move(f));
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(impl_->loop, t);
    // The handler owns the timer, which would otherwise be destroyed on return and cancel the
    // wait. Closing the connection does not cancel it, so f still runs and must cope with a closed
    // connection.
    timer->async_wait([timer, impl = impl_, f = std::move(f)](const error_code&) { f(); });
}

void CloseAll(Clock::time_point deadline) {
    // Strong pointers are gathered under the lock and used after it, so the registry is locked
    // only briefly and the connections stay alive until their closures are posted.
    std::vector<std::shared_ptr<Conn::Impl>> open;
    {
        std::lock_guard lk(Conn::Impl::RegistryMutex());
        for (auto& [raw, weak] : Conn::Impl::Registry())
            if (auto impl = weak.lock()) open.push_back(std::move(impl));
    }
    // The close code as two bytes, high byte first: 1001 is 0x03E9, giving 0x03 and 0xE9.
    static const std::string kGoingAway = {static_cast<char>(kCloseGoingAway >> 8),
                                           static_cast<char>(kCloseGoingAway & 0xFF)};
    for (auto& impl : open) {
        impl->Post([deadline](Conn::Impl& m) {
            // The close waits its turn behind frames already queued. Its callback closes the
            // socket on success and on error alike, and captures a plain reference because a
            // shared_ptr stored in the connection's own queue would form a cycle.
            m.frames.push_back(Conn::Impl::Frame{MessageType::Close, kGoingAway, deadline,
                                                 [&m](const std::string&) { m.CloseSocket(); }});
            m.WriteNext();
        });
    }
}

bool WaitAllClosed(Clock::time_point deadline) {
    std::unique_lock lk(Conn::Impl::RegistryMutex());
    // The predicate makes an already empty registry return true at once and covers spurious
    // wakeups. Connections upgraded after CloseAll count as well.
    return Conn::Impl::RegistryEmptied().wait_until(lk, deadline, [] { return Conn::Impl::Registry().empty(); });
}

// ---- Handshake ----------------------------------------------------------

std::shared_ptr<Conn> Upgrade(Request& req, Response& resp, const UpgradeOptions& options, std::string* error) {
    auto fail = [&](int status, const std::string& reason) -> std::shared_ptr<Conn> {
        // Starts from an empty reply, so nothing the handler had set earlier ends up in the error.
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
    if (!HeaderHasToken(req.headers, "Connection", "upgrade"))
        return fail(400, not_websocket + "'upgrade' token not found in 'Connection' header");
    if (!HeaderHasToken(req.headers, "Upgrade", "websocket"))
        return fail(400, not_websocket + "'websocket' token not found in 'Upgrade' header");
    if (req.method != "GET") return fail(405, not_websocket + "request method is not GET");
    if (!HeaderHasToken(req.headers, "Sec-Websocket-Version", "13"))
        return fail(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    if (options.response_headers.Has("Sec-Websocket-Extensions"))
        return fail(500, "websocket: application specific 'Sec-WebSocket-Extensions' headers are unsupported");
    bool origin_ok = options.check_origin ? options.check_origin(req) : CheckSameOrigin(req);
    if (!origin_ok) return fail(403, "websocket: request origin not allowed");
    if (!ValidChallengeKey(req.headers.Get("Sec-Websocket-Key")))
        return fail(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                         "value of 16-byte in length");
    if (!req.hijack) return fail(500, "websocket: this connection cannot be taken over");

    // Up to here a refusal can still be sent through resp. Once hijack succeeds the server no
    // longer writes on the connection, so later failures are reported only through error.
    HijackedConn taken;
    std::string hijack_error;
    if (!req.hijack(&taken, &hijack_error)) return fail(500, "websocket: " + hijack_error);
    // A client sends nothing before the handshake reply; anything already
    // read past the request is not a frame we could answer.

    auto impl = std::make_shared<Conn::Impl>(runtime::NextLoop());
    error_code ec;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&local), &len);
    // Asio must be told the address family that the descriptor really has, hence the getsockname
    // call above.
    impl->ws.next_layer().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken.fd, ec);
    // A failed assign leaves the descriptor with us, so it is closed by hand; after success the
    // stream's socket owns it.
    if (ec) {
        ::close(taken.fd);
        if (error) *error = "websocket: " + ErrorText(ec);
        return nullptr;
    }
    tcp::endpoint peer = impl->ws.next_layer().remote_endpoint(ec);
    // The peer may have disconnected already, in which case its address cannot be queried and the
    // one noted in the request is used.
    impl->remote = ec ? req.remote_addr : FormatAddr(peer);

    try {
        impl->subprotocol = options.response_headers.Get("Sec-Websocket-Protocol");
        std::vector<Header> extra;
        // The subprotocol is kept out of the extra headers, because the decorator sets it
        // separately and it would otherwise appear twice.
        for (const Header& h : options.response_headers.All())
            if (!EqualFold(h.name, "Sec-Websocket-Protocol")) extra.push_back(h);
        impl->ws.set_option(websocket::stream_base::decorator(
            [sub = impl->subprotocol, extra](websocket::response_type& res) {
                // Erased before the extra headers are added, so a Server header supplied by the
                // caller is kept. The insert below also keeps repeated names, where set would
                // replace them.
                res.erase(beast::http::field::server);
                if (!sub.empty()) res.set(beast::http::field::sec_websocket_protocol, sub);
                for (const Header& h : extra) res.insert(h.name, h.value);
            }));
        impl->ws.auto_fragment(true);
        // Beast throws for a write buffer of fewer than 8 bytes, so smaller option values are
        // raised to 8.
        impl->ws.write_buffer_bytes(std::max<size_t>(options.write_buffer_size, 8));
        impl->ws.read_message_max(0);

        // The server has already read the request off the socket, so it is rebuilt for Beast, and
        // accept then only has to write the reply instead of reading a request.
        beast::http::request<beast::http::empty_body> handshake{beast::http::verb::get, req.target, 11};
        for (const Header& h : req.headers.All()) handshake.insert(h.name, h.value);
        // On the handler's thread, before the connection has any operation on its loop.
        impl->ws.accept(handshake, ec);
    } catch (const std::exception& e) {
        ec = asio::error::invalid_argument;
        if (error) *error = std::string("websocket: handshake: ") + e.what();
        return nullptr;  // the socket closes with impl
    }
    if (ec) {
        if (error) *error = "websocket: handshake: " + ErrorText(ec);
        return nullptr;  // the socket closes with impl
    }

    Conn::Impl* m = impl.get();
    // The callback is stored in the stream that Impl owns, so it holds a plain pointer; a
    // shared_ptr would keep Impl alive for good.
    m->ws.control_callback([m](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        std::function<void(std::string_view)> handler;
        {
            std::lock_guard lk(m->mu);
            // Copied under the lock and called outside it, so the handler may itself call
            // SetPongHandler.
            handler = m->pong_handler;
        }
        if (handler) handler(std::string_view(payload.data(), payload.size()));
    });
    // Registered only after the handshake succeeded, so CloseAll never meets a half-made
    // connection, and before impl is moved into the Conn.
    Conn::Impl::Remember(impl);
    return std::make_shared<Conn>(std::move(impl));
}

}  // namespace http::ws
