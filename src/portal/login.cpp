/*
 * Checks credentials against the customer database and turns a match into a session. The log-in
 * handlers share one path: decode the body, look the customer up, check the password, then
 * OpenSession. A failed look-up passes through LookupFailed first, which tells a database error
 * from an unknown customer. The hotspot branches go on after OpenSession, because the session id
 * becomes the Key of the record they cache and send to the core; trouble in that part no longer
 * changes the reply. GetCacheUserLogin goes the other way, from a session id to a login.
 */
#include "portal/login.hpp"

#include <memory>
#include <string_view>

#include "caches/captive/captive.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "session/reply.hpp"
#include "core/hotspot.hpp"
#include "db/database.hpp"
#include "db/services.hpp"
#include "db/settings.hpp"
#include "db/users.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace portal {

namespace {

constexpr const char* kWrongCredentials = "User or password is incorrect";

struct PhoneFormatResponse {
    std::string PhoneFormat;
};

JSON_FIELDS(PhoneFormatResponse) { v("phone_format", s.PhoneFormat); }

void jsonReply(http::Response& resp) { resp.headers.Set("Content-Type", "application/json"); }

// Reads the body into out; a body that does not decode ends the request with
// an empty 200.
template <class T>
bool decodeBody(const http::Request& req, http::Response& resp, T& out) {
    std::string error;
    // On false the response is already settled, so the callers just return; the decoding error
    // goes to the log and not to the client.
    if (json::DecodeFirst(req.body, out, json::Mode::Strict, &error)) return true;
    logging::Info(logging::Bounded(error));
    resp.status = 200;
    return false;
}

// The login member of a Registration as a JSON value (null when absent).
json::Value loginValue(const db::Registration& reg) {
    json::Value v;
    // The login is held as raw JSON text, so that the handlers can tell 123 from "123" by its
    // kind. Text that does not parse gives the same value as an absent login, and the kind checks
    // refuse both.
    if (reg.Login.text.empty() || !json::Unmarshal(reg.Login.text, v, json::Mode::Strict)) return json::Value{};
    return v;
}

// The hotspot record of a phone or hotspot log-in that opened session sid.
core::HotSpotUser hotspotRecord(const http::Request& req, int64_t tariff, const std::string& login,
                                const std::string& password, const std::string& sid) {
    core::HotSpotUser record;
    record.ClientTariffID = tariff;
    record.Login = login;
    record.Password = password;
    // The session id is the record's key, so a record can be built only after OpenSession has
    // given one.
    record.Key = sid;
    record.IPaddress = std::string(http::AddressWithoutPort(http::ClientAddressOrUnknown(req)));
    record.LastUpdate = core::Timestamp::Now();
    return record;
}

// Caches the record under its login and returns the copy to send: the record
// as built, before other tasks can change the cached one.
core::HotSpotUser cacheRecord(core::HotSpotUser record) {
    // The copy has to come before std::move, which leaves the parameter's contents unspecified.
    core::HotSpotUser sent = record;
    captive::StoreCaptiveUser(std::make_shared<core::HotSpotUser>(std::move(record)));
    return sent;
}

}  // namespace

bool LookupFailed(http::Response& resp, const http::Request& req, const std::string& error, std::string_view login,
                  std::string_view password) {
    // Here resp is still untouched, so the caller can write its own refusal. After true the caller
    // must return without writing more.
    if (db::IsNoRows(error)) return false;
    // The password is taken out before the error is shortened; the other way round, a password cut
    // at the limit might no longer be recognised and its beginning would be logged.
    logging::Error("Login failure, user lookup failed: " + logging::Bounded(login) + ", ip: " + http::IPForLog(req) +
                   ", error: " + logging::Bounded(logging::WithoutSecret(error, password)));
    portal::SendBadRequest(resp, kInternalError);
    return true;
}

