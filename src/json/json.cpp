#include "json/json.hpp"
#include "text/utf8.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {

const Value* Value::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

namespace detail {

namespace {

// Deeper documents are refused so that a hostile body cannot exhaust the stack.
constexpr int kMaxDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i) { return text::DecodeUtf8(s, i).len; }

// A byte as encoding/json's syntax errors show it: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
    static const char* hex = "0123456789abcdef";
    switch (c) {
        case '\'': return "'\\''";
        case '"': return "'\"'";
        case '\\': return "'\\\\'";
        case '\a': return "'\\a'";
        case '\b': return "'\\b'";
        case '\f': return "'\\f'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\t': return "'\\t'";
        case '\v': return "'\\v'";
        default: break;
    }
    std::string s = "'";
    if (c >= 0x20 && c < 0x7F) {
        s.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    } else if (c < 0xA0 || c == 0xAD) {
        s += "\\u00";
        s.push_back(hex[c >> 4]);
        s.push_back(hex[c & 15]);
    } else {
        AppendUtf8(s, c);  // the byte read as a Latin-1 character
    }
    s.push_back('\'');
    return s;
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    bool Document(ParseMode mode, Node& root, std::string* error) {
        SkipSpace();
        if (pos_ == s_.size()) {
            Report(error, mode == ParseMode::First ? "EOF" : "unexpected end of JSON input");
            return false;
        }
        bool ok = Value(root, 0);
        if (ok && mode == ParseMode::Whole) {
            SkipSpace();
            if (pos_ < s_.size()) ok = Syntax(s_[pos_], "after top-level value");
        }
        if (!ok) {
            if (eof_) {
                Report(error, mode == ParseMode::First ? "unexpected EOF"
                                                       : (err_.empty() ? "unexpected end of JSON input" : err_));
            } else {
                Report(error, err_);
            }
        }
        return ok;
    }

private:
    static void Report(std::string* error, const std::string& text) {
        if (error) *error = text;
    }

    bool Syntax(char c, std::string_view context) {
        err_ = "invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + std::string(context);
        return false;
    }

