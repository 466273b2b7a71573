#pragma once
// The system's one JSON encoder and decoder (encoding/json rules).
//
// A record describes its members once, with a function template found by
// argument-dependent lookup and written next to the record:
//
//   struct CorePayment { int64_t AccountID = 0; double PaymentIncurrency = 0; std::string Comment; };
//   template <json::Fields<CorePayment> S, class V>
//   void JsonFields(S& s, V& v) {
//       v("account_id", s.AccountID);
//       v("payment_incurrency", s.PaymentIncurrency);
//       v("comment", s.Comment, json::kOmitEmpty);
//   }
//
// S is the record (const when encoding). The constraint json::Fields<S, R>
// keeps the templates of several records in one namespace apart.
//
// Member types: bool, every integer type, float (written as float32), double,
// std::string (std::string_view for encoding only), std::vector<T>,
// std::optional<T>, std::map<std::string, T>, records, json::Raw and
// json::Value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/quote.hpp"

namespace json {

// Member options; combine with |.
enum Opt : unsigned {
    kNone = 0,
    kOmitEmpty = 1u,   // leave the member out when it is false, 0, "", empty or absent
    kEmptyArray = 2u,  // write an empty vector as [] (an empty map as {}) instead of null
    kAsString = 4u,    // a number, bool or text written and read inside a JSON string
};
constexpr Opt operator|(Opt a, Opt b) { return static_cast<Opt>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }

enum class Mode {
    Lenient,  // a member of the wrong type stays as it was; decoding succeeds
    Strict,   // a member of the wrong type makes the whole decoding fail
};

// Already-encoded JSON text. Written as it is (compacted; empty means null);
// on decoding it receives the member's JSON text unchanged.
struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
};

// Any JSON value, as a dynamically typed tree: numbers are doubles, object
// members are kept in ascending key order. A tree is as deep as the text it
// was read from (10,000 levels at most): copying and destroying one walk it
// with a stack of their own, not one native call per level, so that a deep
// tree fits a fiber's small stack.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    Value() = default;
    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept = default;
    ~Value();

    bool IsNull() const { return kind == Kind::Null; }
    bool IsObject() const { return kind == Kind::Object; }
    // The member of an object, or nullptr.
    const Value* Find(std::string_view key) const;
};

// The constraint for a record's JsonFields template: S is R or const R.
template <class S, class R>
concept Fields = std::same_as<std::remove_const_t<S>, R>;

namespace detail {

// ---- Syntax ---------------------------------------------------------------

enum class ParseMode {
    Whole,  // the text holds one value and nothing but white space around it
    First,  // the first value of the text; what follows it is ignored
};

// Checks the syntax of text without building anything. On success *end (when
// given) is the offset just past the value; on failure returns false with the
// syntax error text.
bool Check(std::string_view text, ParseMode mode, std::size_t* end, std::string* error);

// ---- Encoding -----------------------------------------------------------

struct Writer {
    std::string out;
    std::string error;
    bool ok = true;
    void Fail(std::string message);
};

void AppendInt(std::string& out, long long v);
void AppendUint(std::string& out, unsigned long long v);
// bits is 64 for double, 32 for float. NaN and infinities fail the writer.
void AppendFloat(Writer& w, double v, int bits);
void AppendRaw(Writer& w, std::string_view raw);
void AppendValue(Writer& w, const Value& v);
// Re-indents compact JSON text: one line per member and element, each level
// indented by indent, ": " after names, {} and [] kept inline.
std::string Indent(std::string_view compact, std::string_view indent);

// ---- Decoding -----------------------------------------------------------

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Decodes checked text straight into the destination, with no tree in between:
// a cursor over the text, the member path for error texts, and a budget of
// bytes the decoded values may take, so that a small body cannot make a huge
// value (a long array of empty objects, say).
struct Reader {
    std::string_view src;
    std::size_t pos = 0;
    std::vector<std::string_view> path;  // member names down to the current value
    std::string error;                   // the first error met
    bool failed = false;                 // a value of the wrong type was met
    bool exhausted = false;              // the budget ran out: decoding stops
    std::size_t budget = 0;              // bytes still free for decoded values

