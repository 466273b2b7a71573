#include "db/users.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>
#include <utility>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/init.hpp"
#include "db/password.hpp"
#include "db/shared_lookups.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

namespace db {

namespace {

// The columns most finders read, qualified by the users alias u.
constexpr const char* kUserColumns =
    "u.id, u.login, u.password, u.encrypted, u.basic_account, u.email, u.full_name, u.mobile_telephone, "
    "u.actual_address";

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

bool fail(User& out, std::string* error, const std::string& err) {
    out = User{};
    setError(error, err);
    return false;
}

// The password step: an enciphered password is replaced by its clear text;
// one that cannot be deciphered leaves the password unknown.
void decipherPassword(User& user) {
    if (user.Encrypted != 1) return;
    DecryptResult r = Decrypt(user.Password, std::to_string(user.ID) + user.Login);
    if (r.ok) {
        user.Password = std::move(r.password);
        return;
    }
    OPENSSL_cleanse(user.Password.data(), user.Password.size());
    user.Password.clear();
    user.PasswordUnknown = true;
    // The decryption's error names neither the stored text nor the key. A
    // master key that is unset or unreadable fails every enciphered password
    // alike: named once per load of the settings.
    if (r.keyUnusable && !config::FirstReport(CurrentSettings().get(), "password_master_key")) return;
    logging::Error("Stored password of user " + std::to_string(user.ID) + " cannot be deciphered: " + r.error);
}

bool sameValue(const Value& a, const Value& b) {
    return a.kind == b.kind && a.i == b.i && a.u == b.u && a.d == b.d && a.bytes == b.bytes;
}

// Where a finder's row comes from: the finder's columns of users u (u.id
// first), the tables (users u, joined with what the key needs), the key's
// condition, and the column that tells one joined row from another (u.id,
// or the id of the link row the user was reached through).
struct UserQuery {
    std::string_view columns;
    std::string_view from;
    std::string where;
    std::string_view match;
};

// A finder's statement: its columns, the match, and the group links joined;
// then `extra`, a column of the caller's own, when given.
std::string userQuerySQL(const UserQuery& q, std::string_view extra = {}) {
    std::string sql = "SELECT ";
    sql.append(q.columns).append(", ").append(q.match).append(", g.user_id, g.group_id");
    if (!extra.empty()) sql.append(", ").append(extra);
    sql.append(" FROM ").append(q.from);
    sql.append(" LEFT JOIN users_groups_link g ON g.user_id = u.id WHERE ").append(q.where);
    return sql;
}

bool userFromRows(const Rows& rows, AccountsStep accounts, User& out, std::string* error);
bool readAccounts(User& user, AccountsStep step, std::string* error);

// The frame of every user finder, its row and groups in one statement: the
// group links are joined to the finder's row. The user is the first row's;
// its groups are those of the rows with the same match, in the order the
// database gives them (a link's user_id tells a user without groups, NULL,
// from a link whose group is NULL). Then the password and, with
// AccountsStep::Run, the accounts.
bool findUser(const UserQuery& q, const Params& params, AccountsStep accounts, User& out, std::string* error) {
    out = User{};
    std::string err;
    Rows rows;
    if (!Handle()->Query(userQuerySQL(q), params, rows, &err)) return fail(out, error, err);
    return userFromRows(rows, accounts, out, error);
}

// The finder's rows (its columns, then the match, the link's user_id and
// group_id) made into the user.
bool userFromRows(const Rows& rows, AccountsStep accounts, User& out, std::string* error) {
    out = User{};
    std::string err;
    if (rows.Empty()) return fail(out, error, kErrNoRows);
    const std::size_t match = rows.columns.size() - 3, link = match + 1, group = match + 2;
    if (!rows.ScanLeading(0, match, out, &err)) return fail(out, error, err);

    const Value& first = rows.rows[0][match];
    for (const auto& row : rows.rows) {
        if (!sameValue(row[match], first) || row[link].kind == Value::Kind::Null) continue;
        int64_t id = 0;
        std::string cause;
        // Worded as a read of the links alone would word it.
        if (!detail::ConvertInto(row[group], id, &cause)) return fail(out, error, detail::ScanError(0, "group_id", cause));
        out.Groups.push_back(id);
    }

    decipherPassword(out);
    if (!readAccounts(out, accounts, &err)) return fail(out, error, err);
    return true;
}

// The accounts step of a finder. Run: a failure leaves the user without
// accounts and the finder still succeeds. Required: so does no rows (a linked
// account missing), but a database that could not answer fails the finder.
bool readAccounts(User& user, AccountsStep step, std::string* error) {
    if (step == AccountsStep::Skip) return true;
    std::vector<Account> list;
    std::string err;
    if (FindUserAccountsViaID(user.ID, list, &err)) {
        user.Accounts = std::move(list);
        return true;
    }
    if (step == AccountsStep::Run || IsNoRows(err)) return true;
    setError(error, err);
    return false;
}

// A finder's batch: one look-up runs its single statement, more share the
// statement that shared(places) makes, the key last.
template <class Kind, class Shared>
void runUserBatch(const detail::SharedBatch<Kind>& batch, const UserQuery& single, Shared shared) {
    if (batch.size() == 1) {
        auto& one = *batch.front();
        one.ok = findUser(single, {one.key}, AccountsStep::Skip, one.result, &one.error);
        return;
    }
    detail::RunShared(batch, detail::SharedText(detail::PaddedKeys(batch.size()), shared), [](auto& lookup, const Rows& own) {
        lookup.ok = userFromRows(own, AccountsStep::Skip, lookup.result, &lookup.error);
    });
}

// A finder whose key is a condition on users u alone (or a subquery of it).
bool findUserWhere(std::string_view where, const Params& params, User& out, std::string* error,
                   AccountsStep accounts = AccountsStep::Run) {
    return findUser({kUserColumns, "users u", "u.is_deleted = 0 AND " + std::string(where), "u.id"}, params, accounts,
                    out, error);
}

// The basic account number a numeric log-in names: a whole number within the
// signed 64-bit range, else none.
bool basicAccountOf(const json::Value& login, const std::string& text, int64_t& out) {
    if (json::Unmarshal(text, out, json::Mode::Strict)) return true;  // an integer literal, exactly
    const double d = login.number;
    // [-2^63, 2^63): every double in it converts exactly when it is whole.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
    out = static_cast<int64_t>(d);
    return true;
}

}  // namespace

bool PasswordMatches(const User& user, std::string_view typed) {
    if (user.PasswordUnknown) return false;
    if (user.Password.size() != typed.size()) return false;
    if (typed.empty()) return true;
    return CRYPTO_memcmp(user.Password.data(), typed.data(), typed.size()) == 0;
}

bool FindUser(const Registration& user, bool isRegByLogin, User& out, std::string* error, AccountsStep accounts) {
    out = User{};
    json::Value login;
    if (!json::Unmarshal(user.Login.text, login, json::Mode::Strict)) login = json::Value{};
    if (isRegByLogin) {
        if (login.kind != json::Value::Kind::String) return fail(out, error, "login is not a text");
        return FindUserViaLogin(login.string, out, error, accounts);
    }
    if (login.kind != json::Value::Kind::Number) return fail(out, error, "login is not a number");
    int64_t accID = 0;
    if (!basicAccountOf(login, user.Login.text, accID)) return fail(out, error, kErrNoRows);
    return FindUserViaBasicAccID(accID, out, error, accounts);
}

namespace {

// The user by login. Look-ups made at once by fibers of one loop (the
// log-ins) share statements: the logins in one list, and for each login of
// the list a column of the row, u.login = ?, that tells whether the row is
// one of that login's, compared as its single statement compares it (the
// column's collation, so that "User1" and "user1" may both reach a row).
struct UserByLogin {
    using Key = std::string;
    using Result = User;
    static constexpr const char* kNotAnswered = "the user look-up was not answered in time";
    static void Run(const detail::SharedBatch<UserByLogin>& batch) {
        if (batch.size() == 1) {
            auto& one = *batch.front();
            one.ok = findUserWhere("u.login = ?", {one.key}, one.result, &one.error, AccountsStep::Skip);
            return;
        }
        const std::size_t padded = detail::PaddedKeys(batch.size());
        const std::string& sql = detail::SharedText(padded, [](std::size_t n) {
            std::string matches = "u.login = ?";
            for (std::size_t i = 1; i < n; ++i) matches += ", u.login = ?";
            return userQuerySQL({kUserColumns, "users u",
                                 "u.is_deleted = 0 AND u.login IN (" + detail::Placeholders(n) + ")", "u.id"},
                                matches);
        });
        Params params;
        for (int list = 0; list < 2; ++list) {
            for (const auto& lookup : batch) params.push_back(lookup->key);
            for (std::size_t i = batch.size(); i < padded; ++i) params.push_back(batch.back()->key);
        }
        Rows rows;
        std::string err;
        if (!Handle()->Query(sql, params, rows, &err)) {
            for (const auto& lookup : batch) lookup->ok = fail(lookup->result, &lookup->error, err);
            return;
        }
        const std::size_t first = rows.columns.size() - padded;
        Rows own;
        own.columns.assign(rows.columns.begin(), rows.columns.begin() + static_cast<std::ptrdiff_t>(first));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            own.rows.clear();
            for (const auto& row : rows.rows) {
                int64_t match = 0;
                if (!detail::ConvertInto(row[first + i], match, nullptr) || match != 1) continue;
                own.rows.emplace_back(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(first));
            }
            batch[i]->ok = userFromRows(own, AccountsStep::Skip, batch[i]->result, &batch[i]->error);
        }
    }
};

}  // namespace

