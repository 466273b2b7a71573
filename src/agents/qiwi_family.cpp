/*
 * Carries out the check and the payment for a family of agent protocols, each steered by its
 * CheckPayRules. A caller first gets an AgentEntry from LookUpAgentEntry and passes its settings
 * on only when the status is Found. CheckStep reads the parameters, resolves the customer and
 * answers; PayStep also takes off the fee and has an order created and sent to the core under a
 * transaction key. A refusal writes its reply at once and ends the step, so a request gets one
 * reply.
 */
#include "agents/qiwi_family.hpp"

#include "log/redact.hpp"
#include "http/message.hpp"
#include "core/settings.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

// A failed account resolution: logged, and the result and comment it gets.
struct Refusal {
    std::string result;
    std::string comment;
    bool echoTxn = false;
};

// Turns a failed lookup into a code and comment. The database and internal flags are tested first,
// and neither of those refusals echoes txn_id, whatever echoTxnOnRefusal says. Codes left over
// after UserNotFound are answered as accountNotNumber. With bounded set the account is cut in the
// text, which is also the reply's comment under notFoundNamesAccount; a notFoundLine function
// makes its own text and ignores bounded.
Refusal refuseResolution(const CheckPayRules& rules, AccountLookup code, const std::string& account,
                         bool bounded = false, std::string (*notFoundLine)(const std::string&) = nullptr) {
    const std::string notFound =
        notFoundLine ? notFoundLine(account)
                     : "Account with ID: " + (bounded ? logging::Bounded(account) : account) + ", not found";
    AccountRefusal r = RefuseAccount(code, notFound);
    if (r.database) return {rules.internalError, r.comment, false};
    if (r.internal) return {rules.authNotSupported, r.comment, false};
    if (code == AccountLookup::UserNotFound)
        return {rules.userNotFound, rules.notFoundNamesAccount ? notFound : r.comment, rules.echoTxnOnRefusal};
    return {rules.accountNotNumber, r.comment, rules.echoTxnOnRefusal};
}

// Reads a parameter the rule names; a missing one: false, with the code and
// comment of its refusal (its own Error line logged).
bool readParam(const CheckPayRules& rules, const ParamRule& p, const http::Request& req, std::string& value,
               std::string& code, std::string& comment) {
    if (GetUrlParamWithError(req, p.name, value, &comment)) return true;
    if (p.missingLog) logging::Error(p.missingLog);
    // The reader has already put its own text in comment, so this must come after it to replace
    // that text. An empty missingCode falls back to the rules: with missingParam "300" and no code
    // in p, the refusal is "300".
    if (p.missingComment) comment = p.missingComment;
    code = p.missingCode.empty() ? rules.missingParam : p.missingCode;
    return false;
}

// The protocol's replies; nullptr: the QIWI ones.
void checkAnswer(const CheckPayRules& rules, http::Response& resp, CheckAnswer answer) {
    if (rules.checkReply)
        rules.checkReply(resp, answer);
    else
        CheckReply(resp, answer.result, answer.comment, answer.osmpTxnID);
}

void payAnswer(const CheckPayRules& rules, http::Response& resp, PayAnswer answer) {
    if (rules.payReply)
        rules.payReply(resp, answer);
    else
        PayReply(resp, answer.result, answer.comment, answer.osmpTxnID, answer.prvTxn, answer.sum);
}

}  // namespace

void CheckReply(http::Response& resp, const std::string& result, const std::string& comment,
                const std::string& osmpTxnID) {
    XmlElement reply("response");
    reply.Text("result", result).Text("comment", comment).Text("osmp_txn_id", osmpTxnID);
    WriteXmlReply(resp, reply);
}

void PayReply(http::Response& resp, const std::string& result, const std::string& comment,
              const std::string& osmpTxnID, const std::string& prvTxn, const std::string& sum) {
    XmlElement reply("response");
    reply.Text("osmp_txn_id", osmpTxnID).Text("prv_txn", prvTxn).Text("sum", sum).Text("result", result).Text(
        "comment", comment);
    WriteXmlReply(resp, reply);
}

// The settings are handed over only on Found; otherwise entry.ps stays null, so the status must be
// tested before it is dereferenced. The enabled test comes before PeerAllowed, so a disabled entry
// is reported as disabled whatever the peer.
AgentEntry LookUpAgentEntry(const http::Request& req, const std::string& name) {
    AgentEntry entry;
    std::shared_ptr<const core::PaymentSystem> ps = core::GetPaymentSystem(name, {});
    if (!ps->FindIsEnabled()) {
        if (SettingsNotLoaded(name)) {
            entry.status = EntryStatus::NotLoaded;
            return entry;
        }
        logging::Error("Settings with group_id: 0 not found");
        entry.status = EntryStatus::Disabled;
    } else if (!PeerAllowed(req, *ps)) {
        entry.status = EntryStatus::Denied;
    } else {
        entry.status = EntryStatus::Found;
        entry.ps = std::move(ps);
    }
    return entry;
}

