#include "db/users.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <vector>
#include <utility>

#include "db/database.hpp"
#include "db/password.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"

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
    DecryptResult r = decrypt(user.Password, std::to_string(user.ID) + user.Login);
    if (r.ok) {
        user.Password = std::move(r.password);
        return;
    }
    OPENSSL_cleanse(user.Password.data(), user.Password.size());
    user.Password.clear();
    user.PasswordUnknown = true;
    // The decryption's error names neither the stored text nor the key.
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

    if (accounts == AccountsStep::Run) {
        // A failure here leaves the user without accounts; the finder still succeeds.
        std::vector<Account> list;
        if (FindUserAccountsViaID(out.ID, list, nullptr)) out.Accounts = std::move(list);
    }
    return true;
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

bool FindUser(const Registration& user, bool isRegByLogin, User& out, std::string* error) {
    out = User{};
    json::Value login;
    if (!json::Unmarshal(user.Login.text, login, json::Mode::Strict)) login = json::Value{};
    if (isRegByLogin) {
        if (login.kind != json::Value::Kind::String) return fail(out, error, "login is not a text");
        return FindUserViaLogin(login.string, out, error);
    }
    if (login.kind != json::Value::Kind::Number) return fail(out, error, "login is not a number");
    int64_t accID = 0;
    if (!basicAccountOf(login, user.Login.text, accID)) return fail(out, error, kErrNoRows);
    return FindUserViaBasicAccID(accID, out, error);
}

bool FindUserViaLogin(const std::string& login, User& out, std::string* error, AccountsStep accounts) {
    return findUserWhere("u.login = ?", {login}, out, error, accounts);
}

bool FindUserViaBasicAccID(int64_t accID, User& out, std::string* error) {
    return findUserWhere("u.basic_account = ?", {accID}, out, error);
}

bool FindUserViaMobilePhone(const std::string& phone, User& out, std::string* error) {
    return findUserWhere("u.mobile_telephone = ?", {phone}, out, error);
}

bool FindUserViaPhone(const std::string& phone, User& out, std::string* error) {
    return FindUserViaMobilePhone(phone, out, error);
}

bool FindUserViaPhoneNew(const std::string& phone, User& out, std::string* error) {
    return findUserWhere("REGEXP_REPLACE(u.mobile_telephone, '[^0-9]+', '') = REGEXP_REPLACE(?, '[^0-9]+', '')",
                         {phone}, out, error);
}

bool FindUserViaEmail(const std::string& email, User& out, std::string* error) {
    out = User{};
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT COUNT(*) FROM users WHERE is_deleted = 0 AND email = ?", {email}, rows, &err))
        return fail(out, error, err);
    int64_t count = 0;
    if (rows.Empty()) err = kErrNoRows;
    if (rows.Empty() || !rows.ScanColumn(0, 0, count, &err)) return fail(out, error, err);
    if (count >= 2) {
        err = "Found more then one user with email: " + email;
        logging::Error(err);
        return fail(out, error, err);
    }
    return findUserWhere("u.email = ?", {email}, out, error);
}

bool FindUserViaHotspotLogin(const std::string& login, const std::string& password, User& out,
                             std::string* error) {
    // The password is compared as bytes: the column's collation would let
    // letter case and trailing spaces differ.
    if (!findUserWhere("u.id IN (SELECT sl.user_id FROM service_links sl "
                       "INNER JOIN hotspot_service_links hsl ON hsl.id = sl.id AND hsl.is_deleted = 0 "
                       "WHERE sl.is_deleted = 0 AND hsl.login = ? AND CAST(hsl.password AS BINARY) = CAST(? AS BINARY))",
                       {login, password}, out, error)) {
        return false;
    }
    out.IsSendKeepAlive = true;
    out.HotspotLogin = login;
    return true;
}

bool FindUserViaStaticIP(const std::string& ip, User& out, std::string* error) {
    return findUserWhere("u.id IN (SELECT sl.user_id FROM ip_groups ig "
                         "INNER JOIN iptraffic_service_links isl ON isl.ip_group_id = ig.ip_group_id "
                         "INNER JOIN service_links sl ON sl.id = isl.id "
                         "WHERE ig.mask = -1 AND inet_ntoa(ig.ip & 0xFFFFFFFF) = ? "
                         "AND ig.is_deleted = 0 AND isl.is_deleted = 0 AND sl.is_deleted = 0)",
                         {ip}, out, error);
}

