#pragma once
// Customer operations through the Orvex core: every change a customer makes
// to an account, the partner charges and IPTV packets, the chat notice, and
// the reads only the core can answer. Each operation is one request of the
// core frame (client.hpp), with no retry and no state of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/client.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"

namespace core {

// ---- Request bodies (members in the order the core receives them) ----------

struct ChangeTariffData {
    int64_t UserID = 0;
    int64_t AccountID = 0;
    int64_t NewTarrifID = 0;
    int64_t TariffLinkID = 0;
};
JSON_FIELDS(ChangeTariffData) {
    v("user_id", s.UserID);
    v("account_id", s.AccountID);
    v("next_tariff_id", s.NewTarrifID);
    v("tariff_link_id", s.TariffLinkID);
}

struct UserProfile {
    int64_t UserID = 0;
    std::string FullName;
    std::string Email;
    std::string MobileTelephone;
    std::string Password;
};
JSON_FIELDS(UserProfile) {
    v("user_id", s.UserID);
    v("full_name", s.FullName);
    v("email", s.Email);
    v("mobile_telephone", s.MobileTelephone);
    v("password", s.Password);
}

struct MoveFundsData {
    int64_t AccountIDFrom = 0;
    int64_t AccountIDTo = 0;
    double Amount = 0;
    int64_t UserID = 0;
};
JSON_FIELDS(MoveFundsData) {
    v("account_id_from", s.AccountIDFrom);
    v("account_id_to", s.AccountIDTo);
    v("amount", s.Amount);
    v("user_id", s.UserID);
}

struct PromisedPaymentData {
    int64_t UserID = 0;
    int64_t AccountID = 0;
    double Value = 0;
};
JSON_FIELDS(PromisedPaymentData) {
    v("user_id", s.UserID);
    v("account_id", s.AccountID);
    v("value", s.Value);
}

struct CardPaymentData {
    int64_t UserID = 0;
    int64_t AccountID = 0;
    int64_t CardID = 0;
    std::string Secret;  // the card's code as the customer typed it
};
JSON_FIELDS(CardPaymentData) {
    v("user_id", s.UserID);
    v("account_id", s.AccountID);
    v("card_id", s.CardID);
    v("secret", s.Secret);
}

struct TurboModeData {
    int64_t SlinkID = 0;
    int64_t UserID = 0;
    int64_t TurboModeSettingID = 0;
};
JSON_FIELDS(TurboModeData) {
    v("slink_id", s.SlinkID);
    v("user_id", s.UserID);
    v("tms_id", s.TurboModeSettingID);
}

struct SuspendData {
    int64_t AccountID = 0;
    int64_t UserID = 0;
    int64_t DateStart = 0;
    int64_t DateEnd = 0;
};
JSON_FIELDS(SuspendData) {
    v("account_id", s.AccountID);
    v("user_id", s.UserID);
    v("start", s.DateStart);
    v("end", s.DateEnd);
}

struct ResumeData {
    int64_t AccountID = 0;
    int64_t UserID = 0;
};
JSON_FIELDS(ResumeData) {
    v("account_id", s.AccountID);
    v("user_id", s.UserID);
}

struct AccountChangeIntData {
    int64_t AccountID = 0;
    int64_t UserID = 0;
    int64_t IntStatus = 0;
};
JSON_FIELDS(AccountChangeIntData) {
    v("account_id", s.AccountID);
    v("user_id", s.UserID);
    v("int_status", s.IntStatus);
}

struct CustomServicePayment {
    int64_t UserID = 0;
    std::string Mark;
    std::string ServiceKey;
    std::string ServiceName;
    std::string Comment;
    double Amount = 0;
};
JSON_FIELDS(CustomServicePayment) {
    v("user_id", s.UserID);
    v("mark", s.Mark);
    v("service_key", s.ServiceKey);
    v("service_name", s.ServiceName);
    v("comment", s.Comment);
    v("amount", s.Amount);
}

struct CustomServicePaymentFromAccount {
    int64_t AccountID = 0;
    std::string Mark;
    std::string ServiceKey;
    std::string ServiceName;
    std::string Comment;
    double Amount = 0;
};
JSON_FIELDS(CustomServicePaymentFromAccount) {
    v("account_id", s.AccountID);
    v("mark", s.Mark);
    v("service_key", s.ServiceKey);
    v("service_name", s.ServiceName);
    v("comment", s.Comment);
    v("amount", s.Amount);
}

struct CoreNotifyTechSupport {
    int64_t ClientID = 0;
};
JSON_FIELDS(CoreNotifyTechSupport) { v("user_id", s.ClientID); }

struct ConnectServiceData {
    int64_t AccountID = 0;
    int64_t UserID = 0;
    int64_t ServiceID = 0;
    int64_t IsUseBonus = 0;  // 1 to pay with bonuses
};
JSON_FIELDS(ConnectServiceData) {
    v("account_id", s.AccountID);
    v("user_id", s.UserID);
    v("service_id", s.ServiceID);
    v("is_use_bonus", s.IsUseBonus);
}

struct ConnectTariffData {
    int64_t AccountID = 0;
    int64_t UserID = 0;
    int64_t TariffID = 0;
    int64_t IsUseBonus = 0;
};
JSON_FIELDS(ConnectTariffData) {
    v("account_id", s.AccountID);
    v("user_id", s.UserID);
    v("tariff_id", s.TariffID);
    v("is_use_bonus", s.IsUseBonus);
}

// Query of the invoice-document list.
struct InvoiceDocs {
    int64_t UserID = 0;
    int64_t DocType = 0;
    int64_t StartDate = 0;  // Unix seconds
    int64_t EndDate = 0;
};

// Query of one document file.
struct DownloadDoc {
    int64_t UserID = 0;
    int64_t InvoiceID = 0;
    int64_t DocType = 0;
    int64_t FileType = 0;
};

// ---- Records read from the core --------------------------------------------

struct DataFromCore {
    double RequiredPayment = 0;
};
JSON_FIELDS(DataFromCore) { v("required_payment", s.RequiredPayment); }

// One invoice document, passed on to the front end with these keys.
struct InvDocsResponse {
    int64_t UserID = 0;
    int64_t AltID = 0;
    int64_t AccID = 0;
    int32_t ExpDate = 0;
    int64_t ExtNum = 0;
    std::string FullName;
    int64_t ID = 0;
    int32_t InvoiceDate = 0;
    bool IsODTmailed = false;
    bool IsPayed = false;
    bool IsPDFMailed = false;
    bool IsPrinted = false;
    std::string KPP;
    bool IsODTCreated = false;
    bool ODTmodified = false;
    int64_t ODTstatus = 0;
    int64_t PaymentTrsID = 0;
    bool PDFcreated = false;
    bool PDFmodified = false;
    int64_t PDFstatus = 0;
    std::string Tax;
    float TotalSum = 0;
    float TotalSumWithTax = 0;
    float TotalTax = 0;
};
JSON_FIELDS(InvDocsResponse) {
    v("uid", s.UserID);
    v("alt_id", s.AltID);
    v("account_id", s.AccID);
    v("expire_date", s.ExpDate);
    v("ext_num", s.ExtNum);
    v("full_name", s.FullName);
    v("id", s.ID);
    v("invoice_date", s.InvoiceDate);
    v("is_odt_mailed", s.IsODTmailed);
    v("is_payed", s.IsPayed);
    v("is_pdf_mailed", s.IsPDFMailed);
    v("is_printed", s.IsPrinted);
    v("kpp", s.KPP);
    v("odt_created", s.IsODTCreated);
    v("odt_modified", s.ODTmodified);
    v("odt_status", s.ODTstatus);
    v("payment_transaction_id", s.PaymentTrsID);
    v("pdf_created", s.PDFcreated);
    v("pdf_modified", s.PDFmodified);
    v("pdf_status", s.PDFstatus);
    v("tax", s.Tax);
    v("total_sum", s.TotalSum);
    v("total_sum_with_tax", s.TotalSumWithTax);
    v("total_tax", s.TotalTax);
}

// One tariff a switch rule allows.
struct SwitchTariffData {
    int64_t TariffID = 0;
    double MinBalance = 0;
    int64_t UseMinBalance = 0;
    double FreeBalance = 0;
    int64_t UseFreeBalance = 0;
    int64_t ServiceID = 0;
    std::string ServiceName;
};
JSON_FIELDS(SwitchTariffData) {
    v("tariff_id", s.TariffID);
    v("min_balance", s.MinBalance);
    v("use_min_balance", s.UseMinBalance);
    v("free_balance", s.FreeBalance);
    v("use_free_balance", s.UseFreeBalance);
    v("service_id", s.ServiceID);
    v("tariff_name", s.ServiceName);
}

// The tariff-switch rule of one customer group.
struct SwitchTariffSetting {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t Priority = 0;
    int64_t IsEnabled = 0;
    bool InstantChange = false;
    int64_t InstantChangeCount = 0;
    // As the core sent it: none is written as null, an empty list as [].
    std::optional<std::vector<SwitchTariffData>> Data;
};
JSON_FIELDS(SwitchTariffSetting) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("priority", s.Priority);
    v("is_enabled", s.IsEnabled);
    v("instant_change", s.InstantChange);
    v("instant_change_count", s.InstantChangeCount);
    v("data", s.Data, json::kEmptyArray);
}

