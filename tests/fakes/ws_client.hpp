#pragma once
// A WebSocket client for tests, on 127.0.0.1: opens a socket with chosen
// request headers, then reads every incoming message into a queue on its own
// task (answering pings as it goes) unless told not to read at all, which
// makes it a peer that never answers a ping.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace fakes {

class WsClient {
public:
    WsClient();
    ~WsClient();  // drops the connection
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens ws://127.0.0.1:port<target> with the extra headers. False when the
    // handshake fails; HandshakeStatus / HandshakeHeaders tell the server's answer.
    bool Connect(unsigned short port, const std::string& target, const std::vector<http::Header>& headers,
                 bool read = true);
    int HandshakeStatus() const;
    const http::Headers& HandshakeHeaders() const;
    const std::string& Error() const;
    // The client's own "ip:port".
    std::string LocalAddr() const;

    bool Send(const std::string& text);
    // The next message received, waiting up to timeout.
    std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Waits until the server has ended the connection; the close code it sent
    // (1005 for a close frame without one, -1 when the connection just ended).
    // False on timeout.
    bool WaitClosed(std::chrono::milliseconds timeout, int* code = nullptr);
    // Starts reading on a client connected with read = false.
    void StartReading();
    size_t PingsReceived() const;

    // A close frame with the code (and the answer awaited), or the TCP
    // connection cut without one.
    void Close(int code);
    void Drop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
