/*
 * Builds signed forms for the bank, one to obtain a payment page and one to ask about an
 * operation, and turns the replies into payment steps and verdicts. Each form is filled
 * completely, then signed over a fixed list of its fields, then encoded and posted; a signed field
 * changed after signing would no longer match P_SIGN. The signature is an HMAC-SHA256 over a
 * length-prefixed text that PSBankSignText lays out. The order number sent to the bank is computed
 * from the entry's prefix and the order's id in both steps and not stored, so the two forms name
 * the same order only while the prefix stays unchanged.
 */
#include "payments/paymentsystems/psbank.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string_view>

#include <cstdio>
#include <ctime>

#include "sys/wall_clock.hpp"
#include "text/random.hpp"
#include "text/strconv.hpp"
#include "db/users.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"
#include "session/session.hpp"

namespace paymentsystems {

// The sequence is part of the signature: the signed text follows this list and not the order of
// the form's keys, so moving a name changes every P_SIGN.
const std::vector<std::string> kPSBankPaymentRefSigned{"AMOUNT", "CURRENCY", "TERMINAL", "TRTYPE", "BACKREF", "ORDER"};
// A name may be listed without being in the form. The check form has no BACKREF, and its place in
// the signed text is then held by a "-".
const std::vector<std::string> kPSBankCheckSigned{"AMOUNT",   "CURRENCY", "ORDER",  "MERCH_NAME",
                                                  "MERCHANT", "TERMINAL", "EMAIL",  "TRTYPE",
                                                  "TIMESTAMP", "NONCE",   "BACKREF"};

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kPSBankNames, name); }

constexpr const char* kEntryName = kPSBankNames.entry;
constexpr const char* kOrderName = kPSBankNames.order;
constexpr const char* kPaymentRefPath = "/cgi-bin/payment_ref/generate_payment_ref";
constexpr const char* kCheckPath = "/cgi-bin/check_operation/ecomm_check";
constexpr const char* kFormType = "application/x-www-form-urlencoded; charset=utf-8";
// Counts the prefix and the padded order id together.
constexpr size_t kMaxOrderLength = 20;

using Form = std::map<std::string, std::string>;

// The bank's answer to a payment-reference request.
struct psbankPaymentRef {
    std::string REF;    // the bank's payment page for the order
    std::string ERROR;  // empty when the bank accepted the request
};

JSON_FIELDS(psbankPaymentRef) {
    v("REF", s.REF);
    v("ERROR", s.ERROR);
}

// The bank's answer to an operation check.
struct psbankCheck {
    std::string Result;  // "0": the operation succeeded, the order is paid
};

JSON_FIELDS(psbankCheck) { v("result", s.Result); }

// Accepts both letter cases: 'c' and 'C' both give 12. -1 marks a character that is no hexadecimal
// digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks the characters before the length, so "0g1" is reported for its invalid byte and not for
// its odd length. On failure out is empty. An empty text decodes to no bytes and counts as
// success.
bool DecodeHex(const std::string& hex, std::string& out, std::string* error) {
    out.clear();
    for (char c : hex) {
        if (HexDigit(c) < 0) {
            char buf[64];
            // The cast matters for bytes above 0x7F: where char is signed they would be negative
            // and print as a long run of F digits.
            std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(c));
            if (error) *error = buf;
            return false;
        }
    }
    if (hex.size() % 2 != 0) {
        if (error) *error = "encoding/hex: odd length hex string";
        return false;
    }
    // Takes two digits a byte, the high one first: "4F" gives 4 * 16 + 15 = 79. The even length
    // tested above keeps i + 1 in range.
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(HexDigit(hex[i]) * 16 + HexDigit(hex[i + 1])));
    return true;
}

