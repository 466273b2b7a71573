// The decoder: the cursor over checked text, strings and numbers, member
// names, dynamic values, and the budget of what a text may decode to.

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "json/detail.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

namespace json::detail {

namespace {

// What the decoded values of a text may take: this many bytes per byte of
// text, and the floor besides, so that small texts are never refused. With
// the moment a growing vector holds its old and new storage at once, a
// decoding peaks at about 8 bytes per byte of text.
constexpr size_t kBudgetPerByte = 6;
constexpr size_t kBudgetFloor = size_t{1} << 20;

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) { return text::DecodeUtf8(s, i).len; }

// Four hexadecimal digits at s[at], or -1.
int Hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t i = 0; i < 4; ++i) {
        int h = HexValue(s[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Decodes the string literal at s[pos] (checked text), appending its bytes to
// out, and moves pos past it: escapes resolved, a surrogate that is not half
// of a pair and each byte that is not UTF-8 replaced by U+FFFD.
void DecodeString(std::string_view s, size_t& pos, std::string& out) {
    ++pos;  // opening quote
    while (pos < s.size()) {
        size_t run = pos;
        while (run < s.size() && s[run] != '"' && s[run] != '\\' && static_cast<unsigned char>(s[run]) < 0x80) ++run;
        out.append(s.substr(pos, run - pos));
        pos = run;
        if (pos == s.size()) return;
        const char c = s[pos];
        if (c == '"') {
            ++pos;
            return;
        }
        if (c != '\\') {
            size_t len = Utf8Length(s, pos);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
                ++pos;
            } else {
                out.append(s.substr(pos, len));
                pos += len;
            }
            continue;
        }
        if (++pos == s.size()) return;
        const char e = s[pos++];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                int h = Hex4(s, pos);
                if (h < 0) return;
                char32_t r = static_cast<char32_t>(h);
                pos += 4;
                if (r >= 0xD800 && r < 0xE000) {
                    // A surrogate: valid only as a high one followed by a low one.
                    int low = pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u' ? Hex4(s, pos + 2) : -1;
                    if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                        pos += 6;
                    } else {
                        r = 0xFFFD;
                    }
                }
                text::AppendUtf8(out, r);
                break;
            }
            default: out.push_back(e); break;  // " \ /
        }
    }
}

// strtod in the "C" locale, whatever the process locale is.
locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// The folded form of the name unit at s[i] (advancing i): ASCII letters upper
// case, U+017F (long s) as 'S', U+212A (Kelvin sign) as 'K', other bytes as they are.
unsigned char FoldNext(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
        i += 2;
        return 'S';
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
        i += 3;
        return 'K';
    }
    ++i;
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

}  // namespace

void Reader::TypeError(std::string_view what, std::string_view type) {
    if (failed) return;
    std::string where;
    if (path.empty()) {
        where = "Go value";
    } else {
        where = "Go struct field ";
        for (auto name : path) {
            where.push_back('.');
            where += name;
        }
    }
    Fail("json: cannot unmarshal " + std::string(what) + " into " + where + " of type " + std::string(type));
}

void Reader::Fail(std::string message) {
    if (failed) return;
    failed = true;
    error = std::move(message);
}

bool Reader::Charge(size_t bytes) {
    if (exhausted) return false;
    if (bytes <= budget) {
        budget -= bytes;
        return true;
    }
    exhausted = true;
    error = "json: value too large to decode (more than " + std::to_string(BudgetFor(src.size())) +
            " bytes for " + std::to_string(src.size()) + " bytes of text)";
    return false;
}

void Reader::SkipSpace() {
    while (pos < src.size() && IsSpace(src[pos])) ++pos;
}

Kind Reader::Peek() {
    SkipSpace();
    if (pos == src.size()) return Kind::Null;
    switch (src[pos]) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default: return Kind::Number;
    }
}

void Reader::Skip() {
    SkipSpace();
    if (pos == src.size()) return;
    const char c = src[pos];
    if (c == '"') {
        ++pos;
        while (pos < src.size() && src[pos] != '"') pos += src[pos] == '\\' ? 2 : 1;
        pos = std::min(pos + 1, src.size());
        return;
    }
    if (c != '{' && c != '[') {
        while (pos < src.size() && !IsSpace(src[pos]) && src[pos] != ',' && src[pos] != ']' && src[pos] != '}') ++pos;
        return;
    }
    // A container: count brackets, stepping over strings whole.
    size_t depth = 0;
    while (pos < src.size()) {
        const char d = src[pos];
        if (d == '"') {
            Skip();
            continue;
        }
        ++pos;
        if (d == '{' || d == '[') {
            ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
            return;
        }
    }
}

std::string_view Reader::NumberText() {
    SkipSpace();
    const size_t start = pos;
    while (pos < src.size() && (IsDigit(src[pos]) || src[pos] == '-' || src[pos] == '+' || src[pos] == '.' ||
                                src[pos] == 'e' || src[pos] == 'E'))
        ++pos;
    return src.substr(start, pos - start);
}

void Reader::String(std::string& out) {
    SkipSpace();
    if (pos < src.size() && src[pos] == '"') DecodeString(src, pos, out);
}

