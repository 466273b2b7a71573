#include "agents/key_spaces.hpp"

#include <string_view>

#include "db/orders.hpp"

namespace osmp {

std::string UniversalQiwiKeyPrefix(const std::string& name) { return name + ":"; }

KeySpace UniversalKeySpace(const std::string& name, const std::string& key, std::string* error) {
    // Under the collation no character but ":" weighs as ":", so a key
    // without one cannot begin with the name and ":".
    if (key.find(':') == std::string::npos) return KeySpace::Bare;
    std::string folded, foldedName;
    if (!db::FoldTextKey(key, folded, error) || !db::FoldTextKey(name, foldedName, error))
        return KeySpace::Unknown;
    // The comparison forms hold one weight of four hexadecimal digits per
    // character, and the name's has its trailing blanks dropped: each ":" of
    // the key ends a prefix, compared without the blanks before the ":".
    constexpr std::string_view colon = "003A", blank = "0020";
    constexpr size_t width = 4;
    for (size_t at = 0; at + width <= folded.size(); at += width) {
        if (folded.compare(at, width, colon) != 0) continue;
        size_t end = at;
        while (end >= width && folded.compare(end - width, width, blank) == 0) end -= width;
        if (end == foldedName.size() && folded.compare(0, end, foldedName) == 0) return KeySpace::NamePrefixed;
    }
    return KeySpace::Bare;
}

}  // namespace osmp
