// The CKassa signatures: which bytes of a request document are signed, and
// when no signature can match; the reply record and its signature.

#include <gtest/gtest.h>

#include "text/md5.hpp"
#include "agents/ckassa/ckassa.hpp"

namespace {

using osmp::ckassa::GetCkassaSign;
using osmp::ckassa::SignCkassaResponse;

// The signature is the MD5 of the raw text between <params> and </params> with the password
// appended: for the first case, of "<act>1</act>pw".
TEST(CKassaSign, RequestSignsTheParamsContent) {
    struct Case {
        std::string name, document;
        // An empty string is a different thing from none: "<params></params>" is signed as "" and
        // gives the hash of "pw" alone.
        std::optional<std::string> signedText;  // none: no signature matches
    };
    // Blanks, entities and comments inside params are signed byte for byte, without decoding. Only
    // a single bare <params> directly below the root counts. A marker that also turns up in an
    // attribute, a comment, CDATA or a processing instruction before the real end leaves no
    // signature, while "</params>" in a comment after it changes nothing.
    const std::vector<Case> cases = {
        {"plain", "<r><params><act>1</act></params><sign>x</sign></r>", "<act>1</act>"},
        {"bytes as they stand", "<r><params>\n <act>&amp;1</act><!-- c --></params></r>",
         "\n <act>&amp;1</act><!-- c -->"},
        {"empty params", "<r><params></params></r>", ""},
        {"root with attributes, prolog", "<?xml version=\"1.0\"?><!DOCTYPE r><r a=\"<params>\"><params>1</params></r>",
         std::nullopt},
        {"prolog and comment before", "<?xml version=\"1.0\"?>\n<!-- x --><r><params>1</params></r>", "1"},
        {"doctype", "<!DOCTYPE r [<!ENTITY e \"v\">]><r><params>2</params></r>", "2"},
        {"no params", "<r><p>1</p></r>", std::nullopt},
        {"self-closing params", "<r><params/></r>", std::nullopt},
        {"attribute", "<r><params id=\"1\">1</params></r>", std::nullopt},
        {"blank in the tag", "<r><params >1</params></r>", std::nullopt},
        {"prefixed params", "<r><x:params xmlns:x=\"u\">1</x:params><params>1</params></r>", std::nullopt},
        {"second params", "<r><params>1</params><params>2</params></r>", std::nullopt},
        {"nested params", "<r><params><params>1</params></params></r>", std::nullopt},
        {"params below a child", "<r><a><params>1</params></a></r>", std::nullopt},
        {"root named params", "<params><a>1</a></params>", std::nullopt},
        {"start marker in a comment", "<r><!--<params>--><params>1</params></r>", std::nullopt},
        {"end marker in CDATA", "<r><params><a><![CDATA[</params>]]></a></params></r>", std::nullopt},
        {"start marker in a processing instruction", "<r><?pi <params>?><params>1</params></r>", std::nullopt},
        {"end marker in a later comment", "<r><params>1</params><!--</params>--></r>", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An MD5 hash is never empty, so "" cannot be mistaken for a signature.
        const std::string sign = GetCkassaSign(c.document, "pw");
        if (c.signedText)
            EXPECT_EQ(sign, text::GetMD5Hash(*c.signedText + "pw"));
        else
            EXPECT_EQ(sign, "");
    }
}

TEST(CKassaSign, ReplyRecordAndSignature) {
    osmp::ckassa::CKassaResponse r;
    r.ErrCode = "29";
    r.ErrText = "Param ACT is not valid";
    // The sign field is still empty, so no <sign> element is written. The reply is serialized
    // first and then signed over its params content, the request's sign and the password, in that
    // order.
    const std::string unsignedReply = osmp::ckassa::Serialize(r);
    EXPECT_EQ(unsignedReply,
              "<response><params><err_code>29</err_code><err_text>Param ACT is not valid</err_text></params></response>");
    // The request's sign goes in as received, letter case and all.
    EXPECT_EQ(SignCkassaResponse(unsignedReply, "ABC", "pw"),
              text::GetMD5Hash("<err_code>29</err_code><err_text>Param ACT is not valid</err_text>ABCpw"));

    // The values are set by position: code, text, account, client name, balance, reg_id, sign.
    // Empty ones are left out, here the client name and reg_id.
    r = {"0", "OK", "101", "", "-5.00", "", "abc"};
    EXPECT_EQ(osmp::ckassa::Serialize(r),
              "<response><params><err_code>0</err_code><err_text>OK</err_text><account>101</account>"
              "<balance>-5.00</balance></params><sign>abc</sign></response>");
    // Quotes and line ends are written as character references, so the exact output matters for
    // the bytes that get signed.
    r = {"0", "a'b\"c\r\n", "", "<&>", "", "7", ""};
    EXPECT_EQ(osmp::ckassa::Serialize(r),
              "<response><params><err_code>0</err_code><err_text>a&#39;b&#34;c&#xD;&#xA;</err_text>"
              "<client_name>&lt;&amp;&gt;</client_name><reg_id>7</reg_id></params></response>");
}

}  // namespace
