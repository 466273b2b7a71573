// The encoder: numbers, raw and dynamic values, and the indented form.

#include <charconv>
#include <cmath>
#include <map>
#include <string>

#include "json/detail.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"

namespace json::detail {

// Keeps the first error: later calls change nothing. Writing carries on after a failure, so out
// may hold partial text, which Marshal drops once it sees ok is false.
void Writer::Fail(std::string message) {
    if (!ok) return;
    ok = false;
    error = std::move(message);
}

void AppendInt(std::string& out, long long v) {
    // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
    // to_chars cannot run out of room here. It writes no terminating null, hence the length taken
    // from r.ptr.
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
        // Narrowed before formatting so that the digits are the shortest for a float: 0.1f gives
        // 0.1, where its double value would give 0.10000000149011612.
        float f = static_cast<float>(v);
        float a = std::fabs(f);
        exponent = a != 0 && (a < 1e-6f || a >= 1e21f);
        r = std::to_chars(buf, buf + sizeof buf, f,
                          exponent ? std::chars_format::scientific : std::chars_format::fixed);
    } else {
        double a = std::fabs(v);
        // Zero is kept out of the exponent form by the first test. 1e20 is written as
        // 100000000000000000000, 1e21 as 1e+21.
        exponent = a != 0 && (a < 1e-6 || a >= 1e21);
        r = std::to_chars(buf, buf + sizeof buf, v,
                          exponent ? std::chars_format::scientific : std::chars_format::fixed);
    }
    size_t n = static_cast<size_t>(r.ptr - buf);
    // to_chars writes at least two exponent digits. Only negative exponents can carry a leading
    // zero here, since positive ones start at 21; e-10 has a 1 in that place and stays.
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
    // Checked before anything is appended, so invalid text adds nothing to the output. The loop
    // below relies on this check for its string and escape handling.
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
        if (const char* escape = LineSeparatorEscape(raw, i)) {
            w.out.append(escape, kLineSeparatorEscapeBytes);
            // The loop's own ++i steps over the last byte of the separator.
            i += kLineSeparatorBytes - 1;
            continue;
        }
        if (in_string) {
            w.out.push_back(static_cast<char>(c));
            if (c == '\\') {
                // The escaped character is copied along with its backslash, so that \" does not
                // end the string. Valid text has a character after each backslash, which keeps ++i
                // in range.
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

// Walks the tree in one loop instead of recursing, so depth costs no native stack. For [1,[]], the
// outer array is opened and 1 written, then a comma and the inner array, which closes at once; the
// outer one closes next and the walk returns.
void AppendValue(Writer& w, const Value& top) {
    // The containers being written, innermost last, each with its next element.
    struct Open {
        const Value* v;
        size_t index;
        // Used for objects only; arrays go by index.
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
            // Fetched anew on each pass, because pop ends the level it refers to.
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
                // For an object, index only tells whether a comma is due; member holds the
                // position.
                if (o.index++ > 0) w.out.push_back(',');
                AppendQuoted(w.out, o.member->first);
                w.out.push_back(':');
                v = &o.member->second;
                // Advanced before the value is written, so the walk resumes at the next member
                // once that value is done.
                ++o.member;
            } else {
                w.out.push_back('}');
                open.pop();
            }
        }
        if (!v) return;
    }
}

// Expects valid JSON, as it checks no syntax itself. With a tab, {"a":[]} puts "a": [] on its own
// line at depth 1 and the closing brace at depth 0.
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
        // Runs before the switch, so in [[1]] the second bracket first indents itself and then
        // sets need_indent again for its own content.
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
                    // Depth was never raised for an empty container, so it is not lowered either.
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

}  // namespace json::detail
