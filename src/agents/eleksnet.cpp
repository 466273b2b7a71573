#include "agents/eleksnet.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "http/basic_auth.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "text/strconv.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kEntryName = dictionary::OrderName("Eleksnet v3.5");  // the settings entry and the order name
constexpr const char* kPlainText = "plain/text";

constexpr const char* kOK = "00";
constexpr const char* kSettingsError = "45";
constexpr const char* kUserNotFound = "48";
constexpr const char* kBadRequest = "49";

constexpr const char* kMsgCheckOK = "Успешно";
constexpr const char* kMsgPayOK = "Платёж разрешён/успешная операция";
constexpr const char* kMsgDisabled = "Платежная система отключена";
constexpr const char* kMsgBadSettings = "Недопустимые настройки платежной системы";
constexpr const char* kMsgInternal = "Internal error";
constexpr const char* kMsgUserNotFound = "Пользователь не найден";
constexpr const char* kMsgEmptyBody = "Пустое тело запроса";
constexpr const char* kMsgBadCredentials = "Неверная связка login, password";
constexpr const char* kMsgReqidNotNumber = "Параметр 'reqid' не число";
constexpr const char* kMsgBadType = "Недопустимое значение параметра type";
constexpr const char* kMsgSummaNotNumber = "Параметр 'summa' не число";
// A summa that reads but would credit nothing or debit the account.
constexpr const char* kMsgBadSumma = "Недопустимое значение параметра summa";

void reply(http::Response& resp, std::string_view code, std::string_view tail) {
    resp.status = 200;
    resp.body = "ans_code=";
    resp.body += code;
    resp.body += tail;
}

void refuse(http::Response& resp, std::string_view code, std::string_view message) {
    reply(resp, code, "&message=" + std::string(message));
}

// The body for the log: the pairs as the protocol splits them (at "&" only),
// a credential's value (password, ...) replaced by "***" whole, then the
// common redaction, which also hides a credential pair behind a ";" and
// bounds the length.
std::string BodyForLog(std::string_view body) {
    std::string out;
    for (size_t start = 0; start <= body.size();) {
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string_view pair = body.substr(start, end - start);
        if (start > 0) out += '&';
        start = end + 1;
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && logging::IsCredentialName(pair.substr(0, eq))) {
            out += pair.substr(0, eq + 1);
            out += "***";
        } else {
            out += pair;
        }
    }
    return logging::RedactBody(out);
}

// "Параметр '<name>' не найден"
std::string missing(std::string_view name) { return "Параметр '" + std::string(name) + "' не найден"; }

// The parameter of the body, or the refusal naming it (message given, or the
// protocol's "not found" text).
bool requireParam(std::string_view body, const char* name, std::string& value, http::Response& resp,
                  const std::string& message = {}) {
    if (FindParamInBodyWithLog(body, name, value, nullptr)) return true;
    refuse(resp, kBadRequest, message.empty() ? missing(name) : message);
    return false;
}

void payment(ledger::Ledger& ledger, const core::PaymentSystem& ps, const PaySettings& s, std::string_view body,
             const std::string& reqid, int64_t accountID, http::Response& resp) {
    std::string termid, reqno, reqdt;
    if (!requireParam(body, "termid", termid, resp) || !requireParam(body, "reqno", reqno, resp) ||
        !requireParam(body, "reqdt", reqdt, resp))
        return;

    const std::string key = termid + reqno + reqdt;
    auto duplicate = [&](int64_t orderID) {
        logging::Info("Payment with transaction_id: " + logging::Bounded(key) +
                      ", already exists, sending success response without real payment");
        reply(resp, kOK, "&ansid=" + std::to_string(orderID) + "&message=" + kMsgPayOK);
    };
    const DuplicateCheck dup = FindDuplicate(ledger, key, kEntryName);
    switch (dup.status) {
        case DuplicateStatus::Found:
            duplicate(dup.order.ID);
            return;
        case DuplicateStatus::Failed:
            // Whether it was paid cannot be told: the agent asks again later.
            refuse(resp, kSettingsError, kMsgInternal);
            return;
        case DuplicateStatus::New:
            break;
    }

    std::string summaText;
    if (!requireParam(body, "summa", summaText, resp)) return;
    double summa = 0;
    if (!ParseSum(summaText, summa) || !std::isfinite(summa)) {
        logging::Error("Param 'summa' is not number: " + logging::Bounded(summaText));
        refuse(resp, kBadRequest, kMsgSummaNotNumber);
        return;
    }
    // Only a sum above zero is paid: anything else would credit nothing, or
    // debit the account.
    if (!IsCreditableAmount(summa)) {
        logging::Error("Param 'summa' is invalid: " + logging::Bounded(summaText));
        refuse(resp, kBadRequest, kMsgBadSumma);
        return;
    }
    const double amount = AmountLessFee(summa / 100, ReadPaymentFee(ps));
    if (!IsCreditableAmount(amount)) {
        logging::Error("Param '" + std::string(kItemPaymentFee) + "' leaves nothing to credit, amount: " +
                       FormatAmount(amount));
        refuse(resp, kSettingsError, kMsgBadSettings);
        return;
    }

    // The shared step repeats the duplicate test under the key's lock, so of
    // requests that passed the test above together only one is credited.
    const CreatedOrder created = CreatePaymentOrderAndSendToCore(ledger, kEntryName, accountID, amount, s.currencyID,
                                                                 key, s.turnOnInet, s.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            duplicate(created.orderID);
            return;
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            refuse(resp, kSettingsError, kMsgInternal);
            return;
        case OrderOutcome::Created:
            break;
    }
    logging::Info("Making payment with transactionID: " + logging::Bounded(key) + ", to account: " + logging::Bounded(reqid) +
                  ", amount: " + FormatAmount(amount));
    refuse(resp, kOK, kMsgPayOK);
}

}  // namespace

void EleksnetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got Eleksnet request");

    const AgentEntry entry = LookUpAgentEntry(req, kEntryName);
    if (entry.status != EntryStatus::Found) {
        refuse(resp, entry.status == EntryStatus::Denied ? kBadRequest : kSettingsError,
               entry.status == EntryStatus::Denied      ? kAccessDenied
               : entry.status == EntryStatus::NotLoaded ? kMsgInternal
                                                        : kMsgDisabled);
        return;
    }
    const core::PaymentSystem& ps = *entry.ps;
    PaySettings s;
    // The three integer items in order; the first that does not read is logged.
    if (!ReadPaySettings(ps, s, "Error while fetching '", "'")) {
        refuse(resp, kSettingsError, kMsgBadSettings);
        return;
    }
    resp.headers.Set("Content-Type", kPlainText);

    const std::string& body = req.body;
    logging::Info("Data: " + BodyForLog(body));

    const std::string login = ps.Find(kItemLogin);
    const std::string password = ps.Find(kItemPassword);
    const std::string authType = ReadAuthorizationType(ps);

    if (body.empty()) {
        logging::Error("Bad request, body is empty");
        refuse(resp, kBadRequest, kMsgEmptyBody);
        return;
    }
    if (login.empty() || password.empty()) {
        logging::Error("Login or password is not configured");
        refuse(resp, kBadRequest, kMsgBadCredentials);
        return;
    }
    std::string username, typed;
    if (!requireParam(body, "username", username, resp, "Param 'username' not found") ||
        !requireParam(body, "password", typed, resp, "Param 'password' not found"))
        return;
    // Both comparisons always run, each in constant time.
    const bool userOK = http::ConstantTimeEquals(username, login);
    const bool passOK = http::ConstantTimeEquals(typed, password);
    if (!userOK || !passOK) {
        logging::Error("Login or password is incorrect");
        refuse(resp, kBadRequest, kMsgBadCredentials);
        return;
    }

    std::string type, reqid;
    if (!requireParam(body, "type", type, resp) || !requireParam(body, "reqid", reqid, resp)) return;

    const FoundUser found = FindUserViaAuthType(authType, reqid);
    switch (found.code) {
        case AccountLookup::Found:
            break;
        case AccountLookup::UserNotFound:
            refuse(resp, kUserNotFound, kMsgUserNotFound);
            return;
        case AccountLookup::NotNumber:
            refuse(resp, kBadRequest, kMsgReqidNotNumber);
            return;
        default:  // the authorization type, or the database failed (AccountLookup::DatabaseError)
            refuse(resp, kSettingsError, kMsgInternal);
            return;
    }

    if (type == "1") {
        logging::Info("User found, sendind success response");
        reply(resp, kOK, "&nsid=" + reqid + "&message=" + kMsgCheckOK);
        return;
    }
    if (type != "11") {
        logging::Error("Param 'type' is invalid: " + logging::Bounded(type));
        refuse(resp, kBadRequest, kMsgBadType);
        return;
    }
    payment(ledger, ps, s, body, reqid, found.accountID, resp);
}

}  // namespace osmp
