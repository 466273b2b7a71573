// The syntax check: encoding/json's scanner, with its error texts.

#include <cstdint>
#include <string>

#include "json/detail.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"

namespace json::detail {

namespace {

// Deeper documents are refused, as encoding/json refuses them (its
// maxNestingDepth): a text of 10,000 nested arrays or objects is read, one
// more level is a syntax error.
constexpr size_t kMaxDepth = 10000;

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

}  // namespace

bool Check(std::string_view text, ParseMode mode, size_t* end, std::string* error) {
    Checker checker(text);
    return checker.Document(mode, end, error);
}

}  // namespace json::detail
