#include "db/users.hpp"

#include <openssl/crypto.h>

#include <cmath>
#include <utility>

#include "db/database.hpp"
#include "db/password.hpp"
#include "log/log.hpp"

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

// The frame of every user finder: the row (the first one the query gives),
// the groups, the password and, with withAccounts, the accounts.
bool findUser(std::string_view sql, const Params& params, bool withAccounts, User& out, std::string* error) {
    out = User{};
    std::string err;
    if (!Handle()->Get(sql, params, out, &err)) return fail(out, error, err);

    Rows groups;
    if (!Handle()->Query("SELECT group_id FROM users_groups_link WHERE user_id = ?", {out.ID}, groups, &err))
        return fail(out, error, err);
    out.Groups.reserve(groups.Size());
    for (std::size_t i = 0; i < groups.Size(); ++i) {
        int64_t group = 0;
        if (!groups.ScanColumn(i, 0, group, &err)) return fail(out, error, err);
        out.Groups.push_back(group);
    }

    decipherPassword(out);

    if (withAccounts) {
        // A failure here leaves the user without accounts; the finder still succeeds.
        std::vector<Account> accounts;
        if (FindUserAccountsViaID(out.ID, accounts, nullptr)) out.Accounts = std::move(accounts);
    }
    return true;
}

bool findUserWhere(std::string_view where, const Params& params, User& out, std::string* error) {
    return findUser(std::string("SELECT ") + kUserColumns + " FROM users u WHERE u.is_deleted = 0 AND " +
                        std::string(where),
                    params, true, out, error);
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

bool FindUserViaLogin(const std::string& login, User& out, std::string* error) {
    return findUserWhere("u.login = ?", {login}, out, error);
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
    if (!findUser(std::string("SELECT ") + kUserColumns +
                      " FROM users u "
                      "INNER JOIN service_links sl ON sl.user_id = u.id AND sl.is_deleted = 0 "
                      "INNER JOIN hotspot_service_links hsl ON hsl.id = sl.id AND hsl.is_deleted = 0 "
                      "WHERE u.is_deleted = 0 AND hsl.login = ? "
                      "AND CAST(hsl.password AS BINARY) = CAST(? AS BINARY)",
                  {login, password}, true, out, error)) {
        return false;
    }
    out.IsSendKeepAlive = true;
    out.HotspotLogin = login;
    return true;
}

bool FindUserViaStaticIP(const std::string& ip, User& out, std::string* error) {
    return findUser(std::string("SELECT ") + kUserColumns +
                        " FROM ip_groups ig "
                        "INNER JOIN iptraffic_service_links isl ON isl.ip_group_id = ig.ip_group_id "
                        "INNER JOIN service_links sl ON sl.id = isl.id "
                        "INNER JOIN users u ON u.id = sl.user_id "
                        "WHERE ig.mask = -1 AND inet_ntoa(ig.ip & 0xFFFFFFFF) = ? "
                        "AND ig.is_deleted = 0 AND isl.is_deleted = 0 AND sl.is_deleted = 0 AND u.is_deleted = 0",
                    {ip}, true, out, error);
}

bool FindUserViaID(int64_t id, User& out, std::string* error) {
    return findUser("SELECT u.id, u.login, u.password, u.full_name, u.encrypted, u.mobile_telephone, u.email, "
                    "u.basic_account, u.is_juridical, u.actual_address FROM users u "
                    "WHERE u.is_deleted = 0 AND u.id = ?",
                    {id}, true, out, error);
}

bool FindUserViaAccountID(int64_t accountID, User& out, std::string* error) {
    return findUser("SELECT u.id, u.login, u.password, u.encrypted, u.full_name, u.actual_address, u.email "
                    "FROM users u "
                    "INNER JOIN users_accounts ua ON ua.uid = u.id AND ua.account_id = ? AND ua.is_deleted = 0 "
                    "WHERE u.is_deleted = 0",
                    {accountID}, false, out, error);
}

bool FindUserAccountsViaID(int64_t id, std::vector<Account>& out, std::string* error) {
    out.clear();
    Rows links;
    std::string err;
    auto failed = [&] {
        out.clear();
        setError(error, err);
        return false;
    };
    if (!Handle()->Query("SELECT account_id FROM users_accounts WHERE is_deleted = 0 AND uid = ?", {id}, links,
                         &err))
        return failed();
    out.reserve(links.Size());
    for (std::size_t i = 0; i < links.Size(); ++i) {
        Account account;
        if (!links.ScanColumn(i, 0, account.ID, &err)) return failed();
        if (!Handle()->Get("SELECT balance, credit, int_status, vat_rate, external_id, block_id FROM accounts "
                           "WHERE is_deleted = 0 AND id = ?",
                           {account.ID}, account, &err))
            return failed();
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
    Rows rows;
    std::string error;
    if (!Handle()->Query("SELECT ua.account_id FROM users_accounts ua "
                         "INNER JOIN users u ON u.id = ua.uid AND u.is_deleted = 0 "
                         "INNER JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0 "
                         "WHERE ua.is_deleted = 0 AND ua.uid = ? AND ua.account_id = ? LIMIT 1",
                         {userID, accountID}, rows, &error)) {
        logging::Error(std::string(refused) + " refused, the owner of account " + std::to_string(accountID) +
                       " could not be looked up: " + error);
        return false;
    }
    if (rows.Empty()) {
        logging::Warn(std::string(refused) + " refused, account " + std::to_string(accountID) +
                      " is not an account of user " + std::to_string(userID));
        return false;
    }
    return true;
}

}  // namespace db
