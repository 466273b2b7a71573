#pragma once
// Entries of the payment-system list as the core sends them, for tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/payment_system.hpp"

namespace testenv {

using Items = std::vector<std::pair<std::string, std::string>>;

// The entry with its items (name, value) in order; item ids count from id * 100.
inline core::PaymentSystem PaymentSystemEntry(int64_t id, int64_t group, const std::string& name,
                                              const Items& items) {
    core::PaymentSystem ps;
    ps.ID = id;
    ps.GroupID = group;
    ps.Name = name;
    int64_t n = id * 100;
    for (const auto& [key, value] : items) ps.Data.push_back({++n, id, value, key, ""});
    return ps;
}

}  // namespace testenv
