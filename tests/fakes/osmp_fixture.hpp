#pragma once
// Helpers of the payment-agent tests: captured log lines, payment-system
// entries built from item lists, and a small billing data set.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/payment_system.hpp"
#include "log/log.hpp"

namespace osmptest {

using Line = std::pair<logging::Level, std::string>;
using Lines = std::vector<Line>;

// The lines logged while it lives.
class LogCapture {
public:
    LogCapture() {
        logging::SetTap([this](logging::Level level, const std::string& msg) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(level, msg);
        });
    }
    ~LogCapture() { logging::SetTap(nullptr); }
    Lines Take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(lines_, {});
    }
    Lines Peek() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // Whether a line of that level equal to the text was logged (and not taken).
    bool Has(logging::Level level, const std::string& text) {
        for (const auto& [l, m] : Peek())
            if (l == level && m == text) return true;
        return false;
    }
    // Whether a line of that level begins with the prefix and ends with the suffix.
    bool HasLike(logging::Level level, const std::string& prefix, const std::string& suffix) {
        for (const auto& [l, m] : Peek())
            if (l == level && m.size() >= prefix.size() + suffix.size() && m.rfind(prefix, 0) == 0 &&
                m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    }
    // How many lines (of any level) begin with the prefix.
    size_t Count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& line : Peek())
            if (line.second.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    std::mutex mu_;
    Lines lines_;
};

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
