/*
 * Answers agent requests that arrive as URL parameters: one action credits an account, two others
 * only look up a payment or a balance. CBTJPush picks the handler from the action parameter; each
 * handler takes the reply's date, finds the settings entry, then stops at the first step that
 * fails and writes one XML reply. Payments are recorded by tranid under one order name, which is
 * how a repeated payment is recognised and how the status lookup finds it.
 */
#include "agents/cbtj.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>

#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "http/basic_auth.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "sys/wall_clock.hpp"
#include "text/md5.hpp"
#include "text/strconv.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

constexpr const char* kEntryName = "CommerzbankTajikistan";
// The duplicate test, the order's creation and the status lookup all use this name. Changing it
// would hide the orders already recorded, so a repeated tranid would count as new.
constexpr const char* kOrderName = dictionary::OrderName("commerzbank_tajikistan_push");

// The result codes, written to the agent as their numbers.
enum class Code { OK = 0, Failed = 3, UnknownPayment = 6, AlreadyPaid = 7, Unsupported = 10 };

// A scoped enum does not convert to a number by itself, hence the cast: AlreadyPaid becomes "7".
std::string wire(Code code) { return std::to_string(static_cast<int>(code)); }

constexpr const char* kActionPay = "New payment";
constexpr const char* kActionBalance = "Check balance";
constexpr const char* kActionStatus = "Check payment status";

constexpr const char* kMsgInternal = "Internal error";
constexpr const char* kMsgFailedSign = "failed sign";
// The status reply's errdesc for every entry refusal except a denied one; the group number is part
// of the fixed text.
constexpr const char* kSettingsNotFound = "Settings with group_id: 0 not found";

// The local time as day.month.year hours:minutes:seconds.
std::string replyDate() {
    const std::time_t now = static_cast<std::time_t>(sys::UnixSeconds());
    // localtime_r fills this local variable instead of a buffer shared by the process, so requests
    // handled at the same time cannot overwrite each other's date.
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &local);
    return buf;
}

// rcpt carries the order's ID when the payment is made or was already made. Refusals leave it at
// its empty default.
void cbtjPayReply(http::Response& resp, const std::string& date, Code code, const std::string& message,
              const std::string& rcpt = {}) {
    XmlElement r("response");
    r.Text("code", wire(code)).Text("action", kActionPay).Text("date", date).Text("message", message)
        .Text("rcpt", rcpt);
    WriteXmlReply(resp, r);
}

// The action is a parameter because refusals send it empty, and only a payment that was found
// names kActionStatus. On success errdesc carries the tranid, not an error.
void cbtjStatusReply(http::Response& resp, const std::string& date, Code code, const std::string& action,
                 const std::string& message, const std::string& errdesc) {
    XmlElement r("response");
    r.Text("code", wire(code)).Text("action", action).Text("date", date).Text("message", message)
        .Text("errdesc", errdesc);
    WriteXmlReply(resp, r);
}

// info holds the balance on success and, for most refusals, the reason, with "Fail" as the
// message.
void cbtjBalanceReply(http::Response& resp, const std::string& date, Code code, const std::string& message,
                  const std::string& info) {
    XmlElement r("response");
    r.Text("code", wire(code)).Text("action", kActionBalance).Text("date", date).Text("message", message)
        .Text("info", info);
    WriteXmlReply(resp, r);
}

// Whether sign is the MD5 of the concatenation; never with an empty password.
// The comparison takes the same time wherever the texts differ.
bool signMatches(const std::string& password, const std::string& concatenation, const std::string& sign) {
    // Without a password the digest would hold no secret, so an entry that lacks one refuses every
    // signed request.
    if (password.empty()) return false;
    // The sign is compared as received, with no change of letter case, so upper-case hexadecimal
    // digits do not match the lower-case digest.
    return http::ConstantTimeEquals(text::GetMD5Hash(concatenation), sign);
}

// The account resolved, or the refusal's message (and false).
bool resolveAccount(const std::string& authType, const std::string& number, int64_t& accountID,
                    std::string& message) {
    const FoundUser found = FindUserViaAuthType(authType, number);
    if (found.code == AccountLookup::Found) {
        accountID = found.accountID;
        return true;
    }
    const std::string notFound = "Account with ID: " + number + ", not found";
    RefuseAccount(found.code, notFound);  // logs the step's line
    switch (found.code) {
        case AccountLookup::UserNotFound:
            message = notFound;
            break;
        case AccountLookup::NotNumber:
            message = "Account ID (number) have invalid format";
            break;
        // Any other lookup result is reported only as an internal error, so the agent is not told
        // that the account does not exist when that is not known.
        default:
            message = kMsgInternal;
            break;
    }
    return false;
}

}  // namespace

