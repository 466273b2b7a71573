// The origin of an address, as browsers send it in the Origin header.

#include <gtest/gtest.h>

#include "http/origin.hpp"

namespace {

TEST(Origin, SchemeHostAndOtherThanDefaultPort) {
    struct Case {
        const char* url;
        const char* origin;  // nullptr: none
    };
    // A port is dropped just when it is its own scheme's default, so 443 goes under https but
    // stays under http. Ports compare as numbers: "08443" comes out as 8443. Scheme and host turn
    // to lower case, user details vanish, and an IPv6 host keeps its brackets.
    const Case cases[] = {
        {"https://portal.example/", "https://portal.example"},
        {"https://portal.example", "https://portal.example"},
        {"HTTPS://Portal.Example:443/customer_api/?x=1#y", "https://portal.example"},
        {"http://portal.example:80", "http://portal.example"},
        {"http://portal.example:443", "http://portal.example:443"},
        {"https://portal.example:8443/api", "https://portal.example:8443"},
        {"https://portal.example:08443", "https://portal.example:8443"},
        {"https://user:pw@portal.example/", "https://portal.example"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"http://[::1]", "http://[::1]"},
        {"https://portal.example:", "https://portal.example"},
        {"null", nullptr},
        {"", nullptr},
        {"portal.example", nullptr},
        {"ftp://portal.example", nullptr},
        {"https://", nullptr},
        {"https:///path", nullptr},
        {"https://portal.example:84x3", nullptr},
        {"http://[::1", nullptr},
        {"http://[::1]x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto got = http::OriginOf(c.url);
        if (c.origin) {
            // Stops the test here when there is no value, since the next line dereferences it.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.origin);
        } else {
            // The streamed *got is evaluated only when the check fails, which is when a value
            // exists.
            EXPECT_FALSE(got.has_value()) << *got;
        }
    }
}

}  // namespace
