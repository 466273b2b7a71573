#pragma once
// Small pieces the customer API's handlers share: the JSON reply, the
// bad-request reply, the query readers and the per-group row rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace portal {

inline void SetJsonContentType(http::Response& resp) { resp.headers.Set("Content-Type", "application/json"); }

// Writes v as JSON followed by a line feed, with status 200. A value JSON
// cannot hold (a number that is not finite) is logged and nothing is written.
template <class T>
void WriteJSON(http::Response& resp, const T& v, json::Opt top = json::kNone) {
    std::string out, error;
    if (!json::Marshal(v, out, &error, top)) {
        logging::Error(error);
        return;
    }
    out.push_back('\n');
    resp.status = 200;
    resp.body = std::move(out);
}

// Status 400 and {"error":"<message>"} with a line feed; no content type of its own.
void SendBadRequest(http::Response& resp, std::string_view message);

// The message of a request whose database work failed.
inline constexpr const char* kInternalError = "Internal error";

// With Content-Type "application/json", 400 {"error":"Internal error"}: the
// answer to a request whose database work failed.
void SendInternalError(http::Response& resp);

// 401 {"error":"Request is not permitted"} with a line feed, no content type
// of its own: the session check's answer to a request without a customer.
void SendNotPermitted(http::Response& resp);

// A database failure (any error but no rows) on a customer route: an Error
// line "<step>: <error>" and, with Content-Type "application/json", 400
// {"error":"Internal error"}. Never "not found" or an empty answer: the
// database did not say. Its errors name no bound value, so no password or
// token reaches the line.
void SendDatabaseFailure(http::Response& resp, std::string_view step, std::string_view error);

// A system variable (orvex_settings) read for a customer route: Found with
// its value; Missing ("" : no live row, or no value); Failed: the database
// could not answer, the reply is written (SendDatabaseFailure naming the
// variable) and the request is over.
db::Lookup ReadVariable(http::Response& resp, const std::string& name, std::string& value);

// Every value of a query parameter, in the order sent; present is false when
// the parameter is not there at all.
std::vector<std::string> QueryValues(const http::Request& req, std::string_view key, bool& present);
// The first value of a query parameter; nothing when it is absent.
std::optional<std::string> FirstQueryValue(const http::Request& req, std::string_view key);

// The first row, in the order read, whose group_id is 0 or one of the groups
// (the order of the rows decides, not the order of the groups).
template <class Row>
const Row* FirstMatchingRow(const std::vector<Row>& rows, const std::vector<int64_t>& groups) {
    for (const Row& row : rows) {
        if (row.GroupID == 0) return &row;
        for (int64_t g : groups)
            if (row.GroupID == g) return &row;
    }
    return nullptr;
}

}  // namespace portal
