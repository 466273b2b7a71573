#pragma once
// Billing users and their accounts, found by every key the callers hold:
// login, basic account number, account id, user id, mobile phone (exactly or
// by its digits), e-mail address, hotspot credentials and static IP address.
// Read only.
//
// Every operation returns true on success with its result in the out
// argument; on failure false, the result empty and the error in *error (when
// given). Nothing found (a deleted row included) is kErrNoRows.
//
// A user finder reads the user's row with its groups (one statement),
// deciphers an enciphered password and reads its accounts (FindUserViaAccountID
// skips the accounts, and so does a caller that asks AccountsStep::Skip). A
// failure in the accounts step leaves Accounts empty and the finder still
// succeeds, unless the caller asks AccountsStep::Required (the log-ins, whose
// session keeps the accounts for its life): a database that could not answer
// the accounts then fails the finder with its error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/fields.hpp"
#include "db/services.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"

namespace db {

// One account of a user.
struct Account {
    int64_t ID = 0;
    double Credit = 0;
    double Balance = 0;
    int64_t InternetStatus = 0;  // internet access switched on (1) or off
    double VatRate = 0;
    std::string ExternalID;
    std::vector<Service> Services;  // filled by the profile, not here
    int64_t BlockID = 0;

    bool operator==(const Account&) const = default;
};

DB_FIELDS(Account) {
    v("id", s.ID);
    v("credit", s.Credit);
    v("balance", s.Balance);
    v("int_status", s.InternetStatus);
    v("vat_rate", s.VatRate);
    v("external_id", s.ExternalID);
    v("block_id", s.BlockID);
}

JSON_FIELDS(Account) {
    v("id", s.ID);
    v("credit", s.Credit);
    v("balance", s.Balance);
    v("int_status", s.InternetStatus);
    v("vat_rate", s.VatRate);
    v("external_id", s.ExternalID);
    v("services", s.Services);
    v("block_id", s.BlockID);
}

// One billing user: the customer record of the whole system.
struct User {
    int64_t ID = 0;
    int64_t BasicAccount = 0;
    std::string Login;
    // The clear password: deciphered when Encrypted is 1. Compare it only with
    // PasswordMatches.
    std::string Password;
    std::string Full_name;
    std::string MobileTelephone;
    std::string ActualAddress;
    bool IsActive = false;          // set by the profile
    double Balance = 0;             // set by the profile
    double Credit = 0;              // set by the profile
    double Payment_in_month = 0;    // set by the profile
    std::vector<Tariff> Tariffs;    // set by the profile
    std::vector<Account> Accounts;
    std::vector<int64_t> Groups;    // in the order the database gives them
    int64_t Encrypted = 0;          // 1: the stored password is enciphered
    std::string Email;
    int64_t IsJuridical = 0;        // a legal person; set by FindUserViaID only
    bool IsSendKeepAlive = false;   // true when found by FindUserViaHotspotLogin
    std::string HotspotLogin;       // the login given to FindUserViaHotspotLogin

    // The stored password was enciphered and could not be deciphered (master
    // key missing or malformed, bad stored text). Password is then empty and
    // matches nothing; the password must not be sent anywhere. Not in JSON.
    bool PasswordUnknown = false;

