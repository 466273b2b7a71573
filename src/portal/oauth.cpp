/*
 * Signs customers in through Google with the OAuth authorization code flow and PKCE. The start
 * handler seals a state and a verifier in a signed cookie and redirects the browser to the
 * provider. The callback opens the cookie, matches the state, trades code and verifier for a
 * token, reads the e-mail address and opens a session for the customer who has it. Between the two
 * requests the pending sign-in lives in the cookie; the server remembers only verifiers already
 * spent. InitOAuthSecret must run before requests are served, as the secret is read without a
 * lock.
 */
#include "portal/oauth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "concurrent/expiring_map.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "config/addresses.hpp"
#include "db/users.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"

namespace portal {

// Both sealing and opening the cookie go through this list, so a renamed member would not be
// recognised in cookies that browsers already hold.
JSON_FIELDS(PendingSignIn) {
    v("provider", s.Provider);
    v("state", s.State);
    v("verifier", s.Verifier);
    v("issued", s.Issued);
}

namespace {

constexpr const char* kGoogle = "google";
// Browsers keep cookies of up to about 4 KB; a longer one would be dropped silently.
constexpr size_t kMaxCookieValue = 3800;
// Allowance for clocks of several servers behind one address.
constexpr int64_t kClockSkewSeconds = 60;

// A function-local static is built on first use, whatever the order in which other files' globals
// are initialised.
std::string& sessionSecret() {
    static std::string secret;
    return secret;
}

// Cookies that have served a callback, kept until they would have expired anyway.
concurrent::ExpiringMap<bool>& usedPendingSignIns() {
    // The time runs from the callback, which comes after the cookie was issued, so on one clock
    // the entry outlasts the cookie: used 3 minutes after issue, it stays 3 minutes longer.
    static concurrent::ExpiringMap<bool> used(kPendingSignInLifetime);
    return used;
}

// Whether the line on an empty secret is still due for the secret handed in:
// one line per InitOAuthSecret, not one per sign-in.
std::atomic<bool>& noSecretWarned() {
    static std::atomic<bool> warned{false};
    return warned;
}

void warnIfNoSecret() {
    // The exchange sets the flag and returns its former value in one step, so of several sign-ins
    // at once only one prints the line. With a secret present the flag is not touched.
    if (sessionSecret().empty() && !noSecretWarned().exchange(true))
        std::cout << "oauth: SESSION_SECRET is not set; the sign-in state cookie is signed with an empty key"
                  << std::endl;
}

// Wall-clock time and not a steady clock, because the value travels in the cookie and another
// server may have to judge its age.
int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool randomBytes(size_t n, std::string& out) {
    out.assign(n, '\0');
    // RAND_bytes returns 1 on success only. After false the contents of out are not random and
    // must not be used.
    return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1;
}

// Collects six bits per character and gives out a byte once eight are waiting. "TWE" brings 18
// bits: the bytes "M" and "a", with two bits left over and dropped. Padding is optional, and any
// character outside the URL alphabet, "+" and "/" included, makes the whole text invalid.
std::optional<std::string> base64URLDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        // Bits already given out are not cleared: the shift of an unsigned value drops them at the
        // top, and the 0xFF mask below hides the rest.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Two, three or four characters in the last group leave 4, 2 or 0 bits. Six bits mean one
    // character alone, as in "AAAAA", which cannot hold a byte.
    if (bits >= 6) return std::nullopt;  // a lone trailing character
    return out;
}

// An empty result means that the computation failed; a real SHA-256 code has 32 bytes, so callers
// can test for empty.
std::string hmacSHA256(const std::string& key, const std::string& data) {
    static const unsigned char kNoKey = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), mac, &len))
        return {};
    return std::string(reinterpret_cast<const char*>(mac), len);
}

bool isHttps(const std::string& url) { return url.size() > 8 && http::EqualFold(url.substr(0, 8), "https://"); }

std::string settingOr(const std::string& v, const char* fallback) {
    return v.empty() ? fallback : v;
}

