// PerformTransaction: a payment into the account that clientid names,
// recorded as a payment order and credited at once through the core.

#include <string_view>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "text/strconv.hpp"
#include "db/orders.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/soap/envelope.hpp"
#include "agents/soap/methods.hpp"

namespace osmp::soap {

namespace {

struct PerformData {
    double amount = 0;  // hundredths of the currency unit
    std::string transactionID;
    std::string transactionTime;
    std::string clientID;
};

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const size_t first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

bool decodePerform(const std::string& body, PerformData& out, std::string* error) {
    xml::Element data;
    if (!DecodeMethod(body, kPerformTransaction, data, error)) return false;
    const std::string amount = ChildText(data, "amount");
    // An empty amount is 0; anything else must read as a number, blanks around it aside.
    if (!amount.empty() && !text::ParseFloat(trimSpace(amount), out.amount, error)) return false;
    out.transactionID = ChildText(data, "transactionId");
    out.transactionTime = ChildText(data, "transactionTime");
    out.clientID = FirstParam(data, "clientid");
    return true;
}

// The order that records a payment into an account that does not exist:
// state error, no transaction key, so no later request finds it.
int64_t insertPlaceholderOrder(const std::string& orderName) {
    db::PaymentOrder order;
    order.PaymentSystemName = orderName;
    order.State = db::order_state::error;
    return db::InsertPaymentOrders(order);
}

}  // namespace

void PerformTransaction(ledger::Ledger& ledger, const Member& m, http::Response& w, const std::string& body,
                        const core::PaymentSystem& settings) {
    logging::Info("Perfom transaction");
    XmlElement result = ResultElement("ns2:PerformTransactionResult", "", "", FormatUTC(sys::UnixSeconds()));
    auto reply = [&](const char* status, const char* message, const std::string& orderID = {}) {
        result.children[0].text = message;
        result.children[1].text = status;
        result.Text("providerTrnId", orderID);
        WriteFormA(w, std::move(result));
    };

    PerformData data;
    std::string error;
    if (!decodePerform(body, data, &error)) {
        LogUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }
    if (const TransactionRefusal refused = RefuseForeignTransaction(m, data.transactionID); refused.status)
        return reply(refused.status, refused.message);

    const std::string authType = ReadAuthorizationType(settings);
    if (data.clientID.empty()) {
        logging::Error("Not found 'clientid' in request body");
        return reply("411", "Param clientid not found");
    }

    const FoundUser found = FindUserViaAuthType(authType, data.clientID);
    if (found.code != AccountLookup::Found) {
        RefuseAccount(found.code, "Account with ID: " + data.clientID + ", not found");  // logs the refusal
        if (found.code == AccountLookup::NotNumber) return reply("401", "Param ID is inccorrect");
        if (found.code == AccountLookup::UserNotFound)
            return reply("302", "User not found", std::to_string(insertPlaceholderOrder(m.orderName)));
        return reply("102", "Internal error");
    }

    PaySettings pay;
    if (!ReadPaySettings(settings, pay)) return reply("102", "Internal error");

    int64_t moment = 0;
    if (!ParseRFC3339(data.transactionTime, moment)) {
        logging::Error("Error while parsing date: " + logging::Bounded(data.transactionTime));
        return reply("414", "Inccorrect date format");
    }

    const double amount = AmountLessFee(data.amount / 100, ReadPaymentFee(settings));
    const std::string key = m.keyPrefix + data.transactionID;
    // Under the key's lock: the duplicate test, the order, the credit.
    const CreatedOrder created = CreatePaymentOrderWithTimeAndSendToCore(
        ledger, m.orderName, found.accountID, amount, pay.currencyID, key, moment, pay.turnOnInet,
        pay.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            logging::Warn("Transaction already exists: " + logging::Bounded(data.transactionID));
            return reply("201", "Transaction already exists", std::to_string(created.orderID));
        case OrderOutcome::Created:
            logging::Info("Making payment with transactionID: " + logging::Bounded(data.transactionID) +
                          ", transactionTime: " + FormatUTCNanos(moment) + ", to account: " +
                          std::to_string(found.accountID) + ", amount: " + FormatAmount(amount));
            return reply("0", "Success", std::to_string(created.orderID));
        case OrderOutcome::Failed:
            break;
    }
    // Nothing was sent to the core: the agent may repeat the transaction.
    reply("102", "Internal error");
}

}  // namespace osmp::soap
