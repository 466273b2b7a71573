#pragma once
// The ways a customer's session outlives the customer, for the tests of the
// routes that act for him: live; deleted after the session was opened
// (users.is_deleted); never there at all.

#include <cstdint>
#include <string>
#include <vector>

namespace testenv {

struct GoneCustomerCase {
    std::string name;
    int64_t user;        // the session's user id
    std::string change;  // made once the session is open ("" for none)
    std::string undo;    // made after the case
    bool gone;
};

// The cases for user id (a live user of the test's data); the last one names
// user 99, which no data set holds.
inline std::vector<GoneCustomerCase> GoneCustomerCases(int64_t id) {
    const std::string where = " WHERE id = " + std::to_string(id);
    return {
        {"live", id, "", "", false},
        {"deleted after the log-in", id, "UPDATE users SET is_deleted = 1" + where,
         "UPDATE users SET is_deleted = 0" + where, true},
        {"not there", 99, "", "", true},
    };
}

}  // namespace testenv