    // Records the first type error: what is the JSON side ("string", "number 1.5").
    void TypeError(std::string_view what, std::string_view type);
    void Fail(std::string message);
    // Takes bytes from the budget; false (and decoding stops) when they are not there.
    bool Charge(std::size_t bytes);

    // The kind of the value at the cursor.
    Kind Peek();
    // Moves past the value at the cursor.
    void Skip();
    // The literal of the number at the cursor, which it moves past.
    std::string_view NumberText();
    // The string at the cursor, decoded (appended to out).
    void String(std::string& out);
    // The member name at the cursor and the ':' after it: a view of the text
    // when it holds no escape and no byte above ASCII, else decoded into scratch.
    std::string_view Key(std::string& scratch);
    // true or false at the cursor; null at the cursor.
    bool Bool();
    void Null();
    // Steps into an array or object, then from element to element: true with
    // the cursor on the next element (or member name), false past the closing
    // bracket. first starts true.
    bool Next(char close, bool& first);

private:
    void SkipSpace();
};

std::string_view KindName(Kind k);  // "string", "number", "bool", "object", "array", "null"
bool ParseInt(std::string_view literal, long long& v);
bool ParseUint(std::string_view literal, unsigned long long& v);
bool ParseFloat(std::string_view literal, int bits, double& v);
// Member names compared as encoding/json does: ASCII letters without regard
// to case (with the Kelvin sign and the long s folding to K and S).
bool EqualFold(std::string_view a, std::string_view b);
void ReadValue(Reader& r, Value& v);
// Whether text is exactly one JSON string; its decoded bytes in out.
bool ReadWholeString(std::string_view text, std::string& out);
// The budget of a text: what its decoded values may take (6 bytes per byte, and 1 MiB).
std::size_t BudgetFor(std::size_t text_size);

// ---- Type classification ----------------------------------------------

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

struct Probe {
    template <class M>
    void operator()(std::string_view, M&&, Opt = kNone) {}
};

template <class T>
concept Record = requires(T& t, Probe& p) { JsonFields(t, p); };

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept Text = std::same_as<T, std::string> || std::same_as<T, std::string_view>;

template <class T>
concept Scalar = std::same_as<T, bool> || Integer<T> || std::floating_point<T> || std::same_as<T, std::string>;

// The Go name of a type, for error texts.
template <class T>
std::string TypeName() {
    if constexpr (std::same_as<T, bool>) {
        return "bool";
    } else if constexpr (Integer<T>) {
        return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::same_as<T, float>) {
        return "float32";
    } else if constexpr (std::floating_point<T>) {
        return "float64";
    } else if constexpr (Text<T>) {
        return "string";
    } else if constexpr (std::same_as<T, Raw>) {
        return "json.RawMessage";
    } else if constexpr (std::same_as<T, Value>) {
        return "interface {}";
    } else if constexpr (IsVector<T>::value) {
        return "[]" + TypeName<typename T::value_type>();
    } else if constexpr (IsOptional<T>::value) {
        return "*" + TypeName<typename T::value_type>();
    } else if constexpr (IsStringMap<T>::value) {
        return "map[string]" + TypeName<typename T::mapped_type>();
    } else {
        return "struct";
    }
}

// ---- Encoding templates -------------------------------------------------

template <class T>
bool IsEmpty(const T& v) {
    if constexpr (std::same_as<T, bool>) {
        return !v;
    } else if constexpr (Integer<T> || std::floating_point<T>) {
        return v == 0;
    } else if constexpr (Text<T> || IsVector<T>::value || IsStringMap<T>::value) {
        return v.empty();
    } else if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::same_as<T, Raw>) {
        return v.text.empty();
    } else if constexpr (std::same_as<T, Value>) {
        return v.IsNull();
    } else {
        return false;  // records are never empty
    }
}

template <class T>
void Write(Writer& w, const T& v, Opt opt);

struct FieldWriter {
    Writer& w;
    bool first = true;

