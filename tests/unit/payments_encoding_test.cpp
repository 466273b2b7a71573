// The pure pieces of the provider requests: the query encoder and parameter
// builder, canonical header names, the logged form of JSON bodies, the
// bank's minor units and the payment records' JSON.

#include <gtest/gtest.h>

#include "dictionary/dictionary.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/paymentsystems/sberbank.hpp"

namespace {

using paymentsystems::Encode;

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
    p.Add("userName", "a b").AddAsIs("returnUrl", "https://h/x?y=1").Add("empty", "");
    EXPECT_EQ(p.String(), "userName=a+b&returnUrl=https://h/x?y=1&empty=");
}

TEST(ProviderEncoding, CanonicalHeaderKey) {
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("content-type"), "Content-Type");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("SIGNATURE"), "Signature");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
    EXPECT_EQ(paymentsystems::CanonicalHeaderKey("bad name"), "bad name");
}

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
    std::vector<Case> cases{
        {9.99, "999"}, {100, "10000"}, {0.125, "12"}, {0.375, "38"}, {1234.5, "123450"}, {0.005, "0"}, {0.015, "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(paymentsystems::SberbankMinorUnits(c.amount), c.out) << c.amount;
}

TEST(PaymentRecords, AcquireResponseAndPrettyJson) {
    dictionary::AcquireResponse r{100.5, "a<b", "https://x/?a=1&b=2", ""};
    EXPECT_EQ(json::Encode(r),
              R"({"amount":100.5,"orderId":"a\u003cb","formUrl":"https://x/?a=1\u0026b=2","formData":""})");
    std::string pretty;
    ASSERT_TRUE(dictionary::PrettyJson(r, pretty));
    EXPECT_EQ(pretty, "{\n\t\"amount\": 100.5,\n\t\"orderId\": \"a\\u003cb\",\n\t\"formUrl\": "
                      "\"https://x/?a=1\\u0026b=2\",\n\t\"formData\": \"\"\n}\n");
    r.Amount = std::numeric_limits<double>::quiet_NaN();
    std::string error;
    EXPECT_FALSE(dictionary::PrettyJson(r, pretty, &error));
    EXPECT_TRUE(pretty.empty());
    EXPECT_FALSE(error.empty());
}

TEST(PaymentRecords, AcquireRequestIsReadStrictly) {
    dictionary::AcquireRequest req;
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
