/*
 * Turns a Response into the text of an HTTP head and tells the caller whether the body should
 * follow. SerializeHead makes one pass over the handler's headers to filter them and note which
 * are present, sorts the remainder, and then appends the fields that are still needed. The token
 * helpers read comma-separated header lists, and SerializeHead uses HasToken to avoid announcing a
 * close twice.
 */
#include "http/reply_head.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "http/reply.hpp"
#include "http/request_reader.hpp"
#include "http/sniff.hpp"
#include "text/per_second.hpp"

namespace http {

namespace {

// A header value on one line: CR and LF made blanks, the blanks around it dropped.
std::string HeaderValue(std::string_view v) {
    // A line break inside a value would end the header early and start another. Blanks take its
    // place, so "a\r\nb" becomes "a  b" and the words stay apart.
    std::string out(v);
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return std::string(TrimBlanks(out));
}

// A reply's Date, formatted once a second on each thread.
const std::string& HttpDateNow() {
    thread_local text::PerSecond date;
    // The clock is read once, so the second used as the key and the formatted text cannot
    // disagree.
    const auto now = std::chrono::system_clock::now();
    return date.At(std::chrono::system_clock::to_time_t(now), [&] { return HttpDate(now); });
}

}  // namespace

bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view part = TrimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (EqualFold(part, token)) return true;
    }
    return false;
}

bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
    // Each header line is searched by itself, so a token is found whether it was sent in one list
    // or on a line of its own.
    for (const std::string& value : headers.Values(name))
        if (HasToken(value, token)) return true;
    return false;
}

std::string ErrorReply(const std::string& text) {
    return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
}

ReplyHead SerializeHead(const Request& req, const Response& resp, bool is11, bool close, bool http10_keep_alive) {
    ReplyHead head;
    int status = resp.status;
    const char* reason = StatusText(status);
    std::string out;
    out.reserve(192);
    out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    if (*reason) {
        out += reason;
    } else {
        out += "status code ";
        out += std::to_string(status);
    }
    out += "\r\n";

    bool is_head = req.method == "HEAD";
    bool body_allowed = !(status >= 100 && status < 200) && status != 204 && status != 304;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(resp.headers.All().size());
    bool has_type = false, has_date = false, has_length = false, has_connection = false;
    for (const auto& h : resp.headers.All()) {
        if (!ValidHeaderName(h.name)) continue;
        // The canonical spelling lets the comparisons below be exact, however the handler wrote
        // the name.
        std::string name = CanonicalHeaderKey(h.name);
        // The body is framed by its length, and a Transfer-Encoding beside Content-Length would
        // contradict that.
        if (name == "Transfer-Encoding") continue;
        if (name == "Content-Length") {
            if (body_allowed && !is_head) continue;  // the body's real length is written below
            has_length = true;
        }
        has_type |= name == "Content-Type";
        has_date |= name == "Date";
        has_connection |= name == "Connection";
        fields.emplace_back(std::move(name), HeaderValue(h.value));
    }
    // A stable sort keeps repeated names, such as several Set-Cookie lines, in the order they were
    // added.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : fields) out.append(name).append(": ").append(value).append("\r\n");

    // This also applies to HEAD when the handler filled a body, so its head shows the type a GET
    // would get.
    if (body_allowed && !has_type && !resp.body.empty())
        out.append("Content-Type: ").append(DetectContentType(resp.body)).append("\r\n");
    if (close) {
        // An HTTP/1.0 peer expects the close anyway.
        if (is11 && !HasToken(resp.headers.Get("Connection"), "close")) out += "Connection: close\r\n";
    } else if (http10_keep_alive && !has_connection) {
        out += "Connection: keep-alive\r\n";
    }
    if (!has_date) out.append("Date: ").append(HttpDateNow()).append("\r\n");
    // A GET gets a length even for an empty body, so the peer knows where the reply ends. For
    // HEAD, the handler's own length wins, then the size of a body it wrote; with neither, the
    // field is left out rather than claiming 0.
    if (body_allowed && (!is_head || (!has_length && !resp.body.empty())))
        out.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n");
    out += "\r\n";
    head.text = std::move(out);
    head.send_body = body_allowed && !is_head;
    return head;
}

}  // namespace http
