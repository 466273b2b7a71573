// Webmoney's documents: the signature digest, the two requests as they are
// written and the reading of the interface's replies.

#include <gtest/gtest.h>

#include "payments/paymentsystems/webmoney.hpp"

namespace {

using paymentsystems::ParseWebmoneyResponse;
using paymentsystems::WebmoneyResponseData;

// The digest is 32 bytes, hence 64 digits even for empty input.
TEST(WebmoneyXml, Sha256HexIsLowerCaseHex) {
    EXPECT_EQ(paymentsystems::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(paymentsystems::Sha256Hex("").size(), 64u);
}

TEST(WebmoneyXml, RequestsInTheirElementOrderWithTextsEscaped) {
    paymentsystems::WebmoneyPayData pay;
    pay.WMID = "123";
    pay.Purse = "R1";
    pay.Signature = "ab";
    pay.Amount = "250.00";
    pay.OrderID = 7;
    // Holds the characters that need escaping in XML text; the quotes come out as &#34; and the
    // line break as &#xA;, so the description cannot break the document.
    pay.Description = "Internet & \"TV\" <1>\n";
    // This one address fills the result, success and fail elements alike.
    pay.ReturnURL = "https://api.example/x?OrderId=7";
    // The comparison is on the whole text, so moving an element or dropping an empty one such as
    // lang fails the test.
    EXPECT_EQ(paymentsystems::WebmoneyPayXML(pay),
              "<merchant.request><signtags><wmid>123</wmid><validityperiodinhours>1</validityperiodinhours>"
              "<sha256>ab</sha256><lang></lang></signtags><paymenttags><LMI_PAYMENT_AMOUNT>250.00"
              "</LMI_PAYMENT_AMOUNT><LMI_PAYMENT_NO>7</LMI_PAYMENT_NO><LMI_PAYEE_PURSE>R1</LMI_PAYEE_PURSE>"
              "<LMI_PAYMENT_DESC>Internet &amp; &#34;TV&#34; &lt;1&gt;&#xA;</LMI_PAYMENT_DESC>"
              "<LMI_RESULT_URL>https://api.example/x?OrderId=7</LMI_RESULT_URL>"
              "<LMI_SUCCESS_URL>https://api.example/x?OrderId=7</LMI_SUCCESS_URL>"
              "<LMI_FAIL_URL>https://api.example/x?OrderId=7</LMI_FAIL_URL><LMI_SUCCESS_METHOD>0"
              "</LMI_SUCCESS_METHOD><LMI_FAIL_METHOD>0</LMI_FAIL_METHOD><LMI_HIDE_DISABLED>0</LMI_HIDE_DISABLED>"
              "<LMI_SIM_MODE>0</LMI_SIM_MODE></paymenttags></merchant.request>");

    // Filled by position: purse id, purse, order number, signature. Swapping two string members of
    // the struct would still compile but put the values into the wrong elements.
    paymentsystems::WebmoneyCheckPayData check{"123", "R1", 7, "cd"};
    EXPECT_EQ(paymentsystems::WebmoneyCheckPayXML(check),
              "<merchant.request><wmid>123</wmid><lmi_payee_purse>R1</lmi_payee_purse>"
              "<lmi_payment_no>7</lmi_payment_no><sha256>cd</sha256></merchant.request>");
}

// A true result means that the document was read, not that the request was accepted: retval 1 and
// -3 parse as well as 0, and the caller has to look at the number. Blanks and line breaks around
// the number are ignored, and a reply without a transtoken is valid with an empty token.
TEST(WebmoneyXml, Replies) {
    struct Case {
        std::string body;
        bool ok;
        // Compared, like the token, only in rows where ok is true; the zeros in the failing rows
        // are fillers.
        int64_t retval;
        std::string token;
    };
    std::vector<Case> cases{
        {"<merchant.response><retval>0</retval><retdesc></retdesc><transtoken>tok-1</transtoken>"
         "<validityperiodinhours>1</validityperiodinhours></merchant.response>",
         true, 0, "tok-1"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<merchant.response>\n  <retval>-3</retval>\n"
         "</merchant.response>",
         true, -3, ""},
        {"<merchant.response><retval>1</retval><retdesc>refused</retdesc></merchant.response>", true, 1, ""},
        {"<merchant.response><retval> 0\n</retval><transtoken>t</transtoken></merchant.response>", true, 0, "t"},
        // Another root, no retval or one that is no integer: not a reply.
        {"<response><retval>0</retval></response>", false, 0, ""},
        {"<merchant.response><transtoken>t</transtoken></merchant.response>", false, 0, ""},
        {"<merchant.response><retval>ok</retval></merchant.response>", false, 0, ""},
        {"<merchant.response><retval></retval></merchant.response>", false, 0, ""},
        {"<html>busy", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        WebmoneyResponseData out;
        std::string error;
        EXPECT_EQ(ParseWebmoneyResponse(c.body, out, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.Retval, c.retval);
            EXPECT_EQ(out.Transtoken, c.token);
        } else {
            // A caller is given a reason for each refused reply, an empty body included.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
