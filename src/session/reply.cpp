/*
 * Builds the error replies and query look-ups that handlers share. The failure path is a chain:
 * ReadVariable calls SendDatabaseFailure when a look-up fails, which logs the details and calls
 * SendInternalError, and that sets the content type before SendBadRequest fills in status and
 * body. The client therefore gets a fixed text while the database's error goes to the log.
 */
#include "session/reply.hpp"

#include "db/settings.hpp"
#include "json/quote.hpp"

namespace portal {

void SendBadRequest(http::Response& resp, std::string_view message) {
    resp.status = 400;
    std::string body = "{\"error\":";
    json::AppendQuoted(body, message);
    body += "}\n";
    resp.body = std::move(body);
}

void SendInternalError(http::Response& resp) {
    SetJsonContentType(resp);
    SendBadRequest(resp, kInternalError);
}

void SendNotPermitted(http::Response& resp) {
    resp.status = 401;
    resp.body = "{\"error\":\"Request is not permitted\"}\n";
}

void SendDatabaseFailure(http::Response& resp, std::string_view step, std::string_view error) {
    logging::Error(std::string(step) + ": " + std::string(error));
    SendInternalError(resp);
}

// Only Failed writes a reply, so the caller must return on it and still choose its own answer for
// Missing.
db::Lookup ReadVariable(http::Response& resp, const std::string& name, std::string& value) {
    std::string error;
    const db::Lookup found = db::FindOrvexSetting(name, value, &error);
    if (found == db::Lookup::Failed) SendDatabaseFailure(resp, "Setting " + name + " could not be read", error);
    return found;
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
