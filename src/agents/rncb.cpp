#include "agents/rncb.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "text/strconv.hpp"
#include "core/settings.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kName = dictionary::OrderName("RNCB");  // the settings entry and the order name

void rncbCheckReply(http::Response& resp, const std::string& error, const std::string& comments,
                const std::string& balance = {}, const std::string& fio = {}) {
    XmlElement r("CHECKRESPONSE");
    r.Text("ERROR", error).Text("COMMENTS", comments).Text("BALANCE", balance).Text("FIO", fio);
    WriteXmlReply(resp, r);
}

void rncbPayReply(http::Response& resp, const std::string& error, const std::string& comments,
                  const std::string& outPaymentID = {}) {
    XmlElement r("PAYRESPONSE");
    r.Text("OUT_PAYMENT_ID", outPaymentID).Text("ERROR", error).Text("COMMENTS", comments);
    WriteXmlReply(resp, r);
}

// The replies through the rules: the check's names the balance and the
// customer, the payment's the order.
void checkAnswerReply(http::Response& resp, const CheckAnswer& a) {
    rncbCheckReply(resp, a.result, a.comment, a.balance, a.fullName);
}

void payAnswerReply(http::Response& resp, const PayAnswer& a) { rncbPayReply(resp, a.result, a.comment, a.prvTxn); }

void balanceRefusal(http::Response& resp, const std::string& error, const std::string& comments) {
    XmlElement r("BALANCERESPONSE");
    r.Text("FULL_SUMMA", "").Text("ERROR", error).Text("COMMENTS", comments).Text("NUMBER_OF_PAYMENTS", "");
    WriteXmlReply(resp, r);
}

// The enabled group-0 entry for this peer; else the comment that refuses the request.
bool lookUpEntry(const http::Request& req, core::PaymentSystem& ps, std::string& refusal) {
    AgentEntry entry = LookUpAgentEntry(req, kName);
    if (entry.status != EntryStatus::Found) {
        refusal = EntryRefusal(entry.status);
        return false;
    }
    ps = *entry.ps;
    return true;
}

// A time parameter: its whole part (toward zero). Missing, not a number, or a
// number whose whole part is not a 64-bit integer: false and the comment.
bool readTime(const http::Request& req, const std::string& name, int64_t& out, std::string& comment) {
    std::string text;
    if (!GetUrlParamWithError(req, name, text, &comment)) return false;
    double value = 0;
    if (!text::ParseFloat(text, value, &comment)) return false;
    const double whole = std::trunc(value);
    // 2^63 is the first value past the range; -2^63 is inside it.
    if (!std::isfinite(whole) || whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
        comment = "Param '" + name + "' is out of range: " + text;
        return false;
    }
    out = static_cast<int64_t>(whole);
    return true;
}

bool readExecDate(const http::Request& req, int64_t& out, std::string& comment) {
    return readTime(req, "Exec_date", out, comment);
}

// The check: the customer by Account, every refusal "2" but a customer not
// found ("1"); it answers the balance and the customer's name.
const CheckPayRules& rncbCheckRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.userNotFound = "1";
        r.account.name = "Account";
        r.txn.name = nullptr;
        r.checkSum = CheckSum::Skip;
        r.checkReadsBalance = true;
        r.checkSuccessLog = "Success RNCB request";
        r.checkSuccessComment = "Success";
        r.checkReply = checkAnswerReply;
        return r;
    }();
    return rules;
}

// The payment: every refusal "2" but a customer not found ("1"); the order
// stores Exec_date; the Payment_id's lock is held from the duplicate lookup
// to the reply, and a duplicate is "10".
const CheckPayRules& rncbPayRules() {
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.userNotFound = "1";
        r.echoTxnOnRefusal = false;
        r.logBareTxnID = true;
        r.account.name = "Account";
        r.txn.name = "Payment_id";
        r.sum.name = "Summa";
        r.payTime = readExecDate;
        r.paySuccessComment = "Success";
        r.duplicateCode = "10";
        r.duplicateComment = "Double payment";
        r.duplicateFirst = true;
        r.payReply = payAnswerReply;
        return r;
    }();
    return rules;
}

}  // namespace

