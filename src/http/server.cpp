#include "http/socket_text.hpp"
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/database.hpp"
#include "http/loop.hpp"
#include "http/reply.hpp"
#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/sniff.hpp"
#include "http/fiber.hpp"
#include "http/workers.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "sys/cores.hpp"
#include "text/per_second.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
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
    return "";
}

namespace {

// A connection's socket and timer run on one loop: their own executor type
// (not the type-erased one) keeps each pending operation small, as an idle
// connection always has two.
using LoopSocket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

constexpr size_t kDefaultBodyLimit = kLargeBodyLimit;
constexpr size_t kReadChunk = 16 * 1024;
// A plain connection's first read of each request: the agents' and most API
// requests fit whole, and ten thousand idle connections hold 5 MiB of it.
constexpr size_t kFirstRead = 512;
// After an error reply: how long and how much of what the peer still sends is read and dropped.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = 8u << 20;
// How long a TLS connection may take to say goodbye.
constexpr std::chrono::milliseconds kTlsCloseTime{1000};

using detail::ErrorText;
using detail::FormatAddr;

// ---- Settings -----------------------------------------------------------

std::mutex g_settings_mu;
ServerSettings g_settings;

ServerSettings CurrentSettings() {
    std::lock_guard lk(g_settings_mu);
    return g_settings;
}

// ---- Loops --------------------------------------------------------------

class Loops {
public:
    static Loops& Get() {
        // Lives as long as the process, as do its threads.
        static Loops* loops = new Loops();
        return *loops;
    }
    asio::io_context& Next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    Loops() {
        const unsigned cores = sys::UsableCores();
        for (unsigned i = 0; i < cores; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (auto& ctx : contexts_) {
            std::thread([ctx = ctx.get()] {
                fiber::MarkLoopThread();
                for (;;) {
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        logging::Error(std::string("http: I/O thread: ") + e.what());
                    } catch (...) {
                        logging::Error("http: I/O thread: unknown exception");
                    }
                }
            }).detach();
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::atomic<size_t> next_{0};
};

// ---- Reply writing --------------------------------------------------------

std::string JoinHostPort(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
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

std::string ErrorReply(const std::string& text) {
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

// A reply's Date, formatted once a second on each thread.
const std::string& HttpDateNow() {
    thread_local text::PerSecond date;
    const auto now = std::chrono::system_clock::now();
    return date.At(std::chrono::system_clock::to_time_t(now), [&] { return HttpDate(now); });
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
    std::string out;
    out.reserve(192);
    out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    if (*reason) {
        out += reason;
    } else {
        out += "status code ";
        out += std::to_string(status);
    }
    out += "\r\n";

    bool is_head = req.method == "HEAD";
    bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(resp.headers.All().size());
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
    for (const auto& [name, value] : fields) out.append(name).append(": ").append(value).append("\r\n");

    if (body_allowed && !has_type && !resp.body.empty())
        out.append("Content-Type: ").append(DetectContentType(resp.body)).append("\r\n");
    if (close) {
        // An HTTP/1.0 peer expects the close anyway.
        if (is11 && !HasToken(resp.headers.Get("Connection"), "close")) out += "Connection: close\r\n";
    } else if (http10_keep_alive && !has_connection) {
        out += "Connection: keep-alive\r\n";
    }
    if (!has_date) out.append("Date: ").append(HttpDateNow()).append("\r\n");
    if (body_allowed && (!is_head || (!has_length && !resp.body.empty())))
        out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
    out += "\r\n";
    head.text = std::move(out);
    head.send_body = body_allowed && !is_head;
    return head;
}

void SetKeepAlive(LoopSocket& sock) {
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

std::chrono::milliseconds Setting(const std::atomic<int64_t>& own, std::chrono::milliseconds global) {
    int64_t ms = own.load(std::memory_order_relaxed);
    return ms >= 0 ? std::chrono::milliseconds(ms) : global;
}

}  // namespace

namespace detail {
asio::io_context& NextLoop() { return Loops::Get().Next(); }
}  // namespace detail

void Configure(const ServerSettings& settings) {
    {
        std::lock_guard lk(g_settings_mu);
        g_settings = settings;
    }
    WorkerPool::Shared().SetLimits(settings.max_workers, settings.max_workers);
}

// A connection as the server's registry holds it.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
    explicit ConnBase(asio::io_context& loop) : loop(loop) {}
    virtual ~ConnBase() = default;
    // On the connection's loop: serving begins.
    virtual void Start() = 0;
    // On the connection's loop: the server stops; a connection waiting for a request closes.
    virtual void OnServerStop() = 0;
    asio::io_context& loop;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Handler handler;
    std::shared_ptr<const Router> router;
    ConnStateHook hook;
    std::unique_ptr<asio::ssl::context> tls;
    std::atomic<size_t> body_limit{kDefaultBodyLimit};
    std::atomic<int64_t> header_ms{-1}, idle_ms{-1}, body_ms{-1}, write_ms{-1};
    std::atomic<unsigned short> port{0};

    asio::io_context& accept_loop = detail::NextLoop();
    tcp::acceptor acceptor{accept_loop};
    asio::steady_timer retry_timer{accept_loop};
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

    std::chrono::milliseconds HeaderTimeout() const { return Setting(header_ms, CurrentSettings().header_timeout); }
    std::chrono::milliseconds IdleTimeout() const { return Setting(idle_ms, CurrentSettings().idle_timeout); }
    std::chrono::milliseconds BodyTimeout() const { return Setting(body_ms, CurrentSettings().body_timeout); }
    std::chrono::milliseconds WriteTimeout() const { return Setting(write_ms, CurrentSettings().write_timeout); }

    bool Open(const std::string& ip, const std::string& port_text, std::string* error);
    std::string Serve();
    void BeginShutdown();
    bool WaitStopped(Clock::time_point deadline);
    void StartAccept();
    void AcceptEnded(std::string error);
    void OnAccept(LoopSocket sock);
    void Unregister(uint64_t id);
};

// ---- One connection -------------------------------------------------------

namespace {

template <class Stream>
class Connection final : public ConnBase {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, LoopSocket>;

    template <class... StreamArgs>
    Connection(std::shared_ptr<Server::Impl> server, asio::io_context& loop, uint64_t id, std::string remote,
               StreamArgs&&... stream_args)
        : ConnBase(loop),
          srv_(std::move(server)),
          id_(id),
          record_(std::move(remote)),
          stream_(std::forward<StreamArgs>(stream_args)...),
          timer_(loop) {}

    void Start() override {
        SetKeepAlive(Socket());
        header_timeout_ = srv_->HeaderTimeout();
        idle_timeout_ = srv_->IdleTimeout();
        body_timeout_ = srv_->BodyTimeout();
        write_timeout_ = srv_->WriteTimeout();
        Notify(ConnState::New);
        // The first request's head is due within the header time-out of the accept.
        SetDeadline(Clock::now() + header_timeout_);
        if constexpr (kTls) {
            phase_ = Phase::Handshake;
            stream_.async_handshake(asio::ssl::stream_base::server, Guarded([](Connection* self, const error_code& ec) {
                if (self->closed_) return;
                if (ec) {
                    logging::Debug("http: TLS handshake error from " + self->record_.RemoteAddr() + ": " +
                                   ec.message());
                    self->Close(false);
                    return;
                }
                self->handshaken_ = true;
                self->NextRequest(true);
            }));
        } else {
            NextRequest(true);
        }
    }

    void OnServerStop() override {
        std::lock_guard lk(handoff_mu_);
        if (closed_) return;
        if (phase_ == Phase::Handshake || (phase_ == Phase::Waiting && !active_)) Close(false);
    }

private:
    enum class Phase { Handshake, Waiting, Head, Body, Handler, Writing, Closing, Done };

    std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

    // A completion handler running f(this, args...) with the connection kept
    // alive; an exception from it ends the connection (logged once), never
    // the I/O thread's loop. kHandOff: it may run while a handler does, and
    // takes the hand-off lock (see handoff_mu_).
    template <bool kHandOff = false, class F>
    auto Guarded(F f) {
        return [self = Self(), f = std::move(f)](auto&&... args) {
            std::unique_lock<std::mutex> lk;
            if constexpr (kHandOff) lk = std::unique_lock(self->handoff_mu_);
            try {
                f(self.get(), std::forward<decltype(args)>(args)...);
            } catch (const std::exception& e) {
                self->Broken(e.what());
            } catch (...) {
                self->Broken("unknown exception");
            }
        };
    }

    void Broken(const std::string& what) {
        logging::Error("http: connection of " + record_.RemoteAddr() + " ended: " + logging::Bounded(what));
        if (!closed_) {
            closed_ = true;
            phase_ = Phase::Done;
            Finish();
        }
    }

    LoopSocket& Socket() {
        if constexpr (kTls) return stream_.next_layer();
        else return stream_;
    }

    std::string_view Buffered() const {
        return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
    }

    void Notify(ConnState state) {
        record_.SetState(state, static_cast<int64_t>(std::time(nullptr)));
        if (!srv_->hook) return;
        try {
            srv_->hook(record_, state);
        } catch (const std::exception& e) {
            logging::Error(std::string("http: connection state hook failed: ") + e.what());
        } catch (...) {
            logging::Error("http: connection state hook failed");
        }
    }

    // ---- time-outs ----

    void SetDeadline(Clock::time_point t) {
        deadline_ = t;
        if (t >= armed_) return;  // the timer fires earlier and looks again
        armed_ = t;
        timer_.expires_at(t);
        timer_.async_wait(Guarded<true>([](Connection* self, const error_code& ec) { self->OnTimer(ec); }));
    }

    void OnTimer(const error_code& ec) {
        if (ec == asio::error::operation_aborted || closed_) return;
        armed_ = Clock::time_point::max();
        if (deadline_ == Clock::time_point::max()) return;  // a handler runs: no deadline
        if (Clock::now() < deadline_) {
            SetDeadline(deadline_);
            return;
        }
        if (phase_ == Phase::Body && Clock::now() >= body_deadline_) return BodyTimedOut();
        Close(false);  // slow, idle or stalled
    }

    // A body still arriving at its deadline: 408, unless a reply (100
    // Continue) is being written, then the close.
    void BodyTimedOut() {
        logging::Debug("http: request body from " + record_.RemoteAddr() + " not received within " +
                       std::to_string(body_timeout_.count()) + "ms");
        if (writing_continue_) return Close(false);
        // The read waiting for the body's next bytes ends (OnRead leaves it
        // be); the reply is written as a refused request's.
        error_code ignored;
        Socket().cancel(ignored);
        Reject("408 Request Timeout");
    }

    // While a body is read: the idle time-out for the next bytes, within the body's own deadline.
    void SetBodyDeadline() { SetDeadline(std::min(Clock::now() + idle_timeout_, body_deadline_)); }

    // ---- reading ----

    void NextRequest(bool first) {
        // The last request's state goes before the connection waits; the next
        // request's first bytes make it anew.
        ex_.reset();
        if (srv_->stopping.load()) {
            Close(true);
            return;
        }
        active_ = false;
        first_ = first;
        linger_after_write_ = false;
        phase_ = Phase::Waiting;
        if (!first) SetDeadline(Clock::now() + idle_timeout_);
        if (buf_.size() > 0) {
            OnBytes();  // the next request came with the last one
            return;
        }
        WaitForRequest();
    }

    // Until a request's first bytes arrive the connection holds no read buffer
    // (and, since NextRequest, no request state). They are read into the
    // connection's own few bytes: a read, not a wait for readiness, since
    // the loop re-registers a socket for every wait (a system call per
    // request), while a read after one that emptied the socket only waits
    // for the next arrival.
    void WaitForRequest() {
        if constexpr (kTls) {
            ReadMore();
        } else {
            buf_.shrink_to_fit();
            Socket().async_read_some(asio::buffer(head_bytes_),
                                     Guarded([](Connection* self, const error_code& ec, size_t n) {
                                         if (self->closed_) return;
                                         if (ec) return self->Close(false);
                                         auto room = self->buf_.prepare(n);
                                         std::memcpy(room.data(), self->head_bytes_.data(), n);
                                         self->buf_.commit(n);
                                         self->OnBytes();
                                     }));
        }
    }

    void ReadMore() {
        stream_.async_read_some(buf_.prepare(kReadChunk),
                                Guarded([](Connection* self, const error_code& ec, size_t n) { self->OnRead(ec, n); }));
    }

    void OnRead(const error_code& ec, size_t n) {
        if (closed_) return;
        if (phase_ == Phase::Closing) return;  // a read cancelled when the body timed out
        if (ec) {  // closed by the peer, mid-request or not: nothing to answer
            Close(false);
            return;
        }
        buf_.commit(n);
        OnBytes();
    }

    void OnBytes() {
        size_t used = 0;
        if (phase_ == Phase::Waiting) {
            // Empty lines between requests (a body ended with an extra CRLF)
            // are dropped; the connection goes on waiting.
            buf_.consume(EmptyLinesAhead(Buffered()));
            if (buf_.size() == 0) return WaitForRequest();
            if (!ex_) ex_ = std::make_unique<Exchange>();
            active_ = true;
            phase_ = Phase::Head;
            Notify(ConnState::Active);
            if (!first_) SetDeadline(Clock::now() + header_timeout_);
        }
        if (phase_ == Phase::Head) {
            RequestReader::Status status = ex_->reader.ReadHead(Buffered(), &used);
            buf_.consume(used);
            if (status == RequestReader::Status::NeedMore) return ReadMore();
            if (status == RequestReader::Status::Failed) return Reject(ex_->reader.Error());
            return OnHead();
        }
        // The body.
        RequestReader::Status status = ex_->reader.ReadBody(Buffered(), &used);
        buf_.consume(used);
        if (status == RequestReader::Status::NeedMore) {
            SetBodyDeadline();
            return ReadMore();
        }
        if (status == RequestReader::Status::Failed)
            return ex_->reader.TooLarge() ? Refuse() : Reject(ex_->reader.Error());
        Dispatch();
    }

    void OnHead() {
        ex_->arrived = Clock::now();
        body_deadline_ = ex_->arrived + body_timeout_;
        Request& head = ex_->reader.Head();
        head.remote_addr = record_.RemoteAddr();
        head.tls = kTls;
        keep_alive_ = ex_->reader.KeepAlive();
        is11_ = ex_->reader.Http11();
        http10_keep_alive_ = !is11_ && keep_alive_;

        size_t limit = srv_->body_limit.load(std::memory_order_relaxed);
        nonblocking_ = false;
        in_fiber_ = false;
        too_large_ = nullptr;
        if (srv_->router) {
            ex_->target = srv_->router->Resolve(head);
            limit = ex_->target.options->body_limit;
            nonblocking_ = ex_->target.options->nonblocking;
            in_fiber_ = ex_->target.options->database_on_loop != nullptr && ex_->target.options->database_on_loop(head);
            if (ex_->target.options->too_large) too_large_ = &ex_->target.options->too_large;
        }
        if (!ex_->reader.LimitBody(limit)) return Refuse();

        const std::string& expect = ex_->reader.Expect();
        bool send_continue = false;
        if (!expect.empty()) {
            if (!EqualFold(expect, "100-continue")) {
                ex_->req = std::move(head);
                ex_->resp.status = 417;
                keep_alive_ = false;
                return WriteReply();
            }
            send_continue = is11_ && ex_->reader.HasBody();
        }
        phase_ = Phase::Body;
        SetBodyDeadline();
        if (!send_continue) return OnBytes();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        writing_continue_ = true;
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          Guarded([](Connection* self, const error_code& ec, size_t) {
                              self->writing_continue_ = false;
                              if (self->closed_) return;
                              if (ec) return self->Close(false);
                              self->OnBytes();
                          }));
    }

    // ---- the handler ----

    void Dispatch() {
        ex_->req = std::move(ex_->reader.Head());
        ex_->req.conn = &record_;
        if constexpr (!kTls) {
            ex_->req.hijack = [this](HijackedConn* out, std::string* error) { return Hijack(out, error); };
        }
        phase_ = Phase::Handler;
        SetDeadline(Clock::time_point::max());
        if (nonblocking_) {
            RunHandler();
            return AfterHandler();
        }
        if (in_fiber_) {
            // A reply written on a worker may lead here on the worker's thread.
            if (loop.get_executor().running_in_this_thread()) return StartFiber();
            asio::post(loop, Guarded([](Connection* c) { c->StartFiber(); }));
            return;
        }
        ToWorker();
    }

    void ToWorker() {
        bool queued = WorkerPool::Shared().TrySubmit([self = Self(), deadline = db::RequestDeadline(ex_->arrived)] {
            {
                fiber::DeadlineScope scope(deadline);
                self->RunHandler();
            }
            if (self->ReplyFromWorker()) return;
            asio::post(self->loop, self->Guarded([](Connection* c) { c->AfterHandler(); }));
        });
        if (!queued) {
            logging::Error("http: every worker is busy and the queue is full; " + logging::Bounded(ex_->req.method) +
                           " " + logging::RedactURL(ex_->req.target) + " from " + record_.RemoteAddr() +
                           " refused with 503");
            ex_->resp = Response{};
            ex_->resp.status = 503;
            keep_alive_ = false;
            WriteReply();
        }
    }

    // On the loop: the handler as a fiber, the reply once it has returned.
    void StartFiber() {
        auto ran = std::make_shared<bool>(false);
        fiber::Start(
            loop,
            [self = Self(), ran] {
                *ran = true;
                self->RunHandler();
            },
            Guarded([ran](Connection* c) {
                if (!*ran) {  // the handler could not be started
                    c->ex_->resp = Response{};
                    c->ex_->resp.status = 503;
                    c->keep_alive_ = false;
                }
                c->AfterHandler();
            }),
            db::RequestDeadline(ex_->arrived));
    }

    // On a worker, or on the loop for a nonblocking route (in a fiber for a
    // route that waits only on the database).
    void RunHandler() {
        try {
            if (srv_->router) srv_->router->Serve(ex_->target, ex_->req, ex_->resp);
            else srv_->handler(ex_->req, ex_->resp);
        } catch (const std::exception& e) {
            HandlerFailed(e.what());
        } catch (...) {
            HandlerFailed("unknown exception");
        }
        ex_->req.hijack = nullptr;
        if (hijacked_) return;
        if (ex_->resp.status < 100 || ex_->resp.status > 999) {
            logging::Error("http: invalid status code " + std::to_string(ex_->resp.status) + " from the handler of " +
                           logging::Bounded(ex_->req.method) + " " + logging::RedactURL(ex_->req.target));
            ex_->resp = Response{};
            ex_->resp.status = 500;
        }
    }

    void HandlerFailed(const std::string& what) {
        logging::Error("http: handler failed serving " + record_.RemoteAddr() + " " +
                       logging::Bounded(ex_->req.method) + " " + logging::RedactURL(ex_->req.target) + ": " +
                       logging::Bounded(what));
        ex_->resp = Response{};
        ex_->resp.status = 500;
        keep_alive_ = false;
    }

    void AfterHandler() {
        if (hijacked_) {
            // The connection belongs to its taker: no close, no further state.
            closed_ = true;
            phase_ = Phase::Done;
            timer_.cancel();
            srv_->Unregister(id_);
            return;
        }
        if (sent_on_worker_) {
            size_t sent = *sent_on_worker_;
            sent_on_worker_.reset();
            return SendReply(sent);
        }
        WriteReply();
    }

    // On the worker, right after the handler. While the handler ran the loop
    // did nothing for this connection but, possibly, its timer and the
    // server's stop, which take handoff_mu_; holding it, the worker writes
    // the reply when the socket takes all of it at once and the connection
    // then only waits for its next request, and re-arms that wait as its last
    // step. True when it did; otherwise the loop goes on from what was sent.
    bool ReplyFromWorker() {
        if constexpr (kTls) {
            return false;  // the TLS stream's state stays on the loop
        } else {
            if (hijacked_) return false;
            std::lock_guard lk(handoff_mu_);
            if (closed_) return false;
            PrepareReply();
            size_t sent = 0;
            if (keep_alive_ && !linger_after_write_ && buf_.size() == 0) {
                std::string_view body = ReplyBody();
                std::array<iovec, 2> iov{iovec{ex_->head.text.data(), ex_->head.text.size()},
                                         iovec{const_cast<char*>(body.data()), body.size()}};
                msghdr msg{};
                msg.msg_iov = iov.data();
                msg.msg_iovlen = body.empty() ? 1 : 2;
                ssize_t n;
                do {
                    n = ::sendmsg(Socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
                } while (n < 0 && errno == EINTR);
                // An error is met again, and handled, by the loop's write.
                if (n > 0) sent = static_cast<size_t>(n);
                if (sent == ex_->head.text.size() + body.size()) {
                    Written();  // ends by arming the wait for the next request: nothing may follow
                    return true;
                }
            }
            sent_on_worker_ = sent;
            return false;
        }
    }

    // On the handler's thread: hands the plain socket over (a WebSocket upgrade).
    bool Hijack(HijackedConn* out, std::string* error) {
        auto fail = [&](const std::string& text) {
            if (error) *error = text;
            return false;
        };
        if (hijacked_) return fail("http: connection has been hijacked");
        error_code ec;
        int fd = Socket().release(ec);
        if (ec) return fail("http: hijack: " + ErrorText(ec));
        hijacked_ = true;
        if (out) {
            out->fd = fd;
            out->buffered = std::string(Buffered());
        }
        buf_.consume(buf_.size());
        Notify(ConnState::Hijacked);
        return true;
    }

    // ---- writing ----

    void WriteReply() {
        PrepareReply();
        SendReply(0);
    }

    // The reply's head, and whether the connection stays open after it.
    void PrepareReply() {
        if (HasToken(ex_->resp.headers.Get("Connection"), "close")) keep_alive_ = false;
        if (srv_->stopping.load()) keep_alive_ = false;
        ex_->head = SerializeHead(ex_->req, ex_->resp, is11_, !keep_alive_, http10_keep_alive_);
        phase_ = Phase::Writing;
        // The whole reply, whether the worker or the loop writes it.
        SetDeadline(Clock::now() + write_timeout_);
    }

    std::string_view ReplyBody() const {
        return ex_->head.send_body ? std::string_view(ex_->resp.body) : std::string_view();
    }

    // Writes the prepared reply from its byte `sent` on.
    void SendReply(size_t sent) {
        std::string_view head = ex_->head.text, body = ReplyBody();
        if (sent < head.size()) {
            head.remove_prefix(sent);
        } else {
            body.remove_prefix(sent - head.size());
            head = {};
        }
        std::array<asio::const_buffer, 2> out{asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
        asio::async_write(stream_, out,
                          Guarded([](Connection* self, const error_code& ec, size_t) { self->OnWritten(ec); }));
    }

    void OnWritten(const error_code& ec) {
        if (closed_) return;
        if (ec) return Close(false);
        if (linger_after_write_) return LingerClose();
        if (!keep_alive_) return Close(true);
        Written();
    }

    // A reply has gone out and the connection stays open.
    void Written() {
        Notify(ConnState::Idle);
        NextRequest(false);
    }

    // A body above the route's limit: the route's own refusal, or 413.
    void Refuse() {
        if (!too_large_) return Reject(ex_->reader.Error());
        ex_->req = std::move(ex_->reader.Head());
        try {
            (*too_large_)(ex_->req, ex_->resp);
        } catch (...) {
            ex_->resp = Response{};
            ex_->resp.status = 413;
        }
        keep_alive_ = false;
        linger_after_write_ = true;
        WriteReply();
    }

    // The plain error reply of a request that cannot be read, then the close.
    void Reject(const std::string& text) {
        phase_ = Phase::Closing;
        ex_->head.text = ErrorReply(text);
        SetDeadline(Clock::now() + write_timeout_);
        asio::async_write(stream_, asio::buffer(ex_->head.text),
                          Guarded([](Connection* self, const error_code& ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close(false);
                              self->LingerClose();
                          }));
    }

    // After an error reply the peer may still be sending: stop writing and
    // read what comes for a short while, so that closing does not reset the
    // connection before the peer has read the reply.
    void LingerClose() {
        phase_ = Phase::Closing;
        if constexpr (kTls) {
            // The peer reads the reply up to our close_notify; what it still
            // sends meanwhile is read and dropped by the TLS goodbye.
            return TlsGoodbye(kLingerTime);
        }
        error_code ignored;
        Socket().shutdown(LoopSocket::shutdown_send, ignored);
        SetDeadline(Clock::now() + kLingerTime);
        sink_ = std::make_unique<std::array<char, 16384>>();
        Drain();
    }

    void Drain() {
        Socket().async_read_some(asio::buffer(*sink_), Guarded([](Connection* self, const error_code& ec, size_t n) {
            if (self->closed_) return;
            self->drained_ += n;
            if (ec || self->drained_ >= kLingerBytes) return self->Close(false);
            self->Drain();
        }));
    }

    // ---- the end ----

    void Close(bool graceful) {
        if (closed_) return;
        if constexpr (kTls) {
            if (graceful && handshaken_) {
                // Send close_notify without waiting for the peer's: with the
                // read side shut, the wait for its answer ends at once.
                error_code ignored;
                Socket().shutdown(LoopSocket::shutdown_receive, ignored);
                return TlsGoodbye(kTlsCloseTime);
            }
        }
        closed_ = true;
        phase_ = Phase::Done;
        Finish();
    }

    // Sends close_notify and waits for the peer's until the limit, then closes.
    void TlsGoodbye(std::chrono::milliseconds limit) {
        if constexpr (kTls) {
            closed_ = true;
            phase_ = Phase::Done;
            timer_.expires_after(limit);
            timer_.async_wait([self = Self()](const error_code& ec) {
                error_code ignored;
                if (!ec) self->Socket().close(ignored);
            });
            stream_.async_shutdown([self = Self()](const error_code&) { self->Finish(); });
        }
    }

    void Finish() {
        timer_.cancel();
        error_code ignored;
        Socket().close(ignored);
        Notify(ConnState::Closed);
        srv_->Unregister(id_);
    }

    std::shared_ptr<Server::Impl> srv_;
    const uint64_t id_;
    ConnRecord record_;
    Stream stream_;
    LoopTimer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::chrono::milliseconds header_timeout_{0}, idle_timeout_{0}, body_timeout_{0}, write_timeout_{0};
    Clock::time_point body_deadline_ = Clock::time_point::max();  // of the body being read

    beast::flat_buffer buf_;
    std::array<char, kTls ? 0 : kFirstRead> head_bytes_;  // a plain connection's first read of each request
    // What a request needs while it is read, served and answered. An idle
    // keep-alive connection holds none of it (made again by its next request's
    // first bytes): ten thousand waiting connections cost little.
    struct Exchange {
        RequestReader reader;
        Router::Target target;
        Request req;
        Response resp;
        Head head;
        Clock::time_point arrived{};  // when its head was read: its database work's deadline counts from here
    };
    std::unique_ptr<Exchange> ex_;
    const Handler* too_large_ = nullptr;
    bool nonblocking_ = false;
    bool in_fiber_ = false;
    std::optional<size_t> sent_on_worker_;  // the reply was prepared on the worker, and this much sent
    // Taken, while a handler runs on a worker, by the worker's ReplyFromWorker
    // and by the loop's only possible work on this connection meanwhile: the
    // timer's completion and OnServerStop. Never held across a wait.
    std::mutex handoff_mu_;
    std::unique_ptr<std::array<char, 16384>> sink_;
    size_t drained_ = 0;

    Phase phase_ = Phase::Waiting;
    bool handshaken_ = false;
    bool first_ = true;
    bool active_ = false;
    bool keep_alive_ = true;
    bool is11_ = true;
    bool http10_keep_alive_ = false;
    bool linger_after_write_ = false;
    bool writing_continue_ = false;
    bool closed_ = false;
    std::atomic<bool> hijacked_{false};
};

}  // namespace

// ---- The server -------------------------------------------------------------

bool Server::Impl::Open(const std::string& ip, const std::string& port_text, std::string* error) {
    std::lock_guard lk(mu);
    std::string addr = JoinHostPort(ip, port_text);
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
        if (stopping.load()) return {};
        if (!acceptor.is_open()) return "http: Serve called without a listener";
        if (serving) return "http: Serve called twice";
        serving = true;
        accepting = true;
        accept_error.clear();
    }
    asio::post(accept_loop, [self = shared_from_this()] { self->StartAccept(); });

    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !accepting; });
    serving = false;
    cv.notify_all();
    return stopping.load() ? std::string() : accept_error;
}

// On the accept loop.
void Server::Impl::StartAccept() {
    if (stopping.load() || !acceptor.is_open()) return AcceptEnded({});
    acceptor.async_accept(detail::NextLoop(), [self = shared_from_this()](const error_code& ec, LoopSocket sock) {
        if (ec == asio::error::operation_aborted || self->stopping.load()) return self->AcceptEnded({});
        if (ec) {
            if (IsTemporaryAcceptError(ec)) {
                self->retry_delay = self->retry_delay.count() == 0
                                        ? std::chrono::milliseconds(5)
                                        : std::min(self->retry_delay * 2, std::chrono::milliseconds(1000));
                logging::Error("http: Accept error: " + ErrorText(ec) + "; retrying in " +
                               std::to_string(self->retry_delay.count()) + "ms");
                self->retry_timer.expires_after(self->retry_delay);
                self->retry_timer.async_wait([self](const error_code& wait_ec) {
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
    if (!accepting) return;
    accepting = false;
    accept_error = std::move(error);
    cv.notify_all();
}

void Server::Impl::OnAccept(LoopSocket sock) {
    error_code ec;
    tcp::endpoint peer = sock.remote_endpoint(ec);
    std::string remote = ec ? std::string("unknown") : FormatAddr(peer);
    auto& loop = static_cast<asio::io_context&>(sock.get_executor().context());
    std::shared_ptr<ConnBase> conn;
    {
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
        conns.emplace(id, conn);
    }
    asio::post(loop, [conn] { conn->Start(); });
}

void Server::Impl::Unregister(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    if (conns.empty()) cv.notify_all();
}

void Server::Impl::BeginShutdown() {
    std::vector<std::shared_ptr<ConnBase>> open;
    {
        std::lock_guard lk(mu);
        stopping = true;
        for (const auto& [id, weak] : conns)
            if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
    asio::post(accept_loop, [self = shared_from_this()] {
        error_code ignored;
        self->acceptor.close(ignored);
        self->retry_timer.cancel();
    });
    for (auto& conn : open) asio::post(conn->loop, [conn] { conn->OnServerStop(); });
}

bool Server::Impl::WaitStopped(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    auto done = [&] { return !serving && conns.empty(); };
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
void Server::BeginShutdown() { impl_->BeginShutdown(); }
bool Server::WaitStopped(Clock::time_point deadline) { return impl_->WaitStopped(deadline); }

void Server::Shutdown() {
    impl_->BeginShutdown();
    impl_->WaitStopped(Clock::time_point::max());
}

void Server::SetBodyLimit(size_t bytes) { impl_->body_limit = bytes; }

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
