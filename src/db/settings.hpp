#pragma once
// The customer features that administrators switch on and off in the billing
// database, per customer group and globally, and the global variables of
// orvex_settings. Read only; nothing is kept between calls.
//
// List reads: on failure an empty list and the error; no rows is an empty
// list and success. Record reads: on failure the empty record and the error.
// Which row of a per-group list applies to a customer is the caller's choice
// (usually the first one whose group is 0 or one of the customer's); for
// reports, documents and card activation the combination over the customer's
// groups is made here.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/fields.hpp"
#include "json/fields.hpp"

namespace db {

struct MoveFundsSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t Priority = 0;
};

RECORD_FIELDS(MoveFundsSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("priority", s.Priority);
}

struct PromisedPaymentsSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t Priority = 0;
    int64_t IsEnabled = 0;
    int64_t MaxValue = 0;
    int64_t MaxDuration = 0;
    int64_t IntervalDuration = 0;
    int64_t MinBalance = 0;
    int64_t UseMinBalance = 0;
    int64_t FreeBalance = 0;
    int64_t UseFreeBalance = 0;
    int64_t ServiceID = 0;
    int64_t Flags = 0;
    double Cost = 0;  // the cost of the one-time service ServiceID; 0 without one
};

RECORD_FIELDS(PromisedPaymentsSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("priority", s.Priority);
    v("is_enabled", s.IsEnabled);
    v("max_value", s.MaxValue);
    v("max_duration", s.MaxDuration);
    v("interval_duration", s.IntervalDuration);
    v("min_balance", s.MinBalance);
    v("use_min_balance", s.UseMinBalance);
    v("free_balance", s.FreeBalance);
    v("use_free_balance", s.UseFreeBalance);
    v("service_id", s.ServiceID);
    v("flags", s.Flags);
    v("cost", s.Cost);
}

// A service (TariffID 0) or a whole tariff (ServiceID 0) that customers of the
// group may connect themselves.
struct IndependentConnectServices {
    int64_t ID = 0;
    std::string Name;
    int64_t ServiceID = 0;
    int64_t TariffID = 0;
    int64_t AccountingPeriodID = 0;
    int64_t GroupID = 0;
    int64_t MultipleLinking = 0;
    int64_t IsBonusEnabled = 0;
    int64_t IsCanBeDisabled = 0;
    std::string Cost;  // periodic plus one-time costs of what is offered, as the database writes the sum
    // The operator's switch (is_enabled exactly 1); read by
    // GetIndependentConnectService only, never shown to the customer.
    bool Enabled = false;
};

template <class S, class V>
void IndependentConnectServicesFields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("service_id", s.ServiceID);
    v("tariff_id", s.TariffID);
    v("accounting_period_id", s.AccountingPeriodID);
    v("group_id", s.GroupID);
    v("multiple_linking", s.MultipleLinking);
    v("is_bonus_enabled", s.IsBonusEnabled);
    v("is_can_be_disabled", s.IsCanBeDisabled);
    v("cost", s.Cost);
}

DB_FIELDS(IndependentConnectServices) {
    IndependentConnectServicesFields(s, v);
    v("enabled", s.Enabled);
}

JSON_FIELDS(IndependentConnectServices) { IndependentConnectServicesFields(s, v); }

struct CaptivePortalClientTariff {
    int64_t ID = 0;
    std::string Name;
    int64_t TariffID = 0;
    int64_t AccountingPeriodID = 0;
    int64_t GroupID = 0;
};

DB_FIELDS(CaptivePortalClientTariff) {
    v("id", s.ID);
    v("name", s.Name);
    v("tariff_id", s.TariffID);
    v("accounting_period_id", s.AccountingPeriodID);
    v("group_id", s.GroupID);
}
JSON_FIELDS(CaptivePortalClientTariff) {
    v("cp_utariff_data_id", s.ID);
    v("name", s.Name);
    v("tariff_id", s.TariffID);
    v("accounting_period_id", s.AccountingPeriodID);
    v("group_id", s.GroupID);
}

struct RentsoftSetting {
    int64_t ID = 0;
    int64_t AccountingPeriodID = 0;
    int64_t GroupID = 0;
    int64_t IsPostPaid = 0;
    int64_t IsJuridical = 0;
    int64_t TimeShift = 0;
    int64_t EndDate = 0;          // Unix seconds: the end of the current accounting period
    int64_t PeriodStartDay = 0;   // the day of the month of EndDate, in the server's local zone
    std::vector<int64_t> Tariffs;
    int64_t IsEnabled = 0;
};

