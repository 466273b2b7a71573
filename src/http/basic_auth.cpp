#include "http/basic_auth.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "text/base64.hpp"

namespace http {

namespace {

// Standard Base64 with padding; line breaks are ignored as mail encoders put
// them in. Anything else outside the alphabet, or a length that is not a
// whole number of groups, fails.
std::optional<std::string> DecodeBase64(std::string_view in) {
    std::string text;
    text.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') text.push_back(c);
    return text::DecodeBase64(text, false);
}

}  // namespace

std::optional<BasicCredentials> BasicAuth(const Request& req) {
    // One set of credentials per request: a second Authorization line (which
    // one would decide?) makes the credentials unreadable.
    const std::vector<std::string> lines = req.headers.Values("Authorization");
    if (lines.size() != 1) return std::nullopt;
    const std::string& header = lines.front();
    constexpr std::string_view kScheme = "Basic ";
    if (header.size() < kScheme.size() || !EqualFold(std::string_view(header).substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    auto decoded = DecodeBase64(std::string_view(header).substr(kScheme.size()));
    if (!decoded) return std::nullopt;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace http
