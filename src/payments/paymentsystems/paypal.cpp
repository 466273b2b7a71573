/*
 * Creates orders at PayPal and settles them later, using one access token that the whole process
 * shares. PayPalInit obtains the token, and each API request reads it at the moment the request is
 * built, so a request built after a renewal carries the new one. The create step fetches a token
 * when there is none and repeats the order request once if PayPal refuses the token. The status
 * check runs as a cycle: Ask reads PayPal's order, Judge decides, and for an approved order Judge
 * sends the capture and has the order asked about again. The flags that limit renewals and
 * captures live in the status object and so hold across that cycle.
 */
#include "payments/paymentsystems/paypal.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dictionary/dictionary.hpp"
#include "http/client.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kPayPalNames, name); }

constexpr const char* kEntryName = kPayPalNames.entry;
constexpr const char* kOrderName = kPayPalNames.order;
constexpr const char* kMaking = "Making paypal request: ";
constexpr const char* kResponse = "paypal response: ";
constexpr const char* kTokenInvalid = "PayPal token invalid, requesting new token";

// The access token of the whole process, guarded by its own lock. The token
// request itself runs without the lock.
std::mutex payPalTokenMu;
// Empty until the first successful PayPalInit. The lifetime in the token reply is not tracked: a
// token that has run out is noticed by PayPal's refusal and replaced then.
std::string payPalToken;

// Returns a copy made under the lock, so the caller can go on using it while another thread stores
// a new token.
std::string currentToken() {
    std::lock_guard<std::mutex> lock(payPalTokenMu);
    return payPalToken;
}

// Two threads may renew at the same time, as the request runs unlocked; the one that stores last
// leaves its token for the requests built afterwards.
void storeToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(payPalTokenMu);
    payPalToken = token;
}

// The token reply; only access_token is used.
struct PayPalSettingsResponse {
    std::string Scope;
    std::string AccessToken;
    std::string TokenType;
    std::string AppID;
    int64_t ExpiresIn = 0;
    std::string Nonce;
};

JSON_FIELDS(PayPalSettingsResponse) {
    v("scope", s.Scope);
    v("access_token", s.AccessToken);
    v("token_type", s.TokenType);
    v("app_id", s.AppID);
    v("expires_in", s.ExpiresIn);
    v("nonce", s.Nonce);
}

struct PayPalAmount {
    std::string CurrencyCode;
    // Text and not a number, so that the JSON carries exactly the two decimals valueText wrote, as
    // in "12.50".
    std::string Value;
};

JSON_FIELDS(PayPalAmount) {
    v("currency_code", s.CurrencyCode);
    v("value", s.Value);
}

struct PayPalPurchaseUnit {
    PayPalAmount Amount;
};

JSON_FIELDS(PayPalPurchaseUnit) { v("amount", s.Amount); }

// The create request.
struct PayPalOrder {
    // With this intent the payer's approval alone moves no money: the status check has to send a
    // capture afterwards.
    std::string Intent = "CAPTURE";
    // PayPal expects a list here. createOrder puts in exactly one unit, and paidAboutOrder relies
    // on that when it compares the count with "1".
    std::vector<PayPalPurchaseUnit> PurchaseUnits;
};

JSON_FIELDS(PayPalOrder) {
    v("intent", s.Intent);
    v("purchase_units", s.PurchaseUnits);
}

struct PayPalResponseLinks {
    std::string Href;
    std::string Rel;
    std::string Method;
};

JSON_FIELDS(PayPalResponseLinks) {
    v("href", s.Href);
    v("rel", s.Rel);
    v("method", s.Method);
}

// The create reply; name carries the error name of an error reply.
struct PayPalResponse {
    std::string ID;
    std::string State;
    std::vector<PayPalResponseLinks> Links;
    std::string Name;
};

JSON_FIELDS(PayPalResponse) {
    v("id", s.ID);
    v("state", s.State);
    v("links", s.Links);
    v("name", s.Name);
}

// The status reply.
struct payPalCheckPay {
    std::string Status;
    std::string Name;
};

JSON_FIELDS(payPalCheckPay) {
    v("status", s.Status);
    v("name", s.Name);
}

// The order a status reply is about: its id and its purchase units' amounts,
// each member read whatever its type.
struct payPalAmountSeen {
    // Kept raw so that a member of an unexpected type does not spoil the decoding of the whole
    // reply; the comparison with the payment order is left to paidAboutOrder.
    json::Raw CurrencyCode;
    json::Raw Value;
};

JSON_FIELDS(payPalAmountSeen) {
    v("currency_code", s.CurrencyCode);
    v("value", s.Value);
}

struct payPalUnitSeen {
    std::optional<payPalAmountSeen> Amount;
};

JSON_FIELDS(payPalUnitSeen) { v("amount", s.Amount); }

