#include "log/redact.hpp"

#include <array>
#include <vector>

#include "json/json.hpp"
#include "text/percent.hpp"

namespace logging {

namespace {

constexpr std::array<std::string_view, 13> kCredentialNames = {
    "password", "passwd", "psw",    "dpass",         "token", "access_token", "refresh_token",
    "apikey",   "api_key", "secret", "client_secret", "code",  "sid_customer"};
constexpr std::string_view kHidden = "***";
constexpr size_t npos = std::string_view::npos;
// Documents inside documents (a JSON body in a form value in a query ...).
constexpr int kMaxDepth = 4;
// A longer run of bytes is no credential name.
constexpr size_t kMaxNameBytes = 256;

std::string RedactAt(std::string_view text, int depth);

bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Bytes of a name in a query, a form or an attribute (escapes and the
// letters of other scripts included, so that a name is read whole).
bool IsNameByte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsAsciiAlnum(c) || c == '_' || c == '-' || c == '.' || c == '%' || c == '+' || c >= 0x80;
}

// Bytes of a Basic or Bearer credential.
bool IsTokenByte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return IsAsciiAlnum(c) || c == '+' || c == '/' || c == '=' || c == '.' || c == '_' || c == '~' || c == '-';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view t, size_t i) {
    while (i < t.size() && IsSpace(t[i])) ++i;
    return i;
}

bool StartsAt(std::string_view t, size_t i, std::string_view what) { return t.substr(i, what.size()) == what; }

std::string_view LocalName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == npos ? name : name.substr(colon + 1);
}

// A member name as the JSON decoder reads it (its escapes resolved); the
// raw text when it is no valid JSON string.
std::string JsonName(std::string_view raw) {
    json::Value v;
    if (json::Unmarshal("\"" + std::string(raw) + "\"", v, json::Mode::Lenient) && v.kind == json::Value::Kind::String)
        return v.string;
    return std::string(raw);
}

// ---- XML ------------------------------------------------------------------

// At '<': the start tag of a credential element. Appends the tag and "***"
// in place of the content and returns where the content ends: at the
// element's end tag (CDATA sections and comments are skipped whole), or at
// the end of the text. npos when this is no such tag.
size_t XmlElement(std::string_view t, size_t i, std::string& out) {
    const size_t start = i + 1;
    size_t end = start;
    while (end < t.size() && end - start <= kMaxNameBytes && !IsSpace(t[end]) && t[end] != '/' && t[end] != '>' &&
           t[end] != '<')
        ++end;
    const std::string_view name = LocalName(t.substr(start, end - start));
    if (name.empty() || !IsCredentialName(name)) return npos;
    const size_t gt = t.find('>', end);
    if (gt == npos) {  // the tag is cut short: whatever follows may be its content
        out.append(t.substr(i, end - i));
        out.append(kHidden);
        return t.size();
    }
    if (t[gt - 1] == '/') return npos;  // empty: nothing to hide
    out.append(t.substr(i, gt + 1 - i));
    out.append(kHidden);
    size_t q = gt + 1;
    while (q < t.size()) {
        if (StartsAt(t, q, "<![CDATA[")) {
            const size_t e = t.find("]]>", q + 9);
            q = e == npos ? t.size() : e + 3;
        } else if (StartsAt(t, q, "<!--")) {
            const size_t e = t.find("-->", q + 4);
            q = e == npos ? t.size() : e + 3;
        } else if (StartsAt(t, q, "</")) {
            size_t e = q + 2;
            while (e < t.size() && e - q <= kMaxNameBytes && !IsSpace(t[e]) && t[e] != '>' && t[e] != '<') ++e;
            if (json::detail::EqualFold(LocalName(t.substr(q + 2, e - q - 2)), name)) return q;
            q += 2;
        } else {
            ++q;
        }
    }
    return t.size();
}

// ---- JSON -----------------------------------------------------------------

