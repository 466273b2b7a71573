/*
 * Reduces an absolute URL to its origin so that two spellings of one origin can be compared as
 * plain strings. OriginOf checks the scheme, cuts out the authority, splits it into host and port,
 * and rebuilds the text from the normalized pieces; a failed check gives nullopt.
 */
#include "http/origin.hpp"

#include <cctype>

namespace http {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True for empty text, which OriginOf relies on when there is no port.
bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<std::string> OriginOf(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string_view authority = url.substr(sep + 3);
    // The cut comes before the search for "@", so an "@" in the path or query is not taken for the
    // end of the user information.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The brackets stay part of the host: "[::1]:8080" splits into "[::1]" and "8080".
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    if (!allDigits(port)) return std::nullopt;

    std::string out = scheme + "://" + lower(host);
    if (!port.empty()) {
        size_t first = port.find_first_not_of('0');
        std::string_view number = first == std::string_view::npos ? std::string_view("0") : port.substr(first);
        if (number.size() > 5) return std::nullopt;
        const bool isDefault = (scheme == "http" && number == "80") || (scheme == "https" && number == "443");
        if (!isDefault) out += ":" + std::string(number);
    }
    return out;
}

}  // namespace http