struct payPalOrderSeen {
    json::Raw ID;
    // When the list is present, its length is compared first, so an empty list shows up as "0"
    // against the expected "1".
    std::optional<std::vector<payPalUnitSeen>> PurchaseUnits;
};

JSON_FIELDS(payPalOrderSeen) {
    v("id", s.ID);
    v("purchase_units", s.PurchaseUnits);
}

// The create step, the status check and PayPalInit all take their base address from here, so for
// one entry the token and the orders come from the same environment.
bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    return ProviderEndpoint(ps, "paypal_api_url", "paypal_test_api_url", out);
}

// The amount as PayPal takes it: two decimals.
std::string valueText(double amount) {
    // Room for the longest double in "%.2f", which has 309 digits before the point. The same
    // function writes the amount at creation and the expected amount at settlement, so both are
    // rounded alike: 99.9 is "99.90" each time.
    char value[400];
    std::snprintf(value, sizeof value, "%.2f", amount);
    return value;
}

// A request to the orders API with the current token.
http::ClientRequest apiRequest(const std::string& method, const std::string& url) {
    http::ClientRequest req = ProviderRequest(method, url);
    // Replaces the whole header list, so extra headers must be added after this call, as capture
    // does. The token is read here, once: a request built before a renewal keeps the old one.
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + currentToken()}};
    return req;
}

// The token reply for the log: the token's value left out.
std::string tokenReplyForLog(const std::string& text) {
    json::Value doc;
    if (json::Unmarshal(text, doc, json::Mode::Strict) && doc.IsObject()) {
        // The name is matched in any letter case, and the value is blanked rather than the member
        // removed, so the log still shows that the reply had one.
        for (auto& [key, member] : doc.object)
            if (http::EqualFold(key, "access_token")) member = json::Value{};
        std::string out;
        if (json::Marshal(doc, out)) return out;
    }
    // Not an object: shown only when it cannot hold the token.
    for (size_t i = 0; i + 12 <= text.size(); ++i)
        if (http::EqualFold(std::string_view(text).substr(i, 12), "access_token"))
            return "(" + std::to_string(text.size()) + " bytes withheld)";
    // Reached when no stretch of 12 characters, the length of "access_token", equals that name in
    // any letter case. A text shorter than 12 has no such stretch and is shown whole; writing the
    // bound as i + 12 avoids an unsigned subtraction that would wrap for it.
    return text;
}

std::string indented(const json::Value& v) {
    std::string out;
    if (!json::MarshalIndent(v, out)) return "";
    return out;
}

// Outcome of one create request.
enum class Pass { Done, Failed, TokenInvalid };

// Creates PayPal's order with the current token; its id becomes the payment
// order's transaction id and the answer's orderId.
Pass createOrder(payments::NewPayment& p) {
    // Touches the payment only when it returns Done: the id and the link are set after the last
    // check that can fail. Start can therefore call it a second time after a token refusal without
    // undoing anything.
    const core::PaymentSystem& ps = p.entry;
    std::string base;
    if (!endpoint(ps, base)) return Pass::Failed;

    PayPalOrder order;
    PayPalPurchaseUnit unit;
    // paidAboutOrder later compares PayPal's currency with this same item of the entry.
    unit.Amount.CurrencyCode = ps.Find(entryItem("Currency for PayPal"));
    unit.Amount.Value = valueText(p.request.Amount);
    order.PurchaseUnits.push_back(unit);
    std::string body, error;
    if (!json::Marshal(order, body, &error)) {
        logging::Error(error);
        return Pass::Failed;
    }
    http::ClientRequest out = apiRequest("POST", base + "/v2/checkout/orders");
    out.body = body;
    logging::Info(kMaking + http::UrlForLog(out.url));
    std::string pretty;
    // The indented form is for the log alone; the request sends the compact text in body. The
    // bearer token is in neither, as it travels in a header.
    dictionary::PrettyJson(order, pretty);
    logging::Info(pretty);
    http::ClientResult result = http::Do(out);
    if (!result.ok) {
        logging::Error(result.error);
        return Pass::Failed;
    }
    logging::Info(kResponse + result.response.body);
    PayPalResponse reply;
    if (!DecodeJSONReply(result.response.body, reply)) return Pass::Failed;
    // Tested before the id and links are read, because a refusal describes no order. It is kept
    // apart from Failed since it is the one outcome that a new token can mend.
    if (reply.Name == "invalid_token") return Pass::TokenInvalid;

    // PayPal returns several links, told apart by rel. Of "self", "approve" and "capture" only the
    // href of "approve" is taken, the page where the payer confirms; if several had that rel, the
    // last would win.
    std::string approve;
    for (const auto& link : reply.Links)
        if (link.Rel == "approve") approve = link.Href;
    p.transactionID = reply.ID;
    p.answer.OrderID = reply.ID;
    p.answer.FormURL = approve;
    return Pass::Done;
}

