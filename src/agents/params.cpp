/*
 * Finds one parameter in an agent's request, in the query or in a form body. The two body searches
 * differ only in how they produce items; findParam does the matching, logging and error text for
 * both. GetUrlParamWithError matches names exactly and treats an empty value as missing, while the
 * body searches ignore ASCII case, accept an empty value and decode nothing.
 */
#include "agents/params.hpp"

#include "log/redact.hpp"
#include "http/message.hpp"
#include "log/log.hpp"

namespace osmp {

namespace {

// In an agent's query "&" and ";" both separate pairs.
constexpr std::string_view kAgentSeparators = "&;";

// Changes A to Z only, whatever the locale, and keeps the length, which the prefix comparison in
// findParam relies on.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool FirstUrlParamIsOneOf(const http::Request& req, std::string_view name,
                          std::initializer_list<std::string_view> values) {
    const std::string first = http::FirstQueryValue(req.raw_query, name, kAgentSeparators);
    // Empty candidates are skipped, so an absent or empty parameter can never match.
    for (std::string_view v : values)
        if (!v.empty() && first == v) return true;
    return false;
}

bool IsCheckOrPayCommand(const http::Request& req) {
    return FirstUrlParamIsOneOf(req, "command", {"check", "pay"});
}

bool GetUrlParamWithError(const http::Request& req, const std::string& name, std::string& value, std::string* error) {
    value.clear();
    http::QueryReader query(req.raw_query, kAgentSeparators);
    std::string k, v;
    while (query.Next(k, v)) {
        // The first pair of the name decides: "a=&a=5" reports a as missing.
        if (k != name) continue;
        if (!v.empty()) {
            value = std::move(v);
            return true;
        }
        break;  // an empty first value counts as missing
    }
    std::string text = "Url Param '" + name + "' is missing";
    logging::Info(logging::Bounded(text));
    if (error) *error = text;
    return false;
}

namespace {

// The first item that next() gives whose name before "=" is paramName (ASCII
// letters without regard to case); its value after the "=".
template <class Next>
bool findParam(Next next, const std::string& paramName, std::string& value, std::string* error) {
    value.clear();
    // The "=" is part of the prefix, so looking for "sum" does not stop at "summary=5".
    const std::string prefix = AsciiLower(paramName) + "=";
    std::string_view item;
    while (next(item)) {
        if (item.size() < prefix.size() || AsciiLower(item.substr(0, prefix.size())) != prefix) continue;
        value = item.substr(prefix.size());
        return true;
    }
    logging::Error("Not found '" + paramName + "' in request body");
    if (error) *error = "the '" + paramName + "' parameter was not found";
    return false;
}

}  // namespace

bool FindParamInStringWithLog(const std::vector<std::string>& inStr, const std::string& paramName, std::string& value,
                              std::string* error) {
    size_t i = 0;
    return findParam(
        [&](std::string_view& item) {
            if (i == inStr.size()) return false;
            item = inStr[i++];
            return true;
        },
        paramName, value, error);
}

bool FindParamInBodyWithLog(std::string_view body, const std::string& paramName, std::string& value,
                            std::string* error) {
    size_t start = 0;
    return findParam(
        [&](std::string_view& item) {
            // With "a=1&b=2" (size 7) the items start at 0 and 4, then start becomes 8 and the
            // search ends. Start equal to the size still gives one empty item, as for an empty
            // body, which matches no name.
            if (start > body.size()) return false;
            // The last item has no "&" after it; find then gives npos, which min cuts to the
            // body's size.
            const size_t end = std::min(body.find('&', start), body.size());
            item = body.substr(start, end - start);
            start = end + 1;
            return true;
        },
        paramName, value, error);
}
}  // namespace osmp
