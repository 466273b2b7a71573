/*
 * Turns a tree of XmlElement into XML text and puts it into an HTTP response. Callers build the
 * tree with the chaining methods, then XmlString, XmlDocument or WriteXmlReply walks it depth
 * first, appending to one string. Text and attribute values pass through one escaping routine,
 * which also replaces invalid UTF-8 and characters XML forbids, so bad input changes the output
 * but never fails the reply.
 */
#include "payments/osmp/xml_reply.hpp"

#include <cstdint>

namespace osmp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one UTF-8 sequence at s[i]; the code point and its length, or
// length 0 when the bytes there are not a valid sequence.
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    // C0 and C1 are left out because they could only begin an overlong form of an ASCII character;
    // bytes above F4 would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 0};
    }
    // Must precede the loop, which reads up to len - 1 bytes past i.
    if (i + len > s.size()) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms the first byte lets through: E0 80 AF decodes to 0x2F, below
    // 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, len};
}

bool IsXmlChar(uint32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

void AppendEscaped(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        // Testing single bytes before decoding is sound because ASCII values never occur inside a
        // multi-byte UTF-8 sequence.
        switch (text[i]) {
            case '&': out += "&amp;"; ++i; continue;
            case '<': out += "&lt;"; ++i; continue;
            case '>': out += "&gt;"; ++i; continue;
            case '"': out += "&#34;"; ++i; continue;
            case '\'': out += "&#39;"; ++i; continue;
            // Written as references because a parser turns a literal tab or line break in an
            // attribute value into a space.
            case '\t': out += "&#x9;"; ++i; continue;
            case '\n': out += "&#xA;"; ++i; continue;
            case '\r': out += "&#xD;"; ++i; continue;
            default: break;
        }
        auto [cp, len] = DecodeUtf8(text, i);
        if (len == 0) {
            out += kReplacement;
            // Advances one byte, not a whole sequence, so valid text right after a broken one
            // survives: E2 82 followed by "b" gives two replacements, then "b".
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

// Names are written as they are, so they must already be valid XML names. An element's text comes
// before its children.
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

// Returns this element, not the new child, so chained calls add siblings.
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

// The declaration is copied unescaped.
std::string XmlDocument(const XmlElement& element, std::string_view declaration) {
    std::string out(declaration);
    out += '\n';
    AppendElement(out, element);
    return out;
}

void WriteXmlReply(http::Response& resp, const XmlElement& element, std::string_view contentType,
                   std::string_view declaration) {
    // The HTTP status is 200 whatever the element says; a refusal has to be expressed in the body.
    resp.status = 200;
    resp.headers.Set("Content-Type", std::string(contentType));
    resp.body = XmlDocument(element, declaration);
}

void WriteXmlDeclarationOnly(http::Response& resp, std::string_view contentType, std::string_view declaration) {
    resp.status = 200;
    resp.headers.Set("Content-Type", std::string(contentType));
    resp.body = std::string(declaration) + "\n";
}

}  // namespace osmp
