/*
 * Answers account checks and payments for four agents that speak one dialect, told apart by a
 * Member passed to the common handler. That handler goes through the settings entry, the peer, the
 * pay settings, the query parameters, the credentials and the account in that order, and the first
 * failure writes the reply and ends the request. A check ends there with success; a payment goes
 * on to validate the sum, look for a duplicate, take off the fee and create the order. Each reply
 * goes out with HTTP status 200, so the agent learns the outcome from the status number in the
 * body.
 */
#include "agents/kassiranet.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/qiwi_family.hpp"
#include "core/settings.hpp"
#include "http/basic_auth.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "text/strconv.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

// What tells the four entries of the dialect apart.
struct Member {
    const char* name;       // the settings entry and the order name
    const char* keyPrefix;  // put before trans + term to make the transaction key
};

// OrderName is evaluated at compile time here. One name serves both as settings entry and as order
// name, so changing it moves both the settings read and the orders searched for duplicates.
constexpr Member kKassiraNet{dictionary::OrderName("KassiraNet"), "KassiraNet:"};
// PSCB and PSCB EC both go without a prefix; equal keys of the two do not clash because the
// duplicate search also takes the order name.
constexpr Member kPSCB{dictionary::OrderName("PSCB"), ""};
constexpr Member kPSCBEC{dictionary::OrderName("PSCB EC"), ""};
constexpr Member kUnikassa{dictionary::OrderName("Unikassa"), "Unikassa:"};

// Reply codes, written to the agent as their numbers.
enum class Status {
    // Two names for the same number: a check and a payment both report success as 0.
    NoErrors = 0,
    SuccessfulPayment = 0,
    AlreadyPaid = 1,
    WrongPersonalAccountID = -1,
    WrongParameters = -3,
    WrongOperation = -4,
    WrongSum = -5,
    ServerError = -100,
};

constexpr const char* kPlainText = "plain/text";

constexpr const char* kMsgDisabled = "Платежная система отключена";
constexpr const char* kMsgBadSettings = "Недопустимые настройки платежной системы";
constexpr const char* kMsgBadCredentials = "Логин или пароль не верны";
constexpr const char* kMsgUserNotFound = "Пользователь не найден";
constexpr const char* kMsgCidNotNumber = "Параметр 'cid' не число";
constexpr const char* kMsgBadUact = "Недопустимое значение параметра uact";
constexpr const char* kMsgSumNotNumber = "Параметр 'sum' не число";
// A sum that reads but would credit nothing or debit the account.
constexpr const char* kMsgBadSum = "Недопустимое значение параметра sum";
constexpr const char* kMsgAlreadyPaid = "Платеж уже существует";
constexpr const char* kMsgInternal = "Internal error";

void reply(http::Response& resp, Status code, std::string_view tail) {
    resp.status = 200;
    // A refusal with WrongSum starts "status=-5&message=", an accepted check is just "status=0".
    resp.body = "status=" + std::to_string(static_cast<int>(code));
    resp.body += tail;
}

void refuse(http::Response& resp, Status code, std::string_view message) {
    reply(resp, code, "&message=" + std::string(message));
}

// "Параметр '<name>' не найден"
std::string missing(std::string_view name) { return "Параметр '" + std::string(name) + "' не найден"; }

// The query parameter, or the WrongParameters refusal naming it.
bool requireParam(const http::Request& req, const char* name, std::string& value, http::Response& resp,
                  Status code = Status::WrongParameters) {
    // On false the reply is already written, so the caller must return without writing another.
    if (GetUrlParamWithError(req, name, value, nullptr)) return true;
    refuse(resp, code, missing(name));
    return false;
}

struct Settings {
    std::string login;
    std::string password;
    std::string authType;
    PaySettings pay;
};

// Both comparisons always run, each in constant time.
bool credentialsMatch(const Settings& s, const std::string& duser, const std::string& dpass) {
    // An entry without a login or password refuses everyone; otherwise empty duser and dpass would
    // match empty settings.
    if (s.login.empty() || s.password.empty()) return false;
    const bool user = http::ConstantTimeEquals(duser, s.login);
    const bool pass = http::ConstantTimeEquals(dpass, s.password);
    // Joined only after both results are stored, since && on the calls themselves would skip the
    // password when the login differs.
    return user && pass;
}

