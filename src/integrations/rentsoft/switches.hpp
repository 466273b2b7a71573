#pragma once
// The switches of orvex_settings that the partner API and the partner link
// share, read anew on every call.

#include <optional>
#include <string>

namespace rentsoft {

// rentsoft_is_enabled: off only when the value is exactly "0" or not set.
// Nothing (the error in *error) when the database could not answer.
std::optional<bool> IsEnabled(std::string* error);
// rentsoft_is_aid_instead_of_uid: exactly "1" names customers by account id;
// anything else, a missing row included, by user id. Nothing (the error in
// *error) when the database could not answer.
std::optional<bool> IsAIDInsteadOfUID(std::string* error);

}  // namespace rentsoft
