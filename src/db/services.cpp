/*
 * Runs fixed SQL on the shared database handle, with ids and texts bound as parameters, and turns
 * the rows into lists, single values or a Lookup. Plain list reads go through selectAll. The
 * services of an account and the tariffs of a user go through findList, which hands the key to
 * SharedLookups; the batch then comes back to ListByKey::Run, which fills one result per key.
 * Reads of a single value use Query and scan the first row themselves. On failure the outputs are
 * reset, so a caller sees no half-read result.
 */
#include "db/services.hpp"

#include <ctime>

#include "sys/wall_clock.hpp"
#include "text/strconv.hpp"
#include "db/database.hpp"
#include "db/shared_lookups.hpp"
#include "log/log.hpp"

namespace db {

namespace {

// A null pointer means that the caller does not want the text, so the failure paths can call this
// without checking.
void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// A select of every row into out; on failure out is empty, the error is set
// and, when log is true, written at Info.
template <class T>
bool selectAll(std::string_view sql, const Params& params, std::vector<T>& out, std::string* error, bool log) {
    // Kept locally rather than written through the caller's pointer, so that there is a text to
    // log even when error is null.
    std::string err;
    if (Handle()->Select(sql, params, out, &err)) return true;
    // Drops any rows read before the failure.
    out.clear();
    if (log) logging::Info(err);
    setError(error, err);
    return false;
}

}  // namespace

// The service_type and is_deleted conditions on the turbo tables stand in the ON clauses, not in
// WHERE: a link without turbo mode keeps its row and gets NULL turbo columns. In WHERE they would
// remove it.
bool FindServicesViaUserID(int64_t id, std::vector<Service>& out, std::string* error) {
    // The two taxes multiply: a cost of 100 with a sale tax rate of 0.05 and a VAT rate of 0.2
    // gives 100 * 1.05 * 1.2 = 126. The last argument keeps failures out of the log.
    return selectAll(
        "SELECT sl.id AS id, sl.tariff_link_id AS tariff_link_id, sl.service_id AS service_id, "
        "sd.service_name AS name, psd.cost AS cost, "
        "(psd.cost * (1.0 + acc.sale_tax_rate) * (1.0 + acc.vat_rate)) AS cost_with_taxes, "
        "tms.id AS turbo_id, tms.name AS turbo_name, tms.duration AS turbo_duration, "
        "tml.tms_id AS turbo_link_setting_id, osd.cost AS turbo_cost, "
        "tms.incoming_limit AS turbo_incoming_limit, tms.outgoing_limit AS turbo_outgoing_limit, "
        "tms.incoming_rate AS turbo_incoming_rate, tms.outgoing_rate AS turbo_outgoing_rate, "
        "coalesce(psl.cost_coef, 1) AS cost_coef "
        "FROM service_links sl "
        "INNER JOIN services_data sd ON sd.id = sl.service_id "
        "INNER JOIN periodic_services_data psd ON psd.id = sl.service_id "
        "LEFT JOIN turbo_mode_settings tms ON tms.iptraf_service_id = sd.id AND sd.service_type = 3 "
        "AND tms.is_deleted = 0 "
        "LEFT JOIN turbo_mode_links tml ON tml.slink_id = sl.id AND tml.is_deleted = 0 "
        "LEFT JOIN once_service_data osd ON osd.id = once_service_id "
        "LEFT JOIN periodic_service_links psl ON psl.id = sl.id "
        "INNER JOIN users us ON us.id = sl.user_id "
        "INNER JOIN accounts acc ON acc.id = us.basic_account "
        "WHERE sl.is_deleted = 0 AND sl.user_id = ?",
        {id}, out, error, false);
}

namespace {

// A shared look-up kind whose result is every row of its statement, by an
// id. Its List names the rows (Row), the columns, the key's column, what the
// rows are read from with the conditions before the key's, and the error of
// a look-up not answered in time. One look-up runs its single statement
// (key = ?), more share one (key IN (...), the key tagged last), each reading
// its own rows.
template <class List>
struct ListByKey {
    using Key = int64_t;
    using Result = std::vector<typename List::Row>;
    static constexpr const char* kNotAnswered = List::kNotAnswered;

    // The key's test is joined on with AND, so kFrom must end inside a WHERE clause. For
    // ServicesOfAccount, Text("= ?", false) ends in "WHERE sl.is_deleted = 0 AND sl.account_id =
    // ?". With tagged set, the key follows kColumns as an extra last column.
    static std::string Text(std::string_view test, bool tagged) {
        return std::string("SELECT ") + List::kColumns + (tagged ? std::string(", ") + List::kKey : "") + " FROM " +
               List::kFrom + " AND " + List::kKey + " " + std::string(test);
    }

