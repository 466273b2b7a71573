/*
 * Carries customer operations to the core, one HTTP exchange for each call. Changes are encoded by
 * withBody, or put in a query string for a DELETE, and go through Frame, which reduces the reply
 * to a Result. Reads need the body of a 200 reply, which Frame does not read, so they call Send
 * themselves and sort the Exchange with Outcome. The base address, token and time-out are state
 * held by the client, so Configure and Init (or SetBaseAddress) must come first. Failures come
 * back as values whose form differs from read to read.
 */
#include "core/customer.hpp"

#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace core {

namespace {

// Both a log text and the message GetSlinkShaping hands its caller, so rewording it changes what
// callers receive.
constexpr const char* kStatusNot200 = "Response status code from core isnt 200";

// The standard frame with the record encoded as the body. A record that
// cannot be encoded is not sent; the encoder's text is the message.
template <class T>
Result withBody(const char* method, const char* path, const T& data) {
    std::string body;
    std::string error;
    // Unlike Frame's failures, this one is not logged here: the returned message is its only
    // trace. An Amount that is not a finite number ends here, before Send runs.
    if (!json::Marshal(data, body, &error)) return {false, error};
    return Frame(method, path, &body);
}

// Yields only digits and perhaps a leading minus, so ids can join a query string without escaping.
std::string num(int64_t v) { return std::to_string(v); }

}  // namespace

Result ChangeTariff(const ChangeTariffData& data) { return withBody("POST", "/customer/tarifflinks", data); }

Result EditProfile(const UserProfile& profile) { return withBody("PUT", "/customer/profile", profile); }

Result MoveFunds(const MoveFundsData& data) { return withBody("POST", "/customer/move_funds", data); }

Result PromisedPayment(const PromisedPaymentData& data) {
    return withBody("POST", "/customer/promised_payments", data);
}

Result CardPayment(const CardPaymentData& data) { return withBody("POST", "/customer/card_payment", data); }

Result TurboMode(const TurboModeData& data) { return withBody("POST", "/customer/enable_turbo_mode", data); }

Result SuspendAccount(const SuspendData& data) {
    return withBody("POST", "/customer/enable_voluntary_blocking", data);
}

Result ResumeAccount(const ResumeData& data) {
    return withBody("POST", "/customer/disable_voluntary_blocking", data);
}

Result ChangeAccountIntStatus(const AccountChangeIntData& data) {
    return withBody("POST", "/customer/change_account_int_status", data);
}

Result MakeCustomServicePayment(const CustomServicePayment& data) {
    return withBody("POST", "/customer/custom_service_payment", data);
}

Result MakeCustomServicePaymentFromAccount(const CustomServicePaymentFromAccount& data) {
    return withBody("POST", "/customer/custom_service_payment_account", data);
}

// Takes the same record as the charge, and only the path tells the two apart. Amount goes out as
// the caller gave it, with no change of sign.
Result MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& data) {
    return withBody("POST", "/customer/custom_service_revoke_account", data);
}

Result MakeCustomServicePaymentRevoke(const CustomServicePayment& data) {
    return withBody("POST", "/customer/custom_service_revoke", data);
}

// The id travels in ClientID but is written under the key user_id.
Result NotifyCoreTechSupportChat(int64_t userID) {
    return withBody("PUT", "/dashboard/tech_support_chat", CoreNotifyTechSupport{userID});
}

Result ConnectService(const ConnectServiceData& data) {
    return withBody("POST", "/customer/connect_service", data);
}

Result ConnectTariff(const ConnectTariffData& data) { return withBody("POST", "/customer/connect_tariff", data); }

namespace {

struct SIRRequest {
    int64_t AccountID = 0;
};
JSON_FIELDS(SIRRequest) { v("account_id", s.AccountID); }

// Filled by position in Connect24TVService: both members are int64_t, so swapping them would still
// compile and would send each id under the other's key.
struct TVPacketRequest {
    int64_t AccountID = 0;
    int64_t PacketID = 0;
};
JSON_FIELDS(TVPacketRequest) {
    v("account_id", s.AccountID);
    v("packet_id", s.PacketID);
}

}  // namespace

