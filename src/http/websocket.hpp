#pragma once
// WebSocket server endpoint: a handler upgrades its request and gets a
// connection that lives on after the handler returns.
//
//   http::ws::UpgradeOptions options;
//   options.response_headers.Set("Sec-WebSocket-Protocol", chosen);
//   std::string error;
//   auto conn = http::ws::Upgrade(req, resp, options, &error);
//   if (!conn) { log(error); return; }   // resp already holds the HTTP error reply
//
// After a successful upgrade the server has handed the connection over (its
// state hook sees "hijacked") and writes nothing more on it; resp is ignored.
//
// A connection lives on the shared event loop: it holds no thread of its own.
// Its messages are read one at a time and handed to a worker thread; frames
// to send are queued and written in order. Every member may be called from
// any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::ws {

using Clock = std::chrono::steady_clock;

enum class MessageType { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes (RFC 6455, 7.4.1).
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseMessageTooBig = 1009;

struct UpgradeOptions {
    size_t read_buffer_size = 4096;
    size_t write_buffer_size = 4096;
    // Whether the request's Origin is acceptable. Empty: refuse an Origin
    // header whose host differs from the request's Host (no Origin passes).
    std::function<bool(const Request&)> check_origin;
    // Extra headers of the 101 reply. A Sec-WebSocket-Protocol value here is
    // the chosen subprotocol.
    Headers response_headers;
};

// Upgrades the request. On failure returns nullptr with the reason in *error
// ("websocket: request origin not allowed by Upgrader.CheckOrigin") and resp
// holds the HTTP error reply (400, 403, 405 or 500).
class Conn;
std::shared_ptr<Conn> Upgrade(Request& req, Response& resp, const UpgradeOptions& options, std::string* error);

// The default origin rule.
bool CheckSameOrigin(const Request& req);

// Why a read failed.
struct ReadError {
    enum class Kind {
        Closed,    // the peer closed: a close frame (code, or 1005 without one) or
                   // the connection ended without one (1006)
        TooBig,    // a message above the read limit; a close 1009 was sent
        Timeout,   // the read deadline passed
        Failed,    // anything else: a protocol error, a closed connection
    };
    Kind kind = Kind::Failed;
    int close_code = 0;  // for Closed
    std::string text;    // "websocket: close 1000 (normal)", "websocket: read limit exceeded", ...
};

// True for a close by the peer whose code is none of the expected ones.
bool IsUnexpectedClose(const ReadError& err, std::initializer_list<int> expected);

// "websocket: close 1001 (going away)", with ": text" when the peer gave one.
std::string CloseErrorText(int code, std::string_view text);

class Conn {
public:
    using Clock = std::chrono::steady_clock;

    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads messages one at a time, on the shared event loop. Each data
    // message (text or binary) is handed to on_message on a worker thread,
    // where it may block; the next one is read once it returns. Pings are
    // answered and pongs handed to the pong handler meanwhile; a close frame
    // is answered. When reading ends (the peer closed, a message above the
    // read limit, the read deadline, any other failure) on_end runs once, on
    // a worker thread. Call once.
    using MessageHandler = std::function<void(MessageType type, std::string data)>;
    using EndHandler = std::function<void(const ReadError& error)>;
    void StartReading(MessageHandler on_message, EndHandler on_end);
    // Largest message accepted; 0: no limit.
    void SetReadLimit(size_t bytes);
    // Reading fails with Timeout once the point passes; Clock::time_point{}: none.
    void SetReadDeadline(Clock::time_point t);
    // Called on the connection's I/O thread for each pong received; must not block.
    void SetPongHandler(std::function<void(std::string_view)> handler);

    // Sends one frame after those sent before it: a whole Text or Binary
    // message, or a Ping, Pong or Close (data: empty, or a 2-byte code then a
    // reason). A Close waits for the peer's answer. A frame not sent by its
    // deadline fails and breaks the connection. done gets "" once the frame
    // is sent, else the error ("websocket: write: i/o timeout"); it runs on
    // the connection's I/O thread and must not block.
    using SendDone = std::function<void(const std::string& error)>;
    void Send(MessageType type, std::string data, Clock::time_point deadline, SendDone done);
    // The error of an earlier failed write, "" while writing is possible.
    std::string WriteError() const;

    // Runs f on the connection's I/O thread once the point has passed (at
    // once for a past point). f must not block.
    void RunAt(Clock::time_point t, std::function<void()> f);

    // The chosen subprotocol ("" for none) and the peer's "ip:port".
    const std::string& Subprotocol() const;
    const std::string& RemoteAddr() const;

    // Closes the network connection without a close frame. Pending reads and
    // writes fail. Idempotent.
    void Close();

    struct Impl;
    explicit Conn(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

// Graceful stop of the process: sends every open connection a close frame
// (1001, going away), to be answered by the deadline.
void CloseAll(Clock::time_point deadline);
// Waits until every connection is closed, or the deadline; true when all are.
bool WaitAllClosed(Clock::time_point deadline);

}  // namespace http::ws
