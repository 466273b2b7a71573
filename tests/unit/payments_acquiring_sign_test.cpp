// The signatures, order numbers and messages of the PSBank, PSCB and BSPB
// acquiring modules.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fakes/payment_entry.hpp"
#include "payments/paymentsystems/bspb.hpp"
#include "payments/paymentsystems/psbank.hpp"
#include "payments/paymentsystems/pscb.hpp"

namespace {

using Fields = std::map<std::string, std::string>;

// DESC and EMAIL are absent from the expected text: a field counts only if the list of signed
// names holds it.
const Fields kPaymentRef{
    {"AMOUNT", "5.00"},
    {"CURRENCY", "643"},
    {"TERMINAL", "79036777"},
    {"TRTYPE", "1"},
    {"BACKREF", "https://portal.example/customer_api/callbacks/psbank?OrderId=45"},
    {"ORDER", "12000045"},
    {"DESC", "not signed"},
    {"EMAIL", "not signed either"},
};

// EMAIL is present but empty and BACKREF is missing altogether, so this one map covers both ways a
// signed field can lack a value.
const Fields kCheck{
    {"AMOUNT", "100.00"},        {"CURRENCY", "643"},     {"ORDER", "77000005"},
    {"MERCH_NAME", "Orvex ISP"}, {"MERCHANT", "000599979036777"}, {"TERMINAL", "79036777"},
    {"EMAIL", ""},               {"TRTYPE", "1"},         {"TIMESTAMP", "20261214162400"},
    {"NONCE", "abcdefghABCDEFGH"},
};

// Each signed value is written as its length followed by itself, with no separator: "5.00" gives
// "45.00", "643" gives "3643" and the 63-byte BACKREF starts with "63". The order is that of the
// names list, not of the map, which would put BACKREF second. The HMAC is then taken over this
// text, so the text is checked first to show which step broke.
TEST(PSBankSignature, TextAndHmac) {
    using paymentsystems::kPSBankCheckSigned;
    using paymentsystems::kPSBankPaymentRefSigned;
    struct Case {
        std::string what;
        const Fields& fields;
        const std::vector<std::string>& names;
        std::string key;
        std::string text;
        std::string sign;
    };
    std::vector<Case> cases{
        {"payment reference, key in either case", kPaymentRef, kPSBankPaymentRefSigned,
         "00112233445566778899aaBBccDDeeFF",
         "45.0036438790367771163https://portal.example/customer_api/callbacks/psbank?OrderId=45812000045",
         "3B0B866C8E495038914C838BB8457700A2E730F616DB01AFDBBF46E803E6DAB0"},
        // An empty EMAIL and the absent BACKREF sign as "-"; an empty key is a key.
        {"check", kCheck, kPSBankCheckSigned, "",
         "6100.0036438770000059Orvex ISP15000599979036777879036777-11142026121416240016abcdefghABCDEFGH-",
         "75977EA359A849A370167389832371041708777F3E7DC6E46FCA8F10E4024B26"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(paymentsystems::PSBankSignText(c.fields, c.names), c.text);
        std::string sign, error;
        ASSERT_TRUE(paymentsystems::PSBankSign(c.fields, c.names, c.key, sign, &error)) << error;
        EXPECT_EQ(sign, c.sign);
    }
    // The length counts bytes, not characters.
    EXPECT_EQ(paymentsystems::PSBankSignText({{"AMOUNT", "ё"}}, {"AMOUNT", "ORDER"}), "2ё-");
}

// The rows are an odd number of digits, a bad second digit, a blank between valid pairs and no
// valid digit at all.
TEST(PSBankSignature, KeyThatIsNotHexadecimal) {
    for (const std::string key : {"abc", "0g", "00 11", "zz"}) {
        SCOPED_TRACE(key);
        // Starts non-empty so that the check below proves a failed call clears the signature
        // instead of leaving an old one in place.
        std::string sign = "x", error;
        EXPECT_FALSE(paymentsystems::PSBankSign(kPaymentRef, paymentsystems::kPSBankPaymentRefSigned, key, sign,
                                                &error));
        EXPECT_EQ(sign, "");
        EXPECT_NE(error.find("encoding/hex"), std::string::npos) << error;
    }
}

// The number is the prefix followed by the id, zero-padded to six digits: "12" and 45 give "12" +
// "000045". The prefix must be non-empty and all digits, and a trailing blank is not trimmed. The
// whole may have 20 characters at most, so a 14-digit prefix with a six-digit id just fits and a
// 15-digit one is refused with the output left empty.
TEST(PSBankOrderNumber, PrefixAndPadding) {
    struct Case {
        std::string prefix;
        int64_t id;
        bool ok;
        std::string number;
    };
    std::vector<Case> cases{
        {"12", 45, true, "12000045"},
        {"77", 5, true, "77000005"},
        {"007", 5, true, "007000005"},              // as written, leading zeros kept
        {"1", 1234567, true, "11234567"},           // more than six digits: no padding
        {"12345678901234", 5, true, "12345678901234000005"},  // exactly 20
        {"123456789012345", 5, false, ""},          // 21
        {"", 5, false, ""},
        {"PS", 5, false, ""},
        {"1 ", 5, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string out;
        EXPECT_EQ(paymentsystems::PSBankOrderNumber(c.prefix, c.id, out), c.ok);
        EXPECT_EQ(out, c.number);
    }
}

// The result is 64 lower-case hex digits, unlike the upper-case PSBank signature. A digest depends
// on the exact bytes, so the message signed has to be the same text that is sent; writing the JSON
// again with other spacing would change it. An empty key is accepted and still gives a signature.
TEST(PSCBSignature, Sha256OfTextAndKey) {
    const std::string message = R"({"orderId":"web-45","marketPlace":"mp1"})";
    EXPECT_EQ(paymentsystems::PSCBSignature(message, "s3cr&t"),
              "61e60c61b000d3b35c836dae8ff6ec4c22f787330861733e6ca362a63891c7ff");
    EXPECT_EQ(paymentsystems::PSCBSignature(message, ""),
              "d9c2f52a873beb522a3fec9efd2aaca0a6d2afaf85d3a0cc919fa693f64aa50c");
}

TEST(PSCBPaymentMessage, MembersAndReceipt) {
    const std::string back = "https://api.example/customer_api/callbacks/pscb?OrderId=45";
    // The quote before each )" belongs to the JSON and opens the address; the next literal begins
    // with the quote that closes it. The object is left open so that a row can end it with "}" or
    // add the receipt first.
    const std::string head = R"({"amount":250,"orderId":"web-45","successUrl":")" + back + R"(","failUrl":")" +
                             back + R"(","displayLanguage":"ru","details":"From customer with account: 101")";
    struct Case {
        std::string what;
        std::string receipt;
        double amount;
        std::string expected;
    };
    std::vector<Case> cases{
        {"receipt", "yes", 250,
         head + R"(,"data":{"fdReceipt":{"companyEmail":"","items":[{"text":"Internet \u003c\u0026\u003e","quantity":1,)"
                R"("price":250,"amount":250,"tax":"none","type":"full_payment"}]}}})"},
        {"Yes is not yes", "Yes", 250, head + "}"},
        {"shortest number", "no", 100.5,
         R"({"amount":100.5,"orderId":"web-45","successUrl":")" + back + R"(","failUrl":")" + back +
             R"(","displayLanguage":"ru","details":"From customer with account: 101"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ps = testenv::PaymentSystemEntry(31, 0, "PSCB Acquiring",
                                              {{"Order number prefix", "web-"},
                                               {"Language", "ru"},
                                               {"Receipt enabled", c.receipt},
                                               {"Receipt service name", "Internet <&>"},
                                               {"Receipt tax", "none"}});
        // The order id is the prefix plus the plain number, "web-45", with no zero padding, and
        // the one return address serves both success and failure.
        EXPECT_EQ(paymentsystems::PSCBPaymentMessage(ps, 45, 101, c.amount, back), c.expected);
    }
}

TEST(BSPBAddress, PortAddedUnlessNamed) {
    struct Case {
        std::string base, expected;
    };
    std::vector<Case> cases{
        {"https://bank.example", "https://bank.example:5443"},
        {"https://bank.example:8443", "https://bank.example:8443"},
        {"https://127.0.0.1:40001", "https://127.0.0.1:40001"},
        {"https://[::1]", "https://[::1]:5443"},
        {"https://[::1]:7000", "https://[::1]:7000"},
        {"https://bank.example/merchant", "https://bank.example:5443/merchant"},
    };
    for (const auto& c : cases) EXPECT_EQ(paymentsystems::BSPBWithPort(c.base), c.expected) << c.base;
}

}  // namespace