DB_FIELDS(RentsoftSetting) {
    v("id", s.ID);
    v("accounting_period_id", s.AccountingPeriodID);
    v("group_id", s.GroupID);
    v("is_post_paid", s.IsPostPaid);
    v("is_juridical", s.IsJuridical);
    v("time_shift", s.TimeShift);
    v("end_date", s.EndDate);
    v("is_enabled", s.IsEnabled);
}
JSON_FIELDS(RentsoftSetting) {
    v("id", s.ID);
    v("accounting_period_id", s.AccountingPeriodID);
    v("group_id", s.GroupID);
    v("is_post_paid", s.IsPostPaid);
    v("is_juridical", s.IsJuridical);
    v("time_shift", s.TimeShift);
    v("end_date", s.EndDate);
    v("periodStartDay", s.PeriodStartDay);
    v("tariffs", s.Tariffs);
    v("is_enabled", s.IsEnabled);
}

struct AllowedReportsResp {
    int64_t ID = 0;
    bool GlobalEnabled = false;  // set by the reports handler
    bool IsEnaled = false;
    int32_t AvailableReportsFlags = 0;
};

JSON_FIELDS(AllowedReportsResp) {
    v("id", s.ID);
    v("global_enabled", s.GlobalEnabled);
    v("is_enabled", s.IsEnaled);
    v("available_reports", s.AvailableReportsFlags);
}

struct AllowedDocsResp {
    int64_t ID = 0;
    bool IsEnaled = false;
    int32_t AvailableDocsFlags = 0;
};

JSON_FIELDS(AllowedDocsResp) {
    v("id", s.ID);
    v("is_enabled", s.IsEnaled);
    v("available_docs", s.AvailableDocsFlags);
}

struct ActivatingCardSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    bool IsEnabled = false;
};

JSON_FIELDS(ActivatingCardSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("is_enabled", s.IsEnabled);
}

struct ChatSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t IsEnabled = 0;
};

RECORD_FIELDS(ChatSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("is_enabled", s.IsEnabled);
}

struct EditProfileSettings {
    int64_t ID = 0;
    int64_t GroupID = 0;
    int64_t IsEnabled = 0;
    int64_t AvailableFields = 0;  // bit set of the profile fields a customer may edit
};

RECORD_FIELDS(EditProfileSettings) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("is_enabled", s.IsEnabled);
    v("available_fields", s.AvailableFields);
}

// Enabled rows, priority descending. Failures logged at Info.
bool GetMoveFundsSettings(std::vector<MoveFundsSettings>& out, std::string* error);
// Enabled rows, priority descending, each with the cost of its one-time
// service (0 when there is none). Failures logged at Error.
bool GetPromisedPaymentsSettings(std::vector<PromisedPaymentsSettings>& out, std::string* error);
// Enabled rows with their costs, in the database's order. Failures logged at Error.
bool GetIndependentConnectServices(std::vector<IndependentConnectServices>& out, std::string* error);
// The row with this id, enabled or not: ID, GroupID, ServiceID, TariffID,
// AccountingPeriodID, MultipleLinking and Enabled only. No row (kErrNoRows) and every
// other failure are logged at Error.
bool GetIndependentConnectService(int64_t id, IndependentConnectServices& out, std::string* error);
// Enabled rows that are not deleted, id ascending. Failures logged at Info.
bool GetCaptivePortalCTariffsSettings(std::vector<CaptivePortalClientTariff>& out, std::string* error);
// Enabled settings, one per current (not expired) accounting period, with
// their tariffs. Nothing is logged.
bool GetRentsoftSettings(std::vector<RentsoftSetting>& out, std::string* error);
// The OR over the enabled rows of the groups. groups: the customer's group ids
// followed by 0. A failing query is logged at Error, a row that cannot be
// read at Info.
bool GetReportSettings(const std::vector<int64_t>& groups, AllowedReportsResp& out, std::string* error);
bool GetDocsSettings(const std::vector<int64_t>& groups, AllowedDocsResp& out, std::string* error);
// Enabled when any row of the groups is enabled.
bool GetActivatingCardSettings(const std::vector<int64_t>& groups, ActivatingCardSettings& out,
                               std::string* error);
// Enabled rows, id ascending. Failures logged at Info.
bool GetChatSettings(std::vector<ChatSettings>& out, std::string* error);
bool GetEditProfileSettings(std::vector<EditProfileSettings>& out, std::string* error);
// The value of the live variable; kErrNoRows when there is none, a conversion
// error for a NULL value (value then empty). Nothing is logged.
bool GetOrvexSettings(const std::string& settingName, std::string& value, std::string* error);
// The same read told three ways: Found (the value), Missing (no live row, or
// a NULL value: value empty, the error the one GetOrvexSettings gives) or
// Failed (the statement failed: the database could not say; the error in
// *error). Nothing is logged.
Lookup FindOrvexSetting(const std::string& settingName, std::string& value, std::string* error);

}  // namespace db
