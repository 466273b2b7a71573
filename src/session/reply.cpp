#include "session/reply.hpp"

#include "json/quote.hpp"

namespace portal {

void SendBadRequest(http::Response& resp, std::string_view message) {
    resp.status = 400;
    std::string body = "{\"error\":";
    json::AppendQuoted(body, message);
    body += "}\n";
    resp.body = std::move(body);
}

std::vector<std::string> QueryValues(const http::Request& req, std::string_view key, bool& present) {
    std::vector<std::string> values;
    present = false;
    for (auto& [k, v] : req.QueryValues()) {
        if (k != key) continue;
        present = true;
        values.push_back(v);
    }
    return values;
}

std::optional<std::string> FirstQueryValue(const http::Request& req, std::string_view key) {
    for (const auto& [k, v] : req.QueryValues())
        if (k == key) return v;
    return std::nullopt;
}

}  // namespace portal