const char* EntryRefusal(EntryStatus status) {
    switch (status) {
        case EntryStatus::Denied:
            return kAccessDenied;
        case EntryStatus::NotLoaded:
            return "Internal error";
        default:
            return "Payment system disabled";
    }
}

std::string EntryCode(EntryStatus status, const std::string& refused, const std::string& internal) {
    return status == EntryStatus::NotLoaded ? internal : refused;
}

void CheckStep(const CheckPayRules& rules, const core::PaymentSystem& ps, const http::Request& req,
               http::Response& resp) {
    const std::string authType = ReadAuthorizationType(ps);

    std::string account, txnID, sumText, code, error;
    // The || stops at the first missing parameter, so code and error belong to that one. A null
    // txn.name skips its read, and txn_id is then echoed empty.
    if (!readParam(rules, rules.account, req, account, code, error) ||
        (rules.txn.name && !readParam(rules, rules.txn, req, txnID, code, error))) {
        checkAnswer(rules, resp, {code, error});
        return;
    }
    if (rules.checkSum != CheckSum::Skip && !readParam(rules, rules.sum, req, sumText, code, error)) {
        if (rules.checkSum == CheckSum::Parse) logging::Error(rules.sumRefusalLog);
        checkAnswer(rules, resp, {code, error});
        return;
    }
    if (rules.checkSum == CheckSum::Parse) {
        // The parsed number is dropped: the check tests only that the sum reads, and leaves
        // IsCreditableAmount to the pay.
        double sum = 0;
        if (!ParseSum(sumText, sum)) {
            logging::Error(rules.sumRefusalLog);
            checkAnswer(rules, resp, {rules.checkSumNotNumber, rules.sumRefusalComment});
            return;
        }
    }

    // found has to live until the reply is written, as the success answer carries a pointer to its
    // user; a reply writer must not keep that pointer.
    FoundUser found = FindUserViaAuthType(authType, account);
    if (found.code != AccountLookup::Found) {
        Refusal refusal = refuseResolution(rules, found.code, account, rules.checkBoundsAccount, rules.checkNotFoundLine);
        checkAnswer(rules, resp, {refusal.result, refusal.comment, refusal.echoTxn ? txnID : ""});
        return;
    }
    std::string balance;
    double balanceValue = 0;
    if (rules.checkReadsBalance) {
        db::Account row;
        // A resolved customer can still have an account row that is missing or fails to load. Both
        // refusals go out without txn_id, even under echoTxnOnRefusal.
        switch (FindAccountRow(found.accountID, row)) {
            case AccountRow::Found:
                break;
            case AccountRow::Missing:
                if (rules.logMissingRow)
                    logging::Error("Account with ID: " + std::to_string(found.accountID) + ", not found");
                checkAnswer(rules, resp, {rules.userNotFound, "User not found"});
                return;
            case AccountRow::Failed:
                checkAnswer(rules, resp, {rules.internalError, "Internal error"});
                return;
        }
        balance = FormatAmount(row.Balance);
        balanceValue = row.Balance;
    }
    if (!rules.checkSuccessLog.empty()) logging::Info(rules.checkSuccessLog);
    // The sum is echoed as sent: the check does not read it as a number.
    checkAnswer(rules, resp,
                {"0", rules.checkSuccessComment, txnID, balance, sumText, found.user->Full_name, &*found.user,
                 balanceValue});
}

