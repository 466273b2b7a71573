#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reply.hpp"

namespace {

using http::Cookie;

TEST(SetCookie, Format) {
    const long long kRef = 1136214245;  // Mon, 02 Jan 2006 15:04:05 GMT
    struct Case {
        const char* name;
        Cookie cookie;
        std::string line;
    };
    auto expiring = [&](std::string name, std::string value) {
        Cookie c;
        c.name = std::move(name);
        c.value = std::move(value);
        c.expires = Cookie::FromUnix(kRef);
        return c;
    };
    Cookie with_attrs = expiring("sid", "v");
    with_attrs.path = "/";
    with_attrs.domain = ".example.com";
    with_attrs.max_age = 60;
    with_attrs.http_only = true;
    with_attrs.secure = true;
    with_attrs.same_site = http::SameSite::Lax;
    Cookie plain;
    plain.name = "a";
    plain.value = "b";
    Cookie bad_name;
    bad_name.name = "bad name";
    bad_name.value = "x";
    Cookie negative_age = plain;
    negative_age.max_age = -1;

    const std::vector<Case> cases = {
        {"session cookie", expiring("sid_customer", "0f8fad5b-d9cb-469f-a165-70867728950e"),
         "sid_customer=0f8fad5b-d9cb-469f-a165-70867728950e; Expires=Mon, 02 Jan 2006 15:04:05 GMT"},
        {"empty value", expiring("sid_customer", ""), "sid_customer=; Expires=Mon, 02 Jan 2006 15:04:05 GMT"},
        {"invalid bytes dropped", expiring("sid_customer", "a;b\"c\\d\x01\xC3\xA9"),
         "sid_customer=abcd; Expires=Mon, 02 Jan 2006 15:04:05 GMT"},
        {"space quoted", expiring("k", "a b"), "k=\"a b\"; Expires=Mon, 02 Jan 2006 15:04:05 GMT"},
        {"comma quoted", expiring("k", "a,b"), "k=\"a,b\"; Expires=Mon, 02 Jan 2006 15:04:05 GMT"},
        {"no expiry", plain, "a=b"},
        {"attributes", with_attrs,
         "sid=v; Path=/; Domain=example.com; Expires=Mon, 02 Jan 2006 15:04:05 GMT; Max-Age=60; HttpOnly; Secure; "
         "SameSite=Lax"},
        {"negative max age", negative_age, "a=b; Max-Age=0"},
        {"invalid name", bad_name, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::CookieString(c.cookie), c.line) << c.name;
        http::Response resp;
        http::SetCookie(resp, c.cookie);
        EXPECT_EQ(resp.headers.Values("Set-Cookie").size(), c.line.empty() ? 0u : 1u) << c.name;
    }
}

TEST(HttpDate, Format) {
    EXPECT_EQ(http::HttpDate(Cookie::FromUnix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(http::HttpDate(Cookie::FromUnix(1136214245)), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(Redirect, WithRequest) {
    struct Case {
        std::string method, path, location;
        int status;
        std::string want_location, want_type, want_body;
    };
    const std::vector<Case> cases = {
        {"GET", "/customer_api/callbacks/tinkoff", "https://portal.example/pay?a=1&b=2", 303,
         "https://portal.example/pay?a=1&b=2", "text/html; charset=utf-8",
         "<a href=\"https://portal.example/pay?a=1&amp;b=2\">See Other</a>.\n\n"},
        {"POST", "/x", "https://portal.example/", 303, "https://portal.example/", "", ""},
        {"HEAD", "/x", "https://portal.example/", 307, "https://portal.example/", "text/html; charset=utf-8", ""},
        {"POST", "/a/b/c", "d?x=1", 302, "/a/b/d?x=1", "", ""},
        {"POST", "/a/b/c", "../e/", 302, "/a/e/", "", ""},
        {"POST", "/a/b/", "/x//y", 302, "/x/y", "", ""},
        {"POST", "/a", "https://h/\xC3\xA9", 302, "https://h/%c3%a9", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.location);
        http::Request req;
        req.method = c.method;
        req.path = c.path;
        http::Response resp;
        http::Redirect(req, resp, c.location, c.status);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.headers.Get("Location"), c.want_location);
        EXPECT_EQ(resp.headers.Get("Content-Type"), c.want_type);
        EXPECT_EQ(resp.body, c.want_body);
    }

    http::Response bare;
    http::Redirect(bare, "https://portal.example/", 303);
    EXPECT_EQ(bare.status, 303);
    EXPECT_EQ(bare.headers.Get("Location"), "https://portal.example/");
    EXPECT_EQ(bare.body, "");
}

TEST(Reply, JsonAndText) {
    http::Response json;
    http::WriteJson(json, 400, "{\"error\":\"x\"}\n");
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(json.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(json.body, "{\"error\":\"x\"}\n");
    http::Response text;
    http::WriteText(text, 200, "true");
    EXPECT_EQ(text.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(text.body, "true");
}

}  // namespace