Result Connect24TVService(int64_t accountID, int64_t packetID) {
    return withBody("POST", "/customer/connect_24tv_service", TVPacketRequest{accountID, packetID});
}

// Splits the standard message in two: a refusal with the text "no funds" becomes ok false, an
// empty message and the error "no funds".
SIRResult ConnectSIRService(int64_t accountID) {
    Result r = withBody("POST", "/customer/connect_sir_service", SIRRequest{accountID});
    if (r.ok) return {true, "OK", ""};
    return {false, "", r.message};
}

Result RemoveService(int64_t userID, int64_t slinkID) {
    return CoreDeleteRequest("/customer/customer_service_links?user_id=" + num(userID) + "&slink_id=" + num(slinkID));
}

// subID is free text, so it is escaped: a raw "a&b" would end the value at "a" and start another
// parameter.
Result Remove24TVService(int64_t userID, const std::string& subID) {
    return CoreDeleteRequest("/customer/24tv_service?user_id=" + num(userID) + "&sub_id=" + http::QueryEscape(subID));
}

namespace {

// How a read's exchange with the core ended.
enum class ReadOutcome {
    Ok,          // status 200, the whole body read
    NoReply,     // the request could not be built or got no reply
    Not200,      // another status (its body perhaps cut short)
    BrokenBody,  // status 200, but the body broke off
};

// Status is tested before ok, because ok is also false when a reply's body broke off. Status 404
// with ok false is Not200, while status 200 with ok false is BrokenBody.
ReadOutcome Outcome(const Exchange& ex) {
    if (ex.status == 0) return ReadOutcome::NoReply;
    if (ex.status != 200) return ReadOutcome::Not200;
    return ex.ok ? ReadOutcome::Ok : ReadOutcome::BrokenBody;
}

// Logs a failed read the common way: the status text, or the error's text.
void logFailedRead(const Exchange& ex) {
    // A refusal that arrived whole is no transport failure, so the fixed text is logged for it;
    // the core's own message is not.
    logging::Error(Outcome(ex) == ReadOutcome::Not200 ? std::string(kStatusNot200) : ex.error);
}

// True when text opens with '[' after white space: the reply is an array if
// it is JSON at all.
bool opensArray(const std::string& text) {
    // An empty or all-blank text gives npos, which must be ruled out before indexing; for "  [1]"
    // the position is 2.
    size_t at = text.find_first_not_of(" \t\r\n");
    return at != std::string::npos && text[at] == '[';
}

}  // namespace

// Zero has two meanings for the caller: nothing is required, or the amount could not be read.
double GetRequiredPaymentForAccount(int64_t accountID) {
    Exchange ex = Send("GET", "/customer/required_payment?account_id=" + num(accountID), nullptr);
    if (Outcome(ex) != ReadOutcome::Ok) {
        logFailedRead(ex);
        return 0;
    }
    DataFromCore data;
    json::Unmarshal(ex.body, data, json::Mode::Lenient);
    return data.RequiredPayment;
}

std::optional<std::vector<InvDocsResponse>> GetInvoiceDocs(const InvoiceDocs& query) {
    // Starts as a present but empty list, so the early return on failure gives an empty list and
    // not std::nullopt.
    std::optional<std::vector<InvDocsResponse>> docs{std::vector<InvDocsResponse>{}};
    // The limit of 50 is fixed and no offset is sent; callers narrow the list by user, type and
    // dates.
    std::string path = "/reports/invoices_doc_list?limit=50&download=0&account_id=0&group_id=0&user_id=" +
                       num(query.UserID) + "&type=" + num(query.DocType) + "&start=" + num(query.StartDate) +
                       "&end=" + num(query.EndDate);
    Exchange ex = Send("GET", path, nullptr);
    if (Outcome(ex) != ReadOutcome::Ok) {
        logFailedRead(ex);
        return docs;
    }
    // JSON null empties the optional; a reply that is not JSON leaves the empty list.
    json::Unmarshal(ex.body, docs, json::Mode::Lenient);
    return docs;
}