    template <class M>
    void operator()(std::string_view key, const M& m, Opt opt = kNone) {
        if ((opt & kOmitEmpty) && IsEmpty(m)) return;
        if (!first) w.out.push_back(',');
        first = false;
        AppendQuoted(w.out, key);
        w.out.push_back(':');
        Write(w, m, opt);
    }
};

template <class T>
void Write(Writer& w, const T& v, Opt opt) {
    const bool quoted = (opt & kAsString) != 0;
    if constexpr (std::same_as<T, bool>) {
        if (quoted) w.out.push_back('"');
        w.out += v ? "true" : "false";
        if (quoted) w.out.push_back('"');
    } else if constexpr (Integer<T>) {
        if (quoted) w.out.push_back('"');
        if constexpr (std::is_signed_v<T>) {
            AppendInt(w.out, v);
        } else {
            AppendUint(w.out, v);
        }
        if (quoted) w.out.push_back('"');
    } else if constexpr (std::floating_point<T>) {
        if (quoted) w.out.push_back('"');
        AppendFloat(w, static_cast<double>(v), std::same_as<T, float> ? 32 : 64);
        if (quoted) w.out.push_back('"');
    } else if constexpr (Text<T>) {
        if (quoted) {
            AppendQuoted(w.out, Quote(v));
        } else {
            AppendQuoted(w.out, v);
        }
    } else if constexpr (std::same_as<T, Raw>) {
        AppendRaw(w, v.text);
    } else if constexpr (std::same_as<T, Value>) {
        AppendValue(w, v);
    } else if constexpr (IsOptional<T>::value) {
        if (v) {
            Write(w, *v, opt);
        } else {
            w.out += "null";
        }
    } else if constexpr (IsVector<T>::value) {
        if (v.empty()) {
            w.out += (opt & kEmptyArray) ? "[]" : "null";
            return;
        }
        w.out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) w.out.push_back(',');
            first = false;
            Write(w, e, kNone);
        }
        w.out.push_back(']');
    } else if constexpr (IsStringMap<T>::value) {
        if (v.empty()) {
            w.out += (opt & kEmptyArray) ? "{}" : "null";
            return;
        }
        w.out.push_back('{');
        bool first = true;
        for (const auto& [key, e] : v) {
            if (!first) w.out.push_back(',');
            first = false;
            AppendQuoted(w.out, key);
            w.out.push_back(':');
            Write(w, e, kNone);
        }
        w.out.push_back('}');
    } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
        Write(w, std::string_view(v), opt);
    } else {
        static_assert(Record<T>, "json: no JsonFields found for this type");
        w.out.push_back('{');
        FieldWriter fields{w, true};
        JsonFields(v, fields);
        w.out.push_back('}');
    }
}

// ---- Decoding templates -------------------------------------------------

template <class T>
void Read(Reader& r, T& v, Opt opt);

struct FieldReader {
    Reader& r;
    std::string_view key;
    bool fold = false;
    bool done = false;

    template <class M>
    void operator()(std::string_view name, M& m, Opt opt = kNone) {
        if (done) return;
        if (fold ? !EqualFold(name, key) : name != key) return;
        done = true;
        r.path.push_back(name);
        Read(r, m, opt);
        r.path.pop_back();
    }
};

template <class T>
void ReadNumber(Reader& r, std::string_view literal, T& v) {
    bool ok = false;
    if constexpr (std::floating_point<T>) {
        double d = 0;
        ok = ParseFloat(literal, std::same_as<T, float> ? 32 : 64, d);
        if (ok) v = static_cast<T>(d);
    } else if constexpr (std::is_signed_v<T>) {
        long long x = 0;
        ok = ParseInt(literal, x) && x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max();
        if (ok) v = static_cast<T>(x);
    } else {
        unsigned long long x = 0;
        ok = ParseUint(literal, x) && x <= std::numeric_limits<T>::max();
        if (ok) v = static_cast<T>(x);
    }
    if (!ok) r.TypeError("number " + std::string(literal), TypeName<T>());
}

