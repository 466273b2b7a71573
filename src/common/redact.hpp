#pragma once
// Keeps credentials out of the log: one list of credential names, applied to
// every logged URL and body (main listener and agent listeners alike).

#include <string>
#include <string_view>

namespace common {

// Whether a parameter or member name carries a credential (letter case ignored).
bool IsCredentialName(std::string_view name);

// The request URI with the value of every credential query parameter
// replaced by "***"; everything else is kept as received.
std::string RedactURL(std::string_view target);

// A request body for the log: credential members of a JSON body, credential
// pairs of a form body and credential elements of an XML body have their
// values replaced by "***". At most `limit` bytes of the result are kept.
std::string RedactBody(std::string_view body, size_t limit = 4096);

// The first characters of a session id, enough to follow it through the log
// without making the log a key to the session.
std::string ShortSessionID(std::string_view sid);

}  // namespace common