// The payment order is written only once PayPal has made its order: the
// token may have to be renewed first.
const payments::AcquirerTraits kTraits{.entryName = kEntryName,
                                       .orderName = kOrderName,
                                       .idName = "order id",
                                       .undecodable = payments::Refusal::Nothing,
                                       .failed = payments::Refusal::PaymentFailed,
                                       .orderAfterStart = true};

class PayPalStart : public payments::Acquirer {
public:
    PayPalStart() : Acquirer(kTraits) {}

    payments::Step Prepare(payments::NewPayment& p) override {
        // Asks for a token only when the process has none. A stored token is not tested here;
        // whether PayPal still takes it shows in Start.
        if (currentToken().empty() && !PayPalInit(p.entry)) return payments::Step::Stop(payments::Refusal::Nothing);
        return payments::Step::Go();
    }

    // One renewal of the token at the most.
    payments::Step Start(payments::NewPayment& p) override {
        const payments::Step stop = payments::Step::Stop(payments::Refusal::Nothing);
        Pass pass = createOrder(p);
        // With an expired token the first createOrder gives TokenInvalid, PayPalInit stores a new
        // token and the second call uses it. A second refusal is logged and ends the payment, so a
        // token PayPal keeps refusing cannot cause an endless loop.
        if (pass == Pass::TokenInvalid) {
            logging::Info(kTokenInvalid);
            if (!PayPalInit(p.entry)) return stop;
            pass = createOrder(p);
            if (pass == Pass::TokenInvalid)
                logging::Error("PayPal token refused again after its renewal, no payment order written");
        }
        return pass == Pass::Done ? payments::Step::Go() : stop;
    }
};

// An ordinary order reply has no name, which leaves it empty and counts as no failure.
bool isTokenFailure(const std::string& name) { return name == "invalid_token" || name == "AUTHENTICATION_FAILURE"; }

// Reads PayPal's order; once the payer has approved it, captures it and
// reads it again. At most one token renewal and one capture a check.
class PayPalStatus : public payments::StatusCheck {
public:
    PayPalStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        // Without an id the address below would name the orders collection and not one order, so
        // nothing is sent.
        if (!q.order.TransactionID || q.order.TransactionID->empty()) return payments::Asked::NoAnswer;
        std::string base;
        if (!endpoint(q.entry, base)) return payments::Asked::NoAnswer;
        // Escaped so that a slash in the id cannot add a path segment. The address is kept in the
        // object because capture appends "/capture" to it.
        orderURL_ = base + "/v2/checkout/orders/" + http::PathEscape(*q.order.TransactionID);
        // Makes at most two passes in a call: after a refused token and a successful renewal the
        // order is read once more, and a second refusal finds renewed_ set and returns.
        for (;;) {
            // Built inside the loop on purpose: a request kept from the first pass would repeat
            // the refused token.
            http::ClientRequest out = apiRequest("GET", orderURL_);
            logging::Info(kMaking + http::UrlForLog(out.url));
            http::ClientResult result = http::Do(out);
            if (!result.ok) {
                logging::Error(result.error);
                return payments::Asked::NoAnswer;
            }
            logging::Info(kResponse + result.response.body);
            // Ask may run several times on one object, so both are reset: a member missing from
            // the new reply must not keep its value from the previous one.
            status_ = payPalCheckPay{};
            seen_ = payPalOrderSeen{};
            // The same body is decoded twice, into plain strings for the decision by status and
            // into raw members for the comparison with the payment order.
            if (!DecodeJSONReply(result.response.body, status_) || !DecodeJSONReply(result.response.body, seen_))
                return payments::Asked::NoAnswer;
            if (!isTokenFailure(status_.Name)) return payments::Asked::Answered;
            if (renewed_) {
                logging::Error("PayPal token refused again after its renewal, payment order left waiting: " +
                               std::to_string(q.order.ID));
                return payments::Asked::NoAnswer;
            }
            logging::Info(kTokenInvalid);
            if (!PayPalInit(q.entry)) return payments::Asked::NoAnswer;
            renewed_ = true;
        }
    }

    // COMPLETED alone is not yet Paid, as the reply must also match the payment order. APPROVED
    // and SAVED lead to a capture and usually to another Ask; a status not named here gives
    // Failed.
    payments::Verdict Judge(const payments::Inquiry& q) override {
        std::string shown;
        if (json::MarshalIndent(status_, shown)) logging::Info(shown);
        if (status_.Status == "COMPLETED") return paidAboutOrder(q);
        if (status_.Status == "APPROVED" || status_.Status == "SAVED") return capture(q.order.ID);
        if (status_.Status == "CREATED" || status_.Status == "SERVICE_UNAVAILABLE") return payments::Verdict::Waiting;
        return payments::Verdict::Failed;
    }