    bool operator==(const User&) const = default;
};

// The columns of the users row; each finder selects some of them.
DB_FIELDS(User) {
    v("id", s.ID);
    v("basic_account", s.BasicAccount);
    v("login", s.Login);
    v("password", s.Password);
    v("full_name", s.Full_name);
    v("mobile_telephone", s.MobileTelephone);
    v("actual_address", s.ActualAddress);
    v("encrypted", s.Encrypted);
    v("email", s.Email);
    v("is_juridical", s.IsJuridical);
}

JSON_FIELDS(User) {
    v("id", s.ID);
    v("basic_account", s.BasicAccount);
    v("login", s.Login);
    v("password", s.Password);
    v("full_name", s.Full_name);
    v("mobile_telephone", s.MobileTelephone);
    v("actual_address", s.ActualAddress);
    v("is_active", s.IsActive);
    v("balance", s.Balance);
    v("credit", s.Credit);
    v("payment_in_month", s.Payment_in_month);
    v("tariffs", s.Tariffs);
    v("accounts", s.Accounts);
    v("groups", s.Groups);
    v("encrypted", s.Encrypted);
    v("email", s.Email);
    v("is_juridical", s.IsJuridical);
    v("is_send_keep_alive", s.IsSendKeepAlive);
    v("HotspotLogin", s.HotspotLogin);
}

// The body of the password and hotspot log-ins. Login is a JSON string (a
// login) or a number (a basic account number), kept as its JSON text.
struct Registration {
    json::Raw Login;
    std::string Password;
};

JSON_FIELDS(Registration) {
    v("login", s.Login);
    v("password", s.Password);
}

// The typed password against the user's: false when the stored password is
// unknown, else a byte-for-byte comparison in constant time for texts of
// equal length (different lengths never match).
bool PasswordMatches(const User& user, std::string_view typed);

// The password log-in's lookup. isRegByLogin: Login must be a JSON string,
// found with FindUserViaLogin. Otherwise Login must be a JSON number, found
// with FindUserViaBasicAccID; a number that is not a whole one within the
// signed 64-bit range can be nobody's basic account and gives kErrNoRows.
// A Login of the other JSON type is an error.
// Whether a finder reads the user's accounts. Skip: Accounts stays empty, for
// callers that read no account of the user, or read the list themselves.
// Required: as Run, but a failure other than no rows fails the finder.
enum class AccountsStep { Run, Skip, Required };

bool FindUser(const Registration& user, bool isRegByLogin, User& out, std::string* error,
              AccountsStep accounts = AccountsStep::Run);

bool FindUserViaLogin(const std::string& login, User& out, std::string* error,
                      AccountsStep accounts = AccountsStep::Run);
bool FindUserViaBasicAccID(int64_t accID, User& out, std::string* error, AccountsStep accounts = AccountsStep::Run);
// The stored phone equal to the argument as text.
bool FindUserViaMobilePhone(const std::string& phone, User& out, std::string* error,
                            AccountsStep accounts = AccountsStep::Run);
// The same lookup as FindUserViaMobilePhone.
bool FindUserViaPhone(const std::string& phone, User& out, std::string* error,
                      AccountsStep accounts = AccountsStep::Run);
// The stored phone with the same decimal digits in the same order, whatever
// else either text holds (the database's REGEXP_REPLACE). Fails with an error
// other than kErrNoRows on a database without it.
bool FindUserViaPhoneNew(const std::string& phone, User& out, std::string* error,
                         AccountsStep accounts = AccountsStep::Run);
// Two or more live users with the address: the error
// "Found more then one user with email: <email>", also logged at Error.
inline constexpr const char* kManyUsersWithEmail = "Found more then one user with email: ";
bool FindUserViaEmail(const std::string& email, User& out, std::string* error,
                      AccountsStep accounts = AccountsStep::Run);
// The owner of the live hotspot service link with this login (compared under
// the column's collation) and exactly this password (byte for byte).
// IsSendKeepAlive is true and HotspotLogin the login given.
bool FindUserViaHotspotLogin(const std::string& login, const std::string& password, User& out,
                             std::string* error, AccountsStep accounts = AccountsStep::Run);
// The owner of the live IP-traffic link whose address group is the single
// host ip (mask -1), ip in dotted decimal form exactly.
bool FindUserViaStaticIP(const std::string& ip, User& out, std::string* error,
                         AccountsStep accounts = AccountsStep::Run);
// As the others, and the only one that sets IsJuridical.
bool FindUserViaID(int64_t id, User& out, std::string* error, AccountsStep accounts = AccountsStep::Run);
// The owner of the account through a live users_accounts link: ID, Login,
// Password, Encrypted, Full_name, ActualAddress, Email and Groups only (no
// accounts, no basic account, no phone).
bool FindUserViaAccountID(int64_t accountID, User& out, std::string* error);

// The user's accounts in link order (without Services), in one statement. No
// link: an empty list and success. Any failure, a linked account missing or deleted in
// accounts included: the error and an empty list.
bool FindUserAccountsViaID(int64_t id, std::vector<Account>& out, std::string* error);
// What a customer's request names by id, and must hold to act on it. The
// user must be live (users.is_deleted = 0) in every case:
//   LiveUser    - nothing more (id unused);
//   Account     - the account, linked to the user by a live users_accounts
//                 row and not deleted itself;
//   TariffLink  - a live account_tariff_link row of that id whose account is
//                 `account`, itself one of the user's accounts as above;
//   ServiceLink - a live service link of that id and of the user whose
//                 account is one of the user's accounts as above;
//   HotspotLink - a live hotspot link with that login (compared under the
//                 column's collation, as the hotspot log-in finds it) whose
//                 live service link is the user's (id unused).
enum class Owned { LiveUser, Account, TariffLink, ServiceLink, HotspotLink };
struct OwnedItem {
    Owned kind = Owned::Account;
    int64_t id = 0;
    int64_t account = 0;  // a tariff link's account
    std::string login = {};  // a hotspot link's login
};

// Whether the user holds the item now, as the database has it (Own). When
// not (NotOwn), a Warn line "<refused> refused, <item> is not <an item> of
// user <id>" ("user <id> is not a live user" for LiveUser); a look-up the
// database could not answer (Unknown) is logged at Error and is neither.
enum class Ownership { Own, NotOwn, Unknown };
Ownership OwnershipOf(int64_t userID, const OwnedItem& item, std::string_view refused);
// OwnershipOf an account.
Ownership AccountOwnership(int64_t userID, int64_t accountID, std::string_view refused);
// The live account: Balance, Credit, InternetStatus, VatRate, ExternalID and
// BlockID (ID not set).
bool FindAccountViaAccountID(int64_t accountID, Account& out, std::string* error);
// The first live account with that external id: only ID is set.
bool FindUserAccountViaExternalID(const std::string& externalID, Account& out, std::string* error);

}  // namespace db
