#pragma once
// The customer's profile, services and the account actions the core carries
// out, behind the session check under /customer_api/auth. Every handler
// reads the session's User and never changes it; every change is the core's.
//
// The account actions share one frame (RunAction): Content-Type
// "application/json", the body decoded strictly into the action's record (a
// body that does not decode is logged and gets an empty 200 without asking
// the core), the core call with the session's user id, then {"result":"OK"}
// or 400 {"error":"<message>"}.
//
// An action that takes money from an account or changes its tariff,
// services, state, credit, turbo mode or suspension acts only on what the
// customer holds when it runs: the customer still a live user, the account
// one of his own, a tariff link one of that account's, a service link one of
// his on one of his accounts; the SIR service goes to the basic account of the
// log-in only while it is still his. Otherwise 400 {"error":"Account not
// found"}, a Warn line, and the core is not asked. When the database cannot
// tell: 400 {"error":"Internal error"}, an Error line, and the core is not
// asked either. Payments into an account (the prepaid card) may name any
// account, by a customer who is still a live user.
//
// A transfer's amount and a promised payment's value must be a finite number
// above 0 (a negative transfer would move money out of the receiving
// account): otherwise 400 {"error":"Invalid amount"}, a Warn line naming the
// user, the account(s) and the value, and the core is not asked. Above 0, the
// core decides on limits. (A number JSON holds but a double cannot, 1e400,
// does not decode: the empty 200 of an undecodable body.)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client.hpp"
#include "db/users.hpp"
#include "http/message.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace portal {

// ---- Request bodies of the actions (other keys are ignored) -----------------

struct MoveFundsRequest {
    int64_t AccountIDFrom = 0;
    int64_t AccountIDTo = 0;
    double Amount = 0;
};
JSON_FIELDS(MoveFundsRequest) {
    v("account_id_from", s.AccountIDFrom);
    v("account_id_to", s.AccountIDTo);
    v("amount", s.Amount);
}

struct PromisedPaymentRequest {
    int64_t AccountID = 0;
    double Value = 0;
};
JSON_FIELDS(PromisedPaymentRequest) {
    v("account_id", s.AccountID);
    v("value", s.Value);
}

struct CardPaymentRequest {
    int64_t AccountID = 0;
    int64_t Card = 0;    // the prepaid card's number
    std::string Secret;  // the code the customer typed
};
JSON_FIELDS(CardPaymentRequest) {
    v("account_id", s.AccountID);
    v("card", s.Card);
    v("secret", s.Secret);
}

struct TurboModeRequest {
    int64_t SlinkID = 0;
    int64_t TmsID = 0;
};
JSON_FIELDS(TurboModeRequest) {
    v("slink_id", s.SlinkID);
    v("tms_id", s.TmsID);
}

struct SuspendRequest {
    int64_t AccountID = 0;
    int64_t Start = 0;  // Unix seconds
    int64_t End = 0;
};
JSON_FIELDS(SuspendRequest) {
    v("account_id", s.AccountID);
    v("start", s.Start);
    v("end", s.End);
}

struct ResumeRequest {
    int64_t AccountID = 0;
};
JSON_FIELDS(ResumeRequest) { v("account_id", s.AccountID); }

struct ChangeIntStatusRequest {
    int64_t AccountID = 0;
    int64_t IntStatus = 0;
};
JSON_FIELDS(ChangeIntStatusRequest) {
    v("account_id", s.AccountID);
    v("int_status", s.IntStatus);
}

// The profile edit; UserID is read but the session's id is what counts.
struct ProfileRequest {
    int64_t UserID = 0;
    std::string FullName;
    std::string Email;
    std::string MobileTelephone;
    std::string Password;
};
JSON_FIELDS(ProfileRequest) {
    v("user_id", s.UserID);
    v("full_name", s.FullName);
    v("email", s.Email);
    v("mobile_telephone", s.MobileTelephone);
    v("password", s.Password);
}

struct IndependentConnectRequest {
    int64_t AccountID = 0;
    int64_t SettingID = 0;  // an independent_connect_services row
    int64_t IsUseBonus = 0;
};
JSON_FIELDS(IndependentConnectRequest) {
    v("account_id", s.AccountID);
    v("setting_id", s.SettingID);
    v("is_use_bonus", s.IsUseBonus);
}

// The reply of the required payment.
struct ResponseData {
    double RequiredPayment = 0;
};
JSON_FIELDS(ResponseData) { v("required_payment", s.RequiredPayment); }

// Bits of edit_profile_settings.available_fields.
enum ProfileField : int64_t {
    kFieldPassword = 1,
    kFieldFullName = 2,
    kFieldEmail = 4,
    kFieldMobileTelephone = 8,
};

// ---- The action frame -------------------------------------------------------

// The session's user id; 0 outside the session check.
int64_t SessionUserID(const http::Request& req);
// {"result":"OK"} with a line feed, status 200.
void WriteActionOK(http::Response& resp);
// Success: the action reply. Failure: 400 with fixedFailure when given, else
// the core's message.
void WriteActionResult(http::Response& resp, const core::Result& result, std::string_view fixedFailure = {});

// Decodes the body strictly into out (the first JSON value; null leaves the
// record at zero). On failure the decoder's error is logged (Info or Error) and
// the request is over: nothing is written, the client gets an empty 200.
template <class Body>
bool DecodeActionBody(const http::Request& req, Body& out, logging::Level level = logging::Level::Info) {
    std::string error;
    if (json::DecodeFirst(req.body, out, json::Mode::Strict, &error)) return true;
    if (level == logging::Level::Error) {
        logging::Error(error);
    } else {
        logging::Info(error);
    }
    return false;
}

