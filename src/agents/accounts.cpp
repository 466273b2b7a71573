/*
 * Turns an agent's account string into a customer, and a failed lookup into the refusal to send
 * back. FindUserViaAuthType picks the database query by authorization type and passes a query's
 * error to lookupFailure, which separates a missing row from a database failure. The resulting
 * code goes to RefuseAccount when there is no customer. FindAccountRow makes the same split for a
 * single account row. Nothing is kept between calls.
 */
#include "agents/accounts.hpp"

#include "log/redact.hpp"
#include "text/strconv.hpp"
#include "db/database.hpp"
#include "log/log.hpp"

namespace osmp {

AccountRefusal RefuseAccount(AccountLookup code, const std::string& notFoundLine) {
    switch (code) {
        case AccountLookup::UserNotFound:
            logging::Error(notFoundLine);
            return {false, false, "User not found"};
        case AccountLookup::NotNumber:
            logging::Error("Account ID have invalid format");
            return {false, false, "Account ID have invalid format"};
        // Nothing is logged here because lookupFailure has already written the cause; a line here
        // would report the same failure twice.
        case AccountLookup::DatabaseError:
            return {true, true, "Internal error"};
        default:
            logging::Error("Auth type not supported");
            return {true, false, "Internal error"};
    }
}

namespace {

// Sorts a failed lookup: a missing row (AccountLookup::UserNotFound, Error notFound) or a
// database failure (AccountLookup::DatabaseError, Error with the cause).
AccountLookup lookupFailure(const std::string& error, const std::string& authString, const std::string& notFound) {
    // The error text alone decides the outcome, so it must come straight from the failed call.
    if (db::IsNoRows(error)) {
        logging::Error(notFound);
        return AccountLookup::UserNotFound;
    }
    logging::Error("Account lookup failed: '" + logging::Bounded(authString) + "': " + error);
    return AccountLookup::DatabaseError;
}

}  // namespace

FoundUser FindUserViaAuthType(const std::string& authType, const std::string& authString) {
    FoundUser found;
    const std::string notFound = "User not found: '" + authString + "'";
    db::User user;
    std::string error;
    if (authType == kAuthAccountID) {
        int64_t accountID = 0;
        // Text that does not parse, such as "abc", ends here as NotNumber and no query runs.
        if (!text::ParseInt(authString, accountID, nullptr)) {
            logging::Error("Param is not number: '" + logging::Bounded(authString) + "'");
            found.code = AccountLookup::NotNumber;
            return found;
        }
        if (!db::FindUserViaAccountID(accountID, user, &error)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        found.accountID = accountID;
    } else if (authType == kAuthLogin) {
        // No protocol reads the customer's accounts: only the basic one.
        if (!db::FindUserViaLogin(authString, user, &error, db::AccountsStep::Skip)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        found.accountID = user.BasicAccount;
    } else if (authType == kAuthExternalID) {
        db::Account account;
        // The external id gives the account, whose ID then finds its owner. The || stops at the
        // first failure, so error belongs to the step that failed, and a missing row in either
        // step becomes UserNotFound.
        if (!db::FindUserAccountViaExternalID(authString, account, &error) ||
            !db::FindUserViaAccountID(account.ID, user, &error)) {
            found.code = lookupFailure(error, authString, notFound);
            return found;
        }
        found.accountID = account.ID;
    } else {
        logging::Error("Auth type not supported: '" + authType + "'");
        found.code = AccountLookup::AuthTypeNotSupported;
        return found;
    }
    // Reached only on success; every failure returned earlier, leaving found.user empty.
    found.user = std::move(user);
    found.code = AccountLookup::Found;
    return found;
}

// Missing is returned without a log line, while Failed is logged with its cause.
AccountRow FindAccountRow(int64_t accountID, db::Account& out) {
    std::string error;
    if (db::FindAccountViaAccountID(accountID, out, &error)) return AccountRow::Found;
    if (db::IsNoRows(error)) return AccountRow::Missing;
    logging::Error("Account lookup failed: " + std::to_string(accountID) + ": " + error);
    return AccountRow::Failed;
}
}  // namespace osmp
