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

// Appends the escape of a control character (a code point below U+0100):
// \n, \r, \t, \b and \f by their letters, any other as \u00XX.
template <class Out>
void AppendControlEscape(Out& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '\n': out.append("\\n", 2); return;
        case '\r': out.append("\\r", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\f': out.append("\\f", 2); return;
        default: break;
    }
    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    out.append(escape, sizeof escape);
}

// AppendQuoted into any output with push_back(char) and append(const char*,
// size_t). Allocates nothing itself: with an output that does not allocate
// either, it may run in a signal handler. Bytes that need no escape are
// appended a run at a time.
template <class Out>
void AppendQuotedTo(Out& out, std::string_view s) {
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
            if (escape)
                out.append(escape, std::char_traits<char>::length(escape));
            else
                AppendControlEscape(out, c);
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
