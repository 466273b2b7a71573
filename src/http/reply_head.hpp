#pragma once
// A reply's head as the server writes it: the status line and the headers,
// with what a browser expects added (Date, Content-Length, Connection, a
// detected Content-Type); the plain error reply of a request that cannot be
// read; and the comma-separated token lists of headers ("Connection: close",
// "Upgrade: websocket"), which the server and the WebSocket upgrade read alike.

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

// Whether the comma-separated list holds the token (compared without regard
// to case, blanks around each token ignored).
bool HasToken(std::string_view list, std::string_view token);
// Whether any value of the header holds the token (HasToken).
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token);

struct ReplyHead {
    std::string text;        // status line and headers, up to the blank line
    bool send_body = false;  // whether the body follows (not for HEAD, 1xx, 204, 304)
};

// Status line and headers of the reply to req: "HTTP/1.1" when is11, else
// "HTTP/1.0"; the headers sorted by their canonical names, invalid names and
// Transfer-Encoding dropped, values on one line; Content-Type detected from the
// body when the handler set none; "Connection: close" when close (on HTTP/1.1,
// unless the reply says it already), "Connection: keep-alive" for an HTTP/1.0
// keep-alive (unless the reply has a Connection header); Date unless set;
// Content-Length of the body where it is allowed.
ReplyHead SerializeHead(const Request& req, const Response& resp, bool is11, bool close, bool http10_keep_alive);

// The whole reply to a request that cannot be read: "HTTP/1.1 <text>", a text
// body of the same words and "Connection: close".
std::string ErrorReply(const std::string& text);

}  // namespace http
