// The XML reply writer of the agent protocols: exact bytes.

#include <gtest/gtest.h>

#include "agents/xml_reply.hpp"

namespace {

using osmp::XmlElement;

TEST(OsmpXmlReply, EscapesCharacterData) {
    struct Case {
        std::string name, in, out;
    };
    // Malformed UTF-8 is replaced byte by byte with U+FFFD (EF BF BD): the overlong pair gives two
    // and the three surrogate bytes give three. U+FFFE is well-formed but not allowed in XML, so
    // its three bytes give just one. The control character case passes its length, 5, because the
    // text holds a zero byte, and its literals are split so that "b" is not read as part of the
    // hexadecimal escape.
    const std::vector<Case> cases = {
        {"plain", "ok", "ok"},
        {"markup", "a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"quotes", "\"x\" 'y'", "&#34;x&#34; &#39;y&#39;"},
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
        {"UTF-8 kept", "\xD0\x9E\xD0\x9A \xF0\x9F\x98\x80", "\xD0\x9E\xD0\x9A \xF0\x9F\x98\x80"},
        {"control character", std::string("a\x01" "b\x00" "c", 5), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
        {"byte that is no UTF-8", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"cut sequence", "a\xD0", "a\xEF\xBF\xBD"},
        {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"U+FFFE", "\xEF\xBF\xBE", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(osmp::EscapeXmlText(c.in), c.out) << c.name;
}

TEST(OsmpXmlReply, WritesDocumentsWithoutIndentation) {
    XmlElement check("response");
    // Children are written in the order they are added. An empty text still gives an opening and a
    // closing tag, never the short "<x/>" form.
    check.Text("result", "0").Text("comment", "ok").Text("osmp_txn_id", "");
    EXPECT_EQ(osmp::XmlDocument(check),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<response><result>0</result><comment>ok</comment><osmp_txn_id></osmp_txn_id></response>");

    XmlElement envelope("soap:Envelope");
    // Attribute values are escaped too: the quote becomes &#34;, so it cannot end the attribute
    // early.
    envelope.Attr("xmlns:soap", "http://schemas.xmlsoap.org/soap/envelope/").Attr("note", "a<\"b\">");
    envelope.Append(XmlElement("soap:Body").Append(XmlElement("empty")).Text("t", "x&y"));
    EXPECT_EQ(osmp::XmlString(envelope),
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" note=\"a&lt;&#34;b&#34;&gt;\">"
              "<soap:Body><empty></empty><t>x&amp;y</t></soap:Body></soap:Envelope>");

    // The second argument replaces the default declaration, and the line feed after it is still
    // added.
    EXPECT_EQ(osmp::XmlDocument(XmlElement("r"), "<?xml version=\"1.0\" encoding=\"windows-1251\"?>"),
              "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<r></r>");
}

TEST(OsmpXmlReply, WriteXmlReplySetsStatusAndType) {
    http::Response resp;
    // Starts from 500 to show that the writer sets the status itself and does not keep what was
    // there.
    resp.status = 500;
    osmp::WriteXmlReply(resp, XmlElement("response", "x"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/xml");
    EXPECT_EQ(resp.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>x</response>");
    EXPECT_EQ(resp.body.find('\n'), 38u);  // the declaration and its line feed: 39 bytes
}

}  // namespace
