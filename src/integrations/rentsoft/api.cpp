#include "integrations/rentsoft/api.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "concurrent/key_locks.hpp"
#include "http/client_address.hpp"
#include "http/redact.hpp"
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

Item readItem(std::string_view body, size_t i, bool withChargeTexts) {
    Item item;
    item.index = std::to_string(i);
    item.uuid = GetParamFromString(body, "uuid" + item.index);
    item.txid = GetParamFromString(body, "txid" + item.index);
    item.amount = GetParamFromString(body, "amount" + item.index);
    if (withChargeTexts) {
        item.comment = GetParamFromString(body, "comment" + item.index);
        item.serviceKey = GetParamFromString(body, "serviceKey" + item.index);
        item.serviceName = GetParamFromString(body, "serviceName" + item.index);
    }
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

// The account whose money an item spends: in account-id mode the account
// uuid, else the customer's basic account (a customer not found is logged).
bool findChargeAccount(int64_t uuid, bool aid, int64_t& accountID) {
    accountID = uuid;
    if (!aid) {
        db::User user;
        if (!db::FindUserViaID(uuid, user, nullptr)) {
            logging::Error("User not found");
            return false;
        }
        accountID = user.BasicAccount;
    }
    return true;
}

bool readAccount(int64_t accountID, const char* missingLine, db::Account& account) {
    if (!db::FindAccountViaAccountID(accountID, account, nullptr)) {
        logging::Error(missingLine);
        return false;
    }
    return true;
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
    if (!findChargeAccount(uuid, aid, accountID)) return kUserUnknownUUID;

    concurrent::KeyLock guard(accountLocks(), std::to_string(accountID));
    db::Account account;
    if (!readAccount(accountID, aid ? "User account not found" : "User basic account not found", account))
        return kUserUnknownUUID;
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
    if (!findChargeAccount(uuid, aid, accountID)) return kUserUnknownUUID;
    db::Account account;
    if (!readAccount(accountID, "User basic account not found", account)) return kUserUnknownUUID;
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
    const bool found = aid ? db::FindUserViaBasicAccID(uuid, user, nullptr) : db::FindUserViaID(uuid, user, nullptr);
    if (!found) {
        logging::Error("User not found");
        return kUserUnknownUUID;
    }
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

void charge(const std::string& body, http::Response& resp) {
    logging::Info("Charge request");
    const bool aid = IsAIDInsteadOfUID();
    const size_t count = CountItems(body);
    Posted posted;
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const Item item = readItem(body, i, true);
        writeLine(out, "txid", item.index, item.txid);
        writeLine(out, "error", item.index, chargeItem(item, aid, posted));
    }
    writeReply(resp, std::move(out));
}

void canCharge(const std::string& body, http::Response& resp) {
    logging::Info("CanCharge request");
    const bool aid = IsAIDInsteadOfUID();
    const size_t count = CountItems(body);
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const Item item = readItem(body, i, false);
        writeLine(out, "txid", item.index, item.txid);
        writeLine(out, "error", item.index, canChargeItem(item, aid));
    }
    writeReply(resp, std::move(out));
}

void uncharge(const std::string& body, http::Response& resp) {
    logging::Info("Uncharge request");
    const bool aid = IsAIDInsteadOfUID();
    const size_t count = CountItems(body);
    Posted posted;
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        Item item;
        item.index = std::to_string(i);
        item.uuid = GetParamFromString(body, "uuid" + item.index);
        item.txid = GetParamFromString(body, "txid" + item.index);
        writeLine(out, "txid", item.index, item.txid);
        writeLine(out, "error", item.index, unchargeItem(item, aid, posted));
    }
    writeReply(resp, std::move(out));
}

// The tariff ids of the customer's links that the offer names, in link order.
std::string offerTariffs(int64_t userID, const db::RentsoftSetting* row) {
    std::string list;
    if (!row) return list;
    std::vector<db::Tariff> links;
    if (!db::FindUserTarrifsViaUserID(userID, links, nullptr)) return list;
    for (const auto& link : links)
        for (int64_t id : row->Tariffs)
            if (link.ID == id) {
                if (!list.empty()) list.push_back(' ');
                list += std::to_string(id);
            }
    return list;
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
    const bool found = aid ? db::FindUserViaAccountID(id, user, nullptr) : db::FindUserViaID(id, user, nullptr);
    if (!found) {
        logging::Error("User not found");
        return fail(kUserUnknownUUID);
    }
    db::Account account;
    if (!db::FindAccountViaAccountID(aid ? id : user.BasicAccount, account, nullptr)) {
        logging::Error("User basic account not found");
        return fail(kUserUnknownUUID);
    }
    const db::RentsoftSetting* row = offerFor(rows, user.Groups);
    writeLine(out, "periodStartDay", index, std::to_string(row ? row->PeriodStartDay : 0));
    writeLine(out, "timeShift", index, std::to_string(row ? row->TimeShift : 0));
    writeLine(out, "amount", index, std::to_string(availableMoney(account)));
    writeLine(out, "tariffId", index, offerTariffs(user.ID, row));
    writeLine(out, "isJuridical", index, std::to_string(user.IsJuridical));
    writeLine(out, "isPostpaid", index, std::to_string(row ? row->IsPostPaid : 0));
    writeLine(out, "error", index, kOK);
}

void getUserInfo(const std::string& body, http::Response& resp) {
    logging::Info("GetUserInfo request");
    std::vector<db::RentsoftSetting> rows;
    if (!db::GetRentsoftSettings(rows, nullptr)) {
        logging::Error("Enabled Rensoft settings not found");
        return;
    }
    const bool aid = IsAIDInsteadOfUID();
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

std::string GetParamFromString(std::string_view body, std::string_view name) {
    const size_t at = body.find(name);
    if (at == std::string_view::npos) return {};
    const size_t start = at + name.size() + 1;
    if (start >= body.size()) return {};
    const size_t end = body.find('&', start);
    return std::string(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

size_t CountItems(std::string_view body) {
    size_t count = 0;
    for (size_t at = body.find("uuid"); at != std::string_view::npos; at = body.find("uuid", at + 4)) ++count;
    return count;
}

std::vector<std::string> UserInfoValues(std::string_view body) {
    std::vector<std::string> values;
    size_t start = 0;
    for (;;) {
        const size_t amp = body.find('&', start);
        const std::string_view piece = body.substr(start, amp == std::string_view::npos ? amp : amp - start);
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            values.emplace_back();
        } else {
            const size_t next = piece.find('=', eq + 1);
            values.emplace_back(piece.substr(eq + 1, next == std::string_view::npos ? next : next - eq - 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return values;
}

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

    if (!IsEnabled()) {
        portal::SendBadRequest(resp, kDisabled);
        return;
    }
    std::string apiKey;
    if (!db::GetOrvexSettings("rentsoft_api_key", apiKey, nullptr)) {
        portal::SendBadRequest(resp, kDisabled);
        return;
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
