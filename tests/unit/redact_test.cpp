#include <gtest/gtest.h>

#include "common/redact.hpp"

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
        EXPECT_EQ(common::RedactURL(c.in), c.out) << c.in;
    }
}

TEST(Redact, Bodies) {
    EXPECT_EQ(common::RedactBody("{\"login\":\"ann\",\"Password\":\"x\",\"nested\":{\"token\":1}}"),
              "{\"Password\":\"***\",\"login\":\"ann\",\"nested\":{\"token\":\"***\"}}");
    EXPECT_EQ(common::RedactBody("login=ann&password=x"), "login=ann&password=***");
    EXPECT_EQ(common::RedactBody("<req><login>ann</login><ns:Password a=\"1\">x</ns:Password><code/></req>"),
              "<req><login>ann</login><ns:Password a=\"1\">***</ns:Password><code/></req>");
    EXPECT_EQ(common::RedactBody("<r><password><![CDATA[x]]><!-- y --></password></r>"),
              "<r><password>***</password></r>");
    EXPECT_EQ(common::RedactBody("plain text"), "plain text");
    EXPECT_EQ(common::RedactBody("body=%7B%22password%22%3A%22x%22%7D"), "body=%7B%22password%22%3A%22%2A%2A%2A%22%7D");
    EXPECT_EQ(common::RedactBody(std::string(10000, 'a'), 100).size(), 100u);
}

TEST(Redact, ShortSessionID) {
    EXPECT_EQ(common::ShortSessionID("0123456789abcdef"), "01234567...");
    EXPECT_EQ(common::ShortSessionID(""), "");
}

}  // namespace