// A decimal number: optional sign, digits with an optional decimal point,
// optional exponent. Hexadecimal forms, infinity and not-a-number are not.
bool isDecimalNumber(std::string_view s) {
    // The position is shared with the lambda below, which moves it past a run of digits and
    // returns how many there were.
    size_t i = 0;
    auto digits = [&] {
        const size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "." and an empty
    // text stop here.
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    // Anything left over refuses the text: "0x10" stops at the x with i at 1 of 4, and "12,50"
    // stops at the comma.
    return i == s.size();
}

void payment(ledger::Ledger& ledger, const Member& m, const core::PaymentSystem& ps, const Settings& s,
             const http::Request& req, const std::string& cid, int64_t accountID, http::Response& resp) {
    std::string sumText, trans, term;
    // A missing sum is refused with WrongSum, unlike the other parameters, which use the default
    // WrongParameters.
    if (!requireParam(req, "sum", sumText, resp, Status::WrongSum)) return;
    double sum = 0;
    // The form is tested first, so ParseSum only sees plain decimal text.
    if (!isDecimalNumber(sumText) || !ParseSum(sumText, sum)) {
        refuse(resp, Status::WrongSum, kMsgSumNotNumber);
        return;
    }
    // Only a finite sum above zero is paid: anything else would credit
    // nothing, or debit the account.
    if (!IsCreditableAmount(sum)) {
        // Texts such as "0" and "-5" are valid decimals and get as far as this test.
        logging::Error("Param 'sum' is invalid: " + logging::Bounded(sumText));
        refuse(resp, Status::WrongSum, kMsgBadSum);
        return;
    }
    // The || stops at the first missing parameter, so only one refusal is written.
    if (!requireParam(req, "trans", trans, resp) || !requireParam(req, "term", term, resp)) return;

    // With trans "77" and term "5" the key is "Unikassa:775" for Unikassa and "775" for PSCB.
    // Changing how it is built would hide earlier payments from the duplicate search.
    const std::string key = m.keyPrefix + trans + term;
    const std::string already = "Payment with transaction_id: " + trans + term + ", already exists";
    // Looked up before the fee is applied, so a repeat of a paid transaction is still answered as
    // already paid when the fee settings have changed since.
    switch (FindDuplicate(ledger, key, m.name).status) {
        case DuplicateStatus::Found:
            logging::Info(logging::Bounded(already));
            refuse(resp, Status::AlreadyPaid, kMsgAlreadyPaid);
            return;
        // This also covers an order that is stored but still waiting with no refusal by the core
        // recorded.
        case DuplicateStatus::Failed:
            // Whether it was paid cannot be told: the agent asks again later.
            refuse(resp, Status::ServerError, kMsgInternal);
            return;
        case DuplicateStatus::New:
            break;
    }

    const double amount = AmountLessFee(sum, ReadPaymentFee(ps));
    // A sum above zero can still leave nothing once the fee is taken off. The settings are at
    // fault then, not the agent's sum, hence ServerError rather than WrongSum.
    if (!IsCreditableAmount(amount)) {
        logging::Error("Param '" + std::string(kItemPaymentFee) + "' leaves nothing to credit, amount: " +
                       FormatAmount(amount));
        refuse(resp, Status::ServerError, kMsgBadSettings);
        return;
    }
    // The shared step repeats the duplicate test under the key's lock, so of
    // requests that passed the test above together only one is credited.
    const CreatedOrder created = CreatePaymentOrderAndSendToCore(ledger, m.name, accountID, amount, s.pay.currencyID,
                                                                 key, s.pay.turnOnInet, s.pay.paymentMethodID);
    switch (created.outcome) {
        case OrderOutcome::Duplicate:
            logging::Info(logging::Bounded(already));
            refuse(resp, Status::AlreadyPaid, kMsgAlreadyPaid);
            return;
        case OrderOutcome::Failed:
            // Nothing reached the core: the agent may send the payment again.
            refuse(resp, Status::ServerError, kMsgInternal);
            return;
        // Created also covers an order whose credit the core refused or left unanswered, once that
        // is recorded in the database; the agent is then told the payment succeeded.
        case OrderOutcome::Created:
            break;
    }
    logging::Info("Making payment with transactionID: " + logging::Bounded(trans + term) + ", to account: " + logging::Bounded(cid) +
                  ", amount: " + FormatAmount(amount));
    // Echoes the sum exactly as the agent sent it, not the amount credited after the fee: "100.50"
    // gives "status=0&summa=100.50".
    reply(resp, Status::SuccessfulPayment, "&summa=" + sumText);
}

void serve(ledger::Ledger& ledger, const Member& m, http::Request& req, http::Response& resp) {
    logging::Info(std::string("Got ") + m.name + " request");

    // The holder must stay in scope for the whole request, because ps refers to the object it
    // holds.
    const auto psHeld = core::GetPaymentSystem(m.name, {});
    const core::PaymentSystem& ps = *psHeld;
    // An ID of 0 means no entry was found. Settings that have not loaded yet are then told apart
    // from an entry that is really absent, so the agent is not told the system is disabled.
    if (ps.ID == 0) {
        if (SettingsNotLoaded(m.name)) {
            refuse(resp, Status::ServerError, kMsgInternal);
            return;
        }
        logging::Error("Settings with group_id: 0 not found");
        refuse(resp, Status::ServerError, kMsgDisabled);
        return;
    }
    // Comes before the parameters are read, so a peer that is not allowed learns nothing about
    // them.
    if (!PeerAllowed(req, ps)) {
        refuse(resp, Status::WrongParameters, kAccessDenied);
        return;
    }

    Settings s;
    s.login = ps.Find(kItemLogin);
    s.password = ps.Find(kItemPassword);
    s.authType = ReadAuthorizationType(ps);
    // The three integer items in order; the first that does not read is logged.
    if (!ReadPaySettings(ps, s.pay, "Error while fetching '", "'")) {
        refuse(resp, Status::ServerError, kMsgBadSettings);
        return;
    }
    resp.headers.Set("Content-Type", kPlainText);
    logging::Info("Data: " + logging::RedactBody(req.body));

    std::string uact, cid, duser, dpass;
    // Checked left to right, so with several missing the agent is told of the first in the order
    // uact, cid, duser, dpass.
    if (!requireParam(req, "uact", uact, resp) || !requireParam(req, "cid", cid, resp) ||
        !requireParam(req, "duser", duser, resp) || !requireParam(req, "dpass", dpass, resp))
        return;
    // Must stay ahead of the account lookup, or a caller without credentials could find out which
    // accounts exist.
    if (!credentialsMatch(s, duser, dpass)) {
        logging::Error("Login or password is incorrect");
        refuse(resp, Status::WrongParameters, kMsgBadCredentials);
        return;
    }

    const FoundUser found = FindUserViaAuthType(s.authType, cid);
    switch (found.code) {
        case AccountLookup::Found:
            break;
        case AccountLookup::UserNotFound:
            refuse(resp, Status::WrongPersonalAccountID, kMsgUserNotFound);
            return;
        case AccountLookup::NotNumber:
            refuse(resp, Status::WrongParameters, kMsgCidNotNumber);
            return;
        case AccountLookup::DatabaseError:
            // Whether the customer exists cannot be told: the agent asks again later.
            refuse(resp, Status::ServerError, kMsgInternal);
            return;
        default:
            refuse(resp, Status::WrongOperation, kMsgInternal);
            return;
    }

    // The account is already found at this point, so a check needs no more work. An unknown uact
    // is refused only here, and with an unknown cid the agent gets the account refusal instead.
    if (uact == "get_info") {
        logging::Info("User found, sendind success response");
        reply(resp, Status::NoErrors, "");
    } else if (uact == "payment") {
        payment(ledger, m, ps, s, req, cid, found.accountID, resp);
    } else {
        logging::Error("Param 'uact' is invalid: " + logging::Bounded(uact));
        refuse(resp, Status::WrongOperation, kMsgBadUact);
    }
}

}  // namespace

bool IsKassiraNetCheck(const http::Request& req) { return FirstUrlParamIsOneOf(req, "uact", {"get_info"}); }

void KassiraNetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    serve(ledger, kKassiraNet, req, resp);
}
void PSCBPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) { serve(ledger, kPSCB, req, resp); }
void PSCBECPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) { serve(ledger, kPSCBEC, req, resp); }
void UnikassaPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    serve(ledger, kUnikassa, req, resp);
}

}  // namespace osmp
