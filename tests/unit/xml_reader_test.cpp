// The XML reader: local names, character data, and the documents it refuses.

#include <gtest/gtest.h>

#include "fakes/xml_faults.hpp"
#include "xml/reader.hpp"

namespace {

TEST(XmlReader, ReadsLocalNamesAndDirectText) {
    xml::Element root;
    std::string error;
    // The first "m" mixes every source of text: plain characters, a comment, a nested element,
    // references, CDATA and a line end. The second shows which of two equal names a path picks.
    ASSERT_TRUE(xml::Parse("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a:Env xmlns:a=\"urn:x\"><b:Body x=\"1\">"
                           "<m> x <!-- c --><inner>no</inner>&lt;&#65;<![CDATA[<&>]]>\r\n</m><m>2</m></b:Body>"
                           "</a:Env>",
                           root, &error))
        << error;
    EXPECT_EQ(root.name, "Env");
    // The path starts at the root's children, so the root itself is not named, and the first match
    // is taken at each step.
    const xml::Element* m = root.Path({"Body", "m"});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, " x <A<&>\n");  // blanks kept, nested text left out, line ends normalised
    // Children returns every match where Path stops at the first.
    EXPECT_EQ(root.Child("Body")->Children("m").size(), 2u);
    EXPECT_EQ(root.Path({"Body", "missing"}), nullptr);
    EXPECT_EQ(root.Path({"body"}), nullptr);  // names compared exactly
}

