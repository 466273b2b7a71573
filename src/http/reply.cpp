/*
 * Fills a Response with redirects, cookies and plain bodies, and supplies the status and date
 * texts that the head of a reply is built from. Text bound for a header or for HTML first passes
 * through a filter or an escape: cookie parts drop or refuse bytes, Location has its non-ASCII
 * bytes escaped, and the link body is HTML-escaped. Nothing is sent here; the helpers only change
 * the Response they are given, and SerializeHead later turns its status and headers into text.
 */
#include "http/reply.hpp"

#include <ctime>

namespace http {

namespace {

// Accepts visible ASCII except the listed delimiters. CookieString refuses the whole cookie on one
// bad name byte, since dropping the byte would make a different name.
bool IsTokenByte(unsigned char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
        case '/': case '[': case ']': case '?': case '=': case '{': case '}':
            return false;
        default:
            return true;
    }
}

bool IsCookieDomainName(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    if (s.front() == '.') s.remove_prefix(1);
    // Starting as if a dot had just been read makes a leading "-" or a second leading dot fail the
    // same tests as one in the middle.
    char last = '.';
    bool has_letter = false;
    size_t part_len = 0;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            has_letter = true;
            ++part_len;
        } else if (c >= '0' && c <= '9') {
            ++part_len;
        } else if (c == '-') {
            if (last == '.') return false;
            ++part_len;
        } else if (c == '.') {
            if (last == '.' || last == '-') return false;
            // Each label is measured when its dot arrives; the last label has no dot after it and
            // is measured at the return.
            if (part_len > 63 || part_len == 0) return false;
            part_len = 0;
        } else {
            return false;
        }
        last = c;
    }
    return last != '-' && part_len <= 63 && has_letter;
}

bool IsIPv4(std::string_view s) {
    int parts = 0;
    while (true) {
        size_t digits = 0;
        int value = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') value = value * 10 + (s[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        s.remove_prefix(digits);
        // The count is tested only at the end of the text, so "1.2.3" and "1.2.3.4.5" both fail. A
        // trailing dot fails earlier, because the next round finds no digits.
        if (s.empty()) return parts == 4;
        if (s.front() != '.') return false;
        s.remove_prefix(1);
    }
}

// A host name, or an IPv4 address; IPv6 literals are not accepted.
bool ValidCookieDomain(std::string_view d) { return IsCookieDomainName(d) || IsIPv4(d); }

// Drops the bytes that valid refuses and keeps the others in order; the result may be shorter than
// the input, or empty.
std::string Keep(std::string_view v, bool (*valid)(unsigned char)) {
    std::string out;
    out.reserve(v.size());
    for (unsigned char c : v)
        if (valid(c)) out.push_back(static_cast<char>(c));
    return out;
}

// The double quote is excluded because CookieString adds its own around some values, and ";"
// because it would end the value and start an attribute.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\'; }
bool ValidCookiePathByte(unsigned char b) { return b >= 0x20 && b < 0x7F && b != ';'; }

