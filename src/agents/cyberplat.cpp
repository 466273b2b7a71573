#include "agents/cyberplat.hpp"

#include <ctime>
#include <string>

#include "common/redact.hpp"
#include "core/settings.hpp"
#include "db/orders.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/reversal.hpp"
#include "agents/xml_reply.hpp"

namespace osmp {

namespace {

constexpr const char* kName = "Cyberplat";  // the settings entry and the order name
constexpr const char* kKeyPrefix = "Cyberplat:";
constexpr const char* kInternalError = "Internal error";

// The current local time as 2006-01-02T15:04:05.
std::string localDate() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

void reply(http::Response& resp, const std::string& code, const std::string& message,
           const std::string& authcode = {}, const std::string& date = {}) {
    XmlElement r("response");
    r.Text("code", code).Text("message", message);
    if (!authcode.empty()) r.Text("authcode", authcode);
    if (!date.empty()) r.Text("date", date);
    WriteXmlReply(resp, r);
}

void done(http::Response& resp, int64_t orderID) { reply(resp, "0", "Ok", std::to_string(orderID), localDate()); }

// Resolves number; on a refusal the reply is written and false returned.
bool resolveNumber(http::Response& resp, const http::Request& req, const core::PaymentSystem& ps,
                   FoundUser& found) {
    const std::string authType = ReadAuthorizationType(ps);
    std::string number;
    if (!GetUrlParamWithError(req, "number", number, nullptr)) {
        reply(resp, "2", "Number is incorrect");
        return false;
    }
    found = FindUserViaAuthType(authType, number);
    if (found.code == AccountLookup::Found) return true;
    const std::string notFound = "Account with ID: " + number + ", not found";
    const AccountRefusal r = RefuseAccount(found.code, notFound);
    if (r.internal)
        reply(resp, "-3", kInternalError);
    else
        reply(resp, "2", found.code == AccountLookup::UserNotFound ? notFound : r.comment);
    return false;
}

// The reversal of a credited order, then the reply.
void reverse(http::Response& resp, const db::PaymentOrder& order, const std::string& receipt) {
    if (ReverseCreditedOrder(order, "Canceled payment from Cyberplat") != ReversalStatus::Reversed) {
        reply(resp, "9", kInternalError);
        return;
    }
    logging::Info("Canceled payment from Cyberplat with transaction_id: " + common::Bounded(receipt));
    done(resp, order.ID);
}

}  // namespace

bool IsCyberplatCheck(const http::Request& req) { return FirstUrlParamIsOneOf(req, "action", {"check"}); }

void CyberplatPush(http::Request& req, http::Response& resp) {
    logging::Info("Got Cyberplat request");
    WriteXmlDeclarationOnly(resp);

    const AgentEntry entry = LookUpAgentEntry(req, kName);
    if (entry.status != EntryStatus::Found) {
        reply(resp, "-3", EntryRefusal(entry.status));
        return;
    }
    std::string action;
    if (!GetUrlParamWithError(req, "action", action, nullptr)) return;  // the declaration alone

    if (action == "check") {
        CyberplatCheck(resp, req, *entry.ps);
    } else if (action == "payment" || action == "status") {
        CyberplatPay(resp, req, *entry.ps);
    } else if (action == "cancel") {
        CyberplatCancel(resp, req, *entry.ps);
    } else {
        logging::Error("Action is incorrect");
        reply(resp, "1", "Action is incorrect");
    }
}

void CyberplatCheck(http::Response& resp, const http::Request& req, const core::PaymentSystem& ps) {
    FoundUser found;
    if (!resolveNumber(resp, req, ps, found)) return;
    logging::Info("Success Cyberplat request");
    reply(resp, "0", "ok");
}

void CyberplatPay(http::Response& resp, const http::Request& req, const core::PaymentSystem& ps) {
    std::string receipt, amountText;
    if (!GetUrlParamWithError(req, "receipt", receipt, nullptr)) {
        logging::Error("Receipt is incorrect");
        reply(resp, "4", "Receipt is incorrect");
        return;
    }
    if (!GetUrlParamWithError(req, "amount", amountText, nullptr)) {
        logging::Error("Amount is incorrect");
        reply(resp, "3", "Amount is incorrect");
        return;
    }
    // Only a finite amount above zero is paid: anything else would credit
    // nothing, or debit the account.
    double amount = 0;
    if (!ParseSum(amountText, amount) || !IsCreditableAmount(amount)) {
        logging::Error("Param 'Amount' is incorrect");
        reply(resp, "3", "Amount is incorrect");
        return;
    }
    PaySettings settings;
    if (!ReadPaySettings(ps, settings, "Param '", "' is incorrect")) {
        reply(resp, "-3", kInternalError);
        return;
    }
    FoundUser found;
    if (!resolveNumber(resp, req, ps, found)) return;
    const double fee = ReadPaymentFee(ps);

    const std::string key = kKeyPrefix + receipt;
    const std::string already = "Payment with transaction_id: " + receipt + ", already exists";
    // The receipt's lock, from the duplicate lookup to the reply (the
    // creation step takes it again); a cancellation of it waits.
    TransactionKeyLock lock;
    std::string error;
    if (!lock.Lock(kName, key, &error)) {
        logging::Error("Payment not created, transaction_id: " + common::Bounded(receipt) + ": " + error);
        reply(resp, "-3", kInternalError);
        return;
    }
    switch (FindDuplicate(key, kName).status) {
        case DuplicateStatus::Found:
            logging::Info(common::Bounded(already));
            reply(resp, "10", already);
            return;
        case DuplicateStatus::Failed:
            // Whether it was paid cannot be told: nothing is sent, the agent asks again.
            reply(resp, "-3", kInternalError);
            return;
        case DuplicateStatus::New:
            break;
    }

    const double net = AmountLessFee(amount, fee);
    const CreatedOrder created = CreatePaymentOrderAndSendToCore(kName, found.accountID, net, settings.currencyID, key,
                                                                 settings.turnOnInet, settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            logging::Info(common::Bounded(already));
            reply(resp, "10", already);
            return;
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            reply(resp, "-3", kInternalError);
            return;
        case OrderOutcome::Created:
            break;
    }
    logging::Info("Making payment with transactionID: " + common::Bounded(receipt) + ", to account: " +
                  std::to_string(found.accountID) + ", amount: " + FormatAmount(net));
    done(resp, created.orderID);
}

void CyberplatCancel(http::Response& resp, const http::Request& req, const core::PaymentSystem&) {
    std::string receipt;
    if (!GetUrlParamWithError(req, "receipt", receipt, nullptr)) {
        reply(resp, "2", "Receipt is incorrect");
        return;
    }
    const std::string key = kKeyPrefix + receipt;
    const std::string notFound = "Payment with transaction_id: " + receipt + ", not found";

    // One cancellation of a receipt at a time, and none while its payment is made.
    TransactionKeyLock lock;
    std::string error;
    db::PaymentOrder order;
    if (!lock.Lock(kName, key, &error) || !db::SelectPaymentOrderTransactionID(key, kName, order, &error)) {
        reply(resp, "6", notFound);
        return;
    }

    switch (order.State.value_or(db::order_state::error)) {
        case db::order_state::canceled: {
            const std::string text = "Transaction already canceled: " + receipt;
            logging::Error(common::Bounded(text));
            reply(resp, "7", text);
            return;
        }
        case db::order_state::wait:
            // A waiting order may still carry money.
            switch (WaitingOrderCredit(order)) {
                case WaitingCredit::Unsettled:
                    reply(resp, "9", kInternalError);
                    return;
                case WaitingCredit::Credited:
                    return reverse(resp, order, receipt);
                case WaitingCredit::None:
                    break;
            }
            logging::Error(
                "Transaction exists but not sended to core, just set canceled state without make request to core : " +
                receipt);
            order.State = db::order_state::canceled;
            if (!SaveCanceledOrder(order)) {
                logging::Error("Cancel payment state not saved, order id: " + std::to_string(order.ID));
                reply(resp, "9", kInternalError);
                return;
            }
            done(resp, order.ID);
            return;
        case db::order_state::success:
            return reverse(resp, order, receipt);
        default:
            logging::Error("Error while processing cancel payment from Cyberplat");
            reply(resp, "9", kInternalError);
            return;
    }
}

}  // namespace osmp
