/*
 * Turns two stored settings into three-way answers: a failed lookup gives nothing, so callers can
 * tell it from "off", and a missing row gives false.
 */
#include "integrations/rentsoft/switches.hpp"

#include "db/settings.hpp"

namespace rentsoft {

std::optional<bool> IsEnabled(std::string* error) {
    std::string value;
    const db::Lookup found = db::FindOrvexSetting("rentsoft_is_enabled", value, error);
    if (found == db::Lookup::Failed) return std::nullopt;
    // A found but empty value counts as on here.
    return found == db::Lookup::Found && value != "0";
}

std::optional<bool> IsAIDInsteadOfUID(std::string* error) {
    std::string value;
    const db::Lookup found = db::FindOrvexSetting("rentsoft_is_aid_instead_of_uid", value, error);
    if (found == db::Lookup::Failed) return std::nullopt;
    return found == db::Lookup::Found && value == "1";
}

}  // namespace rentsoft
