#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends s as a JSON string literal, quotes included, by the system's rules:
// ", \ and control characters escaped, <, > and & written as \u003c, \u003e
// and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace json