// The voluntary-suspension rule that applies to an account, with the
// account's block state.
struct VoluntarySuspensionSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t Priority = 0;
    int64_t IsEnabled = 0;
    int64_t MinDuration = 0;
    int64_t MaxDuration = 0;
    int64_t IntervalDuration = 0;
    int64_t BlockType = 0;
    int64_t SelfUnlock = 0;
    double MinBalance = 0;
    double FreeBalance = 0;
    int64_t UseMinBalance = 0;
    int64_t UseFreeBalance = 0;
    int64_t ServiceID = 0;
    int64_t BlockID = 0;
    int64_t BlockStart = 0;
    int64_t BlockEnd = 0;
    bool IsBlocked = false;
    bool CanUnblock = false;
    bool CanBnblock = false;
    double ServiceCost = 0;
};
JSON_FIELDS(VoluntarySuspensionSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("priority", s.Priority);
    v("is_enabled", s.IsEnabled);
    v("min_duration", s.MinDuration);
    v("max_duration", s.MaxDuration);
    v("interval_duration", s.IntervalDuration);
    v("block_type", s.BlockType);
    v("self_unlock", s.SelfUnlock);
    v("min_balance", s.MinBalance);
    v("free_balance", s.FreeBalance);
    v("use_min_balance", s.UseMinBalance);
    v("use_free_balance", s.UseFreeBalance);
    v("service_id", s.ServiceID);
    v("block_id", s.BlockID);
    v("block_start", s.BlockStart);
    v("block_end", s.BlockEnd);
    v("is_blocked", s.IsBlocked);
    v("can_unblock", s.CanUnblock);
    v("can_block", s.CanBnblock);
    v("service_cost", s.ServiceCost);
}

