/*
 * Decodes the agents' SOAP requests, wraps the replies, and converts times and amounts to and from
 * text. DecodeHead parses a body for the method name and credentials; DecodeMethod parses it again
 * and hands over the element of one method, which ChildText and FirstParam then read. For a reply,
 * ResultElement makes the first three children, the caller adds its own, and WriteFormA or
 * WriteFormB puts the envelope around them. The functions share no mutable state, so they depend
 * on each other only through their arguments.
 */
#include "agents/soap/envelope.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "log/log.hpp"

namespace osmp::soap {

namespace {

const xml::Element* bodyOf(const xml::Element& root) { return root.Child("Body"); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so the leap day falls at the end of a year and month lengths follow
    // one formula. For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306, doe 135080, and
    // 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division truncates toward zero; taking off 399 first makes it round down for
    // negative years, which January and February of year 0000 reach.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, the eleventh
// month from March, hence 1970-01-01.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = yoe + era * 400 + (m <= 2);
}

// m must be 1 to 12, as it indexes the table; ParseRFC3339 tests the month before it calls this.
int daysInMonth(int64_t y, int64_t m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Reads n digits at text[pos]; false when they are not all digits.
bool digits(std::string_view text, size_t& pos, size_t n, int64_t& out) {
    // pos moves only when all n digits were read; on failure out may hold a partial number.
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool literal(std::string_view text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Rounds down where C++ division truncates, so times before 1970 fall on the right day.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

bool DecodeHead(std::string_view body, Head& head, std::string* error) {
    // Cleared first, so a failed parse leaves no method or credentials of an earlier request in
    // head.
    head = Head{};
    xml::Element root;
    if (!xml::Parse(body, root, error)) return false;
    const xml::Element* b = bodyOf(root);
    if (!b || b->children.size() != 1) return true;  // no method: refused by the dispatch
    const xml::Element& method = b->children.front();
    head.method = method.name;
    head.username = ChildText(method, "username");
    head.password = ChildText(method, "password");
    return true;
}

bool DecodeMethod(std::string_view body, std::string_view methodElement, xml::Element& data, std::string* error) {
    // A missing Body or method element leaves data empty and still returns true; false means only
    // that the XML did not parse.
    data = xml::Element{};
    xml::Element root;
    if (!xml::Parse(body, root, error)) return false;
    // The first Body, its first method element, moved out of the tree (not copied).
    auto first = [](std::vector<xml::Element>& list, std::string_view name) -> xml::Element* {
        for (xml::Element& e : list)
            if (e.name == name) return &e;
        return nullptr;
    };
    if (xml::Element* b = first(root.children, "Body"))
        if (xml::Element* m = first(b->children, methodElement)) data = std::move(*m);
    return true;
}

std::string ChildText(const xml::Element& e, std::string_view name) {
    const xml::Element* c = e.Child(name);
    return c ? c->text : std::string();
}

// With a repeated key the first one wins. A missing key and an empty value both give an empty
// string, so callers can't tell them apart.
std::string FirstParam(const xml::Element& data, std::string_view key) {
    for (const xml::Element* p : data.Children("parameters"))
        if (ChildText(*p, "paramKey") == key) return ChildText(*p, "paramValue");
    return {};
}

std::string BodyForLog(std::string_view body) { return logging::RedactBody(body); }

void LogUnmarshalError(std::string_view body, const std::string& error) {
    logging::Error("Error while unmarshal xml request");
    logging::Error("Data: " + BodyForLog(body));
    // The error text gets the same redaction as the body, since a parser message can quote its
    // input.
    logging::Error(BodyForLog(error));
}

XmlElement ResultElement(std::string name, std::string errorMsg, std::string status, std::string timeStamp) {
    XmlElement result(std::move(name));
    result.Text("errorMsg", std::move(errorMsg)).Text("status", std::move(status)).Text("timeStamp",
                                                                                        std::move(timeStamp));
    return result;
}

void WriteFormA(http::Response& resp, XmlElement result) {
    // Form A declares the provider namespace as ns2 on the result itself, while form B declares it
    // as ns1 on the envelope, so the name given to ResultElement must use the prefix of the form
    // that writes it.
    result.attributes.insert(result.attributes.begin(), {"xmlns:ns2", kProviderNamespace});
    XmlElement body("soapenv:Body");
    body.Append(std::move(result));
    XmlElement envelope("soapenv:Envelope");
    envelope.Attr("xmlns:soapenv", kEnvelopeNamespace).Append(std::move(body));
    WriteXmlReply(resp, envelope, kContentType);
}

void WriteFormB(http::Response& resp, XmlElement result) {
    XmlElement body("SOAP-ENV:Body");
    body.Append(std::move(result));
    XmlElement envelope("SOAP-ENV:Envelope");
    envelope.Attr("xmlns:SOAP-ENV", kEnvelopeNamespace).Attr("xmlns:ns1", kProviderNamespace).Append(std::move(body));
    WriteXmlReply(resp, envelope, kContentType);
}

std::string FormatUTC(int64_t unixSeconds) {
    // For -1 the floor gives day -1 and 86399 seconds, thus 1969-12-31T23:59:59Z; truncation would
    // give day 0 and a negative time.
    const int64_t days = floorDiv(unixSeconds, 86400);
    const int64_t secs = unixSeconds - days * 86400;
    int64_t y = 0, m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

std::string FormatUTCNanos(int64_t unixNanos) { return FormatUTC(floorDiv(unixNanos, 1000000000)); }

bool ParseRFC3339(std::string_view text, int64_t& unixNanos) {
    size_t pos = 0;
    int64_t year, month, day, hour, minute, second;
    if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
        !literal(text, pos, '-') || !digits(text, pos, 2, day) || !literal(text, pos, 'T') ||
        !digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute) ||
        !literal(text, pos, ':') || !digits(text, pos, 2, second))
        return false;
    // The month is tested before daysInMonth is evaluated, which relies on it. A leap second (60)
    // is refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return false;

    int64_t fraction = 0;  // nanoseconds
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t n = 0;
        int64_t scale = 100000000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are still consumed but add nothing, as scale has reached 0.
            // ".25" gives 200000000 + 50000000 nanoseconds.
            if (scale > 0) {
                fraction += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos, ++n;
        }
        if (n == 0) return false;
    }

    int64_t offset = 0;  // seconds east of UTC
    if (literal(text, pos, 'Z')) {
        offset = 0;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int64_t sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int64_t oh, om;
        if (!digits(text, pos, 2, oh) || !literal(text, pos, ':') || !digits(text, pos, 2, om) || oh > 23 || om > 59)
            return false;
        // The offset is subtracted below: 12:00:00+05:00 has offset 18000 and becomes 07:00:00
        // UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return false;
    }
    if (pos != text.size()) return false;

    // Four-digit years go far beyond what 64-bit nanoseconds hold (roughly 1677 to 2262), so the
    // sum is made in 128 bits and range-checked before the cast.
    const __int128 seconds =
        static_cast<__int128>(daysFromCivil(year, month, day)) * 86400 + hour * 3600 + minute * 60 + second - offset;
    const __int128 nanos = seconds * 1000000000 + fraction;
    if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) return false;
    unixNanos = static_cast<int64_t>(nanos);
    return true;
}

std::string Hundredths(double value) {
    // Cuts off instead of rounding: 12.349 becomes 1234.9 and then "1234".
    const double t = std::trunc(value * 100);
    if (std::isnan(t)) return "0";
    // Below this bound the cast to int64_t can't overflow, and a negative zero prints as "0".
    // Larger values, and infinity, go through snprintf.
    if (std::fabs(t) < 9.0e18) return std::to_string(static_cast<int64_t>(t));
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", t);
    return buf;
}

}  // namespace osmp::soap
