#include "portal/captive.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "caches/captive/captive.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "core/hotspot.hpp"
#include "db/settings.hpp"
#include "db/users.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "portal/login.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"

namespace portal {

namespace {

// The one Content-Type under which the JSON text travels in the form field "body".
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded; charset=UTF-8";
constexpr const char* kPhoneFormat =
    "phone number is failed format .must be countryCodeOperatorPrefixNum , (example 79123456789)";
// The registration's reply to an SMS that was not sent.
constexpr const char* kCheckLog = "Check log";
constexpr const char* kNoRegisteredClient = "There is no Registered client in cache";
// The registration's reply to a tariff the captive portal does not offer.
constexpr const char* kTariffNotOffered = "Tariff is not offered";

using Reply = std::map<std::string, std::string>;

void allowCrossOrigin(http::Response& resp, std::string origin) {
    resp.headers.Set("Access-Control-Allow-Origin", std::move(origin));
    resp.headers.Set("Access-Control-Allow-Methods", "*");
    resp.headers.Set("Access-Control-Allow-Headers", "*");
    resp.headers.Set("Access-Control-Allow-Credentials", "true");
}

void writeReply(http::Response& resp, int status, const Reply& reply) {
    resp.status = status;
    resp.body = json::Encode(reply) + "\n";
}

// The JSON text of a request: the form field "body" under the form content
// type (from a form body of POST, PUT or PATCH, else from the query; "" when
// absent), otherwise the body itself.
std::string requestJson(const http::Request& req) {
    // Read whole: a second line makes it no form, and the body is read as JSON.
    if (req.headers.Combined("Content-Type") != kFormContentType) return req.body;
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        for (const auto& [key, value] : http::ParseQuery(req.body))
            if (key == "body") return value;
    }
    return http::FirstValue(req.QueryValues(), "body");
}

Reply registrationReply() {
    return Reply{
        {"client_register_status", ""},    {"client_register_msg", ""},
        {"client_tariff_link_status", ""}, {"client_tariff_link_msg", ""},
        {"URL", CurrentSettings()->addresses.url},
    };
}

// The most digits of a phone number (E.164), and the most bytes of one as
// people write it, with a plus sign, blanks, dashes or parentheses.
constexpr size_t kMaxPhoneDigits = 15;
constexpr size_t kMaxPhoneBytes = 32;

// Whether a registration's phone looks like a phone number: an optional
// leading "+", then digits, with blanks, "-", "(" and ")" among them; one
// digit at least and 15 at most, in at most 32 bytes. Every phone registered
// is held for good and sent an SMS at the system's cost, so anything else is
// refused before it is looked up, stored or sent.
bool isPhoneNumber(std::string_view phone) {
    if (phone.size() > kMaxPhoneBytes) return false;
    if (!phone.empty() && phone.front() == '+') phone.remove_prefix(1);
    size_t digits = 0;
    for (char c : phone) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c != ' ' && c != '-' && c != '(' && c != ')')
            return false;
    }
    return digits >= 1 && digits <= kMaxPhoneDigits;
}

// Byte-for-byte equality in constant time for texts of equal length.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the held record's password is the given one.
bool passwordMatches(const captive::Record& record, std::string_view given) {
    if (!record) return false;
    std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
    return sameText(record->Password, given);
}

// Whether the captive portal offers the tariff: one of the list the tariff
// list route answers with (Missing for any other id, 0 included).
db::Lookup offeredTariff(int64_t id, std::string* error) {
    std::vector<db::CaptivePortalClientTariff> tariffs;
    if (!db::GetCaptivePortalCTariffsSettings(tariffs, error)) return db::Lookup::Failed;
    for (const auto& tariff : tariffs)
        if (tariff.ID == id) return db::Lookup::Found;
    return db::Lookup::Missing;
}