std::string CBTJBalanceNotation(double balance) {
    char buf[64];
    // Without a precision argument to_chars writes the shortest digits that read back to the same
    // double, whatever the locale. The longest finite result, such as "-1.7976931348623157e+308",
    // has 24 characters, so the buffer cannot run out and res.ec needs no test.
    const auto res = std::to_chars(buf, buf + sizeof buf, balance, std::chars_format::scientific);
    std::string out(buf, res.ptr);
    // to_chars writes a lower-case exponent letter, so 1234.5 arrives here as "1.2345e+03" and
    // leaves as "1.2345E+03".
    for (char& c : out)
        if (c == 'e') c = 'E';
    return out;
}

// Keep these values in step with the branches of CBTJPush that take no ledger. Action "1" must
// stay out, because it moves money.
bool IsCBTJCheck(const http::Request& req) { return FirstUrlParamIsOneOf(req, "action", {"2", "5"}); }

void CBTJPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got CommerzBankTajikistan request");
    std::string action;
    if (!GetUrlParamWithError(req, "action", action, nullptr)) return;  // an empty reply
    if (action == "1") {
        CBTJPay(ledger, req, resp);
    } else if (action == "2") {
        CBTJCheck(req, resp);
    } else if (action == "5") {
        CBTJCheckBalance(req, resp);
    } else {
        // Unlike the handlers' replies, this one carries no date and puts an empty action before
        // the code.
        XmlElement r("response");
        r.Text("action", "").Text("code", wire(Code::Unsupported)).Text("message", "Unsupported action");
        WriteXmlReply(resp, r);
    }
}

// The checks run from cheap to costly: parameters, signature, settings, account, duplicate,
// amount. Money moves only in CreatePaymentOrderAndSendToCore, so every return before that call
// leaves the account untouched.
void CBTJPay(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    const std::string date = replyDate();
    const AgentEntry entry = LookUpAgentEntry(req, kEntryName);
    if (entry.status != EntryStatus::Found) {
        cbtjPayReply(resp, date, Code::Failed, EntryRefusal(entry.status));
        return;
    }
    // entry owns the settings through its pointer, so it must outlive this reference.
    const core::PaymentSystem& ps = *entry.ps;

    std::string number, tranid, amountText, sign, error;
    // The || chain stops at the first parameter that cannot be read, so error describes that one
    // and the later ones are not looked at.
    if (!GetUrlParamWithError(req, "number", number, &error) || !GetUrlParamWithError(req, "tranid", tranid, &error) ||
        !GetUrlParamWithError(req, "amount", amountText, &error)) {
        cbtjPayReply(resp, date, Code::Failed, error);
        return;
    }
    double amount = 0;
    if (!text::ParseFloat(amountText, amount, &error)) {
        logging::Error("Param 'amount' is not number");
        cbtjPayReply(resp, date, Code::Failed, error);
        return;
    }
    if (!GetUrlParamWithError(req, "sign", sign, &error)) {
        cbtjPayReply(resp, date, Code::Failed, error);
        return;
    }
    const std::string password = ps.Find(kItemPassword);
    // The order of the parts is fixed by the protocol and differs from the balance request. With
    // login "L", tranid "77", number "101" and password "P", the text hashed is "L77101P".
    if (!signMatches(password, ps.Find(kItemLogin) + tranid + number + password, sign)) {
        cbtjPayReply(resp, date, Code::Failed, kMsgFailedSign);
        return;
    }
    const std::string authType = ReadAuthorizationType(ps);
    PaySettings settings;
    if (!ReadPaySettings(ps, settings)) {
        cbtjPayReply(resp, date, Code::Failed, kMsgInternal);
        return;
    }
    int64_t accountID = 0;
    std::string refusal;
    if (!resolveAccount(authType, number, accountID, refusal)) {
        cbtjPayReply(resp, date, Code::Failed, refusal);
        return;
    }
    const double fee = ReadPaymentFee(ps);

    const std::string already = "Payment with transaction_id: " + tranid + ", already exists";
    // This test comes before the amount check, so a repeat of a recorded payment is answered as
    // already paid, with the first order's ID, even if its amount would now be refused.
    const DuplicateCheck dup = FindDuplicate(ledger, tranid, kOrderName);
    switch (dup.status) {
        case DuplicateStatus::Found:
            logging::Info(logging::Bounded(already));
            cbtjPayReply(resp, date, Code::AlreadyPaid, already, std::to_string(dup.order.ID));
            return;
        case DuplicateStatus::Failed:
            // Whether it was paid cannot be told: the agent asks again later.
            cbtjPayReply(resp, date, Code::Failed, kMsgInternal);
            return;
        case DuplicateStatus::New:
            break;
    }

    // From here on only net is used: it is checked, credited and logged. The check must follow the
    // deduction, since a positive amount can fall to zero or below once the fee is taken.
    const double net = AmountLessFee(amount, fee);
    // Only a finite amount above zero is paid: anything else would credit
    // nothing, or debit the account.
    if (!IsCreditableAmount(net)) {
        logging::Error("Payment not made, the amount to credit is not a positive number: " + FormatAmount(net) +
                       ", transaction_id: " + logging::Bounded(tranid));
        cbtjPayReply(resp, date, Code::Failed, "Invalid amount");
        return;
    }
    // The shared step repeats the duplicate test under the key's lock, so of
    // requests that passed the test above together only one is credited.
    const CreatedOrder created = CreatePaymentOrderAndSendToCore(ledger, kOrderName, accountID, net,
                                                                 settings.currencyID, tranid, settings.turnOnInet,
                                                                 settings.paymentMethodID);
    switch (created.outcome) {
        // Another request with the same tranid was recorded after the first test. The reply
        // matches that of the early test, so the agent sees no difference between the two cases.
        case OrderOutcome::Duplicate:
            logging::Info(logging::Bounded(already));
            cbtjPayReply(resp, date, Code::AlreadyPaid, already, std::to_string(created.orderID));
            return;
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            cbtjPayReply(resp, date, Code::Failed, kMsgInternal);
            return;
        case OrderOutcome::Created:
            break;
    }
    logging::Info("Making payment with transactionID: " + logging::Bounded(tranid) + ", to account: " + std::to_string(accountID) +
                  ", amount: " + FormatAmount(net));
    cbtjPayReply(resp, date, Code::OK, "Operation successful", std::to_string(created.orderID));
}

