#pragma once
// The origin (scheme, host and port) of an absolute http or https address,
// in the form a browser sends in the Origin header.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// "scheme://host[:port]": scheme and host in lower case, user information,
// path, query and fragment left out, the port only when it is not the
// scheme's default (80 for http, 443 for https). Nothing when the text is not
// an absolute http or https address with a host (the Origin "null" included).
std::optional<std::string> OriginOf(std::string_view url);

}  // namespace http
