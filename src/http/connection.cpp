/*
 * Runs one connection as a chain of completion handlers, where each step ends by starting the next
 * read, write or handler. Bytes that arrive go to OnBytes, which uses phase_ to choose between
 * waiting, head and body; a complete request goes through Dispatch to RunHandler, and AfterHandler
 * or the worker itself sends the reply. Written then leads back to NextRequest, or the connection
 * ends through Close. A single timer serves the different time-outs through deadline_, and closed_
 * is set before teardown so that completions arriving late do nothing. A request's state lives in
 * ex_, which must last until its reply is written, because the writes point into it.
 */
#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>

#include "log/redact.hpp"
#include "http/socket_text.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "runtime/request_deadline.hpp"
#include "runtime/workers.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// After an error reply: how long and how much of what the peer still sends is read and dropped.
constexpr std::chrono::milliseconds kLingerTime{500};
// 8 MiB. The total is checked after each read, so it can be passed by up to one 16 KiB read.
constexpr size_t kLingerBytes = 8u << 20;
// How long a TLS connection may take to say goodbye.
constexpr std::chrono::milliseconds kTlsCloseTime{1000};

using detail::ErrorText;

// Errors are ignored because the connection works without these options, only with later small
// packets or slower notice of a dead peer.
void SetKeepAlive(LoopSocket& sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    // The first probe goes out after 15 s of silence and further ones every 15 s; how many may
    // fail is left to the system's setting.
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// The deadline is set before the handshake and NextRequest(true) does not renew it, so handshake
// and first head share one allowance: with a 10 s header time-out, a handshake of 3 s leaves 7 s
// for the head.
template <class Stream>
void Connection<Stream>::Start() {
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
                // handshaken_ is still false, so even a graceful close would send no close_notify
                // here.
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

// Ends only connections with no request under way. A busy one finishes its request first:
// PrepareReply sees the stopping flag and clears keep_alive_, or NextRequest sees it and closes.
template <class Stream>
void Connection<Stream>::OnServerStop() {
    std::lock_guard lk(handoff_mu_);
    if (closed_) return;
    if (phase_ == Phase::Handshake || (phase_ == Phase::Waiting && !active_)) Close(false);
}

// Reached from Guarded's catch blocks, for the timer with handoff_mu_ still held, so nothing here
// may take that lock. It goes straight to Finish, without a TLS goodbye.
template <class Stream>
void Connection<Stream>::Broken(const std::string& what) {
    logging::Error("http: connection of " + record_.RemoteAddr() + " ended: " + logging::Bounded(what));
    if (!closed_) {
        closed_ = true;
        phase_ = Phase::Done;
        Finish();
    }
}

// Can run on a worker, and under handoff_mu_ when Written is called from there. A hook's exception
// must stop here: in Finish it would otherwise skip Unregister.
template <class Stream>
void Connection<Stream>::Notify(ConnState state) {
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

// Moving the deadline later costs no timer operation. With the timer armed for 10 s and a new
// deadline of 15 s, only deadline_ changes; at 10 s OnTimer finds it is too early and arms again
// for 15 s. Moving it earlier replaces the pending wait, whose aborted completion OnTimer ignores.
template <class Stream>
void Connection<Stream>::SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t >= armed_) return;  // the timer fires earlier and looks again
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait(Guarded<true>([](Connection* self, const error_code& ec) { self->OnTimer(ec); }));
}

template <class Stream>
void Connection<Stream>::OnTimer(const error_code& ec) {
    if (ec == asio::error::operation_aborted || closed_) return;
    // Must come before SetDeadline below: with the old value still in armed_, the later deadline
    // would look already covered and no timer would be running.
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;  // a handler runs: no deadline
    if (Clock::now() < deadline_) {
        SetDeadline(deadline_);
        return;
    }
    // In the body phase deadline_ is the earlier of the idle and body limits. With idle 60 s and
    // body 100 s, last bytes at 70 s give min(130, 100) and a 408 at 100 s; last bytes at 20 s
    // give a plain close at 80 s.
    if (phase_ == Phase::Body && Clock::now() >= body_deadline_) return BodyTimedOut();
    Close(false);  // slow, idle or stalled
}

template <class Stream>
void Connection<Stream>::BodyTimedOut() {
    logging::Debug("http: request body from " + record_.RemoteAddr() + " not received within " +
                   std::to_string(body_timeout_.count()) + "ms");
    // A second write on the stream while 100 Continue is still going out could mix the two, so no
    // 408 is sent.
    if (writing_continue_) return Close(false);
    // The read waiting for the body's next bytes ends (OnRead leaves it
    // be); the reply is written as a refused request's.
    error_code ignored;
    // Reject sets Phase::Closing before the read's completion can run, so OnRead drops it even if
    // it had already succeeded.
    Socket().cancel(ignored);
    Reject("408 Request Timeout");
}

template <class Stream>
void Connection<Stream>::NextRequest(bool first) {
    // The last request's state goes before the connection waits; the next
    // request's first bytes make it anew.
    ex_.reset();
    // Checked before the phase becomes Waiting, so a stopping server does not begin another wait
    // after a reply.
    if (srv_->stopping.load()) {
        Close(true);
        return;
    }
    active_ = false;
    first_ = first;
    linger_after_write_ = false;
    phase_ = Phase::Waiting;
    // The first request keeps the deadline that Start set.
    if (!first) SetDeadline(Clock::now() + idle_timeout_);
    if (buf_.size() > 0) {
        OnBytes();  // the next request came with the last one
        return;
    }
    WaitForRequest();
}

// Called with buf_ empty, so shrinking it gives its memory back. The phase stays Waiting, and
// OnBytes moves it on once something has arrived.
template <class Stream>
void Connection<Stream>::WaitForRequest() {
    if constexpr (kTls) {
        ReadMore();
    } else {
        buf_.shrink_to_fit();
        Socket().async_read_some(asio::buffer(head_bytes_),
                                 Guarded([](Connection* self, const error_code& ec, size_t n) {
                                     // The timer or the server's stop may have closed the
                                     // connection during the wait.
                                     if (self->closed_) return;
                                     if (ec) return self->Close(false);
                                     auto room = self->buf_.prepare(n);
                                     std::memcpy(room.data(), self->head_bytes_.data(), n);
                                     self->buf_.commit(n);
                                     self->OnBytes();
                                 }));
    }
}

template <class Stream>
void Connection<Stream>::OnRead(const error_code& ec, size_t n) {
    if (closed_) return;
    if (phase_ == Phase::Closing) return;  // a read cancelled when the body timed out
    if (ec) {  // closed by the peer, mid-request or not: nothing to answer
        Close(false);
        return;
    }
    // Commits into the space ReadMore prepared; nothing may prepare or consume buf_ between the
    // two.
    buf_.commit(n);
    OnBytes();
}

// Takes what is buffered as far as it goes, then starts one further step. After the head, OnHead
// calls back here in Phase::Body, so body bytes that came along with the head are used before
// another read is started.
template <class Stream>
void Connection<Stream>::OnBytes() {
    size_t used = 0;
    if (phase_ == Phase::Waiting) {
        // Empty lines between requests (a body ended with an extra CRLF)
        // are dropped; the connection goes on waiting.
        buf_.consume(EmptyLinesAhead(Buffered()));
        // A buffer holding just "\r\n" becomes empty here. The deadline is not touched, so a peer
        // sending empty lines cannot prolong its idle time.
        if (buf_.size() == 0) return WaitForRequest();
        if (!ex_) ex_ = std::make_unique<Exchange>();
        if (runtime::phases::On()) {
            ex_->phases = std::make_unique<runtime::phases::Record>();
            ex_->phases->begun = Clock::now();
        }
        active_ = true;
        phase_ = Phase::Head;
        Notify(ConnState::Active);
        // For later requests the header time-out counts from their first bytes, not from the end
        // of the previous reply.
        if (!first_) SetDeadline(Clock::now() + header_timeout_);
    }
    if (phase_ == Phase::Head) {
        // Asking for more does not renew the deadline, so a head sent a byte at a time must still
        // be complete within the header time-out.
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
        // Each arrival renews the idle time-out, but never past body_deadline_.
        SetBodyDeadline();
        return ReadMore();
    }
    if (status == RequestReader::Status::Failed)
        return ex_->reader.TooLarge() ? Refuse() : Reject(ex_->reader.Error());
    Dispatch();
}

template <class Stream>
void Connection<Stream>::OnHead() {
    ex_->arrived = Clock::now();
    // Fixed once per request, and counted from the end of the head.
    body_deadline_ = ex_->arrived + body_timeout_;
    Request& head = ex_->reader.Head();
    head.remote_addr = record_.RemoteAddr();
    head.tls = kTls;
    keep_alive_ = ex_->reader.KeepAlive();
    is11_ = ex_->reader.Http11();
    http10_keep_alive_ = !is11_ && keep_alive_;

    size_t limit = srv_->body_limit.load(std::memory_order_relaxed);
    // These fields belong to the connection, not to ex_, so they are reset here; otherwise a
    // request could inherit the previous route's choices.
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
    // Comes before the Expect handling, so a body refused here is never invited with 100 Continue.
    if (!ex_->reader.LimitBody(limit)) return Refuse();

    const std::string& expect = ex_->reader.Expect();
    bool send_continue = false;
    if (!expect.empty()) {
        if (!EqualFold(expect, "100-continue")) {
            ex_->req = std::move(head);
            ex_->resp.status = 417;
            // The body has not been read; on a connection kept open its bytes would be taken for
            // the next request.
            keep_alive_ = false;
            return WriteReply();
        }
        send_continue = is11_ && ex_->reader.HasBody();
    }
    // Set before OnBytes runs, which would otherwise parse the body as more of the head.
    phase_ = Phase::Body;
    SetBodyDeadline();
    if (!send_continue) return OnBytes();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // No read is pending during this write: body reading starts in its completion. The flag tells
    // BodyTimedOut that the stream is busy.
    writing_continue_ = true;
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      Guarded([](Connection* self, const error_code& ec, size_t) {
                          self->writing_continue_ = false;
                          if (self->closed_) return;
                          if (ec) return self->Close(false);
                          self->OnBytes();
                      }));
}