bool IsRNCBCheck(const http::Request& req) { return FirstUrlParamIsOneOf(req, "QueryType", {"check"}); }

void RNCBPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got RNCB request");
    std::string queryType;
    if (!GetUrlParamWithError(req, "QueryType", queryType, nullptr)) {
        resp.status = 200;  // an empty body
        return;
    }
    if (queryType == "check")
        RncbCheck(req, resp);
    else if (queryType == "pay")
        RncbPay(ledger, req, resp);
    else if (queryType == "balance")
        RncbBalance(req, resp);
    else {
        XmlElement r("CHECKRESPONSE");
        r.Text("ERROR", "2").Text("COMMENTS", "Command is invalid");
        WriteXmlReply(resp, r);
    }
}

void RncbCheck(http::Request& req, http::Response& resp) {
    WriteXmlDeclarationOnly(resp);
    core::PaymentSystem ps;
    std::string comment;
    if (!lookUpEntry(req, ps, comment)) return rncbCheckReply(resp, "2", comment);
    CheckStep(rncbCheckRules(), ps, req, resp);
}

void RncbPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    WriteXmlDeclarationOnly(resp);
    core::PaymentSystem ps;
    std::string comment;
    if (!lookUpEntry(req, ps, comment)) return rncbPayReply(resp, "2", comment);
    PayStep(ledger, rncbPayRules(), ps, kName, "", req, resp);
}

void RncbBalance(http::Request& req, http::Response& resp) {
    WriteXmlDeclarationOnly(resp);
    core::PaymentSystem ps;
    std::string comment;
    if (!lookUpEntry(req, ps, comment)) return balanceRefusal(resp, "2", comment);
    ReadAuthorizationType(ps);  // only its warning

    int64_t from = 0, to = 0;
    if (!readTime(req, "DateFrom", from, comment) || !readTime(req, "DateTo", to, comment))
        return balanceRefusal(resp, "2", comment);

    std::vector<db::PaymentOrder> orders;
    std::string error;
    // No payment in the period is a balance of 0; a failed read is the
    // protocol's "come back later", logged as the failure it is.
    if (!db::SelectPaymentOrdersViaTransactionTime(from, to, kName, orders, &error)) {
        logging::Error("Balance not read, payment_orders between timeFrom: " + std::to_string(from) +
                       ", timeTo: " + std::to_string(to) + ": " + error);
        return balanceRefusal(resp, "4", "Период не закрыт");
    }

    double total = 0;
    std::vector<XmlElement> rows;
    for (const db::PaymentOrder& o : orders) {
        const int64_t state = o.State.value_or(db::order_state::error);
        if (state == db::order_state::error || state == db::order_state::canceled) continue;
        total += o.Amount;
        XmlElement payments("PAYMENTS");
        payments.Text("PAYMENT_ROW", o.TransactionID.value_or("") + ";" + std::to_string(o.ID) + ";" +
                                         std::to_string(o.PersonalAccountID) + ";" + FormatAmount(o.Amount) + ";" +
                                         std::to_string(o.TransactionTime));
        rows.push_back(std::move(payments));
    }
    XmlElement r("BALANCERESPONSE");
    r.Text("FULL_SUMMA", FormatAmount(total))
        .Text("ERROR", "0")
        .Text("COMMENTS", "")
        .Text("NUMBER_OF_PAYMENTS", std::to_string(rows.size()));
    for (auto& row : rows) r.Append(std::move(row));
    WriteXmlReply(resp, r);
    logging::Info("Found and sent " + std::to_string(rows.size()) + " payment orders");
}

}  // namespace osmp