// The frame of one account action: call(userID, body) makes the core call
// and returns its standard result.
template <class Body, class Call>
void RunAction(http::Request& req, http::Response& resp, Call&& call, std::string_view fixedFailure = {}) {
    resp.headers.Set("Content-Type", "application/json");
    const int64_t userID = SessionUserID(req);
    Body body;
    if (!DecodeActionBody(req, body)) return;
    const core::Result result = call(userID, body);
    WriteActionResult(resp, result, fixedFailure);
}

// ---- Ownership ----------------------------------------------------------------

// The refusal of an action on an account (or service link) that is not the
// customer's own.
inline constexpr const char* kAccountNotFound = "Account not found";

// Nothing when the user, still live, holds the item as the database has it
// now (db::OwnershipOf). Otherwise the action's refusal: AccountNotFound (a
// Warn line naming the item and the user) for one that is not his,
// {false, "Internal error"} (an Error line) when the database could not
// tell: never "not found" for a look-up that failed. Every check of what a
// request names goes through here.
std::optional<core::Result> RefuseUnlessHeld(int64_t userID, const db::OwnedItem& item,
                                             std::string_view refused = "Account action");
// RefuseUnlessHeld for an account, and for a service link.
std::optional<core::Result> RefuseForeignAccount(int64_t userID, int64_t accountID,
                                                 std::string_view refused = "Account action");
std::optional<core::Result> RefuseForeignServiceLink(int64_t userID, int64_t slinkID);
// {false, kAccountNotFound}: an action's reply 400 {"error":"Account not found"}.
core::Result AccountNotFound();
// What an ownership check's outcome other than Own refuses: AccountNotFound
// for NotOwn, {false, "Internal error"} for Unknown.
core::Result RefusalOf(db::Ownership outcome);

// ---- Refusals of a customer who is gone (portal::Refusal) --------------------

// The account actions' (and the tariff change's) refusal, as for an account
// that is not his: with Content-Type "application/json", 400
// {"error":"Account not found"}, or {"error":"Internal error"}.
void RefuseAccountAction(http::Request& req, http::Response& resp, db::Ownership outcome);
// The card payment's one refusal, 400 "Card number or pin is invalid".
void RefuseCardPayment(http::Request& req, http::Response& resp, db::Ownership outcome);
// PUT /profile: as for a stored user not found, nothing written (an empty
// 200 of type application/json); 400 "Internal error" when the database failed.
void RefuseProfileEdit(http::Request& req, http::Response& resp, db::Ownership outcome);
// GET /requiredpayment: 400 "Account does not belong to customer", or
// "Internal error".
void RefuseRequiredPayment(http::Request& req, http::Response& resp, db::Ownership outcome);
// GET /24tv_subscriptions: "[]", as for a customer without subscriptions;
// 400 "Internal error" when the database failed.
void Refuse24TVSubscriptions(http::Request& req, http::Response& resp, db::Ownership outcome);

// The refusal of a transfer amount or promised-payment value that is not a
// finite number above 0.
inline constexpr const char* kInvalidAmount = "Invalid amount";
// {false, kInvalidAmount}: an action's reply 400 {"error":"Invalid amount"}.
core::Result InvalidAmount();

// ---- Handlers (all under /customer_api/auth) --------------------------------

// GET /profile: the user as the database has it, with accounts and their
// services, tariff links and the totals; password always "".
void GetProfile(http::Request& req, http::Response& resp);
// PUT /profile: the fields the customer's group may edit, through the core.
void PutProfile(http::Request& req, http::Response& resp);
// GET /services: the customer's service links (null when none).
//
// Every read of the database here tells a failure (any error but no rows)
// from an answer: 400 {"error":"Internal error"} and an Error line naming the
// step (SendDatabaseFailure), never an empty profile, list or "0".
void GetServices(http::Request& req, http::Response& resp);

void PostMoveFunds(http::Request& req, http::Response& resp);
void PostPromisedPayment(http::Request& req, http::Response& resp);
// Every refusal reads "Card number or pin is invalid".
void PostCardPayment(http::Request& req, http::Response& resp);
void PostTurboMode(http::Request& req, http::Response& resp);
void PostSuspendAccount(http::Request& req, http::Response& resp);
void PostResumeAccount(http::Request& req, http::Response& resp);
void PostChangeAccountIntStatus(http::Request& req, http::Response& resp);

// POST /sir_connect_service: connects the service to the basic account.
void PostSIRConnectService(http::Request& req, http::Response& resp);
// GET /is_allowed_sir_connect_service: "1" when the service is offered and
// the customer does not have it yet, else "0".
void GetSIRConnectService(http::Request& req, http::Response& resp);

// POST /independent_connect_services: the service and/or tariff of a row.
void PostIndependentConnectServices(http::Request& req, http::Response& resp);
// DELETE /independent_connect_services?slink_id=N
void DeleteIndependentConnectServices(http::Request& req, http::Response& resp);

// GET /requiredpayment?account_id=N: for one of the session's accounts only,
// while it is still the live customer's own.
void GetRequiredPayment(http::Request& req, http::Response& resp);
// GET /download_doc?doc_type=&invoice_id=&file_type=: the file's bytes.
void DownloadDoc(http::Request& req, http::Response& resp);
// GET /24tv_subscriptions: the IPTV operator's replies, one per subscription,
// joined into a JSON list; "[]" when the service is off, has no key, or the
// operator fails. A database that cannot answer: 400 "Internal error" and
// the operator is not asked.
void Get24TVSubscriptions(http::Request& req, http::Response& resp);

}  // namespace portal
