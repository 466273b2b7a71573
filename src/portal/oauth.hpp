#pragma once
// Sign-in with a Google account: the OAuth 2.0 authorization-code flow.
//
//   start     /customer_api/oauth/{provider}: the pending sign-in goes into a
//             signed cookie and the browser is sent to Google (307);
//   callback  /customer_api/oauth_callback/{provider}: the state is checked
//             against the cookie (which is dropped on every way out), the code
//             is exchanged for a token, the profile's e-mail address is read
//             and the customer with that address gets a session; the browser
//             goes back to the front end (303);
//   list      /customer_api/allowed_oauth: ["google"] when on, [] when off.
//
// The pending sign-in is bound to the browser by an HttpOnly cookie signed
// with SESSION_SECRET (HMAC-SHA256). It lives 10 minutes and serves once.
// Because the front end may choose the state value itself, the state alone
// does not prove that the callback belongs to the browser that started the
// sign-in; the code is therefore bound to the browser with PKCE (S256): the
// verifier stays in the cookie and only its digest goes to Google.
//
// A customer is matched only on an address that Google reports as verified.
// The client secret, the code and the tokens never reach the log.
//
// Settings, read when the route table is built: oauth_google_is_enabled
// ("yes"), oauth_google_client_id, oauth_google_client_secret,
// oauth_google_auth_url, oauth_google_token_url, oauth_google_userinfo_url
// (Google's addresses by default; https only), oauth_google_ca_file (extra
// trusted roots for the token and profile requests), and
// web_customer_portal_api_url / web_customer_portal_url.

#include <chrono>
#include <cstdint>
#include <string>

#include "http/message.hpp"
#include "http/router.hpp"

namespace portal {

// Google's own endpoints, used unless the settings name others.
inline constexpr const char* kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr const char* kGoogleUserInfoURL = "https://www.googleapis.com/oauth2/v2/userinfo";

// Name of the cookie that carries the pending sign-in of a provider.
std::string OAuthStateCookieName(const std::string& provider);

// Start-up, before the configuration file is loaded: keeps the signing key of
// the state cookie, the process environment variable SESSION_SECRET ("" when unset).
// An empty key is named on standard output ("oauth: SESSION_SECRET is not set;
// ...") at the first sign-in after the key was handed in, not at each.
void InitOAuthSecret(const std::string& secret);

// Registers the sign-in routes on the /customer_api sub-router: start and
// callback when oauth_google_is_enabled is "yes", the provider list always.
void initOAUTH(http::Router& api);

// Ends a successful callback: the one customer with this e-mail address gets
// a session and the browser goes to the front end with its id (303); no such
// customer (or several): 303 to the front end alone. A look-up the database
// could not answer gets the same 303 without a session, logged at Error.
void LoginEmailNoPassForOAUTH(const std::string& email, http::Response& resp, const http::Request& req);

// The pending sign-in between start and callback, as the cookie carries it.
struct PendingSignIn {
    std::string Provider;
    std::string State;
    std::string Verifier;  // PKCE code verifier
    int64_t Issued = 0;    // Unix seconds
};

// How long a pending sign-in may wait for its callback.
inline constexpr std::chrono::seconds kPendingSignInLifetime{600};

// The cookie value of a pending sign-in: payload and HMAC-SHA256 under key.
std::string SealPendingSignIn(const PendingSignIn& pending, const std::string& key);
// Checks the signature and the age (against now, Unix seconds) and reads the
// pending sign-in; false with the reason in *error otherwise.
bool OpenPendingSignIn(const std::string& value, const std::string& key, int64_t now, PendingSignIn& out,
                       std::string* error);
// Base64 of RFC 4648 section 5 ("-" and "_"), with or without "=" padding.
std::string Base64URL(const std::string& bytes, bool pad);
// The PKCE S256 challenge of a verifier: unpadded Base64URL of its SHA-256.
std::string PKCEChallenge(const std::string& verifier);

}  // namespace portal
