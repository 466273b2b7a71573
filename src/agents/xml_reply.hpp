#pragma once
// The XML replies of every payment-agent protocol, written by the one XML
// writer (xml/writer.hpp: its rules hold for every reply).
//
//   osmp::XmlElement r("response");
//   r.Text("result", "0").Text("comment", "ok").Text("osmp_txn_id", "");
//   osmp::WriteXmlReply(resp, r);
//   // <?xml version="1.0" encoding="UTF-8"?>\n<response><result>0</result>...

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "xml/writer.hpp"

namespace osmp {

using xml::EscapeXmlText;
using xml::kXmlDeclaration;
using xml::XmlDocument;
using xml::XmlElement;
using xml::XmlString;

inline constexpr std::string_view kXmlContentType = "application/xml";

// Status 200, the content type and the document as the body.
void WriteXmlReply(http::Response& resp, const XmlElement& element, std::string_view contentType = kXmlContentType,
                   std::string_view declaration = kXmlDeclaration);

// Status 200, the content type and the declaration with its line feed alone:
// the reply of a protocol that answers a request without a command so.
void WriteXmlDeclarationOnly(http::Response& resp, std::string_view contentType = kXmlContentType,
                             std::string_view declaration = kXmlDeclaration);

}  // namespace osmp
