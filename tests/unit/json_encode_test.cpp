/*
 * Pins the exact text the JSON encoder writes, and the errors it reports, by comparing results
 * with literal strings. The record types in enc serve as inputs: each has a JsonFields overload in
 * its own namespace, where argument-dependent lookup can find it, which hands every member to a
 * visitor with its key and optional flags. Encode returns the text directly, while Marshal and
 * MarshalIndent fill a string and return success or failure. Since whole outputs are compared,
 * changing a key, a flag or the order of visitor calls also changes the expected literals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace enc {

struct Payment {
    int64_t AccountID = 0;
    double PaymentIncurrency = 0;
    int32_t ActualDate = 0;
    std::string Comment;
};
template <json::Fields<Payment> S, class V>
void JsonFields(S& s, V& v) {
    // The order of these calls is the order of members in the output; a member not passed to v
    // would have no key there.
    v("account_id", s.AccountID);
    v("payment_incurrency", s.PaymentIncurrency);
    v("actual_date", s.ActualDate);
    v("comment", s.Comment);
}

// Encoded as a plain object with both members, so an unset one gives {"Int64":0,"Valid":false} and
// not null.
struct NullInt64 {
    int64_t Int64 = 0;
    bool Valid = false;
};
template <json::Fields<NullInt64> S, class V>
void JsonFields(S& s, V& v) {
    v("Int64", s.Int64);
    v("Valid", s.Valid);
}

// Pairs kinds of member with encoding flags. Most members keep their defaults in the first check,
// so what appears or is left out depends on the flag given in JsonFields.
struct Shapes {
    std::vector<int> Plain;
    std::vector<int> AsArray;
    std::vector<int> Omitted;
    std::vector<std::string> Names;
    std::optional<int> Absent;
    // Engaged but holding zero: kOmitEmpty drops an optional only when it has no value, so this
    // one is written as 0.
    std::optional<int> Zero = 0;
    std::optional<int> OmittedOpt;
    int OmittedInt = 0;
    std::string OmittedText;
    bool OmittedFlag = false;
    std::map<std::string, int> Map;
    std::map<std::string, int> EmptyMap;
    std::map<std::string, int> EmptyMapAsObject;
    NullInt64 Turbo;
    std::vector<NullInt64> Nested;
    int64_t Quoted = 0;
    bool QuotedFlag = false;
    json::Raw Passed;
    json::Raw Missing;
};
template <json::Fields<Shapes> S, class V>
void JsonFields(S& s, V& v) {
    v("plain", s.Plain);
    v("as_array", s.AsArray, json::kEmptyArray);
    v("omitted", s.Omitted, json::kOmitEmpty);
    // With both flags an empty list is left out altogether; omission wins over [].
    v("names", s.Names, json::kOmitEmpty | json::kEmptyArray);
    v("absent", s.Absent);
    v("zero", s.Zero, json::kOmitEmpty);
    v("omitted_opt", s.OmittedOpt, json::kOmitEmpty);
    v("omitted_int", s.OmittedInt, json::kOmitEmpty);
    v("omitted_text", s.OmittedText, json::kOmitEmpty);
    v("omitted_flag", s.OmittedFlag, json::kOmitEmpty);
    v("map", s.Map);
    v("empty_map", s.EmptyMap);
    // On a map the same flag yields {} instead of [], in place of the default null.
    v("empty_map_obj", s.EmptyMapAsObject, json::kEmptyArray);
    v("turbo", s.Turbo);
    v("nested", s.Nested);
    v("quoted", s.Quoted, json::kAsString);
    v("quoted_flag", s.QuotedFlag, json::kAsString);
    v("passed", s.Passed);
    v("missing", s.Missing);
}

struct Pair {
    int A = 0;
    std::string B;
};
template <json::Fields<Pair> S, class V>
void JsonFields(S& s, V& v) {
    v("a", s.A);
    v("b", s.B);
}

struct Tree {
    Pair Inner;
    std::vector<int> Empty;
    std::vector<int> EmptyArray;
    std::map<std::string, int> EmptyObject;
    std::vector<std::string> List;
};
template <json::Fields<Tree> S, class V>
void JsonFields(S& s, V& v) {
    v("inner", s.Inner);
    v("empty", s.Empty);
    v("empty_array", s.EmptyArray, json::kEmptyArray);
    v("empty_object", s.EmptyObject, json::kEmptyArray);
    v("list", s.List);
}

}  // namespace enc

TEST(JsonEncode, NumberForms) {
    struct Case {
        std::string got;
        const char* want;
    };
    // Positional notation covers 0.000001 up to 1e20; 1e-7 and 1e21 switch to an exponent, which
    // is not zero-padded. Floats get the shortest digits for their own width: 0.1f gives 0.1,
    // where widening to double first would give 0.10000000149011612. The int8_t and uint8_t cases
    // must come out as numbers, not characters.
    const Case cases[] = {
        {json::Encode(0.0), "0"},
        {json::Encode(100.0), "100"},
        {json::Encode(-150.5), "-150.5"},
        {json::Encode(1e-7), "1e-7"},
        {json::Encode(-1.5e-7), "-1.5e-7"},
        {json::Encode(0.000001), "0.000001"},
        {json::Encode(1e20), "100000000000000000000"},
        {json::Encode(1e21), "1e+21"},
        {json::Encode(1.7976931348623157e308), "1.7976931348623157e+308"},
        {json::Encode(5e-324), "5e-324"},
        {json::Encode(0.1 + 0.2), "0.30000000000000004"},
        {json::Encode(-0.0), "-0"},
        {json::Encode(0.1f), "0.1"},
        {json::Encode(1.1f), "1.1"},
        {json::Encode(3.4e38f), "3.4e+38"},
        {json::Encode(1e-7f), "1e-7"},
        {json::Encode(16777216.0f), "16777216"},
        {json::Encode(int64_t{123456789012345678}), "123456789012345678"},
        {json::Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {json::Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {json::Encode(int8_t{-128}), "-128"},
        {json::Encode(uint8_t{255}), "255"},
        {json::Encode(true), "true"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonEncode, TextEscapes) {
    struct Case {
        std::string in;
        const char* want;
    };
    const Case cases[] = {
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"line\nbreak\ttab\\ \x01", R"("line\nbreak\ttab\\ \u0001")"},
        {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"("sep\u2028para\u2029")"},
        {"bad\xFFutf8\xC3", R"("bad\ufffdutf8\ufffd")"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80", "\"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.want) << c.in;
}

TEST(JsonEncode, RecordMembersInFieldOrderAllPresent) {
    enc::Payment p{1234, 100, 1700000000, ""};
    EXPECT_EQ(json::Encode(p),
              R"({"account_id":1234,"payment_incurrency":100,"actual_date":1700000000,"comment":""})");

    std::vector<enc::Payment> list{{1, -150.5, 0, "a<b"}, {2, 0.1, -1, "c"}};
    EXPECT_EQ(json::Encode(list),
              R"([{"account_id":1,"payment_incurrency":-150.5,"actual_date":0,"comment":"a\u003cb"},)"
              R"({"account_id":2,"payment_incurrency":0.1,"actual_date":-1,"comment":"c"}])");
    // At top level there is no field to carry a flag, so it is passed to Encode itself.
    EXPECT_EQ(json::Encode(std::vector<enc::Payment>{}), "null");
    EXPECT_EQ(json::Encode(std::vector<enc::Payment>{}, json::kEmptyArray), "[]");
    EXPECT_EQ(json::Encode(std::map<std::string, std::string>{{"error", "x<y"}}), R"({"error":"x\u003cy"})");
}

TEST(JsonEncode, NullArraysOmitEmptyOptionalsMapsAndRaw) {
    enc::Shapes s;
    // Keys come out in byte order, so "Alpha" precedes "alpha" and "zeta" is last.
    s.Map = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
    s.Nested = {{7, true}};
    s.Quoted = 42;
    s.QuotedFlag = true;
    // Raw text is reworked on the way out: blanks outside strings go and < is escaped, but the
    // number keeps its spelling, 2.50.
    s.Passed.text = " { \"k\" : [1, 2.50, \"<\"] }\n";
    EXPECT_EQ(json::Encode(s),
              R"({"plain":null,"as_array":[],"absent":null,"zero":0,)"
              R"("map":{"Alpha":2,"alpha":3,"zeta":1},"empty_map":null,"empty_map_obj":{},)"
              R"("turbo":{"Int64":0,"Valid":false},"nested":[{"Int64":7,"Valid":true}],)"
              R"("quoted":"42","quoted_flag":"true","passed":{"k":[1,2.50,"\u003c"]},"missing":null})");

    // The same members now hold values, so kOmitEmpty must let them through, including the
    // optional set to 0.
    s.Omitted = {1};
    s.Names = {"x"};
    s.OmittedOpt = 0;
    s.OmittedInt = -1;
    s.OmittedText = "t";
    s.OmittedFlag = true;
    std::string out = json::Encode(s);
    for (const char* member : {R"("omitted":[1])", R"("names":["x"])", R"("omitted_opt":0)", R"("omitted_int":-1)",
                               R"("omitted_text":"t")", R"("omitted_flag":true)"}) {
        EXPECT_NE(out.find(member), std::string::npos) << member;
    }
}

TEST(JsonEncode, IndentedForm) {
    std::string out;
    ASSERT_TRUE(json::MarshalIndent(enc::Pair{1, "x"}, out));
    EXPECT_EQ(out, "{\n\t\"a\": 1,\n\t\"b\": \"x\"\n}\n");

    enc::Tree t;
    // Brackets, commas and colons inside a string must not trigger line breaks or indentation.
    t.Inner = {2, "{[,:]}"};
    t.List = {"p", "q"};
    // out still holds the previous result; the comparison below also shows that it is replaced,
    // not appended to.
    ASSERT_TRUE(json::MarshalIndent(t, out));
    EXPECT_EQ(out,
              "{\n"
              "\t\"inner\": {\n"
              "\t\t\"a\": 2,\n"
              "\t\t\"b\": \"{[,:]}\"\n"
              "\t},\n"
              "\t\"empty\": null,\n"
              "\t\"empty_array\": [],\n"
              "\t\"empty_object\": {},\n"
              "\t\"list\": [\n"
              "\t\t\"p\",\n"
              "\t\t\"q\"\n"
              "\t]\n"
              "}\n");

    // No indentation at all: one member per line, a blank after each colon.
    ASSERT_TRUE(json::MarshalIndent(enc::Pair{1, "x"}, out, nullptr, ""));
    EXPECT_EQ(out, "{\n\"a\": 1,\n\"b\": \"x\"\n}\n");
}

TEST(JsonEncode, UnencodableValuesFailWithoutOutput) {
    struct Case {
        double value;
        const char* error;
    };
    const Case cases[] = {
        {std::nan(""), "json: unsupported value: NaN"},
        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
    };
    for (const auto& c : cases) {
        // The bad number is the second member, so encoding fails after account_id; no part of the
        // record may remain in out.
        enc::Payment p{1, c.value, 0, "x"};
        // Filled beforehand so that the check for "" proves a failed call clears the old text.
        std::string out = "previous";
        std::string error;
        EXPECT_FALSE(json::Marshal(p, out, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(json::MarshalIndent(p, out, &error));
        EXPECT_EQ(out, "");
        // Encode has no error argument; a failure shows only as an empty string.
        EXPECT_EQ(json::Encode(p), "");
    }

    enc::Shapes s;
    // Cut off after the colon: raw text is parsed during encoding, so incomplete JSON fails the
    // whole record.
    s.Passed.text = "{\"a\":";
    std::string out;
    std::string error;
    EXPECT_FALSE(json::Marshal(s, out, &error));
    EXPECT_EQ(error, "json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON input");
}

TEST(JsonEncode, DynamicValueKeepsKindsAndSortsKeys) {
    json::Value v;
    ASSERT_TRUE(json::Unmarshal(R"({"b":1.50,"a":[true,null,"x<",{}],"c":{"z":[],"y":-0}})", v, json::Mode::Strict));
    // Keys are sorted at both depths while array order stays. Numbers are held as doubles, so 1.50
    // becomes 1.5, unlike in raw text, and -0 keeps its sign.
    EXPECT_EQ(json::Encode(v), R"({"a":[true,null,"x\u003c",{}],"b":1.5,"c":{"y":-0,"z":[]}})");
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_NE(v.Find("b"), nullptr);
    EXPECT_EQ(v.Find("b")->number, 1.5);
    EXPECT_EQ(v.Find("nope"), nullptr);
    EXPECT_EQ(json::Encode(json::Value{}), "null");
}