bool FindUserViaID(int64_t id, User& out, std::string* error, AccountsStep accounts) {
    return findUser({"u.id, u.login, u.password, u.full_name, u.encrypted, u.mobile_telephone, u.email, "
                     "u.basic_account, u.is_juridical, u.actual_address",
                     "users u", "u.is_deleted = 0 AND u.id = ?", "u.id"},
                    {id}, accounts, out, error);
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

bool findOwner(int64_t accountID, User& out, std::string* error) {
    static const std::string from = ownerFrom("= ?");
    return findUser(ownerQuery(from), {accountID}, AccountsStep::Skip, out, error);
}

// Owner look-ups made at once by fibers of one loop (the agents' account
// checks) share statements: while kOwnerStatements of them run, the look-ups
// that come wait, and the next statement takes them all (up to kMostOwners,
// the fiber whose statement ended first handing its place on). The rows
// of the accounts come back tagged with the account id and each look-up reads
// its own rows as its single statement would have given them: the same join,
// the same index order within an account. The database then wakes, parses and
// answers once for many checks.
constexpr std::size_t kMostOwners = 16;
// Statements of such look-ups run at once per thread, at most.
constexpr int kOwnerStatements = 1;

struct OwnerLookup {
    int64_t account = 0;
    bool done = false;
    bool lead = false;  // asked to run the next statement
    bool ok = false;
    User user;
    std::string error;
    std::optional<runtime::fiber::Waker> waker;
};

struct OwnerLookups {
    std::deque<std::shared_ptr<OwnerLookup>> waiting;
    int running = 0;  // fibers of this thread that run a statement, or are asked to
};
thread_local OwnerLookups t_owners;

// The statement for a list of 2, 4, 8 or 16 account ids: a shorter list is
// padded with its last id, so that few texts are prepared.
std::size_t paddedOwners(std::size_t n) {
    std::size_t padded = 2;
    while (padded < n) padded *= 2;
    return padded;
}

const std::string& ownersSQL(std::size_t padded) {
    static const std::array<std::string, 5> texts = [] {
        std::array<std::string, 5> out;
        for (std::size_t k = 1; k < out.size(); ++k) {
            std::string in = "?";
            for (std::size_t i = 1; i < (std::size_t{1} << k); ++i) in += ", ?";
            // The id the row was reached by, last.
            out[k] = userQuerySQL(ownerQuery(ownerFrom("IN (" + in + ")")), "ua.account_id");
        }
        return out;
    }();
    std::size_t k = 1;
    while ((std::size_t{1} << k) < padded) ++k;
    return texts[k];
}

void runOwners(const std::vector<std::shared_ptr<OwnerLookup>>& batch) {
    if (batch.size() == 1) {
        OwnerLookup& one = *batch.front();
        one.ok = findOwner(one.account, one.user, &one.error);
        return;
    }
    const std::size_t padded = paddedOwners(batch.size());
    Params params;
    for (const auto& lookup : batch) params.push_back(lookup->account);
    while (params.size() < padded) params.push_back(batch.back()->account);
    const std::string& sql = ownersSQL(padded);
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        for (const auto& lookup : batch) lookup->ok = fail(lookup->user, &lookup->error, err);
        return;
    }
    const std::size_t tag = rows.columns.size() - 1;
    Rows own;
    own.columns.assign(rows.columns.begin(), rows.columns.end() - 1);
    for (const auto& lookup : batch) {
        own.rows.clear();
        for (const auto& row : rows.rows) {
            int64_t account = 0;
            if (!detail::ConvertInto(row[tag], account, nullptr) || account != lookup->account) continue;
            own.rows.emplace_back(row.begin(), row.end() - 1);
        }
        lookup->ok = userFromRows(own, AccountsStep::Skip, lookup->user, &lookup->error);
    }
}