template <class Stream>
void Connection<Stream>::Dispatch() {
    ex_->req = std::move(ex_->reader.Head());
    ex_->req.conn = &record_;
    if (ex_->phases) {
        ex_->phases->read = Clock::now();
        ex_->phases->route = runtime::phases::RouteOf(ex_->req.target);
    }
    if constexpr (!kTls) {
        // Captures a plain this: a shared pointer would make the connection own itself through
        // ex_. RunHandler clears the function once the handler returns. TLS gets none, since
        // Hijack hands over a bare descriptor.
        ex_->req.hijack = [this](HijackedConn* out, std::string* error) { return Hijack(out, error); };
    }
    phase_ = Phase::Handler;
    // Must precede the hand-over, because from then on the worker may set the reply's deadline
    // itself. A timer still armed fires once and finds nothing due.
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

template <class Stream>
void Connection<Stream>::ToWorker() {
    // Counted from the head's arrival, so time spent reading the body and waiting in the queue
    // uses up part of it.
    const Clock::time_point deadline = runtime::RequestDeadline(ex_->arrived);
    bool queued = runtime::WorkerPool::Shared().TrySubmit([self = Self(), deadline] {
        {
            runtime::fiber::DeadlineScope scope(deadline);
            self->RunHandler();
        }
        // After true the loop may already be reading the next request, so the connection's state
        // must not be touched here again.
        if (self->ReplyFromWorker()) return;
        asio::post(self->loop, self->Guarded([](Connection* c) { c->AfterHandler(); }));
    });
    // The task was not taken and will not run, so the exchange still belongs to this thread and
    // can be answered from here.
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

// The two functions share the flag ran: the completion runs whether or not the handler did, and
// without the flag an untouched response would go out as if the handler had produced it.
template <class Stream>
void Connection<Stream>::StartFiber() {
    auto ran = std::make_shared<bool>(false);
    runtime::fiber::Start(
        loop,
        [self = Self(), ran] {
            *ran = true;
            runtime::fiber::Describe(self->ex_->req.method, self->ex_->req.target);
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
        runtime::RequestDeadline(ex_->arrived));
}

// Lets no handler exception out, so its callers can always go on to the reply. A hijacked
// connection skips the status check, as no reply follows.
template <class Stream>
void Connection<Stream>::RunHandler() {
    runtime::phases::Record* phases = ex_->phases.get();
    if (phases) phases->started = Clock::now();
    try {
        runtime::phases::Scope scope(phases);
        if (srv_->router) srv_->router->Serve(ex_->target, ex_->req, ex_->resp);
        else srv_->handler(ex_->req, ex_->resp);
    } catch (const std::exception& e) {
        HandlerFailed(e.what());
    } catch (...) {
        HandlerFailed("unknown exception");
    }
    if (phases) phases->handled = Clock::now();
    ex_->req.hijack = nullptr;
    if (hijacked_) return;
    // A status line needs three digits: 0 or 1000 becomes an empty 500, with the handler's headers
    // and body dropped. Unlike a thrown exception, this leaves keep_alive_ as it was.
    if (ex_->resp.status < 100 || ex_->resp.status > 999) {
        logging::Error("http: invalid status code " + std::to_string(ex_->resp.status) + " from the handler of " +
                       logging::Bounded(ex_->req.method) + " " + logging::RedactURL(ex_->req.target));
        ex_->resp = Response{};
        ex_->resp.status = 500;
    }
}

// Discards a half-built response so that none of it is sent with the 500. If the handler threw
// after a hijack, the 500 is set but not written.
template <class Stream>
void Connection<Stream>::HandlerFailed(const std::string& what) {
    logging::Error("http: handler failed serving " + record_.RemoteAddr() + " " +
                   logging::Bounded(ex_->req.method) + " " + logging::RedactURL(ex_->req.target) + ": " +
                   logging::Bounded(what));
    ex_->resp = Response{};
    ex_->resp.status = 500;
    keep_alive_ = false;
}

template <class Stream>
void Connection<Stream>::AfterHandler() {
    // Finish is not used: the socket has been released, and Hijacked is the last state reported.
    if (hijacked_) {
        // The connection belongs to its taker: no close, no further state.
        closed_ = true;
        phase_ = Phase::Done;
        timer_.cancel();
        srv_->Unregister(id_);
        return;
    }
    if constexpr (!kTls) {
        // Written here when the socket takes it all, rather than a round of
        // the loop later; what it took, if not all, is in sent_on_worker_.
        if (!sent_on_worker_ && !closed_ && WriteAtOnce()) return;
    }
    // A value, even 0, means PrepareReply has already run; the write resumes from there rather
    // than building the head again.
    if (sent_on_worker_) {
        size_t sent = *sent_on_worker_;
        sent_on_worker_.reset();
        return SendReply(sent);
    }
    // TLS replies come this way, with nothing prepared yet.
    WriteReply();
}

// The lock covers the whole step, so the timer and OnServerStop see the connection either before
// the reply or already waiting for its next request. A hijacked one goes back to the loop, where
// AfterHandler unregisters it.
template <class Stream>
bool Connection<Stream>::ReplyFromWorker() {
    if constexpr (kTls) {
        return false;  // the TLS stream's state stays on the loop
    } else {
        if (hijacked_) return false;
        std::lock_guard lk(handoff_mu_);
        if (closed_) return false;
        return WriteAtOnce();
    }
}

template <class Stream>
bool Connection<Stream>::WriteAtOnce() {
    if constexpr (kTls) {
        return false;
    } else {
        PrepareReply();
        size_t sent = 0;
        // With bytes left in buf_, Written would parse the next request on this same stack, and a
        // long run of pipelined requests would nest ever deeper. The loop's asynchronous write
        // lets the stack unwind between them.
        if (keep_alive_ && !linger_after_write_ && buf_.size() == 0) {
            std::string_view body = ReplyBody();
            std::array<iovec, 2> iov{iovec{ex_->head.text.data(), ex_->head.text.size()},
                                     iovec{const_cast<char*>(body.data()), body.size()}};
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = body.empty() ? 1 : 2;
            ssize_t n;
            do {
                // MSG_DONTWAIT keeps a full socket from blocking the thread, and MSG_NOSIGNAL
                // turns a broken connection into an error instead of SIGPIPE.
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

template <class Stream>
bool Connection<Stream>::Hijack(HijackedConn* out, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    if (hijacked_) return fail("http: connection has been hijacked");
    error_code ec;
    // Gives up the descriptor without closing it. hijacked_ is set only after this succeeds, so on
    // failure the handler can still send an ordinary reply.
    int fd = Socket().release(ec);
    if (ec) return fail("http: hijack: " + ErrorText(ec));
    hijacked_ = true;
    if (out) {
        out->fd = fd;
        // Bytes read beyond the request, such as a first WebSocket frame, are no longer in the
        // socket; they must be copied before buf_ is emptied.
        out->buffered = std::string(Buffered());
    }
    buf_.consume(buf_.size());
    Notify(ConnState::Hijacked);
    return true;
}

// keep_alive_ is only ever cleared here, and must be settled before SerializeHead, which writes it
// into the head.
template <class Stream>
void Connection<Stream>::PrepareReply() {
    if (HasToken(ex_->resp.headers.Get("Connection"), "close")) keep_alive_ = false;
    if (srv_->stopping.load()) keep_alive_ = false;
    ex_->head = SerializeHead(ex_->req, ex_->resp, is11_, !keep_alive_, http10_keep_alive_);
    phase_ = Phase::Writing;
    // The whole reply, whether the worker or the loop writes it.
    SetDeadline(Clock::now() + write_timeout_);
}

template <class Stream>
void Connection<Stream>::SendReply(size_t sent) {
    std::string_view head = ex_->head.text, body = ReplyBody();
    // With a head of 200 bytes, a body of 1000 and sent at 500, the head is done and the body goes
    // on from byte 300. With sent at 120, the last 80 bytes of the head go first.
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

template <class Stream>
void Connection<Stream>::OnWritten(const error_code& ec) {
    if (closed_) return;
    if (ec) return Close(false);
    // Tested before keep_alive_, because Refuse sets linger_after_write_ and clears keep_alive_
    // together; the other order would close at once.
    if (linger_after_write_) return LingerClose();
    if (!keep_alive_) return Close(true);
    Written();
}

// The route's own refusal runs right here, not on a worker. Should it throw, whatever it built is
// replaced by a bare 413.
template <class Stream>
void Connection<Stream>::Refuse() {
    if (!too_large_) return Reject(ex_->reader.Error());
    ex_->req = std::move(ex_->reader.Head());
    try {
        (*too_large_)(ex_->req, ex_->resp);
    } catch (...) {
        ex_->resp = Response{};
        ex_->resp.status = 413;
    }
    keep_alive_ = false;
    // The peer may still be sending the body that was refused.
    linger_after_write_ = true;
    WriteReply();
}

template <class Stream>
void Connection<Stream>::Reject(const std::string& text) {
    phase_ = Phase::Closing;
    // Kept in ex_ because the asynchronous write needs the text to stay alive until it completes.
    ex_->head.text = ErrorReply(text);
    SetDeadline(Clock::now() + write_timeout_);
    asio::async_write(stream_, asio::buffer(ex_->head.text),
                      Guarded([](Connection* self, const error_code& ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->Close(false);
                          self->LingerClose();
                      }));
}

template <class Stream>
void Connection<Stream>::LingerClose() {
    phase_ = Phase::Closing;
    if constexpr (kTls) {
        // The peer reads the reply up to our close_notify; what it still
        // sends meanwhile is read and dropped by the TLS goodbye.
        return TlsGoodbye(kLingerTime);
    }
    error_code ignored;
    Socket().shutdown(LoopSocket::shutdown_send, ignored);
    // Set once and not renewed by Drain, so a peer that keeps sending gains no time.
    SetDeadline(Clock::now() + kLingerTime);
    sink_ = std::make_unique<std::array<char, 16384>>();
    Drain();
}

// Ends at the peer's end of stream, an error, the byte limit (512 full reads of 16 KiB) or the
// timer, whose close shows as closed_.
template <class Stream>
void Connection<Stream>::Drain() {
    Socket().async_read_some(asio::buffer(*sink_), Guarded([](Connection* self, const error_code& ec, size_t n) {
        if (self->closed_) return;
        self->drained_ += n;
        if (ec || self->drained_ >= kLingerBytes) return self->Close(false);
        self->Drain();
    }));
}

// Does nothing the second time. On a plain socket graceful makes no difference; on TLS it delays
// Finish until the goodbye is over.
template <class Stream>
void Connection<Stream>::Close(bool graceful) {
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

template <class Stream>
void Connection<Stream>::TlsGoodbye(std::chrono::milliseconds limit) {
    if constexpr (kTls) {
        // Set at the start, so the other handlers stand back while the goodbye runs and Finish is
        // reached only from the shutdown's completion.
        closed_ = true;
        phase_ = Phase::Done;
        // Also cancels the wait that led to OnTimer. At the limit, closing the socket makes the
        // pending shutdown fail, and its completion calls Finish; if the shutdown ends first,
        // Finish cancels this timer.
        timer_.expires_after(limit);
        timer_.async_wait([self = Self()](const error_code& ec) {
            error_code ignored;
            if (!ec) self->Socket().close(ignored);
        });
        stream_.async_shutdown([self = Self()](const error_code&) { self->Finish(); });
    }
}

// Callers set closed_ first, which keeps this to one run per connection. The hook hears Closed
// while the connection is still registered.
template <class Stream>
void Connection<Stream>::Finish() {
    timer_.cancel();
    error_code ignored;
    Socket().close(ignored);
    Notify(ConnState::Closed);
    srv_->Unregister(id_);
}

// The member bodies are in this file only, so a Connection over another stream type needs its own
// line here to link.
template class Connection<LoopSocket>;
template class Connection<TlsStream>;

}  // namespace http