void registerClient(http::Request& req, http::Response& resp, bool router) {
    SetJsonContentType(resp);
    allowCrossOrigin(resp, "*");
    captive_body::ClientRegistration body;
    std::string error;
    if (!json::DecodeFirst(requestJson(req), body, json::Mode::Strict, &error)) {
        logging::Error(logging::Bounded(error));
        PostAddClientErrHelper(resp, "Decoding body error");
        return;
    }
    Reply reply = registrationReply();
    if (!isPhoneNumber(body.Phone)) {
        logging::Error(kPhoneFormat);
        PostAddClientErrHelper(resp, kPhoneFormat);
        return;
    }
    // The tariff goes on to the core with the customer's hotspot session
    // (log-in action, router log-in): only one the portal offers is held, so
    // that is the only kind the core is ever sent.
    switch (offeredTariff(body.TariffDataID, &error)) {
        case db::Lookup::Found:
            break;
        case db::Lookup::Missing:
            logging::Info("Registration of " + logging::Bounded(body.Phone) + " refused: captive tariff " +
                          std::to_string(body.TariffDataID) + " is not offered");
            PostAddClientErrHelper(resp, kTariffNotOffered);
            return;
        case db::Lookup::Failed:
            logging::Error("Registration of " + logging::Bounded(body.Phone) +
                           " refused, the captive tariff look-up failed: " + error);
            PostAddClientErrHelper(resp, kInternalError);
            return;
    }

    const std::string address = http::ClientAddressOrUnknown(req);

    auto record = std::make_shared<core::HotSpotUser>();
    record->ClientTariffID = body.TariffDataID;
    record->Login = body.Phone;
    record->LastUpdate = core::Timestamp::Now();

    if (captive::Record held = captive::GetTryRegistry(body.Phone)) {
        const core::HotSpotUser copy = captive::CopyRecord(held);
        logging::Info("User: " + logging::Bounded(copy.Login) + " already registered and sms with password has sended");
        sms_service::SendSmsByParam(resp, copy, reply,
                                    [&] { return sms_service::MaySendRegistrationSms(copy.Login, address); });
        writeReply(resp, resp.status, reply);
        return;
    }

    // Only a database that answered "no such login" makes a new client: a
    // failed look-up registers nobody, draws no password and sends no SMS.
    db::User user;
    const bool billingUser = db::FindUserViaLogin(body.Phone, user, &error, db::AccountsStep::Skip);
    if (!billingUser && !db::IsNoRows(error)) {
        logging::Error("Registration of " + logging::Bounded(body.Phone) +
                       " refused, the billing user look-up failed: " + error);
        PostAddClientErrHelper(resp, kInternalError);
        return;
    }
    if (billingUser) {
        reply["client_register_status"] = "Ok";
        reply["client_register_msg"] = "User " + body.Phone + " already regged earlier";
        if (user.PasswordUnknown) {
            // Without the customer's password the record would hold an empty
            // one, which anybody could type.
            logging::Warn("Captive record of " + user.Login + " not kept: the stored password of user " +
                          std::to_string(user.ID) + " is unknown");
        } else {
            record->Login = user.Login;
            record->Password = user.Password;
            captive::StoreTryRegistry(record);
        }
        writeReply(resp, 200, reply);
        return;
    }

    const std::string password = DrawCaptivePassword();
    if (password.empty()) {
        logging::Error("Registration of " + logging::Bounded(body.Phone) + " refused: the random source failed");
        PostAddClientErrHelper(resp, "Password not drawn");
        return;
    }
    record->Password = password;
    logging::Info("New client : " + logging::Bounded(body.Phone) + (router ? " wanna register" : " wanna registering "));
    if (!sms_service::MaySendRegistrationSms(body.Phone, address)) {
        // Answered as an SMS the gateway refused; nothing is held, so a later
        // registration draws a new password and sends it.
        reply["client_register_status"] = "Error";
        reply["client_register_msg"] = kCheckLog;
        writeReply(resp, 400, reply);
        return;
    }
    sms_service::SendResult sent = sms_service::SendSms(body.Phone, sms_service::RegistrationText(body.Phone, password));
    int status = 200;
    if (sent.ok) {
        logging::Info("Success response from smsc:" + sent.text);
        reply["client_register_status"] = "ok";
        record->SmsSended = true;
    } else {
        logging::Error("Error response from smsc:" + sent.text);
        reply["client_register_status"] = "Error";
        reply["client_register_msg"] = kCheckLog;
        record->SmsSended = false;
        status = 400;
    }
    captive::StoreTryRegistry(record);
    writeReply(resp, status, reply);
}

// The registration error reply for the log-in action's failures in the core.
void coreFailure(http::Response& resp, const std::string& coreMessage, const std::string& reply) {
    logging::Error(coreMessage);
    PostAddClientErrHelper(resp, reply);
}

// Refreshes (billing user known) or opens the session of a registered
// customer whose record matched; false when the reply is already written.
bool startRegisteredSession(http::Response& resp, const captive::Record& record, bool billingUser,
                            const std::string& login) {
    if (billingUser) {
        const core::HotSpotUser sent = captive::CopyRecord(record);
        core::HSResult result = core::UpdateHSUser(sent);
        if (!result.ok) {
            coreFailure(resp, result.message, "Fail with Hot Spot Session Update");
            return false;
        }
        if (result.resp.UserID == 0) logging::Info("User " + logging::Bounded(sent.Login) + " with Key: " + sent.Key + " updeted");
        logging::Info("Resp update HS user :" + json::Encode(result.resp));
        return true;
    }
    auto key = NewUUIDv4();
    if (!key) {
        coreFailure(resp, "Hotspot session key not drawn: the random source failed", "Fail to added client");
        return false;
    }
    core::HotSpotUser sent;
    {
        std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
        record->Key = *key;
        sent = *record;
    }
    core::HSResult result = core::InitHSsession(sent);
    if (!result.ok) {
        coreFailure(resp, result.message, "Fail to added client");
        return false;
    }
    logging::Info("New user " + logging::Bounded(login) + " with Key: " + sent.Key + " registered and added");
    logging::Info("Resp adding HS user :" + json::Encode(result.resp));
    return true;
}