// One sign-in provider as the settings describe it, fixed at start-up.
struct Provider {
    std::string name;
    std::string clientID;
    std::string clientSecret;
    std::string callbackURL;
    std::vector<std::string> scopes;
    std::string authURL;
    std::string tokenURL;
    std::string userInfoURL;
    std::string caFile;
};

struct Providers {
    std::vector<std::string> names;  // for /allowed_oauth, in order
    std::vector<Provider> list;

    // The pointer leads into list and holds only while list is unchanged; initOAUTH fills it
    // before the handlers can search it.
    const Provider* Find(const std::string& name) const {
        for (const auto& p : list)
            if (p.name == name) return &p;
        return nullptr;
    }
};

Provider googleProvider() {
    const auto settings = CurrentSettings();
    // A reference into the settings object, so the pointer above has to stay in scope while it is
    // used.
    const config::OAuthSettings& oauth = settings->oauth;
    Provider p;
    p.name = kGoogle;
    p.clientID = oauth.google_client_id;
    p.clientSecret = oauth.google_client_secret;
    // Built once and sent in both the authorization and the token request, because OAuth requires
    // the two redirect addresses to be identical.
    p.callbackURL = portal::GetWebCustomerPortalAPIURL() + "/oauth_callback/google";
    p.scopes = {"email"};
    // An address left empty in the settings falls back to the built-in one, each of the three on
    // its own.
    p.authURL = settingOr(oauth.google_auth_url, kGoogleAuthURL);
    p.tokenURL = settingOr(oauth.google_token_url, kGoogleTokenURL);
    p.userInfoURL = settingOr(oauth.google_userinfo_url, kGoogleUserInfoURL);
    p.caFile = oauth.google_ca_file;
    return p;
}

std::string accepted(const http::Request& req) {
    return "Accepted, " + http::RequestForLog(req);
}

// The provider named by the query parameter "provider", else by the path.
std::string providerName(const http::Request& req) {
    if (auto name = FirstQueryValue(req, "provider")) return *name;
    auto it = req.vars.find("provider");
    return it == req.vars.end() ? std::string() : it->second;
}

// The callback's parameters: the query, or for a POST without one the form body.
http::Values callbackParams(const http::Request& req) {
    http::Values params = req.QueryValues();
    // The two sources are not merged: a POST with even one query parameter is read from its query
    // alone.
    if (params.empty() && req.method == "POST") params = http::ParseQuery(req.body);
    return params;
}

void setStateCookie(http::Response& resp, const Provider& p, const std::string& value, bool remove) {
    http::Cookie c;
    c.name = OAuthStateCookieName(p.name);
    c.value = value;
    c.path = "/";
    c.http_only = true;
    // Follows the scheme of the callback address, since browsers as a rule do not return a Secure
    // cookie over plain http and the callback would then find none.
    c.secure = isHttps(p.callbackURL);
    c.same_site = http::SameSite::Lax;  // the callback arrives as a top-level navigation from Google
    // Removal uses the same name and path as setting, as a browser replaces a cookie only when
    // these agree. Max-Age and Expires are both given, in either case, for clients that heed just
    // one of them.
    if (remove) {
        c.max_age = -1;
        c.expires = http::Cookie::FromUnix(1);
    } else {
        c.max_age = static_cast<int>(kPendingSignInLifetime.count());
        c.expires = std::chrono::system_clock::now() + kPendingSignInLifetime;
    }
    http::SetCookie(resp, c);
}

// ---- start ----------------------------------------------------------------

