// The XML reader: whatever it reads is bounded by the document's size and is
// text XML allows, and a tree it reads, written out by the XML writer, reads
// back the same.

#include <string>

#include "fuzz_target.hpp"
#include "text/utf8.hpp"
#include "xml/chars.hpp"
#include "xml/reader.hpp"
#include "xml/writer.hpp"

namespace {

bool PlainName(const std::string& name) {
    if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z') || name[0] == '_'))
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

// Text XML allows: UTF-8 of allowed characters.
bool XmlText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = text::DecodeUtf8(s, i);
        if (c.len == 0 || !xml::IsXmlChar(c.cp)) return false;
        i += c.len;
    }
    return true;
}

// Counts elements and depth; false when a name is not plain (the tree cannot be written back).
bool Walk(const xml::Element& e, size_t depth, size_t& count, size_t& deepest) {
    ++count;
    deepest = std::max(deepest, depth);
    FUZZ_CHECK(XmlText(e.text));
    FUZZ_CHECK(XmlText(e.name));
    bool plain = PlainName(e.name);
    for (const auto& c : e.children) plain = Walk(c, depth + 1, count, deepest) && plain;
    return plain;
}

xml::XmlElement Writable(const xml::Element& e) {
    xml::XmlElement out(e.name, e.text);
    for (const auto& c : e.children) out.Append(Writable(c));
    return out;
}

bool Same(const xml::Element& a, const xml::Element& b) {
    if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!Same(a.children[i], b.children[i])) return false;
    return true;
}

}  // namespace

FUZZ_TARGET(xml) {
    xml::Element root;
    std::string error;
    // Any declared encoding other than UTF-8 reads its bytes as Latin-1.
    const bool ok = xml::Parse(data, root, &error, [](std::string_view, std::string_view in, std::string& out, std::string*) {
        out.clear();
        for (unsigned char c : in) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return true;
    });
    if (!ok) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    size_t count = 0, deepest = 0;
    const bool plain = Walk(root, 1, count, deepest);
    FUZZ_CHECK(count <= xml::MaxElements(data.size() * 2));  // Latin-1 to UTF-8 at most doubles the size
    FUZZ_CHECK(deepest <= 256);
    if (plain) {
        const std::string written = xml::XmlDocument(Writable(root));
        xml::Element again;
        FUZZ_CHECK(xml::Parse(written, again, &error));
        FUZZ_CHECK(Same(root, again));
    }
}
