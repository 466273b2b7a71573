#include <gtest/gtest.h>

#include "log/redact.hpp"

namespace {

TEST(Redact, URLs) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : std::vector<Case>{
             {"/customer_api/is_logged", "/customer_api/is_logged"},
             {"/osmp/kassiranet?uact=payment&dpass=s3cr%65t&sum=10", "/osmp/kassiranet?uact=payment&dpass=***&sum=10"},
             {"/integrations/rentsoft?APIKEY=k&method=charge", "/integrations/rentsoft?APIKEY=***&method=charge"},
             {"/x?password=a;token=b&psw=&code=9&codex=1", "/x?password=***;token=***&psw=***&code=***&codex=1"},
             {"/x?pass%77ord=a", "/x?pass%77ord=***"},
             {"/x?", "/x?"},
             // A document carried in a field: its credential members are hidden, the rest kept.
             {"/captive?body=%7B%22login%22%3A%22ann%22%2C%22password%22%3A%22s3cret%22%7D&x=1",
              "/captive?body=%7B%22login%22%3A%22ann%22%2C%22password%22%3A%22%2A%2A%2A%22%7D&x=1"},
             {"/x?body=%7B%22login%22%3A%22ann%22%7D", "/x?body=%7B%22login%22%3A%22ann%22%7D"},
             {"/x?q=%3Creq%3E%3Cpsw%3Ep%3C%2Fpsw%3E%3C%2Freq%3E", "/x?q=%3Creq%3E%3Cpsw%3E%2A%2A%2A%3C%2Fpsw%3E%3C%2Freq%3E"},
         }) {
        EXPECT_EQ(logging::RedactURL(c.in), c.out) << c.in;
    }
}

TEST(Redact, Bodies) {
    EXPECT_EQ(logging::RedactBody("{\"login\":\"ann\",\"Password\":\"x\",\"nested\":{\"token\":1}}"),
              "{\"Password\":\"***\",\"login\":\"ann\",\"nested\":{\"token\":\"***\"}}");
    EXPECT_EQ(logging::RedactBody("login=ann&password=x"), "login=ann&password=***");
    EXPECT_EQ(logging::RedactBody("<req><login>ann</login><ns:Password a=\"1\">x</ns:Password><code/></req>"),
              "<req><login>ann</login><ns:Password a=\"1\">***</ns:Password><code/></req>");
    EXPECT_EQ(logging::RedactBody("<r><password><![CDATA[x]]><!-- y --></password></r>"),
              "<r><password>***</password></r>");
    EXPECT_EQ(logging::RedactBody("plain text"), "plain text");
    EXPECT_EQ(logging::RedactBody("body=%7B%22password%22%3A%22x%22%7D"), "body=%7B%22password%22%3A%22%2A%2A%2A%22%7D");
    EXPECT_EQ(logging::RedactBody(std::string(10000, 'a'), 100).size(), 100u);
}

TEST(Redact, ShortSessionID) {
    EXPECT_EQ(logging::ShortSessionID("0123456789abcdef"), "01234567...");
    EXPECT_EQ(logging::ShortSessionID(""), "");
}

}  // namespace

