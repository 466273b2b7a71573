#include "core/customer.hpp"

#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace core {

namespace {

constexpr const char* kStatusNot200 = "Response status code from core isnt 200";

// The standard frame with the record encoded as the body. A record that
// cannot be encoded is not sent; the encoder's text is the message.
template <class T>
Result withBody(const char* method, const char* path, const T& data) {
    std::string body;
    std::string error;
    if (!json::Marshal(data, body, &error)) return {false, error};
    return Frame(method, path, &body);
}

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

Result MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& data) {
    return withBody("POST", "/customer/custom_service_revoke_account", data);
}

Result MakeCustomServicePaymentRevoke(const CustomServicePayment& data) {
    return withBody("POST", "/customer/custom_service_revoke", data);
}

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

SIRResult ConnectSIRService(int64_t accountID) {
    Result r = withBody("POST", "/customer/connect_sir_service", SIRRequest{accountID});
    if (r.ok) return {true, "OK", ""};
    return {false, "", r.message};
}

Result RemoveService(int64_t userID, int64_t slinkID) {
    return coreDeleteRequest("/customer/customer_service_links?user_id=" + num(userID) + "&slink_id=" + num(slinkID));
}

Result Remove24TVService(int64_t userID, const std::string& subID) {
    return coreDeleteRequest("/customer/24tv_service?user_id=" + num(userID) + "&sub_id=" + http::QueryEscape(subID));
}

double GetRequiredPaymentForAccount(int64_t accountID) {
    Exchange ex = Send("GET", "/customer/required_payment?account_id=" + num(accountID), nullptr);
    if (!ex.ok) {
        logging::Error(ex.error);
        return 0;
    }
    if (ex.status != 200) {
        logging::Error(kStatusNot200);
        return 0;
    }
    DataFromCore data;
    json::Unmarshal(ex.body, data, json::Mode::Lenient);
    return data.RequiredPayment;
}

std::optional<std::vector<InvDocsResponse>> GetInvoiceDocs(const InvoiceDocs& query) {
    std::optional<std::vector<InvDocsResponse>> docs{std::vector<InvDocsResponse>{}};
    std::string path = "/reports/invoices_doc_list?limit=50&download=0&account_id=0&group_id=0&user_id=" +
                       num(query.UserID) + "&type=" + num(query.DocType) + "&start=" + num(query.StartDate) +
                       "&end=" + num(query.EndDate);
    Exchange ex = Send("GET", path, nullptr);
    if (!ex.ok) {
        logging::Error(ex.error);
        return docs;
    }
    if (ex.status != 200) {
        logging::Error(kStatusNot200);
        return docs;
    }
    json::Unmarshal(ex.body, docs, json::Mode::Lenient);
    return docs;
}

std::string GetRowDataDoc(const DownloadDoc& query) {
    std::string path = "/users/documents?user_id=" + num(query.UserID) + "&doc_type=" + num(query.DocType) +
                       "&file_type=" + num(query.FileType) + "&base_id=" + num(query.InvoiceID);
    Exchange ex = Send("GET", path, nullptr);
    if (!ex.ok) {
        logging::Error(ex.error);
        return {};
    }
    if (ex.status != 200) {
        logging::Error(kStatusNot200);
        return {};
    }
    return std::move(ex.body);
}

ShapingResult GetSlinkShaping(int64_t slinkID) {
    Exchange ex = Send("GET", "/users/servicelinks/slink_shaping?slink_id=" + num(slinkID), nullptr);
    if (!ex.ok) {
        logging::Error(ex.error);
        // A reply that began to arrive but broke off is a failed read.
        if (ex.status != 0) return {false, "", "Fail on read data from core"};
        return {false, "", kConnectionNotAvailable};
    }
    if (ex.status != 200) {
        logging::Error(kStatusNot200);
        return {false, "", kStatusNot200};
    }
    return {true, std::move(ex.body), ""};
}

std::optional<std::vector<SwitchTariffSetting>> GetSwitchTariffSettings() {
    Exchange ex = Send("GET", "/settings/switch_tariffs_full", nullptr);
    if (!ex.ok) {
        logging::Error("Switch tariff settings not loaded, error: " + ex.error);
        return std::nullopt;
    }
    if (ex.status != 200) {
        logging::Error("Switch tariff settings not loaded");
        return std::nullopt;
    }
    std::optional<std::vector<SwitchTariffSetting>> list;
    json::Unmarshal(ex.body, list, json::Mode::Lenient);
    return list;
}

bool GetVoluntarySuspensionSettings(int64_t accountID, int64_t userID, VoluntarySuspensionSettings& out,
                                    std::string* error) {
    out = VoluntarySuspensionSettings{};
    Exchange ex = Send("GET", "/customer/voluntary_blocking?account_id=" + num(accountID) + "&user_id=" + num(userID),
                       nullptr);
    if (!ex.ok) {
        logging::Error(std::string(kSuspensionSettingsNotLoaded) + ", error: " + ex.error);
    } else if (ex.status != 200) {
        CoreError refusal;
        json::Unmarshal(ex.body, refusal, json::Mode::Lenient);
        logging::Error(std::string(kSuspensionSettingsNotLoaded) + ", error: " + refusal.Error);
    } else {
        VoluntarySuspensionSettings settings;
        json::Unmarshal(ex.body, settings, json::Mode::Lenient);
        out = settings;
        return true;
    }
    if (error) *error = kSuspensionSettingsNotLoaded;
    return false;
}

}  // namespace core
