// GetStatement and GetInformation: the read-only methods.

#include <vector>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/common.hpp"
#include "agents/soap/envelope.hpp"
#include "agents/soap/methods.hpp"

namespace osmp::soap {

namespace {

// The agent's own transaction id: the stored key without the member's prefix.
std::string agentTransactionID(const Member& m, const std::string& key) {
    // Without a prefix the key is the agent's id as sent, and a colon in it belongs to the id.
    if (m.keyPrefix.empty()) return key;
    // Only the first colon ends the prefix: "Abc:7:1" gives "7:1". A key without a colon is
    // returned whole.
    const size_t colon = key.find(':');
    return colon == std::string::npos ? key : key.substr(colon + 1);
}

}  // namespace

// Reads the period, selects the orders in it, sorts out those of the member and only then adds
// statements to the result. An order whose owner cannot be told therefore ends in an error reply
// with no partial list.
void GetStatement(ledger::Ledger&, const Member& m, http::Response& w, const std::string& body,
                  const core::PaymentSystem&) {
    logging::Info("Get statement");
    // The time stays empty until the orders have been read, so the "603" and "414" replies carry
    // an empty timeStamp. Below, children 0, 1 and 2 are errorMsg, status and timeStamp.
    XmlElement result = ResultElement("ns1:GetStatementResult", "", "", "");
    // Moves result away, so it may run once only, after the last change to result.
    auto reply = [&](const char* status, const char* message) {
        result.children[0].text = message;
        result.children[1].text = status;
        WriteFormB(w, std::move(result));
    };

    xml::Element data;
    std::string error;
    if (!DecodeMethod(body, kGetStatement, data, &error)) {
        LogUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }
    int64_t from = 0, to = 0;
    // dateFrom is read first and the first bad date ends the request. A missing date reads as
    // empty text and is refused too. Offsets are allowed for: "2024-03-05T12:08:09+05:00" and
    // "2024-03-05T07:08:09Z" give the same instant.
    for (auto [name, out] : {std::pair{"dateFrom", &from}, std::pair{"dateTo", &to}}) {
        const std::string text = ChildText(data, name);
        if (!ParseRFC3339(text, *out)) {
            logging::Error("Error while parsing date: " + logging::Bounded(text));
            return reply("414", "Inccorrect date format");
        }
    }

    std::vector<db::PaymentOrder> orders;
    // No payment in the period is an empty statement; a failed read is an
    // error, never a statement without the payments.
    if (!db::SelectPaymentOrdersViaTransactionTime(from, to, m.orderName, orders, &error)) {
        logging::Error("Statement not read, payment_orders between timeFrom: " + std::to_string(from) +
                       ", timeTo: " + std::to_string(to) + ": " + error);
        result.children[2].text = FormatUTC(sys::UnixSeconds());
        return reply("102", "Internal error");
    }
    // Another protocol's orders under the same name (universal QIWI's under
    // the universal member's) are not the agent's.
    std::vector<const db::PaymentOrder*> own;
    // own holds pointers into orders, so orders must not be changed or resized until the
    // statements are written.
    for (const auto& order : orders) {
        switch (OwnerOfKey(m, order.TransactionID.value_or(""), &error)) {
            case KeyOwner::Member:
                own.push_back(&order);
                break;
            case KeyOwner::OtherProtocol:
                break;
            case KeyOwner::Unknown:
                logging::Error("Statement not read, payment order " + std::to_string(order.ID) +
                               " could not be told apart from another protocol's: " + error);
                result.children[2].text = FormatUTC(sys::UnixSeconds());
                return reply("102", "Internal error");
        }
    }
    result.children[2].text = FormatUTC(sys::UnixSeconds());
    for (const db::PaymentOrder* order : own) {
        // An order without a state counts as an error and is left out, as cancelled ones are.
        const int64_t state = order->State.value_or(db::order_state::error);
        if (state == db::order_state::canceled || state == db::order_state::error) continue;
        XmlElement statement("statements");
        // The agent counts in hundredths, the reverse of the division by 100 in
        // PerformTransaction. The rest is cut off, not rounded: 12.345 is sent as "1234".
        statement.Text("amount", Hundredths(order->Amount))
            .Text("transactionId", agentTransactionID(m, order->TransactionID.value_or("")))
            .Text("transactionTime", FormatUTCNanos(order->TransactionTime));
        result.Append(std::move(statement));
    }
    logging::Info("Found and sent " + std::to_string(own.size()) + " payment orders");
    reply("0", "Ok");
}

// Finds the account by clientid and then reads its row for the balance. No order is touched, so
// neither the member nor a key check is needed.
void GetInformation(ledger::Ledger&, const Member&, http::Response& w, const std::string& body,
                    const core::PaymentSystem& settings) {
    logging::Info("Get information");
    XmlElement result = ResultElement("ns2:GetInformationResult", "", "", FormatUTC(sys::UnixSeconds()));
    // Every reply carries one parameters element. Without a balance its key and value are both
    // empty; a balance of zero is still text and keeps the key "balance". Like the reply of
    // GetStatement, it uses up result and may run once.
    auto reply = [&](const char* status, const char* message, const std::string& balance = {}) {
        result.children[0].text = message;
        result.children[1].text = status;
        XmlElement param("parameters");
        param.Text("paramKey", balance.empty() ? "" : "balance").Text("paramValue", balance);
        result.Append(std::move(param));
        WriteFormA(w, std::move(result));
    };

    xml::Element data;
    std::string error;
    if (!DecodeMethod(body, kGetInformation, data, &error)) {
        LogUnmarshalError(body, error);
        return reply("603", "Request is inccorrect");
    }
    const std::string authType = ReadAuthorizationType(settings);
    const std::string clientID = FirstParam(data, "clientid");
    if (clientID.empty()) {
        logging::Error("Not found 'clientid' in request body");
        return reply("411", "Param clientid not found");
    }

    const FoundUser found = FindUserViaAuthType(authType, clientID);
    if (found.code != AccountLookup::Found) {
        RefuseAccount(found.code, "Account with ID: " + clientID + ", not found");  // logs the refusal
        if (found.code == AccountLookup::NotNumber) return reply("401", "Param ID is inccorrect");
        if (found.code == AccountLookup::UserNotFound) return reply("302", "User not found");
        return reply("102", "Internal error");
    }
    db::Account account;
    // The lookup gave only an account id, so the row may still be missing. That is answered like
    // an unknown user, while a failed read gets "102", so a database fault is not reported as a
    // missing account.
    switch (FindAccountRow(found.accountID, account)) {
        case AccountRow::Found:
            break;
        case AccountRow::Missing:
            logging::Error("Account with ID: " + std::to_string(found.accountID) + ", not found");
            return reply("302", "User not found");
        case AccountRow::Failed:
            return reply("102", "Internal error");
    }
    logging::Info("Found user and sent info");
    // A balance of 150.5 is sent as "15050".
    reply("0", "Success", Hundredths(account.Balance));
}

}  // namespace osmp::soap
