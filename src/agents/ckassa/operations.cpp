// The four CKassa operations: check an account (act 1), pay (act 2), ask for
// a payment (act 4) and revoke it (act 8).

#include <cmath>
#include <string>

#include "log/redact.hpp"
#include "http/message.hpp"
#include "text/strconv.hpp"
#include "core/client.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "log/log.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/ckassa/document.hpp"
#include "agents/common.hpp"
#include "agents/reversal.hpp"

namespace osmp::ckassa {

namespace {

constexpr const char* kInternalError = "Internal error";
constexpr const char* kSuccessPayment = "Success payment";
constexpr const char* kPaymentNotFound = "Payment not found";

// A signed reply with the code and text only.
struct Replier {
    http::Response& resp;
    const std::string& requestSign;
    const std::string& password;

    void operator()(const char* code, const char* text, CKassaResponse r = {}) const {
        r.ErrCode = code;
        r.ErrText = text;
        WriteSignedReply(resp, std::move(r), requestSign, password);
    }
};

bool decode(const std::string& document, Request& request) {
    std::string error;
    if (DecodeRequest(document, request, &error)) return true;
    logging::Error("decode: " + logging::Bounded(error));
    return false;
}

// The account refusals of the check and the pay; true when the account was found.
bool acceptAccount(const FoundUser& found, const std::string& account, const Replier& reply) {
    if (found.code == AccountLookup::Found) return true;
    RefuseAccount(found.code, "Account with ID: " + account + ", not found");
    switch (found.code) {
        case AccountLookup::UserNotFound:
            reply("20", "Account not found");
            break;
        case AccountLookup::NotNumber:
            reply("12", "Account ID have invalid format");
            break;
        default:
            reply("99", kInternalError);
            break;
    }
    return false;
}

// The stored amount of a repeated payment against the one computed now. The
// two are computed alike; the tolerance only absorbs the last bit a stored
// double may lose on its way through the database.
bool sameAmount(double stored, double net) {
    return std::fabs(stored - net) <= 1e-9 * std::fmax(1.0, std::fabs(net));
}

}  // namespace

void CKassaCheck(http::Response& resp, const std::string& document, const core::PaymentSystem& ps,
                 const std::string& password) {
    Request request;
    if (!decode(document, request)) return;
    const Replier reply{resp, request.Sign, password};

    const FoundUser found = FindUserViaAuthType(ReadAuthorizationType(ps), request.Account);
    if (!acceptAccount(found, request.Account, reply)) return;

    db::Account account;
    switch (FindAccountRow(found.accountID, account)) {
        case AccountRow::Found:
            break;
        case AccountRow::Missing:
            return reply("20", "Account not found");
        case AccountRow::Failed:
            return reply("99", kInternalError);
    }

    logging::Info("Success CKassa request");
    CKassaResponse r;
    r.Account = std::to_string(found.accountID);
    r.ClientName = found.user->Full_name;
    r.Balance = FormatAmount(account.Balance);
    reply("0", "OK", std::move(r));
}

void CKassaPay(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
               const core::PaymentSystem& ps, const std::string& password) {
    Request request;
    if (!decode(document, request)) return;
    const Replier reply{resp, request.Sign, password};

    int64_t payAmount = 0;
    std::string error;
    if (!text::ParseInt(request.Amount, payAmount, &error)) {
        logging::Error("Param 'pay_amount' is inccorect, parse error: " + logging::Bounded(error));
        return reply("29", "Param 'pay_amount' is inccorect");
    }
    // Nothing else may be credited: a negative amount would debit the account.
    if (payAmount <= 0) {
        logging::Error("Param 'pay_amount' is inccorect, not a positive amount: " + logging::Bounded(request.Amount));
        return reply("29", "Param 'pay_amount' is inccorect");
    }

    PaySettings settings;
    if (!ReadPaySettings(ps, settings)) return reply("99", kInternalError);

    const FoundUser found = FindUserViaAuthType(ReadAuthorizationType(ps), request.Account);
    if (!acceptAccount(found, request.Account, reply)) return;

    const double fee = ReadPaymentFee(ps);

    const double amount = static_cast<double>(payAmount) / 100;
    const double net = AmountLessFee(amount, fee);
    const std::string key = kKeyPrefix + request.PayID;
    // The pay_id's lock, held to the reply: no other pay, payment check or
    // revocation of it meanwhile (the creation step takes it again).
    TransactionKeyLock lock(ledger);
    if (!lock.Lock(kName, key, &error)) {
        logging::Error("Payment not created, transaction_id: " + logging::Bounded(key) + ": " + error);
        return reply("99", kInternalError);
    }

    // A payment registered before: the same one is repeated, another refused.
    auto answerExisting = [&](const db::PaymentOrder& order) {
        if (sameAmount(order.Amount, net) && order.PersonalAccountID == found.accountID) {
            logging::Info("Payment with transaction_id: " + logging::Bounded(key) + ", already exists");
            CKassaResponse r;
            r.RegID = std::to_string(order.ID);
            return reply("1", kSuccessPayment, std::move(r));
        }
        logging::Error("Payment with transaction_id: " + logging::Bounded(key) + ", already exists with different amount or account_id");
        reply("30", "Payment already exists with different pay_amount or account");
    };

    DuplicateCheck dup = FindDuplicate(ledger, key, kName);
    if (dup.status == DuplicateStatus::Found) return answerExisting(dup.order);
    // Whether it was paid cannot be told: the agent asks again later.
    if (dup.status == DuplicateStatus::Failed) return reply("99", kInternalError);

    const CreatedOrder created = CreatePaymentOrderAndSendToCore(ledger, kName, found.accountID, net,
                                                                 settings.currencyID, key, settings.turnOnInet,
                                                                 settings.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Created:
            break;
        case OrderOutcome::Duplicate:
            dup = FindDuplicate(ledger, key, kName);
            if (dup.status == DuplicateStatus::Found) return answerExisting(dup.order);
            return reply("99", kInternalError);
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            return reply("99", kInternalError);
    }
    logging::Info("Making payment with transactionID: " + logging::Bounded(key) + ", to account: " + std::to_string(found.accountID) +
                  ", amount: " + FormatAmount(net));
    CKassaResponse r;
    r.RegID = std::to_string(created.orderID);
    reply("0", kSuccessPayment, std::move(r));
}

void CKassaCheckPayment(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
                        const core::PaymentSystem&, const std::string& password) {
    Request request;
    if (!decode(document, request)) return;
    const Replier reply{resp, request.Sign, password};

    // Waits for a pay or revocation of the pay_id still running.
    const std::string key = kKeyPrefix + request.PayID;
    TransactionKeyLock lock(ledger);
    std::string error;
    if (!lock.Lock(kName, key, &error)) {
        logging::Error("Payment not checked, transaction_id: " + logging::Bounded(key) + ": " + error);
        return reply("99", kInternalError);
    }
    switch (FindDuplicate(ledger, key, kName).status) {
        case DuplicateStatus::Found:
            return reply("0", kSuccessPayment);
        case DuplicateStatus::New:
            return reply("12", kPaymentNotFound);
        case DuplicateStatus::Failed:
            // Not known either way: never "not found" for a payment that may stand.
            return reply("99", kInternalError);
    }
}

void CKassaRevokePayment(ledger::Ledger& ledger, http::Response& resp, const std::string& document,
                         const core::PaymentSystem&, const std::string& password) {
    Request request;
    if (!decode(document, request)) return;
    const Replier reply{resp, request.Sign, password};

    const std::string& payID = request.PayID;
    const std::string key = kKeyPrefix + payID;
    // The order's own lock, as every cancellation holds it, from the lookup to
    // the reply: no pay, payment check or other revocation of it meanwhile.
    TransactionKeyLock keyLock(ledger);
    std::string error;
    if (!keyLock.Lock(kName, key, &error)) {
        // Whether the payment was made is unknown: never "not found".
        logging::Error("Payment not revoked, transaction_id: " + logging::Bounded(key) + ": " + error);
        return reply("99", kInternalError);
    }
    db::PaymentOrder order;
    if (!db::SelectPaymentOrderTransactionID(key, kName, order, &error)) {
        if (!db::IsNoRows(error)) {
            logging::Error("Duplicate check failed for transaction_id: " + logging::Bounded(key) +
                           ", payment system: " + kName + ": " + error);
            return reply("99", kInternalError);
        }
        logging::Error("Transaction not exists: " + logging::Bounded(payID));
        return reply("12", kPaymentNotFound);
    }
    const std::string orderRef = "order id: " + std::to_string(order.ID) + ", pay_id: " + payID;

    switch (order.State.value_or(db::order_state::error)) {
        case db::order_state::canceled:
            logging::Error("Transaction already canceled: " + logging::Bounded(payID));
            return reply("0", "Payment has already been reversed");

        case db::order_state::wait:
            // A waiting order may still carry money.
            switch (WaitingOrderCredit(ledger, order, orderRef)) {
                case WaitingCredit::Unsettled:
                    return reply("99", kInternalError);
                case WaitingCredit::Credited:
                    break;  // reversed below
                case WaitingCredit::None:
                    logging::Error("Transaction exists but not sended to core, just set canceled state without make "
                                   "request to core : " + logging::Bounded(payID));
                    if (!SaveCanceledOrder(order, orderRef)) {
                        logging::Error("Payment order state canceled not saved, " + orderRef);
                        return reply("99", kInternalError);
                    }
                    return reply("0", "OK");
            }
            break;

        case db::order_state::success:
            break;

        default:
            logging::Error("Error while processing cancel payment from ckassa");
            return reply("99", kInternalError);
    }

    if (ReverseCreditedOrder(ledger, order, "Canceled payment from ckassa", orderRef) != ReversalStatus::Reversed)
        return reply("99", kInternalError);
    logging::Info("Canceled payment from ckassa with pay_id: " + logging::Bounded(payID));
    reply("0", "OK");
}

}  // namespace osmp::ckassa
