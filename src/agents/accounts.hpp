#pragma once
// Finding the customer an agent names, by the entry's "Authorization type",
// and the refusal the agent gets when there is none.

#include <cstdint>
#include <optional>
#include <string>

#include "db/users.hpp"

namespace osmp {

// The outcome of FindUserViaAuthType. The numbers are those the lookup has
// always had; no protocol writes them to an agent.
enum class AccountLookup {
    Found = 0,
    NotNumber = 1,  // "Account ID" and the account is no integer
    UserNotFound = 2,
    AuthTypeNotSupported = 3,
    // The database could not tell whether the customer exists (any failure of
    // a lookup but a missing row): never answered as a customer not found, but
    // with the protocol's internal error, so that the agent asks again.
    DatabaseError = 4,
};

// Authorization types (compared byte for byte).
inline constexpr const char* kAuthAccountID = "Account ID";
inline constexpr const char* kAuthLogin = "Login";
inline constexpr const char* kAuthExternalID = "External ID";

struct FoundUser {
    std::optional<db::User> user;  // set with AccountLookup::Found only
    int64_t accountID = 0;         // set with AccountLookup::Found only
    AccountLookup code = AccountLookup::AuthTypeNotSupported;
};

// Resolves the agent's account string by the authorization type ("Account ID",
// "Login" or "External ID"). Failures are logged at Error; a lookup that fails
// for another reason than a missing row is AccountLookup::DatabaseError ("Account lookup
// failed" with the account string and the error).
FoundUser FindUserViaAuthType(const std::string& authType, const std::string& authString);

// What the agent is told when FindUserViaAuthType failed with code: the
// comment, and whether it is an internal error (an authorization type not
// supported, or a database failure) rather than an account refused. The
// protocol step's line is logged at Error: notFoundLine for a missing
// customer, the shared lines "Account ID have invalid format" and "Auth type
// not supported" otherwise (a database failure was logged by the lookup).
// A protocol answers a database failure with the internal or temporary error
// it gives a failed duplicate check.
struct AccountRefusal {
    bool internal = false;
    bool database = false;  // AccountLookup::DatabaseError: the agent should ask again
    std::string comment;
};
AccountRefusal RefuseAccount(AccountLookup code, const std::string& notFoundLine);

// The balance lookup of an agent's check after the customer was found:
// Found, Missing (no live account: the protocol's "not found", logged by the
// caller as it logs it), or Failed (the database could not tell; logged here
// at Error "Account lookup failed": the protocol's internal error).
enum class AccountRow { Found, Missing, Failed };
AccountRow FindAccountRow(int64_t accountID, db::Account& out);

}  // namespace osmp
