/*
 * Turns key=value text into environment variables and reads them back. LoadFile reads the whole
 * file, has Parse check every line, and only then calls setenv, so a bad line anywhere leaves the
 * environment as it was. Parse splits lines and keys and leaves quotes and escapes to ParseValue.
 * Get and IsSet look at the process environment, not at the file, so they also see variables set
 * outside it.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace config {

namespace {

bool KeyChar(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
    if (first) return c >= '0' && c <= '9';  // keys such as 24tv_login start with a digit
    return (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Strips "\r" only at the end, which lets files with CRLF line ends parse.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool ParseValue(std::string_view raw, std::string& value) {
    raw = TrimBlanks(raw);
    if (raw.empty()) {
        value.clear();
        return true;
    }
    char q = raw.front();
    if (q != '"' && q != '\'') {
        value.assign(raw);
        return true;
    }
    // A lone quote is its own front and back, so the size check is what rejects it.
    if (raw.size() < 2 || raw.back() != q) return false;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    value.clear();
    if (q == '\'') {
        if (inner.find('\'') != std::string_view::npos) return false;
        value.assign(inner);
        return true;
    }
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c == '"') return false;
        if (c != '\\') {
            value.push_back(c);
            continue;
        }
        // The closing quote is already cut off, so "abc\" leaves a backslash with nothing after
        // it: that quote was escaped and the value never closed.
        if (++i == inner.size()) return false;
        switch (inner[i]) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '"': value.push_back('"'); break;
            case '\\': value.push_back('\\'); break;
            default: return false;
        }
    }
    return true;
}

}  // namespace

bool Parse(std::string_view text, Pairs& out, std::string* error) {
    // Filled apart from out, which therefore stays untouched when a line fails.
    Pairs result;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a newline nl is npos and substr takes the rest, so the last line needs no line
        // end.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line_no;
        line = TrimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = TrimBlanks(line.substr(7));
        // The first '=' splits, so A=b=c gives key A and value b=c.
        size_t eq = line.find('=');
        std::string_view key = eq == std::string_view::npos ? line : TrimBlanks(line.substr(0, eq));
        bool key_ok = eq != std::string_view::npos && !key.empty();
        for (size_t i = 0; key_ok && i < key.size(); ++i) key_ok = KeyChar(key[i], i == 0);
        std::string value;
        const char* reason = nullptr;
        if (eq == std::string_view::npos) {
            reason = "no '=' in it";
        } else if (!key_ok) {
            reason = "no key (letters, digits, '_', '.' and '-') before '='";
        } else if (!ParseValue(line.substr(eq + 1), value)) {
            reason = "a quoted value not closed, or a bad escape in it";
        }
        if (reason) {
            if (error) *error = "unparsable line " + std::to_string(line_no) + ": " + reason;
            return false;
        }
        result.emplace_back(std::string(key), std::move(value));
    }
    out = std::move(result);
    return true;
}

bool LoadFile(const std::string& path, std::string* error, std::vector<std::string>* keys) {
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may change errno.
            const int err = errno;  // a directory: EISDIR
            ::close(fd);
            return fail(std::strerror(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    Pairs pairs;
    if (!Parse(text, pairs, error)) return false;
    if (keys) keys->clear();
    for (const auto& [key, value] : pairs) {
        // When a key stands twice in the file the first value wins, as the second finds it set;
        // keys still lists both.
        if (!IsSet(key)) ::setenv(key.c_str(), value.c_str(), 0);
        if (keys) keys->push_back(key);
    }
    return true;
}

// getenv needs a terminated string, which a string_view does not promise, hence the copy.
std::string Get(std::string_view key) {
    const char* v = std::getenv(std::string(key).c_str());
    return v ? std::string(v) : std::string();
}

bool IsSet(std::string_view key) { return std::getenv(std::string(key).c_str()) != nullptr; }

}  // namespace config
