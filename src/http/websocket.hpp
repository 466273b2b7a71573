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
// A connection supports one reader and one writer at a time, each on a task
// of its own: ReadMessage from one, WriteMessage / WriteControl from the
// other (writes are serialised, so several writers are safe too). Close and
// the deadline setters may be called from any task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::ws {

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

    // The next data message (text or binary). Pings are answered and pongs
    // handed to the pong handler while waiting; a close frame is answered.
    bool ReadMessage(MessageType* type, std::string* data, ReadError* error);
    // Largest message accepted; 0: no limit.
    void SetReadLimit(size_t bytes);
    // Reads fail with Timeout once the point passes; Clock::time_point{}: none.
    void SetReadDeadline(Clock::time_point t);
    // Called on the connection's I/O task for each pong received.
    void SetPongHandler(std::function<void(std::string_view)> handler);

    // One whole message of Text or Binary type.
    bool WriteMessage(MessageType type, std::string_view data, std::string* error);
    // Ping, Pong, or Close (data: empty, or a 2-byte code then a reason).
    // A Close waits for the peer's answer until the write deadline.
    bool WriteControl(MessageType type, std::string_view data, std::string* error);
    // Writes that have not finished by then fail and break the connection.
    void SetWriteDeadline(Clock::time_point t);
    // The error of an earlier failed write, "" while writing is possible.
    std::string WriteError() const;

    // The chosen subprotocol ("" for none) and the peer's "ip:port".
    const std::string& Subprotocol() const;
    const std::string& RemoteAddr() const;

    // Closes the network connection without a close frame. Pending reads and
    // writes fail. Idempotent.
    void Close();

    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace http::ws