TEST(XmlReader, RefusesWhatIsNotOneUtf8Document) {
    // The windows-1251 document is refused because no converter is passed; the last test reads the
    // same declaration with one. In the invalid UTF-8 case, C3 announces a second byte and 28 is
    // not a continuation byte.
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
        // A fresh error string for each case makes the second check prove that this very call gave
        // a reason.
        xml::Element root;
        std::string error;
        EXPECT_FALSE(xml::Parse(body, root, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

// Every way a document can fail to be well-formed, each a small change to a
// document that reads.
TEST(XmlReader, RefusesDocumentsThatAreNotWellFormed) {
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Env xmlns:e=\"urn:e\"><id a=\"1\">X5</id></e:Env>";
    xml::Element root;
    std::string error;
    // The unchanged document has to read first, otherwise the refusals below would say nothing
    // about the changes made to it.
    ASSERT_TRUE(xml::Parse(good, root, &error)) << error;
    // Replaces the first occurrence only. The searched text must occur in the good document, since
    // replace throws when find comes back with npos.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    xmltest::Cases cases = xmltest::NotWellFormed(good, "X5");
    // Some cases sit right at an edge: &#x110000; is one past the highest code point, &#x10FFFF;,
    // which the next test accepts. C0 AF is a two-byte form of "/", which fits in one byte. The
    // name "XmL" shows that the reserved instruction name is matched in any case.
    const xmltest::Cases more = {
        {"document type after the root", good + "<!DOCTYPE e:Env>"},
        {"end tag of another prefix", with("</e:Env>", "</f:Env>")},
        {"blank before the declaration", " " + good},
        {"declaration inside", with("<id", "<?xml version=\"1.0\"?><id")},
        {"character reference out of range", with("X5", "&#x110000;")},
        {"character reference not a number", with("X5", "&#x1g;")},
        {"undeclared entity in an attribute", with("a=\"1\"", "a=\"&zz;\"")},
        {"attribute without quotes", with("a=\"1\"", "a=1")},
        {"attribute without a blank before it", with("a=\"1\"", "a=\"1\"b=\"2\"")},
        {"overlong UTF-8", with("X5", "X\xC0\xAF")},
        {"invalid UTF-8 in a comment", with("<id", "<!--\xFF--><id")},
        {"U+FFFE", with("X5", "\xEF\xBF\xBE")},
        {"comment not closed", with("<id", "<!-- a <id")},
        {"CDATA not closed", with("X5", "<![CDATA[X5")},
        {"name starting with a digit", with("<id a", "<1d a")},
        {"blank after '<'", with("<id", "< id")},
        {"processing instruction named xml", with("<id", "<?XmL x?><id")},
        {"markup declaration inside", with("<id", "<!ELEMENT x ANY><id")},
        {"declaration without a version", "<?xml encoding=\"UTF-8\"?><a/>"},
        {"declaration not closed", "<?xml version=\"1.0\"<a/>"},
        {"declaration with an unknown name", "<?xml version=\"1.0\" foo=\"bar\"?><a/>"},
        {"standalone not yes or no", "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>"},
    };
    // The local cases join those built from the same good document by the shared helper, so both
    // sets go through one loop.
    cases.insert(cases.end(), more.begin(), more.end());
    for (const auto& [name, body] : cases) {
        EXPECT_FALSE(xml::Parse(body, root, &error)) << name << ": " << body;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST(XmlReader, AcceptsWhatWellFormedDocumentsMayHold) {
    // Two CDATA sections are needed to spell "]]>": the first ends its text with "]]" and the
    // second supplies ">". Line ends are normalised only when they are literal, so "\r\n" and a
    // lone "\r" become "\n" while &#13; stays a carriage return.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // name, body, text of the root
        {"byte order mark", "\xEF\xBB\xBF<a>x</a>", "x"},
        {"comments, instructions and blanks around the root",
         "<?xml version='1.0' encoding='utf-8' standalone='yes' ?>\n<!-- c --><?pi data?>\n<a>x</a>\n<!-- d -->\n", "x"},
        {"the five entities and character references", "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x10FFFF;</a>",
         "<>&'\"AB\xF4\x8F\xBF\xBF"},
        {"references and '>' in attributes", "<a b='&lt;&#65;>' c=\"'\">x</a>", "x"},
        {"']]' and '>' in text", "<a>]] > ]</a>", "]] > ]"},
        {"CDATA keeps markup as text", "<a><![CDATA[<b>&zz;]]]]><![CDATA[>]]></a>", "<b>&zz;]]>"},
        {"blanks in tags", "<a\n b = \"1\"\t>x</a >", "x"},
        {"line ends normalised in text and CDATA", "<a>1\r\n2\r3<![CDATA[\r\n]]>&#13;</a>", "1\n2\n3\n\r"},
        {"names beyond ASCII", "<\xD0\xB0:\xD0\xB1 x\xC2\xB7=\"\">x</\xD0\xB0:\xD0\xB1>", "x"},
        {"empty root", "<a/>", ""},
    };
    for (const auto& [name, body, text] : cases) {
        xml::Element root;
        std::string error;
        EXPECT_TRUE(xml::Parse(body, root, &error)) << name << ": " << error;
        // Only the root's own text is compared; attributes, comments and instructions must leave
        // no trace in it.
        EXPECT_EQ(root.text, text) << name;
    }
}

TEST(XmlReader, ElementCountIsBoundedByTheDocumentsSize) {
    // Empty elements take about a hundred bytes each once read: a body of
    // nothing else holds no more than its size allows.
    auto document = [](size_t elements) {
        std::string body = "<r>";
        // Counting starts at 1 because the root is an element too. Each further one adds four
        // bytes, so n elements make 4n + 3 bytes: 1365 of them take 5463.
        for (size_t i = 1; i < elements; ++i) body += "<b/>";
        return body + "</r>";
    };
    for (size_t elements : {size_t{1000}, size_t{1365}, size_t{1366}, size_t{100000}}) {
        const std::string body = document(elements);
        const size_t limit = xml::MaxElements(body.size());
        xml::Element root;
        std::string error;
        // The expected outcome comes from MaxElements itself, so the test checks that the reader
        // keeps to that bound, with a count equal to it still accepted.
        EXPECT_EQ(xml::Parse(body, root, &error), elements <= limit) << elements << " " << limit << " " << error;
    }
    // Longer elements of the same count read.
    std::string body = "<r>";
    // Each of these takes 16 bytes against 4 for an empty one, so nearly the same count comes with
    // about four times the size and a higher bound.
    for (int i = 0; i < 100000; ++i) body += "<item>123</item>";
    body += "</r>";
    xml::Element root;
    std::string error;
    ASSERT_TRUE(xml::Parse(body, root, &error)) << error;
    EXPECT_EQ(root.children.size(), 100000u);
    // The last child is checked as well, to show that reading went on to the end with its text
    // intact.
    EXPECT_EQ(root.children.back().text, "123");
}

TEST(XmlReader, DeepNestingIsRefusedNotWalked) {
    std::string body;
    // Every tag is closed, so the document is well-formed and its shape alone is the reason to
    // refuse it. A reader that called itself once per level could run out of stack here, so a
    // plain false is the point of the test.
    for (int i = 0; i < 100000; ++i) body += "<a>";
    for (int i = 0; i < 100000; ++i) body += "</a>";
    xml::Element root;
    std::string error;
    EXPECT_FALSE(xml::Parse(body, root, &error));
}

TEST(XmlReader, ConverterServesOtherEncodings) {
    // The byte E0 followed by "<" is not valid UTF-8, so the document can only be read after
    // conversion.
    const std::string body = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xE0</a>";
    std::string seen;
    xml::Element root;
    std::string error;
    ASSERT_TRUE(xml::Parse(body, root, &error,
                           [&](std::string_view encoding, std::string_view in, std::string& out, std::string*) {
                               // The name is copied into a string because the view is only known
                               // to be good during the call.
                               seen = encoding;
                               out = std::string(in);
                               // Everything else in the input is ASCII, the same in both
                               // encodings, so replacing this one byte is a full conversion.
                               out.replace(out.find('\xE0'), 1, "\xD0\xB0");  // а
                               return true;
                           }))
        << error;
    // The converter gets the encoding name as the declaration writes it, without the quotes.
    EXPECT_EQ(seen, "windows-1251");
    EXPECT_EQ(root.text, "\xD0\xB0");
    EXPECT_FALSE(xml::Parse(body, root, &error, [](std::string_view, std::string_view, std::string&, std::string* e) {
        *e = "cannot";
        return false;
    }));
    // When the converter returns false, parsing fails and its message is passed on word for word.
    EXPECT_EQ(error, "cannot");
}

}  // namespace
