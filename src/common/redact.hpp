#pragma once
// Keeps credentials and oversized request values out of the log. The
// redaction itself lives with the logger (log/redact.hpp); these are the
// request-shaped helpers the handlers use.

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "log/redact.hpp"

namespace common {

using logging::Bounded;
using logging::IsCredentialName;
using logging::RedactBody;
using logging::RedactJson;
using logging::RedactURL;
using logging::ShortSessionID;
using logging::WithoutSecret;

// The client address of GetIPAdress for the log (a header may carry it: bounded).
std::string IPForLog(const http::Request& req);

// "ip: <address>, method: <method>, url: <request URI>", each part bounded and
// the URI redacted: how a request is named in the log.
std::string RequestForLog(const http::Request& req);

}  // namespace common
