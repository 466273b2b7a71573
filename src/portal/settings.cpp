/*
 * Answers the portal's reads of settings, documents, bonuses and tariffs, and carries out one
 * tariff change. A typical handler gets the session's user from customer(), loads rows or a
 * variable, narrows them to the user's groups, with group 0 standing for everybody, and writes
 * JSON. The helpers write the error reply themselves, so after a null user, an empty optional or a
 * Failed look-up the handler must return without touching the response. A failed database read is
 * answered as an error and not as an empty setting, which the page would take for "nothing
 * configured".
 */
#include "portal/settings.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "sys/wall_clock.hpp"
#include "text/strconv.hpp"
#include "core/customer.hpp"
#include "core/settings.hpp"
#include "db/services.hpp"
#include "db/settings.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "portal/profile.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"

namespace portal {

namespace {

constexpr const char* kErrorGettingSettings = "Error while getting settings";

struct TotalBonusResponse {
    // Stays 0 in the reply when the bonus switch is missing or "0".
    double Total = 0;
};
JSON_FIELDS(TotalBonusResponse) { v("total", s.Total); }

struct BonusSwitchResponse {
    // Sent as the number 1 or 0, not as a JSON boolean.
    int64_t IsEnabled = 0;
};
JSON_FIELDS(BonusSwitchResponse) { v("is_enabled", s.IsEnabled); }

// The documents reply; a list the core answered with null stays null.
struct UserDocsResponse {
    // GetUserDocs fills these four lists from document types 1, 2, 4 and 7, in this order.
    std::optional<std::vector<core::InvDocsResponse>> Invoices;
    std::optional<std::vector<core::InvDocsResponse>> InvoicesVAT;
    std::optional<std::vector<core::InvDocsResponse>> Acceptances;
    std::optional<std::vector<core::InvDocsResponse>> InvoicesDetail;
};
JSON_FIELDS(UserDocsResponse) {
    v("invoices", s.Invoices, json::kEmptyArray);
    v("invoices_VAT", s.InvoicesVAT, json::kEmptyArray);
    v("acceptances", s.Acceptances, json::kEmptyArray);
    v("invoices_detail", s.InvoicesDetail, json::kEmptyArray);
}

// The session's customer. The session check of /auth always attaches one; a
// request that reaches a handler without it is refused like a missing session.
std::shared_ptr<const db::User> customer(const http::Request& req, http::Response& resp) {
    auto user = SessionUser(req);
    if (!user) SendNotPermitted(resp);
    return user;
}

bool inGroups(int64_t group, const std::vector<int64_t>& groups) {
    for (int64_t g : groups)
        if (g == group) return true;
    return false;
}

// Group 0 matches everybody. For a customer in groups 3 and 5, rows of group 0, 3 or 5 match and a
// row of group 4 does not.
bool matchesCustomer(int64_t group, const db::User& user) { return group == 0 || inGroups(group, user.Groups); }

// The customer's groups followed by 0, as a new list.
std::vector<int64_t> groupsWithCommon(const db::User& user) {
    // A copy, because the User is shared by the requests of the session and must not change.
    std::vector<int64_t> groups = user.Groups;
    groups.push_back(0);
    return groups;
}

// The first matching row as a JSON object, or [] when none matches.
template <class Row>
void writeFirstMatchingRow(http::Response& resp, const std::vector<Row>& rows, const db::User& user) {
    if (const Row* row = FirstMatchingRow(rows, user.Groups)) {
        WriteJSON(resp, *row);
        return;
    }
    resp.status = 200;
    resp.body = "[]\n";
}

// Whether the system variable holds exactly expected (a missing one does
// not); nothing when the database could not answer, the reply then written.
std::optional<bool> variableIs(http::Response& resp, const std::string& name, const std::string& expected) {
    // The comparison is of exact text: with "1" expected, a stored "01" or "true" gives false.
    // Callers must test the optional itself before its value, as an empty one means the reply is
    // already sent.
    std::string value;
    const db::Lookup found = ReadVariable(resp, name, value);
    if (found == db::Lookup::Failed) return std::nullopt;
    return found == db::Lookup::Found && value == expected;
}

// A variable's value as the plain-text body; "0" when there is none.
void writeVariable(http::Response& resp, const std::string& name) {
    std::string value;
    const db::Lookup found = ReadVariable(resp, name, value);
    if (found == db::Lookup::Failed) return;
    resp.status = 200;
    // The stored text goes out unparsed. A variable that exists with an empty value gives an empty
    // body; "0" is only for a missing one.
    resp.body = found == db::Lookup::Found ? value : "0";
}

// A settings list that could not be read: an Error line naming it and 400
// "Error while getting settings", the message of these routes.
void settingsNotRead(http::Response& resp, const char* what, const std::string& error) {
    // The database's own message goes to the log, while the customer gets just the fixed text.
    logging::Error(std::string(what) + " not read: " + error);
    portal::SendBadRequest(resp, kErrorGettingSettings);
}

}  // namespace

// Gives the local calendar year that contains now, from 1 January 00:00:00 to 31 December
// 23:59:00, as Unix seconds. With the zone at UTC, now = 1000000000 gives start 978307200 and end
// 1009843140.
YearPeriod CurrentYearPeriod(int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    // localtime_r fills a buffer of its own, where localtime would share a static one between
    // threads handling requests.
    localtime_r(&t, &local);
    std::tm first{};
    first.tm_year = local.tm_year;
    first.tm_mon = 0;
    first.tm_mday = 1;
    // With -1, mktime works out for itself whether daylight saving applies on that day. A fixed 0
    // would shift the result by an hour in zones where January falls in summer time.
    first.tm_isdst = -1;
    std::tm last{};
    last.tm_year = local.tm_year;
    // Months count from 0 and days from 1, so 11 and 31 are 31 December.
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_hour = 23;
    last.tm_min = 59;
    last.tm_isdst = -1;
    return {static_cast<int64_t>(std::mktime(&first)), static_cast<int64_t>(std::mktime(&last))};
}

// Lists each payment system name once: the first enabled entry that matches the customer, in the
// core's order. For a customer in group 5, the list A (group 0), A (group 5), B (group 7) gives
// just the first A.
void GetPaymentSystemsSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    const core::PaymentSystems systems = core::GetAllPaymentSystems();
    std::vector<shortSettings> summary;
    for (const core::PaymentSystem& ps : systems) {
        if (!ps.FindIsEnabled() || !matchesCustomer(ps.GroupID, *user)) continue;
        bool listed = false;
        // Compares with what is already in the summary, so a disabled or foreign entry skipped
        // above does not block a later one of the same name.
        for (const shortSettings& s : summary)
            if (s.Name == ps.Name) {
                listed = true;
                break;
            }
        if (listed) continue;

        shortSettings entry;
        entry.ID = ps.ID;
        entry.Name = ps.Name;
        entry.Enabled = true;
        entry.IsRecurrentAvailable = ps.FindIsRecurrentAvailable();
        std::string error;
        // A fee that cannot be worked out does not hide the payment system: it is still listed,
        // with the fee set to 0 whatever the failed call left there.
        if (!ps.GetPaymentFee(entry.PaymentFee, &error)) {
            entry.PaymentFee = 0;
            const std::string line =
                ps.GroupID == 0 ? "Get payment fee for payment system :" + ps.Name + " ,Error: " + error : error;
            // FirstReportOfLoad decides only whether the line is logged; the reply is the same
            // either way.
            if (core::FirstReportOfLoad(ps, line)) logging::Error(line);
        }
        summary.push_back(std::move(entry));
    }
    WriteJSON(resp, summary, json::kEmptyArray);
}

