/*
 * Fixes the quoting template's output to std::string, under its default rules, Controls::Json.
 */
#include "json/quote.hpp"

namespace json {

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedTo(out, s); }

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendQuoted(out, s);
    return out;
}

}  // namespace json
