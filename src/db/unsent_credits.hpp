#pragma once
// Credits held back from the core (`payment_orders_unsent`): the credit of an
// order that a server stored but could not send, written there by that server
// so that whichever server holds the instance lock sends it. A row waits
// (claimed_by empty) until one server run takes it up: one statement that
// only a waiting row matches, so that two servers never both take it. Rows
// are never deleted: a late second write of a row taken up finds it taken.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"

namespace db {

struct UnsentCredit {
    int64_t orderID = 0;
    std::string credit;  // the body the core is to be sent
};

// Writes the order's held credit, unless a row of the order is there already
// (waiting or taken up). False with the error when the database failed.
bool StoreUnsentCredit(int64_t orderID, const std::string& credit, const std::string& heldBy, std::string* error);

// The waiting rows, by order id, at most limit of them.
bool WaitingUnsentCredits(std::vector<UnsentCredit>& out, size_t limit, std::string* error);

// Who took up the order's row: row Found, with claimant "" while it waits or
// the claimant that took it; Missing when there is no row; Failed when the
// database failed (error set).
struct UnsentClaimant {
    Lookup row = Lookup::Failed;
    std::string claimant;
};
UnsentClaimant UnsentCreditClaimant(int64_t orderID, std::string* error);

enum class Claim {
    Ours,    // taken up by this claimant (now, or by an earlier try of it)
    Taken,   // another claimant's, or no row
    Failed,  // the database failed: it may or may not be ours
};
// Takes up the order's waiting row for the claimant (a text naming this
// server run). Affected rows prove the claim; a statement whose outcome is
// unknown is settled by reading the row back.
Claim ClaimUnsentCredit(int64_t orderID, const std::string& claimant, std::string* error);

// Lets a row the claimant took up wait again (its credit did not leave).
// False when the database failed.
bool ReleaseUnsentCredit(int64_t orderID, const std::string& claimant, std::string* error);

// An agent's cancellation takes up a row as the sender does, under a
// claimant that starts with this: such a row's credit never leaves.
inline constexpr const char* kCancelClaim = "cancel: ";
bool IsCancelClaim(const std::string& claimant);

// The core's refusal of an order's credit (`payment_orders_refused`): the
// core refused it, nothing reached the core, or it was sent without a reply.
// Written by the server that tried the credit before the agent is answered,
// so that every server tells a waiting order the core refused from one whose
// credit is under way or held back. Rows are never deleted.
inline constexpr const char* kCoreRefused = "refused";
inline constexpr const char* kCoreNotReached = "not reached";
inline constexpr const char* kCoreNoReply = "no reply";
// Records it, unless a refusal of the order is recorded already. False with
// the error when the database failed.
bool RecordCoreRefusal(int64_t orderID, const std::string& refusal, const std::string& recordedBy,
                       std::string* error);
// The order's recorded refusal: "" when there is none; nullopt when the
// database failed (error set).
std::optional<std::string> CoreRefusalOf(int64_t orderID, std::string* error);

}  // namespace db
