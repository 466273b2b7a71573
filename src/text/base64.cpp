#include "text/base64.hpp"

#include <cstdint>

namespace text {

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, bool strict) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=') ++pad;
            if (pad == 1 && text[i + 2] == '=') ++pad;
        }
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            int v = j < 4 - pad ? Base64Value(text[i + j]) : 0;
            if (v < 0) return std::nullopt;  // also "=" anywhere but the end
            group = group << 6 | static_cast<uint32_t>(v);
        }
        if (strict && ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)))
            return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace text