bool beginSignIn(const Providers& providers, const http::Request& req, http::Response& resp, std::string& location,
                 std::string& error) {
    // An unnamed provider comes back as an empty string, which takes the same "no provider" way
    // out as an unknown one.
    std::string name = providerName(req);
    const Provider* p = providers.Find(name);
    if (!p) {
        error = "no provider for " + name + " exists";
        return false;
    }
    if (!isHttps(p->authURL)) {
        error = "oauth: the authorization address of " + name + " is not https";
        return false;
    }
    PendingSignIn pending;
    pending.Provider = p->name;
    pending.State = req.Query("state");
    if (pending.State.empty()) {
        std::string raw;
        if (!randomBytes(64, raw)) {
            error = "oauth: the random source failed";
            return false;
        }
        // 64 random bytes become 88 characters with padding.
        pending.State = Base64URL(raw, true);
    }
    std::string raw;
    if (!randomBytes(32, raw)) {
        error = "oauth: the random source failed";
        return false;
    }
    // 32 bytes become 43 characters, the shortest verifier that PKCE allows. Padding is left out
    // because "=" is not among the characters a verifier may contain.
    pending.Verifier = Base64URL(raw, false);
    pending.Issued = unixNow();

    std::string sealed = SealPendingSignIn(pending, sessionSecret());
    // The other parts are short, so it is a long state from the query that can push the cookie
    // over the limit. The request is then refused here, where the cause is known, and not later at
    // the callback.
    if (sealed.empty() || sealed.size() > kMaxCookieValue) {
        error = "oauth: the sign-in state cannot be kept in a cookie";
        return false;
    }

    std::string scope;
    // Scopes are joined with single spaces, so "email" and "profile" would give "email profile",
    // and are escaped as one value below.
    for (const auto& s : p->scopes) scope += (scope.empty() ? "" : " ") + s;
    // Parameters in name order.
    location = p->authURL + (p->authURL.find('?') == std::string::npos ? "?" : "&") +
               "client_id=" + http::QueryEscape(p->clientID) +
               "&code_challenge=" + http::QueryEscape(PKCEChallenge(pending.Verifier)) +
               "&code_challenge_method=S256" +
               "&redirect_uri=" + http::QueryEscape(p->callbackURL) +
               "&response_type=code" +
               "&scope=" + http::QueryEscape(scope) +
               "&state=" + http::QueryEscape(pending.State);
    // Set last, so a start that fails leaves no new cookie. The cookie carries the verifier, while
    // the address carries only its hash.
    setStateCookie(resp, *p, sealed, false);
    return true;
}

// ---- callback ---------------------------------------------------------------

struct GoogleProfile {
    std::string email;
    // Starts as false, so a profile that says nothing about verification is refused.
    bool verified = false;
};

// The member as a flag: true, or the text "true".
bool flag(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.Find(key);
    if (!v) return false;
    if (v->kind == json::Value::Kind::Bool) return v->boolean;
    return v->kind == json::Value::Kind::String && v->string == "true";
}

// The common part of the token and profile requests, so that both use the CA file configured for
// the provider.
http::ClientRequest peerRequest(const Provider& p, std::string method, std::string url) {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.ca_file = p.caFile;
    r.tcp_keepalive = true;
    return r;
}

bool exchangeCode(const Provider& p, const std::string& code, const std::string& verifier, std::string& token,
                  std::string& error) {
    // Checked before anything is sent, as the body holds the client secret and the code, which
    // plain http would expose on the way.
    if (!isHttps(p.tokenURL)) {
        error = "oauth2: the token address " + http::UrlForLog(p.tokenURL) + " is not https";
        return false;
    }
    http::ClientRequest r = peerRequest(p, "POST", p.tokenURL);
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // The verifier is sent as it is; the provider hashes it and compares the result with the
    // challenge from the redirect, so a code alone does not yield a token.
    r.body = "client_id=" + http::QueryEscape(p.clientID) + "&client_secret=" + http::QueryEscape(p.clientSecret) +
             "&code=" + http::QueryEscape(code) + "&code_verifier=" + http::QueryEscape(verifier) +
             "&grant_type=authorization_code&redirect_uri=" + http::QueryEscape(p.callbackURL);
    r.has_body = true;
    http::ClientResult res = http::Do(r);
    if (!res.ok) {
        error = "oauth2: token request to " + http::UrlForLog(p.tokenURL) + " failed: " + res.error;
        return false;
    }
    json::Value reply;
    // The outcome is kept and not acted on at once: a bad status is reported even when the body is
    // unreadable, and the provider's own error text is added when there is one.
    bool decoded = json::Unmarshal(res.response.body, reply, json::Mode::Lenient) && reply.IsObject();
    if (res.response.status < 200 || res.response.status > 299) {
        error = "oauth2: cannot fetch token: status " + std::to_string(res.response.status);
        const json::Value* e = decoded ? reply.Find("error") : nullptr;
        if (e && e->kind == json::Value::Kind::String) error += ": " + logging::RedactBody(e->string, 200);
        return false;
    }
    const json::Value* t = decoded ? reply.Find("access_token") : nullptr;
    // A successful status is not enough: a missing, non-text or empty token is refused here,
    // before a request is made with it.
    if (!t || t->kind != json::Value::Kind::String || t->string.empty()) {
        error = "oauth2: server response missing access_token";
        return false;
    }
    token = t->string;
    return true;
}

