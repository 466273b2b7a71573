// Values read from result rows into records: the conversions of a column
// value into a member, their errors, and rows read by column name.

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "db/database.hpp"

namespace db {

namespace detail {

namespace {

// Quotes text the way the errors show values: "..." with \" \\ and escapes.
std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    // Bytes are taken unsigned: those from 0x80 up, as in UTF-8 text, then fail the test for c <
    // 0x20 and pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Gives the shortest text that reads back as the same double: 3.0 becomes 3, 2.5 stays 2.5. Such a
// text has at most 24 characters, so the buffer suffices and the result code is not looked at.
std::string formatDouble(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// The value as text, as a string member would receive it.
std::string asString(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Int: return std::to_string(v.i);
        case Value::Kind::Uint: return std::to_string(v.u);
        case Value::Kind::Double: return formatDouble(v.d);
        case Value::Kind::Bytes: return v.bytes;
        case Value::Kind::Null: break;
    }
    return {};
}

const char* sourceType(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Int: return "int64";
        case Value::Kind::Uint: return "uint64";
        case Value::Kind::Double: return "float64";
        case Value::Kind::Bytes: return "[]uint8";
        case Value::Kind::Null: break;
    }
    return "nil";
}

// True means failure to the caller: the value is NULL and the cause is written. Each ConvertInto
// in this file asks it first, so the readers above and below get no NULL from them.
bool nullInto(const Value& v, const char* type, std::string* cause) {
    if (v.kind != Value::Kind::Null) return false;
    if (cause) *cause = std::string("converting NULL to ") + type + " is unsupported";
    return true;
}

// Always returns false, so that a caller can report and fail in one return statement. For the text
// 12x read as int32 the cause ends with ("12x") to a int32: invalid syntax.
bool conversionError(const Value& v, const char* type, const char* why, std::string* cause) {
    if (cause) {
        *cause = std::string("converting driver.Value type ") + sourceType(v) + " (" + quote(asString(v)) +
                 ") to a " + type + ": " + why;
    }
    return false;
}

// The value's text s as a number: an optional '+' (one), then what
// from_chars reads, nothing after it.
template <class N>
bool readNumber(const Value& v, const std::string& s, N& out, const char* type, std::string* cause) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first == '+') return conversionError(v, type, "invalid syntax", cause);
    N value{};
    auto res = std::from_chars(first, last, value);
    // The end is checked before the range, since from_chars passes all the digits even when the
    // number does not fit: for int32, 99999999999 is out of range but 99999999999x is invalid
    // syntax. A text without a number leaves ptr at its start and fails here too.
    if (res.ptr != last) return conversionError(v, type, "invalid syntax", cause);
    if (res.ec == std::errc::result_out_of_range) return conversionError(v, type, "value out of range", cause);
    if (res.ec != std::errc()) return conversionError(v, type, "invalid syntax", cause);
    out = value;
    return true;
}

// Decimal integer: optional sign and digits, nothing else.
template <class I>
bool readInt(const Value& v, I& out, const char* type, std::string* cause) {
    if (v.kind == Value::Kind::Int) {
        if (v.i < std::numeric_limits<I>::min() || v.i > std::numeric_limits<I>::max()) {
            return conversionError(v, type, "value out of range", cause);
        }
        out = static_cast<I>(v.i);
        return true;
    }
    if (v.kind == Value::Kind::Uint) {
        // The limit is cast so that both sides are unsigned; 9223372036854775808 is the first
        // value refused for int64.
        if (v.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
            return conversionError(v, type, "value out of range", cause);
        }
        out = static_cast<I>(v.u);
        return true;
    }
    // Text is read in place; other kinds as their text.
    std::string text;
    // With NULL turned away earlier, this is a double: 3.0 gives the text 3 and is accepted, 2.5
    // stops at the point and is refused as invalid syntax.
    if (v.kind != Value::Kind::Bytes) text = asString(v);
    return readNumber(v, v.kind == Value::Kind::Bytes ? v.bytes : text, out, type, cause);
}

// Integers are converted directly, and beyond 2^53 they may lose their last digits. Text goes
// through readNumber, which for a double also takes an exponent, as in 1.5e3.
bool readDouble(const Value& v, double& out, const char* type, std::string* cause) {
    switch (v.kind) {
        case Value::Kind::Int: out = static_cast<double>(v.i); return true;
        case Value::Kind::Uint: out = static_cast<double>(v.u); return true;
        case Value::Kind::Double: out = v.d; return true;
        default: break;
    }
    return readNumber(v, v.bytes, out, type, cause);
}

}  // namespace

