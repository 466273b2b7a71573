/*
 * Fills an HTTP response with a serialized XML element or with the bare declaration; both
 * functions force status 200 and replace the body, so a caller needing another status sets it
 * afterwards.
 */
#include "agents/xml_reply.hpp"

namespace osmp {

void WriteXmlReply(http::Response& resp, const XmlElement& element, std::string_view contentType,
                   std::string_view declaration) {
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
