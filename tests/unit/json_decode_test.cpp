/*
 * Decodes JSON text into records, containers and plain values, and checks both the stored result
 * and the exact error text. Each record type has a JsonFields function that passes its member
 * names and fields to a visitor; decoding uses that list, and so does encoding in the round trip.
 * json::Unmarshal takes one complete value, while json::DecodeFirst ignores what follows the
 * first. Strict mode fails on a member of the wrong type and Lenient mode passes over it, but
 * syntax errors and an exceeded size budget fail in both. Many cases start from a prefilled
 * record, so a field left alone can be told from one overwritten.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace dec {

// The field types set the limits the tests probe, such as 255 for Small and 2147483647 for
// ActualDate. Filled and the round trip initialise this record by position, so reordering fields
// changes their meaning.
struct Payment {
    int64_t AccountID = 0;
    double PaymentIncurrency = 0;
    int32_t ActualDate = 0;
    std::string Comment;
    bool Paid = false;
    uint8_t Small = 0;
    float Ratio = 0;
    std::string Note;
};
// Stands in the record's own namespace, where argument-dependent lookup can find it from the JSON
// templates.
template <json::Fields<Payment> S, class V>
void JsonFields(S& s, V& v) {
    v("account_id", s.AccountID);
    v("payment_incurrency", s.PaymentIncurrency);
    v("actual_date", s.ActualDate);
    v("comment", s.Comment);
    v("paid", s.Paid);
    v("small", s.Small);
    v("ratio", s.Ratio);
    v("note", s.Note);
}

struct Names {
    std::string Lower;
    std::string Upper;
};
// The order of these calls matters: a name such as "Id" matches both only without case, and the
// first one listed takes it.
template <json::Fields<Names> S, class V>
void JsonFields(S& s, V& v) {
    v("id", s.Lower);
    v("ID", s.Upper);
}

struct Holder {
    std::optional<int> Opt;
    std::vector<int> List;
    std::map<std::string, int> Map;
    Payment Inner;
    // Receives the member's source text instead of a decoded value, including its inner spacing
    // and number spelling.
    json::Raw Data;
    int64_t Quoted = 0;
    bool QuotedFlag = false;
    std::vector<Payment> Items;
};
template <json::Fields<Holder> S, class V>
void JsonFields(S& s, V& v) {
    v("opt", s.Opt);
    v("list", s.List);
    v("map", s.Map);
    v("inner", s.Inner);
    v("data", s.Data);
    // With kAsString the number must arrive inside a JSON string: "-12" in quotes gives -12, while
    // a bare 12 is refused.
    v("quoted", s.Quoted, json::kAsString);
    v("quoted_flag", s.QuotedFlag, json::kAsString);
    v("items", s.Items);
}

// Every field but Note differs from its default, so a reset would show. Note stays empty for tests
// that check whether a neighbouring member was decoded. 1.5 and 0.5 are exact in binary, which
// makes comparison by == dependable.
Payment Filled() { return Payment{7, 1.5, 9, "keep", true, 3, 0.5f, ""}; }

// A field added to Payment must be added here too, or the tests will not notice when it is wrongly
// changed.
bool Same(const Payment& a, const Payment& b) {
    return a.AccountID == b.AccountID && a.PaymentIncurrency == b.PaymentIncurrency &&
           a.ActualDate == b.ActualDate && a.Comment == b.Comment && a.Paid == b.Paid && a.Small == b.Small &&
           a.Ratio == b.Ratio && a.Note == b.Note;
}

}  // namespace dec

TEST(JsonDecode, NamesMatchExactlyFirstThenWithoutCase) {
    dec::Payment p;
    // "Comment" first matches without case and stores "c", then the exact name overwrites it. The
    // unknown member is skipped with its nested value, even in strict mode.
    ASSERT_TRUE(json::Unmarshal(
        R"({"ACCOUNT_ID":5,"Comment":"c","unknown":{"x":[1,2]},"PAID":true,"comment":"last","\u017fmall":2})", p,
        json::Mode::Strict));
    EXPECT_EQ(p.AccountID, 5);
    EXPECT_EQ(p.Comment, "last");  // duplicate member names: the last wins
    EXPECT_TRUE(p.Paid);
    EXPECT_EQ(p.Small, 2);  // the long s folds to s as encoding/json does

    dec::Names n;
    // The members come in the opposite order to the fields, so only preferring exact names puts
    // each value in its place.
    ASSERT_TRUE(json::Unmarshal(R"({"ID":"u","id":"l"})", n, json::Mode::Strict));
    EXPECT_EQ(n.Lower, "l");
    EXPECT_EQ(n.Upper, "u");
    dec::Names folded;
    ASSERT_TRUE(json::Unmarshal(R"({"Id":"x"})", folded, json::Mode::Strict));
    EXPECT_EQ(folded.Lower, "x");  // no exact match: the first member in field order
    EXPECT_EQ(folded.Upper, "");
}

TEST(JsonDecode, WrongTypedMemberStaysLenientOrFailsStrict) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The message quotes the number only when the target is numeric, hence "number 1.5" for int64
    // but plain "number" for string or bool. Integers judge the spelling as well as the value: 1e2
    // is refused although it equals 100. The range cases lie just outside their types, such as 256
    // for uint8.
    const Case cases[] = {
        {R"({"account_id":"5"})", "json: cannot unmarshal string into Go struct field .account_id of type int64"},
        {R"({"account_id":1.5})", "json: cannot unmarshal number 1.5 into Go struct field .account_id of type int64"},
        {R"({"account_id":1e2})", "json: cannot unmarshal number 1e2 into Go struct field .account_id of type int64"},
        {R"({"account_id":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into Go struct field .account_id of type int64"},
        {R"({"actual_date":2147483648})",
         "json: cannot unmarshal number 2147483648 into Go struct field .actual_date of type int32"},
        {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field .small of type uint8"},
        {R"({"small":256})", "json: cannot unmarshal number 256 into Go struct field .small of type uint8"},
        {R"({"comment":5})", "json: cannot unmarshal number into Go struct field .comment of type string"},
        {R"({"comment":{}})", "json: cannot unmarshal object into Go struct field .comment of type string"},
        {R"({"paid":"true"})", "json: cannot unmarshal string into Go struct field .paid of type bool"},
        {R"({"paid":1})", "json: cannot unmarshal number into Go struct field .paid of type bool"},
        {R"({"payment_incurrency":[1]})",
         "json: cannot unmarshal array into Go struct field .payment_incurrency of type float64"},
        {R"({"payment_incurrency":1e400})",
         "json: cannot unmarshal number 1e400 into Go struct field .payment_incurrency of type float64"},
        {R"({"ratio":3.5e38})", "json: cannot unmarshal number 3.5e38 into Go struct field .ratio of type float32"},
    };
    // Inserting at position 1 puts the note right after the opening brace: {"small":256} becomes
    // {"note":"other","small":256}.
    for (const auto& c : cases) {
        // The other members are still decoded in both modes.
        std::string body = std::string(c.body).insert(1, R"("note":"other",)");

        dec::Payment lenient = dec::Filled();
        std::string error;
        EXPECT_TRUE(json::Unmarshal(body, lenient, json::Mode::Lenient, &error)) << c.body;

        dec::Payment strict = dec::Filled();
        EXPECT_FALSE(json::Unmarshal(body, strict, json::Mode::Strict, &error)) << c.body;
        EXPECT_EQ(error, c.error);

        // Strict mode reports the failure but does not roll back: both records hold the new note,
        // and the bad member keeps its earlier value.
        for (const auto& got : {lenient, strict}) {
            dec::Payment want = dec::Filled();
            want.Note = "other";
            EXPECT_TRUE(dec::Same(got, want)) << c.body;
        }
    }

    // Nested members name their path; the first error is the one reported.
    dec::Holder h;
    std::string error;
    // The list member is wrong as well, being an object where an array is needed, yet the message
    // is about inner.paid.
    EXPECT_FALSE(json::Unmarshal(R"({"inner":{"paid":"no"},"list":{}})", h, json::Mode::Strict, &error));
    EXPECT_EQ(error, "json: cannot unmarshal string into Go struct field .inner.paid of type bool");
    dec::Payment top;
    // With no enclosing member there is no path to name, so the message speaks of a value instead
    // of a struct field.
    EXPECT_FALSE(json::Unmarshal("[1]", top, json::Mode::Strict, &error));
    EXPECT_EQ(error, "json: cannot unmarshal array into Go value of type struct");
}

TEST(JsonDecode, SyntaxErrorLeavesRecordUntouched) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Input that stops inside a literal or number is reported as if a space followed, as with
    // "tru", "1." and "1e+". Input that stops inside a string or container gives the end-of-input
    // message instead. In "01" the zero is already a complete number, so the 1 counts as text
    // after the value.
    const Case cases[] = {
        {"", "unexpected end of JSON input"},
        {"  \n", "unexpected end of JSON input"},
        {R"({"account_id":5,)", "unexpected end of JSON input"},
        {R"({"account_id":5,"comment":"x)", "unexpected end of JSON input"},
        {R"({"account_id":5} x)", "invalid character 'x' after top-level value"},
        {R"({"account_id":5}{})", "invalid character '{' after top-level value"},
        {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"[1 2]", "invalid character '2' after array element"},
        {"tru", "invalid character ' ' in literal true (expecting 'e')"},
        {"nul!", "invalid character '!' in literal null (expecting 'l')"},
        {"01", "invalid character '1' after top-level value"},
        {"1.", "invalid character ' ' after decimal point in numeric literal"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"1e+", "invalid character ' ' in exponent of numeric literal"},
        {"\"a\tb\"", "invalid character '\\t' in string literal"},
        {R"("\x")", "invalid character 'x' in string escape code"},
        {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        {"Payment", "invalid character 'P' looking for beginning of value"},
        {"<html>", "invalid character '<' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        for (auto mode : {json::Mode::Lenient, json::Mode::Strict}) {
            dec::Payment p = dec::Filled();
            std::string error;
            EXPECT_FALSE(json::Unmarshal(c.text, p, mode, &error)) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
            // Some of these texts begin with a valid account_id of 5, which must not show in the
            // record: nothing may be stored until the whole text has passed the syntax check.
            EXPECT_TRUE(dec::Same(p, dec::Filled())) << c.text;
        }
    }

    // Deep nesting is refused, not followed down the stack.
    json::Value v;
    std::string error;
    // The brackets are never closed, yet the depth message comes first, so the limit acts while
    // scanning. The limit itself lies somewhere between the 500 levels accepted below and this
    // 100000.
    EXPECT_FALSE(json::Unmarshal(std::string(100000, '['), v, json::Mode::Lenient, &error));
    EXPECT_EQ(error, "invalid character '[' exceeded max depth");
    EXPECT_TRUE(json::Unmarshal(std::string(500, '[') + std::string(500, ']'), v, json::Mode::Strict));
}

TEST(JsonDecode, NullOptionalContainersRawAndQuoted) {
    dec::Holder h;
    h.Opt = 3;
    h.List = {1, 2, 3};
    h.Map = {{"old", 1}};
    h.Inner = dec::Filled();
    // Null empties an optional, a list and a map, but leaves a record and its plain fields as they
    // were. Raw data stores the word itself. The inner member appears twice so that both a null
    // record and null fields within one are tried.
    ASSERT_TRUE(json::Unmarshal(
        R"({"opt":null,"list":null,"map":null,"inner":null,"inner":{"account_id":null,"comment":null},"data":null})",
        h, json::Mode::Strict));
    EXPECT_FALSE(h.Opt.has_value());
    EXPECT_TRUE(h.List.empty());
    EXPECT_TRUE(h.Map.empty());
    EXPECT_TRUE(dec::Same(h.Inner, dec::Filled()));
    EXPECT_EQ(h.Data.text, "null");

    // Decodes into the same holder again, so the containers emptied by null must fill normally.
    // The raw member keeps the spaces inside its braces but not the one before the comma.
    ASSERT_TRUE(json::Unmarshal(R"({"opt":0,"list":[4,5],"map":{"b":2,"a":1},"data": {"x": [1, 2.50]} ,)"
                                R"("quoted":"-12","quoted_flag":"true","items":[{"account_id":1},{"ACCOUNT_ID":2}]})",
                                h, json::Mode::Strict));
    ASSERT_TRUE(h.Opt.has_value());
    EXPECT_EQ(*h.Opt, 0);
    EXPECT_EQ(h.List, (std::vector<int>{4, 5}));
    EXPECT_EQ(h.Map, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(h.Data.text, R"({"x": [1, 2.50]})");
    EXPECT_EQ(h.Quoted, -12);
    EXPECT_TRUE(h.QuotedFlag);
    ASSERT_EQ(h.Items.size(), 2u);
    EXPECT_EQ(h.Items[1].AccountID, 2);

    std::string error;
    dec::Holder q;
    EXPECT_FALSE(json::Unmarshal(R"({"quoted":12})", q, json::Mode::Strict, &error));
    EXPECT_EQ(error, "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64");
    EXPECT_FALSE(json::Unmarshal(R"({"quoted":"x1"})", q, json::Mode::Strict, &error));
    // The text inside the quotes follows the ordinary integer rules, so "1.5" gets the same
    // message as a bare 1.5 would.
    EXPECT_FALSE(json::Unmarshal(R"({"quoted":"1.5"})", q, json::Mode::Strict, &error));
    EXPECT_EQ(error, "json: cannot unmarshal number 1.5 into Go struct field .quoted of type int64");
    // Null is accepted for these members both inside quotes and bare.
    EXPECT_TRUE(json::Unmarshal(R"({"quoted":"null","quoted_flag":null})", q, json::Mode::Strict, &error));
}

TEST(JsonDecode, NumberBoundaries) {
    struct Case {
        const char* text;
        bool ok;
        int64_t want;
    };
    // Both int64 limits pass and their neighbours one step further out fail. 1.0 and 1E3 are whole
    // numbers but are refused for their spelling.
    const Case ints[] = {
        {"9223372036854775807", true, INT64_MAX},     {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},            {"-9223372036854775809", false, 0},
        {"123456789012345678", true, 123456789012345678}, {"-0", true, 0},
        {"1.0", false, 0},                            {"1E3", false, 0},
    };
    for (const auto& c : ints) {
        int64_t v = 0;
        EXPECT_EQ(json::Unmarshal(c.text, v, json::Mode::Strict), c.ok) << c.text;
        EXPECT_EQ(v, c.want) << c.text;
    }
    uint64_t u = 0;
    EXPECT_TRUE(json::Unmarshal("18446744073709551615", u, json::Mode::Strict));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(json::Unmarshal("18446744073709551616", u, json::Mode::Strict));
    // The minus sign alone rules this out for an unsigned target, although the same text is
    // accepted as a signed 0.
    EXPECT_FALSE(json::Unmarshal("-0", u, json::Mode::Strict));

    // Starts at 1 so that the stored 0 is visible. A number too small for a double becomes zero
    // without an error, whereas one too large, such as 1e400, fails.
    double d = 1;
    EXPECT_TRUE(json::Unmarshal("1e-400", d, json::Mode::Strict));
    EXPECT_EQ(d, 0);
    // The smallest positive double is about 4.94e-324. 3e-324 is more than half of that, so it
    // rounds up to it, and the literal 5e-324 names the same double.
    EXPECT_TRUE(json::Unmarshal("3e-324", d, json::Mode::Strict));
    EXPECT_EQ(d, 5e-324);
    EXPECT_TRUE(json::Unmarshal("-150.5", d, json::Mode::Strict));
    EXPECT_EQ(d, -150.5);
    float f = 0;
    // This rounds to the largest finite float, so it is still in range; 3.5e38 is not.
    EXPECT_TRUE(json::Unmarshal("3.4028234e38", f, json::Mode::Strict));
    EXPECT_EQ(f, 3.4028234e38f);
}

TEST(JsonDecode, TextEscapesAndInvalidUtf8) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u003c")", "\xC3\xA9<"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\ud800x\udc00")", "\xEF\xBF\xBDx\xEF\xBF\xBD"},   // lone surrogates
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {"\"bad\xFF\xC3(\"", "bad\xEF\xBF\xBD\xEF\xBF\xBD("},   // each invalid byte replaced
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        std::string s;
        EXPECT_TRUE(json::Unmarshal(c.text, s, json::Mode::Strict)) << c.text;
        EXPECT_EQ(s, c.want) << c.text;
    }
}

TEST(JsonDecode, FirstValueOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;
        int64_t account;
    };
    // Blank input gives "EOF" and a value cut short gives "unexpected EOF", unlike the wording
    // Unmarshal uses for the same texts.
    const Case cases[] = {
        {R"({"account_id":5} trailing garbage)", true, "", 5},
        {R"( {"account_id":6}{"account_id":7})", true, "", 6},
        {"", false, "EOF", 0},
        {" \r\n\t", false, "EOF", 0},
        {R"({"account_id":)", false, "unexpected EOF", 0},
        {"tru", false, "unexpected EOF", 0},
        {"{]", false, "invalid character ']' looking for beginning of object key string", 0},
    };
    for (const auto& c : cases) {
        dec::Payment p;
        std::string error;
        EXPECT_EQ(json::DecodeFirst(c.text, p, json::Mode::Strict, &error), c.ok) << c.text;
        // Also checked on success, where the error string must stay empty.
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(p.AccountID, c.account) << c.text;
    }
    int64_t n = 0;
    // The number ends at the first character that cannot continue it, so "123abc" yields 123.
    EXPECT_TRUE(json::DecodeFirst("123abc", n, json::Mode::Strict));
    EXPECT_EQ(n, 123);

    // A wrong-typed member is still a failure in strict mode.
    dec::Payment p;
    EXPECT_FALSE(json::DecodeFirst(R"({"account_id":"1"} x)", p, json::Mode::Strict));
    EXPECT_TRUE(json::DecodeFirst(R"({"account_id":"1"} x)", p, json::Mode::Lenient));
}

TEST(JsonDecode, TopLevelListsMapsAndRoundTrip) {
    // Three elements are there at the start and the text holds two, so the list must shrink as
    // well as reuse what it has.
    std::vector<dec::Payment> list(3);
    list[0].Comment = "reused";
    ASSERT_TRUE(json::Unmarshal(R"([{"account_id":1},{"account_id":2}])", list, json::Mode::Strict));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Comment, "reused");  // elements already there are decoded into
    EXPECT_EQ(list[1].AccountID, 2);

    std::map<std::string, int> m{{"keep", 1}};
    std::string error;
    EXPECT_FALSE(json::Unmarshal(R"({"a":2,"b":"x"})", m, json::Mode::Strict, &error));
    // Decoding merges into the map, so "keep" survives. The failed "b" still gets an entry holding
    // 0, and "a" is stored despite the error.
    EXPECT_EQ(m, (std::map<std::string, int>{{"a", 2}, {"b", 0}, {"keep", 1}}));

    // Each value is awkward to carry through text. The account is -(2^53 + 1), which a double
    // cannot hold, so a detour through floating point would change it. 0.1 and 0.1f need enough
    // digits to read back exactly, and the last string is the line separator U+2028.
    dec::Payment p{-9007199254740993, 0.1, -5, "<&>", true, 255, 0.1f, "\xE2\x80\xA8"};
    dec::Payment back;
    ASSERT_TRUE(json::Unmarshal(json::Encode(p), back, json::Mode::Strict));
    EXPECT_TRUE(dec::Same(p, back));
}

TEST(JsonDecode, DecodedValuesStayWithinABudgetOfTheText) {
    // Builds an array of n copies: list("0", 3) gives [0,0,0]. With 500000 zeros the text is
    // 1000001 bytes long.
    auto list = [](const std::string& item, size_t n) {
        std::string s = "[";
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + item;
        return s + "]";
    };
    // Numbers into integers fit: 8 bytes each for 2 bytes of text.
    std::vector<int64_t> numbers;
    EXPECT_TRUE(json::Unmarshal(list("0", 500000), numbers, json::Mode::Strict));
    EXPECT_EQ(numbers.size(), 500000u);
    // Empty objects into records of about a hundred bytes each do not, nor a
    // long array of small values into dynamic values: in either mode.
    for (auto mode : {json::Mode::Lenient, json::Mode::Strict}) {
        std::vector<dec::Payment> records;
        json::Value any;
        std::string error;
        EXPECT_FALSE(json::Unmarshal(list("{}", 400000), records, mode, &error));
        EXPECT_EQ(error.rfind("json: value too large to decode", 0), 0u) << error;
        // Cleared so that the second prefix check cannot pass on the message left by the first
        // call.
        error.clear();
        EXPECT_FALSE(json::Unmarshal(list("0", 500000), any, mode, &error));
        EXPECT_EQ(error.rfind("json: value too large to decode", 0), 0u) << error;
    }
    // Short texts of the same kinds are never refused.
    std::vector<dec::Payment> few;
    json::Value any;
    // The memory needed per byte of text is about the same as in the refused arrays, so the budget
    // cannot be a plain ratio: short input has some fixed room.
    EXPECT_TRUE(json::Unmarshal(list("{}", 1000), few, json::Mode::Strict));
    EXPECT_EQ(few.size(), 1000u);
    EXPECT_TRUE(json::Unmarshal(list("0", 1000), any, json::Mode::Strict));
    EXPECT_EQ(any.array.size(), 1000u);
}
