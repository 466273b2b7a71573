#pragma once
// Nullable column values that keep the flag in the record and in JSON:
//
//   db::NullInt64 turbo;   // {"Int64":0,"Valid":false} for a NULL column
//
// A NULL column reads as the zero value with Valid false; any other value as
// the value with Valid true. In JSON each is an object of two members, the
// value (under Int64, String or Float64) and Valid, in that order. Use them in
// DB_FIELDS and JSON_FIELDS like a plain member.

#include <cstdint>
#include <string>

#include "db/database.hpp"
#include "json/fields.hpp"

namespace db {

struct NullInt64 {
    int64_t Int64 = 0;
    bool Valid = false;
    friend bool operator==(const NullInt64&, const NullInt64&) = default;
};

struct NullString {
    std::string String;
    bool Valid = false;
    friend bool operator==(const NullString&, const NullString&) = default;
};

struct NullFloat64 {
    double Float64 = 0;
    bool Valid = false;
    friend bool operator==(const NullFloat64&, const NullFloat64&) = default;
};

JSON_FIELDS(NullInt64) {
    v("Int64", s.Int64);
    v("Valid", s.Valid);
}

JSON_FIELDS(NullString) {
    v("String", s.String);
    v("Valid", s.Valid);
}

JSON_FIELDS(NullFloat64) {
    v("Float64", s.Float64);
    v("Valid", s.Valid);
}

// Column readers, found by the row reader through argument-dependent lookup.
namespace detail {
template <class N, class T>
bool ConvertNullable(const Value& v, N& out, T N::*member, std::string* cause) {
    out = N{};
    if (v.kind == Value::Kind::Null) return true;
    T value{};
    if (!ConvertInto(v, value, cause)) return false;
    out.*member = std::move(value);
    out.Valid = true;
    return true;
}
}  // namespace detail

inline bool ConvertInto(const Value& v, NullInt64& out, std::string* cause) {
    return detail::ConvertNullable(v, out, &NullInt64::Int64, cause);
}
inline bool ConvertInto(const Value& v, NullString& out, std::string* cause) {
    return detail::ConvertNullable(v, out, &NullString::String, cause);
}
inline bool ConvertInto(const Value& v, NullFloat64& out, std::string* cause) {
    return detail::ConvertNullable(v, out, &NullFloat64::Float64, cause);
}

}  // namespace db