// Opens a new hotspot session for a billing user who logged in with his own
// login and password; false when the reply is already written.
bool startBillingUserSession(http::Response& resp, const db::User& user, const std::string& ip) {
    auto key = NewUUIDv4();
    if (!key) {
        coreFailure(resp, "Hotspot session key not drawn: the random source failed", "Fail to start hs session");
        return false;
    }
    auto record = std::make_shared<core::HotSpotUser>();
    record->Login = user.Login;
    record->Password = user.Password;
    record->Key = *key;
    record->IPaddress = ip;
    record->LastUpdate = core::Timestamp::Now();
    const core::HotSpotUser sent = *record;
    captive::StoreCaptiveUser(record);
    core::HSResult result = core::InitHSsession(sent);
    if (!result.ok) {
        coreFailure(resp, result.message, "Fail to start hs session");
        return false;
    }
    logging::Info("New session of user " + sent.Login + " with SessionKey: " + sent.Key + " has started");
    logging::Info("Resp adding HS user :" + json::Encode(result.resp));
    return true;
}

void sendOKLoginMikrotik(http::Response& resp) { writeReply(resp, 200, Reply{{"status", "OK"}}); }

// A router saw the customer at ip: a new address renews the record and
// stores it again in the registration-attempt cache.
void updateRouterAddress(const captive::Record& record, const std::string& ip) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
        if (record->IPaddress != ip) {
            record->IPaddress = ip;
            record->LastUpdate = core::Timestamp::Now();
            changed = true;
        }
    }
    if (changed) captive::UpdTryRegistryCustomer(record);
}

// Renews the record, caches it in the hotspot-user cache and refreshes its
// session in the core.
core::HSResult renewSession(const captive::Record& record) {
    core::HotSpotUser sent;
    {
        std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
        record->LastUpdate = core::Timestamp::Now();
        sent = *record;
    }
    captive::StoreCaptiveUser(record);
    return core::UpdateHSUser(sent);
}

void writeKeepAliveOK(http::Response& resp) { writeReply(resp, 200, Reply{{"update_status", "ok"}}); }

}  // namespace