void PayStep(ledger::Ledger& ledger, const CheckPayRules& rules, const core::PaymentSystem& ps,
             const std::string& orderName, const std::string& keyPrefix, const http::Request& req,
             http::Response& resp) {
    std::string txnID, sumText, echo, account, code, error;
    double sum = 0;
    // The transaction, (the echoed parameter,) and the sum: only a finite sum
    // above zero is paid, anything else would credit nothing, or debit the account.
    const auto readPayment = [&] {
        // The reading order decides which refusal the agent sees: when txn and sum are both
        // missing, the one for txn is answered.
        if (!readParam(rules, rules.txn, req, txnID, code, error) ||
            (rules.payEcho.name && !readParam(rules, rules.payEcho, req, echo, code, error)) ||
            !readParam(rules, rules.sum, req, sumText, code, error)) {
            payAnswer(rules, resp, {code, error});
            return false;
        }
        if (!ParseSum(sumText, sum) || !IsCreditableAmount(sum)) {
            logging::Error(rules.sumRefusalLog);
            payAnswer(rules, resp, {rules.paySumNotNumber, rules.sumRefusalComment});
            return false;
        }
        return true;
    };
    // The payment items, the account (and the time) and the customer.
    PaySettings settings;
    int64_t payTime = 0;
    FoundUser found;
    const auto readAccount = [&] {
        if (!ReadPaySettings(ps, settings, "Param '", rules.settingsFailedSuffix)) {
            payAnswer(rules, resp, {rules.internalError, "Internal error"});
            return false;
        }
        const std::string authType = ReadAuthorizationType(ps);
        if (!readParam(rules, rules.account, req, account, code, error)) {
            payAnswer(rules, resp, {code, error});
            return false;
        }
        if (rules.payTime && !rules.payTime(req, payTime, error)) {
            payAnswer(rules, resp, {rules.missingParam, error});
            return false;
        }
        found = FindUserViaAuthType(authType, account);
        if (found.code != AccountLookup::Found) {
            // The pay leaves the last two arguments at their defaults, so checkBoundsAccount and
            // checkNotFoundLine affect only the check. Under payAccountFirst txnID has not been
            // read yet, so its echo is empty even with echoTxnOnRefusal.
            Refusal refusal = refuseResolution(rules, found.code, account);
            payAnswer(rules, resp, {refusal.result, refusal.comment, refusal.echoTxn ? txnID : ""});
            return false;
        }
        return true;
    };
    // Each reader has already answered when it returns false, so a plain return is enough; the &&
    // keeps the second from running and writing another reply.
    if (rules.payAccountFirst ? !(readAccount() && readPayment()) : !(readPayment() && readAccount())) return;
    // The fee comes off after the sum was accepted, so amount can still come out as nothing to
    // credit; the creation step then fails and the agent gets internalError.
    const double amount = AmountLessFee(sum, ReadPaymentFee(ps));

    // The key identifies the payment for the lock and the duplicate search, while the reply keeps
    // the bare txn_id: prefix "A_" and txn_id 77 give key "A_77" and osmp_txn_id 77.
    const std::string key = keyPrefix + txnID;
    const std::string& logged = rules.logBareTxnID ? txnID : key;
    // Answers a repeat with the order already stored, from either place a duplicate can turn up.
    // With an empty duplicateCode, a repeated txn_id 77 whose first order is 501 gets "0", prv_txn
    // 501 and the sum of this request, so a resend after a lost reply reads as paid.
    const auto duplicate = [&](int64_t orderID) {
        const std::string already = "Payment with transaction_id: " + logging::Bounded(logged) + ", already exists";
        if (rules.logDuplicate) logging::Info(already);
        if (rules.duplicateCode.empty())
            payAnswer(rules, resp,
                      {"0", rules.paySuccessComment, txnID, std::to_string(orderID), FormatAmount(sum), echo});
        else
            payAnswer(rules, resp,
                      {rules.duplicateCode, rules.duplicateComment.empty() ? already : rules.duplicateComment, txnID,
                       std::to_string(orderID), FormatAmount(sum), echo});
    };
    // The key's lock, from the duplicate lookup to the reply (the creation
    // step takes it again).
    TransactionKeyLock lock(ledger);
    // Without duplicateFirst the lock is left untaken here, and a repeat is noticed by the
    // creation step alone, which reports Duplicate below.
    if (rules.duplicateFirst) {
        // No lookup is made without the lock: two requests with one key could otherwise both see
        // New.
        if (!lock.Lock(orderName, key, &error)) {
            logging::Error("Payment not created, transaction_id: " + logging::Bounded(logged) + ": " + error);
            payAnswer(rules, resp, {rules.internalError, "Internal error"});
            return;
        }
        const DuplicateCheck dup = FindDuplicate(ledger, key, orderName);
        switch (dup.status) {
            case DuplicateStatus::Found:
                return duplicate(dup.order.ID);
            case DuplicateStatus::Failed:
                // Whether it was paid cannot be told: nothing is sent, the agent asks again.
                payAnswer(rules, resp, {rules.internalError, "Internal error"});
                return;
            case DuplicateStatus::New:
                break;
        }
    }
    CreatedOrder created =
        rules.payTime ? CreatePaymentOrderWithTimeAndSendToCore(ledger, orderName, found.accountID, amount,
                                                                settings.currencyID, key, payTime, settings.turnOnInet,
                                                                settings.paymentMethodID)
                      : CreatePaymentOrderAndSendToCore(ledger, orderName, found.accountID, amount, settings.currencyID,
                                                        key, settings.turnOnInet, settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            return duplicate(created.orderID);
        case OrderOutcome::Created:
            break;
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            payAnswer(rules, resp, {rules.internalError, "Internal error"});
            return;
    }
    // amount is after the fee and the reply's sum before it, so the two figures can differ for one
    // payment.
    logging::Info("Making payment with transactionID: " + logging::Bounded(logged) + ", to account: " +
                  std::to_string(found.accountID) + ", amount: " + FormatAmount(amount));
    payAnswer(rules, resp,
              {"0", rules.paySuccessComment, txnID, std::to_string(created.orderID), FormatAmount(sum), echo});
}

}  // namespace osmp
