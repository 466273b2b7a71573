#pragma once
// Request and response types that every handler sees. Nothing here knows of
// sockets, Beast or curl: the server and the client translate to and from them.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/percent.hpp"

namespace http {

class ConnRecord;

struct Header {
    std::string name;
    std::string value;
};

// Ordered header list; names compare without regard to case.
class Headers {
public:
    // First value of the name, or "" when absent. Only for a header whose
    // first line alone decides nothing; what a second line could change is
    // read with Combined or Values.
    std::string Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    // Every value of the name in the order sent, joined with ", ": a header
    // sent on several lines read as the one list it is; "" when absent.
    std::string Combined(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the name with one.
    void Set(std::string name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<Header>& All() const { return items_; }
    bool Empty() const { return items_.empty(); }

private:
    std::vector<Header> items_;
};

bool EqualFold(std::string_view a, std::string_view b);

// An ordered list of query or form pairs, decoded.
using Values = std::vector<std::pair<std::string, std::string>>;

// Most pairs read from one query or form: the pairs after them are ignored, so
// a body of a million "a&" cannot become a million strings.
inline constexpr size_t kMaxQueryPairs = 10000;

// Reads "a=1&b=2" pair by pair with percent- and plus-decoding, keeping none:
// pairs separated by any of `separators` (where ";" is not one, a pair holding
// ";" is skipped), empty pairs and pairs that do not decode skipped, at most
// kMaxQueryPairs pairs.
class QueryReader {
public:
    explicit QueryReader(std::string_view raw, std::string_view separators = "&");
    // The next pair; false when there is none.
    bool Next(std::string& key, std::string& value);

private:
    std::string_view rest_;
    std::string_view separators_;
    bool semicolon_separates_;
    size_t pairs_ = 0;
};

// Every pair QueryReader reads, in order.
Values ParseQuery(std::string_view raw, std::string_view separators = "&");
// The value of the first pair of the key (as QueryReader reads them), or "".
std::string FirstQueryValue(std::string_view raw, std::string_view key, std::string_view separators = "&");
// First value of the key in the list, or "" when absent.
std::string FirstValue(const Values& values, std::string_view key);
// Percent-encodes for a query component ("a b" -> "a+b").
using text::QueryEscape;

// The text without the blanks and tabs around it (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);
using text::PercentDecode;
using text::PercentEncodeExcept;
// Lexical clean-up of a slash-separated path: doubled "/" made single, "."
// segments dropped, ".." segments removed with the segment before them (never
// above the root); "" gives "."; a trailing "/" is dropped (except for "/").
std::string CleanPath(std::string_view path);
// Percent-encodes a URL path: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// everything else (space, "?", "%", bytes above 0x7E ...) becomes %XX.
std::string EscapePath(std::string_view path);
// One path segment with everything that could end it ("/", ";", ",", "?",
// "#", "%", blanks, bytes above ASCII) percent-encoded, as Go's url.PathEscape.
std::string PathEscape(std::string_view segment);

// A connection taken out of the server by a handler (a WebSocket upgrade).
struct HijackedConn {
    int fd = -1;           // the connected socket; the taker closes it
    std::string buffered;  // bytes the server had already read past the request
};

struct Request {
    std::string method;       // "GET", "POST", ...
    std::string target;       // the request URI as received: path and query
    std::string path;         // the path, percent-decoded
    std::string raw_query;    // the query after "?", as received
    Headers headers;
    std::string body;
    std::string remote_addr;  // peer address, "ip:port"
    bool tls = false;

    // Named path variables of the matched route, e.g. {PaymentSystemName}.
    std::map<std::string, std::string> vars;
    // Values attached by middlewares (the session's User under "session").
    std::map<std::string, std::any> context;
    // Set by the server where a connection can be handed over (plain HTTP):
    // takes the connection out of the server, which then writes no reply and
    // reads no further request on it. Only during the handler's run.
    std::function<bool(HijackedConn* out, std::string* error)> hijack;
    // The connection the request came on (set by the server; only during the
    // handler's run).
    ConnRecord* conn = nullptr;
    // The client address as http::ClientAddress worked it out on its first
    // read of the request (logging what it found then), for the later reads.
    struct ClientAddressMemo {
        bool known = false;
        std::optional<std::string> address;
    };
    mutable ClientAddressMemo client_address_memo;

    // First value of a query parameter, or "".
    std::string Query(std::string_view key) const;
    Values QueryValues() const { return ParseQuery(raw_query); }
    // Values of every cookie of that name, in the order sent.
    std::vector<std::string> Cookies(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    void Write(std::string_view s) { body.append(s); }
};

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// A handler that works with what the route table hands it (the ledger, say),
// bound to it: the route runs h(with, req, resp). `with` outlives the route.
template <class T>
Handler With(T& with, void (*h)(T&, Request&, Response&)) {
    return [&with, h](Request& req, Response& resp) { h(with, req, resp); };
}

}  // namespace http
