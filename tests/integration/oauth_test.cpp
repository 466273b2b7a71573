// Google sign-in through the real route table over loopback, against the
// tests' MariaDB server and a fake Google on TLS: the redirect to Google, the
// callback's state and PKCE checks, the code exchange, the verified e-mail
// address, the session it opens and the provider list.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/routes.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "portal/oauth.hpp"
#include "session/session.hpp"

namespace {

using fakes::FakeServer;
using testenv::LogCapture;

constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, email) VALUES
  (1, 'gmailer', 'pw1', 0, 512, 'Gee Mailer', 'one@example.com'),
  (2, 'twin1', 'pw2', 0, 600, 'Twin One', 'twin@example.com'),
  (3, 'twin2', 'pw3', 0, 601, 'Twin Two', 'twin@example.com'),
  (4, 'noemail', 'pw4', 0, 602, 'No Mail', '');
)sql";

// The fake token endpoint compares the form with this value, and two tests search the redirect and
// the log for it, so it has to be a string that would not turn up there by chance.
constexpr const char* kClientSecret = "csecret-9f3a";
constexpr const char* kFront = "https://front.example";
// Only text to the tests: the callback address announced to Google is this plus
// /oauth_callback/google, while the requests themselves go to the loopback server's own base
// address.
constexpr const char* kApi = "https://api.example/customer_api";
const std::string kStateCookie = "oauth_state_google";

// What the fake Google knows of a code it issued after the customer's consent.
struct Grant {
    // Consent overwrites this, so the tests leave it empty when they build a grant.
    std::string challenge;  // of the start that led to it
    std::string profile;    // the user information body; "" answers 401
    // Looked at only once the token form has passed its checks; a value other than 200 then
    // becomes the answer's status.
    int tokenStatus = 200;
};

// The first Set-Cookie value of the cookie name, or nullopt when none is set.
std::optional<std::string> SetCookieLine(const http::ClientResponse& resp, const std::string& name) {
    // A response can set both the state cookie and the session cookie, so all its values are
    // searched. Matching the name together with "=" at position 0 keeps a longer name with the
    // same beginning from being taken.
    for (const auto& line : resp.headers.Values("Set-Cookie"))
        if (line.rfind(name + "=", 0) == 0) return line;
    return std::nullopt;
}

std::string CookieValue(const std::string& line) {
    // For "a=b; Path=/" eq is 1 and semi is 3, which leaves "b". The first "=" ends the name, so
    // any "=" inside the value is kept; without attributes the rest of the line is the value.
    size_t eq = line.find('='), semi = line.find(';');
    return line.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
}

std::string QueryOf(const std::string& url) {
    size_t q = url.find('?');
    return q == std::string::npos ? "" : url.substr(q + 1);
}