std::string HexEscapeNonAscii(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // Works byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%c3%a9". An
        // existing "%" is left alone, so text that is already escaped is not escaped twice.
        if (c >= 0x80) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Each input character is looked at once and the output is not scanned again, so the "&" of an
// inserted entity stays as it is. Quotes are covered because Redirect puts the result inside a
// quoted href.
std::string HtmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// True when the location names a scheme ("https:") or a host ("//host").
bool IsAbsoluteUrl(std::string_view url) {
    if (url.substr(0, 2) == "//") return true;
    if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == ':') return true;
        // Any other byte before the colon rules out a scheme: "a/b:c" stops at "/" and is
        // relative, while "mailto:x" is absolute.
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

// An unlisted code gives an empty string, never null, so Redirect can append the result directly
// and SerializeHead can test its first byte.
const char* StatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
    // The names come from fixed tables rather than strftime, whose day and month names follow the
    // locale, while HTTP dates are always in English.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one static buffer between threads. Its
    // tm_year counts from 1900, so 2006 is held as 106.
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void Redirect(Response& resp, std::string location, int status) {
    resp.headers.Set("Location", HexEscapeNonAscii(location));
    resp.status = status;
}

void Redirect(const Request& req, Response& resp, std::string location, int status) {
    if (!IsAbsoluteUrl(location)) {
        std::string old_path = req.path.empty() ? "/" : req.path;
        if (location.empty() || location[0] != '/') {
            // Keeps the request path up to and including its last "/": from "/a/b", the location
            // "c?x=1" becomes "/a/c?x=1".
            location = old_path.substr(0, old_path.rfind('/') + 1) + location;
        }
        std::string query;
        // The query is set aside during the clean-up, so that slashes and dots in it are not
        // treated as path segments.
        if (size_t q = location.find('?'); q != std::string::npos) {
            query = location.substr(q);
            location.resize(q);
        }
        bool trailing = !location.empty() && location.back() == '/';
        location = CleanPath(location);
        // CleanPath never returns an empty string, so back() is valid here. The test also keeps
        // "/" from turning into "//".
        if (trailing && location.back() != '/') location.push_back('/');
        location += query;
    }
    // Must be read before Content-Type is set below, because the body decision at the end depends
    // on what the caller had set.
    bool had_type = resp.headers.Has("Content-Type");
    resp.headers.Set("Location", HexEscapeNonAscii(location));
    if (!had_type && (req.method == "GET" || req.method == "HEAD"))
        resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    resp.status = status;
    if (!had_type && req.method == "GET")
        resp.body += "<a href=\"" + HtmlEscape(location) + "\">" + StatusText(status) + "</a>.\n\n";
}

std::string CookieString(const Cookie& c) {
    // An empty name needs its own test, because the loop below would let it through.
    if (c.name.empty()) return {};
    for (unsigned char ch : c.name)
        if (!IsTokenByte(ch)) return {};

    std::string out = c.name + "=";
    std::string value = Keep(c.value, ValidCookieValueByte);
    // Quotes go on after the filter, which would otherwise strip them: a "b" is first reduced to a
    // b and then sent as "a b". Request::Cookies takes such a pair of quotes off again.
    if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
    out += value;
    if (!c.path.empty()) out += "; Path=" + Keep(c.path, ValidCookiePathByte);
    // An unusable domain drops only the attribute; the cookie is still sent, and a browser then
    // ties it to the host that set it. A leading dot is removed, so ".example.com" is written as
    // "example.com".
    if (!c.domain.empty() && ValidCookieDomain(c.domain))
        out += "; Domain=" + (c.domain.front() == '.' ? c.domain.substr(1) : c.domain);
    if (c.expires) {
        std::time_t secs = std::chrono::system_clock::to_time_t(*c.expires);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        // An expiry before the year 1601 is left out, which leaves the cookie without an Expires
        // attribute.
        if (tm.tm_year + 1900 >= 1601) out += "; Expires=" + HttpDate(*c.expires);
    }
    if (c.max_age > 0) {
        out += "; Max-Age=" + std::to_string(c.max_age);
    } else if (c.max_age < 0) {
        // A negative max_age asks the browser to discard the cookie at once, while zero in the
        // struct writes no attribute at all.
        out += "; Max-Age=0";
    }
    if (c.http_only) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    switch (c.same_site) {
        case SameSite::Default: break;
        case SameSite::None: out += "; SameSite=None"; break;
        case SameSite::Lax: out += "; SameSite=Lax"; break;
        case SameSite::Strict: out += "; SameSite=Strict"; break;
    }
    return out;
}

void SetCookie(Response& resp, const Cookie& cookie) {
    std::string line = CookieString(cookie);
    // Add, not Set, since each cookie needs its own Set-Cookie line and Set would remove those
    // added earlier.
    if (!line.empty()) resp.headers.Add("Set-Cookie", std::move(line));
}

// Replaces any earlier type and body but leaves the other headers, such as cookies, in place.
void WriteJson(Response& resp, int status, std::string body) {
    resp.headers.Set("Content-Type", "application/json");
    resp.status = status;
    resp.body = std::move(body);
}

void WriteText(Response& resp, int status, std::string body) {
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.status = status;
    resp.body = std::move(body);
}

}  // namespace http