// The amount with two decimals and a point.
std::string TwoDecimals(double amount) {
    // Holds any double in this format, including the largest with its 309 digits before the point.
    // 1500 becomes "1500.00".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// The form as the bank takes it: keys in ascending byte order (the map's),
// values encoded as query components.
std::string EncodeForm(const Form& form) {
    Params params;
    for (const auto& [key, value] : form) params.Add(key, value);
    return params.String();
}

// The base address that the entry's test mode chooses; false (an Error line)
// when its setting is not assigned.
bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    // Handed to kTraits as the address function; Start and Ask use p.address and q.address without
    // setting them.
    return ProviderEndpoint(ps, "psbank_api_url", "psbank_test_api_url", out);
}

// Signs the form with the entry's key; false (the decoder's error logged)
// when the key is not hexadecimal.
bool signForm(const core::PaymentSystem& ps, Form& form, const std::vector<std::string>& names) {
    std::string sign, error;
    if (!PSBankSign(form, names, ps.Find(entryItem("Secret key")), sign, &error)) {
        logging::Error(error);
        return false;
    }
    // Added after the signing, and in neither list of signed names, so the signature does not
    // cover itself. All fields that are to be signed must be in the form before this function is
    // called.
    form["P_SIGN"] = sign;
    return true;
}

// TIMESTAMP: the local time as YYYYMMDDhhmmss.
std::string Timestamp() {
    std::time_t now = static_cast<std::time_t>(sys::UnixSeconds());
    // localtime_r fills this local structure instead of the buffer that localtime shares between
    // threads.
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

// Every failure of the create step is answered with nothing.
const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "transaction id", payments::Refusal::Nothing,
                                       payments::Refusal::Nothing, endpoint};

// Asks the bank for the payment page of a signed payment reference; the
// transaction id is "PSBank:" and the order's id.
class PSBankStart : public payments::Acquirer {
public:
    PSBankStart() : Acquirer(kTraits) {}

    payments::Step Start(payments::NewPayment& p) override {
        const payments::Step stop = payments::Step::Stop(payments::Refusal::Nothing);
        const core::PaymentSystem& ps = p.entry;
        // Held for the whole function, so the address and the report about its absence refer to
        // the same settings even if they are replaced meanwhile.
        const auto settings = CurrentSettings();
        std::string portalURL = settings->portal.url;
        if (portalURL.empty()) {
            // FirstReport decides only whether the line is logged. The payment stops in either
            // case, since the bank would have no address to return the customer to.
            if (config::FirstReport(settings.get(), "web_customer_portal_url"))
                logging::Error("Config param 'web_customer_portal_url' is not assigned");
            return stop;
        }
        // back() needs a non-empty text, which the return above ensures. The slash is added only
        // when missing, so "portal" and "portal/" lead to the same address.
        if (portalURL.back() != '/') portalURL += "/";
        // The order's id in the query tells the callback which order it is about. The bank gets
        // this address both for the customer's return and for its notification.
        const std::string backref = portalURL + "customer_api/callbacks/psbank?OrderId=" + std::to_string(p.order.ID);
        std::string number;
        if (!PSBankOrderNumber(ps.Find(entryItem("Order number prefix")), p.order.ID, number)) return stop;
        auto user = portal::SessionUser(p.req);
        // The amount comes from the written order and not from the request, as in the status
        // check, so both forms state the same figure. Without a signed-in customer EMAIL is empty.
        Form form{
            {"AMOUNT", TwoDecimals(p.order.Amount)},
            {"CURRENCY", ps.Find(entryItem("Currency code"))},
            {"ORDER", number},
            {"DESC", ps.Find(entryItem("Payment description"))},
            {"TERMINAL", ps.Find(entryItem("Terminal key"))},
            {"TRTYPE", "1"},
            {"EMAIL", user ? user->Email : std::string()},
            {"BACKREF", backref},
            {"NOTIFY_URL", backref},
        };
        // Must stay between the last change to the form and its encoding; the encoded data has to
        // include P_SIGN.
        if (!signForm(ps, form, kPSBankPaymentRefSigned)) return stop;

        const std::string url = p.address + kPaymentRefPath;
        const std::string data = EncodeForm(form);
        logging::Info("Making PSBank request: " + http::UrlForLog(url) + "; data: " + data);
        std::string reply, error;
        if (!DoPostWithHeaders(kEntryName, url, {{"Content-Type", kFormType}, {"Accept", "*/*"}}, data, reply,
                               &error)) {
            logging::Error("Pay request failed: " + error);
            return stop;
        }
        psbankPaymentRef ref;
        if (!DecodeJSONReply(reply, ref)) return stop;
        // An accepted HTTP exchange may still carry a refusal. It is tested before the transaction
        // id and the page are set, so a refused order gets neither.
        if (!ref.ERROR.empty()) {
            logging::Error("Bad response from PSBank: " + ref.ERROR);
            return stop;
        }
        // Made from our own id and not from the bank's reply: order 42 gets "PSBank:42". It
        // differs from the ORDER field, and the status check rebuilds that field from the order's
        // id and does not read this text.
        p.transactionID = "PSBank:" + std::to_string(p.order.ID);
        p.answer.FormURL = ref.REF;
        return payments::Step::Go();
    }
};