// Runs the portal and the fake Google side by side. A test calls Start for the redirect and the
// state cookie, Consent to register a code bound to that redirect's challenge, and Callback to
// bring code and cookie back; the portal then calls the fake's token and user information
// endpoints, answered from grants_. WhoAmI shows whose session came out of it.
class GoogleSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake serves with the server certificate, and the matching CA file goes into the
        // settings below so that the portal can verify the TLS connection.
        const auto& certs = fakes::MakeTestCerts();
        FakeServer::Options o;
        o.tls = true;
        o.cert_file = certs.server_cert;
        o.key_file = certs.server_key;
        google_ = std::make_unique<FakeServer>(o);
        google_->SetHandler([this](const FakeServer::Recorded& r) { return AnswerAsGoogle(r); });

        testenv::SetSetting("oauth_google_is_enabled", "yes");
        testenv::SetSetting("oauth_google_client_id", "cid-1");
        testenv::SetSetting("oauth_google_client_secret", kClientSecret);
        // The three endpoint addresses contain the fake's own base address, so the fake has to be
        // running before they are set.
        testenv::SetSetting("oauth_google_auth_url", (google_->BaseUrl() + "/o/oauth2/v2/auth"));
        testenv::SetSetting("oauth_google_token_url", (google_->BaseUrl() + "/token"));
        testenv::SetSetting("oauth_google_userinfo_url", (google_->BaseUrl() + "/userinfo"));
        testenv::SetSetting("oauth_google_ca_file", certs.ca_cert);
        testenv::SetSetting("web_customer_portal_url", kFront);
        testenv::SetSetting("web_customer_portal_api_url", kApi);
        testenv::SetSetting("SESSION_SECRET", "test-signing-key");
        // The sign-in secret is handed over explicitly; setting SESSION_SECRET alone is not relied
        // on. TearDown repeats the call after removing the setting, so the test's key does not
        // carry over to later tests.
        portal::InitOAuthSecret(testenv::Setting("SESSION_SECRET").value_or(""));

        // The order matters: the rows go in before the handle is opened on the database, and the
        // portal is initialised and served last, when settings and data are both in place.
        tdb_ = std::make_unique<testenv::TestDatabase>();
        tdb_->Exec(kData);
        testenv::OpenHandle(*tdb_);
        portal::Init();
        Serve();
    }
    void TearDown() override {
        // The portal is stopped before its database handle is taken away and its settings are
        // removed.
        portal_.Stop();
        db::SetHandle(nullptr);
        for (const char* key : {"oauth_google_is_enabled", "oauth_google_client_id", "oauth_google_client_secret",
                                "oauth_google_auth_url", "oauth_google_token_url", "oauth_google_userinfo_url",
                                "oauth_google_ca_file", "web_customer_portal_url", "web_customer_portal_api_url",
                                "SESSION_SECRET"})
            testenv::UnsetSetting(key);
        portal::InitOAuthSecret(testenv::Setting("SESSION_SECRET").value_or(""));
    }

    // (Re)builds the route table from the current settings and serves it.
    void Serve() {
        // Lets a test call this again after changing a setting; the first call, from SetUp, comes
        // before anything has been started.
        portal_.Stop();
        std::string error;
        // A fatal assertion in a helper leaves only the helper, so after a failed start the
        // calling test still runs on and its requests fail as well.
        ASSERT_TRUE(portal_.Start(
            [](app::CustomerRoutes& auth) {
                // A route of the tests' own that answers with the login of the request's session,
                // or "none", so that a test can check whose session a cookie opens and not just
                // that a cookie was set.
                auth.Reads("/customer_api/auth/whoami", {"GET"}, [](http::Request& req, http::Response& resp) {
                    auto user = portal::SessionUser(req);
                    resp.body = user ? user->Login : "none";
                });
            },
            &error))
            << error;
    }

    static FakeServer::Reply Json(int status, std::string body) {
        FakeServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    }
    FakeServer::Reply AnswerAsGoogle(const FakeServer::Recorded& r) {
        // Consent adds grants under the same lock while the server may be answering.
        std::lock_guard<std::mutex> lock(mu_);
        if (r.path == "/token") {
            http::Values form = http::ParseQuery(r.body);
            // An unknown code gives end(), which the first condition below catches before the
            // grant is read.
            auto it = grants_.find(http::FirstValue(form, "code"));
            // Every part of the exchange has to fit, and the last condition is the PKCE check: the
            // verifier sent now must hash to the challenge of the start that led to this code. The
            // grant is not erased afterwards, so the fake would redeem a code twice; a refused
            // replay is therefore the portal's doing.
            bool good = it != grants_.end() && http::FirstValue(form, "client_id") == "cid-1" &&
                        http::FirstValue(form, "client_secret") == kClientSecret &&
                        http::FirstValue(form, "grant_type") == "authorization_code" &&
                        http::FirstValue(form, "redirect_uri") == std::string(kApi) + "/oauth_callback/google" &&
                        portal::PKCEChallenge(http::FirstValue(form, "code_verifier")) == it->second.challenge;
            if (!good) return Json(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
            // Comes after the form checks, so a failing token endpoint is tested with an exchange
            // that is otherwise correct.
            if (it->second.tokenStatus != 200) return Json(it->second.tokenStatus, R"({"error":"server_error"})");
            // The token is "at-" plus the code, for example at-once for the code once, which lets
            // the user information endpoint find the grant again from the bearer header alone.
            return Json(200, R"({"access_token":"at-)" + it->first + R"(","token_type":"Bearer","expires_in":3599})");
        }
        if (r.path == "/userinfo") {
            std::string auth = r.headers.Get("Authorization");
            for (const auto& [code, grant] : grants_)
                if (auth == "Bearer at-" + code && !grant.profile.empty()) return Json(200, grant.profile);
            // Reached by an unknown token and also by a known one whose profile is empty, which is
            // how a test makes this endpoint refuse.
            return Json(401, R"({"error":"invalid_token"})");
        }
        return Json(404, "");
    }

    // The customer consents at Google to the sign-in that `start` began: the
    // code Google would send back with the start's state.
    void Consent(const http::ClientResponse& start, const std::string& code, Grant grant) {
        // Taking the challenge from the start's own redirect ties the code to that start: it can
        // be redeemed only with the verifier belonging to it.
        grant.challenge = http::FirstValue(http::ParseQuery(QueryOf(start.headers.Get("Location"))), "code_challenge");
        std::lock_guard<std::mutex> lock(mu_);
        grants_[code] = std::move(grant);
    }

    http::ClientResponse Send(const std::string& method, const std::string& path,
                              std::vector<http::Header> headers = {}, std::string body = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = portal_.Base() + path;
        req.headers = std::move(headers);
        req.body = std::move(body);
        // A POST counts as having a body even when it is empty, as in the provider list request.
        req.has_body = method == "POST";
        auto res = http::Do(req);
        // A transport failure is recorded without ending the test, and the caller goes on with
        // whatever response there is. Redirects come back as they are, so tests can check 307 and
        // 303 and their Location.
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }
    http::ClientResponse Start(const std::string& query = "") {
        return Send("GET", "/customer_api/oauth/google" + (query.empty() ? "" : "?" + query));
    }
    // Gives "" when the start set no cookie, which Callback turns into a request without a Cookie
    // header.
    static std::string StateCookie(const http::ClientResponse& start) {
        auto line = SetCookieLine(start, kStateCookie);
        return line ? CookieValue(*line) : "";
    }
    // The value comes back decoded, so it has to be escaped again before it goes into a callback's
    // query.
    static std::string StateOf(const http::ClientResponse& start) {
        return http::FirstValue(http::ParseQuery(QueryOf(start.headers.Get("Location"))), "state");
    }
    // The query is sent as given; escaping is up to the caller.
    http::ClientResponse Callback(const std::string& query, const std::string& cookie) {
        std::vector<http::Header> headers;
        if (!cookie.empty()) headers.push_back({"Cookie", kStateCookie + "=" + cookie});
        return Send("GET", "/customer_api/oauth_callback/google?" + query, headers);
    }
    std::string WhoAmI(const std::string& sid) {
        return Send("GET", "/customer_api/auth/whoami", {{"Cookie", "sid_customer=" + sid}}).body;
    }

    std::unique_ptr<FakeServer> google_;
    // Collects over the whole test, so tests that loop over cases clear it after each one;
    // otherwise a line of an earlier case could satisfy a later check.
    LogCapture log_;

private:
    std::mutex mu_;
    std::map<std::string, Grant> grants_;
    std::unique_ptr<testenv::TestDatabase> tdb_;
    testenv::PortalServer portal_;
};

