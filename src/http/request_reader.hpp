#pragma once
// Reading of one HTTP/1.x request from bytes, with no socket: the server feeds
// it what it has received, and the fuzz target feeds it arbitrary bytes.
//
//   RequestReader reader;
//   size_t used = 0;
//   switch (reader.ReadHead(buffered, &used)) { ... }   // head: request line and fields
//   reader.LimitBody(route_limit);                        // known only once the head is read
//   reader.ReadBody(more, &used);                         // Content-Length or chunked body
//
// Limits: a request line of more than 8 KiB is refused with 414, a head
// (request line and fields together) of more than 64 KiB with 431, a body
// above the limit given with 413. The body is framed by Content-Length or by
// a Transfer-Encoding of exactly "chunked"; any other Transfer-Encoding is
// refused (501 for a coding not decoded here, 400 for one that leaves the
// length unknown, or with a Content-Length beside it), and so is a chunk whose
// extensions hold a control byte such as a bare LF. Empty lines before a
// request line are skipped. Every failure has the text of the plain error
// reply the server writes ("400 Bad Request: missing required Host header"),
// and the connection closes after it. Nothing here throws.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

inline constexpr size_t kMaxRequestLine = 8 * 1024;
inline constexpr size_t kMaxRequestHead = 64 * 1024;

// The length of the empty lines (CRLF, or a bare LF) at the start of data:
// what a reader skips before a request line.
size_t EmptyLinesAhead(std::string_view data);

// "content-type" -> "Content-Type"; names with bytes outside a token stay as they are.
std::string CanonicalHeaderKey(std::string_view name);
// Whether the name is a token (the only names a reply may carry).
bool ValidHeaderName(std::string_view name);

class RequestReader {
public:
    enum class Status {
        NeedMore,  // every byte given so far is part of the request: give more
        Done,      // the head (ReadHead) or the whole body (ReadBody) is read
        Failed,    // refused: Error() is the reply's text; the connection closes after it
    };

    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Forgets the request read so far, ready for the next one.
    void Reset();

    // Reads the head from data, the bytes received since the request began
    // (each call gets them all again, plus what arrived since). On Done,
    // *used is the length of the head; the bytes after it are the body's, or
    // the next request's.
    Status ReadHead(std::string_view data, size_t* used);

    // After the head: the request's line and fields (method, target, path,
    // raw_query, headers; body empty).
    Request& Head() { return request_; }
    bool Http11() const { return http11_; }
    bool KeepAlive() const { return keep_alive_; }
    // The Expect header's value, "" without one.
    const std::string& Expect() const { return expect_; }
    // Whether a body follows the head (declared length above 0, or chunked).
    bool HasBody() const;

    // Sets the largest body accepted. False (Error() set to the 413 text)
    // when the declared length is already above it.
    bool LimitBody(size_t limit);
    // Reads body bytes; *used of them were taken (the rest belongs to the next
    // request). On Done the body is in Head().body.
    Status ReadBody(std::string_view data, size_t* used);

    // The text of the error reply after Failed.
    const std::string& Error() const { return error_; }
    // Whether Failed came from a body above the limit.
    bool TooLarge() const { return too_large_; }

    struct Parser;

private:
    Status Fail(std::string text);

    std::unique_ptr<Parser> parser_;
    Request request_;
    bool head_done_ = false;
    bool http11_ = true;
    bool keep_alive_ = true;
    bool too_large_ = false;
    std::string expect_;
    std::string error_;
};

// Reads every request in bytes as the server reads a connection, without a
// socket: the bytes arrive in pieces of `piece` bytes, each request's body is
// limited to body_limit, and each request read whole goes to on_request. The
// text of the refusal that ends the reading, or "" when every request was
// read (*rest, when given, gets the bytes of an incomplete one after them).
// For tests and the fuzz target.
std::string ReadRequests(std::string_view bytes, size_t piece, size_t body_limit,
                         const std::function<void(Request&)>& on_request, std::string* rest = nullptr);

}  // namespace http
