#pragma once
// HTTP Basic credentials of a request, and the constant-time comparison that
// callers check them with.
//
//   auto creds = http::BasicAuth(req);
//   bool ok = creds && http::ConstantTimeEquals(creds->user, login) &&
//             http::ConstantTimeEquals(creds->password, password);

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http {

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The credentials of the Authorization header: the scheme "Basic" (any
// letter case) followed by one blank and standard padded Base64 of
// "user:password", split at the first ":". None when the header is absent,
// sent on more than one line, of another scheme, not Base64 or without ":".
std::optional<BasicCredentials> BasicAuth(const Request& req);

// Whether the two texts are equal; the time taken depends on their lengths
// only, never on where they differ. Texts of different lengths are unequal.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace http
