#pragma once
// What a request may put into the log: values cut to a bounded length, with
// credentials (passwords, tokens, keys, Basic and Bearer credentials, session
// ids) hidden. One redaction, Redact, serves every logged URL, body and value;
// it reads the text as bytes and never needs it to be well-formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace json {
struct Value;
}

namespace logging {

// The most bytes of one request value (URL, header, form value, body, login
// name) that reach the log; a longer value is cut and ends with the marker
// "...[cut, N bytes in all]", N its full length.
constexpr size_t kValueLimit = 4096;

// Whether a parameter, member, attribute or element name carries a
// credential (letter case ignored, as the JSON decoder ignores it).
bool IsCredentialName(std::string_view name);

// The text with the value of every credential hidden as "***", wherever it
// stands: an XML element (any prefix, also not closed: to the end), a JSON
// member (also in escaped JSON inside a string, also not closed), a query,
// form or attribute pair (the name percent-decoded; a value that decodes to a
// document with credentials is redacted inside), and the token after "Basic"
// or "Bearer". Everything else is kept byte for byte, except NUL bytes, which
// are dropped (so that UTF-16 text cannot carry a name past the scan). A
// well-formed JSON object or array is decoded, its credential members hidden
// and its strings redacted in turn, and written again.
std::string Redact(std::string_view text);

// A decoded JSON document as Redact writes it again: credential members
// replaced by the string "***", every other string redacted in turn.
void RedactJson(json::Value& document);

// The value cut to at most `limit` bytes, the marker included (never inside a
// UTF-8 sequence); unchanged when it fits.
std::string Bounded(std::string_view value, size_t limit = kValueLimit);

// A request value for the log: at most `limit` bytes, credentials hidden.
// Only the first `limit` bytes of the value are ever read.
std::string RedactBody(std::string_view body, size_t limit = kValueLimit);

// A request URI (path and query as received) for the log, as RedactBody.
std::string RedactURL(std::string_view target);

// The first characters of a session id, enough to follow it through the log
// without making the log a key to the session.
std::string ShortSessionID(std::string_view sid);

// The text with every occurrence of the secret hidden as "***" (for an
// error text that may repeat a password or key); an empty secret hides nothing.
std::string WithoutSecret(std::string text, std::string_view secret);

}  // namespace logging