void Login(http::Request& req, http::Response& resp) {
    jsonReply(resp);
    db::Registration reg;
    if (!decodeBody(req, resp, reg)) return;
    const std::string ip = http::IPForLog(req);
    const json::Value login = loginValue(reg);
    // The setting decides which JSON type is accepted: under basic_acc_id 1001 passes and "1001"
    // is refused, otherwise the reverse.
    const bool byAccount = CurrentSettings()->login_type == "basic_acc_id";
    // Serves the log lines and OpenSession; the look-up below is given reg itself.
    std::string loginText;
    if (byAccount) {
        if (login.kind != json::Value::Kind::Number || login.number == 0) {
            logging::Error("config param login_type == basic_acc_id , but login eq 0 or string type is not allowed");
            portal::SendBadRequest(resp, "login have to int type and non 0 value");
            return;
        }
        loginText = reg.Login.text;
    } else {
        if (login.kind != json::Value::Kind::String || login.string.empty()) {
            logging::Error("config param login_type == login , but login have to only string type");
            portal::SendBadRequest(resp, "login have to string type and non empty value");
            return;
        }
        loginText = login.string;
    }

    db::User user;
    std::string error;
    // The session keeps the accounts: a failed read of them is no log-in.
    if (!db::FindUser(reg, !byAccount, user, &error, db::AccountsStep::Required)) {
        if (LookupFailed(resp, req, error, loginText, reg.Password)) return;
        logging::Debug("Login failure, user not found: " + logging::Bounded(loginText) + ", ip: " + ip);
        portal::SendBadRequest(resp, kWrongCredentials);
        return;
    }
    if (!db::PasswordMatches(user, reg.Password)) {
        logging::Debug("User password incorrect:" + logging::Bounded(loginText) + ", ip: " + ip);
        // The same text as for an unknown user, so the reply does not show whether the login
        // exists; only the Debug lines differ.
        portal::SendBadRequest(resp, kWrongCredentials);
        return;
    }
    OpenSession(resp, req, user, "User logged: ", loginText, true);
}

void LoginByPhone(http::Request& req, http::Response& resp) {
    jsonReply(resp);
    db::User body;
    if (!decodeBody(req, resp, body)) return;
    const std::string ip = http::IPForLog(req);
    const std::string& phone = body.MobileTelephone;

    db::User user;
    std::string error;
    const bool byPhone = db::FindUserViaMobilePhone(phone, user, &error, db::AccountsStep::Required);
    // Only a clear "no rows" may lead on to the hotspot look-up. After a database error the phone
    // could still be a customer's, so the request ends here.
    if (!byPhone && LookupFailed(resp, req, error, phone, body.Password)) return;
    if (byPhone) {
        // A customer found by phone is never looked for among the hotspot links.
        if (db::PasswordMatches(user, body.Password)) {
            OpenSession(resp, req, user, "User logged: ", phone, true);
            return;
        }
        logging::Debug("User :" + logging::Bounded(phone) + " has incorrect password  ip: " + ip);
        portal::SendBadRequest(resp, "User login or password is incorrect");
        return;
    }
    // This look-up takes the password as well, so no PasswordMatches follows.
    if (!db::FindUserViaHotspotLogin(phone, body.Password, user, &error, db::AccountsStep::Required)) {
        if (LookupFailed(resp, req, error, phone, body.Password)) return;
        logging::Debug("Login failure, user not found: " + logging::Bounded(phone) + ", ip: " + ip);
        portal::SendBadRequest(resp, "User " + phone + " not found");
        return;
    }
    auto sid = OpenSession(resp, req, user, "Hotspot user logged: ", phone, true);
    // Without a session id there is no key for a hotspot record, and OpenSession has dealt with
    // the reply.
    if (!sid) return;

    // The reply is complete; what follows registers the hotspot session.
    if (user.PasswordUnknown) {
        // The core would get an empty password in place of the customer's.
        logging::Warn("Hotspot session of " + logging::Bounded(phone) + " not refreshed: the stored password of user " +
                      std::to_string(user.ID) + " is unknown");
        return;
    }
    int64_t tariff = 0;
    // Searched by the telephone stored for the customer found, as the text typed has turned out to
    // be a hotspot login. No rows is an ordinary case and means tariff 0; any other error stops
    // the refresh but leaves the session open.
    if (!db::GetCaptiveTariffByUser(user.MobileTelephone, tariff, &error)) {
        if (!db::IsNoRows(error)) {
            // The core would get no tariff in place of the customer's.
            logging::Error("Hotspot session of " + logging::Bounded(phone) +
                           " not refreshed, the captive tariff look-up failed: " + error);
            return;
        }
        tariff = 0;
    }
    // The stored password goes into the record, which is why an unknown one had to end the request
    // above.
    core::HotSpotUser sent = cacheRecord(hotspotRecord(req, tariff, phone, user.Password, *sid));
    core::HSResult result = core::UpdateHSUser(sent);
    if (!result.ok) {
        logging::Error(result.message);
        return;
    }
    if (result.resp.UserID == 0) logging::Info("User " + logging::Bounded(sent.Login) + " with Key: " + sent.Key + " updeted");
    logging::Info("Resp update HS user :" + json::Encode(result.resp));
}

