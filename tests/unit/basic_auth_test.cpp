// HTTP Basic credentials read from a request, and the agents' credential check.

#include <gtest/gtest.h>

#include "fakes/osmp_fixture.hpp"
#include "http/basic_auth.hpp"
#include "agents/agent_auth.hpp"
#include "core/settings.hpp"

namespace {

using logging::Level;

// A null value gives a request without the header, which is a different case from a header with
// empty text.
http::Request WithAuthorization(const char* value) {
    http::Request req;
    if (value) req.headers.Set("Authorization", value);
    return req;
}

TEST(BasicAuth, ReadsTheHeader) {
    struct Case {
        const char* header;
        bool found;
        std::string user, password;
    };
    // The decoding is strict: the scheme is followed by exactly one blank, padding is required and
    // foreign characters are refused, with line breaks as the exception. Since the split is at the
    // first ":", a password may contain colons but a user name cannot. An empty user or an empty
    // password still counts as credentials found; it is the missing ":" that makes the text none.
    const Case cases[] = {
        {"Basic YWdlbnQ6c2VjcmV0", true, "agent", "secret"},          // agent:secret
        {"basic YWdlbnQ6c2VjcmV0", true, "agent", "secret"},          // scheme in any letter case
        {"Basic YWdlbnQ6czpl", true, "agent", "s:e"},                 // split at the first ":"
        {"Basic OnB3", true, "", "pw"},                               // ":pw"
        {"Basic YTo=", true, "a", ""},                                // "a:"
        {"Basic YWdlbnQ6c2Vj\r\ncmV0", true, "agent", "secret"},      // line breaks ignored
        {nullptr, false, "", ""},                                     // no header
        {"Bearer YWdlbnQ6c2VjcmV0", false, "", ""},
        {"BasicYWdlbnQ6c2VjcmV0", false, "", ""},
        {"Basic", false, "", ""},
        {"Basic YWdlbnQ", false, "", ""},                             // not padded
        {"Basic YWdlbn!6c2VjcmV0", false, "", ""},                    // outside the alphabet
        {"Basic YWdlbnQ=", false, "", ""},                            // "agent": no ":"
        {"Basic  YWdlbnQ6c2VjcmV0", false, "", ""},                   // two blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        auto creds = http::BasicAuth(WithAuthorization(c.header));
        // ASSERT and not EXPECT: the lines below read through creds, which must not happen when it
        // is empty.
        ASSERT_EQ(creds.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(creds->user, c.user);
        EXPECT_EQ(creds->password, c.password);
    }
    // One set of credentials a request: on two lines, even equal ones, none.
    http::Request twice = WithAuthorization("Basic YWdlbnQ6c2VjcmV0");
    // Add puts a second Authorization line beside the first, which is what this case needs.
    twice.headers.Add("Authorization", "Basic YWdlbnQ6c2VjcmV0");
    EXPECT_FALSE(http::BasicAuth(twice));
}

TEST(BasicAuth, ConstantTimeEquals) {
    EXPECT_TRUE(http::ConstantTimeEquals("", ""));
    EXPECT_TRUE(http::ConstantTimeEquals("secret", "secret"));
    EXPECT_FALSE(http::ConstantTimeEquals("secret", "Secret"));
    EXPECT_FALSE(http::ConstantTimeEquals("secret", "secret "));
    EXPECT_FALSE(http::ConstantTimeEquals("", "x"));
    // The lengths are given because a plain literal would end at the zero byte: both sides would
    // then be "a" and equal, and the difference after the zero byte would go untested.
    EXPECT_FALSE(http::ConstantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(AgentBasicAuth, AgainstTheEntry) {
    using osmp::AgentAuth;
    // Makes an enabled entry whose login and password are the only things that vary between the
    // cases.
    const auto entry = [](const std::string& login, const std::string& password) {
        return osmptest::Entry(3, "X", {{"Enabled", "yes"}, {"Login", login}, {"Password", password}});
    };
    const char* agentSecret = "Basic YWdlbnQ6c2VjcmV0";  // agent:secret
    struct Case {
        std::string name;
        core::PaymentSystem ps;
        const char* header;
        AgentAuth want;
        const char* secondLine = nullptr;  // a second Authorization line
    };
    // A check is made only when the entry has both a login and a password. With either one empty
    // the result is NotRequired, even if the request brings credentials, so a caller must tell
    // that apart from Passed. Login and password are both compared with their letter case. Two
    // Authorization lines fail in either order, although one of them is right, because BasicAuth
    // gives no credentials for such a request.
    const Case cases[] = {
        {"right credentials", entry("agent", "secret"), agentSecret, AgentAuth::Passed},
        {"no header", entry("agent", "secret"), nullptr, AgentAuth::Failed},
        {"wrong password", entry("agent", "secreT"), agentSecret, AgentAuth::Failed},
        {"user in other letter case", entry("Agent", "secret"), agentSecret, AgentAuth::Failed},
        {"undecodable", entry("agent", "secret"), "Basic ###", AgentAuth::Failed},
        {"password empty", entry("agent", ""), nullptr, AgentAuth::NotRequired},
        {"login empty", entry("", "secret"), agentSecret, AgentAuth::NotRequired},
        {"no entry", core::PaymentSystem{}, nullptr, AgentAuth::NotRequired},
        {"right credentials, then wrong ones", entry("agent", "secret"), agentSecret, AgentAuth::Failed,
         "Basic YWdlbnQ6d3Jvbmc="},
        {"wrong credentials, then right ones", entry("agent", "secret"), "Basic YWdlbnQ6d3Jvbmc=", AgentAuth::Failed,
         agentSecret},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests({c.ps});  // an entry as a load of the list brings it
        // The capture begins after the list is set, so it holds what the check logs and nothing
        // from the load.
        osmptest::LogCapture log;
        http::Request req = WithAuthorization(c.header);
        if (c.secondLine) req.headers.Add("Authorization", c.secondLine);
        EXPECT_EQ(osmp::CheckAgentBasicAuth(req, c.ps), c.want);
        // Comparing the two truth values tests both directions: the Error line must be there on a
        // failure and absent for the other results. The Warn line is tied to NotRequired in the
        // same way.
        EXPECT_EQ(log.Has(Level::Error, "Basic auth failed"), c.want == AgentAuth::Failed);
        EXPECT_EQ(log.Has(Level::Warn, "Login or Password not setted, it will not check"),
                  c.want == AgentAuth::NotRequired);
    }
    // Leaves the shared list empty so that later tests do not find the last case's entry in it.
    core::SetPaymentSystemsForTests({});
}

}  // namespace
