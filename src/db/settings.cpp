/*
 * Reads the administrators' switches and settings into records. Most lists are one fixed statement
 * passed to selectList, whose order and enabled filter are in the SQL. Reports, documents and card
 * activation share groupSettings, which folds the rows of all the customer's groups into one flag
 * set and one switch. The Rentsoft settings take a second query per setting for their tariffs.
 * FindOrvexSetting reads a single variable, and GetOrvexSettings reduces its answer to a bool.
 */
#include "db/settings.hpp"

#include <ctime>

#include "db/database.hpp"
#include "log/log.hpp"

namespace db {

namespace {

// Lets callers pass null when they do not want the text.
void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Chosen per list, because a failure of some settings is logged as an error and of others only as
// information.
enum class Level { Info, Error };

// Anything other than Info goes to the error log, so a new enumerator would need its own branch
// here.
void logAt(Level level, const std::string& text) {
    if (level == Level::Info) {
        logging::Info(text);
    } else {
        logging::Error(text);
    }
}

// The list frame: every row into out; on failure out is empty and the error
// is logged at the query's level.
template <class T>
bool selectList(std::string_view sql, std::vector<T>& out, std::string* error, Level level) {
    // Collected locally so that it can be logged even when the caller passes no error pointer.
    std::string err;
    // No parameters are bound, so sql must not contain placeholders.
    if (Handle()->Select(sql, {}, out, &err)) return true;
    out.clear();
    logAt(level, err);
    setError(error, err);
    return false;
}

// "?, ?, ?" with one placeholder per group, and the groups as parameters.
std::string placeholders(const std::vector<int64_t>& groups, Params& params) {
    // Groups {7, 0} give "?, ?" and append 7 and 0 to params in that order. The ids themselves
    // never enter the SQL text.
    std::string out;
    for (int64_t g : groups) {
        if (!out.empty()) out += ", ";
        out += "?";
        params.emplace_back(g);
    }
    return out;
}

// The rows of the groups' settings in table, two columns (is_enabled and the
// flags) or one (is_enabled). flags receives the OR of the flags of the
// enabled rows, enabled whether any row is enabled.
bool groupSettings(const char* table, const char* flagsColumn, const std::vector<int64_t>& groups, int64_t& flags,
                   bool& enabled, std::string* error) {
    // Rows (enabled 1, flags 1), (0, 2) and (1, 4) give enabled true and flags 1 | 4 = 5; the
    // disabled row adds nothing.
    flags = 0;
    enabled = false;
    // This also avoids an empty "IN ()", which MySQL rejects as a syntax error.
    if (groups.empty()) return true;  // no group: no row can apply
    Params params;
    std::string in = placeholders(groups, params);
    // Table and column names cannot be bound as parameters, so they are joined into the text. They
    // must stay constants of the code, as in the callers below, and never come from input.
    std::string sql = std::string("SELECT is_enabled") + (flagsColumn ? std::string(", ") + flagsColumn : "") +
                      " FROM " + table + " WHERE group_id IN (" + in + ")";
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        logging::Error(err);
        setError(error, err);
        return false;
    }
    for (size_t r = 0; r < rows.Size(); ++r) {
        // Declared inside the loop so that no value carries over from the row before. Without a
        // flags column rowFlags stays 0.
        int64_t isEnabled = 0;
        int64_t rowFlags = 0;
        // Column 1 exists only when flagsColumn was given, hence the test before the second scan.
        // Both columns are read before the switch is looked at, so an unreadable value fails the
        // call even in a disabled row.
        if (!rows.ScanColumn(r, 0, isEnabled, &err) || (flagsColumn && !rows.ScanColumn(r, 1, rowFlags, &err))) {
            // Takes back what earlier rows have already added, so a failure never returns part of
            // the combination.
            flags = 0;
            enabled = false;
            logging::Info(err);
            setError(error, err);
            return false;
        }
        // Only exactly 1 counts as enabled; any other number is skipped.
        if (isEnabled != 1) continue;
        enabled = true;
        flags |= rowFlags;
    }
    return true;
}

// The result depends on the server's time zone: 0 seconds is day 1 in UTC but day 31 in a zone
// west of it. A return of 0, which is no day of a month, means that the time could not be
// converted.
int64_t dayOfMonthLocal(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // localtime_r fills the caller's own tm, while localtime would use a buffer shared between
    // threads.
    if (!localtime_r(&t, &tm)) return 0;
    return tm.tm_mday;
}

}  // namespace

