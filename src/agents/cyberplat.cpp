/*
 * Answers an agent's requests to check a customer, make a payment or cancel one, in XML.
 * CyberplatPush is the way in: it finds the agent's settings entry, then picks a handler by the
 * action parameter. The check and the payment run the shared CheckStep and PayStep, steered by a
 * table of codes and texts that also holds the functions writing their replies. The cancellation
 * is spelled out here: it locks the receipt's key, loads the order and, by the order's state,
 * refuses, marks it cancelled or reverses the credit.
 */
#include "agents/cyberplat.hpp"

#include <ctime>
#include <string>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/reversal.hpp"
#include "agents/xml_reply.hpp"
#include "dictionary/order_names.hpp"
#include "sys/wall_clock.hpp"

namespace osmp {

namespace {

constexpr const char* kName = dictionary::OrderName("Cyberplat");  // the settings entry and the order name
// Part of the stored transaction keys: under another prefix the orders already filed would not be
// found, so a repeated payment would pass for a new one.
constexpr const char* kKeyPrefix = "Cyberplat:";
constexpr const char* kInternalError = "Internal error";

// The current local time as 2006-01-02T15:04:05.
std::string localDate() {
    const std::time_t now = static_cast<std::time_t>(sys::UnixSeconds());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    // The text takes 19 characters and the terminating zero, well within buf. It carries no zone
    // offset.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// An empty authcode or date leaves its element out, so a refusal carries code and message alone.
void reply(http::Response& resp, const std::string& code, const std::string& message,
           const std::string& authcode = {}, const std::string& date = {}) {
    XmlElement r("response");
    r.Text("code", code).Text("message", message);
    if (!authcode.empty()) r.Text("authcode", authcode);
    if (!date.empty()) r.Text("date", date);
    WriteXmlReply(resp, r);
}

void done(http::Response& resp, int64_t orderID) { reply(resp, "0", "Ok", std::to_string(orderID), localDate()); }

// The replies of the check and the payment through the rules: a payment made
// names its order (authcode) and the time; anything else code and message only.
void checkAnswerReply(http::Response& resp, const CheckAnswer& a) { reply(resp, a.result, a.comment); }

void payAnswerReply(http::Response& resp, const PayAnswer& a) {
    // Only "0" brings the order id and the time; a repeated receipt, answered "10", takes the
    // other branch.
    if (a.result == "0")
        reply(resp, a.result, a.comment, a.prvTxn, localDate());
    else
        reply(resp, a.result, a.comment);
}

// The check and the payment: the customer by "number", the payment by
// "receipt" (its key "Cyberplat:<receipt>") and "amount"; a customer not found
// is named in the message; the receipt's lock is held from the duplicate
// lookup to the reply (a cancellation of it waits), and a duplicate is "10".
const CheckPayRules& cyberplatRules() {
    // Built once, on the first call, and initialised safely even when several threads arrive
    // together; the returned reference stays valid afterwards. The cancellation does not read this
    // table: its codes, such as "9" for an internal error, stand in CyberplatCancel and reverse.
    static const CheckPayRules rules = [] {
        CheckPayRules r;
        r.internalError = "-3";
        r.authNotSupported = "-3";
        r.accountNotNumber = "2";
        r.userNotFound = "2";
        r.notFoundNamesAccount = true;
        r.echoTxnOnRefusal = false;
        r.logBareTxnID = true;
        r.account = {"number", "2", "Number is incorrect", nullptr};
        r.txn = {"receipt", "4", "Receipt is incorrect", "Receipt is incorrect"};
        r.sum = {"amount", "3", "Amount is incorrect", "Amount is incorrect"};
        r.checkSum = CheckSum::Skip;
        r.checkSuccessLog = "Success Cyberplat request";
        r.paySumNotNumber = "3";
        r.sumRefusalLog = "Param 'Amount' is incorrect";
        r.sumRefusalComment = "Amount is incorrect";
        r.settingsFailedSuffix = "' is incorrect";
        r.paySuccessComment = "Ok";
        r.duplicateCode = "10";
        r.duplicateFirst = true;
        r.checkReply = checkAnswerReply;
        r.payReply = payAnswerReply;
        return r;
    }();
    return rules;
}

// The check reads the customer alone.
const CheckPayRules& cyberplatCheckRules() {
    static const CheckPayRules rules = [] {
        // Works on a copy, so clearing the receipt's name leaves the payment's table whole, while
        // other changes to that table reach the check too.
        CheckPayRules r = cyberplatRules();
        r.txn.name = nullptr;
        return r;
    }();
    return rules;
}

// The reversal of a credited order, then the reply.
void reverse(ledger::Ledger& ledger, http::Response& resp, const db::PaymentOrder& order, const std::string& receipt) {
    // The caller must hold the receipt's lock and know that the order was credited. Any status but
    // Reversed is answered "9", so success is never reported for money not taken back.
    if (ReverseCreditedOrder(ledger, order, "Canceled payment from Cyberplat") != ReversalStatus::Reversed) {
        reply(resp, "9", kInternalError);
        return;
    }
    logging::Info("Canceled payment from Cyberplat with transaction_id: " + logging::Bounded(receipt));
    done(resp, order.ID);
}

}  // namespace

// The word must stay the one CyberplatPush sends to CyberplatCheck, or requests would be classed
// wrongly.
bool IsCyberplatCheck(const http::Request& req) { return FirstUrlParamIsOneOf(req, "action", {"check"}); }

void CyberplatPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got Cyberplat request");
    WriteXmlDeclarationOnly(resp);