bool fetchProfile(const Provider& p, const std::string& token, GoogleProfile& profile, std::string& error) {
    if (!isHttps(p.userInfoURL)) {
        error = "oauth2: the user information address " + http::UrlForLog(p.userInfoURL) + " is not https";
        return false;
    }
    http::ClientRequest r = peerRequest(p, "GET", p.userInfoURL);
    r.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    http::ClientResult res = http::Do(r);
    if (!res.ok) {
        error = "oauth2: user information request to " + http::UrlForLog(p.userInfoURL) + " failed: " + res.error;
        return false;
    }
    // Stricter than the token request, which accepts any status from 200 to 299.
    if (res.response.status != 200) {
        error = p.name + " responded with a " + std::to_string(res.response.status) +
                " trying to fetch user information";
        return false;
    }
    json::Value info;
    if (!json::Unmarshal(res.response.body, info, json::Mode::Lenient) || !info.IsObject()) {
        error = "oauth2: the user information of " + p.name + " is not a JSON object";
        return false;
    }
    // A missing address is not an error at this point; it stays empty and completeSignIn refuses
    // it.
    if (const json::Value* e = info.Find("email"); e && e->kind == json::Value::Kind::String) profile.email = e->string;
    // The v2 endpoint says "verified_email", the OpenID one "email_verified".
    profile.verified = flag(info, "verified_email") || flag(info, "email_verified");
    return true;
}

// The order matters: the cookie's signature and age, then its provider, the state and single use
// are checked before the provider is called. On false, error says why and email is left unwritten.
bool completeSignIn(const Providers& providers, const http::Request& req, http::Response& resp, std::string& email,
                    std::string& error) {
    std::string name = providerName(req);
    const Provider* p = providers.Find(name);
    if (!p) {
        error = "no provider for " + name + " exists";
        return false;
    }
    warnIfNoSecret();
    const std::string cookieName = OAuthStateCookieName(p->name);
    std::vector<std::string> cookies = req.Cookies(cookieName);
    setStateCookie(resp, *p, "", true);  // dropped whatever follows
    if (cookies.empty()) {
        error = "oauth: no pending sign-in for " + name + " (state cookie missing)";
        return false;
    }
    PendingSignIn pending;
    // If the browser sends several cookies of this name, the last one counts; the others are not
    // tried.
    if (!OpenPendingSignIn(cookies.back(), sessionSecret(), unixNow(), pending, &error)) return false;
    // The signature covers the cookie's value but not its name, so the provider sealed inside is
    // compared as well.
    if (pending.Provider != p->name) {
        error = "oauth: the pending sign-in belongs to another provider";
        return false;
    }

    http::Values params = callbackParams(req);
    std::string state = http::FirstValue(params, "state");
    // An empty stored state would equal an absent parameter, so it is refused first. The sizes
    // must agree before CRYPTO_memcmp, which reads the same number of bytes from both sides and
    // takes equally long wherever they differ.
    if (pending.State.empty() || state.size() != pending.State.size() ||
        CRYPTO_memcmp(state.data(), pending.State.data(), state.size()) != 0) {
        error = "oauth: state token mismatch";
        return false;
    }
    // Single use: a replayed cookie finds its verifier already spent.
    const std::string spentKey = PKCEChallenge(pending.Verifier);
    if (usedPendingSignIns().Get(spentKey)) {
        error = "oauth: the pending sign-in has already been used";
        return false;
    }
    // Marked before the code is examined, so a refusal by the customer or a failed exchange uses
    // the sign-in up too, and the next attempt has to begin at the start address.
    usedPendingSignIns().Set(spentKey, true);

    std::string code = http::FirstValue(params, "code");
    if (code.empty()) {
        // A provider that refuses sends "error" in place of "code", for instance when the customer
        // declines.
        std::string refusal = http::FirstValue(params, "error");
        error = "oauth: no authorization code in the callback" +
                (refusal.empty() ? std::string() : " (" + logging::RedactBody(refusal, 200) + ")");
        return false;
    }
    std::string token;
    if (!exchangeCode(*p, code, pending.Verifier, token, error)) return false;
    GoogleProfile profile;
    if (!fetchProfile(*p, token, profile, error)) return false;
    if (profile.email.empty()) {
        error = "oauth: the " + p->name + " profile holds no e-mail address";
        return false;
    }
    // The address alone selects the customer, so one that the provider has not confirmed might
    // open somebody else's account.
    if (!profile.verified) {
        error = "oauth: the e-mail address " + profile.email + " is not verified by " + p->name;
        return false;
    }
    email = profile.email;
    return true;
}

}  // namespace