    // Answers a whole batch by setting ok and either result or error in its look-ups; nothing is
    // returned or logged here.
    static void Run(const detail::SharedBatch<ListByKey>& batch) {
        if (batch.size() == 1) {
            // Built at the first use and kept, since the text depends on List alone; each List has
            // its own copy.
            static const std::string single = Text("= ?", false);
            auto& one = *batch.front();
            one.ok = Handle()->Select(single, {one.key}, one.result, &one.error);
            if (!one.ok) one.result.clear();
            return;
        }
        // The rows of several keys arrive in one result, so the key is selected too, to tell whose
        // row is whose. The statement is chosen by PaddedKeys of the batch size, not by the size
        // itself.
        const std::string& sql = detail::SharedText(detail::PaddedKeys(batch.size()), [](std::size_t n) {
            return Text("IN (" + detail::Placeholders(n) + ")", true);
        });
        // Own holds the rows of this look-up's key. A row that cannot be converted sets ok and
        // error of this look-up here, not those of its neighbours.
        detail::RunShared(batch, sql, [](auto& lookup, const Rows& own) {
            lookup.ok = own.ScanAll(lookup.result, &lookup.error);
        });
    }
};

// A look-up of a list kind, its failure logged at Info.
template <class Kind>
bool findList(typename Kind::Key key, typename Kind::Result& out, std::string* error) {
    std::string err;
    // SharedLookups is instantiated per Kind, so account ids and user ids never meet in one batch.
    if (detail::SharedLookups<Kind>::Find(key, out, &err)) return true;
    out.clear();
    logging::Info(err);
    setError(error, err);
    return false;
}

// The services of accounts. Look-ups made at once by fibers of one loop (the
// profiles, one for each account) share statements.
struct ServicesOfAccount {
    using Row = Service;
    // The aliases must be names listed in RECORD_FIELDS(Service). Here id is the service's id,
    // while FindServicesViaUserID selects the link's id under the same alias.
    static constexpr const char* kColumns =
        "sd.id AS id, sd.service_name AS name, psd.cost AS cost, coalesce(psl.cost_coef, 1) AS cost_coef";
    static constexpr const char* kKey = "sl.account_id";
    // The inner join on periodic_services_data limits the list to services with a periodic cost;
    // the left join keeps links without a coefficient row, for which kColumns supplies 1.
    static constexpr const char* kFrom =
        "service_links sl "
        "INNER JOIN services_data sd ON sd.id = sl.service_id "
        "INNER JOIN periodic_services_data psd ON psd.id = sl.service_id "
        "LEFT JOIN periodic_service_links psl ON psl.id = sl.id "
        "WHERE sl.is_deleted = 0";
    static constexpr const char* kNotAnswered = "the services look-up was not answered in time";
};
using ServicesByAccount = ListByKey<ServicesOfAccount>;

// The tariff links of users, shared as the services of accounts are.
struct TariffsOfUser {
    using Row = Tariff;
    static constexpr const char* kColumns =
        "t.id AS id, t.name AS name, atl.id AS tariff_link_id, t_next.name AS next_tariff_name, "
        "atl.account_id AS account_id";
    static constexpr const char* kKey = "ua.uid";
    // The tariffs table is joined twice, for the current and for the next tariff. The way from
    // user to links leads through users_accounts, so a user with two accounts gets the links of
    // both, told apart by account_id.
    static constexpr const char* kFrom =
        "account_tariff_link atl "
        "INNER JOIN tariffs t ON atl.tariff_id = t.id "
        "INNER JOIN tariffs t_next ON atl.next_tariff_id = t_next.id "
        "INNER JOIN users_accounts ua ON ua.account_id = atl.account_id "
        "WHERE atl.is_deleted = 0";
    static constexpr const char* kNotAnswered = "the tariffs look-up was not answered in time";
};
using TariffsByUser = ListByKey<TariffsOfUser>;

}  // namespace

// An account with two live links to one service gets two entries with the same ID.
bool FindServicesViaAccountID(int64_t id, std::vector<Service>& out, std::string* error) {
    return findList<ServicesByAccount>(id, out, error);
}

// The parameters are bound in the order of the SQL, user first, which is the reverse of the
// argument order. Both are int64_t, so the compiler would not notice a swap.
bool FindSIRServiceViaUserID(int64_t serviceID, int64_t userID, bool& held, std::string* error) {
    held = false;
    Rows rows;
    if (!Handle()->Query("SELECT sl.id FROM service_links sl "
                         "INNER JOIN users us ON us.id = sl.user_id "
                         "INNER JOIN accounts acc ON acc.id = us.basic_account "
                         "WHERE sl.is_deleted = 0 AND sl.user_id = ? AND sl.service_id = ? LIMIT 1",
                         {userID, serviceID}, rows, error)) {
        return false;
    }
    held = !rows.Empty();
    return true;
}

// The owner is part of the condition, so a link of another user is Missing, just like one that
// does not exist.
Lookup FindUserSlink(int64_t uid, const std::string& slinkID, std::string* error) {
    Rows rows;
    if (!Handle()->Query("SELECT id FROM service_links WHERE user_id = ? AND is_deleted = 0 AND id = ?",
                         {uid, slinkID}, rows, error)) {
        return Lookup::Failed;
    }
    int64_t id = 0;
    // Found needs a row whose id can be read. The scan's own error is not wanted, because whatever
    // falls through is reported as kErrNoRows.
    if (!rows.Empty() && rows.ScanColumn(0, 0, id, nullptr)) return Lookup::Found;
    setError(error, kErrNoRows);
    return Lookup::Missing;
}

// Two unexpired bonuses, 100 with 30 charged and 50 with nothing charged, give 70 + 50 = 120.
bool GetTotalBonus(int64_t customerID, double& total, std::string* error) {
    total = 0;
    const int64_t now = sys::UnixSeconds();
    Rows rows;
    std::string err;
    if (Handle()->Query("SELECT coalesce(sum(ub.amount - ub.charged), 0) AS total FROM user_bonus ub "
                        "WHERE ub.user_id = ? AND ub.burn_time >= ?",
                        {customerID, now}, rows, &err)) {
        // A sum without GROUP BY yields one row even when no bonus matches, and coalesce makes its
        // NULL a 0. This check covers a result without that row, so that the log and the caller
        // still get a text.
        if (rows.Empty()) err = kErrNoRows;
        if (!rows.Empty() && rows.ScanColumn(0, 0, total, &err)) return true;
    }
    // Reached by a failed query, an empty result and a failed scan alike.
    total = 0;
    logging::Info(err);
    setError(error, err);
    return false;
}

bool FindUserTarrifsViaUserID(int64_t id, std::vector<Tariff>& out, std::string* error) {
    return findList<TariffsByUser>(id, out, error);
}

// Runs one statement per group, one after another. An empty gids gives an empty list and success.
bool GetTariffs(const std::vector<std::string>& gids, std::vector<Tarrif>& out, std::string* error) {
    out.clear();
    for (const std::string& gid : gids) {
        // A tariff with a periodic service of 100 and a one-time service of 50 costs 150; one
        // without services costs 0, thanks to the left joins and coalesce.
        std::vector<Tarrif> group;
        // The id travels as the caller's text; the database compares it with the numeric column.
        if (!selectAll("SELECT t.id AS id, t.name AS name, t.comments AS comments, "
                       "sum(coalesce(psd.cost, 0) + coalesce(osd.cost, 0)) AS cost "
                       "FROM tariffs t "
                       "LEFT JOIN tariffs_services_link tsl ON tsl.tariff_id = t.id AND tsl.is_deleted = 0 "
                       "LEFT JOIN periodic_services_data psd ON psd.id = tsl.service_id AND psd.is_deleted = 0 "
                       "LEFT JOIN once_service_data osd ON osd.id = tsl.service_id AND osd.is_deleted = 0 "
                       "INNER JOIN switch_tariff_data std ON std.tariff_id = t.id AND std.unallow_changing = 0 "
                       "INNER JOIN switch_tariff_settings sts ON sts.id = std.switch_setting_id "
                       "AND sts.is_enabled = 1 "
                       "WHERE t.is_deleted = 0 AND t.id != 0 AND sts.group_id = ? "
                       "GROUP BY t.id",
                       {gid}, group, error, true)) {
            // Discards the groups already collected: the caller gets the whole list or none.
            out.clear();
            return false;
        }
        int64_t groupID = 0;
        // The id "12" gives 12. A text that does not parse gives 0, but the tariffs the database
        // found for it stay in the list.
        if (!text::ParseInt(gid, groupID, nullptr, 32)) groupID = 0;
        for (Tarrif& t : group) {
            // GroupID is not among the DB_FIELDS of Tarrif, so the select leaves it unset.
            t.GroupID = static_cast<int32_t>(groupID);
            out.push_back(std::move(t));
        }
    }
    return true;
}

bool GetCaptiveTariffByUser(const std::string& userPhone, int64_t& captiveTariff, std::string* error) {
    captiveTariff = 0;
    Rows rows;
    if (!Handle()->Query("SELECT captive_tariff_id FROM captive_users WHERE user_phone = ? LIMIT 1", {userPhone}, rows,
                         error)) {
        return false;
    }
    // The query succeeds without a match too, so the empty result must be caught before row 0 is
    // read.
    if (rows.Empty()) {
        setError(error, kErrNoRows);
        return false;
    }
    if (!rows.ScanColumn(0, 0, captiveTariff, error)) {
        captiveTariff = 0;
        return false;
    }
    return true;
}

// Without ORDER BY the order of the links is up to the database.
bool GetHSslinks(std::vector<HotSpotUserDB>& out, std::string* error) {
    return selectAll("SELECT login, password FROM hotspot_service_links WHERE is_deleted = 0", {}, out, error,
                     true);
}

// The column date is quoted because the word is also an SQL type name.
bool GetCustomerSubscriptions(int64_t customerID, std::vector<Subscription>& out, std::string* error) {
    return selectAll("SELECT id, customer_id, `date`, last_pay_date, amount, service_name, service_customer_id, "
                     "service_key, service_type FROM customer_subscriptions WHERE customer_id = ?",
                     {customerID}, out, error, true);
}

}  // namespace db
