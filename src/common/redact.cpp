#include "common/redact.hpp"

#include <array>
#include <cctype>

#include "http/message.hpp"
#include "json/json.hpp"

namespace common {

namespace {

constexpr std::array<std::string_view, 6> kCredentialNames = {"dpass", "apikey", "password", "psw", "token", "code"};
constexpr std::string_view kHidden = "***";

std::string RedactNestedValue(std::string_view raw);

// Redacts name=value pairs separated by '&' (or ';'), keeping the separators.
std::string RedactPairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("&;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view pair = text.substr(start, end - start);
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        if (eq != std::string_view::npos && IsCredentialName(http::PercentDecode(name, true))) {
            out.append(pair.substr(0, eq + 1));
            out.append(kHidden);
        } else if (eq != std::string_view::npos) {
            // A value may itself carry a document (a JSON body sent in a form
            // field or the query): its credential members are hidden too.
            out.append(pair.substr(0, eq + 1));
            out.append(RedactNestedValue(pair.substr(eq + 1)));
        } else {
            out.append(pair);
        }
        if (end < text.size()) out.push_back(text[end]);
        start = end + 1;
    }
    return out;
}

void RedactValue(json::Value& v) {
    if (v.kind == json::Value::Kind::Object) {
        for (auto& [key, member] : v.object) {
            if (IsCredentialName(key)) {
                member = json::Value{};
                member.kind = json::Value::Kind::String;
                member.string = std::string(kHidden);
            } else {
                RedactValue(member);
            }
        }
    } else if (v.kind == json::Value::Kind::Array) {
        for (auto& e : v.array) RedactValue(e);
    }
}

// <password>secret</password> -> <password>***</password>, for each credential name.
std::string RedactXml(std::string text) {
    for (std::string_view name : kCredentialNames) {
        size_t pos = 0;
        for (;;) {
            // Find "<name" followed by '>' or whitespace, any letter case, any namespace prefix.
            size_t lt = text.find('<', pos);
            if (lt == std::string::npos) break;
            size_t p = lt + 1;
            size_t colon = text.find_first_of(":> \t\r\n/", p);
            if (colon != std::string::npos && text[colon] == ':') p = colon + 1;
            bool match = text.size() >= p + name.size();
            for (size_t i = 0; match && i < name.size(); ++i)
                match = std::tolower(static_cast<unsigned char>(text[p + i])) == name[i];
            size_t after = p + name.size();
            if (!match || after >= text.size() || (text[after] != '>' && !std::isspace(static_cast<unsigned char>(text[after])))) {
                pos = lt + 1;
                continue;
            }
            size_t gt = text.find('>', after);
            if (gt == std::string::npos || text[gt - 1] == '/') {
                pos = lt + 1;
                continue;
            }
            // Up to the next end tag, so that CDATA and comments inside are hidden too.
            size_t close = text.find("</", gt + 1);
            if (close == std::string::npos) break;
            text.replace(gt + 1, close - gt - 1, kHidden);
            pos = gt + 1 + kHidden.size();
        }
    }
    return text;
}

// A pair's value as received, or, when it decodes to a JSON or XML document
// holding credential members, that document redacted and encoded again.
std::string RedactNestedValue(std::string_view raw) {
    const std::string value = http::PercentDecode(raw, true);
    const size_t first = value.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (value[first] != '{' && value[first] != '[' && value[first] != '<'))
        return std::string(raw);
    const std::string redacted = RedactBody(value, value.size() + 64);
    if (redacted.find(kHidden) == std::string::npos) return std::string(raw);
    return http::QueryEscape(redacted);
}

}  // namespace

bool IsCredentialName(std::string_view name) {
    for (std::string_view c : kCredentialNames)
        if (http::EqualFold(name, c)) return true;
    return false;
}

std::string RedactURL(std::string_view target) {
    size_t q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, q + 1)) + RedactPairs(target.substr(q + 1));
}

std::string RedactBody(std::string_view body, size_t limit) {
    std::string out;
    size_t first = body.find_first_not_of(" \t\r\n");
    char c = first == std::string_view::npos ? '\0' : body[first];
    json::Value value;
    if ((c == '{' || c == '[') && json::Unmarshal(body, value, json::Mode::Lenient)) {
        RedactValue(value);
        json::Marshal(value, out);
    } else if (c == '<') {
        out = RedactXml(std::string(body));
    } else if (body.find('=') != std::string_view::npos) {
        out = RedactPairs(body);
    } else {
        out = std::string(body);
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string ShortSessionID(std::string_view sid) {
    if (sid.size() <= 8) return std::string(sid);
    return std::string(sid.substr(0, 8)) + "...";
}

}  // namespace common