void CBTJCheck(http::Request& req, http::Response& resp) {
    const std::string date = replyDate();
    const AgentEntry entry = LookUpAgentEntry(req, kEntryName);
    if (entry.status != EntryStatus::Found) {
        cbtjStatusReply(resp, date, Code::Failed, "", EntryRefusal(entry.status),
                    entry.status == EntryStatus::Denied ? kAccessDenied : kSettingsNotFound);
        return;
    }
    std::string tranid, error;
    if (!GetUrlParamWithError(req, "tranid", tranid, &error)) {
        // A missing tranid is answered with code 6, the same as a tranid without an order, and not
        // with the general failure code 3.
        cbtjStatusReply(resp, date, Code::UnknownPayment, "", error, "Tranid error");
        return;
    }
    db::PaymentOrder order;
    if (!db::SelectPaymentOrderTransactionID(tranid, kOrderName, order, &error)) {
        // A payment not recorded is named so; a failing database is not
        // described to the agent.
        if (!db::IsNoRows(error)) {
            // The cause must be logged before error is replaced on the next line, or it would be
            // lost.
            logging::Error("Payment status lookup failed for transaction_id: " + logging::Bounded(tranid) + ": " + error);
            error = kMsgInternal;
        }
        cbtjStatusReply(resp, date, Code::UnknownPayment, "", error, "Tranid error");
        return;
    }
    // A recorded order is what counts as a successful payment here, and errdesc returns its
    // tranid.
    cbtjStatusReply(resp, date, Code::OK, kActionStatus, "Payment successful", tranid);
}

void CBTJCheckBalance(http::Request& req, http::Response& resp) {
    const std::string date = replyDate();
    const AgentEntry entry = LookUpAgentEntry(req, kEntryName);
    if (entry.status != EntryStatus::Found) {
        cbtjBalanceReply(resp, date, Code::Failed, "Fail", EntryRefusal(entry.status));
        return;
    }
    const core::PaymentSystem& ps = *entry.ps;
    std::string number, sign, error;
    if (!GetUrlParamWithError(req, "number", number, &error) || !GetUrlParamWithError(req, "sign", sign, &error)) {
        cbtjBalanceReply(resp, date, Code::Failed, "Fail", error);
        return;
    }
    const std::string password = ps.Find(kItemPassword);
    // Here the password stands before the number: login "L", password "P" and number "101" give
    // "LP101". A sign built in the pay request's order does not match.
    if (!signMatches(password, ps.Find(kItemLogin) + password + number, sign)) {
        cbtjBalanceReply(resp, date, Code::Failed, "Fail", kMsgFailedSign);
        return;
    }
    int64_t accountID = 0;
    std::string refusal;
    if (!resolveAccount(ReadAuthorizationType(ps), number, accountID, refusal)) {
        // This refusal puts its reason in message and leaves info empty, the reverse of the
        // handler's other refusals, which send "Fail" and put the reason in info.
        cbtjBalanceReply(resp, date, Code::Failed, refusal, "");
        return;
    }
    db::Account account;
    const AccountRow row = FindAccountRow(accountID, account);
    if (row != AccountRow::Found) {
        if (row == AccountRow::Missing) logging::Error("Account with ID: " + std::to_string(accountID) + ", not found");
        // A missing row and a failed lookup get the same text; only the missing row is logged
        // here.
        cbtjBalanceReply(resp, date, Code::Failed, "Fail", "failed to get balance");
        return;
    }
    cbtjBalanceReply(resp, date, Code::OK, "Operation successful", CBTJBalanceNotation(account.Balance));
}

}  // namespace osmp
