#include "agents/sberbank_v3.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include "sys/wall_clock.hpp"
#include "text/charset.hpp"
#include "http/message.hpp"
#include "core/settings.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kSettingsName = "SberbankV3";
constexpr const char* kOrderName = dictionary::OrderName("SberbankV3");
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
    if (!text::Utf8ToWin1251(XmlString(checkElement("0", "OK", user.Full_name, user.ActualAddress, balance)),
                               converted, &error)) {
        logging::Error("Failed encode utf-8 string to win1251: " + error);
        return;
    }
    resp.body += converted;
}

void payResponse(http::Response& resp, const std::string& code, const std::string& message,
              const std::string& regDate = {}, const std::string& sysDate = {}) {
    XmlElement reply("response");
    reply.Text("CODE", code).Text("MESSAGE", message).Text("REG_DATE", regDate).Text("SYS_DATE", sysDate);
    WriteXmlReply(resp, reply);
}

// The server's local time as 05/03/2024 14:07:09.
std::string localTimeNow() {
    const std::time_t now = static_cast<std::time_t>(sys::UnixSeconds());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
    return buf;
}

// The check's reply through the rules.
void checkAnswerReply(http::Response& resp, const CheckAnswer& a) {
    if (a.result == "0")
        checkSuccess(resp, *a.user, std::round(a.balanceValue * 100) / 100);
    else
        checkRefusal(resp, a.result, a.comment);
}

std::string userNotFoundLine(const std::string& account) { return "User not found: " + account; }

// The check: ACCOUNT ("3", or "-1" for an internal error), the balance; a
// missing account row is not logged, success neither.
const CheckPayRules& checkRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.internalError = "-1";
        r.authNotSupported = "-1";
        r.accountNotNumber = "3";
        r.userNotFound = "3";
        r.echoTxnOnRefusal = false;
        r.account = {"ACCOUNT", "3", nullptr, nullptr};
        r.txn.name = nullptr;
        r.checkSum = CheckSum::Skip;
        r.checkReadsBalance = true;
        r.checkNotFoundLine = userNotFoundLine;
        r.logMissingRow = false;
        r.checkSuccessComment = "OK";
        r.checkReply = checkAnswerReply;
        return r;
    }();
    return rules;
}

// The payment's reply through the rules: a payment made names the server's
// time and echoes PAY_DATE; anything else leaves both empty.
void payAnswerReply(http::Response& resp, const PayAnswer& a) {
    if (a.result == "0")
        payResponse(resp, a.result, a.comment, localTimeNow(), a.echo);
    else
        payResponse(resp, a.result, a.comment);
}

// The payment: the payment items, ACCOUNT and the customer first ("3", or
// "-1" for an internal error), then PAY_ID ("5"), PAY_DATE ("6") and AMOUNT
// ("4"); a duplicate is "8", not logged.
const CheckPayRules& payRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.internalError = "-1";
        r.authNotSupported = "-1";
        r.accountNotNumber = "3";
        r.userNotFound = "3";
        r.echoTxnOnRefusal = false;
        r.logBareTxnID = true;
        r.payAccountFirst = true;
        r.account = {"ACCOUNT", "3", nullptr, nullptr};
        r.txn = {"PAY_ID", "5", nullptr, nullptr};
        r.payEcho = {"PAY_DATE", "6", nullptr, nullptr};
        r.sum = {"AMOUNT", "4", nullptr, nullptr};
        r.paySumNotNumber = "4";
        r.sumRefusalLog = "Param 'AMOUNT' is inccorect";
        r.sumRefusalComment = "Param 'AMOUNT' not found";
        r.duplicateCode = "8";
        r.duplicateComment = "Transaction is duplicate";
        r.logDuplicate = false;
        r.payReply = payAnswerReply;
        return r;
    }();
    return rules;
}

// The dispatcher's refusals: CODE and MESSAGE only.
void dispatchRefusal(http::Response& resp, const std::string& code, const std::string& message) {
    XmlElement reply("response");
    reply.Text("CODE", code).Text("MESSAGE", message);
    WriteXmlReply(resp, reply);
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

void SberbankV3Push(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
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
        SberbankV3Pay(ledger, req, resp, ps);
}

void SberbankV3Check(http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        if (SettingsNotLoaded(kSettingsName)) {
            checkRefusal(resp, "-1", "Internal error");
            return;
        }
        logging::Error("Settings with group_id: 0 not found");
        checkRefusal(resp, "-1", "Payment system disabled");
        return;
    }
    CheckStep(checkRules(), ps, req, resp);
}

void SberbankV3Pay(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const core::PaymentSystem& ps) {
    if (!entryFound(ps)) {
        logging::Error("Settings with group_id: 0 not found");
        payResponse(resp, "-1", "Internal error");
        return;
    }
    PayStep(ledger, payRules(), ps, kOrderName, kKeyPrefix, req, resp);
}

}  // namespace osmp
