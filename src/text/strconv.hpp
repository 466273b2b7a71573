#pragma once
// Number parsing with the strict rules the settings use: an optional sign and
// digits and nothing else (no blanks, no decimal comma). Errors read like
// 'strconv.ParseInt: parsing "1.5": invalid syntax'.

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Decimal integer within the signed range of `bits` (8..64).
bool ParseInt(std::string_view text, int64_t& out, std::string* error, int bits = 64);
// Decimal floating point; bits 32 rounds to the nearest float. A value beyond
// the range gives an infinite number and a range error.
bool ParseFloat(std::string_view text, double& out, std::string* error, int bits = 64);

}  // namespace text