namespace {

// What the log may never hold, whatever shape the text around it has.
constexpr const char* kSecret = "S3CR3T";

TEST(Redact, CredentialsHiddenInAnyByteSequence) {
    const std::string s = kSecret;
    const std::string envelope = "<soapenv:Envelope><soapenv:Body><uws:CheckTransactionArguments><username>agent"
                                 "</username><password>" + s + "</password></uws:CheckTransactionArguments>"
                                 "</soapenv:Body></soapenv:Envelope>";
    struct Case {
        const char* what;
        std::string text;
        std::string kept;  // a part that must stay readable ("" for none)
    };
    const std::vector<Case> cases = {
        {"a byte before the declaration", "S<?xml version=\"1.0\"?>" + envelope, "<username>agent</username>"},
        {"byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + envelope, "<username>agent</username>"},
        {"binary before", std::string("\xFF\xFE\x01garbage") + envelope, "<username>agent</username>"},
        {"cut after the value", "<r><password>" + s, "<r><password>"},
        {"cut inside the start tag", "<r><ns:password a=\"1\" " + s, "<r>"},
        {"end tag in other case, prefixed", "<SOAP:PASSWORD>" + s + "</soap:Password><x>1</x>", "<x>1</x>"},
        {"CDATA holding an end tag", "<password><![CDATA[a</x>" + s + "]]></password><x>1</x>", "<x>1</x>"},
        {"nested elements", "<password><v>" + s + "</v></password>", ""},
        {"attribute, double quotes", "<auth token=\"" + s + "\"/><x>1</x>", "<x>1</x>"},
        {"attribute, single quotes", "<auth user='ann' Password='" + s + "'>", "user='ann'"},
        {"JSON cut inside the value", "{\"login\":\"ann\",\"password\":\"" + s, "\"login\":\"ann\""},
        {"JSON escape in the name", "{\"pass\\u0077ord\":\"" + s + "\",", ""},
        {"JSON Kelvin sign in the name", "{\"to\\u212Aen\":\"" + s + "\",", ""},
        {"JSON object as the value", "{\"token\": {\"a\": \"" + s + "\"}, \"x\":", "\"x\":"},
        {"JSON number as the value", "{\"code\": 12" + s + ", \"x\":1", "\"x\":1"},
        {"escaped JSON in a string", "{\"data\":\"{\\\"password\\\":\\\"" + s + "\\\"}\"", "\"data\""},
        {"JSON string holding a form", "{\"q\":\"a=1&token=" + s + "\"}", "a=1"},
        {"form", "login=ann&password=" + s + "&x=1", "login=ann"},
        {"form, escaped name", "pass%77ord=" + s, ""},
        {"form, upper case, semicolon", "PASSWORD=" + s + ";x=1", ";x=1"},
        {"form inside a form value", "data=password%3D" + s + "&x=1", "&x=1"},
        {"escaped JSON in a form value, cut", "body=%7B%22password%22%3A%22" + s, "body="},
        {"Basic credentials", "Authorization: Basic " + s + "==", "Authorization: Basic"},
        {"Bearer token", "bearer " + s, ""},
        {"session cookie", "lang=ru; sid_customer=" + s + "; x=1", "lang=ru"},
        {"a member whose opening quote closed a hidden value", "<a password=\"x\n\"password\":\"" + s + "\"}", "<a"},
        {"a header line", "Host: x\r\nX-Api-Token: a\r\nToken: " + s + " " + s + "\r\nAccept: */*", "Accept: */*"},
        {"UTF-16", [&] {
             std::string text;
             for (char c : "<password>" + s + "</password>") text += std::string(1, c) + '\0';
             return text;
         }(),
         ""},
    };
    for (const auto& c : cases) {
        const std::string out = logging::Redact(c.text);
        EXPECT_EQ(out.find(kSecret), std::string::npos) << c.what << ": " << out;
        EXPECT_TRUE(out.find("***") != std::string::npos || out.find("%2A%2A%2A") != std::string::npos)
            << c.what << ": " << out;
        if (!c.kept.empty()) {
            EXPECT_NE(out.find(c.kept), std::string::npos) << c.what << ": " << out;
        }
    }
}

TEST(Redact, TextWithoutCredentialsIsKeptByteForByte) {
    for (std::string text : {std::string("<a><passwords>1</passwords><codex>2</codex></a>"),
                             std::string("xcode=1&codes=2&mypassword=3&user.password=4"),
                             std::string("password is not a pair; token; basic"),
                             std::string("{\"login\":\"ann\",\"password_hint\":\"x\""),
                             std::string("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 <b>&amp;</b>")}) {
        EXPECT_EQ(logging::Redact(text), text);
    }
}

TEST(Redact, RequestValuesAreBoundedWithTheirFullLength) {
    const std::string big(30 << 20, 'a');
    const std::string out = logging::RedactBody(big);
    EXPECT_EQ(out.size(), logging::kValueLimit);
    EXPECT_EQ(out.rfind("...[cut, 31457280 bytes in all]"), out.size() - 31);

    // The head is redacted before it is cut: a credential that runs past the limit stays hidden.
    const std::string straddling = std::string(4000, 'x') + "<password>" + std::string(10000, 'p') + "</password>";
    const std::string head = logging::RedactBody(straddling);
    EXPECT_LE(head.size(), logging::kValueLimit);
    EXPECT_EQ(head.find('p', 4000 + 10), std::string::npos) << head.substr(3990);

    // Cut at a character boundary.
    std::string cyrillic;
    for (int i = 0; i < 3000; ++i) cyrillic += "\xD0\xB6";
    const std::string cut = logging::Bounded(cyrillic);
    EXPECT_LE(cut.size(), logging::kValueLimit);
    const size_t marker = cut.find("...[cut, 6000 bytes in all]");
    ASSERT_NE(marker, std::string::npos);
    EXPECT_EQ(marker % 2, 0u);

    EXPECT_EQ(logging::Bounded("short"), "short");
    EXPECT_EQ(logging::RedactURL("/x?" + std::string(10000, 'q')).size(), logging::kValueLimit);
}

}  // namespace