// The list does not depend on the customer, so the session's user is not looked up here.
void GetSwitchTariffSettings(http::Request&, http::Response& resp) {
    // The list as the core gave it: null when it gave none, [] when it gave an empty one.
    WriteJSON(resp, core::GetSwitchTariffSettings(), json::kEmptyArray);
}

void GetMoveFundsSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::vector<db::MoveFundsSettings> rows;
    std::string error;
    // Has to return here: going on with no rows would send [], which means that no setting applies
    // to the customer.
    if (!db::GetMoveFundsSettings(rows, &error)) return settingsNotRead(resp, "Move funds settings", error);
    writeFirstMatchingRow(resp, rows, *user);
}

void GetPromisedPaymentsSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::vector<db::PromisedPaymentsSettings> rows;
    std::string error;
    if (!db::GetPromisedPaymentsSettings(rows, &error))
        return settingsNotRead(resp, "Promised payment settings", error);
    writeFirstMatchingRow(resp, rows, *user);
}

void GetChatSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::vector<db::ChatSettings> rows;
    std::string error;
    // Answers through SendDatabaseFailure, so its error text is not the one settingsNotRead gives
    // on the routes above.
    if (!db::GetChatSettings(rows, &error)) return SendDatabaseFailure(resp, "Chat settings not read", error);
    writeFirstMatchingRow(resp, rows, *user);
}

void GetVoluntarySuspensionSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    auto param = FirstQueryValue(req, "account_id");
    // A parameter that is absent and one that is empty (account_id=) get the same refusal.
    if (!param || param->empty()) {
        portal::SendBadRequest(resp, "URL param account_id not found");
        return;
    }
    int64_t accountID = 0;
    std::string error;
    if (!text::ParseInt(*param, accountID, &error)) {
        portal::SendBadRequest(resp, error);
        return;
    }
    // The account id comes from the URL, so ownership is settled before the core is asked. Without
    // this step a customer could read the suspension settings of somebody else's account.
    if (auto refusal = RefuseForeignAccount(user->ID, accountID, "Voluntary suspension settings")) {
        portal::SendBadRequest(resp, refusal->message);
        return;
    }
    core::VoluntarySuspensionSettings settings;
    if (!core::GetVoluntarySuspensionSettings(accountID, user->ID, settings, &error)) {
        portal::SendBadRequest(resp, error);
        return;
    }
    WriteJSON(resp, settings);
}

// Takes its text from RefusalOf, so the customer reads the same words as from the ownership check
// in GetVoluntarySuspensionSettings: "Account not found" for NotOwn, "Internal error" for Unknown.
void RefuseSuspensionSettings(http::Request&, http::Response& resp, db::Ownership outcome) {
    portal::SendBadRequest(resp, RefusalOf(outcome).message);
}

void GetIndependentConnectServices(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::vector<db::IndependentConnectServices> rows;
    std::string error;
    if (!db::GetIndependentConnectServices(rows, &error))
        return settingsNotRead(resp, "Independent connect settings", error);
    std::vector<db::IndependentConnectServices> listed;
    // Unlike the handlers that send the first matching row, this one collects the matching rows in
    // the order the database gave them.
    for (const auto& row : rows) {
        if (row.GroupID == 0) listed.push_back(row);
        for (int64_t g : user->Groups)
            if (g == row.GroupID) listed.push_back(row);
    }
    WriteJSON(resp, listed);
}

void GetAllowEditProfileSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    // The reply has the same shape in each successful case: this default record stands both for
    // editing switched off and for no row matching the customer's groups.
    const db::EditProfileSettings zero;
    const std::optional<bool> allowed = variableIs(resp, "customer_portal_edit_profile", "1");
    if (!allowed) return;
    // The global switch comes first: unless it is exactly "1", the group rows are not read at all.
    if (!*allowed) {
        WriteJSON(resp, zero);
        return;
    }
    std::vector<db::EditProfileSettings> rows;
    std::string error;
    if (!db::GetEditProfileSettings(rows, &error))
        return SendDatabaseFailure(resp, "Error while fetching settings edit profile", error);
    const db::EditProfileSettings* row = FirstMatchingRow(rows, user->Groups);
    WriteJSON(resp, row ? *row : zero);
}

void GetIsProhibitPenny(http::Request&, http::Response& resp) { writeVariable(resp, "customer_portal_no_penny"); }

void GetMinPayment(http::Request&, http::Response& resp) { writeVariable(resp, "customer_portal_min_payment"); }

void GetShowReportsSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    const std::vector<int64_t> groups = groupsWithCommon(*user);
    // A switch that is not set leaves the reports on.
    std::string global;
    const db::Lookup found = ReadVariable(resp, "customer_portal_show_reports", global);
    if (found == db::Lookup::Failed) return;
    // A missing variable or "1" turns the reports on; another stored value, such as "0" or an
    // empty text, turns them off. The group settings are sent either way, next to this flag.
    const bool globalEnabled = found == db::Lookup::Missing || global == "1";
    db::AllowedReportsResp reply;
    std::string error;
    if (!db::GetReportSettings(groups, reply, &error))
        return SendDatabaseFailure(resp, "Report settings not read", error);
    // Set after the read, so whatever id GetReportSettings put into the record is not sent.
    reply.ID = 0;
    reply.GlobalEnabled = globalEnabled;
    WriteJSON(resp, reply);
}

void GetShowDocsSettings(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    db::AllowedDocsResp reply;
    std::string error;
    if (!db::GetDocsSettings(groupsWithCommon(*user), reply, &error))
        return SendDatabaseFailure(resp, "Document settings not read", error);
    reply.ID = 0;
    WriteJSON(resp, reply);
}

void GetAllowedActivatingCard(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    db::ActivatingCardSettings reply;
    std::string error;
    if (!db::GetActivatingCardSettings(groupsWithCommon(*user), reply, &error))
        return SendDatabaseFailure(resp, "Card activation settings not read", error);
    // The reply is built for all the customer's groups together, so neither a row id nor a group
    // id goes out with it.
    reply.ID = 0;
    reply.GroupID = 0;
    WriteJSON(resp, reply);
}