bool FindUserViaLogin(const std::string& login, User& out, std::string* error, AccountsStep accounts) {
    if (!detail::SharedLookups<UserByLogin>::Find(login, out, error)) return false;
    if (!readAccounts(out, accounts, error)) {
        out = User{};
        return false;
    }
    return true;
}

bool FindUserViaBasicAccID(int64_t accID, User& out, std::string* error, AccountsStep accounts) {
    return findUserWhere("u.basic_account = ?", {accID}, out, error, accounts);
}

bool FindUserViaMobilePhone(const std::string& phone, User& out, std::string* error, AccountsStep accounts) {
    return findUserWhere("u.mobile_telephone = ?", {phone}, out, error, accounts);
}

bool FindUserViaPhone(const std::string& phone, User& out, std::string* error, AccountsStep accounts) {
    return FindUserViaMobilePhone(phone, out, error, accounts);
}

bool FindUserViaPhoneNew(const std::string& phone, User& out, std::string* error, AccountsStep accounts) {
    return findUserWhere("REGEXP_REPLACE(u.mobile_telephone, '[^0-9]+', '') = REGEXP_REPLACE(?, '[^0-9]+', '')",
                         {phone}, out, error, accounts);
}

bool FindUserViaEmail(const std::string& email, User& out, std::string* error, AccountsStep accounts) {
    out = User{};
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT COUNT(*) FROM users WHERE is_deleted = 0 AND email = ?", {email}, rows, &err))
        return fail(out, error, err);
    int64_t count = 0;
    if (rows.Empty()) err = kErrNoRows;
    if (rows.Empty() || !rows.ScanColumn(0, 0, count, &err)) return fail(out, error, err);
    if (count >= 2) {
        err = kManyUsersWithEmail + email;
        logging::Error(err);
        return fail(out, error, err);
    }
    return findUserWhere("u.email = ?", {email}, out, error, accounts);
}