TEST_F(GoogleSignIn, StartRedirectsToGoogleWithABoundState) {
    auto given = Start("state=front-chosen%2Fstate");
    EXPECT_EQ(given.status, 307);
    std::string location = given.headers.Get("Location");
    // Fatal, because the checks that follow read the parameters of this address.
    ASSERT_EQ(location.rfind(google_->BaseUrl() + "/o/oauth2/v2/auth?", 0), 0u) << location;
    http::Values q = http::ParseQuery(QueryOf(location));
    EXPECT_EQ(http::FirstValue(q, "client_id"), "cid-1");
    EXPECT_EQ(http::FirstValue(q, "redirect_uri"), std::string(kApi) + "/oauth_callback/google");
    EXPECT_EQ(http::FirstValue(q, "response_type"), "code");
    EXPECT_EQ(http::FirstValue(q, "scope"), "email");
    EXPECT_EQ(http::FirstValue(q, "state"), "front-chosen/state");
    EXPECT_EQ(http::FirstValue(q, "code_challenge_method"), "S256");
    // S256 is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, at 6 bits a character
    // 43 characters.
    EXPECT_EQ(http::FirstValue(q, "code_challenge").size(), 43u);
    EXPECT_EQ(location.find(kClientSecret), std::string::npos);

    auto line = SetCookieLine(given, kStateCookie);
    ASSERT_TRUE(line);
    for (const char* attr : {"; Path=/", "; HttpOnly", "; Secure", "; SameSite=Lax", "; Max-Age=600"})
        EXPECT_NE(line->find(attr), std::string::npos) << *line << " lacks " << attr;

    // Without a state of its own the start draws 64 random bytes: 88 URL-safe characters.
    auto first = Start(), second = Start();
    // 64 bytes make 22 groups of three, the last one padded, and 22 times 4 is 88; that is why "="
    // is among the characters allowed below.
    EXPECT_EQ(StateOf(first).size(), 88u);
    EXPECT_EQ(StateOf(first).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
              std::string::npos);
    EXPECT_NE(StateOf(first), StateOf(second));
    EXPECT_NE(StateCookie(first), StateCookie(second));

    auto unknown = Start("provider=facebook");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "no provider for facebook exists\n");
    // A refused start leaves no pending sign-in behind in the browser.
    EXPECT_FALSE(SetCookieLine(unknown, kStateCookie));
}

