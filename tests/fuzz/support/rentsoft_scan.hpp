#pragma once
// The reader of the software-rental partner's body that scanned the whole
// body for each name: the reference that the one-pass reader of
// integrations/rentsoft/body.hpp agrees with, byte for byte, in the unit
// tests and in the fuzz target rentsoft_body.

#include <string_view>

namespace fuzz {

// The value of the first place where name occurs in the body: from one
// character after the name up to the next "&" or the end; "" when the name
// does not occur.
inline std::string_view ScanRentsoftName(std::string_view body, std::string_view name) {
    const size_t at = body.find(name);
    if (at == std::string_view::npos) return {};
    const size_t start = at + name.size() + 1;
    if (start >= body.size()) return {};
    const size_t end = body.find('&', start);
    return body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace fuzz