bool FindUserViaHotspotLogin(const std::string& login, const std::string& password, User& out,
                             std::string* error, AccountsStep accounts) {
    // The password is compared as bytes: the column's collation would let
    // letter case and trailing spaces differ.
    if (!findUserWhere("u.id IN (SELECT sl.user_id FROM service_links sl "
                       "INNER JOIN hotspot_service_links hsl ON hsl.id = sl.id AND hsl.is_deleted = 0 "
                       "WHERE sl.is_deleted = 0 AND hsl.login = ? AND CAST(hsl.password AS BINARY) = CAST(? AS BINARY))",
                       {login, password}, out, error, accounts)) {
        return false;
    }
    out.IsSendKeepAlive = true;
    out.HotspotLogin = login;
    return true;
}

bool FindUserViaStaticIP(const std::string& ip, User& out, std::string* error, AccountsStep accounts) {
    return findUserWhere("u.id IN (SELECT sl.user_id FROM ip_groups ig "
                         "INNER JOIN iptraffic_service_links isl ON isl.ip_group_id = ig.ip_group_id "
                         "INNER JOIN service_links sl ON sl.id = isl.id "
                         "WHERE ig.mask = -1 AND inet_ntoa(ig.ip & 0xFFFFFFFF) = ? "
                         "AND ig.is_deleted = 0 AND isl.is_deleted = 0 AND sl.is_deleted = 0)",
                         {ip}, out, error, accounts);
}

