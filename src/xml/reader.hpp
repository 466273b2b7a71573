#pragma once
// Reading of XML request bodies by local element names.
//
// A document is read into a small tree of elements: each element keeps its
// local name (the part after the last ':', so prefixes and namespaces play no
// part), its character data (the text and CDATA directly inside it, in
// order, entities decoded) and its child elements in document order.
// Attributes, comments and processing instructions are dropped.
//
//   xml::Element root;
//   std::string error;
//   if (!xml::Parse(body, root, &error)) ...
//   const xml::Element* user = root.Path({"Body", "CheckTransactionArguments", "username"});
//
// The body must be one well-formed XML 1.0 document with one root element, in
// UTF-8 without characters that XML forbids. A document type declaration is
// refused, so the only entities are the five predefined ones; any other
// reference (&zz;) makes the document unreadable, as does a character
// reference to a character XML forbids. Nothing but blanks, comments and
// processing instructions may stand before or after the root element (a UTF-8
// byte order mark may open the body). A declaration, when present, must stand
// first and say version "1.0"; its encoding must be UTF-8 (any letter case)
// unless a converter is given, which then turns the body into UTF-8 first.
//
// Nesting is limited to 256 elements and the number of elements to
// MaxElements(size), so that the tree stays within a few times the body's size.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

struct Element {
    std::string name;  // local name
    std::string text;  // character data directly inside
    std::vector<Element> children;

    // The first child of that local name (compared exactly), or null.
    const Element* Child(std::string_view local) const;
    // Every child of that local name, in document order.
    std::vector<const Element*> Children(std::string_view local) const;
    // Follows first children by name; null when one is missing.
    const Element* Path(std::initializer_list<std::string_view> names) const;
};

// Turns a body in the declared encoding (named as declared) into UTF-8; false
// (with the error) when it cannot.
using EncodingConverter =
    std::function<bool(std::string_view encoding, std::string_view body, std::string& utf8, std::string* error)>;

// How many elements a document of that many bytes may hold.
size_t MaxElements(size_t document_size);

// Reads the document; false with the error text when it cannot be read.
bool Parse(std::string_view body, Element& root, std::string* error, const EncodingConverter& convert = {});

}  // namespace xml