void LoginHotspot(http::Request& req, http::Response& resp) {
    jsonReply(resp);
    db::Registration reg;
    if (!decodeBody(req, resp, reg)) return;
    const std::string ip = http::IPForLog(req);
    const json::Value login = loginValue(reg);
    if (login.kind != json::Value::Kind::String) {
        portal::SendBadRequest(resp, "login have to string type and non empty value");
        return;
    }
    db::User user;
    std::string error;
    if (!db::FindUserViaHotspotLogin(login.string, reg.Password, user, &error, db::AccountsStep::Required)) {
        if (LookupFailed(resp, req, error, login.string, reg.Password)) return;
        logging::Debug("Login failure, user not found: " + logging::Bounded(login.string) + ", or password is incorrect" +
                       ", ip: " + ip);
        portal::SendBadRequest(resp, kWrongCredentials);
        return;
    }
    auto sid = OpenSession(resp, req, user, "Hotspot user logged: ", login.string, true);
    if (!sid) return;
    // The password sent is the one typed, which the hotspot link matched.
    core::HotSpotUser sent = cacheRecord(hotspotRecord(req, 0, login.string, reg.Password, *sid));
    // The result is not examined: the customer's session and reply are settled before this call,
    // and an error from the core does not undo them.
    core::UpdateHSUser(sent);
}

void LoginCaptive(http::Request& req, http::Response& resp) {
    jsonReply(resp);
    core::HotSpotUser body;
    std::string error;
    if (!core::DecodeHotSpotUser(req.body, body, &error)) {
        logging::Info(logging::Bounded(error));
        resp.status = 200;
        return;
    }
    const std::string ip = http::IPForLog(req);
    // Customers type the card number without its prefix, so the prefix has to be fetched before
    // any look-up. With the prefix "c-" and the login 1234 the customer searched for is c-1234;
    // the log lines keep the number as typed.
    core::CardPrefixResult prefix = core::GetCardPrefix();
    if (!prefix.ok) {
        logging::Error("Failed to get card_prefix from core,error: " + prefix.text);
        portal::SendBadRequest(resp, "Fail to get card prefix");
        return;
    }
    db::User user;
    if (!db::FindUserViaLogin(prefix.text + body.Login, user, &error, db::AccountsStep::Required)) {
        if (LookupFailed(resp, req, error, body.Login, body.Password)) return;
        logging::Debug("Login failure, user not found: " + logging::Bounded(body.Login) + ", ip: " + ip);
        logging::Debug("Pass in cache : , pass adding: " + ip);
        portal::SendBadRequest(resp, kWrongCredentials);
        return;
    }
    if (!db::PasswordMatches(user, body.Password)) {
        logging::Debug("User password incorrect:" + logging::Bounded(body.Login) + ", ip: " + ip);
        portal::SendBadRequest(resp, kWrongCredentials);
        return;
    }
    // Changes only the local copy handed to OpenSession; nothing is written to the database here.
    user.Full_name = "Captive User";
    OpenSession(resp, req, user, "User logged: ", body.Login, true);
}

void GetPhoneFormat(http::Request&, http::Response& resp) {
    jsonReply(resp);
    PhoneFormatResponse reply;
    // A failed read ends the request. A variable that was read as empty is no failure and gives
    // the default mask below.
    if (ReadVariable(resp, "customer_portal_phone_format", reply.PhoneFormat) == db::Lookup::Failed) return;
    if (reply.PhoneFormat.empty()) reply.PhoneFormat = kDefaultPhoneFormat;
    resp.status = 200;
    resp.body = json::Encode(reply) + "\n";
}

CacheUserLogin GetCacheUserLogin(const std::string& sid) {
    // The shared pointer keeps the record alive even if the session is removed from the map
    // meanwhile.
    std::shared_ptr<const SessionRecord> record = AuthUsers().GetShared(sid);
    if (!record) return {"There is no user with sid " + sid, false};
    const db::User user = record->User();
    db::User found;
    std::string error;
    // An unknown stored password must not be tried as an empty one.
    if (user.PasswordUnknown) return {"There is no captive user with sid " + sid, false};
    // Tries the session's own login and password as hotspot credentials. Only the login of the
    // customer found is used, so reading the accounts is skipped.
    if (!db::FindUserViaHotspotLogin(user.Login, user.Password, found, &error, db::AccountsStep::Skip)) {
        // The third member separates a database failure from a customer who has no such hotspot
        // login; both have ok false.
        if (!db::IsNoRows(error)) return {error, false, true};
        return {"There is no captive user with sid " + sid, false};
    }
    return {found.Login, true};
}

}  // namespace portal