// ---- exported ---------------------------------------------------------------

std::string OAuthStateCookieName(const std::string& provider) { return "oauth_state_" + provider; }

// To be called before the handlers run, since the assignment is not guarded against a reader.
// Resetting the flag lets a newly given secret have its own warning.
void InitOAuthSecret(const std::string& secret) {
    sessionSecret() = secret;
    noSecretWarned() = false;
}

std::string Base64URL(const std::string& bytes, bool pad) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Room for four characters per group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Where char is signed, the byte 0xFF would become -1 and fill the upper bits of n; the cast
    // keeps it at 255.
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size - 2 would wrap round to a huge number for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
    }
    size_t rest = bytes.size() - i;
    // One byte left over gives two characters and two give three: "M" becomes "TQ" or, padded,
    // "TQ==", and "Ma" becomes "TWE" or "TWE=".
    if (rest > 0) {
        unsigned n = at(i) << 16;
        if (rest == 2) n |= at(i + 1) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

std::string PKCEChallenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32 raw bytes of the digest are encoded, not their hexadecimal text, as the S256 method
    // requires; the result has 43 characters.
    return Base64URL(std::string(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

std::string SealPendingSignIn(const PendingSignIn& pending, const std::string& key) {
    std::string payload;
    if (!json::Marshal(pending, payload)) return {};
    std::string body = Base64URL(payload, false);
    // The code is computed over the encoded text and not the JSON, so that OpenPendingSignIn can
    // check it before decoding or parsing the payload.
    std::string mac = hmacSHA256(key, body);
    if (mac.empty()) return {};
    return body + "." + Base64URL(mac, false);
}

// Verifies the signature first, then decodes, then checks the age. Since out is written only at
// the end, a refused cookie leaves it unchanged, and error may be null.
bool OpenPendingSignIn(const std::string& value, const std::string& key, int64_t now, PendingSignIn& out,
                       std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // A dot is not in the Base64URL alphabet, so a sealed value has exactly one, between payload
    // and code.
    size_t dot = value.rfind('.');
    if (dot == std::string::npos) return fail("oauth: the state cookie is not valid");
    std::string body = value.substr(0, dot);
    std::optional<std::string> mac = base64URLDecode(std::string_view(value).substr(dot + 1));
    std::string expected = hmacSHA256(key, body);
    // A failed computation has to be refused on its own: a value ending in the dot decodes to an
    // empty code, which would equal an empty expected one.
    if (!mac || expected.empty() || mac->size() != expected.size() ||
        CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return fail("oauth: the state cookie is not valid");
    std::optional<std::string> payload = base64URLDecode(body);
    PendingSignIn pending;
    if (!payload || !json::Unmarshal(*payload, pending, json::Mode::Strict))
        return fail("oauth: the state cookie is not valid");
    // Issued may lie up to 60 seconds ahead, for a server whose clock runs fast: with now at 1000,
    // 1060 passes and 1061 does not. In the other direction the age may reach the full lifetime.
    if (pending.Issued > now + kClockSkewSeconds || now - pending.Issued > kPendingSignInLifetime.count())
        return fail("oauth: the pending sign-in has expired");
    out = std::move(pending);
    return true;
}

// Checks no password, so the caller must already have established that the address belongs to the
// person signing in. A customer who is not found goes back to the front page without a session.
void LoginEmailNoPassForOAUTH(const std::string& email, http::Response& resp, const http::Request& req) {
    SetJsonContentType(resp);
    std::string front = portal::GetWebCustomerPortalURL();
    db::User user;
    std::string error;
    if (email.empty() || !db::FindUserViaEmail(email, user, &error, db::AccountsStep::Required)) {
        // The search for kManyUsersWithEmail starts at position 0 and can match only there, so
        // this is a test of how the error begins. An address shared by several customers is thus
        // handled like an unknown one, not as a database failure.
        if (!email.empty() && !db::IsNoRows(error) && error.rfind(db::kManyUsersWithEmail, 0) != 0) {
            // The database did not say whether the customer exists: no
            // session, and an Error line in place of "not found".
            logging::Error("Login failure, user lookup by email failed: " + email + ", ip: " +
                           http::IPForLog(req) + ", error: " + error);
        } else {
            logging::Debug("Login failure, user with email not found: " + email + ", ip: " + http::IPForLog(req));
        }
        // Status 303 makes the browser continue with GET, even when the callback came as a POST.
        http::Redirect(req, resp, front, 303);
        return;
    }
    std::optional<std::string> sid = OpenSession(resp, req, user, "User logged: ", user.Login, false);
    if (!sid) return;  // OpenSession has answered
    http::Redirect(req, resp, front + "/#/login?sid_customer=" + *sid, 303);
}

void initOAUTH(http::Router& api) {
    // Each handler captures this pointer by value, which keeps the list alive after initOAUTH has
    // returned. It is filled before a handler can use it and not changed afterwards.
    auto providers = std::make_shared<Providers>();
    const auto settings = CurrentSettings();
    // When the switch is off the start and callback routes are not registered, and /allowed_oauth
    // answers with an empty array.
    if (config::SwitchOn(settings.get(), "oauth_google_is_enabled", settings->oauth.google_is_enabled, "yes", "no",
                         "Google sign-in is off")) {
        providers->names.push_back(kGoogle);
        providers->list.push_back(googleProvider());

        api.Handle("/customer_api/oauth/{provider}", {}, [providers](http::Request& req, http::Response& resp) {
            logging::Debug(accepted(req));
            warnIfNoSecret();
            std::string location, error;
            if (!beginSignIn(*providers, req, resp, location, error)) {
                // The error text can repeat the provider name from the request, so the browser is
                // told not to guess a type other than plain text.
                resp.headers.Set("X-Content-Type-Options", "nosniff");
                http::WriteText(resp, 400, error + "\n");
                return;
            }
            http::Redirect(req, resp, location, 307);
        });
        api.Handle("/customer_api/oauth_callback/{provider}", {},
                   [providers](http::Request& req, http::Response& resp) {
                       logging::Debug(accepted(req));
                       std::string email, error;
                       if (!completeSignIn(*providers, req, resp, email, error)) {
                           logging::Error(error);
                           return;
                       }
                       logging::Info("Got oauth login request: " + email);
                       LoginEmailNoPassForOAUTH(email, resp, req);
                   });
    }
    api.Handle("/customer_api/allowed_oauth", {}, [providers](http::Request& req, http::Response& resp) {
        logging::Debug(accepted(req));
        SetJsonContentType(resp);
        WriteJSON(resp, providers->names, json::kEmptyArray);
    });
}

}  // namespace portal
