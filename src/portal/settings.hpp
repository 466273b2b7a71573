#pragma once
// What a logged-in customer may see and do: the payment systems open to the
// customer, the per-group rules of tariff switching, fund transfer, promised
// payment, voluntary suspension, chat and profile editing, the services a
// customer may connect, the report, document and card switches, the plain
// values of the payment page, the bonus switch and total, the documents of
// the current year, the tariffs the customer may switch to with the tariff
// change itself, and the shaping data of one service link.
//
// Every handler lies under /customer_api/auth and reads the session's User
// (its id and groups only; it is never written). Group rules:
//   first matching row  - the first row, in the order read, whose group is 0
//                         or one of the customer's groups;
//   all matching rows   - each row once when its group is 0, and once per
//                         customer group equal to it;
//   combined switches   - the customer's groups followed by 0, combined by
//                         the database read.
// Nothing here changes state except the tariff change, which the core makes.
//
// A database that cannot answer (any error but no rows) is never told as a
// switch that is off, a value that is not set or an empty list: 400
// {"error":"Internal error"} and an Error line naming the step, except the
// fund-transfer, promised-payment and connectable-service settings, which
// answer their own 400 "Error while getting settings" (with that Error line).

#include <cstdint>
#include <string>

#include "db/users.hpp"
#include "http/message.hpp"
#include "json/fields.hpp"

namespace portal {

// One entry of the payment-system summary.
struct shortSettings {
    int64_t ID = 0;
    std::string Name;
    bool Enabled = false;
    bool IsRecurrentAvailable = false;
    float PaymentFee = 0;  // percent
};

JSON_FIELDS(shortSettings) {
    v("id", s.ID);
    v("name", s.Name);
    v("enabled", s.Enabled);
    v("is_recurrent_available", s.IsRecurrentAvailable);
    v("paymentFee", s.PaymentFee);
}

// The tariff-change body.
struct TariffChangeRequest {
    int64_t AccountID = 0;
    int64_t NextTariffID = 0;
    int64_t TariffLinkID = 0;
};

JSON_FIELDS(TariffChangeRequest) {
    v("account_id", s.AccountID);
    v("next_tariff_id", s.NextTariffID);
    v("tariff_link_id", s.TariffLinkID);
}

// GET /settings: the enabled payment systems of group 0 and of the customer's
// groups, the first entry of each name only, as a list ([] when none).
void GetPaymentSystemsSettings(http::Request& req, http::Response& resp);
// GET /switchtariffsettings: the core's switch rules of every group as they
// came; null when the core cannot be read.
void GetSwitchTariffSettings(http::Request& req, http::Response& resp);
// GET /movefunds, /promisedpaymentsettings, /chat_settings: the first
// matching row, [] when none.
void GetMoveFundsSettings(http::Request& req, http::Response& resp);
void GetPromisedPaymentsSettings(http::Request& req, http::Response& resp);
void GetChatSettings(http::Request& req, http::Response& resp);
// GET /voluntarysuspensionsettings?account_id=N: the core's record, for one of
// the live customer's own accounts only (else 400 "Account not found").
void GetVoluntarySuspensionSettings(http::Request& req, http::Response& resp);
// Its refusal of a customer who is gone: 400 "Account not found" (or
// "Internal error"), no content type of its own.
void RefuseSuspensionSettings(http::Request& req, http::Response& resp, db::Ownership outcome);
// GET /independent_connect_services: every matching row; null when none.
void GetIndependentConnectServices(http::Request& req, http::Response& resp);
// GET /is_allowed_edit_profile: the first matching profile-editing row when
// editing is switched on; else the zero record.
void GetAllowEditProfileSettings(http::Request& req, http::Response& resp);
// GET /is_prohibit_penny, /min_payment: the variable's value as plain text
// ("0" when it is not set).
void GetIsProhibitPenny(http::Request& req, http::Response& resp);
void GetMinPayment(http::Request& req, http::Response& resp);
// GET /allowed_reports, /allowed_docs, /allowed_activating_card: the
// switches combined over the customer's groups and group 0.
void GetShowReportsSettings(http::Request& req, http::Response& resp);
void GetShowDocsSettings(http::Request& req, http::Response& resp);
void GetAllowedActivatingCard(http::Request& req, http::Response& resp);
// GET /docs: the customer's invoices (1), invoices with VAT (2), acceptances
// (4) and invoice details (7) of the current year, local time.
void GetUserDocs(http::Request& req, http::Response& resp);
// GET /allowed_24tv: true when the IPTV switch is exactly "1".
void GetIsEnabled24TV(http::Request& req, http::Response& resp);
// GET /total_bonus: {"total":N}; GET /is_bonus_enabled: {"is_enabled":0|1}.
void GetTotalBonus(http::Request& req, http::Response& resp);
void GetIsBonusEnabled(http::Request& req, http::Response& resp);
// GET /tariffs and /switch_tariffs: the tariffs the customer's groups and
// group 0 may switch to, once per group; null when none.
void GetTariffs(http::Request& req, http::Response& resp);
// POST /tariffs: the tariff change through the core, for one of the live
// customer's own accounts and a live tariff link of that account only (else
// 400 "Account not found", the core not asked).
void PostTariffs(http::Request& req, http::Response& resp);
// GET /servicelinks/slink_shaping?slink_id=N: the core's shaping data of one
// of the customer's service links, as it came.
void SlinkShaping(http::Request& req, http::Response& resp);

// The period of the documents list for the year of `now`: January 1,
// 00:00:00, to December 31, 23:59:00, in the local time zone, Unix seconds.
struct YearPeriod {
    int64_t start = 0;
    int64_t end = 0;
};
YearPeriod CurrentYearPeriod(int64_t now);

}  // namespace portal