// Where the JSON value at v ends (the end of the text when it is cut short).
// In escaped JSON (a document held in a string) quotes are written \".
size_t JsonValueEnd(std::string_view t, size_t v, bool escaped) {
    const std::string_view quote = escaped ? "\\\"" : "\"";
    if (StartsAt(t, v, quote)) {
        for (size_t k = v + quote.size(); k < t.size();) {
            if (escaped && StartsAt(t, k, "\\\\\\\"")) {
                k += 4;  // a quote inside the string
            } else if (StartsAt(t, k, quote)) {
                return k + quote.size();
            } else {
                k += t[k] == '\\' ? 2 : 1;
            }
        }
        return t.size();
    }
    if (t[v] == '{' || t[v] == '[') {
        int level = 0;
        bool inString = false;
        for (size_t k = v; k < t.size(); ++k) {
            const char c = t[k];
            if (inString) {
                if (c == '\\' && !escaped) ++k;
                else if (c == '"') inString = false;
            } else if (c == '"' && !escaped) {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++level;
            } else if ((c == '}' || c == ']') && --level == 0) {
                return k + 1;
            }
        }
        return t.size();
    }
    // Anything else (a number, a literal, or words that are no JSON at all)
    // up to the end of the member or of the line.
    size_t k = v;
    while (k < t.size() && t[k] != ',' && t[k] != '}' && t[k] != ']' && t[k] != '\r' && t[k] != '\n' &&
           !(escaped && t[k] == '\\'))
        ++k;
    return k;
}

// At '"' (or '\"' in escaped JSON): a member whose name is a credential's.
// Appends the name and the colon and "***" in quotes for the value; returns
// where the value ends. npos when this is no such member.
size_t JsonMember(std::string_view t, size_t i, std::string& out) {
    const bool escaped = t[i] == '\\';
    const std::string_view quote = escaped ? "\\\"" : "\"";
    const size_t start = i + quote.size();
    size_t end = start;
    while (end < t.size() && !StartsAt(t, end, quote)) {
        if (end - start > kMaxNameBytes) return npos;
        end += t[end] == '\\' && !escaped ? 2 : 1;
    }
    if (end >= t.size()) return npos;
    const size_t colon = SkipSpace(t, end + quote.size());
    if (colon >= t.size() || t[colon] != ':') return npos;
    std::string name = JsonName(t.substr(start, end - start));
    if (escaped) name = JsonName(name);
    if (!IsCredentialName(name)) return npos;
    const size_t v = SkipSpace(t, colon + 1);
    out.append(t.substr(i, v - i));
    if (v >= t.size()) return v;
    out.append(quote);
    out.append(kHidden);
    out.append(quote);
    return JsonValueEnd(t, v, escaped);
}

// Every member and element of the document, walked with a list of its own
// rather than one native call per level (a document may be 10,000 levels deep).
void RedactValue(json::Value& document, int depth) {
    std::vector<json::Value*> pending{&document};
    while (!pending.empty()) {
        json::Value& v = *pending.back();
        pending.pop_back();
        switch (v.kind) {
            case json::Value::Kind::Object:
                for (auto& [key, member] : v.object) {
                    if (IsCredentialName(key)) {
                        member = json::Value{};
                        member.kind = json::Value::Kind::String;
                        member.string = std::string(kHidden);
                    } else {
                        pending.push_back(&member);
                    }
                }
                break;
            case json::Value::Kind::Array:
                for (auto& e : v.array) pending.push_back(&e);
                break;
            case json::Value::Kind::String:
                if (depth < kMaxDepth) v.string = RedactAt(v.string, depth + 1);
                break;
            default:
                break;
        }
    }
}

// ---- Pairs and schemes ----------------------------------------------------

