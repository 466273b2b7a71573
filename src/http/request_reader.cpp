#include "http/request_reader.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

namespace http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr const char* kBadRequest = "400 Bad Request";
constexpr const char* kHeadTooLarge = "431 Request Header Fields Too Large";
constexpr const char* kLineTooLong = "414 URI Too Long";
constexpr const char* kBodyTooLarge = "413 Request Entity Too Large";
constexpr const char* kBadVersion = "505 HTTP Version Not Supported: unsupported protocol version";
constexpr const char* kEncodingAndLength = "400 Bad Request: both Transfer-Encoding and Content-Length";
constexpr const char* kBadEncoding = "400 Bad Request: invalid Transfer-Encoding";
constexpr const char* kEncodingInHttp10 = "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request";
constexpr const char* kUnsupportedEncoding = "501 Not Implemented: unsupported transfer encoding";

bool IsTokenByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    static const std::string_view separators = "()<>@,;:\\\"/[]?={}";
    return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Whether the request line names a well-formed HTTP version other than 1.x ("HTTP/2.0").
bool UnsupportedMajorVersion(std::string_view data) {
    std::string_view line = data.substr(0, data.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 8) return false;
    std::string_view version = line.substr(line.size() - 8);
    return version.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(version[5])) &&
           version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
}

// The refusal of a request whose Transfer-Encoding does not frame its body as
// exactly one chunked coding, "" when it has none or that one. Whoever else
// frames the same bytes (a proxy in front) must not be able to read another
// request into them: with a Content-Length beside it, in HTTP/1.0 (which has
// no transfer codings), with chunked applied twice or not last, or with a
// list that is not one, the length is unknown (400); any other coding is one
// this server does not decode (501).
std::string CheckTransferEncoding(const bhttp::request<bhttp::string_body>& msg) {
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return {};
    if (msg.count(bhttp::field::content_length) > 0) return kEncodingAndLength;
    if (msg.version() < 11) return kEncodingInHttp10;
    // Every coding of every Transfer-Encoding line, in order: name [; parameters].
    struct Coding {
        std::string_view name;
        bool has_parameters = false;
    };
    std::vector<Coding> codings;
    for (auto it = first; it != last; ++it) {
        std::string_view list(it->value().data(), it->value().size());
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view element = TrimBlanks(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            if (element.empty()) continue;  // empty list elements are allowed
            size_t semi = element.find(';');
            Coding coding{TrimBlanks(element.substr(0, semi)), semi != std::string_view::npos};
            if (!ValidHeaderName(coding.name)) return kBadEncoding;
            codings.push_back(coding);
        }
    }
    if (codings.empty()) return kBadEncoding;
    for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (EqualFold(codings[i].name, "chunked")) return kBadEncoding;
    const Coding& final_coding = codings.back();
    if (!EqualFold(final_coding.name, "chunked")) return kUnsupportedEncoding;
    if (final_coding.has_parameters) return kBadEncoding;
    if (codings.size() > 1) return kUnsupportedEncoding;
    return {};
}

// Whether a chunk's extensions hold a control byte (a bare LF above all,
// which a peer ending lines at LF would take for the end of the chunk's line).
bool ControlIn(std::string_view extensions) {
    return std::any_of(extensions.begin(), extensions.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

// Fills the request line and headers; the error reply text when the request
// cannot be served ("400 Bad Request: ..."), else "".
std::string FillRequest(const bhttp::request<bhttp::string_body>& msg, Request& req) {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.Add(CanonicalHeaderKey(field.name_string()), std::string(field.value()));

    if (msg.version() >= 11) {
        size_t hosts = msg.count(bhttp::field::host);
        if (hosts == 0) return "400 Bad Request: missing required Host header";
        if (hosts > 1) return "400 Bad Request: too many Host headers";
    }

    std::string_view rest = req.target;
    if (rest != "*" && (rest.empty() || rest.front() != '/')) {
        size_t scheme_len = StartsWithFold(rest, "http://") ? 7 : StartsWithFold(rest, "https://") ? 8 : 0;
        if (scheme_len == 0) return kBadRequest;
        rest.remove_prefix(scheme_len);
        size_t end = rest.find_first_of("/?");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    std::string_view raw_path = rest;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        raw_path = rest.substr(0, q);
        req.raw_query = std::string(rest.substr(q + 1));
    }
    bool ok = true;
    req.path = PercentDecode(raw_path, false, &ok);
    if (!ok) return kBadRequest;
    return {};
}

}  // namespace

size_t EmptyLinesAhead(std::string_view data) {
    size_t n = 0;
    while (n < data.size()) {
        if (data[n] == '\n') ++n;
        else if (data[n] == '\r' && n + 1 < data.size() && data[n + 1] == '\n') n += 2;
        else break;
    }
    return n;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenByte(static_cast<unsigned char>(c)); });
}

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    if (!ValidHeaderName(name)) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

