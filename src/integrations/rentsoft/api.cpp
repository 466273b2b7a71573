#include "integrations/rentsoft/api.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/key_locks.hpp"
#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "session/reply.hpp"
#include "text/strconv.hpp"
#include "core/customer.hpp"
#include "db/services.hpp"
#include "db/settings.hpp"
#include "db/users.hpp"
#include "http/basic_auth.hpp"
#include "integrations/rentsoft/switches.hpp"
#include "log/log.hpp"

namespace rentsoft {

namespace {

constexpr const char* kOK = "OK";
constexpr const char* kDisabled = "Rentsoft disabled";
constexpr const char* kApikeyInvalid = "Apikey is invalid";

// ---- One account at a time between the money test and the charge ------------

concurrent::KeyLocks& accountLocks() {
    static concurrent::KeyLocks locks;
    return locks;
}

// ---- Numbers ------------------------------------------------------------------

bool parseWhole(const std::string& text, int64_t& out) { return text::ParseInt(text, out, nullptr); }

// Balance plus credit cut toward zero, held within the 64-bit range.
int64_t availableMoney(const db::Account& account) {
    const double sum = std::trunc(account.Balance + account.Credit);
    if (std::isnan(sum)) return 0;
    if (sum >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (sum <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(sum);
}

// ---- Items --------------------------------------------------------------------

struct Item {
    std::string index;
    std::string uuid, txid, amount, comment, serviceKey, serviceName;
};

using Field = ItemFields::Field;

Item readItem(const ItemFields& fields, size_t i) {
    Item item;
    item.index = std::to_string(i);
    item.uuid = fields.GetParamFromString(Field::kUuid, i);
    item.txid = fields.GetParamFromString(Field::kTxid, i);
    item.amount = fields.GetParamFromString(Field::kAmount, i);
    item.comment = fields.GetParamFromString(Field::kComment, i);
    item.serviceKey = fields.GetParamFromString(Field::kServiceKey, i);
    item.serviceName = fields.GetParamFromString(Field::kServiceName, i);
    return item;
}

void writeLine(std::string& out, const char* key, const std::string& index, const std::string& value) {
    out.append(key).append(index).append("=").append(value).append("\n");
}

// Outcomes of the charges and revocations this request posted, by customer
// and txid: a repeated item is answered from here and never posted twice.
using Posted = std::map<std::pair<int64_t, std::string>, std::string>;

const std::string* postedBefore(const Posted& posted, int64_t uuid, const std::string& txid) {
    auto it = posted.find({uuid, txid});
    if (it == posted.end()) return nullptr;
    logging::Warn("Item repeats txid " + logging::Bounded(txid) + " of this request for customer " + std::to_string(uuid) +
                  ": not sent to core again");
    return &it->second;
}

// An item's look-up: the row found; none (the missing line logged at Error,
// the item's outcome USER_UNKNOWN_UUID); or the database could not answer
// (an Error line naming the item, the step and the failure; the outcome
// USER_ERRORS: never "unknown customer", and nothing is sent to the core).
// Nothing when found, else the item's outcome.
std::optional<std::string> itemLookup(bool found, const std::string& error, const char* missingLine,
                                      const std::string& index, const char* step) {
    switch (db::LookupOf(found, error)) {
        case db::Lookup::Found:
            return std::nullopt;
        case db::Lookup::Missing:
            logging::Error(missingLine);
            return kUserUnknownUUID;
        case db::Lookup::Failed:
            break;
    }
    logging::Error("Rentsoft item " + index + " not served, the " + step + " look-up failed: " + error);
    return kUserErrors;
}

// The account whose money an item spends: in account-id mode the account
// uuid, else the customer's basic account. Nothing when found, else the
// item's outcome.
std::optional<std::string> findChargeAccount(const std::string& index, int64_t uuid, bool aid, int64_t& accountID) {
    accountID = uuid;
    if (aid) return std::nullopt;
    db::User user;
    std::string error;
    const bool found = db::FindUserViaID(uuid, user, &error, db::AccountsStep::Skip);
    if (auto outcome = itemLookup(found, error, "User not found", index, "customer")) return outcome;
    accountID = user.BasicAccount;
    return std::nullopt;
}

std::optional<std::string> readAccount(const std::string& index, int64_t accountID, const char* missingLine,
                                       db::Account& account) {
    std::string error;
    const bool found = db::FindAccountViaAccountID(accountID, account, &error);
    return itemLookup(found, error, missingLine, index, "account");
}

std::string chargeItem(const Item& item, bool aid, Posted& posted) {
    int64_t amount = 0, uuid = 0;
    if (!parseWhole(item.amount, amount)) {
        logging::Error("Error parse amount");
        return kUserErrors;
    }
    if (!parseWhole(item.uuid, uuid)) {
        logging::Error("User not found");
        return kUserUnknownUUID;
    }
    if (const std::string* outcome = postedBefore(posted, uuid, item.txid)) return *outcome;
    int64_t accountID = 0;
    if (auto outcome = findChargeAccount(item.index, uuid, aid, accountID)) return *outcome;

    concurrent::KeyLock guard(accountLocks(), std::to_string(accountID));
    db::Account account;
    if (auto outcome =
            readAccount(item.index, accountID, aid ? "User account not found" : "User basic account not found", account))
        return *outcome;
    if (availableMoney(account) < amount) return kUserNoMoney;

    core::Result result;
    if (aid) {
        core::CustomServicePaymentFromAccount payment;
        payment.AccountID = uuid;
        payment.Mark = item.txid;
        payment.ServiceKey = item.serviceKey;
        payment.ServiceName = item.serviceName;
        payment.Comment = item.comment;
        payment.Amount = static_cast<double>(amount);
        result = core::MakeCustomServicePaymentFromAccount(payment);
    } else {
        core::CustomServicePayment payment;
        payment.UserID = uuid;
        payment.Mark = item.txid;
        payment.ServiceKey = item.serviceKey;
        payment.ServiceName = item.serviceName;
        payment.Comment = item.comment;
        payment.Amount = static_cast<double>(amount);
        result = core::MakeCustomServicePayment(payment);
    }
    // Whatever came back (a silent core included), this charge is not sent again.
    std::string outcome = kOK;
    if (!result.ok) {
        logging::Error("Core payment failed");
        outcome = result.message;
    }
    posted[{uuid, item.txid}] = outcome;
    return outcome;
}

std::string canChargeItem(const Item& item, bool aid) {
    int64_t amount = 0, uuid = 0;
    if (!parseWhole(item.amount, amount)) {
        logging::Error("Error parse amount");
        return kUserErrors;
    }
    if (!parseWhole(item.uuid, uuid)) {
        logging::Error("User not found");
        return kUserUnknownUUID;
    }
    int64_t accountID = 0;
    if (auto outcome = findChargeAccount(item.index, uuid, aid, accountID)) return *outcome;
    db::Account account;
    if (auto outcome = readAccount(item.index, accountID, "User basic account not found", account)) return *outcome;
    if (availableMoney(account) < amount) return kUserNoMoney;
    return kOK;
}

std::string unchargeItem(const Item& item, bool aid, Posted& posted) {
    int64_t uuid = 0;
    if (!parseWhole(item.uuid, uuid)) {
        logging::Error("User not found");
        return kUserUnknownUUID;
    }
    if (const std::string* outcome = postedBefore(posted, uuid, item.txid)) return *outcome;
    db::User user;
    std::string error;
    const bool found = aid ? db::FindUserViaBasicAccID(uuid, user, &error, db::AccountsStep::Skip)
                           : db::FindUserViaID(uuid, user, &error, db::AccountsStep::Skip);
    if (auto outcome = itemLookup(found, error, "User not found", item.index, "customer")) return *outcome;
    core::Result result;
    if (aid) {
        core::CustomServicePaymentFromAccount revoke;
        revoke.AccountID = uuid;
        revoke.Mark = item.txid;
        revoke.Comment = "Payment revoke";
        result = core::MakeCustomServicePaymentRevokeAccount(revoke);
    } else {
        core::CustomServicePayment revoke;
        revoke.UserID = uuid;
        revoke.Mark = item.txid;
        revoke.Comment = "Payment revoke";
        result = core::MakeCustomServicePaymentRevoke(revoke);
    }
    std::string outcome = kOK;
    if (!result.ok) {
        logging::Error("Core payment revoke failed");
        outcome = result.message;
    }
    posted[{uuid, item.txid}] = outcome;
    return outcome;
}

// ---- Methods ------------------------------------------------------------------

void writeReply(http::Response& resp, std::string text) {
    logging::Debug("Response:");
    logging::Debug(text);
    resp.status = 200;
    resp.body = std::move(text);
}

// The identification mode of a method; nothing when it could not be read
// (the reply is then written: nothing is charged without it).
std::optional<bool> identificationMode(http::Response& resp) {
    std::string error;
    const std::optional<bool> aid = IsAIDInsteadOfUID(&error);
    if (!aid) portal::SendDatabaseFailure(resp, "Rentsoft request refused, the identification mode could not be read", error);
    return aid;
}

// The values that the items of a body may read in all: as many bytes as the
// body and a margin for names found inside longer names. Only values that
// overlap (names inside other values with no "&" between them) exceed it,
// and such values grow as the square of the body: the reply and the core's
// requests with them.
size_t valueBytesAllowed(const std::string& body) { return 8 * body.size() + 64 * 1024; }

// The items of charge, canCharge or uncharge: the fields named read once,
// then per item its txid line and its outcome line. A body whose values
// would exceed valueBytesAllowed is refused as unreadable: an Error line and
// an empty reply, before any item.
template <class Outcome>
void serveItems(const std::string& body, http::Response& resp, std::initializer_list<Field> read, Outcome outcome) {
    const std::optional<bool> mode = identificationMode(resp);
    if (!mode) return;
    const ItemFields fields(body, CountItems(body), read);
    if (const size_t bytes = fields.ValueBytes(read); bytes > valueBytesAllowed(body)) {
        logging::Error("Rentsoft request refused, its items' values overlap: " + std::to_string(bytes) +
                       " bytes of values in a body of " + std::to_string(body.size()));
        return;
    }
    std::string out;
    for (size_t i = 0; i < fields.Count(); ++i) {
        const Item item = readItem(fields, i);
        writeLine(out, "txid", item.index, item.txid);
        writeLine(out, "error", item.index, outcome(item, *mode));
    }
    writeReply(resp, std::move(out));
}

void charge(const std::string& body, http::Response& resp) {
    logging::Info("Charge request");
    Posted posted;
    serveItems(body, resp,
               {Field::kUuid, Field::kTxid, Field::kAmount, Field::kComment, Field::kServiceKey, Field::kServiceName},
               [&](const Item& item, bool aid) { return chargeItem(item, aid, posted); });
}

void canCharge(const std::string& body, http::Response& resp) {
    logging::Info("CanCharge request");
    serveItems(body, resp, {Field::kUuid, Field::kTxid, Field::kAmount}, canChargeItem);
}

void uncharge(const std::string& body, http::Response& resp) {
    logging::Info("Uncharge request");
    Posted posted;
    serveItems(body, resp, {Field::kUuid, Field::kTxid},
               [&](const Item& item, bool aid) { return unchargeItem(item, aid, posted); });
}

// The tariff ids of the customer's links that the offer names, in link
// order; false (the error set) when the links could not be read.
bool offerTariffs(int64_t userID, const db::RentsoftSetting* row, std::string& list, std::string& error) {
    list.clear();
    if (!row) return true;
    std::vector<db::Tariff> links;
    if (!db::FindUserTarrifsViaUserID(userID, links, &error)) return false;
    for (const auto& link : links)
        for (int64_t id : row->Tariffs)
            if (link.ID == id) {
                if (!list.empty()) list.push_back(' ');
                list += std::to_string(id);
            }
    return true;
}

const db::RentsoftSetting* offerFor(const std::vector<db::RentsoftSetting>& rows, const std::vector<int64_t>& groups) {
    for (const auto& row : rows) {
        if (row.GroupID == 0) return &row;
        for (int64_t g : groups)
            if (row.GroupID == g) return &row;
    }
    return nullptr;
}

// Writes the lines of one customer after its uuid line.
void userInfoItem(const std::string& index, const std::string& value, bool aid,
                  const std::vector<db::RentsoftSetting>& rows, std::string& out) {
    auto fail = [&](const char* outcome) { writeLine(out, "error", index, outcome); };
    if (rows.empty()) return fail(kUserErrors);
    int64_t id = 0;
    if (!parseWhole(value, id)) {
        logging::Error("User not found");
        return fail(kUserUnknownUUID);
    }
    db::User user;
    std::string error;
    const bool found = aid ? db::FindUserViaAccountID(id, user, &error) : db::FindUserViaID(id, user, &error, db::AccountsStep::Skip);
    if (auto outcome = itemLookup(found, error, "User not found", index, "customer")) return fail(outcome->c_str());
    db::Account account;
    if (auto outcome = readAccount(index, aid ? id : user.BasicAccount, "User basic account not found", account))
        return fail(outcome->c_str());
    const db::RentsoftSetting* row = offerFor(rows, user.Groups);
    std::string tariffs;
    if (!offerTariffs(user.ID, row, tariffs, error)) {
        logging::Error("Rentsoft item " + index + " not served, the tariff links look-up failed: " + error);
        return fail(kUserErrors);
    }
    writeLine(out, "periodStartDay", index, std::to_string(row ? row->PeriodStartDay : 0));
    writeLine(out, "timeShift", index, std::to_string(row ? row->TimeShift : 0));
    writeLine(out, "amount", index, std::to_string(availableMoney(account)));
    writeLine(out, "tariffId", index, tariffs);
    writeLine(out, "isJuridical", index, std::to_string(user.IsJuridical));
    writeLine(out, "isPostpaid", index, std::to_string(row ? row->IsPostPaid : 0));
    writeLine(out, "error", index, kOK);
}

void getUserInfo(const std::string& body, http::Response& resp) {
    logging::Info("GetUserInfo request");
    std::vector<db::RentsoftSetting> rows;
    std::string error;
    // No enabled setting is an empty list; a failure here is the database's.
    if (!db::GetRentsoftSettings(rows, &error))
        return portal::SendDatabaseFailure(resp, "Enabled Rensoft settings not found", error);
    const std::optional<bool> mode = identificationMode(resp);
    if (!mode) return;
    const bool aid = *mode;
    const std::vector<std::string> values = UserInfoValues(body);
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string index = std::to_string(i);
        writeLine(out, "uuid", index, values[i]);
        userInfoItem(index, values[i], aid, rows, out);
    }
    writeReply(resp, std::move(out));
}

}  // namespace

bool GetUrlParamWithError(const http::Request& req, const std::string& name, std::string& value,
                          std::string* error) {
    value.clear();
    for (const auto& [key, v] : req.QueryValues()) {
        if (key != name) continue;
        value = v;
        break;
    }
    if (!value.empty()) return true;
    const std::string message = "Url Param '" + name + "' is missing";
    logging::Error(message);
    if (error) *error = message;
    return false;
}

void Rentsoft(http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    resp.headers.Set("Content-Type", "application/json");
    resp.status = 200;
    logging::Debug("Body:" + logging::RedactBody(req.body));

    std::string apiKey, error;
    const std::optional<bool> enabled = IsEnabled(&error);
    if (!enabled) return portal::SendDatabaseFailure(resp, "Rentsoft request refused, the switch could not be read", error);
    if (!*enabled) {
        portal::SendBadRequest(resp, kDisabled);
        return;
    }
    switch (db::FindOrvexSetting("rentsoft_api_key", apiKey, &error)) {
        case db::Lookup::Found:
            break;
        case db::Lookup::Missing:
            portal::SendBadRequest(resp, kDisabled);
            return;
        case db::Lookup::Failed:
            return portal::SendDatabaseFailure(resp, "Rentsoft request refused, the api key could not be read", error);
    }
    if (apiKey.empty()) {
        logging::Error("Rentsoft enabled, but api key is empty");
        portal::SendBadRequest(resp, kDisabled);
        return;
    }
    std::string given;
    if (!GetUrlParamWithError(req, "apikey", given, nullptr)) return;
    if (!http::ConstantTimeEquals(given, apiKey)) {
        logging::Error(kApikeyInvalid);
        portal::SendBadRequest(resp, kApikeyInvalid);
        return;
    }
    std::string method;
    if (!GetUrlParamWithError(req, "method", method, nullptr)) return;
    // Compared exactly: any other method (another letter case included) gets an empty reply.
    static const std::pair<const char*, void (*)(const std::string&, http::Response&)> kMethods[] = {
        {"charge", charge}, {"uncharge", uncharge}, {"canCharge", canCharge}, {"getUserInfo", getUserInfo}};
    for (const auto& [name, run] : kMethods)
        if (method == name) return run(req.body, resp);
}

}  // namespace rentsoft
