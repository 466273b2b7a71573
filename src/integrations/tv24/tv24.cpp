#include "integrations/tv24/tv24.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/redact.hpp"
#include "text/strconv.hpp"
#include "core/customer.hpp"
#include "db/database.hpp"
#include "db/settings.hpp"
#include "db/users.hpp"
#include "http/basic_auth.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace tv24 {

namespace {

// ---- Replies ----------------------------------------------------------------

struct AuthGoodResponse {
    int64_t UserID = 0;
};
JSON_FIELDS(AuthGoodResponse) { v("user_id", s.UserID); }

struct AuthBadResponse {
    int64_t Status = -1;
    int64_t Err = -1;
    std::string ErrMsg;
};
JSON_FIELDS(AuthBadResponse) {
    v("status", s.Status);
    v("err", s.Err);
    v("errmsg", s.ErrMsg);
}

struct ContGoodResponse {
    std::string ID;
    int64_t Status = 1;
};
JSON_FIELDS(ContGoodResponse) {
    v("id", s.ID);
    v("status", s.Status);
}

struct PacketGoodResponse {
    int64_t Status = 1;
};
JSON_FIELDS(PacketGoodResponse) { v("status", s.Status); }

// The failure of cont and packet, and both outcomes of delete_subscription.
struct StatusResponse {
    int64_t Status = -1;
    std::string ErrMsg;
};
JSON_FIELDS(StatusResponse) {
    v("status", s.Status);
    v("errmsg", s.ErrMsg);
}

// ---- The packet request -------------------------------------------------------

struct TvUser {
    int64_t ID = 0;
    std::string ProviderUID;  // the customer's user id here, in decimal
};
JSON_FIELDS(TvUser) {
    v("id", s.ID);
    v("provider_uid", s.ProviderUID);
}

struct TvPacket {
    int64_t ID = 0;
    std::string Price;
    std::string Name;
    bool IsBase = false;
};
JSON_FIELDS(TvPacket) {
    v("id", s.ID);
    v("price", s.Price);
    v("name", s.Name);
    v("is_base", s.IsBase);
}

struct PacketRequest {
    TvUser User;
    TvPacket Packet;
    std::string Type;
};
JSON_FIELDS(PacketRequest) {
    v("user", s.User);
    v("packet", s.Packet);
    v("type", s.Type);
}

// One compact JSON line with status 200; the content type is left to the server.
template <class T>
void reply(http::Response& resp, const T& record) {
    resp.status = 200;
    resp.body = json::Encode(record);
    resp.body.push_back('\n');
}

void replyAuthFailure(http::Response& resp, const std::string& message) {
    AuthBadResponse bad;
    bad.ErrMsg = message;
    reply(resp, bad);
}

void replyFailure(http::Response& resp, const std::string& message) {
    StatusResponse bad;
    bad.ErrMsg = message;
    reply(resp, bad);
}

using FailureReply = void (*)(http::Response&, const std::string&);

// ---- The gate every request passes ----------------------------------------------

constexpr const char* kDisabled = "24tv is disabled";
constexpr const char* kBasicAuthFailed = "Basic auth failed";
constexpr const char* kInternalError = "Internal error";

// A database that could not answer: an Error line naming the step and the
// failure, the endpoint's failure record with "Internal error". Never "not
// found" or "disabled": the database did not say.
void databaseFailure(http::Response& resp, FailureReply fail, const std::string& step, const std::string& error) {
    logging::Error("24TV request refused, " + step + ": " + error);
    fail(resp, kInternalError);
}

// A setting of the gate: true with its value ("" when it is not set); false
// when the database could not answer (the reply is written).
bool gateSetting(http::Response& resp, FailureReply fail, const char* name, std::string& value) {
    std::string error;
    if (db::FindOrvexSetting(name, value, &error) != db::Lookup::Failed) return true;
    databaseFailure(resp, fail, std::string("the setting ") + name + " could not be read", error);
    return false;
}

// The switch, then the operator's credentials. A refusal is logged and
// answered with the endpoint's failure record.
bool passGate(const http::Request& req, http::Response& resp, FailureReply fail) {
    std::string enabled;
    if (!gateSetting(resp, fail, "24tv_is_enabled", enabled)) return false;
    if (enabled != "1") {
        logging::Error(kDisabled);
        fail(resp, kDisabled);
        return false;
    }
    std::string login, password;
    if (!gateSetting(resp, fail, "24tv_login", login) || !gateSetting(resp, fail, "24tv_password", password))
        return false;
    const bool haveLogin = !login.empty();
    const bool havePassword = !password.empty();
    const auto creds = http::BasicAuth(req);
    // The password is looked at only once the user name matched.
    const bool passed = creds && haveLogin && havePassword && http::ConstantTimeEquals(creds->user, login) &&
                        http::ConstantTimeEquals(creds->password, password);
    if (!passed) {
        logging::Error(kBasicAuthFailed);
        fail(resp, kBasicAuthFailed);
        return false;
    }
    return true;
}

// The first value of a query parameter; present also with an empty value.
std::optional<std::string> queryParam(const http::Values& query, std::string_view name) {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

// Reads each named parameter in order; the first missing one is logged and
// answered with "Not found <name> in request".
template <size_t N>
bool requireParams(const http::Request& req, http::Response& resp, FailureReply fail,
                   const char* const (&names)[N], std::string (&values)[N]) {
    const http::Values query = req.QueryValues();
    for (size_t i = 0; i < N; ++i) {
        auto value = queryParam(query, names[i]);
        if (!value) {
            const std::string message = std::string("Not found ") + names[i] + " in request";
            logging::Error(message);
            fail(resp, message);
            return false;
        }
        values[i] = std::move(*value);
    }
    return true;
}

// A decimal whole number, 0 when the text is not one.
int64_t intOrZero(const std::string& text) {
    int64_t v = 0;
    if (!text::ParseInt(text, v, nullptr)) v = 0;
    return v;
}

double floatOrZero(const std::string& text) {
    double v = 0;
    if (!text::ParseFloat(text, v, nullptr)) v = 0;
    return v;
}

bool hasDigit(const std::string& text) {
    for (char c : text)
        if (c >= '0' && c <= '9') return true;
    return false;
}

void replyUser(http::Response& resp, const db::User& user) {
    logging::Info("User found");
    AuthGoodResponse good;
    good.UserID = user.ID;
    reply(resp, good);
}

}  // namespace

void AuthCustomer(http::Request& req, http::Response& resp) {
    logging::Info("Got 24TV auth request");
    if (!passGate(req, resp, replyAuthFailure)) return;
    static const char* const kNames[] = {"ip", "phone"};
    std::string values[2];
    if (!requireParams(req, resp, replyAuthFailure, kNames, values)) return;
    const std::string& ip = values[0];
    const std::string& phone = values[1];

    db::User user;
    std::string error;
    if (db::FindUserViaStaticIP(ip, user, &error, db::AccountsStep::Skip)) {
        replyUser(resp, user);
        return;
    }
    if (!db::IsNoRows(error))
        return databaseFailure(resp, replyAuthFailure, "the user look-up by address failed", error);
    // A number without digits would match every stored number without
    // digits (an empty one among them): it names nobody.
    if (!hasDigit(phone)) {
        logging::Info("User not found");
        replyAuthFailure(resp, "User not found");
        return;
    }
    if (db::FindUserViaPhoneNew(phone, user, &error, db::AccountsStep::Skip)) {
        replyUser(resp, user);
        return;
    }
    // Only a database that cannot compare the digits falls back to the exact
    // text; one that cannot answer that either is a failure, not "not found".
    if (!db::IsNoRows(error)) {
        if (db::FindUserViaPhone(phone, user, &error, db::AccountsStep::Skip)) {
            replyUser(resp, user);
            return;
        }
        if (!db::IsNoRows(error))
            return databaseFailure(resp, replyAuthFailure, "the user look-up by phone failed", error);
    }
    logging::Info("User not found");
    replyAuthFailure(resp, "User not found");
}

void Cont(http::Request& req, http::Response& resp) {
    logging::Info("Got 24TV cont(charge) request");
    if (!passGate(req, resp, replyFailure)) return;
    static const char* const kNames[] = {"user_id", "sum", "cont_id", "trf_id", "message"};
    std::string values[5];
    if (!requireParams(req, resp, replyFailure, kNames, values)) return;

    // The core judges the user id: no lookup here.
    core::CustomServicePayment payment;
    payment.UserID = intOrZero(values[0]);
    payment.Amount = floatOrZero(values[1]);
    payment.Mark = values[2];
    payment.ServiceKey = values[3];
    payment.ServiceName = values[4];
    payment.Comment = values[4];
    // One call, never repeated: a charge whose reply never came may stand.
    const core::Result result = core::MakeCustomServicePayment(payment);
    if (!result.ok) {
        logging::Error("Core payment failed");
        replyFailure(resp, "Payment failed");
        return;
    }
    logging::Error("Payment sent");
    ContGoodResponse good;
    good.ID = values[2];
    reply(resp, good);
}

void Packet(http::Request& req, http::Response& resp) {
    logging::Info("Got 24TV packet(charge) request");
    if (!passGate(req, resp, replyFailure)) return;
    PacketRequest request;
    std::string error;
    if (!json::DecodeFirst(req.body, request, json::Mode::Strict, &error)) {
        logging::Error(logging::Bounded(error));
        replyFailure(resp, "Bad request");
        return;
    }
    db::User user;
    if (!db::FindUserViaID(intOrZero(request.User.ProviderUID), user, &error, db::AccountsStep::Skip)) {
        if (!db::IsNoRows(error)) return databaseFailure(resp, replyFailure, "the user look-up failed", error);
        logging::Error("User not found");
        replyFailure(resp, "Bad request");
        return;
    }
    const core::Result result = core::Connect24TVService(user.BasicAccount, request.Packet.ID);
    if (!result.ok) {
        logging::Error(result.message);
        replyFailure(resp, result.message);
        return;
    }
    logging::Info("Service was connected");
    reply(resp, PacketGoodResponse{});
}

void DeleteSubscription(http::Request& req, http::Response& resp) {
    logging::Info("Got 24TV delete subscription request");
    if (!passGate(req, resp, replyFailure)) return;
    static const char* const kNames[] = {"user_id", "sub_id"};
    std::string values[2];
    if (!requireParams(req, resp, replyFailure, kNames, values)) return;
    const core::Result result = core::Remove24TVService(intOrZero(values[0]), values[1]);
    if (!result.ok) {
        logging::Error(result.message);
        replyFailure(resp, "Can't remove service");
        return;
    }
    logging::Debug("24TV service was deleted");
    StatusResponse good;
    good.Status = 1;
    reply(resp, good);
}

}  // namespace tv24