std::string_view Reader::Key(std::string& scratch) {
    SkipSpace();
    std::string_view key;
    const size_t start = pos + 1;
    size_t end = start;
    while (end < src.size() && src[end] != '"' && src[end] != '\\' && static_cast<unsigned char>(src[end]) < 0x80)
        ++end;
    if (end < src.size() && src[end] == '"') {
        key = src.substr(start, end - start);
        pos = end + 1;
    } else {
        scratch.clear();
        String(scratch);
        key = scratch;
    }
    SkipSpace();
    if (pos < src.size() && src[pos] == ':') ++pos;
    return key;
}

bool Reader::Bool() {
    SkipSpace();
    const bool value = pos < src.size() && src[pos] == 't';
    pos = std::min(pos + (value ? 4 : 5), src.size());
    return value;
}

void Reader::Null() {
    SkipSpace();
    pos = std::min(pos + 4, src.size());
}

bool Reader::Next(char close, bool& first) {
    SkipSpace();
    if (first) {
        first = false;
        ++pos;  // the opening bracket
        SkipSpace();
    } else if (pos < src.size() && src[pos] == ',') {
        ++pos;
        SkipSpace();
    }
    if (pos >= src.size()) return false;
    if (src[pos] == close) {
        ++pos;
        return false;
    }
    return true;
}

std::string_view KindName(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "bool";
        case Kind::Number: return "number";
        case Kind::String: return "string";
        case Kind::Array: return "array";
        case Kind::Object: return "object";
    }
    return "value";
}

bool ParseInt(std::string_view literal, long long& v) {
    const char* end = literal.data() + literal.size();
    auto r = std::from_chars(literal.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
}

bool ParseUint(std::string_view literal, unsigned long long& v) {
    const char* end = literal.data() + literal.size();
    auto r = std::from_chars(literal.data(), end, v);
    return r.ec == std::errc() && r.ptr == end;
}

bool ParseFloat(std::string_view literal, int bits, double& v) {
    const char* end = literal.data() + literal.size();
    std::from_chars_result r;
    if (bits == 32) {
        float f = 0;
        r = std::from_chars(literal.data(), end, f, std::chars_format::general);
        v = f;
    } else {
        r = std::from_chars(literal.data(), end, v, std::chars_format::general);
    }
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Out of range covers underflow too, which reads as 0 or a subnormal
        // number; only overflow is an error.
        std::string s(literal);
        v = bits == 32 ? strtof_l(s.c_str(), nullptr, CLocale()) : strtod_l(s.c_str(), nullptr, CLocale());
        return !std::isinf(v);
    }
    return r.ec == std::errc() && std::isfinite(v);
}

bool EqualFold(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (FoldNext(a, i) != FoldNext(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

void ReadValue(Reader& r, Value& v) {
    // The containers being filled, innermost last. An element's address is
    // kept only while it is filled: its parent grows once it is complete.
    struct Open {
        Value* v;
        bool first;
    };
    Levels<Open> open;
    std::string scratch;
    Value out;
    Value* at = &out;  // where the value at the cursor goes
    while (true) {
        switch (r.Peek()) {
            case Kind::Null: r.Null(); break;
            case Kind::Bool:
                at->kind = Value::Kind::Bool;
                at->boolean = r.Bool();
                break;
            case Kind::Number: {
                const std::string_view literal = r.NumberText();
                if (ParseFloat(literal, 64, at->number)) {
                    at->kind = Value::Kind::Number;
                } else {
                    at->number = 0;
                    r.TypeError("number " + std::string(literal), "float64");
                }
                break;
            }
            case Kind::String:
                at->kind = Value::Kind::String;
                r.String(at->string);
                r.Charge(at->string.size());
                break;
            case Kind::Array:
                at->kind = Value::Kind::Array;
                open.push({at, true});
                break;
            case Kind::Object:
                at->kind = Value::Kind::Object;
                open.push({at, true});
                break;
        }
        // The next element, closing the containers that end here.
        at = nullptr;
        while (!open.empty() && !at) {
            if (r.exhausted) return;  // v stays as it was
            Open& o = open.back();
            if (o.v->kind == Value::Kind::Array) {
                if (!r.Next(']', o.first)) {
                    open.pop();
                } else if (Grow(r, o.v->array)) {
                    at = &o.v->array.emplace_back();
                }
            } else if (!r.Next('}', o.first)) {
                open.pop();
            } else {
                const std::string_view key = r.Key(scratch);
                if (r.Charge(kMapNodeSize<decltype(out.object)> + key.size())) {
                    auto [member, added] = o.v->object.try_emplace(std::string(key));
                    if (!added) member->second = Value{};  // a repeated name: the last value counts
                    at = &member->second;
                }
            }
        }
        if (r.exhausted) return;
        if (!at) break;
    }
    v = std::move(out);
}

bool ReadWholeString(std::string_view text, std::string& out) {
    if (!Check(text, ParseMode::Whole, nullptr, nullptr)) return false;
    Reader r;
    r.src = text;
    if (r.Peek() != Kind::String) return false;
    out.clear();
    r.String(out);
    return true;
}

size_t BudgetFor(size_t text_size) { return text_size * kBudgetPerByte + kBudgetFloor; }

}  // namespace json::detail
