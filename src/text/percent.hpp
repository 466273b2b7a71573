#pragma once
// Percent-encoding of URL parts and form values, below the HTTP layer: the
// log's redaction reads and writes query pairs too.

#include <string>
#include <string_view>

namespace text {

// Decodes %XX (either case of hexadecimal), and "+" as a blank when
// plus_as_space; a "%" not followed by two hexadecimal digits stays as it
// is and clears *ok.
std::string PercentDecode(std::string_view s, bool plus_as_space, bool* ok = nullptr);
// Percent-encodes for a query component ("a b" -> "a+b").
std::string QueryEscape(std::string_view s);
// Percent-encodes (upper-case hexadecimal) every byte but ASCII letters,
// digits and those in kept.
std::string PercentEncodeExcept(std::string_view text, std::string_view kept);

}  // namespace text
