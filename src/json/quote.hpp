#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace json {

// Appends s as a JSON string literal, quotes included, by the system's rules:
// ", \ and control characters escaped, <, > and & written as \u003c, \u003e
// and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// AppendQuoted into any output with push_back(char) and append(const char*,
// size_t). Allocates nothing itself: with an output that does not allocate
// either, it may run in a signal handler. Bytes that need no escape are
// appended a run at a time.
template <class Out>
void AppendQuotedTo(Out& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0, run = 0;  // s[run, i) is appended as it is
    auto endRun = [&] {
        if (i > run) out.append(s.data() + run, i - run);
    };
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            const char* escape = nullptr;
            switch (c) {
                case '"': escape = "\\\""; break;
                case '\\': escape = "\\\\"; break;
                case '\n': escape = "\\n"; break;
                case '\r': escape = "\\r"; break;
                case '\t': escape = "\\t"; break;
                case '\b': escape = "\\b"; break;
                case '\f': escape = "\\f"; break;
                case '<': escape = "\\u003c"; break;
                case '>': escape = "\\u003e"; break;
                case '&': escape = "\\u0026"; break;
                default:
                    if (c >= 0x20) {
                        ++i;
                        continue;
                    }
            }
            endRun();
            if (escape) {
                out.append(escape, std::char_traits<char>::length(escape));
            } else {
                const char control[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(control, sizeof control);
            }
            run = ++i;
            continue;
        }
        const size_t len = text::DecodeUtf8(s, i).len;
        if (len == 0) {
            endRun();
            out.append("\\ufffd", 6);
            run = ++i;
            continue;
        }
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            endRun();
            out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
            run = i += 3;
            continue;
        }
        i += len;
    }
    endRun();
    out.push_back('"');
}

}  // namespace json
