// The SOAP members' entry points: read the envelope, find the member's
// settings entry, check the peer and the login, dispatch on the method.

#include <string_view>

#include "agents/agent_auth.hpp"
#include "agents/common.hpp"
#include "agents/key_spaces.hpp"
#include "agents/soap/envelope.hpp"
#include "agents/soap/methods.hpp"
#include "agents/soap/soap.hpp"
#include "core/settings.hpp"
#include "http/basic_auth.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "dictionary/order_names.hpp"

namespace osmp {

namespace {

using MethodFn = void (*)(ledger::Ledger&, const soap::Member&, http::Response&, const std::string&,
                          const core::PaymentSystem&);

// The method elements and their methods, compared exactly.
struct MethodRow {
    // Local name of the method element, matched byte for byte against Head::method, so another
    // letter case finds no row.
    std::string_view element;
    MethodFn method;
};

// Each element name is the same constant that its method passes to DecodeMethod, so a row picked
// here names the element the method then looks for. Row order does not matter, as no two rows
// share a name.
const MethodRow kMethods[] = {
    {soap::kPerformTransaction, soap::PerformTransaction}, {soap::kCheckTransaction, soap::CheckTransaction},
    {soap::kCancelTransaction, soap::CancelTransaction},   {soap::kGetStatement, soap::GetStatement},
    {soap::kGetInformation, soap::GetInformation},
};

// Builds a member whose order name is its own: with name "Abc" a transactionId "42" gets the key
// "Abc:42". sharedName keeps its default false, so OwnerOfKey accepts every key without a
// comparison.
soap::Member prefixedMember(const std::string& name, const std::string& cancelName) {
    return {name, name + ":", cancelName, cancelName};
}

// Steps 2 to 6 of every member: the body, the entry, the peer, the login and the method.
void serve(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& settingsName,
           const soap::Member& member) {
    const std::string& body = req.body;
    soap::Head head;
    std::string error;
    if (!soap::DecodeHead(body, head, &error)) {
        soap::LogUnmarshalError(body, error);
        return;
    }

    // settings refers to what settingsHeld points at, so the handle must stay in scope until the
    // method has returned.
    const auto settingsHeld = core::GetPaymentSystem(settingsName, {});
    const core::PaymentSystem& settings = *settingsHeld;
    if (settings.ID == 0) {
        // Not answered (as for a login that fails): the agent asks again.
        if (!SettingsNotLoaded(settingsName)) logging::Error("Payment system settings disabled or not created");
        return;
    }
    if (!PeerAllowed(req, settings)) return;

    // Every false return fills error when it is given one, so the text logged below is the reason
    // for this refusal and not a leftover from decoding.
    if (!CheckUserPassword(settings, head.username, head.password, &error)) {
        logging::Error("Check login and password failed");
        logging::Error(error);
        return;
    }

    // The method gets the raw body, not head, and decodes its own fields from it. An envelope
    // without a method element has an empty name, matches no row and ends at the log line below.
    for (const auto& row : kMethods) {
        if (row.element == head.method) {
            row.method(ledger, member, resp, body, settings);
            return;
        }
    }
    logging::Error("Got invalid request type, data: " + soap::BodyForLog(body));
}

}  // namespace

bool CheckUserPassword(const core::PaymentSystem& settings, const std::string& username, const std::string& password,
                       std::string* error) {
    // An empty setting is refused before the comparison. Otherwise a request with an empty
    // username and password would equal an entry that has neither set.
    const std::string login = settings.Find(kItemLogin);
    if (login.empty()) {
        if (error) *error = "Login in settings is empty";
        return false;
    }
    const std::string pass = settings.Find(kItemPassword);
    if (pass.empty()) {
        if (error) *error = "Password in settings is empty";
        return false;
    }
    // Both comparisons run before either result is looked at, and one message covers both
    // mismatches, so neither tells which of the two was wrong.
    const bool loginOK = http::ConstantTimeEquals(username, login);
    const bool passOK = http::ConstantTimeEquals(password, pass);
    if (!(loginOK && passOK)) {
        if (error) *error = "Login or password is inccorect";
        return false;
    }
    return true;
}

void PaymePush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got Payme request");
    // Built on the first request and kept for the life of the process, so the order name is looked
    // up once. C++ makes this initialization safe when first requests arrive at the same time.
    static const soap::Member member = prefixedMember(dictionary::OrderName("Payme"), "Payme");
    serve(ledger, req, resp, "Payme", member);
}

void ClickUZPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got ClickUZ request");
    static const soap::Member member = prefixedMember(dictionary::OrderName("ClickUZ"), "ClickUZ");
    serve(ledger, req, resp, "ClickUZ", member);
}

void CapitalBankUZPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got CapitalBankUZ request");
    static const soap::Member member = prefixedMember(dictionary::OrderName("CapitalBankUZ"), "CapitalBankUZ");
    serve(ledger, req, resp, "CapitalBankUZ", member);
}

void UzpaynetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got uznet request");
    // Orders are filed under the name looked up for "Uzpaynet", while the reversal comment and the
    // cancellation's log lines carry the lower-case "uzpaynet".
    static const soap::Member member = prefixedMember(dictionary::OrderName("Uzpaynet"), "uzpaynet");
    serve(ledger, req, resp, "Uzpaynet", member);
}

void UniversalUzpaynetPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Info("Got universal uzpaynet request");
    // A missing path variable becomes an empty name, which goes through the same name check as any
    // other.
    const auto var = req.vars.find("PaymentSystemName");
    const std::string psName = var == req.vars.end() ? std::string() : var->second;
    logging::Info("Payment system: " + logging::Bounded(psName));
    // Another protocol's order name would reach that protocol's orders: refused
    // as a disabled entry is, with an empty reply.
    if (!UniversalOrderNameAllowed(psName, req.path)) return;
    // Built anew for each request because the name comes from the path. The credentials do not
    // depend on that name: they are read from one fixed entry. The last value sets sharedName,
    // which turns on the key comparison in OwnerOfKey.
    serve(ledger, req, resp, "Universal uzpaynet", soap::Member{psName, "", psName, psName, true});
}

namespace soap {

// For the order name "shop", the key "17" is the member's and "shop:17" is the other protocol's.
// error is written only when a comparison is made, that is, for a shared name.
KeyOwner OwnerOfKey(const Member& m, const std::string& key, std::string* error) {
    if (!m.sharedName) return KeyOwner::Member;
    switch (UniversalKeySpace(m.orderName, key, error)) {
        case KeySpace::Bare:
            return KeyOwner::Member;
        case KeySpace::NamePrefixed:
            return KeyOwner::OtherProtocol;
        case KeySpace::Unknown:
            break;
    }
    // Anything not clearly placed ends here, so a key is never taken for the member's by default.
    return KeyOwner::Unknown;
}

TransactionRefusal RefuseForeignTransaction(const Member& m, const std::string& transactionID) {
    std::string error;
    // The key is put together as PerformTransaction does it, prefix first, so the answer is about
    // the very key the order would be stored under.
    switch (OwnerOfKey(m, m.keyPrefix + transactionID, &error)) {
        case KeyOwner::Member:
            return {};
        case KeyOwner::OtherProtocol:
            logging::Error("Transaction " + logging::Bounded(transactionID) + " refused under the payment system name " +
                           logging::Bounded(m.orderName) +
                           ": it begins with that name and \":\", as the transaction keys of universal qiwi do");
            return {"603", "Request is inccorrect"};
        case KeyOwner::Unknown:
            break;
    }
    logging::Error("Transaction " + logging::Bounded(transactionID) + " not handled under the payment system name " +
                   logging::Bounded(m.orderName) + ", it could not be compared with the name: " + error);
    // Kept apart from "603" because the id itself was not judged wrong. The returned pointers are
    // to string literals, so they outlive the call.
    return {"102", "Internal error"};
}

}  // namespace soap

}  // namespace osmp