std::string GetRowDataDoc(const DownloadDoc& query) {
    std::string path = "/users/documents?user_id=" + num(query.UserID) + "&doc_type=" + num(query.DocType) +
                       "&file_type=" + num(query.FileType) + "&base_id=" + num(query.InvoiceID);
    Exchange ex = Send("GET", path, nullptr);
    if (Outcome(ex) != ReadOutcome::Ok) {
        logFailedRead(ex);
        return {};
    }
    // body is a member of ex, not a local of its own, so without std::move the whole document
    // would be copied.
    return std::move(ex.body);
}

// The body is passed on undecoded. Each kind of failure has its own message, and the detail in
// ex.error goes only to the log.
ShapingResult GetSlinkShaping(int64_t slinkID) {
    Exchange ex = Send("GET", "/users/servicelinks/slink_shaping?slink_id=" + num(slinkID), nullptr);
    switch (Outcome(ex)) {
        case ReadOutcome::Ok:
            return {true, std::move(ex.body), ""};
        case ReadOutcome::NoReply:
            logFailedRead(ex);
            return {false, "", kConnectionNotAvailable};
        case ReadOutcome::Not200:
            logFailedRead(ex);
            return {false, "", kStatusNot200};
        // Leaves for the shared ending below the switch; the part of the body that did arrive is
        // dropped.
        case ReadOutcome::BrokenBody:
            break;
    }
    logFailedRead(ex);
    return {false, "", "Fail on read data from core"};
}

std::optional<std::vector<SwitchTariffSetting>> GetSwitchTariffSettings() {
    Exchange ex = Send("GET", "/settings/switch_tariffs_full", nullptr);
    switch (Outcome(ex)) {
        case ReadOutcome::Ok:
            break;
        case ReadOutcome::Not200:
            logging::Error("Switch tariff settings not loaded");
            return std::nullopt;
        case ReadOutcome::NoReply:
        case ReadOutcome::BrokenBody:
            logging::Error("Switch tariff settings not loaded, error: " + ex.error);
            return std::nullopt;
    }
    // Only a JSON array makes a list (an empty one included); null, another
    // value or a reply that is not JSON leaves none.
    std::vector<SwitchTariffSetting> list;
    // The bracket test runs first, so "null" stops at its 'n' and never reaches the decoder, while
    // "[]" passes and returns a present, empty list.
    if (!opensArray(ex.body) || !json::Unmarshal(ex.body, list, json::Mode::Lenient)) return std::nullopt;
    return list;
}

bool GetVoluntarySuspensionSettings(int64_t accountID, int64_t userID, VoluntarySuspensionSettings& out,
                                    std::string* error) {
    // Cleared before the request, so values from the caller's earlier use of the record cannot
    // outlive a failure.
    out = VoluntarySuspensionSettings{};
    Exchange ex = Send("GET", "/customer/voluntary_blocking?account_id=" + num(accountID) + "&user_id=" + num(userID),
                       nullptr);
    const std::string prefix = std::string(kSuspensionSettingsNotLoaded) + ", error: ";
    switch (Outcome(ex)) {
        case ReadOutcome::Ok: {
            // What does not decode stays at zero.
            json::Unmarshal(ex.body, out, json::Mode::Lenient);
            if (error) error->clear();
            return true;
        }
        case ReadOutcome::Not200: {
            // Decoded into a separate record, which leaves out at zero. The core's text is only
            // logged; the caller gets the fixed message.
            CoreError refusal;
            json::Unmarshal(ex.body, refusal, json::Mode::Lenient);
            logging::Error(prefix + refusal.Error);
            break;
        }
        case ReadOutcome::NoReply:
        case ReadOutcome::BrokenBody:
            logging::Error(prefix + ex.error);
            break;
    }
    // error may be null when the caller wants only the result.
    if (error) *error = kSuspensionSettingsNotLoaded;
    return false;
}

}  // namespace core
