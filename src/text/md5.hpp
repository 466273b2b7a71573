#pragma once
// The MD5 digest of a text, as the providers' signatures use it.

#include <string>
#include <string_view>

namespace text {

// Lower-case hexadecimal MD5 of the bytes.
std::string GetMD5Hash(std::string_view text);

}  // namespace text