struct RequestReader::Parser {
    std::optional<bhttp::request_parser<bhttp::string_body>> p;
    size_t head_used = 0;  // bytes of the head taken so far
    size_t scanned = 0;    // bytes after those looked at by the last call
    bool line_seen = false;  // the end of the request line
    // Refuses a chunk whose extensions hold a control byte.
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> on_chunk_header =
        [](std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
            if (ControlIn(std::string_view(extensions.data(), extensions.size())))
                ec = bhttp::error::bad_chunk_extension;
        };
};

RequestReader::RequestReader() : parser_(std::make_unique<Parser>()) { Reset(); }
RequestReader::~RequestReader() = default;

void RequestReader::Reset() {
    parser_->p.emplace();
    // Our own checks below decide on the head's size; the parser's limit only
    // keeps it from scanning further than they allow.
    parser_->p->header_limit(static_cast<std::uint32_t>(kMaxRequestHead + kMaxRequestLine + 64));
    parser_->p->body_limit(boost::none);
    parser_->p->on_chunk_header(parser_->on_chunk_header);
    parser_->head_used = 0;
    parser_->scanned = 0;
    parser_->line_seen = false;
    request_ = Request{};
    head_done_ = false;
    http11_ = true;
    keep_alive_ = true;
    too_large_ = false;
    expect_.clear();
    error_.clear();
}

RequestReader::Status RequestReader::Fail(std::string text) {
    error_ = std::move(text);
    return Status::Failed;
}

RequestReader::Status RequestReader::ReadHead(std::string_view data, size_t* used) {
    *used = 0;
    if (!error_.empty()) return Status::Failed;
    if (head_done_) return Status::Done;
    auto& parser = *parser_->p;

    // Empty lines before the request line (after a body that ended with an
    // extra CRLF) are skipped; a CR that may begin one waits for its LF.
    size_t skipped = 0;
    if (parser_->head_used == 0 && parser_->scanned == 0) {
        skipped = EmptyLinesAhead(data);
        data.remove_prefix(skipped);
        *used = skipped;
        if (data.empty() || data == "\r") return Status::NeedMore;
    }

    // Bytes from the start of data seen before without the end of a line
    // or of the head: each byte is looked at about once.
    const size_t from = std::min(parser_->scanned, data.size());

    // The request line, until its end has been seen.
    if (!parser_->line_seen) {
        size_t nl = data.find('\n', from);
        size_t line = std::min(nl, data.size());
        if (line > 0 && data[line - 1] == '\r') --line;
        if (line > kMaxRequestLine) return Fail(kLineTooLong);
        parser_->line_seen = nl != std::string_view::npos;
    }

    // The head's size, before the parser sees any field of it.
    size_t end = data.find("\r\n\r\n", from > 3 ? from - 3 : 0);
    size_t head = end == std::string_view::npos ? data.size() : end + 4;
    if (parser_->head_used + head > kMaxRequestHead) return Fail(kHeadTooLarge);

    error_code ec;
    size_t n = 0;
    try {
        n = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    } catch (const std::length_error&) {
        return Fail(kHeadTooLarge);
    } catch (const std::exception&) {
        return Fail(kBadRequest);
    }
    parser_->head_used += n;
    *used = skipped + n;
    if (ec == bhttp::error::need_more) {
        parser_->scanned = data.size() - n;
        return Status::NeedMore;
    }
    if (ec) {
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Fail(kHeadTooLarge);
        if (ec == bhttp::error::bad_version)
            return Fail(parser_->head_used == 0 && UnsupportedMajorVersion(data) ? kBadVersion : kBadRequest);
        // The parser refuses a second chunked coding, and a Content-Length
        // beside a chunked one, as it meets them; the fields before are kept.
        const auto& fields = parser.get();
        if (ec == bhttp::error::bad_transfer_encoding)
            return Fail(fields.count(bhttp::field::content_length) > 0 ? kEncodingAndLength : kBadEncoding);
        if (ec == bhttp::error::bad_content_length && fields.count(bhttp::field::transfer_encoding) > 0)
            return Fail(kEncodingAndLength);
        return Fail(kBadRequest);
    }
    if (!parser.is_header_done()) return Status::NeedMore;
    if (parser_->head_used > kMaxRequestHead) return Fail(kHeadTooLarge);

    const auto& msg = parser.get();
    if (msg.version() < 10 || msg.version() >= 20) return Fail(kBadVersion);
    http11_ = msg.version() >= 11;
    try {
        if (std::string bad = FillRequest(msg, request_); !bad.empty()) return Fail(bad);
        if (std::string bad = CheckTransferEncoding(msg); !bad.empty()) return Fail(bad);
        // Only a request that says exactly "chunked" gets here with a coding.
        if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) return Fail(kBadEncoding);
        keep_alive_ = msg.keep_alive();
        expect_ = std::string(msg[bhttp::field::expect]);
    } catch (const std::exception&) {
        return Fail(kBadRequest);
    }
    head_done_ = true;
    return Status::Done;
}