// A member with kAsString: its value sits inside a JSON string.
template <class T>
void ReadQuoted(Reader& r, T& v) {
    if (r.Peek() != Kind::String) {
        r.Skip();
        r.Fail("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + TypeName<T>());
        return;
    }
    std::string s;
    r.String(s);
    auto invalid = [&] {
        r.Fail("json: invalid use of ,string struct tag, trying to unmarshal " + Quote(s) + " into " + TypeName<T>());
    };
    if (s == "null") return;
    if constexpr (std::same_as<T, bool>) {
        if (s == "true" || s == "false") {
            v = s == "true";
        } else {
            invalid();
        }
    } else if constexpr (Integer<T> || std::floating_point<T>) {
        if (s.empty() || (s[0] != '-' && (s[0] < '0' || s[0] > '9'))) {
            invalid();
        } else {
            ReadNumber(r, s, v);
        }
    } else {
        std::string inner;
        if (s.empty() || s.front() != '"' || !ReadWholeString(s, inner)) {
            invalid();
        } else {
            v = std::move(inner);
        }
    }
}

// Room for one more element of a vector, taken from the budget when it grows.
template <class V>
bool Grow(Reader& r, V& v) {
    if (v.size() < v.capacity()) return true;
    const std::size_t more = v.capacity() == 0 ? 1 : v.capacity();
    return r.Charge(more * sizeof(typename V::value_type));
}

// What a map node of the type takes besides its key's text.
template <class M>
constexpr std::size_t kMapNodeSize = sizeof(typename M::value_type) + 4 * sizeof(void*);

template <class T>
void Read(Reader& r, T& v, Opt opt) {
    const Kind kind = r.Peek();
    if constexpr (IsOptional<T>::value) {
        if (kind == Kind::Null) {
            r.Null();
            v.reset();
            return;
        }
        if (!v) v.emplace();
        Read(r, *v, opt);
    } else if constexpr (Scalar<T>) {
        if (kind == Kind::Null) {
            r.Null();
        } else if (opt & kAsString) {
            ReadQuoted(r, v);
        } else if constexpr (std::same_as<T, bool>) {
            if (kind == Kind::Bool) {
                v = r.Bool();
            } else {
                r.TypeError(KindName(kind), "bool");
                r.Skip();
            }
        } else if constexpr (Integer<T> || std::floating_point<T>) {
            if (kind == Kind::Number) {
                ReadNumber(r, r.NumberText(), v);
            } else {
                r.TypeError(KindName(kind), TypeName<T>());
                r.Skip();
            }
        } else {
            if (kind == Kind::String) {
                std::string s;
                r.String(s);
                if (r.Charge(s.size())) v = std::move(s);
            } else {
                r.TypeError(KindName(kind), "string");
                r.Skip();
            }
        }
    } else if constexpr (std::same_as<T, Raw>) {
        const std::size_t start = r.pos;
        r.Skip();
        if (r.Charge(r.pos - start)) v.text.assign(r.src.substr(start, r.pos - start));
    } else if constexpr (std::same_as<T, Value>) {
        ReadValue(r, v);
    } else if constexpr (IsVector<T>::value) {
        if (kind == Kind::Null) {
            r.Null();
            v.clear();
        } else if (kind != Kind::Array) {
            r.TypeError(KindName(kind), TypeName<T>());
            r.Skip();
        } else {
            // Like encoding/json: elements already present are decoded into.
            std::size_t n = 0;
            for (bool first = true; !r.exhausted && r.Next(']', first); ++n) {
                if (n == v.size()) {
                    if (!Grow(r, v)) return;
                    v.emplace_back();
                }
                Read(r, v[n], kNone);
            }
            if (!r.exhausted && v.size() > n) v.resize(n);
        }
    } else if constexpr (IsStringMap<T>::value) {
        if (kind == Kind::Null) {
            r.Null();
            v.clear();
        } else if (kind != Kind::Object) {
            r.TypeError(KindName(kind), TypeName<T>());
            r.Skip();
        } else {
            std::string scratch;
            for (bool first = true; !r.exhausted && r.Next('}', first);) {
                std::string key(r.Key(scratch));
                if (!r.Charge(kMapNodeSize<T> + key.size())) return;
                typename T::mapped_type e{};
                Read(r, e, kNone);
                v.insert_or_assign(std::move(key), std::move(e));
            }
        }
    } else {
        static_assert(Record<T>, "json: no JsonFields found for this type");
        if (kind == Kind::Null) {
            r.Null();
            return;
        }
        if (kind != Kind::Object) {
            r.TypeError(KindName(kind), TypeName<T>());
            r.Skip();
            return;
        }
        std::string scratch;
        for (bool first = true; !r.exhausted && r.Next('}', first);) {
            const std::string_view key = r.Key(scratch);
            FieldReader exact{r, key, false, false};
            JsonFields(v, exact);
            if (exact.done) continue;
            FieldReader folded{r, key, true, false};
            JsonFields(v, folded);
            if (!folded.done) r.Skip();
        }
    }
}

// Decodes checked text into out; the budget and mode decide the outcome.
template <class T>
bool Decode(std::string_view text, T& out, Mode mode, std::string* error) {
    Reader r;
    r.src = text;
    r.budget = BudgetFor(text.size());
    Read(r, out, kNone);
    if (r.exhausted || (r.failed && mode == Mode::Strict)) {
        if (error) *error = r.error;
        return false;
    }
    return true;
}

}  // namespace detail

