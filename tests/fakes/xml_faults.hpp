#pragma once
// Documents that are not well-formed XML, each one small change to a document
// that reads, for the readers of agent documents to refuse.

#include <string>
#include <utility>
#include <vector>

namespace xmltest {

using Cases = std::vector<std::pair<std::string, std::string>>;  // name, document

// good: a document that reads; value: text of an element in it (the changes
// to character data go right after its first occurrence).
inline Cases NotWellFormed(const std::string& good, const std::string& value) {
    const size_t at = good.find(value) + value.size();
    auto text = [&](const std::string& add) { return std::string(good).insert(at, add); };
    // Where the root element's start tag begins (after a declaration), and its name's end.
    const size_t root = good.compare(0, 5, "<?xml") == 0 ? good.find("?>") + 2 : 0;
    const size_t nameEnd = good.find_first_of(" />", root + 1);
    auto beforeRoot = [&](const std::string& add) { return std::string(good).insert(root, add); };
    auto attribute = [&](const std::string& add) { return std::string(good).insert(nameEnd, add); };
    const size_t lastEnd = good.rfind("</");
    return {
        {"undeclared entity", text("&zz;")},
        {"entity declared in a document type", beforeRoot("<!DOCTYPE r [<!ENTITY h \"x\">]>").insert(at + 30, "&h;")},
        {"document type", beforeRoot("<!DOCTYPE r>")},
        {"entity without its semicolon", text("&amp")},
        {"bare ampersand", text(" & ")},
        {"unclosed tag", good.substr(0, lastEnd)},
        {"mismatched tag", std::string(good).insert(lastEnd + 2, "x")},
        {"two roots", good + "<x/>"},
        {"text after the root", good + "x"},
        {"byte before the root", "S" + good},
        {"character reference to NUL", text("&#0;")},
        {"character reference to a surrogate", text("&#xD800;")},
        {"'<' in an attribute", attribute(" a=\"<\"")},
        {"attribute given twice", attribute(" a=\"1\" a=\"2\"")},
        {"invalid UTF-8", text("\xC3\x28")},
        {"NUL byte", text(std::string(1, '\0'))},
        {"']]>' in text", text("]]>")},
        {"'--' in a comment", beforeRoot("<!-- -- -->")},
    };
}

}  // namespace xmltest