// The order matters to callers who take the first row that fits a group: the highest priority
// wins. Rows of equal priority come in no fixed order.
bool GetMoveFundsSettings(std::vector<MoveFundsSettings>& out, std::string* error) {
    return selectList("SELECT id, group_id, priority FROM funds_flow_settings WHERE is_enabled = 1 "
                      "ORDER BY priority DESC",
                      out, error, Level::Info);
}

// The left join keeps settings that name no one-time service, and coalesce gives them the cost 0.
bool GetPromisedPaymentsSettings(std::vector<PromisedPaymentsSettings>& out, std::string* error) {
    return selectList("SELECT pps.id, pps.group_id, pps.priority, pps.is_enabled, pps.max_value, pps.max_duration, "
                      "pps.interval_duration, pps.min_balance, pps.use_min_balance, pps.free_balance, "
                      "pps.use_free_balance, pps.service_id, pps.flags, coalesce(osd.cost, 0) AS cost "
                      "FROM promised_payment_settings pps "
                      "LEFT JOIN once_service_data osd ON osd.id = pps.service_id "
                      "WHERE pps.is_enabled = 1 ORDER BY pps.priority DESC",
                      out, error, Level::Error);
}

// A tariff with services costing 100 periodically and 50 once is offered at 150. Grouping by
// ics.id makes one row per setting, and the left joins keep a setting with no matching service, at
// cost 0. The sum is cast to text because Cost is a string.
bool GetIndependentConnectServices(std::vector<IndependentConnectServices>& out, std::string* error) {
    // A setting offers the service service_id (tariff_id 0) or every service
    // of the tariff tariff_id (service_id 0).
    return selectList("SELECT ics.id AS id, ics.name AS name, ics.group_id AS group_id, "
                      "ics.service_id AS service_id, ics.tariff_id AS tariff_id, "
                      "ics.accounting_period_id AS accounting_period_id, ics.multiple_linking AS multiple_linking, "
                      "CAST(sum(coalesce(psd.cost, 0) + coalesce(osd.cost, 0)) AS CHAR) AS cost, "
                      "ics.is_bonus_enabled AS is_bonus_enabled, ics.is_can_be_disabled AS is_can_be_disabled "
                      "FROM independent_connect_services ics "
                      "LEFT JOIN services_data sd ON (ics.tariff_id = 0 AND sd.id = ics.service_id) "
                      "OR (ics.service_id = 0 AND sd.tariff_id = ics.tariff_id) "
                      "LEFT JOIN periodic_services_data psd ON psd.id = sd.id AND psd.is_deleted = 0 "
                      "LEFT JOIN once_service_data osd ON osd.id = sd.id AND osd.is_deleted = 0 "
                      "WHERE ics.is_enabled = 1 GROUP BY ics.id",
                      out, error, Level::Error);
}

// There is no filter on is_enabled, so true means only that the row exists; the caller has to
// check Enabled. The coalesce makes a NULL switch count as off.
bool GetIndependentConnectService(int64_t id, IndependentConnectServices& out, std::string* error) {
    out = IndependentConnectServices{};
    std::string err;
    if (Handle()->Get("SELECT id, group_id, service_id, tariff_id, accounting_period_id, multiple_linking, "
                      "coalesce(is_enabled = 1, 0) AS enabled FROM independent_connect_services WHERE id = ?",
                      {id}, out, &err)) {
        return true;
    }
    // Clears members that the failed read may have filled.
    out = IndependentConnectServices{};
    logging::Error(err);
    setError(error, err);
    return false;
}

bool GetCaptivePortalCTariffsSettings(std::vector<CaptivePortalClientTariff>& out, std::string* error) {
    return selectList("SELECT id, name, tariff_id, accounting_period_id, group_id FROM captive_portal_tariffs "
                      "WHERE is_enabled = 1 AND is_deleted = 0 ORDER BY id ASC",
                      out, error, Level::Info);
}