bool ConvertInto(const Value& v, std::string& out, std::string* cause) {
    if (nullInto(v, "string", cause)) return false;
    out = asString(v);
    return true;
}

bool ConvertInto(const Value& v, int64_t& out, std::string* cause) {
    if (nullInto(v, "int64", cause)) return false;
    return readInt(v, out, "int64", cause);
}

bool ConvertInto(const Value& v, int32_t& out, std::string* cause) {
    if (nullInto(v, "int32", cause)) return false;
    return readInt(v, out, "int32", cause);
}

bool ConvertInto(const Value& v, double& out, std::string* cause) {
    if (nullInto(v, "float64", cause)) return false;
    return readDouble(v, out, "float64", cause);
}

bool ConvertInto(const Value& v, float& out, std::string* cause) {
    if (nullInto(v, "float32", cause)) return false;
    double d = 0;
    if (!readDouble(v, d, "float32", cause)) return false;
    // An infinity passes, as a float can hold it. A finite value past FLT_MAX, such as 1e39, is
    // refused because the cast below would be undefined for it.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return conversionError(v, "float32", "value out of range", cause);
    out = static_cast<float>(d);
    return true;
}

bool ConvertInto(const Value& v, bool& out, std::string* cause) {
    if (nullInto(v, "bool", cause)) return false;
    switch (v.kind) {
        case Value::Kind::Int:
        case Value::Kind::Uint: {
            bool isZero = v.kind == Value::Kind::Int ? v.i == 0 : v.u == 0;
            bool isOne = v.kind == Value::Kind::Int ? v.i == 1 : v.u == 1;
            if (isZero || isOne) {
                out = isOne;
                return true;
            }
            if (cause) *cause = "sql/driver: couldn't convert " + asString(v) + " into type bool";
            return false;
        }
        case Value::Kind::Bytes: {
            static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
            static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
            for (const char* s : yes) {
                // The comma operator stores the value in out, then returns true for success; the
                // loop below succeeds the same way when it stores false. Spellings must match
                // exactly: tRUE and yes are refused.
                if (v.bytes == s) return out = true, true;
            }
            for (const char* s : no) {
                if (v.bytes == s) return out = false, true;
            }
            if (cause) *cause = "sql/driver: couldn't convert " + quote(v.bytes) + " into type bool";
            return false;
        }
        default:
            // Only a double gets here, which is why its type is a fixed word in the text. Even 1.0
            // is refused.
            if (cause) *cause = "sql/driver: couldn't convert " + asString(v) + " (float64) into type bool";
            return false;
    }
}

std::string ScanError(std::size_t index, std::string_view name, std::string_view cause) {
    return "sql: Scan error on column index " + std::to_string(index) + ", name " + quote(name) + ": " +
           std::string(cause);
}

std::string MissingDestination(std::string_view column) {
    return "missing destination name " + std::string(column) + " in the record";
}

// Folds A to Z only, whatever the locale; other bytes, among them those of UTF-8 letters, must be
// equal.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace detail

int Rows::ColumnIndex(std::string_view name, std::size_t count) const {
    const std::size_t n = std::min(count, columns.size());
    // An exact name anywhere wins over one that differs in case: with the columns ID and id, the
    // name id gives 1. Among equal matches the first is taken.
    for (std::size_t i = 0; i < n; ++i) {
        if (columns[i] == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (detail::EqualFold(columns[i], name)) return static_cast<int>(i);
    }
    return -1;
}

// Sets plan[m] to the column for names[m], or to -1 when no column carries that name, which is no
// error. A column that no name takes is one: the columns id and name with the names name and age
// give the plan 1, -1 and fail on id.
bool Rows::makePlan(const std::vector<std::string_view>& names, std::vector<int>& plan, std::string* error,
                    std::size_t count) const {
    const std::size_t n = std::min(count, columns.size());
    plan.assign(names.size(), -1);
    for (std::size_t m = 0; m < names.size(); ++m) plan[m] = ColumnIndex(names[m], n);
    // Every column has a destination (a few dozen at most: searched, not marked).
    for (std::size_t c = 0; c < n; ++c) {
        // Of two columns both called id, ColumnIndex finds the first, so the second has no
        // destination and fails here.
        if (std::find(plan.begin(), plan.end(), static_cast<int>(c)) == plan.end()) {
            if (error) *error = detail::MissingDestination(columns[c]);
            return false;
        }
    }
    return true;
}

}  // namespace db