bool RequestReader::HasBody() const { return head_done_ && !parser_->p->is_done(); }

bool RequestReader::LimitBody(size_t limit) {
    auto& parser = *parser_->p;
    if (auto length = parser.content_length(); length && *length > limit) {
        too_large_ = true;
        error_ = kBodyTooLarge;
        return false;
    }
    parser.body_limit(static_cast<std::uint64_t>(limit));
    parser.eager(true);
    return true;
}

RequestReader::Status RequestReader::ReadBody(std::string_view data, size_t* used) {
    *used = 0;
    if (!error_.empty()) return Status::Failed;
    auto& parser = *parser_->p;
    if (!parser.is_done()) {
        if (data.empty()) return Status::NeedMore;
        error_code ec;
        size_t n = 0;
        try {
            n = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
        } catch (const std::length_error&) {
            return Fail(kHeadTooLarge);  // a trailer field too large
        } catch (const std::exception&) {
            return Fail(kBadRequest);
        }
        *used = n;
        if (ec == bhttp::error::need_more) return Status::NeedMore;
        if (ec == bhttp::error::body_limit) {
            too_large_ = true;
            return Fail(kBodyTooLarge);
        }
        if (ec == bhttp::error::header_limit) return Fail(kHeadTooLarge);
        if (ec) return Fail(kBadRequest);
        if (!parser.is_done()) return Status::NeedMore;
    }
    request_.body = std::move(parser.get().body());
    return Status::Done;
}

std::string ReadRequests(std::string_view bytes, size_t piece, size_t body_limit,
                         const std::function<void(Request&)>& on_request, std::string* rest) {
    if (piece == 0) piece = 1;
    RequestReader reader;
    std::string buffered;
    size_t fed = 0;
    bool in_body = false;
    auto feed = [&] {
        if (fed >= bytes.size()) return false;
        size_t n = std::min(piece, bytes.size() - fed);
        buffered.append(bytes.substr(fed, n));
        fed += n;
        return true;
    };
    for (;;) {
        size_t used = 0;
        RequestReader::Status status = in_body ? reader.ReadBody(buffered, &used) : reader.ReadHead(buffered, &used);
        buffered.erase(0, used);
        if (status == RequestReader::Status::Failed) return reader.Error();
        if (status == RequestReader::Status::NeedMore) {
            if (!feed()) break;
            continue;
        }
        if (!in_body) {
            if (!reader.LimitBody(body_limit)) return reader.Error();
            in_body = true;
            continue;
        }
        if (on_request) on_request(reader.Head());
        reader.Reset();
        in_body = false;
        if (buffered.empty() && !feed()) break;
    }
    if (rest) *rest = buffered + std::string(bytes.substr(fed));
    return {};
}

}  // namespace http
