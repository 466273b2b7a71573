#pragma once
// The SOAP agent protocol's envelopes: reading a request envelope by local
// names, the two reply forms, and the time and amount forms the replies use.
//
// Request:  <Envelope><Body><XxxArguments><username/><password/>...</XxxArguments></Body></Envelope>
//           (any prefixes, any namespaces)
// Form A:   <soapenv:Envelope xmlns:soapenv=".."><soapenv:Body>
//             <ns2:XxxResult xmlns:ns2=".."><errorMsg/><status/><timeStamp/>...</ns2:XxxResult>
//           </soapenv:Body></soapenv:Envelope>
// Form B:   <SOAP-ENV:Envelope xmlns:SOAP-ENV=".." xmlns:ns1=".."><SOAP-ENV:Body>
//             <ns1:GetStatementResult><errorMsg/><status/><timeStamp/><statements/>...</ns1:GetStatementResult>
//           </SOAP-ENV:Body></SOAP-ENV:Envelope>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "sys/wall_clock.hpp"
#include "agents/xml_reply.hpp"
#include "xml/reader.hpp"

namespace osmp::soap {

inline constexpr std::string_view kContentType = "text/xml; charset=utf-8";
inline constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kProviderNamespace = "http://uws.provider.com/";

// Method elements.
inline constexpr const char* kPerformTransaction = "PerformTransactionArguments";
inline constexpr const char* kCheckTransaction = "CheckTransactionArguments";
inline constexpr const char* kCancelTransaction = "CancelTransactionArguments";
inline constexpr const char* kGetStatement = "GetStatementArguments";
inline constexpr const char* kGetInformation = "GetInformationArguments";

// What the entry point reads of a request.
struct Head {
    std::string method;  // local name of the child of Body; empty without one (or with several)
    std::string username;
    std::string password;
};

// Reads the envelope; false with the reader's error when the body is no document.
bool DecodeHead(std::string_view body, Head& head, std::string* error);

// The method element of a request (an empty element when Body or the method
// element is missing); false with the reader's error when the body is no document.
bool DecodeMethod(std::string_view body, std::string_view methodElement, xml::Element& data, std::string* error);

// The text of the first child of that name; empty when there is none.
std::string ChildText(const xml::Element& e, std::string_view name);

// The paramValue of the first `parameters` whose paramKey is exactly `key`;
// empty when there is none.
std::string FirstParam(const xml::Element& data, std::string_view key);

// The three Error lines of a body that does not decode (credentials hidden).
void LogUnmarshalError(std::string_view body, const std::string& error);
// The body as it may appear in the log.
std::string BodyForLog(std::string_view body);

// A result element with errorMsg, status and timeStamp already in place.
XmlElement ResultElement(std::string name, std::string errorMsg, std::string status, std::string timeStamp);

// Writes Form A around a result element named "ns2:..." (xmlns:ns2 is added).
void WriteFormA(http::Response& resp, XmlElement result);
// Writes Form B around ns1:GetStatementResult.
void WriteFormB(http::Response& resp, XmlElement result);

// ---- times and amounts ----

// "2024-03-05T07:08:09Z": an instant in UTC to the second.
std::string FormatUTC(int64_t unixSeconds);
// The same for Unix nanoseconds, the fraction dropped.
std::string FormatUTCNanos(int64_t unixNanos);
// An RFC 3339 date-time: yyyy-mm-ddThh:mm:ss, an optional "." and fraction,
// then "Z" or +hh:mm / -hh:mm. The instant in Unix nanoseconds; false when the
// text is not of that form, names no real date or time, or lies outside the
// range of 64-bit nanoseconds.
bool ParseRFC3339(std::string_view text, int64_t& unixNanos);
// value * 100, truncated toward zero, as decimal text.
std::string Hundredths(double value);

}  // namespace osmp::soap