// Asks the bank for the result of the order's operation, in a signed form.
// An order whose form cannot be made (no owner, a bad prefix or key) fails.
class PSBankStatus : public payments::StatusCheck {
public:
    PSBankStatus() : StatusCheck(kTraits) {}

    payments::Asked Ask(const payments::Inquiry& q) override {
        const core::PaymentSystem& ps = q.entry;
        // The check needs the customer's address for EMAIL, one of its signed fields. The inquiry
        // carries no customer session to take it from, so the owner is looked up by the order's
        // account.
        db::User owner;
        std::string error;
        const std::string account = std::to_string(q.order.PersonalAccountID);
        // An account that surely has no owner and a lookup that broke are kept apart: the first
        // makes the order unaskable, while the second may succeed next time.
        switch (SortLookup(db::FindUserViaAccountID(q.order.PersonalAccountID, owner, &error), error,
                           "Not found user with account id:" + account + ", while checking PSBank payment order",
                           "Owner lookup of account " + account + " failed while checking PSBank payment order " +
                               std::to_string(q.order.ID))) {
            case Lookup::Found:
                break;
            case Lookup::Missing:
                return payments::Asked::Unaskable;
            case Lookup::Failed:
                return payments::Asked::NoAnswer;  // not known either way: the order stays waiting for the next check
        }
        // Both are made anew for each check and are among the signed fields, so two checks of the
        // same order carry different signatures.
        const std::string timestamp = Timestamp();
        const std::string nonce = text::RandStringRunes(16);
        std::string number;
        // Gives the number the create step sent, provided the entry's prefix is still the same;
        // with another prefix the bank would be asked about a different order.
        if (!PSBankOrderNumber(ps.Find(entryItem("Order number prefix")), q.order.ID, number))
            return payments::Asked::Unaskable;
        // Has the merchant, time and nonce fields that the payment form lacks, and neither BACKREF
        // nor NOTIFY_URL. DESC is sent but is in no signed list.
        Form form{
            {"AMOUNT", TwoDecimals(q.order.Amount)},
            {"CURRENCY", ps.Find(entryItem("Currency code"))},
            {"ORDER", number},
            {"DESC", ps.Find(entryItem("Payment description"))},
            {"TERMINAL", ps.Find(entryItem("Terminal key"))},
            {"TRTYPE", "1"},
            {"MERCH_NAME", ps.Find(entryItem("Merchant name"))},
            {"MERCHANT", ps.Find(entryItem("Merchant code"))},
            {"EMAIL", owner.Email},
            {"TIMESTAMP", timestamp},
            {"NONCE", nonce},
        };
        if (!signForm(ps, form, kPSBankCheckSigned)) return payments::Asked::Unaskable;
        std::string reply;
        if (!DoPostWithHeaders(kEntryName, q.address + kCheckPath, {{"Content-Type", kFormType}}, EncodeForm(form),
                               reply, &error)) {
            logging::Error("Check request failed: " + error);
            return payments::Asked::NoAnswer;
        }
        // An unreadable reply counts as no answer, the same as a failed request, and check_ is
        // then not to be judged.
        return DecodeJSONReply(reply, check_) ? payments::Asked::Answered : payments::Asked::NoAnswer;
    }

