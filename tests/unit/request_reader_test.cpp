// The request reader the server reads every request with, driven from byte
// buffers: framing, limits and refusals, the same whether the bytes come in
// one piece or one at a time.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/request_reader.hpp"

namespace {

struct Outcome {
    std::string error;               // "" when every request was read
    std::vector<http::Request> read;  // the requests read, in order
    std::string rest;                 // bytes left after the last request read
};

// Feeds bytes in pieces of `piece` bytes, as a socket would deliver them,
// reading every request in them with the body limit given.
Outcome ReadAll(const std::string& bytes, size_t piece, size_t body_limit) {
    Outcome out;
    out.error = http::ReadRequests(
        bytes, piece, body_limit, [&](http::Request& req) { out.read.push_back(req); }, &out.rest);
    return out;
}

TEST(RequestReader, FramingInOnePieceAndByteByByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> bodies;  // of the requests read
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"get", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", {""}, ""},
        {"content-length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, ""},
        {"chunked with a trailer",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
         {"abcde"}, ""},
        {"two pipelined, then half a third",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nokGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HT",
         {"ok", ""}, "GET /c HT"},
        {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", {""}, ""},
    };
    for (const auto& c : cases) {
        for (size_t piece : {c.bytes.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome out = ReadAll(c.bytes, piece, 1 << 20);
            EXPECT_EQ(out.error, "");
            ASSERT_EQ(out.read.size(), c.bodies.size());
            for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(out.read[i].body, c.bodies[i]);
            EXPECT_EQ(out.rest, c.rest);
        }
    }
    Outcome one = ReadAll("GET /a%20b?x=%20 HTTP/1.1\r\nHost: h\r\nx-one: 1\r\n\r\n", 7, 0);
    ASSERT_EQ(one.read.size(), 1u);
    EXPECT_EQ(one.read[0].path, "/a b");
    EXPECT_EQ(one.read[0].raw_query, "x=%20");
    EXPECT_EQ(one.read[0].headers.All()[1].name, "X-One");
}

TEST(RequestReader, LimitsAndRefusals) {
    const std::string host = "Host: x\r\n";
    // A head of exactly n bytes: the request line, Host, and one field filling the rest.
    auto head_of = [&](size_t n) {
        std::string start = "GET / HTTP/1.1\r\n" + host + "X-Fill: ";
        return start + std::string(n - start.size() - 4, 'a') + "\r\n\r\n";
    };
    ASSERT_EQ(head_of(http::kMaxRequestHead).size(), http::kMaxRequestHead);
    struct Case {
        const char* name;
        std::string bytes;
        size_t body_limit;
        std::string error;  // "" when read
    };
    const std::vector<Case> cases = {
        {"request line at the limit", "GET /" + std::string(http::kMaxRequestLine - 14, 'p') + " HTTP/1.1\r\n" + host + "\r\n",
         0, ""},
        {"request line above the limit",
         "GET /" + std::string(http::kMaxRequestLine - 13, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 0,
         "414 URI Too Long"},
        {"request line above the limit, never ended", "GET /" + std::string(20000, 'p'), 0, "414 URI Too Long"},
        {"head at the limit", head_of(http::kMaxRequestHead), 0, ""},
        {"head above the limit", head_of(http::kMaxRequestHead + 1), 0, "431 Request Header Fields Too Large"},
        // A field value of 65,535 bytes once ended the process.
        {"field value of 65535 bytes", "GET / HTTP/1.1\r\n" + host + "Cookie: " + std::string(65535, 'c') + "\r\n\r\n",
         0, "431 Request Header Fields Too Large"},
        {"head never ended", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(100000, 'v'), 0,
         "431 Request Header Fields Too Large"},
        {"body at the limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nabcd", 4, ""},
        {"declared body above the limit", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde", 4,
         "413 Request Entity Too Large"},
        {"chunked body above the limit",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 4,
         "413 Request Entity Too Large"},
        {"http/2", "GET / HTTP/2.0\r\n" + host + "\r\n", 0,
         "505 HTTP Version Not Supported: unsupported protocol version"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 0, "400 Bad Request: missing required Host header"},
        {"bad chunk", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 10, "400 Bad Request"},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0, "400 Bad Request"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {c.bytes.size(), size_t{4096}, size_t{1}}) {
            if (piece == 1 && c.bytes.size() > 20000) continue;  // slow, and the same as 4096
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome out = ReadAll(c.bytes, piece, c.body_limit);
            EXPECT_EQ(out.error, c.error);
            if (c.error.empty()) {
                EXPECT_EQ(out.read.size(), 1u);
            }
        }
    }
}

// Only Content-Length or a Transfer-Encoding of exactly "chunked" frames a
// body: any other framing is refused before a request after it is read, so
// that a peer framing the same bytes by the other header cannot have the
// server read a request it never saw.
TEST(RequestReader, FramingOtherThanOneLengthOrChunkedIsRefused) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    auto post = [](const std::string& fields, const std::string& body) {
        return "POST /a HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
    };
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::string bad = "400 Bad Request: invalid Transfer-Encoding";
    const std::string both = "400 Bad Request: both Transfer-Encoding and Content-Length";
    const std::string unsupported = "501 Not Implemented: unsupported transfer encoding";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown coding", post("Transfer-Encoding: pigeons\r\n", ""), unsupported},
        {"chunked run into another name", post("Transfer-Encoding: chunkedchunked\r\n", chunks), unsupported},
        {"gzip alone", post("Transfer-Encoding: gzip\r\n", ""), unsupported},
        {"gzip before chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunks), unsupported},
        {"gzip and chunked on two lines", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunks),
         unsupported},
        {"chunked not last", post("Transfer-Encoding: chunked, gzip\r\n", chunks), bad},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunks), bad},
        {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks), bad},
        {"chunked then gzip on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunks),
         bad},
        {"chunked with a parameter", post("Transfer-Encoding: chunked;q=1\r\n", chunks), bad},
        {"an empty list", post("Transfer-Encoding: ,\r\n", chunks), bad},
        {"a coding that is not a token", post("Transfer-Encoding: \"chunked\"\r\n", chunks), bad},
        {"identity with a length", post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello"), both},
        {"a length with identity", post("Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "hello"), both},
        {"chunked with a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunks), both},
        {"a length with chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunks), both},
        {"chunked in HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"},
        {"bare LF in a chunk extension", post("Transfer-Encoding: chunked\r\n", "5;a\nb\r\nhello\r\n0\r\n\r\n"),
         "400 Bad Request"},
        {"bare LF in a quoted chunk extension",
         post("Transfer-Encoding: chunked\r\n", "5;a=\"\nb\"\r\nhello\r\n0\r\n\r\n"), "400 Bad Request"},
        {"bare LF in the last chunk's quoted extension",
         post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0;a=\"\n\"\r\n\r\n"), "400 Bad Request"},
        {"NUL in a quoted chunk extension",
         post("Transfer-Encoding: chunked\r\n", std::string("5;a=\"") + '\0' + "\"\r\nhello\r\n0\r\n\r\n"),
         "400 Bad Request"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {c.bytes.size() + next.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome out = ReadAll(c.bytes + next, piece, 1 << 20);
            EXPECT_EQ(out.error, c.error);
            EXPECT_TRUE(out.read.empty());
        }
    }

    // The framings that stay: chunked in any case and with blanks, a length,
    // each followed by the next request; empty lines before a request are skipped.
    struct Kept {
        const char* name;
        std::string bytes;
    };
    const std::vector<Kept> kept = {
        {"chunked", post("Transfer-Encoding: chunked\r\n", chunks)},
        {"Chunked with blanks and empty elements", post("Transfer-Encoding:  , Chunked \t\r\n", chunks)},
        {"chunked with an extension", post("Transfer-Encoding: chunked\r\n", "5;a=\"b c\";d\r\nhello\r\n0\r\n\r\n")},
        {"a length", post("Content-Length: 5\r\n", "hello")},
        {"a length, then empty lines", post("Content-Length: 5\r\n", "hello\r\n\r\n\n")},
        {"chunked, then an empty line", post("Transfer-Encoding: chunked\r\n", chunks + "\r\n")},
    };
    for (const auto& c : kept) {
        for (size_t piece : {c.bytes.size() + next.size(), size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Outcome out = ReadAll(c.bytes + next, piece, 1 << 20);
            EXPECT_EQ(out.error, "");
            ASSERT_EQ(out.read.size(), 2u);
            EXPECT_EQ(out.read[0].body, "hello");
            EXPECT_EQ(out.read[1].target, "/next");
            EXPECT_EQ(out.rest, "");
        }
    }
    EXPECT_EQ(ReadAll("\r\n\r\n" + next, 1, 0).read.size(), 1u);
    EXPECT_EQ(ReadAll("\r\n@" + next, 1, 0).error, "400 Bad Request");
}

// Arbitrary bytes, and requests cut or damaged at random, never throw or
// crash: each ends in a request, a refusal, or a wait for more.
TEST(RequestReader, ArbitraryBytesAreReadOrRefused) {
    const std::vector<std::string> seeds = {
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "GET /x?y HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n\r\n",
        "PUT http://h/p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
    };
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = seeds[round % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % (bytes.size() + 1);
            switch (rng() % 3) {
                case 0: bytes.insert(at, 1, static_cast<char>(rng() % 256)); break;
                case 1: if (at < bytes.size()) bytes.erase(at, 1 + rng() % 8); break;
                default: if (at < bytes.size()) bytes[at] = static_cast<char>(rng() % 256); break;
            }
        }
        Outcome out = ReadAll(bytes, 1 + rng() % 16, 64);
        if (!out.error.empty()) {
            EXPECT_TRUE(out.error.rfind("4", 0) == 0 || out.error.rfind("501", 0) == 0 ||
                        out.error.rfind("505", 0) == 0)
                << out.error;
        }
    }
}

}  // namespace
