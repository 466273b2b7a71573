/*
 * Answers the signed-in customer's requests: reading and editing the profile, moving money,
 * suspending and resuming accounts, connecting and removing services, and fetching documents and
 * IPTV subscriptions. The customer's id comes from the session. Handlers that act on an account or
 * service link named in the request, card payments aside, ask the database whether that customer
 * holds it, and this must come before the call into core that changes something. A core::Result
 * carries both refusals and core's own outcomes, and WriteActionResult turns it into a 200 or a
 * bad request. Account actions hand RunAction a lambda that returns such a result, while the other
 * handlers write their replies themselves.
 */
#include "portal/profile.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "log/redact.hpp"
#include "text/strconv.hpp"
#include "core/customer.hpp"
#include "db/services.hpp"
#include "db/settings.hpp"
#include "http/client.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"

namespace portal {

namespace {

constexpr const char* kEditProfileNotAllowed = "Edit profile not allowed";
constexpr const char* kEditProfileFetchFailed = "Error while fetching settings edit profile";
constexpr const char* kSIRFailed = "Failed activate socially significant resources service";
constexpr const char* kMissedParam = "Check Url Param, one of then is missed";
constexpr const char* kEmptyList = "[]";
// Used both by PostCardPayment and by RefuseCardPayment, so the two ways of refusing a card read
// the same.
constexpr const char* kCardPaymentRefused = "Card number or pin is invalid";
constexpr const char* kForeignAccount = "Account does not belong to customer";

// The first value as an integer; 0 when it is none.
int64_t intOrZero(const std::vector<std::string>& values) {
    int64_t n = 0;
    // Only the first of repeated values counts. The emptiness test must stay first, because
    // front() on an empty vector is undefined.
    if (values.empty() || !text::ParseInt(values.front(), n, nullptr)) return 0;
    return n;
}

// Rounds towards minus infinity, so a debt is shown slightly larger: 12.349 gives 1234.9, then
// 1234, then 12.34, but -12.341 gives -1234.1, then -1235, then -12.35.
double floorCents(double v) { return std::floor(v * 100) / 100; }
// Any part of a cent counts as a whole one: 10.001 gives 1000.1, then 1001, then 10.01.
double ceilCents(double v) { return std::ceil(v * 100) / 100; }

// An amount as the log shows numbers.
std::string amountText(double v) {
    std::string text;
    // The amounts logged here are those amountAboveZero refused, so they can be NaN or infinite,
    // for which JSON has no number. The fallback still gives the log line some text.
    if (!json::Marshal(v, text)) text = std::to_string(v);
    return text;
}

// Whether an amount of money to move or to grant is a finite number above 0.
// A transfer of a negative amount would run the other way, out of the
// receiving account into the one the ownership check passed.
bool amountAboveZero(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

// ---- The action frame -------------------------------------------------------

int64_t SessionUserID(const http::Request& req) {
    // Without a session user the id is 0. Callers do not test for that; they pass the 0 on to the
    // look-ups and ownership checks.
    auto user = SessionUser(req);
    return user ? user->ID : 0;
}

void WriteActionOK(http::Response& resp) {
    // Only status and body are set here. The JSON content type has to come from the caller, as
    // PostSIRConnectService and DeleteIndependentConnectServices set it at their start.
    resp.status = 200;
    resp.body = "{\"result\":\"OK\"}\n";
}

void WriteActionResult(http::Response& resp, const core::Result& result, std::string_view fixedFailure) {
    if (result.ok) {
        WriteActionOK(resp);
        return;
    }
    // A non-empty fixedFailure replaces the result's own message, so the client cannot tell one
    // cause from another. With an empty one the message reaches the client word for word, so it
    // must be fit to be shown.
    portal::SendBadRequest(resp, fixedFailure.empty() ? std::string_view(result.message) : fixedFailure);
}

// ---- Ownership of what an action changes -------------------------------------

core::Result RefusalOf(db::Ownership outcome) {
    // Only NotOwn reads as "not found"; anything else becomes an internal error, so that a
    // database that gave no answer is not reported as a missing account. Own would end up there
    // too, which is why RefuseUnlessHeld tests for it before calling.
    return outcome == db::Ownership::NotOwn ? AccountNotFound() : core::Result{false, kInternalError};
}

// An empty optional means "go ahead", a filled one is the refusal to send. Hence the callers'
// pattern: if (auto refusal = ...) return *refusal. Testing it the other way round would let
// foreign items through.
std::optional<core::Result> RefuseUnlessHeld(int64_t userID, const db::OwnedItem& item, std::string_view refused) {
    const db::Ownership outcome = db::OwnershipOf(userID, item, refused);
    if (outcome == db::Ownership::Own) return std::nullopt;
    return RefusalOf(outcome);
}

std::optional<core::Result> RefuseForeignAccount(int64_t userID, int64_t accountID, std::string_view refused) {
    return RefuseUnlessHeld(userID, {db::Owned::Account, accountID}, refused);
}

std::optional<core::Result> RefuseForeignServiceLink(int64_t userID, int64_t slinkID) {
    return RefuseUnlessHeld(userID, {db::Owned::ServiceLink, slinkID});
}

// GetRequiredPayment recognises this refusal by comparing its message with kAccountNotFound, so
// the text has to remain that constant.
core::Result AccountNotFound() { return core::Result{false, kAccountNotFound}; }

// ---- Refusals of a customer who is gone ---------------------------------------

void RefuseAccountAction(http::Request&, http::Response& resp, db::Ownership outcome) {
    SetJsonContentType(resp);
    WriteActionResult(resp, RefusalOf(outcome));
}

void RefuseCardPayment(http::Request&, http::Response& resp, db::Ownership outcome) {
    SetJsonContentType(resp);
    // RefusalOf never returns an ok result, so the fixed text is sent for NotOwn and Unknown
    // alike.
    WriteActionResult(resp, RefusalOf(outcome), kCardPaymentRefused);
}

void RefuseProfileEdit(http::Request&, http::Response& resp, db::Ownership outcome) {
    SetJsonContentType(resp);
    // For NotOwn nothing but the content type is set, which is also how PutProfile ends when the
    // user's row is gone.
    if (outcome == db::Ownership::Unknown) SendInternalError(resp);
}

void RefuseRequiredPayment(http::Request&, http::Response& resp, db::Ownership outcome) {
    // NotOwn gets the same text GetRequiredPayment uses for an account outside the session, so
    // both paths look alike to the client.
    portal::SendBadRequest(resp, outcome == db::Ownership::NotOwn ? kForeignAccount : kInternalError);
}

void Refuse24TVSubscriptions(http::Request&, http::Response& resp, db::Ownership outcome) {
    // Must come before the empty list: a customer who is gone has no subscriptions, but an
    // unanswered look-up says nothing about them.
    if (outcome == db::Ownership::Unknown) return SendInternalError(resp);
    resp.status = 200;
    resp.body = kEmptyList;
}

core::Result InvalidAmount() { return core::Result{false, kInvalidAmount}; }

// ---- Profile and services ---------------------------------------------------

void GetProfile(http::Request& req, http::Response& resp) {
    // Everything is read into locals first (user, accounts, services of each account, tariffs) and
    // the reply is written only at the end. A look-up that fails halfway therefore cannot leave
    // half a profile in the response.
    auto session = SessionUser(req);
    const int64_t userID = session ? session->ID : 0;
    db::User user;
    std::string error;
    // The accounts are read once, below, where their failure is reported. A
    // user or an account that is not there (deleted meanwhile) ends the
    // request as before; a database that could not answer is an error.
    if (!db::FindUserViaID(userID, user, &error, db::AccountsStep::Skip)) {
        if (!db::IsNoRows(error)) return SendDatabaseFailure(resp, "Profile not read, the user look-up failed", error);
        logging::Info(error);
        return;
    }
    std::vector<db::Account> accounts;
    if (!db::FindUserAccountsViaID(userID, accounts, &error)) {
        if (!db::IsNoRows(error))
            return SendDatabaseFailure(resp, "Profile not read, the accounts look-up failed", error);
        logging::Info(error);
        return;
    }
    double balance = 0, credit = 0, monthly = 0;
    // Stays true only while each account has InternetStatus 1. Statuses 1, 1, 0 make the whole
    // customer inactive, and an empty account list would leave it true.
    bool active = true;
    for (auto& account : accounts) {
        std::vector<db::Service> services;
        if (!db::FindServicesViaAccountID(account.ID, services, &error))
            return SendDatabaseFailure(resp, "Profile not read, the services look-up failed", error);
        balance += account.Balance;
        credit += account.Credit;
        // A service counts by its cost times its coefficient: a cost of 300 with a coefficient of
        // 0.5 adds 150 to the monthly sum.
        for (const auto& s : services) monthly += s.Cost * s.PeriodicCostCoef;
        if (account.InternetStatus != 1) active = false;
        // Moves the list out of the local, so it has to follow the loop that sums the costs. The
        // account is held by reference, so the services travel with it when the accounts are moved
        // into the user below.
        account.Services = std::move(services);
    }
    std::vector<db::Tariff> tariffs;
    if (!db::FindUserTarrifsViaUserID(userID, tariffs, &error))
        return SendDatabaseFailure(resp, "Profile not read, the tariffs look-up failed", error);

    user.Accounts = std::move(accounts);
    user.Tariffs = std::move(tariffs);
    // The totals are rounded once, after summing. Two balances of 1.006 give 2.012 and so 2.01;
    // rounding each first would give 2.00.
    user.Balance = floorCents(balance);
    user.Credit = floorCents(credit);
    user.Payment_in_month = floorCents(monthly);
    user.IsActive = active;
    // Comes from the session, not from the user's row, and is false without a session.
    user.IsSendKeepAlive = session && session->IsSendKeepAlive;
    // The look-up fills in the stored password, which PutProfile relies on. It and the hotspot
    // login must be cleared before WriteJSON serialises the user, or they would go to the browser.
    user.Password.clear();
    user.HotspotLogin.clear();
    SetJsonContentType(resp);
    WriteJSON(resp, user);
}

void PutProfile(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    auto session = SessionUser(req);
    const int64_t userID = session ? session->ID : 0;

    std::string allowed, error;
    // A setting that does not exist is a refusal with the look-up's own text; a setting that could
    // not be read is a database failure. Only Found goes on to the value.
    switch (db::FindOrvexSetting("customer_portal_edit_profile", allowed, &error)) {
        case db::Lookup::Found:
            break;
        case db::Lookup::Missing:
            portal::SendBadRequest(resp, error);
            return;
        case db::Lookup::Failed:
            return SendDatabaseFailure(resp, "Edit profile refused, the switch could not be read", error);
    }
    // Exactly "1" switches editing on; any other text, the empty one included, refuses.
    if (allowed != "1") {
        portal::SendBadRequest(resp, kEditProfileNotAllowed);
        return;
    }
    std::vector<db::EditProfileSettings> rows;
    if (!db::GetEditProfileSettings(rows, &error)) {
        logging::Error(std::string(kEditProfileFetchFailed) + ": " + error);
        portal::SendBadRequest(resp, kEditProfileFetchFailed);
        return;
    }
    // The customer's groups decide which row applies, and that row decides which fields may be
    // changed. Without a session the group list is empty.
    const db::EditProfileSettings* row = FirstMatchingRow(rows, session ? session->Groups : std::vector<int64_t>{});
    // A matching row that opens no field is treated like no row at all. The log gives the reason,
    // the client only learns that editing is not allowed.
    if (!row || row->AvailableFields == 0) {
        logging::Error("Edit profile setting does not have available fields");
        portal::SendBadRequest(resp, kEditProfileNotAllowed);
        return;
    }
    // One bit for each editable field: a set bit lets the body's value through, a clear one keeps
    // what is stored.
    const int64_t mask = row->AvailableFields;

    ProfileRequest body;
    if (!DecodeActionBody(req, body, logging::Level::Error)) return;
    // The stored user is needed because core::EditProfile gets a complete profile, including the
    // fields this customer may not change.
    db::User stored;
    if (!db::FindUserViaID(userID, stored, &error, db::AccountsStep::Skip)) {
        if (!db::IsNoRows(error))
            return SendDatabaseFailure(resp, "Edit profile refused, the user look-up failed", error);
        logging::Error(error);
        return;
    }

    core::UserProfile profile;
    profile.UserID = userID;
    // If only the e-mail bit is set, the e-mail comes from the body while name and telephone are
    // sent back as stored, so whatever the body says about them is ignored. An open field takes
    // the body's value even when that is empty.
    profile.FullName = (mask & kFieldFullName) ? body.FullName : stored.Full_name;
    profile.Email = (mask & kFieldEmail) ? body.Email : stored.Email;
    profile.MobileTelephone = (mask & kFieldMobileTelephone) ? body.MobileTelephone : stored.MobileTelephone;
    // Unlike the other fields, an empty password means "keep the old one". The stored password is
    // then sent again, which is possible only if it could be deciphered; a new password needs no
    // such test.
    if ((mask & kFieldPassword) && !body.Password.empty()) {
        profile.Password = body.Password;
    } else if (stored.PasswordUnknown) {
        // Sending the empty text would set an empty password in the core.
        logging::Error("Edit profile refused: the stored password of user " + std::to_string(userID) +
                       " could not be deciphered");
        portal::SendBadRequest(resp, kInternalError);
        return;
    } else {
        profile.Password = stored.Password;
    }
    WriteActionResult(resp, core::EditProfile(profile));
}

void GetServices(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    std::vector<db::Service> services;
    std::string error;
    // The user id alone selects the services, so no ownership check is needed: nothing in the
    // request names an account.
    if (!db::FindServicesViaUserID(SessionUserID(req), services, &error))
        return SendDatabaseFailure(resp, "Services not read", error);
    WriteJSON(resp, services);
}

// ---- Account actions --------------------------------------------------------

void PostMoveFunds(http::Request& req, http::Response& resp) {
    RunAction<MoveFundsRequest>(req, resp, [](int64_t userID, const MoveFundsRequest& b) {
        // Judged before the ownership check, so an amount of 0, -5 or NaN is refused without
        // asking the database.
        if (!amountAboveZero(b.Amount)) {
            logging::Warn("Account action refused, transfer amount " + amountText(b.Amount) + " from account " +
                          std::to_string(b.AccountIDFrom) + " to account " + std::to_string(b.AccountIDTo) +
                          " of user " + std::to_string(userID) + " is not above 0");
            return InvalidAmount();
        }
        // Money may go to any account, but only out of one's own.
        if (auto refusal = RefuseForeignAccount(userID, b.AccountIDFrom)) return *refusal;
        return core::MoveFunds({b.AccountIDFrom, b.AccountIDTo, b.Amount, userID});
    });
}

void PostPromisedPayment(http::Request& req, http::Response& resp) {
    RunAction<PromisedPaymentRequest>(req, resp, [](int64_t userID, const PromisedPaymentRequest& b) {
        if (!amountAboveZero(b.Value)) {
            logging::Warn("Account action refused, promised payment value " + amountText(b.Value) + " on account " +
                          std::to_string(b.AccountID) + " of user " + std::to_string(userID) + " is not above 0");
            return InvalidAmount();
        }
        if (auto refusal = RefuseForeignAccount(userID, b.AccountID)) return *refusal;
        // The request is filled by position, and the order differs between the core calls: the
        // user comes first here and in CardPayment, the account first in SuspendAccount and
        // ResumeAccount. Ids put in the wrong order may still compile.
        return core::PromisedPayment({userID, b.AccountID, b.Value});
    });
}

void PostCardPayment(http::Request& req, http::Response& resp) {
    RunAction<CardPaymentRequest>(
        req, resp,
        // Into any account: the route runs only for a customer who is still one.
        [](int64_t userID, const CardPaymentRequest& b) {
            return core::CardPayment({userID, b.AccountID, b.Card, b.Secret});
        },
        kCardPaymentRefused);
}

void PostTurboMode(http::Request& req, http::Response& resp) {
    RunAction<TurboModeRequest>(req, resp, [](int64_t userID, const TurboModeRequest& b) {
        // The body names a service link rather than an account, so the link itself is what the
        // customer must hold.
        if (auto refusal = RefuseForeignServiceLink(userID, b.SlinkID)) return *refusal;
        return core::TurboMode({b.SlinkID, userID, b.TmsID});
    });
}

void PostSuspendAccount(http::Request& req, http::Response& resp) {
    RunAction<SuspendRequest>(req, resp, [](int64_t userID, const SuspendRequest& b) {
        if (auto refusal = RefuseForeignAccount(userID, b.AccountID)) return *refusal;
        return core::SuspendAccount({b.AccountID, userID, b.Start, b.End});
    });
}

void PostResumeAccount(http::Request& req, http::Response& resp) {
    RunAction<ResumeRequest>(req, resp, [](int64_t userID, const ResumeRequest& b) {
        if (auto refusal = RefuseForeignAccount(userID, b.AccountID)) return *refusal;
        return core::ResumeAccount({b.AccountID, userID});
    });
}

void PostChangeAccountIntStatus(http::Request& req, http::Response& resp) {
    RunAction<ChangeIntStatusRequest>(req, resp, [](int64_t userID, const ChangeIntStatusRequest& b) {
        if (auto refusal = RefuseForeignAccount(userID, b.AccountID)) return *refusal;
        return core::ChangeAccountIntStatus({b.AccountID, userID, b.IntStatus});
    });
}

// ---- Socially significant resources ----------------------------------------

void PostSIRConnectService(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    auto session = SessionUser(req);
    // The account is taken from the session, not from the request. Without a session both ids are
    // 0 and still go through the ownership check below.
    const int64_t basicAccount = session ? session->BasicAccount : 0;
    // The basic account as the log-in saw it: still the live customer's own?
    if (auto refusal = RefuseForeignAccount(session ? session->ID : 0, basicAccount)) {
        WriteActionResult(resp, *refusal);
        return;
    }
    core::SIRResult result = core::ConnectSIRService(basicAccount);
    if (!result.ok) {
        // The core's own error goes to the log only; the client gets the fixed text.
        logging::Error(std::string(kSIRFailed) + ": " + result.error);
        portal::SendBadRequest(resp, kSIRFailed);
        return;
    }
    WriteActionOK(resp);
}

void GetSIRConnectService(http::Request& req, http::Response& resp) {
    std::string enabled, serviceText, error;
    const db::Lookup on = ReadVariable(resp, "sir_is_enabled", enabled);
    // Leaves before the 200 and the "0" below are set, so the reply stays as ReadVariable left it.
    if (on == db::Lookup::Failed) return;
    resp.status = 200;
    // The answer is "1" when the service can be offered and "0" when not. Setting "0" up front
    // lets the early returns below for a missing or unusable setting end with a valid reply.
    resp.body = "0";
    // Only "0" or a missing setting switches this off; any other text counts as on, unlike
    // 24tv_is_enabled, which has to be "1".
    if (on == db::Lookup::Missing || enabled == "0") return;
    const db::Lookup service = ReadVariable(resp, "sir_service_id", serviceText);
    if (service == db::Lookup::Failed) return;
    int64_t serviceID = 0;
    if (service == db::Lookup::Missing || !text::ParseInt(serviceText, serviceID, nullptr)) return;
    bool held = false;
    if (!db::FindSIRServiceViaUserID(serviceID, SessionUserID(req), held, &error))
        return SendDatabaseFailure(resp, "Socially significant resources service not looked up", error);
    // Only a customer without the service is offered it: with the switch on and a readable service
    // id, held gives "0" and not held gives "1".
    if (!held) resp.body = "1";
}

// ---- Services a customer connects and removes -------------------------------

void PostIndependentConnectServices(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    auto session = SessionUser(req);
    const int64_t userID = session ? session->ID : 0;
    IndependentConnectRequest body;
    if (!DecodeActionBody(req, body, logging::Level::Error)) return;
    db::IndependentConnectServices row;
    std::string error;
    // No such row is logged (at Error) where it is read; the request then ends.
    if (!db::GetIndependentConnectService(body.SettingID, row, &error)) {
        if (!db::IsNoRows(error))
            SendDatabaseFailure(resp, "Independent connect setting " + std::to_string(body.SettingID) +
                                          " could not be read", error);
        return;
    }
    // Only what the operator offers the customer's groups: a row switched
    // off, or of another group, is refused as an unknown one.
    bool offered = row.Enabled && row.GroupID == 0;
    if (row.Enabled && session)
        for (int64_t g : session->Groups) offered = offered || g == row.GroupID;
    if (!offered) {
        logging::Error("Independent connect setting " + std::to_string(row.ID) + " is not offered to user " +
                       std::to_string(userID) + " (switched off or of another group)");
        return;
    }
    if (auto refusal = RefuseForeignAccount(userID, body.AccountID)) {
        WriteActionResult(resp, *refusal);
        return;
    }
    // This is the reply when the row has neither a service id nor a tariff id above 0. Otherwise
    // core's result takes its place.
    core::Result outcome{false, "Setting is incorrect"};
    if (row.ServiceID > 0)
        outcome = core::ConnectService({body.AccountID, userID, row.ServiceID, body.IsUseBonus});
    if (row.TariffID > 0)
        outcome = core::ConnectTariff({body.AccountID, userID, row.TariffID, body.IsUseBonus});
    WriteActionResult(resp, outcome);
}

void DeleteIndependentConnectServices(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    bool present = false;
    const auto values = QueryValues(req, "slink_id", present);
    // Without the parameter nothing is sent beyond the content type. The front() below relies on a
    // present parameter having at least one value.
    if (!present) {
        logging::Error("Not found slink_id in request");
        return;
    }
    int64_t slinkID = 0;
    if (!text::ParseInt(values.front(), slinkID, nullptr)) {
        logging::Error("slink_id is not int");
        portal::SendBadRequest(resp, "slink_id is not int");
        return;
    }
    // Has to precede RemoveService, because the link id comes straight from the address and may
    // belong to somebody else.
    if (auto refusal = RefuseForeignServiceLink(SessionUserID(req), slinkID)) {
        WriteActionResult(resp, *refusal);
        return;
    }
    core::Result result = core::RemoveService(SessionUserID(req), slinkID);
    if (!result.ok) {
        // Not sent through WriteActionResult, which would show core's message to the client; here
        // it is logged and the client gets the general internal error.
        logging::Error(result.message);
        portal::SendBadRequest(resp, kInternalError);
        return;
    }
    WriteActionOK(resp);
}

// ---- Required payment and documents -----------------------------------------

void GetRequiredPayment(http::Request& req, http::Response& resp) {
    auto session = SessionUser(req);
    bool present = false;
    const auto values = QueryValues(req, "account_id", present);
    // An account_id without a value is refused like a missing one. This also makes front() valid
    // for the parsing below.
    if (values.empty() || values.front().empty()) {
        portal::SendBadRequest(resp, "URL param account_id not found");
        return;
    }
    int64_t accountID = 0;
    std::string error;
    if (!text::ParseInt(values.front(), accountID, &error)) {
        portal::SendBadRequest(resp, error);
        return;
    }
    // Ownership is checked twice: first against the accounts kept in the session, which needs no
    // database, then against the database, since the session's list may be out of date. As owned
    // can become true only with a session, session may be dereferenced after this test.
    bool owned = false;
    if (session)
        for (const auto& account : session->Accounts) owned = owned || account.ID == accountID;
    if (!owned) {
        std::string list = "[";
        // Logs all values that were sent, separated by spaces: 5 and 9 appear as [5 9], although
        // only the first was checked.
        for (size_t i = 0; i < values.size(); ++i) list += (i ? " " : "") + values[i];
        list += "]";
        logging::Error("Account does not belong to customer, account_id: " + list +
                       ", user_id: " + std::to_string(session ? session->ID : 0));
        portal::SendBadRequest(resp, kForeignAccount);
        return;
    }
    if (auto refusal = RefuseForeignAccount(session->ID, accountID, "Required payment")) {
        // "Not found" is reworded to match the refusal above; other refusals, such as an internal
        // error, keep their message.
        portal::SendBadRequest(resp, refusal->message == kAccountNotFound ? kForeignAccount : refusal->message);
        return;
    }
    ResponseData data;
    // Rounded up, while the profile's totals are rounded down: 150.001 becomes 150.01, so that
    // paying the figure shown does not fall short by a fraction of a cent.
    data.RequiredPayment = ceilCents(core::GetRequiredPaymentForAccount(accountID));
    WriteJSON(resp, data);
}

void DownloadDoc(http::Request& req, http::Response& resp) {
    bool hasDocType = false, hasInvoice = false, hasFileType = false;
    const auto docType = QueryValues(req, "doc_type", hasDocType);
    if (!hasDocType) {
        logging::Error(kMissedParam);
        portal::SendBadRequest(resp, "");
        return;
    }
    // Text that is no number becomes 0, which is not among the accepted types and so is refused
    // just below.
    const int64_t type = intOrZero(docType);
    if (type != 1 && type != 2 && type != 4 && type != 7) {
        logging::Error("Unsupported doc type value");
        // The client gets a bad request with an empty text; the reason is only in the log.
        portal::SendBadRequest(resp, "");
        return;
    }
    const auto invoice = QueryValues(req, "invoice_id", hasInvoice);
    const auto fileType = QueryValues(req, "file_type", hasFileType);
    if (!hasInvoice || !hasFileType) {
        logging::Error(kMissedParam);
        portal::SendBadRequest(resp, "");
        return;
    }
    core::DownloadDoc query;
    // The customer is taken from the session, never from the query string, and goes to core along
    // with the invoice id.
    query.UserID = SessionUserID(req);
    // A value that is no number is not refused here but goes to core as 0; the same holds for the
    // file type.
    query.InvoiceID = intOrZero(invoice);
    query.DocType = type;
    query.FileType = intOrZero(fileType);
    resp.status = 200;
    resp.body = core::GetRowDataDoc(query);
}

// ---- IPTV subscriptions -----------------------------------------------------

void Get24TVSubscriptions(http::Request& req, http::Response& resp) {
    std::string enabled, key, error;
    const db::Lookup on = ReadVariable(resp, "24tv_is_enabled", enabled);
    if (on == db::Lookup::Failed) return;
    resp.status = 200;
    // Prepared in advance as the answer when the service is switched off or has no API key.
    resp.body = kEmptyList;
    if (on == db::Lookup::Missing || enabled != "1") {
        logging::Info("24TV disabled");
        return;
    }
    const db::Lookup apiKey = ReadVariable(resp, "24tv_api_key", key);
    if (apiKey == db::Lookup::Failed) return;
    if (apiKey == db::Lookup::Missing) {
        logging::Info("24TV api key not found");
        return;
    }
    std::vector<db::Subscription> subscriptions;
    // No subscription is an empty list; a failure is never told as none.
    if (!db::GetCustomerSubscriptions(SessionUserID(req), subscriptions, &error))
        return SendDatabaseFailure(resp, "24TV subscriptions not read", error);
    // Read once before the loop, so all requests of this call go to the same base address.
    const std::string base = CurrentSettings()->tv24_api_url;
    std::string result = "[";
    for (size_t i = 0; i < subscriptions.size(); ++i) {
        const auto& sub = subscriptions[i];
        if (i > 0) result += ",";
        http::ClientRequest request;
        request.method = "GET";
        // Each stored value stays one segment of the address, whatever it holds.
        request.url = base + "/v2/users/" + http::PathEscape(sub.ServiceCustomerID) + "/subscriptions/" +
                      http::PathEscape(sub.ServiceKey) + "?token=" + key;
        // The address carries the API key in its query, so it must not be logged as it is.
        logging::Info("Making request: " + http::UrlForLog(request.url));
        http::ClientResult reply = http::DoShared(request);
        if (!reply.ok) {
            // The error text may repeat the address and with it the key, which is therefore taken
            // out before logging.
            logging::Info("24TV request failed: " + logging::WithoutSecret(reply.error, key));
            return;
        }
        // Each reply is inserted unparsed as one element of the outer array: replies [1] and [2]
        // give [[1],[2]], not [1,2]. The order is that of the subscriptions.
        result += reply.response.body;
    }
    result += "]";
    resp.body = std::move(result);
}

}  // namespace portal