TEST_F(GoogleSignIn, CompletionFindsTheCustomerByVerifiedAddress) {
    struct Case {
        std::string name;
        std::string profile;
        std::string login;  // the session opened, "" for none
        int status;         // 303 back to the front end, 200 for a refused sign-in
    };
    const Case cases[] = {
        {"one customer", R"({"id":"1","email":"one@example.com","verified_email":true})", "gmailer", 303},
        {"OpenID member name", R"({"email":"one@example.com","email_verified":true})", "gmailer", 303},
        {"no customer", R"({"email":"nobody@example.com","verified_email":true})", "", 303},
        {"two customers", R"({"email":"twin@example.com","verified_email":true})", "", 303},
        {"unverified address", R"({"email":"one@example.com","verified_email":false})", "", 200},
        {"verification not stated", R"({"email":"one@example.com"})", "", 200},
        {"no address", R"({"id":"7","verified_email":true})", "", 200},
    };
    // Grants stay in the fake for the whole test, so each case gets a code of its own: code-1,
    // code-2 and so on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Start();
        std::string code = "code-" + std::to_string(++n);
        Consent(start, code, {"", c.profile});
        // The state is escaped because a drawn one ends in "=" padding.
        auto done = Callback("state=" + http::QueryEscape(StateOf(start)) + "&code=" + code, StateCookie(start));

        EXPECT_EQ(done.status, c.status);
        // The state cookie is dropped whatever the outcome, signed in or refused.
        auto dropped = SetCookieLine(done, kStateCookie);
        ASSERT_TRUE(dropped);
        EXPECT_NE(dropped->find("Max-Age=0"), std::string::npos) << *dropped;
        auto sidLine = SetCookieLine(done, "sid_customer");
        if (!c.login.empty()) {
            ASSERT_TRUE(sidLine);
            std::string sid = CookieValue(*sidLine);
            EXPECT_EQ(done.headers.Get("Location"), std::string(kFront) + "/#/login?sid_customer=" + sid);
            EXPECT_EQ(done.body, "");
            // The identifier in the redirect is used for a real request, which proves that the
            // session exists and belongs to the expected customer.
            EXPECT_EQ(WhoAmI(sid), c.login);
            EXPECT_TRUE(log_.Has(logging::Level::Info, "Got oauth login request: one@example.com"));
        } else {
            EXPECT_FALSE(sidLine);
            // Two kinds of failure are told apart. A verified address that fits no customer or
            // several sends the browser back to the front end with a Debug line; a profile without
            // a verified address is refused with an empty page and an Error line.
            if (c.status == 303) {
                EXPECT_EQ(done.headers.Get("Location"), kFront);
                EXPECT_TRUE(log_.HasPrefix(logging::Level::Debug, "Login failure, user with email not found: "));
            } else {
                EXPECT_EQ(done.body, "");
                EXPECT_TRUE(log_.HasPrefix(logging::Level::Error, "oauth"));
            }
        }
        log_.Clear();
    }
}