    // The result is compared as text, so only "0" itself is Paid. Everything else, an empty result
    // included, is Waiting: an answer from the bank never fails an order here, and only Unaskable
    // in Ask can lead to that.
    payments::Verdict Judge(const payments::Inquiry&) override {
        return check_.Result == "0" ? payments::Verdict::Paid : payments::Verdict::Waiting;
    }

private:
    psbankCheck check_;
};

}  // namespace

// Writes each value as its length and then the value, and a missing or empty one as "-". AMOUNT
// "10.00", CURRENCY "RUB" and no TERMINAL give "510.003RUB-". The length counts bytes and not
// characters, so a Cyrillic letter in UTF-8 adds two.
std::string PSBankSignText(const std::map<std::string, std::string>& fields, const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        auto it = fields.find(name);
        if (it == fields.end() || it->second.empty()) {
            text += "-";
        } else {
            text += std::to_string(it->second.size());
            text += it->second;
        }
    }
    return text;
}

// Leaves sign empty on every failure. The key is decoded first, so the HMAC runs over its bytes
// and not over its hexadecimal text.
bool PSBankSign(const std::map<std::string, std::string>& fields, const std::vector<std::string>& names,
                const std::string& hexKey, std::string& sign, std::string* error) {
    sign.clear();
    std::string key;
    if (!DecodeHex(hexKey, key, error)) return false;
    const std::string text = PSBankSignText(fields, names);
    // Sized for the longest digest OpenSSL has. SHA-256 fills 32 bytes of it, which become 64
    // hexadecimal digits.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char kNoKey = 0;
    // A key of no bytes is passed as a valid pointer with the length 0, because a null key pointer
    // has a meaning of its own in OpenSSL's HMAC functions.
    const void* keyBytes = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
    if (!HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length)) {
        if (error) *error = "PSBank signature could not be computed";
        return false;
    }
    static const char* kHex = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives index 10, "A", and then 15, "F". The
        // digits are upper case, and a changed letter case would be a different P_SIGN text.
        sign.push_back(kHex[mac[i] >> 4]);
        sign.push_back(kHex[mac[i] & 15]);
    }
    return true;
}

bool PSBankOrderNumber(const std::string& prefix, int64_t orderID, std::string& out) {
    out.clear();
    int64_t parsed = 0;
    // Only tests that the prefix is a number; the parsed value is not used. The prefix is joined
    // as text, so its leading zeros survive: "007" and order 42 give "007000042".
    if (!text::ParseInt(prefix, parsed, nullptr)) {
        logging::Error("Order number prefix not a number: " + prefix);
        return false;
    }
    char number[32];
    // Pads to at least six digits and never cuts: 42 becomes "000042", while 1234567 keeps its
    // seven digits.
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(orderID));
    // The limit itself is allowed: a prefix of 14 characters and six digits make 20 and pass, one
    // of 15 makes 21 and is refused. Nothing is shortened, since a cut number could name another
    // order.
    if (prefix.size() + std::string(number).size() > kMaxOrderLength) {
        logging::Error("Order number with prefix too long(more then 20): " + prefix + number);
        return false;
    }
    out = prefix + number;
    return true;
}

void PSBank(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    PSBankStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

// Takes its own copy of the order and a new PSBankStatus, so no reply from an earlier check can
// influence this one.
db::OrderState PSBankCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    PSBankStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