// Run by a fiber with a place to run a statement: its own look-up and those
// waiting, then the place goes to the first still waiting, if any.
void leadOwners(std::shared_ptr<OwnerLookup> own) {
    OwnerLookups& t = t_owners;
    std::vector<std::shared_ptr<OwnerLookup>> batch{std::move(own)};
    while (!t.waiting.empty() && batch.size() < kMostOwners) {
        batch.push_back(std::move(t.waiting.front()));
        t.waiting.pop_front();
    }
    try {
        runOwners(batch);
    } catch (const std::exception& e) {
        for (const auto& lookup : batch) lookup->ok = fail(lookup->user, &lookup->error, e.what());
    }
    for (const auto& lookup : batch) {
        lookup->done = true;
        if (lookup->waker) lookup->waker->Wake();
    }
    --t.running;
    while (!t.waiting.empty()) {
        std::shared_ptr<OwnerLookup> next = std::move(t.waiting.front());
        t.waiting.pop_front();
        next->lead = true;
        if (next->waker && next->waker->Wake()) {
            ++t.running;
            break;
        }
        // Its wait ran out: it has gone, with its own error.
    }
}

}  // namespace

bool FindUserViaAccountID(int64_t accountID, User& out, std::string* error) {
    namespace fiber = runtime::fiber;
    if (!fiber::InFiber()) return findOwner(accountID, out, error);
    OwnerLookups& t = t_owners;
    auto me = std::make_shared<OwnerLookup>();
    me->account = accountID;
    if (t.running < kOwnerStatements) {
        ++t.running;
        // Let the loop first serve what it has at hand (other requests read
        // in the same round), so that their look-ups join this statement.
        fiber::Yield();
        leadOwners(me);
    } else {
        t.waiting.push_back(me);
        // Woken when served, or given the place to run the next statement;
        // at the latest at the request's deadline (a statement has its own as
        // well; the ten minutes only keep a lost wake-up of work without a
        // request from holding it for ever).
        bool woken = fiber::Park([&](fiber::Waker waker) { me->waker = std::move(waker); },
                                 std::min(fiber::Deadline(), std::chrono::steady_clock::now() + std::chrono::minutes(10)),
                                 fiber::WhileParked::GivePlace);
        if (woken && me->lead) leadOwners(me);
        if (!me->done) {
            std::erase(t.waiting, me);
            return fail(out, error, "the account look-up was not answered in time");
        }
    }
    if (!me->ok) return fail(out, error, me->error);
    out = std::move(me->user);
    return true;
}

bool FindUserAccountsViaID(int64_t id, std::vector<Account>& out, std::string* error) {
    out.clear();
    Rows rows;
    std::string err;
    auto failed = [&] {
        out.clear();
        setError(error, err);
        return false;
    };
    // The links in the order the database gives them, each with its live
    // account (a.id NULL: none). The account's columns come first, as a read
    // of the account alone would number them.
    if (!Handle()->Query("SELECT a.balance, a.credit, a.int_status, a.vat_rate, a.external_id, a.block_id, "
                         "ua.account_id, a.id FROM users_accounts ua "
                         "LEFT JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0 "
                         "WHERE ua.is_deleted = 0 AND ua.uid = ?",
                         {id}, rows, &err))
        return failed();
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

bool UserOwnsAccount(int64_t userID, int64_t accountID, std::string_view refused) {
    return AccountOwnership(userID, accountID, refused) == Ownership::Own;
}

Ownership AccountOwnership(int64_t userID, int64_t accountID, std::string_view refused) {
    Rows rows;
    std::string error;
    if (!Handle()->Query("SELECT ua.account_id FROM users_accounts ua "
                         "INNER JOIN users u ON u.id = ua.uid AND u.is_deleted = 0 "
                         "INNER JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0 "
                         "WHERE ua.is_deleted = 0 AND ua.uid = ? AND ua.account_id = ? LIMIT 1",
                         {userID, accountID}, rows, &error)) {
        logging::Error(std::string(refused) + " refused, the owner of account " + std::to_string(accountID) +
                       " could not be looked up: " + error);
        return Ownership::Unknown;
    }
    if (rows.Empty()) {
        logging::Warn(std::string(refused) + " refused, account " + std::to_string(accountID) +
                      " is not an account of user " + std::to_string(userID));
        return Ownership::NotOwn;
    }
    return Ownership::Own;
}

}  // namespace db
