#pragma once
// What a customer has and may get, read from the billing database: service
// links with their costs and turbo-mode options, tariff links, the tariffs a
// group may switch to, bonuses, the captive-portal tariff of a phone, partner
// subscriptions and the hotspot service links' credentials. Read only.
//
// Every operation returns true on success with its result in the out
// argument; on failure false with the error in *error (when given), lists
// empty and numbers 0. A missing row, where one is asked for, is kErrNoRows.

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/fields.hpp"
#include "db/null.hpp"
#include "json/fields.hpp"

namespace db {

// One service of a customer. FindServicesViaUserID fills every member (ID is
// the service link's id); FindServicesViaAccountID only ID (the service's id),
// Name, Cost and PeriodicCostCoef.
struct Service {
    int64_t ID = 0;
    int64_t ServiceID = 0;
    std::string Name;
    int64_t TariffLinkID = 0;
    double CostWithTaxes = 0;  // Cost with the sale tax and VAT of the user's basic account
    double Cost = 0;
    double PeriodicCostCoef = 0;  // the link's coefficient, 1 when the link has none
    NullInt64 TurboID;
    NullString TurboName;
    NullInt64 TurboDuration;
    NullInt64 TurboLinkSettingID;  // the turbo-mode setting linked to this service link
    NullFloat64 TurboCost;
    NullInt64 TurboIncomingLimit;
    NullInt64 TurboOutgoingLimit;
    NullInt64 TurboIncomingRate;
    NullInt64 TurboOutgoingRate;

    bool operator==(const Service&) const = default;
};

RECORD_FIELDS(Service) {
    v("id", s.ID);
    v("service_id", s.ServiceID);
    v("name", s.Name);
    v("tariff_link_id", s.TariffLinkID);
    v("cost_with_taxes", s.CostWithTaxes);
    v("cost", s.Cost);
    v("cost_coef", s.PeriodicCostCoef);
    v("turbo_id", s.TurboID);
    v("turbo_name", s.TurboName);
    v("turbo_duration", s.TurboDuration);
    v("turbo_link_setting_id", s.TurboLinkSettingID);
    v("turbo_cost", s.TurboCost);
    v("turbo_incoming_limit", s.TurboIncomingLimit);
    v("turbo_outgoing_limit", s.TurboOutgoingLimit);
    v("turbo_incoming_rate", s.TurboIncomingRate);
    v("turbo_outgoing_rate", s.TurboOutgoingRate);
}

// One tariff link (account_tariff_link) of one of a user's accounts.
struct Tariff {
    int64_t ID = 0;  // the current tariff
    std::string Name;
    std::string NextTariffName;
    int64_t TariffLinkID = 0;
    int64_t AccountID = 0;

    bool operator==(const Tariff&) const = default;
};

RECORD_FIELDS(Tariff) {
    v("id", s.ID);
    v("name", s.Name);
    v("next_tariff_name", s.NextTariffName);
    v("tariff_link_id", s.TariffLinkID);
    v("account_id", s.AccountID);
}

// A tariff that a group may switch to.
struct Tarrif {
    int32_t ID = 0;
    std::string Name;
    std::string Comments;
    std::string Cost;  // the summed cost of its services, as the database writes the number
    int32_t GroupID = 0;  // the group it was found for
};

DB_FIELDS(Tarrif) {
    v("id", s.ID);
    v("name", s.Name);
    v("comments", s.Comments);
    v("cost", s.Cost);
}

JSON_FIELDS(Tarrif) {
    v("id", s.ID);
    v("name", s.Name);
    v("comments", s.Comments);
    v("cost", s.Cost);
    v("group_id", s.GroupID);
}

// The credentials of one hotspot service link.
struct HotSpotUserDB {
    std::string Login;
    std::string Password;
};

RECORD_FIELDS(HotSpotUserDB) {
    v("login", s.Login);
    v("password", s.Password);
}

// One partner subscription of a customer (customer_subscriptions).
struct Subscription {
    int64_t ID = 0;
    int64_t CustomerID = 0;
    int64_t Date = 0;
    int64_t LastPayDate = 0;
    double Amount = 0;
    std::string ServiceName;
    std::string ServiceCustomerID;  // the customer's id at the partner
    std::string ServiceKey;         // the subscription's key at the partner
    int64_t ServiceType = 0;
};

RECORD_FIELDS(Subscription) {
    v("id", s.ID);
    v("customer_id", s.CustomerID);
    v("date", s.Date);
    v("last_pay_date", s.LastPayDate);
    v("amount", s.Amount);
    v("service_name", s.ServiceName);
    v("service_customer_id", s.ServiceCustomerID);
    v("service_key", s.ServiceKey);
    v("service_type", s.ServiceType);
}

// The live service links of the user whose service has a periodic cost, one
// entry per combination of the service's live turbo-mode settings and the
// link's live turbo-mode links (one entry when there are none). A link is
// left out when its user has no basic-account row. Nothing is logged.
bool FindServicesViaUserID(int64_t id, std::vector<Service>& out, std::string* error);

// The live service links of the account whose service has a periodic cost:
// ID (the service's id), Name, Cost and PeriodicCostCoef. Failures are logged
// at Info.
bool FindServicesViaAccountID(int64_t id, std::vector<Service>& out, std::string* error);

// Whether the user (with a basic-account row) has a live link to the service:
// *held is false with success when there is none. Nothing is logged.
bool FindSIRServiceViaUserID(int64_t serviceID, int64_t userID, bool& held, std::string* error);

// Whether the service link slinkID (as the request carried it; the database
// compares the text with the numeric id) is live and belongs to the user:
// Found, Missing (no such live link of the user), or Failed (the statement
// failed, the error in *error). Nothing is logged.
Lookup FindUserSlink(int64_t uid, const std::string& slinkID, std::string* error);

// The sum of amount - charged over the user's bonuses whose burn_time is at or
// after now (Unix seconds, taken when the call starts); 0 when none. A failed
// query, or a failed read of its row, is logged at Info and gives 0 and the
// error.
bool GetTotalBonus(int64_t customerID, double& total, std::string* error);

// The live tariff links of the accounts linked to the user (links of deleted
// user-account rows and deleted tariffs included); a link whose next tariff
// has no row is left out. Failures are logged at Info.
bool FindUserTarrifsViaUserID(int64_t id, std::vector<Tariff>& out, std::string* error);

// For each group id (decimal text) in order, the tariffs its enabled switch
// rules allow, with the summed cost of their live services; a tariff open to
// several groups is listed once per group. GroupID is the id read as a decimal
// number, 0 when it is none. The first failing group ends the call with its
// error (logged at Info) and no list.
bool GetTariffs(const std::vector<std::string>& gids, std::vector<Tarrif>& out, std::string* error);

// captive_tariff_id of the first captive_users row of the phone; 0 and
// kErrNoRows when there is none. Nothing is logged.
bool GetCaptiveTariffByUser(const std::string& userPhone, int64_t& captiveTariff, std::string* error);

// The credentials of every live hotspot service link. Failures are logged at Info.
bool GetHSslinks(std::vector<HotSpotUserDB>& out, std::string* error);

// Every partner subscription of the customer. Failures are logged at Info.
bool GetCustomerSubscriptions(int64_t customerID, std::vector<Subscription>& out, std::string* error);

}  // namespace db
