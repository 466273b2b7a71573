#pragma once
// The signed link that opens the software-rental partner's page for the
// logged-in customer, and the switch the front end shows it by. Both run
// behind the session check and read their settings on every call.
//
// The link: https://<rentsoft_domain><host suffix>/2.01/iframe/?ag_uuid=<id>
// &ag_rnd=<0..999999999>&ag_timestamp=<unix seconds>&ag_sign=<md5 hex of
// rentsoft_secret followed by the query up to the timestamp>. The host suffix
// is the deployment setting rentsoft_host_suffix (".rentsoft.ru" when unset).

#include <string>

#include "config/settings.hpp"
#include "http/message.hpp"

namespace rentsoft {

inline constexpr const char* kDefaultHostSuffix = ".rentsoft.ru";

// Keeps the deployment settings the link reads; calling it again replaces them.
void Configure(const config::RentsoftSettings& settings);

// GET /customer_api/auth/rentsoft_url: the link as plain text, or 400
// {"error":"Rentsoft disabled"}. Both routes answer a database that could
// not say with 400 {"error":"Internal error"} and an Error line, never as
// "disabled".
void GetRentsoftURL(http::Request& req, http::Response& resp);
// GET /customer_api/auth/rentsoft_is_enabled: "1" or "0".
void GetRentsoftIsEnabled(http::Request& req, http::Response& resp);

}  // namespace rentsoft
