#pragma once
// The switches of orvex_settings that the partner API and the partner link
// share, read anew on every call.

namespace rentsoft {

// rentsoft_is_enabled: off only when the value is exactly "0" or cannot be read.
bool IsEnabled();
// rentsoft_is_aid_instead_of_uid: exactly "1" names customers by account id;
// anything else, an unreadable row included, by user id.
bool IsAIDInsteadOfUID();

}  // namespace rentsoft