namespace {

// The user by id. Look-ups made at once by fibers of one loop (the profiles)
// share statements, each reading its own rows.
UserQuery userByID(std::string ids) {
    return {"u.id, u.login, u.password, u.full_name, u.encrypted, u.mobile_telephone, u.email, "
            "u.basic_account, u.is_juridical, u.actual_address",
            "users u", "u.is_deleted = 0 AND u.id " + ids, "u.id"};
}

struct UserByID {
    using Key = int64_t;
    using Result = User;
    static constexpr const char* kNotAnswered = "the user look-up was not answered in time";
    static void Run(const detail::SharedBatch<UserByID>& batch) {
        static const UserQuery single = userByID("= ?");
        runUserBatch(batch, single, [](std::size_t n) {
            return userQuerySQL(userByID("IN (" + detail::Placeholders(n) + ")"), "u.id");
        });
    }
};

}  // namespace

bool FindUserViaID(int64_t id, User& out, std::string* error, AccountsStep accounts) {
    if (!detail::SharedLookups<UserByID>::Find(id, out, error)) return false;
    if (!readAccounts(out, accounts, error)) {
        out = User{};
        return false;
    }
    return true;
}

namespace {

// The owner of an account, by the account id. A user linked twice to the
// account is reached twice: only the first link's rows count.
// `accounts` tests ua.account_id against the ids given; the single look-up
// and the shared one differ in that alone, so that each look-up of a shared
// statement reads the rows its single statement would have given.
std::string ownerFrom(std::string_view accounts) {
    return "users u INNER JOIN users_accounts ua ON ua.uid = u.id AND ua.account_id " + std::string(accounts) +
           " AND ua.is_deleted = 0";
}

UserQuery ownerQuery(std::string_view from) {
    return {"u.id, u.login, u.password, u.encrypted, u.full_name, u.actual_address, u.email", from,
            "u.is_deleted = 0", "ua.id"};
}

// Owner look-ups made at once by fibers of one loop (the agents' account
// checks) share statements: the rows of the accounts come back tagged with
// the account id and each look-up reads its own rows as its single statement
// would have given them: the same join, the same index order within an
// account.
struct OwnerByAccount {
    using Key = int64_t;
    using Result = User;
    static constexpr const char* kNotAnswered = "the account look-up was not answered in time";
    static void Run(const detail::SharedBatch<OwnerByAccount>& batch) {
        static const std::string from = ownerFrom("= ?");
        runUserBatch(batch, ownerQuery(from), [](std::size_t n) {
            // The id the row was reached by, last.
            return userQuerySQL(ownerQuery(ownerFrom("IN (" + detail::Placeholders(n) + ")")), "ua.account_id");
        });
    }
};

// The accounts of users: the links in the order the database gives them, each
// with its live account (a.id NULL: none). The account's columns come first,
// as a read of the account alone would number them; `uids` tests ua.uid, and
// a shared statement tags each row with it, last.
std::string accountsSQL(std::string_view uids, bool tagged) {
    return std::string("SELECT a.balance, a.credit, a.int_status, a.vat_rate, a.external_id, a.block_id, "
                       "ua.account_id, a.id") +
           (tagged ? ", ua.uid" : "") +
           " FROM users_accounts ua LEFT JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0 "
           "WHERE ua.is_deleted = 0 AND ua.uid " +
           std::string(uids);
}

bool accountsFromRows(const Rows& rows, std::vector<Account>& out, std::string* error) {
    out.clear();
    std::string err;
    auto failed = [&] {
        out.clear();
        setError(error, err);
        return false;
    };
    constexpr std::size_t kLink = 6, kAccount = 7;
    out.reserve(rows.Size());
    for (std::size_t i = 0; i < rows.Size(); ++i) {
        Account account;
        std::string cause;
        if (!detail::ConvertInto(rows.rows[i][kLink], account.ID, &cause)) {
            err = detail::ScanError(0, "account_id", cause);
            return failed();
        }
        if (rows.rows[i][kAccount].kind == Value::Kind::Null) {
            err = kErrNoRows;  // linked, but missing or deleted in accounts
            return failed();
        }
        if (!rows.ScanLeading(i, kLink, account, &err)) return failed();
        out.push_back(std::move(account));
    }
    return true;
}

// Account lists read at once by fibers of one loop (the log-ins and the
// profiles) share statements as the owners do.
struct AccountsByUser {
    using Key = int64_t;
    using Result = std::vector<Account>;
    static constexpr const char* kNotAnswered = "the accounts look-up was not answered in time";
    static void Run(const detail::SharedBatch<AccountsByUser>& batch) {
        if (batch.size() == 1) {
            auto& one = *batch.front();
            static const std::string single = accountsSQL("= ?", false);
            Rows rows;
            one.ok = Handle()->Query(single, {one.key}, rows, &one.error) &&
                     accountsFromRows(rows, one.result, &one.error);
            if (!one.ok) one.result.clear();
            return;
        }
        const std::string& sql = detail::SharedText(detail::PaddedKeys(batch.size()), [](std::size_t n) {
            return accountsSQL("IN (" + detail::Placeholders(n) + ")", true);
        });
        detail::RunShared(batch, sql, [](auto& lookup, const Rows& own) {
            lookup.ok = accountsFromRows(own, lookup.result, &lookup.error);
        });
    }
};

}  // namespace