    const AgentEntry entry = LookUpAgentEntry(req, kName);
    // entry.ps is dereferenced only past this test.
    if (entry.status != EntryStatus::Found) {
        reply(resp, "-3", EntryRefusal(entry.status));
        return;
    }
    std::string action;
    if (!GetUrlParamWithError(req, "action", action, nullptr)) return;  // the declaration alone

    if (action == "check") {
        CyberplatCheck(resp, req, *entry.ps);
    } else if (action == "payment" || action == "status") {
        CyberplatPay(ledger, resp, req, *entry.ps);
    } else if (action == "cancel") {
        CyberplatCancel(ledger, resp, req, *entry.ps);
    } else {
        logging::Error("Action is incorrect");
        reply(resp, "1", "Action is incorrect");
    }
}

void CyberplatCheck(http::Response& resp, const http::Request& req, const core::PaymentSystem& ps) {
    CheckStep(cyberplatCheckRules(), ps, req, resp);
}

void CyberplatPay(ledger::Ledger& ledger, http::Response& resp, const http::Request& req,
                  const core::PaymentSystem& ps) {
    PayStep(ledger, cyberplatRules(), ps, kName, kKeyPrefix, req, resp);
}

void CyberplatCancel(ledger::Ledger& ledger, http::Response& resp, const http::Request& req,
                     const core::PaymentSystem&) {
    std::string receipt;
    if (!GetUrlParamWithError(req, "receipt", receipt, nullptr)) {
        reply(resp, "2", "Receipt is incorrect");
        return;
    }
    // Receipt 123 gives "Cyberplat:123". PayStep gets the same name and prefix; if the two
    // differed, the lookup would miss the order and the lock would not hold off its payment.
    const std::string key = kKeyPrefix + receipt;
    const std::string notFound = "Payment with transaction_id: " + receipt + ", not found";

    // One cancellation of a receipt at a time, and none while its payment is made.
    TransactionKeyLock lock(ledger);
    std::string error;
    db::PaymentOrder order;
    // The lookup runs only once the lock is held. Either failure leaves its text in error, and
    // IsNoRows then tells an absent order, answered "6", from a failure that proves nothing,
    // answered "9".
    if (!lock.Lock(kName, key, &error) || !db::SelectPaymentOrderTransactionID(key, kName, order, &error)) {
        if (!db::IsNoRows(error)) {
            // Whether the payment was made is unknown: never "not found".
            logging::Error("Cancellation of receipt " + logging::Bounded(receipt) +
                           " not served, the payment could not be looked up: " + error);
            reply(resp, "9", kInternalError);
            return;
        }
        reply(resp, "6", notFound);
        return;
    }

    // An order without a state counts as error and ends in the default branch, where no money is
    // moved.
    switch (order.State.value_or(db::order_state::error)) {
        // A repeated cancellation stops here, so the credit is not reversed twice.
        case db::order_state::canceled: {
            const std::string text = "Transaction already canceled: " + receipt;
            logging::Error(logging::Bounded(text));
            reply(resp, "7", text);
            return;
        }
        case db::order_state::wait:
            // A waiting order may still carry money.
            switch (WaitingOrderCredit(ledger, order)) {
                // With the credit undecided, neither cancelling nor reversing is justified, so no
                // state is saved here.
                case WaitingCredit::Unsettled:
                    reply(resp, "9", kInternalError);
                    return;
                case WaitingCredit::Credited:
                    return reverse(ledger, resp, order, receipt);
                case WaitingCredit::None:
                    // Leaves the inner switch only; control goes on to the saving of the cancelled
                    // state below.
                    break;
            }
            logging::Error(
                "Transaction exists but not sended to core, just set canceled state without make request to core : " +
                receipt);
            // No credit exists to take back, so the state alone changes, and success is reported
            // only after it is saved.
            if (!SaveCanceledOrder(order)) {
                logging::Error("Cancel payment state not saved, order id: " + std::to_string(order.ID));
                reply(resp, "9", kInternalError);
                return;
            }
            done(resp, order.ID);
            return;
        case db::order_state::success:
            return reverse(ledger, resp, order, receipt);
        default:
            logging::Error("Error while processing cancel payment from Cyberplat");
            reply(resp, "9", kInternalError);
            return;
    }
}

}  // namespace osmp
