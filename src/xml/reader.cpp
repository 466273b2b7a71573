#include "xml/reader.hpp"
#include "text/utf8.hpp"

#include <pugixml.hpp>

#include <cstdint>

namespace xml {

namespace {

// Deeper documents are refused rather than walked.
constexpr int kMaxDepth = 256;

// The position of the first byte that is not UTF-8 or encodes a character XML
// forbids (controls other than tab, LF and CR; U+FFFE, U+FFFF), or npos.
size_t FirstBadChar(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            if (b0 < 0x20 && b0 != '\t' && b0 != '\n' && b0 != '\r') return i;
            ++i;
            continue;
        }
        const auto [cp, len] = text::DecodeUtf8(s, i);
        if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string_view LocalName(const char* name) {
    std::string_view n(name);
    const size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool Fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

bool Load(pugi::xml_document& doc, std::string_view body, std::string* error) {
    const unsigned options = (pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata) &
                             ~static_cast<unsigned>(pugi::parse_wconv_attribute);
    pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
    if (!r) return Fail(error, "XML syntax error at offset " + std::to_string(r.offset) + ": " + r.description());
    return true;
}

bool Build(const pugi::xml_node& node, Element& out, int depth, std::string* error) {
    if (depth > kMaxDepth) return Fail(error, "XML nested deeper than " + std::to_string(kMaxDepth) + " elements");
    out.name = std::string(LocalName(node.name()));
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                out.text += child.value();
                break;
            case pugi::node_element:
                out.children.emplace_back();
                if (!Build(child, out.children.back(), depth + 1, error)) return false;
                break;
            default:
                break;
        }
    }
    if (size_t bad = FirstBadChar(out.text); bad != std::string::npos)
        return Fail(error, "XML character data holds a character that is not allowed in element <" + out.name + ">");
    return true;
}

}  // namespace

const Element* Element::Child(std::string_view local) const {
    for (const auto& c : children)
        if (c.name == local) return &c;
    return nullptr;
}

std::vector<const Element*> Element::Children(std::string_view local) const {
    std::vector<const Element*> out;
    for (const auto& c : children)
        if (c.name == local) out.push_back(&c);
    return out;
}

const Element* Element::Path(std::initializer_list<std::string_view> names) const {
    const Element* e = this;
    for (std::string_view n : names) {
        e = e->Child(n);
        if (!e) return nullptr;
    }
    return e;
}

bool Parse(std::string_view body, Element& root, std::string* error, const EncodingConverter& convert) {
    root = Element{};
    pugi::xml_document doc;
    if (!Load(doc, body, error)) return false;

    std::string converted;
    if (pugi::xml_node decl = doc.first_child(); decl.type() == pugi::node_declaration) {
        const std::string_view version = decl.attribute("version").value();
        if (version != "1.0") return Fail(error, "XML version \"" + std::string(version) + "\" is not supported");
        const std::string_view encoding = decl.attribute("encoding").value();
        if (!encoding.empty() && !EqualFoldAscii(encoding, "utf-8")) {
            if (!convert)
                return Fail(error, "XML encoding \"" + std::string(encoding) + "\" declared but no converter given");
            if (!convert(encoding, body, converted, error)) return false;
            body = converted;
            doc.reset();
            if (!Load(doc, body, error)) return false;
        }
    }
    if (size_t bad = FirstBadChar(body); bad != std::string_view::npos)
        return Fail(error, "XML holds invalid UTF-8 or a character not allowed at offset " + std::to_string(bad));

    pugi::xml_node top;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element) {
            if (top) return Fail(error, "XML document has more than one root element");
            top = n;
        }
    }
    if (!top) return Fail(error, "XML document has no root element");
    // The parser drops text outside the root element; a document has none.
    constexpr std::string_view blanks = " \t\r\n";
    std::string_view rest = body;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    const size_t first = rest.find_first_not_of(blanks), last = rest.find_last_not_of(blanks);
    if (first == std::string_view::npos || rest[first] != '<' || rest[last] != '>')
        return Fail(error, "XML document has text outside its root element");
    return Build(top, root, 1, error);
}

}  // namespace xml
