#include "json/json.hpp"
#include "text/utf8.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {

namespace {

// The containers open in a document, innermost last: the first levels in
// place, so that a usual shallow document costs no allocation, the deeper
// ones on the heap (never on the native stack).
template <class T>
class Levels {
public:
    bool empty() const { return size_ == 0; }
    T& back() { return size_ <= kInPlace ? near_[size_ - 1] : far_[size_ - kInPlace - 1]; }
    void push(const T& level) {
        if (size_ < kInPlace) {
            near_[size_] = level;
        } else {
            far_.push_back(level);
        }
        ++size_;
    }
    void pop() {
        if (size_ > kInPlace) far_.pop_back();
        --size_;
    }

private:
    static constexpr size_t kInPlace = 16;
    T near_[kInPlace];
    std::vector<T> far_;
    size_t size_ = 0;
};

// v's scalar part (kind, bool, number, string) copied into out.
void CopyScalar(const Value& v, Value& out) {
    out.kind = v.kind;
    out.boolean = v.boolean;
    out.number = v.number;
    out.string = v.string;
}

bool HasElements(const Value& v) { return !v.array.empty() || !v.object.empty(); }

}  // namespace

Value::Value(const Value& other) {
    // Level by level from a list of the copies still to fill: an element's
    // copy is added to its parent whole (scalar part first), so its address
    // holds while it waits in the list.
    std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        CopyScalar(*from, *to);
        to->array.resize(from->array.size());
        for (size_t i = 0; i < from->array.size(); ++i) pending.emplace_back(&from->array[i], &to->array[i]);
        for (const auto& [key, e] : from->object)
            pending.emplace_back(&e, &to->object.try_emplace(to->object.end(), key)->second);
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

// Values being destroyed inside one another on this thread.
thread_local int t_destroying = 0;

Value::~Value() {
    if (!HasElements(*this)) return;
    // A shallow tree is destroyed as usual, each value in its parent's
    // destructor, down to this many levels.
    constexpr int kNativeLevels = 16;
    if (t_destroying < kNativeLevels) {
        ++t_destroying;
        array.clear();
        object.clear();
        --t_destroying;
        return;
    }
    // Below them, the elements that hold elements of their own are taken
    // out, level by level, and each is destroyed once it holds none: no
    // destructor here runs another one more than a level deeper.
    std::vector<Value> pending;
    auto takeOut = [&pending](Value& v) {
        for (Value& e : v.array)
            if (HasElements(e)) pending.push_back(std::move(e));
        for (auto& member : v.object)
            if (HasElements(member.second)) pending.push_back(std::move(member.second));
    };
    takeOut(*this);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        takeOut(v);
    }
}

const Value* Value::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

namespace detail {

namespace {

// Deeper documents are refused, as encoding/json refuses them (its
// maxNestingDepth): a text of 10,000 nested arrays or objects is read, one
// more level is a syntax error.
constexpr size_t kMaxDepth = 10000;

// What the decoded values of a text may take: this many bytes per byte of
// text, and the floor besides, so that small texts are never refused. With
// the moment a growing vector holds its old and new storage at once, a
// decoding peaks at about 8 bytes per byte of text.
constexpr size_t kBudgetPerByte = 6;
constexpr size_t kBudgetFloor = size_t{1} << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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
        text::AppendUtf8(s, c);  // the byte read as a Latin-1 character
    }
    s.push_back('\'');
    return s;
}

// The syntax check: encoding/json's scanner. The containers open at the
// cursor are kept on a stack of bits (object or array), not on the native
// stack, so a deep text takes no more of it than a flat one.
class Checker {
public:
    explicit Checker(std::string_view s) : s_(s) {}

