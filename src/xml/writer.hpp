#pragma once
// The one XML writer: agents' replies and providers' requests alike.
//
// A document is the declaration, a line feed and one element on one line: no
// indentation, no line feed at the end, every child written (an empty one as
// "<a></a>"), attribute values and texts escaped as XML character data:
//   &  <  >  "  '  tab  LF  CR   ->   &amp; &lt; &gt; &#34; &#39; &#x9; &#xA; &#xD;
// A byte sequence that is not UTF-8, and a character that XML does not allow
// (control characters, U+FFFE, U+FFFF), is written as U+FFFD, so that the
// document is always well-formed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xml {

inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct XmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;                 // written before the children
    std::vector<XmlElement> children;

    XmlElement() = default;
    explicit XmlElement(std::string name, std::string text = {}) : name(std::move(name)), text(std::move(text)) {}

    // Appends a child holding only text; returns this element.
    XmlElement& Text(std::string childName, std::string childText);
    // Appends a child element; returns this element.
    XmlElement& Append(XmlElement child);
    // Adds an attribute; returns this element.
    XmlElement& Attr(std::string attrName, std::string value);
};

// Character data escaped as stated above.
std::string EscapeXmlText(std::string_view text);
// The element alone.
std::string XmlString(const XmlElement& element);
// The declaration, a line feed and the element.
std::string XmlDocument(const XmlElement& element, std::string_view declaration = kXmlDeclaration);

}  // namespace xml