    // The text ended inside a value. Inside a number or a literal, encoding/json
    // reports the end as if a blank had followed.
    bool Eof(std::string_view blank_context = {}) {
        eof_ = true;
        if (!blank_context.empty()) Syntax(' ', blank_context);
        return false;
    }

    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    }

    bool Value(Node& n, int depth) {
        SkipSpace();
        if (pos_ == s_.size()) return Eof();
        n.begin = pos_;
        bool ok = false;
        char c = s_[pos_];
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) {
                err_ = "exceeded max depth";
                return false;
            }
            ok = c == '{' ? Object(n, depth) : Array(n, depth);
        } else if (c == '"') {
            n.kind = Node::Kind::String;
            ok = String(n.text);
        } else if (c == '-' || IsDigit(c)) {
            n.kind = Node::Kind::Number;
            ok = Number(n.text);
        } else if (c == 't') {
            n.kind = Node::Kind::Bool;
            n.boolean = true;
            ok = Literal("true");
        } else if (c == 'f') {
            n.kind = Node::Kind::Bool;
            ok = Literal("false");
        } else if (c == 'n') {
            ok = Literal("null");
        } else {
            return Syntax(c, "looking for beginning of value");
        }
        n.end = pos_;
        return ok;
    }

    bool Literal(std::string_view word) {
        std::string context = "in literal " + std::string(word) + " (expecting ' ')";
        for (size_t i = 0; i < word.size(); ++i, ++pos_) {
            context[context.size() - 3] = word[i];
            if (pos_ == s_.size()) return Eof(context);
            if (s_[pos_] != word[i]) return Syntax(s_[pos_], context);
        }
        return true;
    }

    bool Digits() {
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
        return true;
    }

    bool Number(std::string& text) {
        size_t start = pos_;
        if (s_[pos_] == '-') {
            ++pos_;
            if (pos_ == s_.size()) return Eof("in numeric literal");
            if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "in numeric literal");
        }
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            Digits();
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ == s_.size()) return Eof("after decimal point in numeric literal");
            if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "after decimal point in numeric literal");
            Digits();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ == s_.size()) return Eof("in exponent of numeric literal");
            if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "in exponent of numeric literal");
            Digits();
        }
        text.assign(s_.substr(start, pos_ - start));
        return true;
    }

    // Four hexadecimal digits of a \u escape at s_[at], or -1.
    int Hex4(size_t at) const {
        if (at + 4 > s_.size()) return -1;
        int v = 0;
        for (size_t i = 0; i < 4; ++i) {
            int h = HexValue(s_[at + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    bool String(std::string& out) {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ == s_.size()) return Eof();
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return Syntax(static_cast<char>(c), "in string literal");
            if (c == '\\') {
                if (!Escape(out)) return false;
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            size_t len = Utf8Length(s_, pos_);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not UTF-8
                ++pos_;
            } else {
                out.append(s_.substr(pos_, len));
                pos_ += len;
            }
        }
    }

    bool Escape(std::string& out) {
        ++pos_;  // backslash
        if (pos_ == s_.size()) return Eof();
        char e = s_[pos_];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                ++pos_;
                for (size_t i = 0; i < 4; ++i) {
                    if (pos_ + i == s_.size()) return Eof();
                    if (HexValue(s_[pos_ + i]) < 0) {
                        pos_ += i;
                        return Syntax(s_[pos_], "in \\u hexadecimal character escape");
                    }
                }
                char32_t r = static_cast<char32_t>(Hex4(pos_));
                pos_ += 4;
                if (r >= 0xD800 && r < 0xE000) {
                    // A surrogate: valid only as a high one followed by a low one.
                    int low = pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' ? Hex4(pos_ + 2) : -1;
                    if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                        pos_ += 6;
                    } else {
                        r = 0xFFFD;
                    }
                }
                AppendUtf8(out, r);
                return true;
            }
            default:
                return Syntax(e, "in string escape code");
        }
        ++pos_;
        return true;
    }

    bool Object(Node& n, int depth) {
        n.kind = Node::Kind::Object;
        ++pos_;
        SkipSpace();
        if (pos_ == s_.size()) return Eof();
        if (s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            if (s_[pos_] != '"') return Syntax(s_[pos_], "looking for beginning of object key string");
            n.keys.emplace_back();
            if (!String(n.keys.back())) return false;
            SkipSpace();
            if (pos_ == s_.size()) return Eof();
            if (s_[pos_] != ':') return Syntax(s_[pos_], "after object key");
            ++pos_;
            n.items.emplace_back();
            if (!Value(n.items.back(), depth + 1)) return false;
            SkipSpace();
            if (pos_ == s_.size()) return Eof();
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (s_[pos_] != ',') return Syntax(s_[pos_], "after object key:value pair");
            ++pos_;
            SkipSpace();
            if (pos_ == s_.size()) return Eof();
        }
    }

    bool Array(Node& n, int depth) {
        n.kind = Node::Kind::Array;
        ++pos_;
        SkipSpace();
        if (pos_ == s_.size()) return Eof();
        if (s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            n.items.emplace_back();
            if (!Value(n.items.back(), depth + 1)) return false;
            SkipSpace();
            if (pos_ == s_.size()) return Eof();
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (s_[pos_] != ',') return Syntax(s_[pos_], "after array element");
            ++pos_;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string err_;
    bool eof_ = false;
};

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

bool Parse(std::string_view text, ParseMode mode, Node& root, std::string* error) {
    Parser parser(text);
    return parser.Document(mode, root, error);
}

// ---- Encoding -------------------------------------------------------------

void Writer::Fail(std::string message) {
    if (!ok) return;
    ok = false;
    error = std::move(message);
}

void AppendInt(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendUint(std::string& out, unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void AppendFloat(Writer& w, double v, int bits) {
    if (std::isnan(v)) return w.Fail("json: unsupported value: NaN");
    if (std::isinf(v)) return w.Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    // Shortest text that reads back to the same value; exponent form only for
    // very small and very large magnitudes.
    char buf[64];
    std::to_chars_result r;
    bool exponent;
    if (bits == 32) {
        float f = static_cast<float>(v);
        float a = std::fabs(f);
        exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
        r = std::to_chars(buf, buf + sizeof buf, f,
                          exponent ? std::chars_format::scientific : std::chars_format::fixed);
    } else {
        double a = std::fabs(v);
        exponent = a != 0 && (a < 1e-6 || a >= 1e21);
        r = std::to_chars(buf, buf + sizeof buf, v,
                          exponent ? std::chars_format::scientific : std::chars_format::fixed);
    }
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];  // e-07 -> e-7
        --n;
    }
    w.out.append(buf, n);
}

void AppendRaw(Writer& w, std::string_view raw) {
    if (raw.empty()) {
        w.out += "null";
        return;
    }
    Node ignored;
    std::string error;
    if (!Parse(raw, ParseMode::Whole, ignored, &error)) {
        return w.Fail("json: error calling MarshalJSON for type json.RawMessage: " + error);
    }
    // Compact: white space outside strings dropped; <, >, & and U+2028/U+2029
    // escaped as everywhere else in the output.
    static const char* hex = "0123456789abcdef";
    bool in_string = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '<' || c == '>' || c == '&') {
            w.out += "\\u00";
            w.out.push_back(hex[c >> 4]);
            w.out.push_back(hex[c & 15]);
            continue;
        }
        if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
            w.out += "\\u202";
            w.out.push_back(hex[static_cast<unsigned char>(raw[i + 2]) & 15]);
            i += 2;
            continue;
        }
        if (in_string) {
            w.out.push_back(static_cast<char>(c));
            if (c == '\\') {
                w.out.push_back(raw[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (IsSpace(static_cast<char>(c))) continue;
        if (c == '"') in_string = true;
        w.out.push_back(static_cast<char>(c));
    }
}

void AppendValue(Writer& w, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: w.out += "null"; return;
        case Value::Kind::Bool: w.out += v.boolean ? "true" : "false"; return;
        case Value::Kind::Number: AppendFloat(w, v.number, 64); return;
        case Value::Kind::String: AppendQuoted(w.out, v.string); return;
        case Value::Kind::Array: {
            w.out.push_back('[');
            for (size_t i = 0; i < v.array.size(); ++i) {
                if (i > 0) w.out.push_back(',');
                AppendValue(w, v.array[i]);
            }
            w.out.push_back(']');
            return;
        }
        case Value::Kind::Object: {
            w.out.push_back('{');
            bool first = true;
            for (const auto& [key, e] : v.object) {
                if (!first) w.out.push_back(',');
                first = false;
                AppendQuoted(w.out, key);
                w.out.push_back(':');
                AppendValue(w, e);
            }
            w.out.push_back('}');
            return;
        }
    }
}

std::string Indent(std::string_view compact, std::string_view indent) {
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    bool need_indent = false;  // an opening bracket waits for its first element
    bool in_string = false;
    auto newline = [&] {
        out.push_back('\n');
        for (int i = 0; i < depth; ++i) out += indent;
    };
    for (size_t i = 0; i < compact.size(); ++i) {
        char c = compact[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\') {
                out.push_back(compact[++i]);
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (IsSpace(c)) continue;
        if (need_indent && c != '}' && c != ']') {
            need_indent = false;
            ++depth;
            newline();
        }
        switch (c) {
            case '{':
            case '[':
                need_indent = true;
                out.push_back(c);
                break;
            case ',':
                out.push_back(c);
                newline();
                break;
            case ':':
                out += ": ";
                break;
            case '}':
            case ']':
                if (need_indent) {
                    need_indent = false;  // {} and [] stay on one line
                } else {
                    --depth;
                    newline();
                }
                out.push_back(c);
                break;
            case '"':
                in_string = true;
                out.push_back(c);
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// ---- Decoding -------------------------------------------------------------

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

std::string_view KindName(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "bool";
        case Node::Kind::Number: return "number";
        case Node::Kind::String: return "string";
        case Node::Kind::Array: return "array";
        case Node::Kind::Object: return "object";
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

void ReadValue(Reader& r, const Node& n, Value& v) {
    Value out;
    switch (n.kind) {
        case Node::Kind::Null: break;
        case Node::Kind::Bool:
            out.kind = Value::Kind::Bool;
            out.boolean = n.boolean;
            break;
        case Node::Kind::Number:
            if (ParseFloat(n.text, 64, out.number)) {
                out.kind = Value::Kind::Number;
            } else {
                out.number = 0;
                r.TypeError("number " + n.text, "float64");
            }
            break;
        case Node::Kind::String:
            out.kind = Value::Kind::String;
            out.string = n.text;
            break;
        case Node::Kind::Array:
            out.kind = Value::Kind::Array;
            out.array.resize(n.items.size());
            for (size_t i = 0; i < n.items.size(); ++i) ReadValue(r, n.items[i], out.array[i]);
            break;
        case Node::Kind::Object:
            out.kind = Value::Kind::Object;
            for (size_t i = 0; i < n.items.size(); ++i) ReadValue(r, n.items[i], out.object[n.keys[i]]);
            break;
    }
    v = std::move(out);
}

}  // namespace detail
}  // namespace json
