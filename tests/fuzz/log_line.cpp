// Both forms of a log line over any message. The text form (a console line,
// and the line of its own on standard error) is well-formed UTF-8 with no
// control character (C0, DEL, C1) and no line or paragraph separator in it,
// and undoing its escapes gives back every byte of the message. The JSON form
// is one JSON object whose "msg" is the message with each byte that is no
// part of well-formed UTF-8 replaced by U+FFFD.

#include <optional>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "json/json.hpp"
#include "log/internal.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace {

// Whether the text is well-formed UTF-8 without a character that could end
// a line or command a terminal.
bool IsVisibleText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const text::Utf8Char c = text::DecodeUtf8(s, i);
        if (c.len == 0 || c.cp < 0x20 || (c.cp >= 0x7f && c.cp <= 0x9f) || c.cp == 0x2028 || c.cp == 0x2029)
            return false;
        i += c.len;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The value of the n lowercase hex digits at s[i], nullopt when they are not.
std::optional<uint32_t> Hex(std::string_view s, size_t i, size_t n) {
    if (i + n > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
        const int d = HexDigit(s[i + k]);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

// The bytes a text-form message stands for; nullopt when it holds what the
// form never writes (an unknown escape, an unescaped quote where quotes are
// escaped).
std::optional<std::string> Unescape(std::string_view s, bool quotesEscaped) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"' && quotesEscaped) return std::nullopt;
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
            case '"':
            case '\\': out.push_back(s[i]); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'x': {
                const auto v = Hex(s, i + 1, 2);
                if (!v) return std::nullopt;
                out.push_back(static_cast<char>(*v));
                i += 2;
                break;
            }
            case 'u': {
                const auto v = Hex(s, i + 1, 4);
                if (!v) return std::nullopt;
                text::AppendUtf8(out, *v);
                i += 4;
                break;
            }
            default: return std::nullopt;
        }
    }
    return out;
}

// The message as the JSON form keeps it.
std::string Replaced(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t len = text::DecodeUtf8(s, i).len;
        if (len == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace

FUZZ_TARGET(log_line) {
    const std::string line = logging::FormatText(logging::Level::Info, data, 0);
    FUZZ_CHECK(IsVisibleText(line));
    const std::string head = "time=\"" + logging::Rfc3339(0) + "\" level=info msg=\"";
    FUZZ_CHECK(line.size() > head.size() && line.compare(0, head.size(), head) == 0 && line.back() == '"');
    const auto message = Unescape(std::string_view(line).substr(head.size(), line.size() - head.size() - 1), true);
    FUZZ_CHECK(message && *message == data);

    std::string bare;
    logging::detail::AppendTextMessage(bare, data, logging::detail::Quotes::Kept);
    FUZZ_CHECK(IsVisibleText(bare));
    const auto bareMessage = Unescape(bare, false);
    FUZZ_CHECK(bareMessage && *bareMessage == data);

    const std::string jsonLine = logging::FormatJson(logging::Level::Info, data, 0);
    FUZZ_CHECK(IsVisibleText(jsonLine));
    json::Value v;
    FUZZ_CHECK(json::Unmarshal(jsonLine, v, json::Mode::Strict));
    const json::Value* msg = v.Find("msg");
    FUZZ_CHECK(msg && msg->kind == json::Value::Kind::String && msg->string == Replaced(data));
}
