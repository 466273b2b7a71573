#include "integrations/rentsoft/switches.hpp"

#include <string>

#include "db/settings.hpp"

namespace rentsoft {

bool IsEnabled() {
    std::string value;
    return db::GetOrvexSettings("rentsoft_is_enabled", value, nullptr) && value != "0";
}

bool IsAIDInsteadOfUID() {
    std::string value;
    return db::GetOrvexSettings("rentsoft_is_aid_instead_of_uid", value, nullptr) && value == "1";
}

}  // namespace rentsoft
