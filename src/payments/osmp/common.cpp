/*
 * Serves payment agents' requests: reads their parameters, checks the peer's address, finds the
 * customer and turns a payment into a stored order and a credit in the core. A parameter's text
 * becomes a number here, the agent's fee can be taken off, and both order-creating functions end
 * in createOrder. That function holds a lock on the folded payment system name and transaction id
 * from the duplicate check to the recorded outcome, so two requests with one key cannot both
 * credit. The order is written to the database before the core is asked, and the hold file records
 * what a restart must still know. The state shared between requests is the settings snapshot and
 * the table of key locks.
 */
#include "common/order_holds.hpp"
#include "common/redact.hpp"
#include "payments/osmp/common.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/key_locks.hpp"
#include "common/strconv.hpp"
#include "core/client.hpp"
#include "db/database.hpp"
#include "http/fiber.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

namespace osmp {

namespace {

config::Shared<config::AgentSettings> g_settings;

// ---- query parameters ----

// In an agent's query "&" and ";" both separate pairs.
constexpr std::string_view kAgentSeparators = "&;";

// Changes the 26 ASCII letters alone, whatever the locale, so the bytes of UTF-8 characters pass
// through untouched and the length stays the same. findParam relies on that length when it cuts
// the value off after the prefix.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- addresses ----

using Address = std::array<unsigned char, 16>;  // IPv4 as ::ffff:a.b.c.d

// Both families end up in one 16-byte form, so an IPv4 peer and the same peer written as an
// IPv4-mapped IPv6 address compare equal. Text that neither family reads, the empty string
// included, gives nullopt.
std::optional<Address> ParseAddress(std::string_view text) {
    std::string s(text);
    // inet_pton refuses a zone suffix, so it is cut off first; the zone plays no part in the
    // comparison.
    if (size_t pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone of a link-local address
    Address a{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        // Ten zero bytes, two of 0xFF and the four address bytes form the IPv4-mapped layout.
        a[10] = a[11] = 0xFF;
        std::copy(v4, v4 + 4, a.begin() + 12);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
    return std::nullopt;
}

// A prefix of the 16-byte form: bits counts from the first of the 128 bits, for IPv4 ranges too,
// where it is at least 96.
struct Range {
    Address base{};
    int bits = 128;
};

// Reads "address" or "address/length". A bare address becomes a range that holds just itself.
std::optional<Range> ParseRange(std::string_view text) {
    Range r;
    std::string_view host = text;
    // -1 stands for "no length given", since 0 is a valid length that matches the whole family.
    int bits = -1;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        host = text.substr(0, slash);
        int64_t n = 0;
        if (!common::ParseInt(text.substr(slash + 1), n, nullptr) || n < 0 || n > 128) return std::nullopt;
        bits = static_cast<int>(n);
    }
    auto addr = ParseAddress(host);
    if (!addr) return std::nullopt;
    // The family is told by how the text is written: an IPv4-mapped address in colon form counts
    // as IPv6, and its length is then taken as one of 128 bits.
    const bool v4 = host.find(':') == std::string_view::npos;
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4) {
        if (bits > 32) return std::nullopt;
        // Skips the 96 fixed bits in front of an IPv4 address: a length of 8 becomes 104, so the
        // comparison covers the mapped prefix and the first address byte. Without it a short IPv4
        // length would compare zero bytes alone and match far too much.
        bits += 96;
    }
    r.base = *addr;
    r.bits = bits;
    return r;
}

// Compares the leading bits one by one, the highest bit of each byte first. Bits of the base after
// the prefix are ignored, so a range may be written with host bits set. Zero bits match every
// address.
bool InRange(const Address& a, const Range& r) {
    for (int i = 0; i < r.bits; ++i) {
        // For i = 9 this is 0x80 >> 1 = 0x40, the second highest bit of byte 1.
        const int mask = 0x80 >> (i % 8);
        if ((a[i / 8] & mask) != (r.base[i / 8] & mask)) return false;
    }
    return true;
}

// Runs of separators and separators at either end yield no empty entries: "a, b;" gives "a" and
// "b".
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // Also needed after the move above, which leaves cur in an unspecified state.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// The ranges of a list; entries that do not read are logged and left out.
std::vector<Range> ParseRanges(std::string_view text, const std::string& what) {
    std::vector<Range> out;
    for (const auto& entry : SplitList(text)) {
        if (auto r = ParseRange(entry))
            out.push_back(*r);
        else
            logging::Error(what + " holds an entry that is no address: '" + entry + "'");
    }
    return out;
}

// An empty list matches nothing; a caller that reads "no list" as "no limit" has to test for that
// before it gets here.
bool InAny(const Address& a, const std::vector<Range>& ranges) {
    for (const auto& r : ranges)
        if (InRange(a, r)) return true;
    return false;
}

// "1.2.3.4:5678" or "[::1]:5678" -> the host part.
std::string_view PeerHost(std::string_view remote) {
    if (!remote.empty() && remote.front() == '[') {
        // For "[::1]:5678" the bracket closes at index 4, so three characters from index 1 are
        // kept: "::1".
        size_t close = remote.find(']');
        return close == std::string_view::npos ? remote.substr(1) : remote.substr(1, close - 1);
    }
    size_t colon = remote.rfind(':');
    return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

// The result is a view into the caller's text, valid as long as that text is.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The names of the entries that the agent protocols serve.
// ("PSCB" is left out: an acquiring provider has that name too; an agent
// entry of it with a port of its own carries OSMPFLAG.)
constexpr std::array<std::string_view, 23> kAgentEntryNames = {
    "QIWI",          "QIWIV2",     "Universal qiwi",        "MKBv2.1",   "FSG",
    "ExpressPay",    "Sberbank",   "SberbankV2",            "SberbankV3", "SberbankV1B",
    "PSCB EC",       "KassiraNet", "Unikassa",              "CKassa",    "Eleksnet v3.5",
    "Cyberplat",     "RNCB",       "CommerzbankTajikistan", "Payme",     "ClickUZ",
    "Uzpaynet",      "CapitalBankUZ", "Universal uzpaynet"};

// Looks through all items of that name, so an entry that repeats the name matches if one of its
// values does.
bool HasItemValue(const core::PaymentSystem& ps, std::string_view name, std::string_view value) {
    for (const auto& d : ps.Data)
        if (d.Name == name && d.Value == value) return true;
    return false;
}

// ---- the key lock ----

common::KeyLocks& keyLocks() {
    // Allocated once and never freed, so that a thread still holding or releasing a key while the
    // process exits does not meet a destroyed table.
    static auto* locks = new common::KeyLocks;
    return *locks;
}

// Spaces alone are dropped: the collation compares "abc" and "abc  " as equal, while a trailing
// tab makes a different key.
std::string_view DropTrailingBlanks(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// ---- order creation ----

// The order's name and transaction key columns hold up to 255 characters of
// UTF-8 text; anything else would be refused by the database after the
// order's insert, leaving an order without its key.
constexpr size_t kOrderTextColumnChars = 255;

// Counts characters and not bytes: 255 two-byte letters take 510 bytes and still fit.
bool fitsOrderTextColumn(std::string_view text) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        const size_t len = text::DecodeUtf8(text, i).len;
        // Besides refusing bad text, this keeps the loop from standing still, as a length of 0
        // would not move i.
        if (len == 0) return false;
        i += len;
    }
    return chars <= kOrderTextColumnChars;
}

// The strings are references to the caller's, so a request must not outlive the call it is built
// for. It is filled by position in two places; a new or moved field has to be changed in both, as
// neighbouring integers would swap without a compiler error.
struct OrderRequest {
    const std::string& name;
    int64_t accountID;
    double amount;
    int64_t currencyID;
    const std::string& transactionID;
    int64_t transactionTime;
    int64_t turnOnInet;
    int64_t paymentMethodID;
    bool adminComment;
};

// Runs in a fixed order: check the key's text, lock the key, look for a duplicate, check the
// amount, store the order, send the credit, record the state. A return before the order is stored
// leaves the outcome at its default, apart from a duplicate, which reports the earlier order's id.
CreatedOrder createOrder(const OrderRequest& r) {
    CreatedOrder result;
    const std::string forKey = "transaction_id: " + r.transactionID + ", payment system: " + r.name;
    if (!fitsOrderTextColumn(r.name) || !fitsOrderTextColumn(r.transactionID)) {
        logging::Error("Payment not created, the transaction key or payment system name is not UTF-8 text of at most " +
                       std::to_string(kOrderTextColumnChars) + " characters, " + forKey);
        return result;
    }
    // Declared before intentEnd and so destroyed after it: the intent is closed while the key is
    // still locked, and the next request with this key starts from a settled record.
    TransactionKeyLock lock;
    std::string error;
    if (!lock.Lock(r.name, r.transactionID, &error)) {
        logging::Error("Payment not created, " + forKey + ": " + error);
        return result;
    }
    DuplicateCheck dup = findDuplicate(r.transactionID, r.name);
    // A failed check cannot be taken for "new": the order might exist and would be credited again.
    // findDuplicate has logged the cause.
    if (dup.status == DuplicateStatus::Failed) return result;
    if (dup.status == DuplicateStatus::Found) {
        result.outcome = OrderOutcome::Duplicate;
        result.orderID = dup.order.ID;
        return result;
    }
    // Comes after the duplicate check, so a repeat of a known transaction is answered with its
    // order even when the repeat's amount is bad.
    if (!isCreditableAmount(r.amount)) {
        logging::Error("Payment not created, the amount is not a positive number: " + formatAmount(r.amount) + ", " +
                       forKey);
        return result;
    }

    db::PaymentOrder order;
    order.PaymentSystemName = r.name;
    order.PersonalAccountID = r.accountID;
    order.Amount = r.amount;
    order.IsoCurrencyCode = r.currencyID;
    order.TransactionID = r.transactionID;
    order.State = db::order_state::wait;
    order.PaymentSystemType = 0;
    order.TransactionTime = r.transactionTime;
    // Named by its key in the hold file before it exists: whatever becomes of
    // the process from here, a restart finds the order and what it may carry.
    // Without that record the order is stored but never sent (Error line).
    const bool recorded = common::holds::BeginOrderIntent(r.name, r.transactionID);
    // Stored with its key in one statement, before anything leaves for the
    // core: a repeat of the request finds it whatever happens next.
    std::string insertError;
    order.ID = db::InsertKeyedPaymentOrder(order, &insertError);
    if (order.ID < 0) {
        // It may be stored all the same: its intent stays open until the
        // order is looked for again (an insert whose outcome is unknown may
        // still be carried out by the server: not before a while).
        common::holds::OrderNotStored(r.name, r.transactionID, !db::RefusedByServer(insertError));
        logging::Error("Payment order not stored, nothing sent to core: " + forKey);
        return result;
    }
    // Created says that the order is stored, not that the money arrived; credited stays unset
    // until the core accepts the payment.
    result.outcome = OrderOutcome::Created;
    result.orderID = order.ID;
    if (!recorded) {
        logging::Error("Payment created but not sent to core, try after delay, order id: " + std::to_string(order.ID));
        return result;
    }
    common::holds::OrderStored(r.name, r.transactionID, order.ID);
    // Closed once the credit's outcome is recorded, however this ends.
    struct IntentEnd {
        const OrderRequest& r;
        ~IntentEnd() { common::holds::EndOrderIntent(r.name, r.transactionID); }
    } intentEnd{r};

    core::CorePayment payment;
    payment.AccountID = r.accountID;
    payment.PaymentIncurrency = r.amount;
    payment.CurrencyID = r.currencyID;
    payment.ActualDate = core::ActualDateNow();
    payment.BurnTime = 0;
    payment.Method = r.paymentMethodID;
    if (r.adminComment) payment.AdminComment = "Payment from " + r.name;
    payment.Comment = "Payment from " + r.name;
    payment.PaymentToInvoice = 0;
    payment.TurnOnInet = r.turnOnInet;

    // Whatever the core did, the payment is never posted again from here: a
    // repeat of the request finds the order as a duplicate. The order must be
    // stored for good before the credit leaves (its intent names it).
    switch (core::PostOrderPayment(common::holds::Move::Credit, order.ID, payment)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::Unknown:
            // Kept apart from the refusals below because the core may have taken the payment. The
            // order stays in `wait` in both cases.
            logging::Error("Payment sent to core without a reply, its outcome is unknown, order id: " +
                           std::to_string(order.ID));
            return result;
        default:
            logging::Error("Payment created but not sent to core, try after delay, order id: " +
                           std::to_string(order.ID));
            return result;
    }
    // Set before the state is written, so a failed write still reports the credit that did take
    // place.
    result.credited = true;
    // The time the core took does not count against the state's write.
    http::fiber::DeadlineScope afterCore(db::RequestDeadline(std::chrono::steady_clock::now()));
    order.State = db::order_state::success;
    if (!db::UpdatePaymentOrders(order, &error)) {
        // Still `wait` in the database: a cancellation must know it was credited.
        common::holds::Set(common::holds::Kind::CreditedUnwritten, order.ID);
        logging::Error("Payment order " + std::to_string(order.ID) + " credited by core, but its state not saved");
    }
    // Its credit intent, open still when the state was written, is closed with
    // the order intent (intentEnd).
    return result;
}

}  // namespace

// Replaces the settings for later readers. One who already holds a pointer from CurrentSettings
// keeps that snapshot alive until it lets go.
void Configure(const config::AgentSettings& settings) { g_settings.Set(settings); }

std::shared_ptr<const config::AgentSettings> CurrentSettings() { return g_settings.Get(); }

// ---- request parameters ----

bool firstUrlParamIsOneOf(const http::Request& req, std::string_view name,
                          std::initializer_list<std::string_view> values) {
    const std::string first = http::FirstQueryValue(req.raw_query, name, kAgentSeparators);
    // An empty wanted value is skipped, so an empty parameter in the request matches nothing.
    for (std::string_view v : values)
        if (!v.empty() && first == v) return true;
    return false;
}

bool isCheckOrPayCommand(const http::Request& req) {
    return firstUrlParamIsOneOf(req, "command", {"check", "pay"});
}

// Only the first pair of that name counts: "account=&account=7" is reported as missing and the 7
// is not used. On failure value is empty.
bool getUrlParamWithError(const http::Request& req, const std::string& name, std::string& value, std::string* error) {
    value.clear();
    http::QueryReader query(req.raw_query, kAgentSeparators);
    std::string k, v;
    while (query.Next(k, v)) {
        if (k != name) continue;
        if (!v.empty()) {
            value = std::move(v);
            return true;
        }
        break;  // an empty first value counts as missing
    }
    std::string text = "Url Param '" + name + "' is missing";
    logging::Info(common::Bounded(text));
    if (error) *error = text;
    return false;
}

namespace {

// The first item that next() gives whose name before "=" is paramName (ASCII
// letters without regard to case); its value after the "=".
template <class Next>
bool findParam(Next next, const std::string& paramName, std::string& value, std::string* error) {
    value.clear();
    // The "=" belongs to the prefix, so a search for "sum" finds "SUM=10" but passes over
    // "summa=10".
    const std::string prefix = AsciiLower(paramName) + "=";
    std::string_view item;
    while (next(item)) {
        if (item.size() < prefix.size() || AsciiLower(item.substr(0, prefix.size())) != prefix) continue;
        // Everything after the first "=" is kept as it stands, further "=" signs included:
        // "sign=ab==" gives "ab==". Unlike getUrlParamWithError, an empty value counts as found.
        value = item.substr(prefix.size());
        return true;
    }
    logging::Error("Not found '" + paramName + "' in request body");
    if (error) *error = "the '" + paramName + "' parameter was not found";
    return false;
}

}  // namespace

bool findParamInStringWithLog(const std::vector<std::string>& inStr, const std::string& paramName, std::string& value,
                              std::string* error) {
    // Lives outside the lambda and is captured by reference, so each call goes on from the item
    // after the last one.
    size_t i = 0;
    return findParam(
        [&](std::string_view& item) {
            if (i == inStr.size()) return false;
            item = inStr[i++];
            return true;
        },
        paramName, value, error);
}

bool findParamInBodyWithLog(std::string_view body, const std::string& paramName, std::string& value,
                            std::string* error) {
    size_t start = 0;
    return findParam(
        [&](std::string_view& item) {
            if (start > body.size()) return false;
            // For "a=1&b=2" (7 bytes) the first item ends at 3 and the next starts at 4; no "&"
            // follows, so the end is 7 and start becomes 8, past the size, which ends the walk. An
            // empty body gives one empty item, which matches no name.
            const size_t end = std::min(body.find('&', start), body.size());
            item = body.substr(start, end - start);
            start = end + 1;
            return true;
        },
        paramName, value, error);
}

// ---- the customer ----

AccountRefusal refuseAccount(int code, const std::string& notFoundLine) {
    switch (code) {
        case USER_NOT_FOUND:
            logging::Error(notFoundLine);
            return {false, false, "User not found"};
        case PARAM_NOT_NUMBER:
            logging::Error("Account ID have invalid format");
            return {false, false, "Account ID have invalid format"};
        case DATABASE_ERROR:
            // Writes no line of its own: lookupFailure has logged the cause when the code comes
            // from findUserViaAuthType. The text for the agent does not mention the database.
            return {true, true, "Internal error"};
        default:
            logging::Error("Auth type not supported");
            return {true, false, "Internal error"};
    }
}

namespace {

// Sorts a failed lookup: a missing row (USER_NOT_FOUND, Error notFound) or a
// database failure (DATABASE_ERROR, Error with the cause).
int lookupFailure(const std::string& error, const std::string& authString, const std::string& notFound) {
    if (db::IsNoRows(error)) {
        logging::Error(notFound);
        return USER_NOT_FOUND;
    }
    logging::Error("Account lookup failed: '" + common::Bounded(authString) + "': " + error);
    return DATABASE_ERROR;
}

}  // namespace

// The three ways of naming a customer end in the same result: the user and the account to credit.
// Both are filled in after the lookups have succeeded, so on a failure code alone is meaningful.
FoundUser findUserViaAuthType(const std::string& authType, const std::string& authString) {
    FoundUser found;
    const std::string notFound = "User not found: '" + authString + "'";
    db::User user;
    std::string error;
    if (authType == kAuthAccountID) {
        int64_t accountID = 0;
        // Refused before the database is asked, with a code of its own, so that a malformed number
        // is not reported as an unknown customer.
        if (!common::ParseInt(authString, accountID, nullptr)) {
            logging::Error("Param is not number: '" + common::Bounded(authString) + "'");
            found.code = PARAM_NOT_NUMBER;
            return found;
        }
        if (!db::FindUserViaAccountID(accountID, user, &error)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        found.accountID = accountID;
    } else if (authType == kAuthLogin) {
        // No protocol reads the customer's accounts: only the basic one.
        if (!db::FindUserViaLogin(authString, user, &error, db::AccountsStep::Skip)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        // A login names a user and not an account, so the credit goes to the basic account; an
        // external ID names the account itself.
        found.accountID = user.BasicAccount;
    } else if (authType == kAuthExternalID) {
        db::Account account;
        // Two lookups share one error: a missing account and an account without a user both come
        // out as USER_NOT_FOUND, while a database failure in either step gives DATABASE_ERROR.
        if (!db::FindUserAccountViaExternalID(authString, account, &error) ||
            !db::FindUserViaAccountID(account.ID, user, &error)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        found.accountID = account.ID;
    } else {
        logging::Error("Auth type not supported: '" + authType + "'");
        found.code = AUTH_TYPE_NOT_SUPPORTED;
        return found;
    }
    found.user = std::move(user);
    found.code = NO_ERROR;
    return found;
}

// A missing row is not logged here, as it may be an ordinary answer to the caller; a database
// failure is. out is meaningful for Found alone.
AccountRow findAccountRow(int64_t accountID, db::Account& out) {
    std::string error;
    if (db::FindAccountViaAccountID(accountID, out, &error)) return AccountRow::Found;
    if (db::IsNoRows(error)) return AccountRow::Missing;
    logging::Error("Account lookup failed: " + std::to_string(accountID) + ": " + error);
    return AccountRow::Failed;
}

// ---- settings items ----

std::string readAuthorizationType(const core::PaymentSystem& ps) {
    std::string type = ps.Find(kItemAuthorizationType);
    if (type.empty()) {
        logging::Warn("Authorization type not setted, will auth via Account ID");
        type = kAuthAccountID;
    }
    return type;
}

// Stops at the first item that is no number, so on false out may already hold the items before it
// and must not be used. The prefix and suffix wrap the item's name in the log line.
bool readPaySettings(const core::PaymentSystem& ps, PaySettings& out, std::string_view failedPrefix,
                     std::string_view failedSuffix) {
    const std::pair<const char*, int64_t*> items[] = {
        {kItemCurrencyID, &out.currencyID},
        {kItemPaymentMethodID, &out.paymentMethodID},
        {kItemTurnOnInet, &out.turnOnInet},
    };
    for (const auto& [name, target] : items) {
        if (!common::ParseInt(ps.Find(name), *target, nullptr)) {
            logging::Error(std::string(failedPrefix) + name + std::string(failedSuffix));
            return false;
        }
    }
    return true;
}

double readPaymentFee(const core::PaymentSystem& ps) {
    double fee = 0;
    // A NaN or infinite fee would pass through amountLessFee into the amount, so it is treated
    // like a missing one: no fee.
    if (!common::ParseFloat(ps.Find(kItemPaymentFee), fee, nullptr) || !std::isfinite(fee)) {
        logging::Info("Payment fee not setted");
        return 0;
    }
    return fee;
}

// The fee is a percentage of the sum: fee 25 on sum 200 gives part 50 and 150 is left. The result
// is not rounded, and a fee above 100 makes a positive sum negative, which isCreditableAmount then
// refuses.
double amountLessFee(double sum, double fee) {
    const double part = (fee / 100) * sum;
    return sum - part;
}

// Checks that the text reads as a number and nothing more; sign and finiteness are left to
// isCreditableAmount, which createOrder calls before it stores anything.
bool parseSum(const std::string& text, double& sum) { return common::ParseFloat(text, sum, nullptr); }

bool isCreditableAmount(double amount) { return std::isfinite(amount) && amount > 0; }

std::string formatAmount(double amount) {
    // Large enough for any double: the greatest has 309 digits before the point, and a sign, the
    // point, two decimals and the end mark make 314. Refused amounts are printed here too,
    // infinities and NaN included.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    return buf;
}

// ---- peers ----

bool peerAllowed(const http::Request& req, const core::PaymentSystem& ps) {
    // An entry without a list is open to all peers; warnAgentsWithoutPeerList reports such
    // entries.
    const std::string allowed = ps.Find(kItemAllowedPeers);
    if (allowed.empty()) return true;

    std::string_view client = PeerHost(req.remote_addr);
    std::string forwarded;  // client may point into it: it lives as long
    auto peer = ParseAddress(client);
    if (peer) {
        // A copy, since the temporary snapshot pointer is gone at the end of this statement.
        const std::string proxies = CurrentSettings()->trusted_proxies;
        // The forwarding headers are read only when the connection itself comes from a listed
        // proxy; a client can write what it likes into them, so from other peers they are ignored.
        if (!proxies.empty() && InAny(*peer, ParseRanges(proxies, std::string("Config param '") + kTrustedProxiesKey + "'"))) {
            forwarded = req.headers.Get("X-Real-Ip");
            if (TrimBlanks(forwarded).empty()) {
                forwarded = req.headers.Get("X-Forwarded-For");
                // Proxies append to this header, so the last entry is the one the nearest proxy
                // added: "a, b" leaves " b", trimmed below.
                if (size_t comma = forwarded.rfind(','); comma != std::string::npos) forwarded.erase(0, comma + 1);
            }
            if (!TrimBlanks(forwarded).empty()) {
                client = TrimBlanks(forwarded);
                // A forwarded value that is no address leaves peer empty, and the request is
                // refused. With no header at all, the proxy's own address is the one checked.
                peer = ParseAddress(client);
            }
        }
    }
    // The list is read anew for each request, so an unreadable entry is logged each time. A list
    // with no readable entry lets nobody in.
    if (peer && InAny(*peer, ParseRanges(allowed, "Param '" + std::string(kItemAllowedPeers) + "' of " + ps.Name)))
        return true;
    logging::Warn("Agent request refused, address not allowed: '" + common::Bounded(client) + "', payment system: " +
                  ps.Name);
    return false;
}

void warnAgentsWithoutPeerList(const core::PaymentSystems& list) {
    // The agent routes read, by name, the first enabled entry of group 0 (the
    // lookup without groups); entries of other groups, and later ones of the
    // same name, serve online payments only.
    std::set<std::string> routed;
    for (const auto& ps : list) {
        if (!ps.FindIsEnabled()) continue;
        bool agentRoute = false;
        if (ps.GroupID == 0)
            for (std::string_view name : kAgentEntryNames)
                if (ps.Name == name) agentRoute = routed.insert(ps.Name).second;
        // An entry with this flag is checked whatever its group or name, and even when an earlier
        // entry of the same name was the routed one.
        const bool listener = HasItemValue(ps, "OSMPFLAG", "1");
        if ((agentRoute || listener) && ps.Find(kItemAllowedPeers).empty())
            logging::Warn("Payment system " + ps.Name + " (id " + std::to_string(ps.ID) +
                          ") takes agent requests from any address: '" + kItemAllowedPeers + "' is not set");
    }
}

// ---- duplicates and the key lock ----

DuplicateCheck findDuplicate(const std::string& transactionID, const std::string& orderName) {
    // The answer holds only while the caller keeps the key's TransactionKeyLock, as createOrder
    // does; otherwise another request could store the same key right after a New.
    DuplicateCheck check;
    std::string error;
    if (db::SelectPaymentOrderTransactionID(transactionID, orderName, check.order, &error)) {
        check.status = DuplicateStatus::Found;
        return check;
    }
    // Drops whatever the unsuccessful read may have left, so New and Failed carry an empty order.
    check.order = db::PaymentOrder{};
    if (db::IsNoRows(error)) {
        check.status = DuplicateStatus::New;
        return check;
    }
    logging::Error("Duplicate check failed for transaction_id: " + common::Bounded(transactionID) + ", payment system: " + orderName +
                   ": " + error);
    check.status = DuplicateStatus::Failed;
    return check;
}

// Gives equal output for texts the database's comparison treats as equal. ASCII text is folded
// here without a query; other text is weighed by the database, since accented letters can equal
// plain ones. Both paths must yield the same hex form, or equal keys would take different locks.
bool foldTextKey(std::string_view text, std::string& out, std::string* error) {
    out.clear();
    text = DropTrailingBlanks(text);
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // utf8mb4_general_ci weighs an ASCII character as its upper-case form.
        static const char* hex = "0123456789ABCDEF";
        // Each character becomes four hex digits: "a" and "A" both give "0041".
        out.reserve(text.size() * 4);
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            out += "00";
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
        return true;
    }
    db::Rows rows;
    std::string err;
    if (!db::Handle()->Query("SELECT HEX(WEIGHT_STRING(CONVERT(? USING utf8mb4) COLLATE utf8mb4_general_ci))",
                             {std::string(text)}, rows, &err) ||
        rows.Empty() || !rows.ScanColumn(0, 0, out, &err)) {
        // The query can succeed and still bring no row, which leaves err empty; the caller then
        // gets a text of its own.
        if (error) *error = err.empty() ? std::string("no comparison form of the key") : err;
        out.clear();
        return false;
    }
    return true;
}

TransactionKeyLock::~TransactionKeyLock() { Unlock(); }

bool TransactionKeyLock::Lock(const std::string& orderName, const std::string& transactionID, std::string* error) {
    // An object holds one key at a time: a second call returns true without looking at its
    // arguments, and the first key stays locked.
    if (held_) return true;
    std::string name, key;
    if (!foldTextKey(orderName, name, error) || !foldTextKey(transactionID, key, error)) return false;
    // Both parts are hex digits, so "|" cannot occur in them and two different pairs cannot join
    // into the same key.
    key_ = name + "|" + key;
    keyLocks().Lock(key_);
    held_ = true;
    return true;
}

// May be called early and again by the destructor; without a held key, as after a failed fold, it
// does nothing.
void TransactionKeyLock::Unlock() {
    if (!held_) return;
    held_ = false;
    keyLocks().Unlock(key_);
}

// ---- order creation ----

CreatedOrder createPaymentOrderAndSendToCore(const std::string& paymentSystemName, int64_t accountID, double amount,
                                             int64_t currencyID, const std::string& transactionID, int64_t turnOnInet,
                                             int64_t paymentMethodID) {
    // The time 0 means that the agent gave none, and true adds the admin comment. The temporary
    // request lives until createOrder returns, so its references stay valid.
    return createOrder({paymentSystemName, accountID, amount, currencyID, transactionID, 0, turnOnInet,
                        paymentMethodID, true});
}

CreatedOrder createPaymentOrderWithTimeAndSendToCore(const std::string& paymentSystemName, int64_t accountID,
                                                     double amount, int64_t currencyID,
                                                     const std::string& transactionID, int64_t transactionTime,
                                                     int64_t turnOnInet, int64_t paymentMethodID) {
    return createOrder({paymentSystemName, accountID, amount, currencyID, transactionID, transactionTime, turnOnInet,
                        paymentMethodID, false});
}

}  // namespace osmp
