#include "agents/sberbank_v3.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include "common/charset.hpp"
#include "common/redact.hpp"
#include "core/settings.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV3";
constexpr const char* kOrderName = "SberbankV3";
constexpr const char* kKeyPrefix = "SberbankV3:";

constexpr std::string_view kCheckDeclaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
constexpr std::string_view kCheckContentType = "text/xml; charset=cp1251";

bool entryFound(const core::PaymentSystem& ps) { return ps.ID != 0 && ps.FindIsEnabled(); }

XmlElement checkElement(const std::string& code, const std::string& message, const std::string& fio = {},
                        const std::string& address = {}, double balance = 0) {
    XmlElement reply("response");
    reply.Text("CODE", code)
        .Text("MESSAGE", message)
        .Text("FIO", fio)
        .Text("ADDRESS", address)
        .Text("ACCOUNT_BALANCE", FormatBalance(balance));
    return reply;
}

// A refusal of the check: plain ASCII, the same in Windows-1251.
void checkRefusal(http::Response& resp, const std::string& code, const std::string& message) {
    WriteXmlReply(resp, checkElement(code, message), kCheckContentType, kCheckDeclaration);
}

// The successful check, converted to Windows-1251 as a whole. A reply that
// cannot be converted leaves the declaration alone.
void checkSuccess(http::Response& resp, const db::User& user, double balance) {
    resp.status = 200;
    resp.headers.Set("Content-Type", std::string(kCheckContentType));
    resp.body = std::string(kCheckDeclaration) + "\n";
    std::string converted, error;
    if (!common::Utf8ToWin1251(XmlString(checkElement("0", "OK", user.Full_name, user.ActualAddress, balance)),
                               converted, &error)) {
        logging::Error("Failed encode utf-8 string to win1251: " + error);
        return;
    }
    resp.body += converted;
}

void PayReply(http::Response& resp, const std::string& code, const std::string& message,
              const std::string& regDate = {}, const std::string& sysDate = {}) {
    XmlElement reply("response");
    reply.Text("CODE", code).Text("MESSAGE", message).Text("REG_DATE", regDate).Text("SYS_DATE", sysDate);
    WriteXmlReply(resp, reply);
}

// The dispatcher's refusals: CODE and MESSAGE only.
void dispatchRefusal(http::Response& resp, const std::string& code, const std::string& message) {
    XmlElement reply("response");
    reply.Text("CODE", code).Text("MESSAGE", message);
    WriteXmlReply(resp, reply);
}

// The server's local time as 05/03/2024 14:07:09.
std::string localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string FormatBalance(double value) {
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, sci.ptr);
    const size_t e = text.find('e');
    if (e == std::string::npos) return text;  // inf, nan
    const int exponent = std::stoi(text.substr(e + 1));
    if (exponent < -4 || exponent >= 6) return text;  // "2.5e+06": the exponent has two digits at least
    auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

bool IsSberbankV3Check(const http::Request& req) { return FirstUrlParamIsOneOf(req, "ACTION", {"check"}); }

void SberbankV3Push(http::Request& req, http::Response& resp) {
    const auto psHeld = core::GetPaymentSystem(kSettingsName, {});
    const core::PaymentSystem& ps = *psHeld;
    // Peers and credentials are tested before the action is read, so they
    // answer every request.
    if (!PeerAllowed(req, ps)) {
        dispatchRefusal(resp, "-1", "Access denied");
        return;
    }
    if (CheckAgentBasicAuth(req, ps) == AgentAuth::Failed) {
        dispatchRefusal(resp, "7", "Basic auth failed");
        return;
    }
    std::string action;
    if (!GetUrlParamWithError(req, "ACTION", action, nullptr)) return;  // an empty 200
    if (action == "check")
        SberbankV3Check(req, resp, ps);
    else if (action == "payment")
        SberbankV3Pay(req, resp, ps);
}

void SberbankV3Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        checkRefusal(resp, "-1", "Payment system disabled");
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    std::string account, error;
    if (!GetUrlParamWithError(req, "ACCOUNT", account, &error)) {
        checkRefusal(resp, "3", error);
        return;
    }
    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        AccountRefusal r = RefuseAccount(found.code, "User not found: " + account);
        checkRefusal(resp, r.internal ? "-1" : "3", r.comment);
        return;
    }
    db::Account row;
    switch (FindAccountRow(found.accountID, row)) {
        case AccountRow::Found:
            break;
        case AccountRow::Missing:
            checkRefusal(resp, "3", "User not found");
            return;
        case AccountRow::Failed:
            checkRefusal(resp, "-1", "Internal error");
            return;
    }
    checkSuccess(resp, *found.user, std::round(row.Balance * 100) / 100);
}

void SberbankV3Pay(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        PayReply(resp, "-1", "Internal error");
        return;
    }
    PaySettings settings;
    if (!ReadPaySettings(ps, settings)) {
        PayReply(resp, "-1", "Internal error");
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    std::string account, payID, payDate, amountText, error;
    if (!GetUrlParamWithError(req, "ACCOUNT", account, &error)) {
        PayReply(resp, "3", error);
        return;
    }
    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        AccountRefusal r = RefuseAccount(found.code, "Account with ID: " + account + ", not found");
        PayReply(resp, r.internal ? "-1" : "3", r.comment);
        return;
    }
    if (!GetUrlParamWithError(req, "PAY_ID", payID, &error)) {
        PayReply(resp, "5", error);
        return;
    }
    if (!GetUrlParamWithError(req, "PAY_DATE", payDate, &error)) {
        PayReply(resp, "6", error);
        return;
    }
    if (!GetUrlParamWithError(req, "AMOUNT", amountText, &error)) {
        PayReply(resp, "4", error);
        return;
    }
    // Only a finite amount above zero is paid: anything else would credit
    // nothing, or debit the account.
    double paid = 0;
    if (!ParseSum(amountText, paid) || !IsCreditableAmount(paid)) {
        logging::Error("Param 'AMOUNT' is inccorect");
        PayReply(resp, "4", "Param 'AMOUNT' not found");
        return;
    }
    const double fee = ReadPaymentFee(ps);

    const double amount = AmountLessFee(paid, fee);
    CreatedOrder created = CreatePaymentOrderAndSendToCore(kOrderName, found.accountID, amount, settings.currencyID,
                                                           kKeyPrefix + payID, settings.turnOnInet,
                                                           settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            PayReply(resp, "8", "Transaction is duplicate");
            return;
        case OrderOutcome::Failed:
            PayReply(resp, "-1", "Internal error");
            return;
        case OrderOutcome::Created:
            break;
    }
    logging::Info("Making payment with transactionID: " + common::Bounded(payID) + ", to account: " + std::to_string(found.accountID) +
                  ", amount: " + FormatAmount(amount));
    PayReply(resp, "0", "OK", localTimeNow(), payDate);
}

}  // namespace osmp
