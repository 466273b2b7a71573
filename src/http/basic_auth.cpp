#include "http/basic_auth.hpp"

#include <openssl/crypto.h>

#include <cstdint>

namespace http {

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with padding; line breaks are ignored as mail encoders put
// them in. Anything else outside the alphabet, or a length that is not a
// whole number of groups, fails.
std::optional<std::string> DecodeBase64(std::string_view in) {
    std::string text;
    text.reserve(in.size());
    for (char c : in)
        if (c != '\r' && c != '\n') text.push_back(c);
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        size_t pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            int v = j < 4 - pad ? Base64Value(text[i + j]) : 0;
            if (v < 0) return std::nullopt;
            group = group << 6 | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace

std::optional<BasicCredentials> BasicAuth(const Request& req) {
    if (!req.headers.Has("Authorization")) return std::nullopt;
    const std::string header = req.headers.Get("Authorization");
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