TEST_F(GoogleSignIn, CallbackRefusals) {
    // Each case starts a sign-in, lets the customer consent with a good
    // profile, then spoils one thing of the callback.
    struct Case {
        std::string name;
        // Runs before the consent is registered, so it can change the grant as well as the query
        // and the cookie.
        std::function<void(std::string& query, std::string& cookie, Grant& grant)> spoil;
    };
    const std::string good = R"({"email":"one@example.com","verified_email":true})";
    const Case cases[] = {
        {"state differs", [](std::string& q, std::string&, Grant&) { q = "state=other&code=CODE"; }},
        {"no state cookie", [](std::string&, std::string& c, Grant&) { c.clear(); }},
        {"cookie altered", [](std::string&, std::string& c, Grant&) { c[3] = c[3] == 'A' ? 'B' : 'A'; }},
        {"cookie of another key",
         [](std::string&, std::string& c, Grant&) {
             // Apart from the key, this pending sign-in is meant to fit: the provider and state
             // match the callback, and the issue time is set to now so that age is not what gets
             // it refused.
             portal::PendingSignIn p{"google", "STATE", "verifier", 0};
             p.Issued = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
             c = portal::SealPendingSignIn(p, "another key");
         }},
        {"Google refused", [](std::string& q, std::string&, Grant&) { q = "state=STATE&error=access_denied"; }},
        {"token endpoint fails", [](std::string&, std::string&, Grant& g) { g.tokenStatus = 500; }},
        {"user information refused", [](std::string&, std::string&, Grant& g) { g.profile.clear(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed state lets the cases write out whole queries in advance.
        auto start = Start("state=STATE");
        std::string code = "rcode-" + std::to_string(++n);
        std::string query = "state=STATE&code=CODE", cookie = StateCookie(start);
        Grant grant{"", good};
        c.spoil(query, cookie, grant);
        // CODE stands in for the case's real code. In "state=STATE&code=CODE" the search is
        // case-sensitive and finds position 17, past the parameter name; the query of the refusal
        // by Google has no CODE and stays as it is.
        if (auto at = query.find("CODE"); at != std::string::npos) query.replace(at, 4, code);
        Consent(start, code, grant);
        auto done = Callback(query, cookie);
        EXPECT_EQ(done.status, 200);
        EXPECT_EQ(done.body, "");
        EXPECT_FALSE(SetCookieLine(done, "sid_customer"));
        EXPECT_TRUE(SetCookieLine(done, kStateCookie));
        // The empty prefix accepts any Error line: each refusal has to be logged, whatever its
        // wording.
        EXPECT_TRUE(log_.HasPrefix(logging::Level::Error, "")) << log_.All();
        log_.Clear();
    }
}

TEST_F(GoogleSignIn, ACookieServesOnceAndOnlyItsOwnCode) {
    const std::string profile = R"({"email":"one@example.com","verified_email":true})";
    // Login forgery: a code obtained through another browser's start does not
    // redeem with this browser's cookie, even with the state the front end chose.
    auto attacker = Start("state=S"), victim = Start("state=S");
    Consent(attacker, "stolen", {"", profile});
    // The state fits on both sides here, so the state check cannot stop it. What differs is the
    // verifier: the cookie holds that of its own start, while the code is bound to the other
    // start's challenge, and the fake answers 400.
    auto forged = Callback("state=S&code=stolen", StateCookie(victim));
    EXPECT_EQ(forged.status, 200);
    EXPECT_FALSE(SetCookieLine(forged, "sid_customer"));

    auto start = Start();
    Consent(start, "once", {"", profile});
    std::string query = "state=" + http::QueryEscape(StateOf(start)) + "&code=once";
    EXPECT_EQ(Callback(query, StateCookie(start)).status, 303);
    // Query and cookie are exactly those that have just succeeded, so the refusal can come only
    // from the first use.
    auto replay = Callback(query, StateCookie(start));
    EXPECT_EQ(replay.status, 200);
    EXPECT_FALSE(SetCookieLine(replay, "sid_customer"));

    // A POST callback without a query carries state and code as form fields.
    auto posted = Start();
    Consent(posted, "posted", {"", profile});
    auto done = Send("POST", "/customer_api/oauth_callback/google",
                     {{"Cookie", kStateCookie + "=" + StateCookie(posted)},
                      {"Content-Type", "application/x-www-form-urlencoded"}},
                     "state=" + http::QueryEscape(StateOf(posted)) + "&code=posted");
    EXPECT_EQ(done.status, 303);
    EXPECT_TRUE(SetCookieLine(done, "sid_customer"));

    // Secret, codes and tokens stay out of the log.
    std::string all = log_.All();
    // The codes are searched for with the "=" before them, as they stand in a query or form,
    // because a bare word such as once could occur in an ordinary message.
    for (const char* secret : {kClientSecret, "=stolen", "=once", "at-once", "at-posted", "=posted"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " logged:\n" << all;
}

TEST_F(GoogleSignIn, PlainHttpGoogleEndpointsAreRefused) {
    // The same fake and port, with only the scheme changed, so the scheme is what the refusal
    // rests on.
    testenv::SetSetting("oauth_google_token_url", ("http://127.0.0.1:" + std::to_string(google_->Port()) + "/token"));
    // The changed address takes effect through a rebuilt route table.
    Serve();
    auto start = Start();
    Consent(start, "plain", {"", R"({"email":"one@example.com","verified_email":true})"});
    auto done = Callback("state=" + http::QueryEscape(StateOf(start)) + "&code=plain", StateCookie(start));
    // The start still redirects as usual; the refusal comes at the callback, when the code would
    // be exchanged.
    EXPECT_EQ(done.status, 200);
    EXPECT_TRUE(google_->Requests("/token").empty());  // the secret never went out
    EXPECT_TRUE(log_.HasPrefix(logging::Level::Error, "oauth2: the token address")) << log_.All();
}

TEST_F(GoogleSignIn, ProviderListFollowsTheSwitch) {
    struct Case {
        const char* enabled;
        std::string list;
        int startStatus;  // 307 when the start route exists, else the not-found handler's empty 200
    };
    // Of the three values only the exact "yes" switches the provider on; "Yes" counts as off, like
    // an empty setting.
    const Case cases[] = {{"yes", "[\"google\"]\n", 307}, {"Yes", "[]\n", 200}, {"", "[]\n", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        testenv::SetSetting("oauth_google_is_enabled", c.enabled);
        // The list and the start route both follow the setting as it was when the table was built,
        // so each case serves anew.
        Serve();
        auto list = Send("POST", "/customer_api/allowed_oauth");
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.body, c.list);
        EXPECT_EQ(list.headers.Get("Content-Type"), "application/json");
        auto start = Start();
        EXPECT_EQ(start.status, c.startStatus);
        if (c.startStatus == 200) {
            EXPECT_EQ(start.body, "");
        }
    }
}

}  // namespace