    bool Document(ParseMode mode, size_t* end, std::string* error) {
        SkipSpace();
        if (pos_ == s_.size()) {
            Report(error, mode == ParseMode::First ? "EOF" : "unexpected end of JSON input");
            return false;
        }
        bool ok = Value();
        if (ok && end) *end = pos_;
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

    // One value, with everything nested in it.
    bool Value() {
        size_t depth = 0;  // containers open around the cursor
        while (true) {
            // A value is due at the cursor.
            SkipSpace();
            if (pos_ == s_.size()) return Eof();
            const char c = s_[pos_];
            bool opened = false;
            if (c == '{' || c == '[') {
                if (depth == kMaxDepth) return Syntax(c, "exceeded max depth");
                ++pos_;
                SkipSpace();
                if (pos_ == s_.size()) return Eof();
                if (s_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;  // {} or []
                } else {
                    Push(depth++, c == '{');
                    opened = true;
                }
            } else if (!Scalar(c)) {
                return false;
            }
            // After a value, or in a container just opened: on to the next
            // value, closing the containers that end here.
            while (true) {
                if (depth == 0) return true;
                const bool object = IsObject(depth - 1);
                if (!opened) {
                    SkipSpace();
                    if (pos_ == s_.size()) return Eof();
                    const char d = s_[pos_];
                    if (d == (object ? '}' : ']')) {
                        ++pos_;
                        --depth;
                        continue;
                    }
                    if (d != ',') return Syntax(d, object ? "after object key:value pair" : "after array element");
                    ++pos_;
                    if (object) {
                        SkipSpace();
                        if (pos_ == s_.size()) return Eof();
                    }
                }
                if (object && !Key()) return false;
                break;
            }
        }
    }

    void Push(size_t level, bool object) {
        std::uint64_t& word = object_[level / 64];
        const std::uint64_t bit = std::uint64_t{1} << (level % 64);
        if (level % 64 == 0) word = 0;
        word = object ? word | bit : word & ~bit;
    }
    bool IsObject(size_t level) const { return (object_[level / 64] >> (level % 64)) & 1; }

    // At a member name (after '{' or ','): the name and the ':' after it.
    bool Key() {
        if (s_[pos_] != '"') return Syntax(s_[pos_], "looking for beginning of object key string");
        if (!String()) return false;
        SkipSpace();
        if (pos_ == s_.size()) return Eof();
        if (s_[pos_] != ':') return Syntax(s_[pos_], "after object key");
        ++pos_;
        return true;
    }

    // A value that is no container, starting with c.
    bool Scalar(char c) {
        if (c == '"') return String();
        if (c == '-' || IsDigit(c)) return Number();
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        return Syntax(c, "looking for beginning of value");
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

    void Digits() {
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }

    bool Number() {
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
        return true;
    }

    bool String() {
        ++pos_;  // opening quote
        while (true) {
            if (pos_ == s_.size()) return Eof();
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return Syntax(static_cast<char>(c), "in string literal");
            ++pos_;
            if (c != '\\') continue;  // bytes that are not UTF-8 are replaced when decoded
            if (pos_ == s_.size()) return Eof();
            switch (s_[pos_]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    ++pos_;
                    break;
                case 'u':
                    ++pos_;
                    for (size_t i = 0; i < 4; ++i) {
                        if (pos_ == s_.size()) return Eof();
                        if (HexValue(s_[pos_]) < 0) return Syntax(s_[pos_], "in \\u hexadecimal character escape");
                        ++pos_;
                    }
                    break;
                default:
                    return Syntax(s_[pos_], "in string escape code");
            }
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::string err_;
    bool eof_ = false;
    // Of each open container, a bit: an object (else an array). Not cleared
    // up front (a check of a short text must not pay for the deepest one):
    // each word is cleared as its first level opens.
    std::uint64_t object_[(kMaxDepth + 63) / 64];
};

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

bool Check(std::string_view text, ParseMode mode, size_t* end, std::string* error) {
    Checker checker(text);
    return checker.Document(mode, end, error);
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
    std::string error;
    if (!Check(raw, ParseMode::Whole, nullptr, &error)) {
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

void AppendValue(Writer& w, const Value& top) {
    // The containers being written, innermost last, each with its next element.
    struct Open {
        const Value* v;
        size_t index;
        std::map<std::string, Value>::const_iterator member;
    };
    Levels<Open> open;
    const Value* v = &top;
    while (true) {
        switch (v->kind) {
            case Value::Kind::Null: w.out += "null"; break;
            case Value::Kind::Bool: w.out += v->boolean ? "true" : "false"; break;
            case Value::Kind::Number: AppendFloat(w, v->number, 64); break;
            case Value::Kind::String: AppendQuoted(w.out, v->string); break;
            case Value::Kind::Array:
                w.out.push_back('[');
                open.push({v, 0, {}});
                break;
            case Value::Kind::Object:
                w.out.push_back('{');
                open.push({v, 0, v->object.begin()});
                break;
        }
        // The next element to write, closing the containers that end here.
        v = nullptr;
        while (!open.empty() && !v) {
            Open& o = open.back();
            if (o.v->kind == Value::Kind::Array) {
                if (o.index < o.v->array.size()) {
                    if (o.index > 0) w.out.push_back(',');
                    v = &o.v->array[o.index++];
                } else {
                    w.out.push_back(']');
                    open.pop();
                }
            } else if (o.member != o.v->object.end()) {
                if (o.index++ > 0) w.out.push_back(',');
                AppendQuoted(w.out, o.member->first);
                w.out.push_back(':');
                v = &o.member->second;
                ++o.member;
            } else {
                w.out.push_back('}');
                open.pop();
            }
        }
        if (!v) return;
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

}  // namespace detail
}  // namespace json
