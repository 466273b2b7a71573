#include "xml/writer.hpp"

#include <cstdint>

#include "text/utf8.hpp"
#include "xml/chars.hpp"

namespace xml {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void AppendEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        switch (text[i]) {
            case '&': out += "&amp;"; ++i; continue;
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '"': out += "&#34;"; ++i; continue;
            case '\'': out += "&#39;"; ++i; continue;
            case '\t': out += "&#x9;"; ++i; continue;
            case '\n': out += "&#xA;"; ++i; continue;
            case '\r': out += "&#xD;"; ++i; continue;
            default: break;
        }
        auto [cp, len] = text::DecodeUtf8(text, i);
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (IsXmlChar(cp))
            out.append(text.substr(i, len));
        else
            out += kReplacement;
        i += len;
    }
}

void AppendElement(std::string& out, const XmlElement& e) {
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        AppendEscaped(out, value);
        out += '"';
    }
    out += '>';
    AppendEscaped(out, e.text);
    for (const auto& child : e.children) AppendElement(out, child);
    out += "</";
    out += e.name;
    out += '>';
}

}  // namespace

XmlElement& XmlElement::Text(std::string childName, std::string childText) {
    children.emplace_back(std::move(childName), std::move(childText));
    return *this;
}

XmlElement& XmlElement::Append(XmlElement child) {
    children.push_back(std::move(child));
    return *this;
}

XmlElement& XmlElement::Attr(std::string attrName, std::string value) {
    attributes.emplace_back(std::move(attrName), std::move(value));
    return *this;
}

std::string EscapeXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

std::string XmlString(const XmlElement& element) {
    std::string out;
    AppendElement(out, element);
    return out;
}

std::string XmlDocument(const XmlElement& element, std::string_view declaration) {
    std::string out(declaration);
    out += '\n';
    AppendElement(out, element);
    return out;
}

}  // namespace xml
