#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace json {

// Appends s as a JSON string literal, quotes included, by the system's rules:
// ", \ and control characters escaped, <, > and & written as \u003c, \u003e
// and \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Appends \uXXXX, the escape of a code point up to U+FFFF (lowercase hex).
template <class Out>
void AppendUnicodeEscape(Out& out, uint32_t cp) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
    out.append(escape, sizeof escape);
}

// Appends the escape of a control character (a code point below U+0100):
// \n, \r, \t, \b and \f by their letters, any other as \u00XX.
template <class Out>
void AppendControlEscape(Out& out, unsigned char c) {
    switch (c) {
        case '\n': out.append("\\n", 2); return;
        case '\r': out.append("\\r", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\f': out.append("\\f", 2); return;
        default: AppendUnicodeEscape(out, c);
    }
}

// The escape of U+2028 (LINE SEPARATOR) or U+2029 (PARAGRAPH SEPARATOR) when
// s holds one at i (the bytes E2 80 A8 or E2 80 A9), null otherwise: "\u2028"
// or "\u2029", six bytes. JavaScript, and tools that split lines as Python's
// splitlines does, end a line at either, so every text that must stay one line
// (a JSON string, a log line) writes them escaped.
inline const char* LineSeparatorEscape(std::string_view s, size_t i) {
    if (s.size() < 3 || i > s.size() - 3 || static_cast<unsigned char>(s[i]) != 0xE2 ||
        static_cast<unsigned char>(s[i + 1]) != 0x80)
        return nullptr;
    switch (static_cast<unsigned char>(s[i + 2])) {
        case 0xA8: return "\\u2028";
        case 0xA9: return "\\u2029";
        default: return nullptr;
    }
}
constexpr size_t kLineSeparatorBytes = 3;
constexpr size_t kLineSeparatorEscapeBytes = 6;

// What a text that must stay one line (a JSON string, a log line) sees in
// the bytes at s[i], the first of them at or above 0x80: a character kept as
// it is, a byte that is no part of well-formed UTF-8 (an overlong form, a
// surrogate, a value above U+10FFFF, a cut sequence, a stray continuation
// byte), a C1 control (U+0080..U+009F: NEL ends a line for some tools, CSI
// starts a terminal command) or U+2028 or U+2029. One decoder
// (text::DecodeUtf8) decides for every such text.
struct WideChar {
    enum Kind { kText, kInvalid, kControl, kSeparator };
    Kind kind;
    uint32_t cp;  // the code point; the byte itself for kInvalid
    size_t len;   // bytes it takes: 1 for kInvalid
};
inline WideChar WideCharAt(std::string_view s, size_t i) {
    const text::Utf8Char c = text::DecodeUtf8(s, i);
    if (c.len == 0) return {WideChar::kInvalid, static_cast<unsigned char>(s[i]), 1};
    if (c.cp <= 0x9F) return {WideChar::kControl, c.cp, c.len};
    if (c.cp == 0x2028 || c.cp == 0x2029) return {WideChar::kSeparator, c.cp, c.len};
    return {WideChar::kText, c.cp, c.len};
}

// What AppendQuotedTo escapes: the system's JSON rules (every reply, body and
// record), or those and DEL and the C1 controls as well (the JSON form of a
// log line, which no byte may break for a tool that splits lines at NEL, or
// make a command of for a terminal that shows it).
enum class Controls { Json, Every };

// AppendQuoted into any output with push_back(char) and append(const char*,
// size_t). Allocates nothing itself: with an output that does not allocate
// either, it may run in a signal handler. Bytes that need no escape are
// appended a run at a time.
template <class Out>
void AppendQuotedTo(Out& out, std::string_view s, Controls controls = Controls::Json) {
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
                    if (c >= 0x20 && (c != 0x7F || controls == Controls::Json)) {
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
        const WideChar w = WideCharAt(s, i);
        if (w.kind == WideChar::kText || (w.kind == WideChar::kControl && controls == Controls::Json)) {
            i += w.len;
            continue;
        }
        endRun();
        if (w.kind == WideChar::kInvalid)
            out.append("\\ufffd", 6);
        else
            AppendUnicodeEscape(out, w.cp);
        run = i += w.len;
    }
    endRun();
    out.push_back('"');
}

}  // namespace json