std::string DrawCaptivePassword() {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

void PostAddClientErrHelper(http::Response& resp, const std::string& message) {
    Reply reply = registrationReply();
    reply["client_register_status"] = "Error";
    reply["client_register_msg"] = message;
    writeReply(resp, 400, reply);
}

void GetTariffUserData(http::Request&, http::Response& resp) {
    SetJsonContentType(resp);
    resp.headers.Set("Access-Control-Allow-Origin", "*");
    std::vector<db::CaptivePortalClientTariff> tariffs;
    std::string error;
    if (!db::GetCaptivePortalCTariffsSettings(tariffs, &error))
        return SendDatabaseFailure(resp, "Captive tariffs not read", error);
    WriteJSON(resp, tariffs, json::kEmptyArray);
}

void PostAddClient(http::Request& req, http::Response& resp) { registerClient(req, resp, false); }

void PostAddClientMikrotik(http::Request& req, http::Response& resp) { registerClient(req, resp, true); }

void PutLoginClient(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    allowCrossOrigin(resp, "*");
    Reply reply{{"result", ""}, {"result_msg", ""}};
    core::CaptiveUserLogin body;
    std::string error;
    if (!json::DecodeFirst(requestJson(req), body, json::Mode::Strict, &error)) {
        logging::Error(logging::Bounded(error));
        reply["result"] = "Error";
        reply["result_msg"] = error;
        writeReply(resp, 400, reply);
        return;
    }
    const std::string ip = body.IPaddress.empty() ? std::string(http::AddressWithoutPort(http::ClientAddressOrUnknown(req))) : body.IPaddress;

    db::User billing;
    const bool billingUser = db::FindUserViaLogin(body.Login, billing, &error);
    // Without knowing whether a billing user has the login, neither the
    // refresh nor a new session can be chosen.
    if (!billingUser && LookupFailed(resp, req, error, body.Login, body.Password)) return;
    captive::Record registered = captive::GetTryRegistry(body.Login);

    if (passwordMatches(registered, body.Password)) {
        {
            std::lock_guard<std::mutex> lock(captive::HotspotRecordLock());
            registered->IPaddress = ip;
            registered->LastUpdate = core::Timestamp::Now();
            registered->IsCardUser = true;
        }
        if (!startRegisteredSession(resp, registered, billingUser, body.Login)) return;
    } else if (billingUser && db::PasswordMatches(billing, body.Password)) {
        if (!startBillingUserSession(resp, billing, ip)) return;
    } else {
        const std::string text = "There is unregistered client: " + body.Login;
        logging::Debug(logging::Bounded(text));
        portal::SendBadRequest(resp, text);
        return;
    }
    reply["client_register_status"] = "OK";
    writeReply(resp, 200, reply);
}

void LoginMikrotik(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    allowCrossOrigin(resp, req.headers.Get("Origin"));
    captive_body::LoginMikrotik body;
    std::string error;
    if (!json::DecodeFirst(requestJson(req), body, json::Mode::Strict, &error)) {
        logging::Info(logging::Bounded(error));
        portal::SendBadRequest(resp, "Bad body");
        return;
    }
    captive::Record registered = captive::GetTryRegistry(body.Login);
    const bool matches = passwordMatches(registered, body.Password);
    db::User owner;
    const bool link = db::FindUserViaHotspotLogin(body.Login, body.Password, owner, &error);
    if (!link && LookupFailed(resp, req, error, body.Login, body.Password)) return;

    if (matches) {
        updateRouterAddress(registered, body.IPaddress);
        // A registered customer without a hotspot link yet asks the core for
        // the hotspot tariff; the answer does not change the reply.
        if (!link) core::AddUserHStariff(captive::CopyRecord(registered));
        sendOKLoginMikrotik(resp);
        return;
    }
    if (link && !registered) {
        auto record = std::make_shared<core::HotSpotUser>();
        record->Login = body.Login;
        record->Password = body.Password;
        record->IPaddress = body.IPaddress;
        record->LastUpdate = core::Timestamp::Now();
        captive::StoreCaptiveUser(record);
        sendOKLoginMikrotik(resp);
        return;
    }
    logging::Debug("Login failure, user not found: " + logging::Bounded(body.Login) + ", or password is incorrect" +
                   ", ip: " + http::IPForLog(req));
    portal::SendBadRequest(resp, "User or password is incorrect");
}

namespace {

constexpr const char* kNoSidInCookie = "There is no sid in coockie";

// The keep-alive's answer when no hotspot login is behind the session.
void refuseNotAuthorized(http::Response& resp, const std::string& sid) {
    portal::SendBadRequest(resp, "User with sid " + sid + " is not authorizated");
}

}  // namespace

void RefuseKeepAlive(http::Request& req, http::Response& resp, db::Ownership outcome) {
    SetJsonContentType(resp);
    if (outcome == db::Ownership::Unknown) return SendInternalError(resp);
    const std::vector<std::string> sids = req.Cookies("sid_customer");
    if (sids.empty()) return portal::SendBadRequest(resp, kNoSidInCookie);
    refuseNotAuthorized(resp, sids.back());
}

void KeepAliveSession(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    const std::vector<std::string> sids = req.Cookies("sid_customer");
    if (sids.empty()) {
        portal::SendBadRequest(resp, kNoSidInCookie);
        return;
    }
    const std::string& sid = sids.back();
    std::shared_ptr<const db::User> user = SessionUser(req);
    if (!user) {
        portal::SendBadRequest(resp, "Request is not permitted");
        return;
    }

    if (user->IsSendKeepAlive) {
        // The hotspot link the log-in found must still be the customer's.
        switch (db::OwnershipOf(user->ID, {db::Owned::HotspotLink, 0, 0, user->HotspotLogin},
                                "Keep-alive of a hotspot session")) {
            case db::Ownership::Own: break;
            case db::Ownership::NotOwn: return refuseNotAuthorized(resp, sid);
            case db::Ownership::Unknown: return SendInternalError(resp);
        }
        captive::Record record = captive::GetCaptiveUser(user->HotspotLogin);
        if (!record) {
            portal::SendBadRequest(resp, kNoRegisteredClient);
            return;
        }
        core::HSResult result = renewSession(record);
        if (!result.ok) {
            portal::SendBadRequest(resp, result.message);
            return;
        }
        writeKeepAliveOK(resp);
        return;
    }

    CacheUserLogin login = GetCacheUserLogin(sid);
    if (login.failed) {
        // The customer may well be logged in: the database did not say.
        SendDatabaseFailure(resp, "Keep-alive of a hotspot session refused, the hotspot link look-up failed",
                            login.text);
        return;
    }
    if (!login.ok) {
        refuseNotAuthorized(resp, sid);
        return;
    }
    captive::Record record = captive::GetTryRegistry(login.text);
    if (!record) {
        portal::SendBadRequest(resp, kNoRegisteredClient);
        return;
    }
    renewSession(record);  // the reply does not depend on the core's answer
    writeKeepAliveOK(resp);
}

}  // namespace portal
