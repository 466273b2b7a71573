#pragma once
// Standard Base64 decoding (RFC 4648 section 4: "+" and "/", "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace text {

// The bytes of padded standard Base64. Fails on a length that is not a whole
// number of 4-character groups, a character outside the alphabet, or "="
// anywhere but at the end. strict also refuses non-zero bits below the last
// whole byte (only the canonical encoding of the bytes is accepted).
std::optional<std::string> DecodeBase64(std::string_view text, bool strict);

}  // namespace text
