/*
 * Runs a Beast WebSocket stream on one I/O thread and gives tests blocking calls over it. Connect
 * does the TCP connect and handshake on the caller's thread and starts the I/O thread only on
 * success; reads, writes and closes are then posted to that thread. The read loop fills a queue
 * under a mutex, and Next and WaitClosed wait on its condition variable.
 */
#include "fakes/ws_client.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct WsClient::Impl {
    asio::io_context ioc{1};
    // Keeps ioc.run() from returning while nothing is pending, as on a client that does not read.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    websocket::stream<tcp::socket> ws{ioc};
    std::thread io;
    beast::flat_buffer buffer;

    int status = 0;
    http::Headers headers;
    std::string error;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;
    bool ended = false;
    int close_code = 0;
    std::atomic<size_t> pings{0};
    bool reading = false;

    template <class Start>
    error_code Run(Start start) {
        // Shared, because the completion callback outlives start, which returns as soon as the
        // operation is begun. The caller blocks on the future, so start may capture the caller's
        // locals by reference; calling this on the I/O thread would wait forever.
        auto promise = std::make_shared<std::promise<error_code>>();
        auto result = promise->get_future();
        asio::post(ioc, [promise, start = std::move(start)]() mutable {
            start([promise](const error_code& ec) { promise->set_value(ec); });
        });
        return result.get();
    }

    // I/O task: one read after another until the connection ends.
    void ReadNext() {
        ws.async_read(buffer, [this](const error_code& ec, size_t) {
            std::lock_guard lk(mu);
            if (ec) {
                ended = true;
                // A close frame without a code stands for 1005; no close frame at all is -1.
                if (ec == websocket::error::closed)
                    close_code = ws.reason().code == websocket::close_code::none ? 1005 : ws.reason().code;
                else
                    close_code = -1;
                cv.notify_all();
                return;
            }
            // async_read completes on a whole message, and flat_buffer holds it in one contiguous
            // piece. Consuming it afterwards keeps the next message from being appended to this
            // one.
            messages.emplace_back(static_cast<const char*>(buffer.data().data()), buffer.size());
            buffer.consume(buffer.size());
            cv.notify_all();
            // mu is still held here, which is fine because async_read never runs its handler
            // before returning.
            ReadNext();
        });
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    // Must come before the stop: Drop waits for a task on the I/O thread and would hang once the
    // context no longer ran.
    Drop();
    impl_->work.reset();
    impl_->ioc.stop();
    if (impl_->io.joinable()) impl_->io.join();
}

bool WsClient::Connect(unsigned short port, const std::string& target, const std::vector<http::Header>& headers,
                       bool read) {
    Impl& m = *impl_;
    error_code ec;
    m.ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
        m.error = ec.message();
        return false;
    }
    // Set before the handshake, which applies it to the upgrade request. set replaces a field of
    // the same name, so of two equal names the last wins.
    m.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type res;
    m.ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    m.status = static_cast<int>(res.result_int());
    // Copied before ec is looked at, so that a refused upgrade still shows the server's headers.
    for (const auto& field : res) m.headers.Add(std::string(field.name_string()), std::string(field.value()));
    if (ec) {
        m.error = ec.message() + (res.body().empty() ? "" : ": " + res.body());
        return false;
    }
    // Beast calls this only from within a read, so pings are not counted until reading starts.
    m.ws.control_callback([&m](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++m.pings;
    });
    m.io = std::thread([&m] { m.ioc.run(); });
    if (read) StartReading();
    return true;
}

int WsClient::HandshakeStatus() const { return impl_->status; }
const http::Headers& WsClient::HandshakeHeaders() const { return impl_->headers; }
const std::string& WsClient::Error() const { return impl_->error; }

std::string WsClient::LocalAddr() const {
    error_code ec;
    auto ep = impl_->ws.next_layer().local_endpoint(ec);
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

void WsClient::StartReading() {
    Impl* m = impl_.get();
    asio::post(m->ioc, [m] {
        // Only the I/O thread touches this flag, so it needs no lock; it prevents a second read
        // loop, as a stream allows one read at a time.
        if (m->reading) return;
        m->reading = true;
        m->ReadNext();
    });
}

bool WsClient::Send(const std::string& text) {
    Impl& m = *impl_;
    error_code ec = m.Run([&](auto done) {
        m.ws.text(true);
        m.ws.async_write(asio::buffer(text), [done](const error_code& e, size_t) { done(e); });
    });
    return !ec;
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds timeout) {
    Impl& m = *impl_;
    std::unique_lock lk(m.mu);
    if (!m.cv.wait_for(lk, timeout, [&] { return !m.messages.empty() || m.ended; })) return std::nullopt;
    // Messages queued before the end are still handed out; nullopt means a timeout, or an ended
    // connection with the queue drained.
    if (m.messages.empty()) return std::nullopt;
    std::string out = std::move(m.messages.front());
    m.messages.pop_front();
    return out;
}

bool WsClient::WaitClosed(std::chrono::milliseconds timeout, int* code) {
    Impl& m = *impl_;
    std::unique_lock lk(m.mu);
    // Only the read loop sets ended, so a client that is not reading times out here, with code
    // left untouched.
    if (!m.cv.wait_for(lk, timeout, [&] { return m.ended; })) return false;
    if (code) *code = m.close_code;
    return true;
}

size_t WsClient::PingsReceived() const { return impl_->pings.load(); }

void WsClient::Close(int code) {
    Impl& m = *impl_;
    // Without an I/O thread, as after a failed Connect, Run would never return.
    if (!m.io.joinable()) return;
    m.Run([&](auto done) {
        m.ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [done](const error_code& e) { done(e); });
    });
}

void WsClient::Drop() {
    Impl& m = *impl_;
    if (!m.io.joinable()) {
        error_code ignored;
        m.ws.next_layer().close(ignored);
        return;
    }
    // Closing on the I/O thread keeps it from overlapping the stream's handlers. A pending read
    // then fails, which WaitClosed reports as -1. Errors are ignored, so dropping again, as the
    // destructor does, is harmless.
    m.Run([&](auto done) {
        error_code ignored;
        m.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m.ws.next_layer().close(ignored);
        done(ignored);
    });
}

}  // namespace fakes
