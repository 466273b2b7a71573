// The server's request reader (head and body framing, the limits) on
// arbitrary bytes, delivered in pieces of a size the input's first byte
// chooses: every request read keeps within the limits, and every refusal is
// one of the server's error replies. The headers of each request read are
// then read as the handlers read them: the client address (an address, or
// the peer's; the fuzz program takes the peer for a trusted proxy, so that
// the forwarded headers are read) and Basic credentials.

#include <string>

#include "fuzz_target.hpp"
#include "http/basic_auth.hpp"
#include "http/client_address.hpp"
#include "http/request_reader.hpp"

FUZZ_TARGET(http_request) {
#ifdef PORTAL_FUZZ_BUILD
    // Not in the replay of the unit tests, whose other tests set the proxies.
    static const bool proxies = (http::ConfigureTrustedProxies("127.0.0.1"), true);
    (void)proxies;
#endif
    if (data.empty()) return;
    const size_t piece = 1 + static_cast<unsigned char>(data[0]) % 64;
    constexpr size_t kBodyLimit = 4096;
    const std::string error = http::ReadRequests(data.substr(1), piece, kBodyLimit, [](http::Request& req) {
        FUZZ_CHECK(req.body.size() <= kBodyLimit);
        FUZZ_CHECK(req.target.size() <= http::kMaxRequestLine);
        FUZZ_CHECK(!req.method.empty());
        req.remote_addr = "127.0.0.1:4000";
        const auto client = http::ClientAddress(req);
        FUZZ_CHECK(!client || *client == req.remote_addr ||
                   http::ParseIPAddress(http::AddressWithoutPort(*client)).has_value());
        const auto creds = http::BasicAuth(req);
        FUZZ_CHECK(!creds || req.headers.Values("Authorization").size() == 1);
    });
    FUZZ_CHECK(error.empty() || error.rfind("400 Bad Request", 0) == 0 || error.rfind("413 ", 0) == 0 ||
               error.rfind("414 ", 0) == 0 || error.rfind("431 ", 0) == 0 || error.rfind("501 ", 0) == 0 ||
               error.rfind("505 ", 0) == 0);
}
