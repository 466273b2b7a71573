#pragma once
// Helpers of the payment-agent tests: captured log lines, payment-system
// entries built from item lists, and a small billing data set.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "core/payment_system.hpp"
#include "log/log.hpp"

namespace osmptest {

using testenv::LogCapture;

using Line = std::pair<logging::Level, std::string>;
using Lines = std::vector<Line>;


using Items = std::vector<std::pair<std::string, std::string>>;

// An entry of group 0 with the items in order (item ids counted from id * 100).
core::PaymentSystem Entry(int64_t id, const std::string& name, const Items& items, int64_t group = 0);

// The entry "QIWI" with currency 810, method 4, turn-on 1, the fee and the
// authorization type given (none when empty), enabled.
core::PaymentSystem QiwiEntry(const std::string& fee = "", const std::string& authType = "", Items extra = {});

// Billing rows of the agent tests, for a TestDatabase:
//   user 1 "ivanov", basic account 101, accounts 101 and 102 (102 with external id "EXT-102")
//   user 2 "zero", basic account 0, account 201
//   account 301 without an owner
inline constexpr const char* kAgentDataSql =
    "INSERT INTO users (id, login, basic_account, full_name) VALUES (1, 'ivanov', 101, 'Ivanov I.'), "
    "(2, 'zero', 0, 'Zero Z.');"
    "INSERT INTO accounts (id, balance, external_id) VALUES (101, 10, ''), (102, 0, 'EXT-102'), (201, 0, ''), "
    "(301, 0, 'EXT-301');"
    "INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102), (2, 201)";

}  // namespace osmptest
