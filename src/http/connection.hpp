#pragma once
// One connection of the server: Connection<Stream>, on a plain socket
// (LoopSocket) or a TLS stream over one (TlsStream). It reads each request
// whole, hands it to its handler on a worker (or runs it on its loop, in a
// fiber or not, as the route says), writes the reply, and closes on the
// time-outs and errors that server.hpp lists. Which of its fields a worker
// touches while a handler runs, and under what lock, is said in server.hpp
// ("Threads and a connection's state"); everything else belongs to the
// connection's loop. Included by the server's translation units only.

#include <array>
#include <atomic>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/reply_head.hpp"
#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/server_impl.hpp"
#include "runtime/phases.hpp"

namespace http {

using TlsStream = boost::asio::ssl::stream<LoopSocket>;

template <class Stream>
class Connection final : public ConnBase {
    using Clock = std::chrono::steady_clock;
    using error_code = boost::system::error_code;

    static constexpr size_t kReadChunk = 16 * 1024;
    // A plain connection's first read of each request: the agents' and most API
    // requests fit whole, and ten thousand idle connections hold 5 MiB of it.
    static constexpr size_t kFirstRead = 512;

public:
    static constexpr bool kTls = !std::is_same_v<Stream, LoopSocket>;

    template <class... StreamArgs>
    Connection(std::shared_ptr<Server::Impl> server, boost::asio::io_context& loop, uint64_t id, std::string remote,
               StreamArgs&&... stream_args)
        : ConnBase(loop),
          srv_(std::move(server)),
          id_(id),
          record_(std::move(remote)),
          stream_(std::forward<StreamArgs>(stream_args)...),
          timer_(loop) {}

    void Start() override;
    void OnServerStop() override;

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

    void Broken(const std::string& what);

    LoopSocket& Socket() {
        if constexpr (kTls) return stream_.next_layer();
        else return stream_;
    }

    std::string_view Buffered() const {
        return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
    }

    void Notify(ConnState state);

    // ---- time-outs ----

    void SetDeadline(Clock::time_point t);

    void OnTimer(const error_code& ec);

    // A body still arriving at its deadline: 408, unless a reply (100
    // Continue) is being written, then the close.
    void BodyTimedOut();

    // While a body is read: the idle time-out for the next bytes, within the body's own deadline.
    void SetBodyDeadline() { SetDeadline(std::min(Clock::now() + idle_timeout_, body_deadline_)); }

    // ---- reading ----

    void NextRequest(bool first);

    // Until a request's first bytes arrive the connection holds no read buffer
    // (and, since NextRequest, no request state). They are read into the
    // connection's own few bytes: a read, not a wait for readiness, since
    // the loop re-registers a socket for every wait (a system call per
    // request), while a read after one that emptied the socket only waits
    // for the next arrival.
    void WaitForRequest();

    void ReadMore() {
        stream_.async_read_some(buf_.prepare(kReadChunk),
                                Guarded([](Connection* self, const error_code& ec, size_t n) { self->OnRead(ec, n); }));
    }

    void OnRead(const error_code& ec, size_t n);

    void OnBytes();

    void OnHead();

    // ---- the handler ----

    void Dispatch();

    void ToWorker();

    // On the loop: the handler as a fiber, the reply once it has returned.
    void StartFiber();

    // On a worker, or on the loop for a nonblocking route (in a fiber for a
    // route that waits only on the database).
    void RunHandler();

    void HandlerFailed(const std::string& what);

    void AfterHandler();

    // On the worker, right after the handler. While the handler ran the loop
    // did nothing for this connection but, possibly, its timer and the
    // server's stop, which take handoff_mu_; holding it, the worker writes
    // the reply when the socket takes all of it at once and the connection
    // then only waits for its next request, and re-arms that wait as its last
    // step. True when it did; otherwise the loop goes on from what was sent.
    bool ReplyFromWorker();

    // Prepares the reply and, when the connection stays open with nothing more
    // read, writes it with one call that does not wait: true when the socket
    // took it all (the connection then waits for its next request); otherwise
    // sent_on_worker_ tells how much went.
    bool WriteAtOnce();

    // On the handler's thread: hands the plain socket over (a WebSocket upgrade).
    bool Hijack(HijackedConn* out, std::string* error);

    // ---- writing ----

    void WriteReply() {
        PrepareReply();
        SendReply(0);
    }

    // The reply's head, and whether the connection stays open after it.
    void PrepareReply();

    std::string_view ReplyBody() const {
        return ex_->head.send_body ? std::string_view(ex_->resp.body) : std::string_view();
    }

    // Writes the prepared reply from its byte `sent` on.
    void SendReply(size_t sent);

    void OnWritten(const error_code& ec);

    // A reply has gone out and the connection stays open.
    void Written() {
        if (ex_ && ex_->phases) runtime::phases::Finish(*ex_->phases);
        Notify(ConnState::Idle);
        NextRequest(false);
    }

    // A body above the route's limit: the route's own refusal, or 413.
    void Refuse();

    // The plain error reply of a request that cannot be read, then the close.
    void Reject(const std::string& text);

    // After an error reply the peer may still be sending: stop writing and
    // read what comes for a short while, so that closing does not reset the
    // connection before the peer has read the reply.
    void LingerClose();

    void Drain();

    // ---- the end ----

    void Close(bool graceful);

    // Sends close_notify and waits for the peer's until the limit, then closes.
    void TlsGoodbye(std::chrono::milliseconds limit);

    void Finish();

    std::shared_ptr<Server::Impl> srv_;
    const uint64_t id_;
    ConnRecord record_;
    Stream stream_;
    LoopTimer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::chrono::milliseconds header_timeout_{0}, idle_timeout_{0}, body_timeout_{0}, write_timeout_{0};
    Clock::time_point body_deadline_ = Clock::time_point::max();  // of the body being read

    boost::beast::flat_buffer buf_;
    std::array<char, kTls ? 0 : kFirstRead> head_bytes_;  // a plain connection's first read of each request
    // What a request needs while it is read, served and answered. An idle
    // keep-alive connection holds none of it (made again by its next request's
    // first bytes): ten thousand waiting connections cost little.
    struct Exchange {
        RequestReader reader;
        Router::Target target;
        Request req;
        Response resp;
        ReplyHead head;
        Clock::time_point arrived{};  // when its head was read: its database work's deadline counts from here
        std::unique_ptr<runtime::phases::Record> phases;  // only while phases are measured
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

extern template class Connection<LoopSocket>;
extern template class Connection<TlsStream>;

}  // namespace http
