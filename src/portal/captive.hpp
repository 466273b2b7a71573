#pragma once
// The captive portal of Wi-Fi hotspots: the captive tariff list, the
// registration by SMS (a page variant and a Mikrotik router variant), the
// page's log-in action, the router's log-in and the keep-alive of a hotspot
// session. None of them opens a portal session; they work on the HotSpotUser
// records of the two hotspot caches (caches/captive), changing their fields
// only under the hotspot record lock and sending copies to the core.
//
// Every handler sets Content-Type "application/json" first. The replies are
// JSON objects of texts with their keys in byte order.
//
// A look-up the database cannot answer (any error but no rows) is never
// taken for "no such customer" or "not logged in": the route's error reply
// with "Internal error" and an Error line. A registration registers nobody,
// draws no password and sends no SMS unless its look-ups succeeded.

#include <string>

#include "db/users.hpp"
#include "http/message.hpp"
#include "json/fields.hpp"

namespace portal {

// The request bodies, apart from the handlers (one of them shares a name with
// its handler).
namespace captive_body {

// The registration body. Password is accepted and ignored: the system draws
// the password.
struct ClientRegistration {
    std::string Phone;
    std::string Password;
    int64_t TariffDataID = 0;
};

JSON_FIELDS(ClientRegistration) {
    v("phone", s.Phone);
    v("Password", s.Password);
    v("tariff_data_id", s.TariffDataID);
}

// The router log-in body: what the customer typed into the router's page and
// the customer's address as the router sees it.
struct LoginMikrotik {
    std::string Login;
    std::string Password;
    std::string IPaddress;
};

JSON_FIELDS(LoginMikrotik) {
    v("login", s.Login);
    v("password", s.Password);
    v("ip_address", s.IPaddress);
}

}  // namespace captive_body

// GET /customer_api/captive_portal/client_tariffs: the enabled captive
// tariffs, [] when there is none.
void GetTariffUserData(http::Request& req, http::Response& resp);
// POST /customer_api/captive_portal/register_client: the phone must look
// like one (an optional leading "+", then 1 to 15 digits with blanks, "-",
// "(" and ")" among them, in at most 32 bytes); anything else is refused (400
// with the phone format message) before anything is looked up, stored or
// sent. An SMS that the bounds of sms_service::MaySendRegistrationSms keep
// back is answered as one the gateway refused.
void PostAddClient(http::Request& req, http::Response& resp);
// POST /customer_api/captive_portal/mikrotik/register: the same.
void PostAddClientMikrotik(http::Request& req, http::Response& resp);
// PUT, POST /customer_api/captive_portal/client_login_action: starts or
// refreshes the customer's hotspot session in the core.
void PutLoginClient(http::Request& req, http::Response& resp);
// Any method, /customer_api/captive_portal/mikrotik/login: checks the
// credentials a router's customer typed.
void LoginMikrotik(http::Request& req, http::Response& resp);
// PUT /customer_api/auth/keep_alive_hs_session (behind the session check).
// A customer with a hotspot link refreshes his hotspot session only while the
// link the log-in found is still his.
void KeepAliveSession(http::Request& req, http::Response& resp);
// Its refusal of a customer who is gone: with Content-Type
// "application/json", 400 "User with sid <id> is not authorizated" ("There is
// no sid in coockie" without the cookie), or "Internal error".
void RefuseKeepAlive(http::Request& req, http::Response& resp, db::Ownership outcome);

// The registration error reply: 400, client_register_status "Error" and the
// message.
void PostAddClientErrHelper(http::Response& resp, const std::string& message);

// 4 bytes of the cryptographic source as 8 lower-case hexadecimal digits;
// "" when the source fails.
std::string DrawCaptivePassword();

}  // namespace portal
