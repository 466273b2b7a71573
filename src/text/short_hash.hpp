#pragma once
// A stable short tag of a text (FNV-1a, 64 bits, as 16 lower-case hexadecimal
// digits): for names that must be cut to a length and stay distinct. Not a
// cryptographic digest.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace text {

inline std::string ShortHash(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace text
