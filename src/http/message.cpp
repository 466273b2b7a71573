/*
 * Holds the shared request and response helpers: header lookup by name, query and cookie parsing,
 * and path clean-up. Header names go through EqualFold, so lookup, replacement and deletion agree
 * on what counts as the same name, and items_ keeps insertion order with repeated names side by
 * side. Query text goes through QueryReader, which ParseQuery drains into a list and
 * FirstQueryValue stops early. Query keys and cookie names, unlike header names, are compared byte
 * for byte.
 */
#include "http/message.hpp"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

// The result is a view into the caller's text, so it must not outlive that buffer.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string Headers::Get(std::string_view name) const {
    for (const auto& h : items_)
        if (EqualFold(h.name, name)) return h.value;
    return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : items_)
        if (EqualFold(h.name, name)) out.push_back(h.value);
    return out;
}

std::string Headers::Combined(std::string_view name) const {
    std::string out;
    // A flag rather than out.empty() decides the separator, so an empty first value still counts:
    // "" and "b" join as ", b".
    bool first = true;
    for (const auto& h : items_) {
        if (!EqualFold(h.name, name)) continue;
        if (!first) out += ", ";
        out += h.value;
        first = false;
    }
    return out;
}

bool Headers::Has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Header& h) { return EqualFold(h.name, name); });
}

void Headers::Set(std::string name, std::string value) {
    // Del must run before the push, or it would remove the new entry too, and before name is moved
    // from. The header ends up last in the list, whatever place the old one had.
    Del(name);
    items_.push_back({std::move(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }

void Headers::Del(std::string_view name) {
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Header& h) { return EqualFold(h.name, name); }),
                 items_.end());
}

// Both arguments are kept as views, so the raw text and the separators must stay alive as long as
// the reader.
QueryReader::QueryReader(std::string_view raw, std::string_view separators)
    : rest_(raw), separators_(separators), semicolon_separates_(separators.find(';') != std::string_view::npos) {}

bool QueryReader::Next(std::string& key, std::string& value) {
    while (!rest_.empty() && pairs_ < kMaxQueryPairs) {
        size_t sep = rest_.find_first_of(separators_);
        std::string_view part = rest_.substr(0, sep);
        // rest_ moves past the pair before any check, so each continue below makes progress and
        // the loop ends.
        rest_ = sep == std::string_view::npos ? std::string_view{} : rest_.substr(sep + 1);
        // With "&" as the only separator, "a=1;b=2&c=3" yields just c=3.
        if (part.empty() || (!semicolon_separates_ && part.find(';') != std::string_view::npos)) continue;
        size_t eq = part.find('=');
        bool key_ok = true, value_ok = true;
        // The outputs are written before the decode is judged, so after a false return they may
        // hold text from a skipped pair.
        key = PercentDecode(part.substr(0, eq), true, &key_ok);
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and a bare "a" gives
        // an empty value.
        value = eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true, &value_ok);
        if (!key_ok || !value_ok) continue;
        // Only pairs handed out count towards the limit; skipped ones do not.
        ++pairs_;
        return true;
    }
    return false;
}

Values ParseQuery(std::string_view raw, std::string_view separators) {
    Values out;
    QueryReader reader(raw, separators);
    std::string k, v;
    while (reader.Next(k, v)) out.emplace_back(std::move(k), std::move(v));
    return out;
}

std::string FirstQueryValue(std::string_view raw, std::string_view key, std::string_view separators) {
    QueryReader reader(raw, separators);
    std::string k, v;
    while (reader.Next(k, v))
        if (k == key) return v;
    return {};
}

std::string FirstValue(const Values& values, std::string_view key) {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return {};
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> segments;
    size_t pos = 0;
    // The bound is <= so that the empty segment after a final "/" is visited too; pos then becomes
    // size + 1 and ends the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." cancels a real segment but not an earlier kept "..". So "/a/../../b" becomes
            // "/b", while the relative "../a/.." becomes "..".
            if (!segments.empty() && segments.back() != "..") {
                segments.pop_back();
            } else if (!rooted) {
                segments.push_back(seg);
            }
            continue;
        }
        segments.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(segments[i]);
    }
    return out.empty() ? "." : out;
}

std::string EscapePath(std::string_view path) { return PercentEncodeExcept(path, "-_.~$&+,/:;=@"); }

std::string PathEscape(std::string_view segment) { return PercentEncodeExcept(segment, "-_.~$&+:=@"); }

std::string Request::Query(std::string_view key) const { return FirstQueryValue(raw_query, key); }

std::vector<std::string> Request::Cookies(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& line : headers.Values("Cookie")) {
        std::string_view rest = line;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view part = TrimBlanks(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view key = TrimBlanks(part.substr(0, eq));
            std::string_view value = TrimBlanks(part.substr(eq + 1));
            // The length check keeps a lone quote from being taken as both the opening and the
            // closing one, where size - 2 would wrap around.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            if (key == name) out.emplace_back(value);
        }
    }
    return out;
}

}  // namespace http
