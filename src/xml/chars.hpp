#pragma once
// The characters an XML document may hold, for the reader and the writer.

#include <cstdint>

namespace xml {

// Tab, line feed, carriage return and everything from U+0020 up but the
// surrogates, U+FFFE and U+FFFF.
inline bool IsXmlChar(uint32_t cp) {
    return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace xml
