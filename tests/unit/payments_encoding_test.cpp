// The pure pieces of the provider requests: the query encoder and parameter
// builder, canonical header names, the logged form of JSON bodies, the
// bank's minor units and the payment records' JSON.

#include <gtest/gtest.h>

#include "dictionary/dictionary.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/paymentsystems/sberbank.hpp"
#include "payments/status.hpp"

namespace {

using paymentsystems::Encode;

// Letters, digits and "-_.~" pass unchanged, a blank becomes "+", and other bytes become "%" with
// two upper-case digits. Encoding goes byte by byte, so a two-byte UTF-8 letter gives two escapes.
TEST(ProviderEncoding, QueryComponent) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases{
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"p@ss word&x", "p%40ss+word%26x"},
        {"a/b?c=d#e%", "a%2Fb%3Fc%3Dd%23e%25"},
        {"\xD0\x96", "%D0%96"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(ProviderEncoding, ParamsKeepOrderAndEncodeOnlyWhereAsked) {
    paymentsystems::Params p;
    // AddAsIs leaves the address unencoded, so its own "?" and "=" stay in the result. An empty
    // value still writes its name and "=".
    p.Add("userName", "a b").AddAsIs("returnUrl", "https://h/x?y=1").Add("empty", "");
    EXPECT_EQ(p.String(), "userName=a+b&returnUrl=https://h/x?y=1&empty=");
}

// The first letter and each letter after a hyphen become capitals and the rest small. A name with
// a blank is no valid header name and comes back untouched.
TEST(ProviderEncoding, CanonicalHeaderKey) {
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("content-type"), "Content-Type");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("SIGNATURE"), "Signature");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("bad name"), "bad name");
}

// Members come out sorted by byte value, which puts "Password" before "o", with line breaks but no
// indentation. The value of "Password" is masked. A body that is not a JSON object, an array
// included, is logged as "null".
TEST(ProviderEncoding, JsonBodyForTheLog) {
    struct Case {
        std::string body, logged;
    };
    std::vector<Case> cases{
        {R"({"b":1,"a":"x"})", "{\n\"a\": \"x\",\n\"b\": 1\n}"},
        {R"({"o":{"z":[1,2]},"Password":"secret"})", "{\n\"Password\": \"***\",\n\"o\": {\n\"z\": [\n1,\n2\n]\n}\n}"},
        {"", "null"},
        {"[1]", "null"},
        {"not json", "null"},
        {"{}", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(paymentsystems::NormalizedJsonForLog(c.body), c.logged) << c.body;
}

TEST(ProviderEncoding, MinorUnitsRoundHalfToEven) {
    struct Case {
        double amount;
        std::string out;
    };
    // Ties show the rule: 0.125 is 12.5 minor units and goes down to 12, while 0.375 is 37.5 and
    // goes up to 38. Rounding halves up would give 13 for the first and 1 for 0.005.
    std::vector<Case> cases{
        {9.99, "999"}, {100, "10000"}, {0.125, "12"}, {0.375, "38"}, {1234.5, "123450"}, {0.005, "0"}, {0.015, "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(paymentsystems::SberbankMinorUnits(c.amount), c.out) << c.amount;
}

// Amounts in providers' answers, as whole numbers of hundredths (or of minor
// units, with no decimals): exact text only, no float on the way.
TEST(ProviderEncoding, ScaledAmount) {
    struct Case {
        std::string text;
        int decimals;
        std::optional<int64_t> out;
    };
    // Zeros beyond the allowed decimals are harmless, so "1007.010" passes, but "1007.001" has no
    // exact value and gives none. The 18-digit limit applies after scaling: 17 nines with two
    // decimals would need 19 digits. The "0.29" row guards against floats, where 0.29 * 100 falls
    // just below 29 and would truncate to 28.
    std::vector<Case> cases{
        {"1007.00", 2, 100700},
        {"1007", 2, 100700},
        {"1007.5", 2, 100750},
        {"1007.010", 2, 100701},
        {"0.29", 2, 29},
        {"1007.001", 2, std::nullopt},
        {"100700", 0, 100700},
        {"100700.0", 0, 100700},
        {"100700.5", 0, std::nullopt},
        {"999999999999999999", 0, 999999999999999999},
        {"9999999999999999999", 0, std::nullopt},  // more than 18 digits
        {"99999999999999999", 2, std::nullopt},
        {"-1.00", 2, std::nullopt},
        {"+1.00", 2, std::nullopt},
        {"1e3", 2, std::nullopt},
        {" 1.00", 2, std::nullopt},
        {"1,00", 2, std::nullopt},
        {"1.", 2, std::nullopt},
        {".5", 2, std::nullopt},
        {"", 2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(payments::ScaledAmount(c.text, c.decimals), c.out) << c.text;
}

TEST(ProviderEncoding, RawMemberOfAReply) {
    struct Case {
        std::string raw;
        std::optional<std::string> out;
    };
    // A string loses its quotes and escapes while other values keep their raw text, so a provider
    // may send "643" or 643 and the caller sees the same. An absent member and null both give no
    // value.
    std::vector<Case> cases{
        {"", std::nullopt},  // absent
        {"null", std::nullopt},
        {R"("643")", "643"},
        {"643", "643"},
        {R"("a\u0041\"")", "aA\""},
        {"true", "true"},
        {R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(paymentsystems::RawMember(json::Raw{c.raw}), c.out) << c.raw;
}

TEST(PaymentRecords, AcquireResponseAndPrettyJson) {
    dictionary::AcquireResponse r{100.5, "a<b", "https://x/?a=1&b=2", ""};
    EXPECT_EQ(json::Encode(r),
              R"({"amount":100.5,"orderId":"a\u003cb","formUrl":"https://x/?a=1\u0026b=2","formData":""})");
    std::string pretty;
    ASSERT_TRUE(dictionary::PrettyJson(r, pretty));
    EXPECT_EQ(pretty, "{\n\t\"amount\": 100.5,\n\t\"orderId\": \"a\\u003cb\",\n\t\"formUrl\": "
                      "\"https://x/?a=1\\u0026b=2\",\n\t\"formData\": \"\"\n}\n");
    // JSON has no form for NaN, so encoding must fail. The text still holds the earlier successful
    // result, which lets the emptiness check prove that a failure clears it.
    r.Amount = std::numeric_limits<double>::quiet_NaN();
    std::string error;
    EXPECT_FALSE(dictionary::PrettyJson(r, pretty, &error));
    EXPECT_TRUE(pretty.empty());
    EXPECT_FALSE(error.empty());
}

TEST(PaymentRecords, AcquireRequestIsReadStrictly) {
    dictionary::AcquireRequest req;
    // Strict mode still matches member names without regard to case, as "AMOUNT" shows; it is
    // strict about types, so the quoted amount further down is refused.
    ASSERT_TRUE(json::Unmarshal(R"({"AMOUNT":10.5,"account":7,"payment_system":"Sberbank","is_recurrent":true})", req,
                                json::Mode::Strict));
    EXPECT_EQ(req.Amount, 10.5);
    EXPECT_EQ(req.Account, 7);
    EXPECT_EQ(req.PaymentSystem, "Sberbank");
    EXPECT_TRUE(req.IsRecurrent);
    dictionary::AcquireRequest bad;
    EXPECT_FALSE(json::Unmarshal(R"({"amount":"10","account":7})", bad, json::Mode::Strict));
}

}  // namespace