// Settings are built in a local list and moved to out at the very end, so a failure on the way
// leaves out empty.
bool GetRentsoftSettings(std::vector<RentsoftSetting>& out, std::string* error) {
    out.clear();
    std::string err;
    std::vector<RentsoftSetting> settings;
    // The inner join drops a setting without an unexpired period and repeats one that has several.
    if (!Handle()->Select("SELECT rs.id, rs.accounting_period_id, rs.group_id, rs.is_post_paid, rs.is_juridical, "
                          "rs.time_shift, rs.is_enabled, dp.end_date "
                          "FROM rentsoft_settings rs "
                          "INNER JOIN discount_periods dp ON dp.static_id = rs.accounting_period_id "
                          "AND dp.is_expired = 0 "
                          "WHERE rs.is_enabled = 1",
                          {}, settings, &err)) {
        setError(error, err);
        return false;
    }
    for (RentsoftSetting& s : settings) {
        // Derived here because PeriodStartDay is not among the DB_FIELDS; EndDate comes from the
        // joined period.
        s.PeriodStartDay = dayOfMonthLocal(s.EndDate);
        Rows rows;
        // A failing tariff query leaves this setting without tariffs.
        if (!Handle()->Query("SELECT tariff_id FROM rentsoft_settings_tariffs WHERE rentsoft_setting_id = ?",
                             {s.ID}, rows, nullptr)) {
            continue;
        }
        for (size_t r = 0; r < rows.Size(); ++r) {
            int64_t tariff = 0;
            // Unlike a failed tariff query, a tariff id that cannot be read ends the whole call.
            if (!rows.ScanColumn(r, 0, tariff, &err)) {
                setError(error, err);
                return false;
            }
            s.Tariffs.push_back(tariff);
        }
    }
    out = std::move(settings);
    return true;
}

bool GetReportSettings(const std::vector<int64_t>& groups, AllowedReportsResp& out, std::string* error) {
    out = AllowedReportsResp{};
    int64_t flags = 0;
    bool enabled = false;
    if (!groupSettings("available_reports_settings", "available_reports", groups, flags, enabled, error)) return false;
    // Taken from the flags, not from enabled: an enabled row with no flag set still gives false.
    out.IsEnaled = flags > 0;
    // Keeps the low 32 bits. With only bit 31 set, flags is 2147483648 and the member becomes
    // -2147483648, the same bits read as signed.
    out.AvailableReportsFlags = static_cast<int32_t>(static_cast<uint32_t>(flags));
    return true;
}

// Follows GetReportSettings on the tables for documents; ID stays 0, since the answer combines
// several rows.
bool GetDocsSettings(const std::vector<int64_t>& groups, AllowedDocsResp& out, std::string* error) {
    out = AllowedDocsResp{};
    int64_t flags = 0;
    bool enabled = false;
    if (!groupSettings("available_docs_settings", "available_docs", groups, flags, enabled, error)) return false;
    out.IsEnaled = flags > 0;
    out.AvailableDocsFlags = static_cast<int32_t>(static_cast<uint32_t>(flags));
    return true;
}

// This table is read without a flags column, so the answer is the enabled switch. ID and GroupID
// stay 0, as no single row stands behind it.
bool GetActivatingCardSettings(const std::vector<int64_t>& groups, ActivatingCardSettings& out,
                               std::string* error) {
    out = ActivatingCardSettings{};
    int64_t flags = 0;
    bool enabled = false;
    if (!groupSettings("available_activating_card", nullptr, groups, flags, enabled, error)) return false;
    out.IsEnabled = enabled;
    return true;
}

bool GetChatSettings(std::vector<ChatSettings>& out, std::string* error) {
    return selectList("SELECT id, group_id, is_enabled FROM tech_support_chat_settings WHERE is_enabled = 1 "
                      "ORDER BY id ASC",
                      out, error, Level::Info);
}

// The available_fields of different groups are not combined here, unlike the report and document
// flags; each row keeps its own.
bool GetEditProfileSettings(std::vector<EditProfileSettings>& out, std::string* error) {
    return selectList("SELECT id, group_id, is_enabled, available_fields FROM edit_profile_settings "
                      "WHERE is_enabled = 1 ORDER BY id ASC",
                      out, error, Level::Info);
}

// Missing and Failed both become false; a caller that must tell them apart calls FindOrvexSetting.
bool GetOrvexSettings(const std::string& settingName, std::string& value, std::string* error) {
    return FindOrvexSetting(settingName, value, error) == Lookup::Found;
}

Lookup FindOrvexSetting(const std::string& settingName, std::string& value, std::string* error) {
    // Emptied first, so that Failed and Missing never leave an older value behind.
    value.clear();
    Rows rows;
    if (!Handle()->Query("SELECT value FROM orvex_settings WHERE is_deleted = 0 AND variable = ? LIMIT 1",
                         {settingName}, rows, error)) {
        return Lookup::Failed;
    }
    if (rows.Empty()) {
        setError(error, kErrNoRows);
        return Lookup::Missing;
    }
    if (!rows.ScanColumn(0, 0, value, error)) {
        value.clear();
        // A NULL value (or one that is no text) is a row without a value, not
        // a database that cannot answer.
        return Lookup::Missing;
    }
    return Lookup::Found;
}

}  // namespace db
