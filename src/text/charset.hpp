#pragma once
// Conversions between UTF-8 and Windows-1251, the encoding some payment
// agents read and write.

#include <string>
#include <string_view>

namespace text {

// The UTF-8 text in Windows-1251. A character that Windows-1251 cannot
// represent, or bytes that are not UTF-8, fail with the error; out is then empty.
bool Utf8ToWin1251(std::string_view in, std::string& out, std::string* error);

// The Windows-1251 text in UTF-8 (the one byte Windows-1251 leaves
// unassigned, 0x98, fails).
bool Win1251ToUtf8(std::string_view in, std::string& out, std::string* error);

}  // namespace text