// The core's refusal as the voluntary-suspension read takes it (members are
// matched without regard to case, so the core's `error` fills it).
struct CoreError {
    std::string Error;
};
JSON_FIELDS(CoreError) { v("Error", s.Error); }

// ---- Operations with the standard result -----------------------------------

Result ChangeTariff(const ChangeTariffData& data);
Result EditProfile(const UserProfile& profile);
Result MoveFunds(const MoveFundsData& data);
Result PromisedPayment(const PromisedPaymentData& data);
Result CardPayment(const CardPaymentData& data);
Result TurboMode(const TurboModeData& data);
Result SuspendAccount(const SuspendData& data);
Result ResumeAccount(const ResumeData& data);
Result ChangeAccountIntStatus(const AccountChangeIntData& data);
Result MakeCustomServicePayment(const CustomServicePayment& data);
Result MakeCustomServicePaymentFromAccount(const CustomServicePaymentFromAccount& data);
Result MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& data);
Result MakeCustomServicePaymentRevoke(const CustomServicePayment& data);
Result NotifyCoreTechSupportChat(int64_t userID);
Result ConnectService(const ConnectServiceData& data);
Result ConnectTariff(const ConnectTariffData& data);
Result Connect24TVService(int64_t accountID, int64_t packetID);
Result RemoveService(int64_t userID, int64_t slinkID);
// subID is the IPTV operator's text; it reaches the core escaped as one value.
Result Remove24TVService(int64_t userID, const std::string& subID);

// Success: message "OK" and an empty error. Failure: an empty message and the
// standard result's message as the error (ok false).
struct SIRResult {
    bool ok = false;
    std::string message;
    std::string error;
};
SIRResult ConnectSIRService(int64_t accountID);

// ---- Reads -----------------------------------------------------------------

// 0 on any failure.
double GetRequiredPaymentForAccount(int64_t accountID);

// The documents as decoded (std::nullopt for a reply of JSON null); an empty
// list on any failure. Written on with json::kEmptyArray, an empty list is [].
std::optional<std::vector<InvDocsResponse>> GetInvoiceDocs(const InvoiceDocs& query);

// The document file's bytes as they came; empty on any failure.
std::string GetRowDataDoc(const DownloadDoc& query);

// The shaping data of a service link: the reply's bytes, or a message.
struct ShapingResult {
    bool ok = false;
    std::string data;
    std::string message;
};
ShapingResult GetSlinkShaping(int64_t slinkID);

// The switch rules of every group: the reply's JSON array as decoded (written
// on with json::kEmptyArray, an empty one is []); std::nullopt (written as
// null) on any failure and for a reply that is not an array.
std::optional<std::vector<SwitchTariffSetting>> GetSwitchTariffSettings();

inline constexpr const char* kSuspensionSettingsNotLoaded = "voluntary suspension settings not loaded";
// True with the decoded record (error cleared). On failure false, the record
// all zero and error kSuspensionSettingsNotLoaded.
bool GetVoluntarySuspensionSettings(int64_t accountID, int64_t userID, VoluntarySuspensionSettings& out,
                                    std::string* error);

}  // namespace core
