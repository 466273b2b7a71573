#include "text/strconv.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace text {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool Fail(std::string* error, const char* fn, std::string_view text, const char* why) {
    if (error) *error = std::string("strconv.") + fn + ": parsing " + Quoted(text) + ": " + why;
    return false;
}

}  // namespace

bool ParseInt(std::string_view text, int64_t& out, std::string* error, int bits) {
    out = 0;
    if (text.empty()) return Fail(error, "ParseInt", text, "invalid syntax");
    size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return Fail(error, "ParseInt", text, "invalid syntax");
    const uint64_t limit = bits >= 64 ? (uint64_t{1} << 63) : (uint64_t{1} << (bits - 1));
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return Fail(error, "ParseInt", text, "invalid syntax");
        if (!overflow) {
            if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                overflow = true;
            } else {
                value = value * 10 + static_cast<uint64_t>(c - '0');
                if (value > limit) overflow = true;
            }
        }
    }
    if (overflow || (!negative && value == limit)) {
        out = negative ? static_cast<int64_t>(-static_cast<__int128>(limit)) : static_cast<int64_t>(limit - 1);
        return Fail(error, "ParseInt", text, "value out of range");
    }
    out = negative ? static_cast<int64_t>(-static_cast<__int128>(value)) : static_cast<int64_t>(value);
    return true;
}

bool ParseFloat(std::string_view text, double& out, std::string* error, int bits) {
    out = 0;
    // strtod skips leading blanks and accepts hexadecimal forms: check the
    // shape first so that only plain decimal text (or inf/nan) is accepted.
    std::string s(text);
    if (s.empty() || s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s.find("0x") != std::string::npos ||
        s.find("0X") != std::string::npos)
        return Fail(error, "ParseFloat", text, "invalid syntax");
    errno = 0;
    char* end = nullptr;
    double v = bits == 32 ? static_cast<double>(std::strtof(s.c_str(), &end)) : std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return Fail(error, "ParseFloat", text, "invalid syntax");
    if (errno == ERANGE && std::isinf(v)) {
        out = v;
        return Fail(error, "ParseFloat", text, "value out of range");
    }
    out = v;
    return true;
}

}  // namespace text