private:
    // A completed order must be this payment order's: PayPal's order id, and
    // one purchase unit of the value and currency it was created with.
    payments::Verdict paidAboutOrder(const payments::Inquiry& q) const {
        // Collects the comparisons one by one; the verdict comes from Paid at the end, once they
        // have all been made.
        payments::PaidAnswer paid(kEntryName, q.order.ID);
        paid.Same("id", RawMember(seen_.ID), q.order.TransactionID.value_or(""));
        if (seen_.PurchaseUnits) {
            const auto& units = *seen_.PurchaseUnits;
            paid.Same("purchase_units", std::to_string(units.size()), "1");
            // Read from the entry at the time of the check and not stored with the order, so the
            // setting has to stay the same from the creation of an order until it is settled.
            const std::string currency = q.entry.Find(entryItem("Currency for PayPal"));
            for (const auto& unit : units) {
                if (!unit.Amount) continue;
                paid.Amount("value", RawMember(unit.Amount->Value), valueText(q.order.Amount), 2);
                if (!currency.empty()) paid.Same("currency_code", RawMember(unit.Amount->CurrencyCode), currency);
            }
        }
        return paid.Paid();
    }

    payments::Verdict capture(int64_t orderID) {
        // Second visit within one check: the capture was sent and the order read again, yet it is
        // still only approved. Waiting ends the cycle here, and a later check starts with a fresh
        // flag.
        if (captured_) {
            logging::Info("PayPal order still not captured, payment order left waiting: " + std::to_string(orderID));
            return payments::Verdict::Waiting;
        }
        // Set before the request goes out, so an attempt that fails also counts as this check's
        // one capture.
        captured_ = true;
        http::ClientRequest capture = apiRequest("POST", orderURL_ + "/capture");
        // PayPal uses this header to recognise a repeated request. The payment order's id is the
        // same in every check, so a capture sent again after a lost reply is not taken as a second
        // one.
        capture.headers.push_back({"PayPal-Request-Id", std::to_string(orderID)});
        logging::Info(kMaking + http::UrlForLog(capture.url));
        http::ClientResult result = http::Do(capture);
        if (!result.ok) {
            logging::Error(result.error);
            // The capture may have reached PayPal even though no reply came back, so the order is
            // neither failed nor paid; the next check reads its real state.
            return payments::Verdict::Waiting;
        }
        json::Value reply;
        if (json::Unmarshal(result.response.body, reply, json::Mode::Strict)) logging::Info(indented(reply));
        // The capture's reply is only logged. Whether the money was taken is decided by reading
        // the order again, so Paid always passes through paidAboutOrder.
        return payments::Verdict::AskAgain;
    }

    std::string orderURL_;
    payPalCheckPay status_;
    payPalOrderSeen seen_;
    // Neither flag is ever set back. They limit one check because PayPalCheckPay builds a new
    // object for each.
    bool renewed_ = false;
    bool captured_ = false;
};

}  // namespace

bool PayPalInit(const core::PaymentSystem& ps) {
    const std::string client = ps.Find(entryItem("Client ID"));
    const std::string secret = ps.Find(entryItem("Secret"));
    // Both are needed for basic authentication, so an incomplete entry stops here, before any
    // request is made.
    if (client.empty() || secret.empty()) {
        logging::Info("PayPal settings not found");
        return false;
    }
    std::string base;
    if (!endpoint(ps, base)) return false;
    logging::Info("Init PayPal");
    http::ClientRequest req = ProviderRequest("POST", base + "/v1/oauth2/token");
    req.headers = {{"Content-Type", "application/json"}, {"Accept-Language", "en_US"}};
    req.basic_auth = std::make_pair(client, secret);
    req.body = "grant_type=client_credentials";
    logging::Info(kMaking + http::UrlForLog(req.url));
    http::ClientResult result = http::Do(req);
    if (!result.ok) {
        logging::Error(result.error);
        return false;
    }
    // The reply contains the new token, so unlike the order replies it is logged only through
    // tokenReplyForLog.
    logging::Info(kResponse + tokenReplyForLog(result.response.body));
    PayPalSettingsResponse reply;
    std::string error;
    if (!json::Unmarshal(result.response.body, reply, json::Mode::Strict, &error)) {
        logging::Error(error);
        return false;
    }
    // The only store in this function, after the last step that can fail: when a renewal fails,
    // the previous token stays in place.
    storeToken(reply.AccessToken);
    return true;
}

void PayPal(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    PayPalStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

db::OrderState PayPalCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    PayPalStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

// Puts a token in place without a request to PayPal, so that a test can start with a chosen one;
// an empty text brings back the state before the first PayPalInit.
void SetPayPalTokenForTests(const std::string& token) { storeToken(token); }

std::string PayPalTokenForTests() { return currentToken(); }

}  // namespace paymentsystems
