// The XML reader: local names, character data, and the documents it refuses.

#include <gtest/gtest.h>

#include "xml/reader.hpp"

namespace {

TEST(XmlReader, ReadsLocalNamesAndDirectText) {
    xml::Element root;
    std::string error;
    ASSERT_TRUE(xml::Parse("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a:Env xmlns:a=\"urn:x\"><b:Body x=\"1\">"
                           "<m> x <!-- c --><inner>no</inner>&lt;&#65;<![CDATA[<&>]]>\r\n</m><m>2</m></b:Body>"
                           "</a:Env>",
                           root, &error))
        << error;
    EXPECT_EQ(root.name, "Env");
    const xml::Element* m = root.Path({"Body", "m"});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, " x <A<&>\n");  // blanks kept, nested text left out, line ends normalised
    EXPECT_EQ(root.Child("Body")->Children("m").size(), 2u);
    EXPECT_EQ(root.Path({"Body", "missing"}), nullptr);
    EXPECT_EQ(root.Path({"body"}), nullptr);  // names compared exactly
}

TEST(XmlReader, RefusesWhatIsNotOneUtf8Document) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"blanks", "  \n"},
        {"text", "hello"},
        {"unclosed", "<a><b></a>"},
        {"two roots", "<a/><b/>"},
        {"text after the root", "<a/>junk"},
        {"version 1.1", "<?xml version=\"1.1\"?><a/>"},
        {"other encoding", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a/>"},
        {"invalid UTF-8", "<a>\xC3\x28</a>"},
        {"control character", std::string("<a>\x01</a>")},
        {"control character reference", "<a>&#1;</a>"},
    };
    for (const auto& [name, body] : cases) {
        xml::Element root;
        std::string error;
        EXPECT_FALSE(xml::Parse(body, root, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST(XmlReader, DeepNestingIsRefusedNotWalked) {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "<a>";
    for (int i = 0; i < 100000; ++i) body += "</a>";
    xml::Element root;
    std::string error;
    EXPECT_FALSE(xml::Parse(body, root, &error));
}

TEST(XmlReader, ConverterServesOtherEncodings) {
    const std::string body = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xE0</a>";
    std::string seen;
    xml::Element root;
    std::string error;
    ASSERT_TRUE(xml::Parse(body, root, &error,
                           [&](std::string_view encoding, std::string_view in, std::string& out, std::string*) {
                               seen = encoding;
                               out = std::string(in);
                               out.replace(out.find('\xE0'), 1, "\xD0\xB0");  // а
                               return true;
                           }))
        << error;
    EXPECT_EQ(seen, "windows-1251");
    EXPECT_EQ(root.text, "\xD0\xB0");
    EXPECT_FALSE(xml::Parse(body, root, &error, [](std::string_view, std::string_view, std::string&, std::string* e) {
        *e = "cannot";
        return false;
    }));
    EXPECT_EQ(error, "cannot");
}

}  // namespace