bool FindUserViaAccountID(int64_t accountID, User& out, std::string* error) {
    return detail::SharedLookups<OwnerByAccount>::Find(accountID, out, error);
}

bool FindUserAccountsViaID(int64_t id, std::vector<Account>& out, std::string* error) {
    return detail::SharedLookups<AccountsByUser>::Find(id, out, error);
}

bool FindAccountViaAccountID(int64_t accountID, Account& out, std::string* error) {
    out = Account{};
    if (!Handle()->Get("SELECT balance, credit, int_status, vat_rate, external_id, block_id FROM accounts "
                       "WHERE is_deleted = 0 AND id = ?",
                       {accountID}, out, error)) {
        out = Account{};
        return false;
    }
    return true;
}

bool FindUserAccountViaExternalID(const std::string& externalID, Account& out, std::string* error) {
    out = Account{};
    if (!Handle()->Get("SELECT id FROM accounts WHERE is_deleted = 0 AND external_id = ? LIMIT 1", {externalID},
                       out, error)) {
        out = Account{};
        return false;
    }
    return true;
}

namespace {

// The user, live, and the accounts linked to him by a live link, themselves
// not deleted (ua, u, a), joined to the account column of what is named.
std::string heldAccountJoin(std::string_view accountColumn) {
    return " INNER JOIN users_accounts ua ON ua.account_id = " + std::string(accountColumn) +
           " AND ua.is_deleted = 0"
           " INNER JOIN users u ON u.id = ua.uid AND u.is_deleted = 0"
           " INNER JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0";
}

// The statement that finds the item if the user holds it, its parameters,
// and how the log names the item, what it is not, and what was not looked up.
struct OwnershipQuery {
    std::string sql;
    Params params;
    std::string item;
    std::string notOf;
    std::string lookedUp;
};

OwnershipQuery ownershipQuery(int64_t userID, const OwnedItem& what) {
    const std::string id = std::to_string(what.id);
    const std::string user = "user " + std::to_string(userID);
    switch (what.kind) {
        case Owned::LiveUser:
            return {"SELECT u.id FROM users u WHERE u.is_deleted = 0 AND u.id = ? LIMIT 1",
                    {userID},
                    user,
                    "a live user",
                    "the record of " + user};
        case Owned::Account:
            return {"SELECT ua.account_id FROM users_accounts ua"
                    " INNER JOIN users u ON u.id = ua.uid AND u.is_deleted = 0"
                    " INNER JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0"
                    " WHERE ua.is_deleted = 0 AND ua.uid = ? AND ua.account_id = ? LIMIT 1",
                    {userID, what.id},
                    "account " + id,
                    "an account of " + user,
                    "the owner of account " + id};
        case Owned::TariffLink:
            return {"SELECT atl.id FROM account_tariff_link atl" + heldAccountJoin("atl.account_id") +
                        " WHERE atl.is_deleted = 0 AND ua.uid = ? AND atl.account_id = ? AND atl.id = ? LIMIT 1",
                    {userID, what.account, what.id},
                    "tariff link " + id,
                    "a tariff link of account " + std::to_string(what.account) + " of " + user,
                    "the owner of tariff link " + id};
        case Owned::HotspotLink:
            return {"SELECT hsl.id FROM hotspot_service_links hsl"
                    " INNER JOIN service_links sl ON sl.id = hsl.id AND sl.is_deleted = 0"
                    " INNER JOIN users u ON u.id = sl.user_id AND u.is_deleted = 0"
                    " WHERE hsl.is_deleted = 0 AND hsl.login = ? AND sl.user_id = ? LIMIT 1",
                    {what.login, userID},
                    "hotspot link " + json::Quote(logging::Bounded(what.login)),
                    "a hotspot link of " + user,
                    "the hotspot link " + json::Quote(logging::Bounded(what.login)) + " of " + user};
        case Owned::ServiceLink: break;
    }
    return {"SELECT sl.id FROM service_links sl" + heldAccountJoin("sl.account_id") +
                " WHERE sl.is_deleted = 0 AND sl.user_id = ? AND ua.uid = sl.user_id AND sl.id = ? LIMIT 1",
            {userID, what.id},
            "service link " + id,
            "a service link of " + user,
            "the owner of service link " + id};
}

}  // namespace

Ownership OwnershipOf(int64_t userID, const OwnedItem& item, std::string_view refused) {
    const OwnershipQuery q = ownershipQuery(userID, item);
    Rows rows;
    std::string error;
    if (!Handle()->Query(q.sql, q.params, rows, &error)) {
        logging::Error(std::string(refused) + " refused, " + q.lookedUp + " could not be looked up: " + error);
        return Ownership::Unknown;
    }
    if (rows.Empty()) {
        logging::Warn(std::string(refused) + " refused, " + q.item + " is not " + q.notOf);
        return Ownership::NotOwn;
    }
    return Ownership::Own;
}

Ownership AccountOwnership(int64_t userID, int64_t accountID, std::string_view refused) {
    return OwnershipOf(userID, {Owned::Account, accountID}, refused);
}

}  // namespace db