// Compact JSON of v: members in field order, map keys ascending. top applies
// to v itself (kEmptyArray: an empty top-level vector as []). On a value JSON
// cannot express (NaN, infinity, invalid Raw text) returns false with the
// error text and leaves out empty.
template <class T>
bool Marshal(const T& v, std::string& out, std::string* error = nullptr, Opt top = kNone) {
    detail::Writer w;
    detail::Write(w, v, top);
    if (!w.ok) {
        out.clear();
        if (error) *error = w.error;
        return false;
    }
    out = std::move(w.out);
    return true;
}

// As Marshal, with each level indented by indent (a tab by default), a line
// per member and element, and a line feed at the end.
template <class T>
bool MarshalIndent(const T& v, std::string& out, std::string* error = nullptr, std::string_view indent = "\t",
                   Opt top = kNone) {
    std::string compact;
    if (!Marshal(v, compact, error, top)) {
        out.clear();
        return false;
    }
    out = detail::Indent(compact, indent);
    out.push_back('\n');
    return true;
}

// The compact JSON of v, or "" when it cannot be encoded.
template <class T>
std::string Encode(const T& v, Opt top = kNone) {
    std::string out;
    Marshal(v, out, nullptr, top);
    return out;
}

// Decodes text, which must be one JSON value, into out. A syntax error leaves
// out untouched and returns false (both modes). Members are matched by exact
// name first, else without regard to case; unknown members are ignored; null
// leaves a member as it is (empties optionals, vectors and maps). A value of
// the wrong type leaves its member as it is; Strict mode then returns false.
// Nesting deeper than 10,000 levels is a syntax error, "invalid character '['
// exceeded max depth" (or '{': the bracket that went one level too deep), as
// with encoding/json; checking and decoding keep their nesting on a stack of
// their own, so a deep text takes no more of the native stack than a flat
// one. Decoded values that would take more than 6 times the text's size and
// 1 MiB fail the decoding in both modes, with out partly filled.
template <class T>
bool Unmarshal(std::string_view text, T& out, Mode mode, std::string* error = nullptr) {
    if (!detail::Check(text, detail::ParseMode::Whole, nullptr, error)) return false;
    return detail::Decode(text, out, mode, error);
}

// As Unmarshal, but only the first JSON value of text is read and whatever
// follows it is ignored. An empty text fails with "EOF", a cut-off value with
// "unexpected EOF".
template <class T>
bool DecodeFirst(std::string_view text, T& out, Mode mode, std::string* error = nullptr) {
    std::size_t end = 0;
    if (!detail::Check(text, detail::ParseMode::First, &end, error)) return false;
    return detail::Decode(text.substr(0, end), out, mode, error);
}

}  // namespace json
