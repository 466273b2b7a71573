#pragma once
// The public log-in endpoints: by login or basic account number, by mobile
// phone, by hotspot credentials and by prepaid card; each ends in
// OpenSession. The phone (hotspot branch) and hotspot log-ins also register
// the customer's hotspot session in the hotspot-user cache and refresh it in
// the core. Also the phone-number mask for the front end, and the hotspot
// login behind a session.
//
// Every handler answers with Content-Type "application/json"; a body that
// does not decode gets an empty 200; errors are 400 {"error":"<message>"}.
// Passwords are compared byte for byte in constant time; a customer whose
// stored password could not be deciphered never matches. A lookup the
// database cannot answer (an outage, a failing statement: any error but "no
// rows") is never told as a wrong login or password: 400
// {"error":"Internal error"} and an Error line (LookupFailed). The log-ins
// read the customer's accounts for the session (AccountsStep::Required): a
// failed read of them is such a failure too, never a session without them.

#include <string>
#include <string_view>

#include "http/message.hpp"

namespace portal {

// POST /customer_api/login: Registration; login_type "basic_acc_id" takes a
// basic account number, anything else a login.
void Login(http::Request& req, http::Response& resp);
// POST /customer_api/login_phone: a User with mobile_telephone and password;
// a phone that belongs to no customer is tried as a hotspot login.
void LoginByPhone(http::Request& req, http::Response& resp);
// POST /customer_api/login_hotspot: Registration with a text login.
void LoginHotspot(http::Request& req, http::Response& resp);
// POST /customer_api/captive_login: a HotSpotUser with the card number
// (without the core's card prefix) and password.
void LoginCaptive(http::Request& req, http::Response& resp);
// GET /customer_api/phone_format: {"phone_format":"<mask>"}.
void GetPhoneFormat(http::Request& req, http::Response& resp);

inline constexpr const char* kDefaultPhoneFormat = "1(111)111-11-11";

// For a failed customer lookup of a log-in: false when the database answered
// that there is no such customer (db::kErrNoRows), for the caller to refuse
// the credentials as before. Otherwise the database failed: an Error line
// "Login failure, user lookup failed: <login>, ip: <address>, error: <error>"
// (the password, wherever the error repeats it, hidden), 400
// {"error":"Internal error"}, and true: the request is over.
bool LookupFailed(http::Response& resp, const http::Request& req, const std::string& error, std::string_view login,
                  std::string_view password);

// The billing login behind the session sid when its customer logs in to the
// hotspot with his own login and password: (login, true); else a message
// and false; when the database could not answer, failed and its error.
struct CacheUserLogin {
    std::string text;
    bool ok = false;
    bool failed = false;
};
CacheUserLogin GetCacheUserLogin(const std::string& sid);

}  // namespace portal
