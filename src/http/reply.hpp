#pragma once
// Small helpers that fill a Response: redirects, cookies, JSON and text
// bodies, and the HTTP date and status texts the server writes.

#include <chrono>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace http {

// Standard reason phrase of a status code ("Moved Permanently"), "" when unknown.
const char* StatusText(int status);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// Sets the status and the Location header (bytes above 0x7E hex-escaped);
// no body.
void Redirect(Response& resp, std::string location, int status);
// As a browser-facing redirect does it: a relative location is made absolute
// against the request path and cleaned (trailing "/" kept); unless the
// response already has a Content-Type, a GET gets a short HTML body with a
// link and GET and HEAD get "text/html; charset=utf-8".
void Redirect(const Request& req, Response& resp, std::string location, int status);

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<std::chrono::system_clock::time_point> expires;  // absent: no Expires
    int max_age = 0;  // > 0: Max-Age=n; < 0: Max-Age=0; 0: none
    bool secure = false;
    bool http_only = false;
    SameSite same_site = SameSite::Default;

    // Convenience for Expires from Unix seconds.
    static std::chrono::system_clock::time_point FromUnix(long long unix_seconds) {
        return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    }
};

// The Set-Cookie line of the cookie ("sid_customer=v; Expires=Mon, 02 Jan
// 2006 15:04:05 GMT"), "" when the name is not a valid token. Bytes not
// allowed in a cookie value are dropped; a value holding a space or a comma
// is quoted.
std::string CookieString(const Cookie& cookie);
// Adds a Set-Cookie header with CookieString (nothing for an invalid name).
void SetCookie(Response& resp, const Cookie& cookie);

// Status, Content-Type "application/json" and the body as given.
void WriteJson(Response& resp, int status, std::string body);
// Status, Content-Type "text/plain; charset=utf-8" and the body as given.
void WriteText(Response& resp, int status, std::string body);

}  // namespace http
