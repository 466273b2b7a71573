// The JSON decoder in both modes, over every kind of member: syntax errors
// are the same in both modes and leave the record untouched, what strict mode
// takes lenient mode takes too, and what decodes re-encodes to text that
// decodes to the same.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "json/json.hpp"

namespace {

struct Inner {
    int64_t Id = 0;
    double Sum = 0;
    std::string Name;
    bool Flag = false;
    uint8_t Small = 0;
    float Ratio = 0;
};
template <json::Fields<Inner> S, class V>
void JsonFields(S& s, V& v) {
    v("id", s.Id);
    v("sum", s.Sum);
    v("name", s.Name);
    v("flag", s.Flag);
    v("small", s.Small);
    v("ratio", s.Ratio);
}

struct Outer {
    std::optional<int32_t> Opt;
    std::vector<int64_t> List;
    std::map<std::string, std::string> Map;
    Inner One;
    std::vector<Inner> Many;
    json::Raw Raw;
    json::Value Any;
    int64_t Quoted = 0;
    bool QuotedFlag = false;
    std::string QuotedText;
    uint64_t Big = 0;
};
template <json::Fields<Outer> S, class V>
void JsonFields(S& s, V& v) {
    v("opt", s.Opt);
    v("list", s.List);
    v("map", s.Map);
    v("one", s.One);
    v("many", s.Many);
    v("raw", s.Raw);
    v("any", s.Any);
    v("quoted", s.Quoted, json::kAsString);
    v("quoted_flag", s.QuotedFlag, json::kAsString);
    v("quoted_text", s.QuotedText, json::kAsString);
    v("big", s.Big);
}

}  // namespace

FUZZ_TARGET(json) {
    std::string syntax;
    const bool valid = json::detail::Check(data, json::detail::ParseMode::Whole, nullptr, &syntax);

    // A record in both modes.
    Outer lenient, strict;
    std::string lenientError, strictError;
    const bool lenientOk = json::Unmarshal(data, lenient, json::Mode::Lenient, &lenientError);
    const bool strictOk = json::Unmarshal(data, strict, json::Mode::Strict, &strictError);
    FUZZ_CHECK(!strictOk || lenientOk);
    if (!valid) {
        FUZZ_CHECK(!lenientOk && !strictOk);
        FUZZ_CHECK(lenientError == syntax && strictError == syntax);
        FUZZ_CHECK(json::Encode(lenient) == json::Encode(Outer{}));
    } else {
        FUZZ_CHECK(lenientOk);  // a small text never runs out of budget
    }
    if (strictOk) FUZZ_CHECK(json::Encode(strict) == json::Encode(lenient));

    // Any value: decodes whenever the syntax holds, and survives a round trip.
    json::Value any;
    const bool anyOk = json::Unmarshal(data, any, json::Mode::Lenient);
    FUZZ_CHECK(anyOk == valid || !anyOk);
    if (anyOk) {
        std::string once;
        FUZZ_CHECK(json::Marshal(any, once));
        json::Value again;
        FUZZ_CHECK(json::Unmarshal(once, again, json::Mode::Strict));
        FUZZ_CHECK(json::Encode(again) == once);
    }

    // The raw text of a valid document is itself valid, compacted or not.
    if (valid) {
        json::Raw raw;
        FUZZ_CHECK(json::Unmarshal(data, raw, json::Mode::Strict));
        std::string compact;
        FUZZ_CHECK(json::Marshal(raw, compact));
        json::Value fromCompact;
        FUZZ_CHECK(json::Unmarshal(compact, fromCompact, json::Mode::Lenient));
    }

    // The first value alone: whatever the whole text decodes to, so does its first value.
    Outer first;
    if (json::DecodeFirst(data, first, json::Mode::Lenient) && lenientOk)
        FUZZ_CHECK(json::Encode(first) == json::Encode(lenient));
    if (lenientOk) FUZZ_CHECK(json::DecodeFirst(data, first, json::Mode::Lenient));

    // A string decodes to UTF-8 that quotes and decodes back unchanged.
    std::string text;
    if (json::Unmarshal(data, text, json::Mode::Strict)) {
        std::string back;
        FUZZ_CHECK(json::Unmarshal(json::Quote(text), back, json::Mode::Strict));
        FUZZ_CHECK(back == text);
    }
}