void GetUserDocs(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    // Worked out once for all four lists, so they cover the same year even when the request runs
    // across New Year.
    const YearPeriod period = CurrentYearPeriod(sys::UnixSeconds());
    // Makes one core call for each document type; the calls differ only in DocType, and the user
    // id is the session's.
    auto docs = [&](int64_t type) {
        core::InvoiceDocs query;
        query.UserID = user->ID;
        query.DocType = type;
        query.StartDate = period.start;
        query.EndDate = period.end;
        return core::GetInvoiceDocs(query);
    };
    UserDocsResponse reply;
    reply.Invoices = docs(1);
    reply.InvoicesVAT = docs(2);
    reply.Acceptances = docs(4);
    reply.InvoicesDetail = docs(7);
    WriteJSON(resp, reply);
}

void GetIsEnabled24TV(http::Request&, http::Response& resp) {
    // The body is a bare true or false. When the optional is empty, variableIs has already written
    // the error reply.
    if (const std::optional<bool> on = variableIs(resp, "24tv_is_enabled", "1")) WriteJSON(resp, *on);
}

void GetTotalBonus(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    SetJsonContentType(resp);
    TotalBonusResponse reply;
    std::string enabled, error;
    const db::Lookup found = ReadVariable(resp, "bonuses_is_enabled", enabled);
    if (found == db::Lookup::Failed) return;
    // The conditions run from left to right, so the total is read only when the switch exists and
    // is not "0". Otherwise the query is skipped and the reply carries 0.
    if (found == db::Lookup::Found && enabled != "0" && !db::GetTotalBonus(user->ID, reply.Total, &error))
        return SendDatabaseFailure(resp, "Bonus total not read", error);
    WriteJSON(resp, reply);
}

void GetIsBonusEnabled(http::Request&, http::Response& resp) {
    SetJsonContentType(resp);
    const std::optional<bool> on = variableIs(resp, "bonuses_is_enabled", "1");
    if (!on) return;
    BonusSwitchResponse reply;
    reply.IsEnabled = *on ? 1 : 0;
    WriteJSON(resp, reply);
}

void GetTariffs(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    SetJsonContentType(resp);
    std::vector<std::string> gids;
    // GetTariffs takes the groups as text: groups 3 and 5 become "3", "5" and "0", the last one
    // bringing in the tariffs common to everybody.
    for (int64_t g : groupsWithCommon(*user)) gids.push_back(std::to_string(g));
    std::vector<db::Tarrif> tariffs;
    std::string error;
    if (!db::GetTariffs(gids, tariffs, &error)) return SendDatabaseFailure(resp, "Switchable tariffs not read", error);
    WriteJSON(resp, tariffs);
}

// The tariff change goes through the account actions' frame.
void PostTariffs(http::Request& req, http::Response& resp) {
    // The frame has decoded the body before this runs, and it turns the returned result into the
    // reply. Both refusals must come before ChangeTariff, so that the core is not asked about an
    // account or link the customer does not hold.
    RunAction<TariffChangeRequest>(req, resp, [](int64_t userID, const TariffChangeRequest& body) {
        if (auto refusal = RefuseForeignAccount(userID, body.AccountID)) return *refusal;
        // The link is checked together with the account named in the body, so a link on another of
        // the customer's own accounts is refused too.
        if (auto refusal = RefuseUnlessHeld(userID, {db::Owned::TariffLink, body.TariffLinkID, body.AccountID}))
            return *refusal;
        return core::ChangeTariff({userID, body.AccountID, body.NextTariffID, body.TariffLinkID});
    });
}

void SlinkShaping(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    auto user = customer(req, resp);
    if (!user) return;
    auto slink = FirstQueryValue(req, "slink_id");
    if (!slink) {
        logging::Error("Not found slink_id in request");
        portal::SendBadRequest(resp, "Not found slink_id in request");
        return;
    }
    std::string error;
    // Looks the link up by the text from the URL and for this user only, so the core is asked
    // about shaping just for a link found as his.
    switch (db::FindUserSlink(user->ID, *slink, &error)) {
        case db::Lookup::Found:
            break;
        case db::Lookup::Missing:
            portal::SendBadRequest(resp, "User has not slink " + *slink);
            return;
        case db::Lookup::Failed:
            return SendDatabaseFailure(resp, "Shaping not read, the service link look-up failed", error);
    }
    int64_t slinkID = 0;
    if (!text::ParseInt(*slink, slinkID, nullptr)) slinkID = 0;
    core::ShapingResult shaping = core::GetSlinkShaping(slinkID);
    if (!shaping.ok) {
        portal::SendBadRequest(resp, shaping.message);
        return;
    }
    resp.status = 200;
    // The core's data becomes the body as it is, without passing through WriteJSON.
    resp.body = std::move(shaping.data);
}

}  // namespace portal