// At the first byte of a name (the byte before is none). Appends what it
// reads and returns where scanning goes on (always past i).
size_t Pair(std::string_view t, size_t i, std::string& out, int depth) {
    size_t j = i;
    while (j < t.size() && IsNameByte(t[j])) ++j;
    const std::string_view token = t.substr(i, j - i);

    // "Basic <credentials>", "Bearer <token>"
    if ((json::detail::EqualFold(token, "basic") || json::detail::EqualFold(token, "bearer")) && j < t.size() &&
        (t[j] == ' ' || t[j] == '\t')) {
        size_t k = j;
        while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
        size_t e = k;
        while (e < t.size() && IsTokenByte(t[e])) ++e;
        if (e > k) {
            out.append(t.substr(i, k - i));
            out.append(kHidden);
            return e;
        }
    }
    if (j < t.size() && t[j] != '=' && IsCredentialName(token)) {
        // "name": value, with or without the quotes around the name (the
        // opening one may have ended a value hidden before: a name is never
        // passed over because the text around it is not what it seems), and
        // "Name: value" lines.
        size_t k = j;
        const bool escaped = StartsAt(t, k, "\\\"");
        if (escaped) {
            k += 2;
        } else if (t[k] == '"' || t[k] == '\'') {
            ++k;
        }
        k = SkipSpace(t, k);
        if (k < t.size() && t[k] == ':') {
            const size_t v = SkipSpace(t, k + 1);
            out.append(t.substr(i, v - i));
            if (v >= t.size()) return v;
            const std::string_view quote = escaped ? "\\\"" : "\"";
            out.append(quote);
            out.append(kHidden);
            out.append(quote);
            return JsonValueEnd(t, v, escaped);
        }
    }
    if (j >= t.size() || t[j] != '=' || token.size() > 3 * kMaxNameBytes) {
        out.append(token);
        return j;
    }
    const size_t v = j + 1;
    if (IsCredentialName(text::PercentDecode(token, true))) {
        out.append(t.substr(i, v - i));
        if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {  // an attribute
            const size_t close = t.find(t[v], v + 1);
            out.push_back(t[v]);
            out.append(kHidden);
            if (close == npos) return t.size();
            out.push_back(t[v]);
            return close + 1;
        }
        out.append(kHidden);
        const size_t e = t.find_first_of("&;", v);
        return e == npos ? t.size() : e;
    }
    // An encoded value that decodes to text holding credentials (a JSON body
    // sent in a form field or the query) is shown with those hidden, encoded
    // again. Text with bytes that an encoded value cannot hold is no such value.
    size_t e = t.find_first_of("&;", v);
    if (e == npos) e = t.size();
    const std::string_view raw = t.substr(v, e - v);
    if (depth < kMaxDepth && raw.find_first_of("%+") != npos && raw.find_first_of(" \t\r\n<>\"'{}") == npos) {
        const std::string decoded = text::PercentDecode(raw, true);
        const std::string redacted = RedactAt(decoded, depth + 1);
        if (redacted != decoded && redacted.find(kHidden) != npos) {
            out.append(t.substr(i, v - i));
            out.append(text::QueryEscape(redacted));
            return e;
        }
    }
    out.append(t.substr(i, v - i));  // the value is read on as any text
    return v;
}

std::string RedactAt(std::string_view text, int depth) {
    std::string withoutNul;
    if (text.find('\0') != npos) {
        withoutNul.reserve(text.size());
        for (char c : text)
            if (c != '\0') withoutNul.push_back(c);
        text = withoutNul;
    }
    const size_t first = SkipSpace(text, 0);
    if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
        json::Value value;
        std::string out;
        if (json::Unmarshal(text, value, json::Mode::Lenient)) {
            RedactValue(value, depth);
            if (json::Marshal(value, out)) return out;
        }
    }
    std::string out;
    out.reserve(text.size() + 16);
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        size_t next = npos;
        if (c == '<') {
            next = XmlElement(text, i, out);
        } else if (c == '"' || (c == '\\' && i + 1 < text.size() && text[i + 1] == '"')) {
            next = JsonMember(text, i, out);
        } else if (IsNameByte(c) && (i == 0 || !IsNameByte(text[i - 1]))) {
            next = Pair(text, i, out, depth);
        }
        if (next == npos) {
            out.push_back(c);
            ++i;
        } else {
            i = next;
        }
    }
    return out;
}

// text cut so that it and the marker naming full fit in limit bytes.
std::string Cut(std::string_view text, size_t limit, size_t full) {
    const std::string marker = "...[cut, " + std::to_string(full) + " bytes in all]";
    size_t keep = limit > marker.size() ? limit - marker.size() : 0;
    if (keep > text.size()) keep = text.size();
    while (keep > 0 && keep < text.size() && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    out += marker;
    return out;
}

}  // namespace

bool IsCredentialName(std::string_view name) {
    for (std::string_view c : kCredentialNames)
        if (json::detail::EqualFold(name, c)) return true;
    return false;
}

std::string Redact(std::string_view text) { return RedactAt(text, 0); }

void RedactJson(json::Value& document) { RedactValue(document, 0); }

std::string Bounded(std::string_view value, size_t limit) {
    if (value.size() <= limit) return std::string(value);
    return Cut(value, limit, value.size());
}

std::string RedactBody(std::string_view body, size_t limit) {
    if (limit == npos) return Redact(body);
    std::string head = Redact(body.substr(0, limit));
    if (body.size() <= limit && head.size() <= limit) return head;
    return Cut(head, limit, body.size());
}

std::string RedactURL(std::string_view target) { return RedactBody(target, kValueLimit); }

std::string ShortSessionID(std::string_view sid) {
    if (sid.size() <= 8) return std::string(sid);
    return std::string(sid.substr(0, 8)) + "...";
}

std::string WithoutSecret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}

}  // namespace logging
